/*
 * Feeds labelled input frames to one player and checks what record_input_frame buffers, counts or
 * refuses, and which frame the following simulation step applies. Frames arrive through frame()
 * and are consumed by tick(), so the order of those two calls is the scenario: frames without a
 * tick between them arrive in the same server loop, and a label that arrives after its own step is
 * late. The state under test sits on the player: the history queue, the counters, the
 * applied-input cursor and the owner sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/server_world.h"
#include "player/player.h"

#include "player/player_fixture.h"

namespace tf {
namespace {

constexpr double DT = 1.0 / 60.0;
// Spawning at standing eye height puts the player on the flat ground from the first step, which
// the jump test needs to tell a real jump from a fall.
constexpr double STANDING_EYE_Z = WorldManager::FLAT_MAP_Z - 2.25;
// Indices into the flag arrays; they match the argument order of update_input and
// update_action_input, where jump is fifth and zoom third.
constexpr std::size_t JUMP = 4;
constexpr std::size_t ZOOM = 2;
const Vec3d EAST = {1.0, 0.0, 0.0};
const Vec3d NORTH = {0.0, -1.0, 0.0};

struct InputWorld : test::PlayerServerFixture {
  explicit InputWorld(ServerConfig config = ServerConfig{}) : PlayerServerFixture(std::move(config)) {
    // The unknown name still has to load; the tests rely on the flat map it gives them.
    EXPECT_TRUE(server->world_manager->load_map("no_such_map"));
    player = &add_human(0, "p0");
    player->spawn(100.5, 100.5, STANDING_EYE_Z);
  }
  void frame(long long label, const MovementFlags& flags = {}, const Vec3d& aim = EAST,
             std::optional<ActionFlags> actions = std::nullopt) {
    player->record_input_frame(label, flags, aim, actions, server->loop_count);
  }
  // Counts the loop up before simulating, so the step runs under the new loop number while frames
  // recorded earlier keep the old one as their arrival tick.
  void tick() {
    ++server->loop_count;
    clock.advance(DT);
    player->simulate_tick(DT);
  }
  Player* player = nullptr;
};

MovementFlags jump() {
  MovementFlags flags{};
  flags[JUMP] = true;
  return flags;
}

TEST(RecordInputFrame, CountsReachTheTickStatisticsCounters) {
  InputWorld w;
  Player& p = *w.player;
  w.frame(10);
  w.frame(12);
  w.frame(11);  // reordered by one frame
  w.frame(12);  // a copy: stale and dropped
  EXPECT_EQ(p.input_counters.reordered, 1);
  EXPECT_EQ(p.input_counters.stale, 1);
  EXPECT_EQ(p.input_counters.dropped, 1);
  EXPECT_FALSE(p.last_input_arrival_fresh);
  EXPECT_EQ(p.input_history().size(), 3U);

  // The health line resets the window; later counts start from zero.
  p.input_counters = PlayerInputCounters{};
  // Labels 10, 11 and 12 are still queued because no tick consumed them. With 128 more that makes
  // 131, so a queue of 128 overflows by 3, and these count as dropped but not as stale.
  for (long long label = 13; label < 13 + 128; ++label) w.frame(label);
  EXPECT_EQ(p.input_counters.overflow, 3);
  EXPECT_EQ(p.input_counters.dropped, 3);
  EXPECT_EQ(p.input_counters.stale, 0);
}

TEST(RecordInputFrame, ADeadPlayerFollowsTheClockButBuffersNothing) {
  InputWorld w;
  Player& p = *w.player;
  p.alive = false;
  ActionFlags zoomed{};
  zoomed[ZOOM] = true;
  w.server->loop_count = 500;
  w.frame(40, {}, EAST, zoomed);
  EXPECT_TRUE(p.input_history().empty());
  EXPECT_EQ(p.input_newest_label(), 40);
  EXPECT_EQ(p.label_arrival_tick(40), 500);
  // Label 40 itself holds the only zoom record, so its bit decides even though the dead player
  // queued no frame.
  EXPECT_TRUE(p.zoom_for_action(40));
  EXPECT_EQ(p.owner_timeline.sequence(), 0);  // no owner sequence claimed
  ASSERT_TRUE(p._last_client_data_at.has_value());
  EXPECT_EQ(*p._last_client_data_at, w.clock.monotonic());
}

TEST(RecordInputFrame, FramesOfALiveClientTakeOwnerSequencesAndTheWorldVersion) {
  InputWorld w;
  Player& p = *w.player;
  w.frame(1);
  ASSERT_TRUE(w.server->world_manager->set_block(10, 10, 40, true, 0x808080));
  w.frame(2);
  w.frame(1);  // stale copies still claim a sequence
  const auto& queue = p.input_history();
  // The third arrival claims owner sequence 3 but leaves the queued frame 1 untouched: it keeps
  // sequence 1 and the topology version from before the block was placed.
  EXPECT_EQ(queue.at(1).received_owner_sequence, 1);
  EXPECT_EQ(queue.at(2).received_owner_sequence, 2);
  EXPECT_EQ(p.owner_timeline.sequence(), 3);
  EXPECT_EQ(queue.at(1).received_input_sequence, 1);
  EXPECT_EQ(queue.at(2).received_input_sequence, 2);
  EXPECT_NE(queue.at(1).topology_version, queue.at(2).topology_version);
  EXPECT_EQ(queue.at(2).topology_version, w.server->world_manager->topology_version);
}

TEST(RecordInputFrame, LabelFarAheadIsReportedAndRefusedOnlyWhenEnforced) {
  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "enforced" : "log-only");
    ServerConfig config;
    config.anticheat.enforce_input_starvation = enforced;
    InputWorld w(config);
    Player& p = *w.player;
    w.server->loop_count = 1000;
    // 1256 is 256 ahead of loop 1000 and passes unreported; 1300 is 300 ahead and makes the single
    // count.
    w.frame(1256);
    w.frame(1300);
    // Log-only mode counts under a key with the suffix ":observed" and still queues the frame.
    EXPECT_EQ(p.anticheat_counts[enforced ? "input_label_ahead" : "input_label_ahead:observed"], 1);
    EXPECT_TRUE(p.input_history().contains(1256));
    EXPECT_EQ(p.input_history().contains(1300), !enforced);
  }
}

TEST(RecordInputFrame, ANonFiniteAimIsReportedAndReplaced) {
  InputWorld w;
  Player& p = *w.player;
  // NORTH differs from the default EAST, so finding it in frame 2 shows that the earlier aim was
  // reused.
  w.frame(1, {}, NORTH);
  w.tick();
  w.frame(2, {}, {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});
  EXPECT_EQ(p.anticheat_counts["orientation_nonfinite"], 1);
  EXPECT_EQ(p.input_history().at(2).orientation, NORTH);
}

// A client whose frame counter jumps back (a restart) is followed, not frozen.
TEST(RecordInputFrame, ABackwardsLabelJumpRebasesTheCursor) {
  InputWorld w;
  Player& p = *w.player;
  for (long long label = 100; label <= 102; ++label) {
    w.frame(label);
    w.tick();
  }
  ASSERT_EQ(p.last_applied_input_loop, 102);
  w.frame(50);
  EXPECT_TRUE(p.last_input_arrival_fresh);
  // The cursor is set one below the new label, which makes 50 the next frame due; against the old
  // cursor of 102 it would be stale.
  EXPECT_EQ(p.last_applied_input_loop, 49);
  w.tick();
  EXPECT_EQ(p.last_applied_input_loop, 50);
  EXPECT_FALSE(p.last_applied_input_synthesized);
  w.frame(51);
  w.tick();
  EXPECT_EQ(p.last_applied_input_loop, 51);
  EXPECT_EQ(p.input_counters.stale, 0);
}

// The cursor, the latched buttons and the last consumed frame belong to one
// life: a respawned client's next frames are neither stale nor stepped with
// the buttons of the previous life.
TEST(RecordInputFrame, ANewLifeStartsWithoutACursorOrLatchedButtons) {
  InputWorld w;
  Player& p = *w.player;
  MovementFlags forward{};
  forward[0] = true;
  for (long long label = 100; label <= 102; ++label) {
    w.frame(label, forward, NORTH);
    w.tick();
  }
  // The respawn must clear the cursor at 102: label 96 is only 6 behind, so with the old cursor it
  // would count as stale.
  p.spawn(100.5, 100.5, STANDING_EYE_Z);
  w.frame(96);  // within the reorder window: not a clock jump
  EXPECT_TRUE(p.input_history().contains(96));
  EXPECT_EQ(p.input_counters.stale, 0);
  w.tick();
  EXPECT_EQ(p.last_applied_input_loop, 96);
  EXPECT_FALSE(p.input.up);
  // Frame 96 holds no button and aims EAST, so a set up flag or a NORTH aim could only be left
  // over from the previous life.
  EXPECT_EQ(p.orientation(), EAST);
}

TEST(RecordInputFrame, ALateFrameInTimeDrivesTheNextStep) {
  InputWorld w;
  Player& p = *w.player;
  w.frame(100);
  w.tick();
  w.frame(102);
  w.tick();  // refills 101 with nothing held
  ASSERT_TRUE(p.last_applied_input_synthesized);
  w.frame(101, jump(), NORTH);  // the real 101, in time
  EXPECT_EQ(p.input_counters.salvaged, 1);
  // A salvaged frame is counted twice: stale because loop 101 was already stepped, and salvaged
  // because its buttons can still drive the next step.
  EXPECT_EQ(p.input_counters.stale, 1);
  w.tick();
  EXPECT_EQ(p.last_applied_input_loop, 102);
  EXPECT_TRUE(p.input.jump);  // 101's buttons drive 102's step
  // Cursor and source differ here: loop 102 is stepped with the input taken from 101.
  EXPECT_EQ(p._applied_input_source_loop, 101);
  w.frame(101, jump(), NORTH);  // salvaged once only
  EXPECT_EQ(p.input_counters.salvaged, 1);
}

TEST(RecordInputFrame, ATooLateJumpIsLatchedForOneStep) {
  InputWorld w;
  Player& p = *w.player;
  w.frame(100);
  w.tick();
  w.frame(102);
  w.tick();  // refills 101
  w.frame(103);
  w.tick();  // steps 102
  w.frame(101, jump());  // the real 101 after a newer step
  // Loop 102 has been stepped since, so frame 101 is no longer salvaged; its press is kept and
  // added to the next step.
  EXPECT_EQ(p.input_counters.latched_presses, 1);
  w.tick();  // 103 jumps once
  EXPECT_TRUE(p.input.jump);
  EXPECT_TRUE(p.airborne);
  w.frame(104);
  w.tick();
  // Frame 104 does not hold jump, so a latch that outlived its one step would show here.
  EXPECT_FALSE(p.input.jump);
}

}  // namespace
}  // namespace tf
