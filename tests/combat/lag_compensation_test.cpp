/*
 * Checks how far back in time a shot is judged and where the target's body is placed at that
 * moment. Shot timing goes into rewind_targets, which yields either a context with a fractional
 * view tick or none, plus reports on odd claims. Bodies come from per-player histories filled by
 * record_player, and rewind_body blends the samples around the view tick or falls back to the live
 * state. The context caches those bodies for one shot, and CompensatedScope exposes it in a slot
 * while the shot is handled.
 */
#include "combat/lag_compensation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tf {
namespace {

constexpr double TICK_MS = 1000.0 / 60.0;
constexpr long long SERVER_TICK = 1000;  // counter; the current label is 999

// Fills ShotTiming for a shooter who is not a bot. The claim is the tick label the client says it
// was seeing.
ShotTiming human(double rtt_ms, std::optional<long long> claim = std::nullopt, double late_ms = 0.0) {
  return {false, rtt_ms, SERVER_TICK, claim, late_ms};
}

std::vector<std::string> kinds(const RewindDecision& decision) {
  std::vector<std::string> out;
  for (const auto& report : decision.reports) out.push_back(report.kind);
  return out;
}

HitboxState alive_at(double x, long long life = 1, bool crouch = false) {
  return {x, 0.0, 10.0, 1.0, 0.0, 0.0, crouch, true, life};
}

// At 16.67 ms per tick, claim 996 is 3 ticks behind label 999 and shortens the rewind to 50 ms.
// Claim 1000 is tolerated and leaves nothing to rewind, while 1001 is reported and the round trip
// is used instead. The late term is added beyond the 250 ms cap, and a huge one ends at 500 ms in
// total. 8 ms is under half a tick (8.33 ms), so it gives no context.
TEST(LagCompensation, RewindDecisionTable) {
  struct Case {
    const char* name;
    ShotTiming shot;
    std::optional<double> rewind_ms;  // absent: no rewind
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"round trip 100 ms", human(100.0), 100.0, {}},
      {"capped at max", human(400.0), 250.0, {}},
      {"claim 3 ticks old shortens", human(100.0, 996), 50.0, {}},
      {"claim at current label", human(100.0, 999), std::nullopt, {}},
      {"claim one above current", human(100.0, 1000), std::nullopt, {}},
      {"future claim ignored", human(100.0, 1001), 100.0, {"lag_comp_future_snapshot"}},
      {"stale claim kept at rtt", human(100.0, 939), 100.0, {"lag_comp_stale_snapshot"}},
      {"zero claim ignored", human(100.0, 0), 100.0, {}},
      {"late term widens both",
       human(100.0, std::nullopt, 19 * TICK_MS),
       100.0 + 19 * TICK_MS,
       {"lag_comp_late_shot"}},
      {"late term capped", human(100.0, std::nullopt, 5000.0), 500.0, {"lag_comp_late_shot"}},
      {"under half a tick", human(8.0), std::nullopt, {}},
      {"bot", {true, 100.0, SERVER_TICK, std::nullopt, 0.0}, std::nullopt, {}},
      {"no round trip", human(0.0), std::nullopt, {}},
      {"non-finite round trip", human(std::numeric_limits<double>::quiet_NaN()), std::nullopt, {}},
      {"infinite round trip", human(std::numeric_limits<double>::infinity()), std::nullopt, {}},
  };
  const LagCompensation lag{LagCompensationSettings{}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RewindDecision decision = lag.rewind_targets(c.shot);
    EXPECT_EQ(kinds(decision), c.reports);
    // This must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(decision.context.has_value(), c.rewind_ms.has_value());
    if (!c.rewind_ms) continue;
    EXPECT_NEAR(decision.context->rewind_ms, *c.rewind_ms, 1e-9);
    EXPECT_EQ(decision.context->current_tick, SERVER_TICK - 1);
    EXPECT_NEAR(decision.context->view_tick, SERVER_TICK - 1 - *c.rewind_ms / TICK_MS, 1e-9);
  }
  EXPECT_NEAR(lag.rewind_targets(human(100.0)).context->view_tick, 993.0, 1e-9);  // 6 ticks back
}

TEST(LagCompensation, ReportDetailsAndDisabled) {
  const LagCompensation lag{LagCompensationSettings{}};
  const auto stale = lag.rewind_targets(human(100.0, 939));
  ASSERT_EQ(stale.reports.size(), 1u);
  using Details = std::vector<std::pair<std::string, double>>;
  // The claim is 999 - 939 = 60 ticks old, or 1000 ms, against an allowance of 150 ms for a 100 ms
  // round trip.
  EXPECT_EQ(stale.reports[0].details,
            (Details{{"allowed_ms", 150.0}, {"claimed_ms", 1000.0}, {"rtt_ms", 100.0}}));
  const auto future = lag.rewind_targets(human(100.0, 1001));
  EXPECT_EQ(future.reports[0].details, (Details{{"claimed", 1001.0}, {"now", 999.0}}));

  LagCompensationSettings off;
  off.enabled = false;
  EXPECT_FALSE(LagCompensation{off}.rewind_targets(human(100.0)).context);
}

