/*
 * Exercises the buffer that holds a client's labelled input frames until the simulation steps
 * them. Frames enter through record and leave lowest label first through pop_lowest; mark_applied
 * then sets the label at or below which a later frame normally counts as stale. When a frame is
 * missing, the step is refilled and note_refilled remembers what was assumed for it. If the real
 * frame still turns up, record can salvage it, as a pending packet for the next step or as a
 * latched press.
 */
#include "player/client_input_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tf {
namespace {

// JUMP indexes the movement flags and HOVER the action flags, so the two are not interchangeable.
constexpr std::size_t JUMP = 4;
constexpr std::size_t HOVER = 7;

// The aim is finite, which keeps the non-finite fallback out of tests about something else.
// Without a tick the frame carries no server time.
InputArrival frame(long long label, std::optional<long long> tick = std::nullopt) {
  InputArrival arrival;
  arrival.label = label;
  arrival.orientation = {1.0, 0.0, 0.0};
  arrival.received_server_tick = tick;
  return arrival;
}

InputArrival with_jump(InputArrival arrival) {
  arrival.movement_flags[JUMP] = true;
  return arrival;
}

// The queue is ordered by label, so this returns ascending labels whatever the order of arrival.
std::vector<long long> queued_labels(const ClientInputBuffer& buffer) {
  std::vector<long long> labels;
  for (const auto& [label, queued] : buffer.queue()) labels.push_back(label);
  return labels;
}

// Steps every queued frame, as the simulation would.
void apply_all(ClientInputBuffer& buffer) {
  while (auto next = buffer.pop_lowest()) buffer.mark_applied(next->first, next->second);
}

TEST(ClientInputBuffer, ReorderedFrameIsQueuedButNotFresh) {
  ClientInputBuffer buffer;
  std::vector<bool> fresh;
  // 12 leaves a gap that 11 fills afterwards. 11 has not been applied, so it can still be queued,
  // but it is not fresh because a newer label has been seen.
  for (long long label : {10, 12, 11}) fresh.push_back(buffer.record(frame(label, 500)).fresh);
  EXPECT_EQ(fresh, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(queued_labels(buffer), (std::vector<long long>{10, 11, 12}));
  EXPECT_EQ(buffer.counters().reordered, 1);
  // 11 arrived when 12 was the newest label, so it was 12 - 11 = 1 frame late.
  EXPECT_EQ(buffer.reorder_spread_frames(500), 1);
  EXPECT_EQ(buffer.newest_label(), 12);
}

TEST(ClientInputBuffer, ReorderSpreadKeepsTheWorstPerBucketAndForgetsOldBuckets) {
  ClientInputBuffer buffer;
  buffer.record(frame(100, 0));
  buffer.record(frame(97, 10));  // 3 late
  buffer.record(frame(99, 50));  // same bucket, 1 late
  buffer.record(frame(120, 700));
  buffer.record(frame(118, 700));  // 2 late, a new bucket
  // At tick 700 both buckets count and the worst value, 100 - 97 = 3, wins. By 1211 the first
  // bucket has expired, which leaves 120 - 118 = 2. By 1901 that one has expired as well.
  EXPECT_EQ(buffer.reorder_spread_frames(700), 3);
  EXPECT_EQ(buffer.reorder_spread_frames(1211), 2);
  EXPECT_EQ(buffer.reorder_spread_frames(1901), 0);
}

TEST(ClientInputBuffer, ExactCopyIsStaleAndTheFirstCopyStays) {
  ClientInputBuffer buffer;
  buffer.record(frame(7));
  // The copy differs from the first frame by its jump flag, which lets the check on the queue tell
  // which of the two was kept.
  const InputRecordResult copy = buffer.record(with_jump(frame(7)));
  EXPECT_FALSE(copy.fresh);
  EXPECT_EQ(copy.verdict, InputVerdict::duplicate);
  EXPECT_FALSE(buffer.queue().at(7).movement_flags[JUMP]);
  EXPECT_EQ(buffer.counters().stale, 1);
  // A duplicate counts as stale and as dropped, but not as reordered.
  EXPECT_EQ(buffer.counters().dropped, 1);
  EXPECT_EQ(buffer.counters().reordered, 0);
}

TEST(ClientInputBuffer, FramesAtOrBelowTheAppliedLabelAreStale) {
  ClientInputBuffer buffer;
  for (long long label : {1, 2, 3, 4, 5}) buffer.record(frame(label));
  apply_all(buffer);
  const InputRecordResult late = buffer.record(frame(3));
  EXPECT_EQ(late.verdict, InputVerdict::stale);
  // Label 3 was stepped with its real frame and never noted as refilled, so there is nothing to
  // make up for.
  EXPECT_FALSE(late.salvaged);
  EXPECT_TRUE(buffer.queue().empty());
  EXPECT_EQ(buffer.counters().stale, 1);
}

TEST(ClientInputBuffer, BackwardsLabelJumpRebasesWithoutFreezingTheClient) {
  ClientInputBuffer buffer;
  for (long long label = 91; label <= 100; ++label) buffer.record(frame(label));
  apply_all(buffer);
  buffer.record(frame(101));  // still queued under the old counter
  ASSERT_EQ(buffer.last_applied_label(), 100);

  // A drop from 101 to 50 is too large for reordering and is taken as a restarted client counter.
  // Without the rebase, new frames would count as stale until the client passed 100 again. The
  // small step back in the test above, 3 after 5, stays stale.
  const InputRecordResult jump_back = buffer.record(frame(50));
  EXPECT_TRUE(jump_back.fresh);
  EXPECT_EQ(jump_back.verdict, InputVerdict::queued);
  EXPECT_EQ(buffer.newest_label(), 50);
  for (long long label : {51, 52}) {
    const InputRecordResult next = buffer.record(frame(label));
    EXPECT_TRUE(next.fresh);
    EXPECT_EQ(next.verdict, InputVerdict::queued);
  }
  // The old counter's leftover would otherwise be stepped after the new frames.
  EXPECT_EQ(queued_labels(buffer), (std::vector<long long>{50, 51, 52}));
  EXPECT_EQ(buffer.counters().stale, 0);
  apply_all(buffer);
  // Accepting 53 shows that the applied label has followed the new counter too, and is no longer
  // 100.
  EXPECT_EQ(buffer.record(frame(53)).verdict, InputVerdict::queued);
}

TEST(ClientInputBuffer, LabelsFarAheadOfTheServerTick) {
  struct Case {
    long long label;
    bool enforce;
    std::optional<long long> applied;
    InputVerdict verdict;
    bool reported;
  };
  // The server tick is 1000. Label 1256 is 256 ahead and passes; 1300 is 300 ahead, is reported
  // either way and is refused only when enforcement is on. Progress already applied widens the
  // limit: from 1250, label 1300 is 50 ahead and passes, but 1315 is 65 ahead, one more than the
  // 64 allowed.
  const std::vector<Case> cases = {
      {1300, false, std::nullopt, InputVerdict::queued, true},
      {1300, true, std::nullopt, InputVerdict::refused_ahead, true},
      {1256, true, std::nullopt, InputVerdict::queued, false},
      {1300, true, 1250, InputVerdict::queued, false},  // within 64 of the applied label
      {1315, true, 1250, InputVerdict::refused_ahead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClientInputBuffer buffer({.enforce_input_starvation = c.enforce});
    if (c.applied) {
      buffer.record(frame(*c.applied));
      apply_all(buffer);
    }
    const InputRecordResult result = buffer.record(frame(c.label, 1000));
    EXPECT_EQ(result.verdict, c.verdict);
    // This has to be an ASSERT, because the checks below dereference label_ahead.
    ASSERT_EQ(result.label_ahead.has_value(), c.reported);
    if (c.reported) {
      EXPECT_EQ(result.label_ahead->label, c.label);
      EXPECT_EQ(result.label_ahead->server_tick, 1000);
      EXPECT_EQ(result.label_ahead->applied, c.applied);
      EXPECT_EQ(result.label_ahead->enforced, c.enforce);
    }
    EXPECT_EQ(buffer.queue().contains(c.label), c.verdict == InputVerdict::queued);
  }
}

TEST(ClientInputBuffer, QueueKeepsTheNewest128Labels) {
  ClientInputBuffer buffer;
  for (long long label = 1; label <= 129; ++label) buffer.record(frame(label));
  EXPECT_EQ(buffer.queue().size(), INPUT_HISTORY_LIMIT);
  // 129 labels meet 128 places. The lowest label, 1, is pushed out, and that loss counts both as
  // overflow and as dropped.
  EXPECT_EQ(buffer.queue().begin()->first, 2);
  EXPECT_EQ(buffer.counters().overflow, 1);
  EXPECT_EQ(buffer.counters().dropped, 1);
  // The sequence counts arrivals and not places in the queue, so it reaches 129 although 128
  // frames are held.
  EXPECT_EQ(buffer.queue().rbegin()->second.received_input_sequence, 129);
}

TEST(ClientInputBuffer, NonFiniteAimFallsBackToTheLastKnownAim) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ClientInputBuffer buffer;
  InputArrival bad = frame(1);
  bad.orientation = {nan, 0.0, 1.0};
  // No frame has been stepped yet, so the aim supplied by the caller is the one to fall back on.
  // The frame itself is still queued; only its aim is replaced.
  bad.current_orientation = {0.0, 1.0, 0.0};
  const InputRecordResult first = buffer.record(bad);
  EXPECT_TRUE(first.orientation_nonfinite);
  EXPECT_EQ(buffer.queue().at(1).orientation, (Vec3d{0.0, 1.0, 0.0}));

  apply_all(buffer);
  bad.label = 2;
  // Infinity is treated like NaN, and one bad component is enough to replace the whole aim. The
  // stepped aim and current_orientation are equal at this point.
  bad.orientation = {0.0, std::numeric_limits<double>::infinity(), 0.0};
  EXPECT_TRUE(buffer.record(bad).orientation_nonfinite);
  EXPECT_EQ(buffer.queue().at(2).orientation, (Vec3d{0.0, 1.0, 0.0}));
}

TEST(ClientInputBuffer, DeadPlayerFollowsArrivalOrderButBuffersNothing) {
  ClientInputBuffer buffer;
  InputArrival dead = frame(40);
  dead.alive_and_spawned = false;
  // Nothing is queued for a dead player, yet label 40 becomes the newest one. That is why 38 is
  // then counted as reordered and not fresh.
  EXPECT_EQ(buffer.record(dead).verdict, InputVerdict::not_buffered);
  dead.label = 38;
  EXPECT_FALSE(buffer.record(dead).fresh);
  EXPECT_TRUE(buffer.queue().empty());
  EXPECT_EQ(buffer.newest_label(), 40);
  EXPECT_EQ(buffer.counters().reordered, 1);
}

TEST(ClientInputBuffer, LateFrameInTimeDrivesTheNextStep) {
  ClientInputBuffer buffer;
  buffer.mark_applied(5, ReceivedInputFrame{});  // label 5 was lost and refilled
  buffer.note_refilled(5, MovementFlags{}, std::nullopt);
  InputArrival late = with_jump(frame(5));
  late.orientation = {0.0, 0.0, 1.0};

  const InputRecordResult result = buffer.record(late);
  EXPECT_TRUE(result.salvaged);
  EXPECT_TRUE(result.aim_replaced);
  // The verdict stays stale because the frame does not enter the queue. Its buttons go to the
  // pending packet under label 5, and its aim replaces that of the last consumed frame.
  EXPECT_EQ(result.verdict, InputVerdict::stale);
  ASSERT_TRUE(buffer.pending_packet());
  EXPECT_EQ(buffer.pending_packet()->second, 5);
  EXPECT_TRUE(buffer.pending_packet()->first[JUMP]);
  EXPECT_EQ(buffer.last_consumed()->orientation, (Vec3d{0.0, 0.0, 1.0}));
  // The press travels in the pending packet, so it must not be latched as well, or one press could
  // act twice.
  EXPECT_EQ(buffer.press_latch_movement(), MovementFlags{});

  buffer.clear_pending_packet();
  // The first salvage used up the refill note, so the same frame is now merely stale. Both
  // arrivals count as stale, but one counts as salvaged.
  EXPECT_FALSE(buffer.record(late).salvaged);  // once per label
  EXPECT_FALSE(buffer.pending_packet());
  EXPECT_EQ(buffer.counters().salvaged, 1);
  EXPECT_EQ(buffer.counters().stale, 2);
}

TEST(ClientInputBuffer, TooLateFrameLatchesOnlyANewPress) {
  struct Case {
    const char* name;
    bool assumed_jump;
    bool queued_jump;
    bool latched;
  };
  // In these rows label 6 has already been stepped, so label 5 is too late for a pending packet
  // and only its jump can be saved. It is latched when nothing else delivers it: in the second row
  // the refill already held jump, and in the third the queued label 7 still carries it.
  const std::vector<Case> cases = {
      {"new press", false, false, true},
      {"assumed by the refill", true, false, false},
      {"still queued", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientInputBuffer buffer;
    MovementFlags assumed{};
    assumed[JUMP] = c.assumed_jump;
    buffer.note_refilled(5, assumed, std::nullopt);
    buffer.mark_applied(6, ReceivedInputFrame{});  // a newer label was already stepped
    buffer.record(c.queued_jump ? with_jump(frame(7)) : frame(7));

    EXPECT_TRUE(buffer.record(with_jump(frame(5))).salvaged);
    EXPECT_EQ(buffer.press_latch_movement()[JUMP], c.latched);
    EXPECT_EQ(buffer.counters().presses_latched, c.latched ? 1 : 0);
    EXPECT_FALSE(buffer.pending_packet());
  }
}

TEST(ClientInputBuffer, LateHoverLatchesEvenWhenTheButtonsWereInTime) {
  ClientInputBuffer buffer;
  buffer.mark_applied(5, ReceivedInputFrame{});
  // Here the refill also notes actions, with none set, so HOVER in the late frame is a new press.
  // It goes through the action latch even though label 5 is still the last one applied.
  buffer.note_refilled(5, MovementFlags{}, ActionFlags{});
  InputArrival late = frame(5);
  late.action_flags = ActionFlags{};
  (*late.action_flags)[HOVER] = true;
  buffer.record(late);
  EXPECT_TRUE(buffer.press_latch_actions()[HOVER]);
  EXPECT_EQ(buffer.counters().presses_latched, 1);
}

TEST(ClientInputBuffer, LatchSettingOffTreatsEveryLateFrameAsTooLate) {
  // With zero latch frames even the label applied last is too late. There is no pending packet and
  // no new aim, but the jump is still latched.
  ClientInputBuffer buffer({.movement_input_latch_frames = 0});
  buffer.mark_applied(5, ReceivedInputFrame{});
  buffer.note_refilled(5, MovementFlags{}, std::nullopt);
  EXPECT_FALSE(buffer.record(with_jump(frame(5))).aim_replaced);
  EXPECT_FALSE(buffer.pending_packet());
  EXPECT_TRUE(buffer.press_latch_movement()[JUMP]);
}

TEST(ClientInputBuffer, QueueDelayStatistics) {
  ClientInputBuffer buffer;
  InputQueueDelayStats empty = buffer.queue_delay_stats();
  EXPECT_EQ(empty.samples, 0u);
  // Without samples the values are absent rather than zero, so "no data" differs from "no wait".
  EXPECT_FALSE(empty.p50);
  EXPECT_FALSE(empty.max);

  // The first argument is the tick of consumption and the second that of receipt. The waits are
  // added out of order because the median needs them sorted.
  for (long long waited : {4, 1, 3, 2}) buffer.add_queue_delay_sample(100 + waited, 100);
  buffer.add_queue_delay_sample(90, 100);  // a receipt after consumption counts as no wait
  const InputQueueDelayStats stats = buffer.queue_delay_stats();
  EXPECT_EQ(stats.samples, 5u);
  EXPECT_EQ(stats.p50, 2);  // sorted 0 1 2 3 4
  EXPECT_EQ(stats.max, 4);

  // 600 further samples fill the limited history and push out the earlier ones, so the wait of 4
  // no longer shows in the maximum.
  for (int i = 0; i < 600; ++i) buffer.add_queue_delay_sample(100, 100);
  EXPECT_EQ(buffer.queue_delay_stats().samples, INPUT_QUEUE_DELAY_SAMPLES);
  EXPECT_EQ(buffer.queue_delay_stats().max, 0);
}

TEST(ClientInputBuffer, SpawnClearsTheQueueButFollowsTheClientClock) {
  ClientInputBuffer buffer;
  buffer.record(frame(20, 0));
  buffer.record(frame(18, 0));
  buffer.note_refilled(3, MovementFlags{}, std::nullopt);
  buffer.reset_for_spawn();
  EXPECT_TRUE(buffer.queue().empty());
  // The queue and the arrival sequence start over with the new life. The newest label and the
  // reorder spread, 20 - 18 = 2, survive, because the client's counter runs on across a respawn.
  EXPECT_EQ(buffer.receive_sequence(), 0);
  EXPECT_EQ(buffer.newest_label(), 20);
  EXPECT_EQ(buffer.reorder_spread_frames(0), 2);
}

}  // namespace
}  // namespace tf
