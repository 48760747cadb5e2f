/*
 * Checks the per-label histories a player keeps: zoom and arrival records of received frames, eye
 * and orientation of simulated ones, and the sequence numbers and anchors of the owner timeline.
 * Records go in by label and are then queried for an action at a given label, with attention to
 * eviction, missing labels and extreme values. The histories differ in what a new life resets:
 * clear_life drops eyes, orientations and anchors, but keeps zoom records, arrivals and the
 * sequence counter.
 */
#include "player/label_timelines.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tf {
namespace {

// The action label in the zoom cases. Records are placed at offsets from it, so a key of -2 means
// label 998.
constexpr long long L = 1000;

struct ZoomCase {
  std::string name;
  std::map<long long, bool> records;  // offset from L -> zoom
  bool button;
  bool expected;
};

// A zoomed record one to three labels back wins even over a newer unzoomed one; otherwise the
// newest record within the twelve labels before the action decides. The action's own record counts
// when nothing earlier is in range, so with 0 unzoomed and -13 zoomed the answer is unzoomed. With
// only -6 on record, both the label and its predecessor are unknown, and the answer is zoomed
// although the button is up. The button decides only when there is no history at all.
TEST(LabelTimelineZoom, DecidesByTheFramesBeforeTheAction) {
  const std::vector<ZoomCase> cases = {
      {"no history uses the button", {}, true, true},
      {"no history, button up", {}, false, false},
      {"L-2 zoomed outweighs L unzoomed", {{-2, true}, {0, false}}, false, true},
      {"L-1 unzoomed decides over L-5 zoomed", {{-1, false}, {-5, true}}, true, false},
      {"L-4 is the newest record before L", {{0, false}, {-4, true}}, false, true},
      {"L and L-1 unknown cannot be judged", {{-6, false}}, false, true},
      {"own label zoomed", {{0, true}}, false, true},
      {"own unzoomed record decides when nothing earlier is known", {{0, false}}, true, false},
      {"L-3 zoomed is inside the lookback", {{-3, true}, {-1, false}}, false, true},
      {"L-12 decides when it is the only earlier record", {{0, false}, {-12, true}}, false, true},
      {"L-13 is outside the search", {{0, false}, {-13, true}}, true, false},
      {"a later label does not count", {{-1, false}, {1, true}}, true, false},
  };
  for (const auto& c : cases) {
    LabelTimelines timelines;
    for (const auto& [offset, zoom] : c.records)
      timelines.record_received_zoom(L + offset, zoom, std::nullopt);
    EXPECT_EQ(timelines.zoom_for_action(L, c.button), c.expected) << c.name;
  }
}

TEST(LabelTimelineZoom, AbsentLabelUsesTheButtonAndExtremeLabelsAreSafe) {
  LabelTimelines timelines;
  timelines.record_received_zoom(5, false, std::nullopt);
  EXPECT_TRUE(timelines.zoom_for_action(std::nullopt, true));
  EXPECT_FALSE(timelines.zoom_for_action(std::nullopt, false));

  // Looking back from the smallest label would overflow a signed integer, so the search has to
  // stop at that label. One above it, the predecessor is still valid and its unzoomed record
  // overrides the button.
  const long long lowest = std::numeric_limits<long long>::min();
  timelines.record_received_zoom(lowest, false, std::nullopt);
  EXPECT_FALSE(timelines.zoom_for_action(lowest, true));
  EXPECT_FALSE(timelines.zoom_for_action(lowest + 1, true));  // the lowest label decides
}

// The zoom state is the third action flag, so an array of two cannot supply it and leaves no
// record. The later frames vary the first two flags to show that they have no influence: {true,
// true, false} counts as unzoomed.
TEST(LabelTimelineZoom, ReceivedFramesNeedThreeActionFlags) {
  LabelTimelines timelines;
  timelines.record_received(L - 1, std::optional<std::array<bool, 2>>(std::array<bool, 2>{true, true}),
                            std::nullopt);
  EXPECT_FALSE(timelines.zoom_for_action(L, false));  // nothing recorded yet: the button
  timelines.record_received(
      L - 1, std::optional<std::array<bool, 9>>(std::array<bool, 9>{false, false, true}), std::nullopt);
  EXPECT_TRUE(timelines.zoom_for_action(L, false));
  // A re-sent frame replaces the zoom record for its label.
  timelines.record_received(L - 1, std::optional<std::array<bool, 9>>(std::array<bool, 9>{true, true, false}),
                            std::nullopt);
  timelines.record_received(L, std::optional<std::array<bool, 9>>(std::array<bool, 9>{}), std::nullopt);
  EXPECT_FALSE(timelines.zoom_for_action(L, true));
}

TEST(LabelTimelineZoom, EvictsTheFirstInsertedLabel) {
  LabelTimelines timelines;
  timelines.record_received_zoom(0, true, std::nullopt);
  // Together with label 0 this fills the history exactly. The gaps of 100 are wider than the
  // twelve-label search, so each query below sees at most one neighbour.
  for (long long label = 1; label < static_cast<long long>(ZOOM_LABEL_HISTORY_LIMIT); ++label)
    timelines.record_received_zoom(label * 100, false, std::nullopt);
  timelines.record_received_zoom(0, true, std::nullopt);  // re-recording keeps its first place
  // One label too many pushes out 0, which was inserted first, and not -500, which is the
  // smallest.
  timelines.record_received_zoom(-500, false, std::nullopt);
  // Label 0 was evicted: an action at 1 now sees neither 1 nor 0 and cannot be judged.
  EXPECT_TRUE(timelines.zoom_for_action(1, false));
  EXPECT_FALSE(timelines.zoom_for_action(101, true));  // 100 is still recorded unzoomed
}

// An arrival without a tick stores nothing, so it does not block the real one: 40 becomes the
// first arrival and the later 55 is ignored, even though that copy brings a zoom value.
TEST(LabelTimelineArrival, KeepsTheFirstArrivalAndNeedsAKnownTick) {
  LabelTimelines timelines;
  timelines.record_received_zoom(7, std::nullopt, std::nullopt);
  EXPECT_EQ(timelines.label_arrival_tick(7), std::nullopt);
  timelines.record_received_zoom(7, std::nullopt, 40);
  timelines.record_received_zoom(7, true, 55);
  EXPECT_EQ(timelines.label_arrival_tick(7), 40);
  EXPECT_EQ(timelines.label_arrival_tick(8), std::nullopt);
  EXPECT_EQ(timelines.label_arrival_tick(std::nullopt), std::nullopt);

  // A full history of newer labels pushes out 7, the oldest entry, while 100 just stays in.
  for (long long label = 100; label < 100 + static_cast<long long>(ZOOM_LABEL_HISTORY_LIMIT); ++label)
    timelines.record_received_zoom(label, std::nullopt, label);
  EXPECT_EQ(timelines.label_arrival_tick(7), std::nullopt);
  EXPECT_EQ(timelines.label_arrival_tick(100), 100);
  timelines.clear_life();  // arrivals survive a spawn
  EXPECT_EQ(timelines.label_arrival_tick(100), 100);
}

// Of 130 simulated labels the newest 128 remain, so 1 and 2 are gone and 3 is the oldest. The
// values are small whole or half numbers, which a float holds exactly, so they can be compared for
// equality.
TEST(LabelTimelineEye, KeepsTheNewestLabelsOfOneLife) {
  LabelTimelines timelines;
  for (long long label = 1; label <= 130; ++label) {
    const float f = static_cast<float>(label);
    timelines.record_simulated(label, {f, f + 0.5f, 2.0f}, {0.0f, 1.0f, -f});
  }
  EXPECT_EQ(timelines.eye_at_loop(1), std::nullopt);
  EXPECT_EQ(timelines.eye_at_loop(2), std::nullopt);
  EXPECT_EQ(timelines.eye_at_loop(3), (Vec3f{3.0f, 3.5f, 2.0f}));
  EXPECT_EQ(timelines.orientation_at_loop(130), (Vec3f{0.0f, 1.0f, -130.0f}));
  EXPECT_EQ(timelines.eye_at_loop(131), std::nullopt);  // never simulated (dropped as backlog)
  EXPECT_EQ(timelines.eye_at_loop(std::nullopt), std::nullopt);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One component that is not finite rejects the whole record: the orientation is valid here, yet
  // it is not stored either.
  timelines.record_simulated(140, {nan, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
  EXPECT_EQ(timelines.eye_at_loop(140), std::nullopt);
  EXPECT_EQ(timelines.orientation_at_loop(140), std::nullopt);

  timelines.record_received_zoom(129, true, 3);
  timelines.clear_life();
  EXPECT_EQ(timelines.eye_at_loop(130), std::nullopt);
  EXPECT_EQ(timelines.orientation_at_loop(130), std::nullopt);
  EXPECT_TRUE(timelines.zoom_for_action(130, false));  // zoom survives a spawn
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

// The steps share one timeline. A claim without a number returns the counter plus one. A given
// number is returned as it is and can only raise the counter: 10 lifts it to 10, 4 leaves it
// there, and the next free number is 11. At the largest value the counter stays put instead of
// overflowing.
TEST(LabelTimelineOwner, SequencesOrderSendsAndReceipts) {
  struct Step {
    std::optional<long long> given;
    long long returned;
    long long counter_after;
  };
  const std::vector<Step> steps = {
      {std::nullopt, 1, 1}, {std::nullopt, 2, 2}, {10, 10, 10}, {4, 4, 10}, {std::nullopt, 11, 11},
  };
  OwnerTimeline timeline;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(timeline.claim_sequence(steps[i].given), steps[i].returned) << i;
    EXPECT_EQ(timeline.sequence(), steps[i].counter_after) << i;
  }
  OwnerTimeline saturated;
  saturated.claim_sequence(std::numeric_limits<long long>::max());
  EXPECT_EQ(saturated.claim_sequence(), std::numeric_limits<long long>::max());
}

// Stamps 0 to 129 receive sequences 1 to 130. The limit of 128 drops the first two, so the front
// is stamp 2 and the back was queued at 129 + 5 = 134.
TEST(LabelTimelineOwner, AnchorsKeepTheNewestOfOneLife) {
  OwnerTimeline timeline;
  EXPECT_EQ(timeline.newest_anchor_sequence(), std::nullopt);
  for (long long stamp = 0; stamp < 130; ++stamp) {
    timeline.record_anchor(stamp, {1.0, 2.0, static_cast<double>(stamp)}, {}, stamp + 5);
  }
  ASSERT_EQ(timeline.anchors().size(), OWNER_ANCHOR_HISTORY_LIMIT);
  EXPECT_EQ(timeline.anchors().front().stamp, 2);
  EXPECT_EQ(timeline.anchors().back().queued_server_tick, 134);
  EXPECT_EQ(timeline.newest_anchor_sequence(), 130);

  const double inf = std::numeric_limits<double>::infinity();
  // A position that is not finite still uses up sequence 131 but leaves no anchor, so the newest
  // anchor remains 130. The caller therefore cannot take a returned number as proof that an anchor
  // was stored.
  EXPECT_EQ(timeline.record_anchor(200, {inf, 0.0, 0.0}, {}, std::nullopt), 131);
  EXPECT_EQ(timeline.newest_anchor_sequence(), 130);
  EXPECT_EQ(timeline.record_anchor(201, {0.0, 0.0, 0.0}, {}, std::nullopt, 500), 500);
  EXPECT_EQ(timeline.newest_anchor_sequence(), 500);

  timeline.clear_life();
  EXPECT_EQ(timeline.newest_anchor_sequence(), std::nullopt);
  EXPECT_EQ(timeline.claim_sequence(), 501);  // the counter survives a spawn
}

}  // namespace
}  // namespace tf
