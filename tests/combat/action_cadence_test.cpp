/*
 * Checks the limiter that decides whether a client's repeated action, such as a shot, comes too
 * soon. ActionCadence keeps one lane per action name with a token bucket, the next due time and
 * the last accepted label. A request passes either because it arrives at its due time, or because
 * its frame label is far enough from the last one and a token is left; the label path lets shots
 * bunched up by the network through. Times are passed in by the tests, so the order of calls and
 * their now values decide the result.
 */
#include "combat/action_cadence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gamedata/weapons.h"

namespace tf {
namespace {

using cadence::ARRIVAL_GRACE;

// A client whose newest received frame is `newest`, on a link that stalls 0.35 s.
CadenceClientView client(long long newest = 1000) {
  // No applied label is given, so a label is judged against the newest received frame alone.
  return {newest, std::nullopt, 0.35};
}

// Leaves the minimum frame gap unset, so the needed label spacing follows from the interval: 30
// frames for the default 0.5 s.
CadenceRequest shot(long long label, double now, double interval = 0.5) {
  return {label, interval, now, std::nullopt, ARRIVAL_GRACE};
}

TEST(ActionCadence, IntervalFrames) {
  // Sixty frames make a second. 0.12 s is 7.2 frames and becomes 7, while 0.0 and 0.001 are raised
  // to the minimum of one frame.
  const std::vector<std::pair<double, long long>> cases = {{0.5, 30},  {0.1, 6}, {0.12, 7}, {0.35, 21},
                                                           {2.5, 150}, {0.0, 1}, {0.001, 1}};
  for (const auto& [interval, frames] : cases) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(cadence::interval_frames(interval), frames);
  }
}

TEST(ActionCadence, LinkStallFromRoundTrip) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Peer = std::optional<cadence::PeerRoundTrip>;
  // Results are held between 0.25 and 1.5 s: a 10 ms trip would give 0.12 and a 2000 ms trip 4.1.
  // A negative or non-finite value makes the whole measurement unusable and gives 0.35, the same
  // as having no peer.
  const std::vector<std::pair<Peer, double>> cases = {
      {std::nullopt, 0.35},
      {cadence::PeerRoundTrip{100.0, 25.0}, 0.5},   // 2 * 0.2 + 0.1
      {cadence::PeerRoundTrip{10.0, -50.0}, 0.25},  // negative variance ignored, clamped up
      {cadence::PeerRoundTrip{2000.0, 0.0}, 1.5},
      {cadence::PeerRoundTrip{std::nullopt, std::nullopt}, 0.25},
      {cadence::PeerRoundTrip{-1.0, 0.0}, 0.35},
      {cadence::PeerRoundTrip{nan, 0.0}, 0.35},
      {cadence::PeerRoundTrip{100.0, std::numeric_limits<double>::infinity()}, 0.35},
  };
  for (const auto& [peer, stall] : cases) {
    EXPECT_DOUBLE_EQ(cadence::link_stall_seconds(peer), stall);
  }
}

TEST(ActionCadence, BucketCapacity) {
  // A stall of 0.35 s spans 0.7, 3.5 and 35 intervals here. The first two give 2 and 5 tokens; the
  // last stops at the cap of 32.
  EXPECT_EQ(cadence::bucket_capacity(0.35, 0.5), 2.0);
  EXPECT_EQ(cadence::bucket_capacity(0.35, 0.1), 5.0);
  EXPECT_EQ(cadence::bucket_capacity(0.35, 0.01), 32.0);
}