TEST(LagCompensation, LateShotDating) {
  // Input frames of labels 500.. arrived at tick label + 10.
  auto arrivals = [](std::map<long long, long long> known) -> LabelArrival {
    // The map is captured by value because the returned function outlives the parameter.
    return [known](long long label) -> std::optional<long long> {
      const auto it = known.find(label);
      return it == known.end() ? std::nullopt : std::optional<long long>(it->second);
    };
  };
  const LagCompensation lag{LagCompensationSettings{}};
  struct Case {
    const char* name;
    std::map<long long, long long> known;
    long long server_tick;
    double late_ms;
  };
  // A frame for label 500 that arrived at tick 510 makes a shot handled at 530 late by 530 - 510 -
  // 1 = 19 ticks. A missing label is dated from a neighbour with the same offset: 499 arriving at
  // 505 puts 500 at 506, giving 23 ticks. A neighbour 8 labels away still serves, but one 9 away
  // does not, and the result is then 0.
  const std::vector<Case> cases = {
      {"own label 20 ticks before", {{500, 510}}, 530, 19 * TICK_MS},
      {"on time", {{500, 510}}, 511, 0.0},
      {"neighbour below dates it", {{497, 507}}, 530, 19 * TICK_MS},
      {"neighbour above dates it", {{508, 518}}, 530, 19 * TICK_MS},
      {"lower neighbour wins a tie", {{499, 505}, {501, 520}}, 530, 23 * TICK_MS},
      {"too far to date", {{491, 501}}, 530, 0.0},
      {"capped", {{500, 100}}, 530, 400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(lag.late_shot_ms(arrivals(c.known), 500, c.server_tick), c.late_ms, 1e-9);
  }
  EXPECT_EQ(lag.late_shot_ms(nullptr, 500, 530), 0.0);
  EXPECT_EQ(lag.late_shot_ms(arrivals({{500, 510}}), std::nullopt, 530), 0.0);
  LagCompensationSettings no_cap;
  // A zero limit switches late dating off; it does not remove the cap.
  no_cap.late_shot_ms = 0.0;
  EXPECT_EQ(LagCompensation{no_cap}.late_shot_ms(arrivals({{500, 100}}), 500, 530), 0.0);
}

// Unusable round trips become 0, which rewind_targets treats as no rewind.
TEST(LagCompensation, ShooterRoundTrip) {
  EXPECT_EQ(LagCompensation::shooter_rtt_ms(false, 80.0), 80.0);
  EXPECT_EQ(LagCompensation::shooter_rtt_ms(true, 80.0), 0.0);
  EXPECT_EQ(LagCompensation::shooter_rtt_ms(false, std::nullopt), 0.0);
  EXPECT_EQ(LagCompensation::shooter_rtt_ms(false, -5.0), 0.0);
  EXPECT_EQ(LagCompensation::shooter_rtt_ms(false, std::numeric_limits<double>::infinity()), 0.0);
}

// A target walking +1 block per tick along x from tick 900 to 998, x = tick - 900.
LagCompensation walking_target(int id) {
  // Crouching starts at tick 994, so stance can reveal which sample was chosen. Recording ends at
  // 998, leaving tick 999 to the live state.
  LagCompensation lag{LagCompensationSettings{}};
  for (long long t = 900; t <= 998; ++t)
    lag.record_player(id, t, alive_at(static_cast<double>(t - 900), 1, t >= 994));
  return lag;
}

TEST(LagCompensation, BodyInterpolatesAndFallsBack) {
  const LagCompensation lag = walking_target(7);
  const TargetHistory* history = lag.history(7);
  const HitboxState live = alive_at(99.0, 1);
  struct Case {
    const char* name;
    double view_tick;
    HitboxState live;
    double x;
    bool rewound;
    bool crouched;
  };
  // Position is interpolated, but stance comes whole from the nearer tick, and at 993.5 the tie
  // goes to the later, crouched one. A view at the current tick counts as rewound although it uses
  // the live body. A different life, a dead target or a jump from the last sample rejects the
  // history.
  const std::vector<Case> cases = {
      {"whole tick", 993.0, live, 93.0, true, false},
      {"between ticks, nearer first", 993.25, live, 93.25, true, false},
      {"between ticks, nearer second", 993.5, live, 93.5, true, true},
      {"at the current tick uses live", 999.0, live, 99.0, true, false},
      {"before the history uses live", 500.0, live, 99.0, false, false},
      {"respawned", 993.0, alive_at(99.0, 2), 99.0, false, false},
      {"dead now", 993.0, HitboxState{99.0, 0, 10, 1, 0, 0, false, false, 1}, 99.0, false, false},
      {"teleported since", 993.0, alive_at(500.0, 1), 500.0, false, false},
      {"non-finite view", std::numeric_limits<double>::quiet_NaN(), live, 99.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RewoundBody body = rewind_body(history, c.live, 999, c.view_tick);
    EXPECT_NEAR(body.x, c.x, 1e-9);
    EXPECT_EQ(body.rewound, c.rewound);
    EXPECT_EQ(body.hitbox_crouched, c.crouched);
  }
  EXPECT_EQ(rewind_body(nullptr, live, 999, 993.0).x, 99.0);
}

TEST(LagCompensation, BodyRejectsOtherEpochsAndDeadTicks) {
  LagCompensation lag{LagCompensationSettings{}};
  for (long long t = 900; t <= 990; ++t) lag.record_player(1, t, alive_at(0.0));
  lag.record_player(1, 991, alive_at(50.0));  // teleport: a new epoch
  for (long long t = 992; t <= 998; ++t) lag.record_player(1, t, alive_at(50.0));
  EXPECT_EQ(lag.history(1)->epoch(), 1);
  // Before the teleport the samples belong to the old epoch: live fallback.
  EXPECT_FALSE(rewind_body(lag.history(1), alive_at(50.0), 999, 985.0).rewound);
  EXPECT_TRUE(rewind_body(lag.history(1), alive_at(50.0), 999, 995.0).rewound);
  // Walking 5 blocks per tick is not a teleport.
  lag.record_player(1, 999, alive_at(55.0));
  EXPECT_EQ(lag.history(1)->epoch(), 1);

  // A tick in which the target was dead never contributes to the body.
  lag.record_player(2, 990, HitboxState{0, 0, 10, 1, 0, 0, true, false, 1});
  lag.record_player(2, 991, alive_at(1.0));
  // Blending would give x = 0.5, but tick 990 is dead, so the living sample at 991 is used alone.
  // The live body also stands at 1.0, so the rewound flag is what proves the history was used.
  const RewoundBody body = rewind_body(lag.history(2), alive_at(1.0), 999, 990.5);
  EXPECT_TRUE(body.rewound);
  EXPECT_EQ(body.x, 1.0);
}

// Halfway between (1, 0, 0) and (0, 1, 0) lies (0.5, 0.5, 0), which must be scaled back to unit
// length. Opposite aims sum to zero and have no direction, so the later tick wins the tie at
// 991.5.
TEST(LagCompensation, AimInterpolatesNormalised) {
  LagCompensation lag{LagCompensationSettings{}};
  lag.record_player(4, 990, {0, 0, 10, 1.0, 0.0, 0.0, false, true, 1});
  lag.record_player(4, 991, {0, 0, 10, 0.0, 1.0, 0.0, false, true, 1});
  lag.record_player(4, 992, {0, 0, 10, 0.0, -1.0, 0.0, false, true, 1});
  const HitboxState live{0, 0, 10, 1.0, 0.0, 0.0, false, true, 1};
  const auto half = rewind_body(lag.history(4), live, 999, 990.5).orientation();
  EXPECT_NEAR(half[0], std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(half[1], std::sqrt(0.5), 1e-9);
  // Opposite aims cancel out: the nearer tick's aim is kept.
  const auto opposite = rewind_body(lag.history(4), live, 999, 991.5).orientation();
  EXPECT_EQ(opposite, (std::array<double, 3>{0.0, -1.0, 0.0}));
}

TEST(LagCompensation, RingWrapsAndSkipsBadSamples) {
  LagCompensation lag{LagCompensationSettings{}};
  for (long long t = 0; t < 300; ++t) lag.record_player(3, t, alive_at(0.0));
  // This slot has been reused by a newer tick, so the lookup must return null rather than the
  // newer sample.
  EXPECT_EQ(lag.history(3)->get(299 - lagcomp::HISTORY_TICKS), nullptr);
  ASSERT_NE(lag.history(3)->get(299 - lagcomp::HISTORY_TICKS + 1), nullptr);
  lag.record_player(3, 300, alive_at(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(lag.history(3)->get(300), nullptr);
  // The rejected NaN sample must not advance the newest entry either.
  EXPECT_EQ(lag.history(3)->last()->tick, 299);
  lag.forget_player(3);
  EXPECT_EQ(lag.history(3), nullptr);
}

TEST(LagCompensation, ContextCachesBodiesAndScopeRestores) {
  LagCompensation lag = walking_target(7);
  // The context is taken out of the temporary decision so that it outlives this statement.
  RewindContext context = *lag.rewind_targets(human(100.0)).context;
  const RewoundBody& first = context.body(7, lag.history(7), alive_at(99.0));
  EXPECT_NEAR(first.x, 93.0, 1e-9);
  EXPECT_NEAR(first.rewound_ticks, 6.0, 1e-9);
  lag.record_player(7, 993, alive_at(40.0));  // later changes do not move a cached body
  // The same address shows that the stored body is returned, so every check within one shot sees
  // the same target position.
  EXPECT_EQ(&context.body(7, lag.history(7), alive_at(99.0)), &first);
  EXPECT_NEAR(context.body(7, lag.history(7), alive_at(99.0)).x, 93.0, 1e-9);

  std::optional<RewindContext> slot;
  try {
    CompensatedScope scope(slot, context);
    EXPECT_TRUE(slot.has_value());
    // Unwinding destroys the scope before the handler runs, so the slot must be empty afterwards
    // and no rewind leaks into later work.
    throw std::runtime_error("hit test failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.has_value());
}

}  // namespace
}  // namespace tf