TEST(ActionCadence, LabelPlausibility) {
  const CadenceClientView newest{100, 500, 0.35};
  const CadenceClientView applied_only{std::nullopt, 100, 0.35};
  const CadenceClientView nothing{std::nullopt, std::nullopt, 0.35};
  // A label may run at most 3 frames ahead of the reference. The applied label serves as reference
  // only when no newest one exists.
  EXPECT_TRUE(ActionCadence::label_plausible(newest, 103));
  EXPECT_FALSE(ActionCadence::label_plausible(newest, 104));  // the newest label wins over the applied one
  EXPECT_TRUE(ActionCadence::label_plausible(applied_only, 103));
  EXPECT_FALSE(ActionCadence::label_plausible(newest, -1));
  EXPECT_FALSE(ActionCadence::label_plausible(newest, std::nullopt));
  EXPECT_FALSE(ActionCadence::label_plausible(nothing, 0));
}

TEST(ActionCadence, BunchedRifleShotsAreAdmittedByLabelWhileTokensLast) {
  const double rifle = rifle_profile().fire_interval;
  ASSERT_DOUBLE_EQ(rifle, 0.5);
  ActionCadence cadence;
  EXPECT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0, rifle)));
  // This shot comes before its due time of 10.5, but its label is exactly 30 frames on, so it
  // passes by label and takes the second token.
  EXPECT_TRUE(cadence.admit(client(), "fire", shot(930, 10.0, rifle)));
  EXPECT_FALSE(cadence.admit(client(), "fire", shot(960, 10.0, rifle)));  // the bucket of 2 is empty
  const CadenceLane& lane = cadence.lanes().at("fire");
  EXPECT_EQ(lane.admitted, 2);
  EXPECT_EQ(lane.by_label, 1);
  EXPECT_EQ(lane.refused, 1);
  EXPECT_DOUBLE_EQ(lane.due, 11.0);  // paced from the previous due time, not from now
  EXPECT_EQ(lane.label, 930);
}

TEST(ActionCadence, ShotsTwentyNineFramesApartNeedTheirArrivalSpacing) {
  const double rifle = rifle_profile().fire_interval;
  struct Case {
    double second_arrival;
    bool admitted;
  };
  // A gap of 29 frames is one short, so only arrival can admit the second shot. It is due at 10.5,
  // and the grace lets it in one frame, 1/60 s, early.
  for (const Case& c : {Case{10.0, false}, Case{10.4, false}, Case{10.0 + 0.5 - 1.0 / 60.0, true}}) {
    SCOPED_TRACE(c.second_arrival);
    ActionCadence cadence;
    ASSERT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0, rifle)));
    EXPECT_EQ(cadence.admit(client(), "fire", shot(929, c.second_arrival, rifle)), c.admitted);
  }
}

TEST(ActionCadence, LabelAheadOfTheClientIsAdmittedOnlyByArrival) {
  ActionCadence cadence;
  ASSERT_TRUE(cadence.admit(client(1000), "fire", shot(960, 10.0)));
  // The label gap of 44 frames would be enough, but 1004 is 4 frames ahead of the client's 1000,
  // so the label does not count and the shot must wait until it is due.
  EXPECT_FALSE(cadence.admit(client(1000), "fire", shot(1004, 10.1)));
  EXPECT_TRUE(cadence.admit(client(1000), "fire", shot(1004, 10.5)));
  // An implausible label is not kept, so the next shot cannot use a label gap.
  EXPECT_FALSE(cadence.lanes().at("fire").label);
  EXPECT_FALSE(cadence.admit(client(1100), "fire", shot(1100, 10.6)));
}

TEST(ActionCadence, RestartedLabelCounterFallsBackToHalfAnInterval) {
  ActionCadence cadence;
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0)));
  // A label that jumps back from 900 to 5 gives no usable gap. Half the interval, 0.25 s since the
  // last shot, is required instead: 0.2 s is refused and 0.25 s passes, counted as admitted by
  // label.
  EXPECT_FALSE(cadence.admit(client(), "fire", shot(5, 10.2)));
  EXPECT_TRUE(cadence.admit(client(), "fire", shot(5, 10.25)));
  EXPECT_EQ(cadence.lanes().at("fire").by_label, 1);
}

TEST(ActionCadence, MinFramesOverridesTheLabelSpacing) {
  ActionCadence cadence;
  CadenceRequest first = shot(900, 10.0);
  first.min_frames = 5;
  ASSERT_TRUE(cadence.admit(client(), "fire", first));
  // Five frames satisfy min_frames, where the 0.5 s interval would have asked for 30.
  CadenceRequest second = shot(905, 10.0);
  second.min_frames = 5;
  EXPECT_TRUE(cadence.admit(client(), "fire", second));
}

TEST(ActionCadence, ZeroIntervalIsNeverLimited) {
  ActionCadence cadence;
  for (int i = 0; i < 100; ++i) {
    // A hundred calls at one instant, without a label, go past even the 32-token cap, so a zero
    // interval cannot be drawing on the bucket.
    ASSERT_TRUE(cadence.admit(client(), "build", {std::nullopt, 0.0, 10.0, std::nullopt, 0.0}));
  }
}

TEST(ActionCadence, RefusalStillRefillsTheBucketToNow) {
  ActionCadence cadence;
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0)));
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(930, 10.0)));
  EXPECT_FALSE(cadence.admit(client(), "fire", shot(950, 10.4)));
  const CadenceLane& lane = cadence.lanes().at("fire");
  EXPECT_DOUBLE_EQ(lane.refilled_at, 10.4);
  // The bucket was empty at 10.0, and 0.4 s at one token per 0.5 s brings it to 0.8.
  EXPECT_NEAR(lane.tokens, 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(lane.due, 11.0);                                 // a refusal leaves the due time alone
  EXPECT_FALSE(cadence.admit(client(), "fire", shot(990, 10.45)));  // 0.9 tokens
  // The bucket reaches one full token at 10.5. The due time is still 11.0, so this shot gets in
  // through its label gap of 60 frames.
  EXPECT_TRUE(cadence.admit(client(), "fire", shot(990, 10.5)));
}

TEST(ActionCadence, TokensKeepTheirWorthWhenTheIntervalChanges) {
  ActionCadence cadence;
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0, 0.5)));  // 1 token of 0.5 s left
  // One 0.5 s token is worth five 0.1 s tokens, capped at the 0.1 s bucket of 5.
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(990, 11.0, 0.1)));
  // The bucket is full at 5 and this shot takes one, leaving 4.
  EXPECT_NEAR(cadence.lanes().at("fire").tokens, 4.0, 1e-9);
}

TEST(ActionCadence, PeekAnswersLikeAdmitAndLeavesTheLaneAlone) {
  ActionCadence cadence;
  EXPECT_TRUE(cadence.peek(client(), "fire", shot(900, 10.0)));
  EXPECT_TRUE(cadence.lanes().empty());
  ASSERT_TRUE(cadence.admit(client(), "fire", shot(900, 10.0)));
  // Covers a refusal, an admission and another refusal: 929 is one frame short, 930 passes by
  // label and moves the due time to 11.0, and 931 at 10.6 is then both too close by label and too
  // early.
  const std::vector<CadenceRequest> requests = {shot(929, 10.1), shot(930, 10.1), shot(931, 10.6)};
  for (const CadenceRequest& request : requests) {
    const CadenceLane before = cadence.lanes().at("fire");
    // peek has to come before admit, because admit changes the lane that both answers depend on.
    const bool peeked = cadence.peek(client(), "fire", request);
    EXPECT_EQ(cadence.lanes().at("fire").refilled_at, before.refilled_at);
    EXPECT_EQ(peeked, cadence.admit(client(), "fire", request));
  }
}

TEST(ActionCadence, ResetDropsOneLaneOrAll) {
  ActionCadence cadence;
  cadence.admit(client(), "fire", shot(900, 10.0));
  cadence.admit(client(), "build", shot(900, 10.0, 0.1));
  cadence.reset("fire");
  EXPECT_FALSE(cadence.lanes().contains("fire"));
  EXPECT_TRUE(cadence.lanes().contains("build"));
  cadence.reset();
  EXPECT_TRUE(cadence.lanes().empty());
}

}  // namespace
}  // namespace tf
