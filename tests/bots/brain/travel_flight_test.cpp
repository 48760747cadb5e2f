/*
 * Checks how a jetpack flight thrusts, moves sideways and ends, and how the bot behaves while it
 * waits for a plan. The fixture writes the flight record straight into the bot's state, then asks
 * for single decisions at a chosen time and altitude, so take_off has to come before fly. A flight
 * that ends returns no intent and leaves its traces in the state: a cleared step, a delay before
 * the next flight and, if it failed, a blocked edge. The waiting test drives the coasting helpers
 * directly, beside a shoreline.
 */
#include <gtest/gtest.h>

#include "gamedata/enums.h"
#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::kind_step;
using test::STANDING_Z;
using test::travel_goal;
using test::TravelBot;
using test::TravelWorld;

const Vector3 HERE{100.5, 100.5, STANDING_Z};
constexpr double Z = STANDING_Z;

// A flight from HERE to `landing`, begun at 100.0.
class FlightTest : public ::testing::Test {
 protected:
  // May be called again within a test: it rewrites the step, source, start time and departed flag,
  // so a new flight begins at 100.0. Position and velocity are left as the last decision had them.
  void take_off(Vector3 landing, std::int64_t pack = JETPACK_NORMAL, Vector3 source = HERE) {
    bot.self.jetpack_id = pack;
    _BotState& state = bot.state(100.0);
    state.flight_step = kind_step(landing, MovementAffordance::JETPACK);
    state.flight_source = source;
    state.flight_started_at = 100.0;
    state.flight_departed = false;
  }
  // The flight decision `elapsed` after take-off with the body `altitude` above the source.
  std::optional<BotIntent> fly(double elapsed, double altitude, bool grounded = false, double x = HERE.x) {
    bot.self.position = {x, HERE.y, Z - altitude};
    bot.self.grounded = grounded;
    const double now = 100.0 + elapsed;
    return bot.brain._flight_intent(bot.frame(now), bot.self, bot.state(), now);
  }
  // An ended flight also gives false, so where that matters a test must check has_value itself. A
  // combat hop carries another role and gives false too.
  bool thrusts(const std::optional<BotIntent>& intent) {
    return intent && intent->movement.affordance == MovementAffordance::JETPACK &&
           intent->movement.jetpack_thrust && intent->debug_role == "jetpack_takeoff";
  }

  TravelWorld world;
  TravelBot bot{world, HERE};
};

TEST_F(FlightTest, AHopOntoALedgeThreeUpClimbsAboveTheLipBeforeMovingOver) {
  take_off({102.5, 100.5, Z - 3.0});
  EXPECT_TRUE(thrusts(fly(0.1, 0.0)));       // the first kick
  EXPECT_TRUE(thrusts(fly(1.0, 4.25)));
  // The climb is 3 blocks, so the ceiling is 3 + 1.3 = 4.3, between the two altitudes tried.
  EXPECT_FALSE(thrusts(fly(1.0, 4.35)));     // climb + 1.3 reached
  EXPECT_FALSE(thrusts(fly(2.95, 1.0)));     // thrust only within 2.0 + 0.9 s
  bot.self.velocity = {0.0, 0.0, -0.1};      // still rising: 0.1^2 / 0.086 more to come
  // The remaining rise is 0.01 / 0.086, about 0.12, which lifts 4.25 to roughly 4.37, past the 4.3
  // ceiling. The same altitude at rest still thrusts, as checked above.
  EXPECT_FALSE(thrusts(fly(1.0, 4.25)));
  bot.self.velocity = {};
  EXPECT_EQ(fly(1.1, 3.55)->movement.direction, (Vector3{}));  // sideways from climb + 0.6
  EXPECT_GT(fly(1.2, 3.65)->movement.direction.x, 0.99);
  EXPECT_EQ(fly(1.3, 4.0, false, 102.2)->movement.direction, (Vector3{}));  // within 0.4 of the landing
  // The flight may last 3.5 + 3 * 0.3 = 4.4 s, so it is still alive at 4.39.
  ASSERT_TRUE(fly(4.39, 2.0).has_value());   // 3.5 + 0.3 per block of climb
  EXPECT_FALSE(fly(4.4, 2.0).has_value());
  EXPECT_FALSE(bot.state().flight_step.has_value());
  // The next flight is held back for 4 s from the moment this one ended.
  EXPECT_DOUBLE_EQ(bot.state().next_flight_at, 104.4 + 4.0);
}

TEST_F(FlightTest, TheEngineerPackLevelsOffHigherThanOtherPacks) {
  for (const auto& [pack, ceiling] : std::vector<std::pair<std::int64_t, double>>{
           {JETPACK_ENGINEER, 5.0}, {JETPACK_NORMAL, 2.5}, {JETPACK2, 2.5}}) {
    // The landing is level with the take-off, so the climb adds nothing and the ceiling depends on
    // the pack.
    take_off({106.5, 100.5, Z}, pack);
    EXPECT_TRUE(thrusts(fly(1.0, ceiling - 0.05))) << pack;
    EXPECT_FALSE(thrusts(fly(1.0, ceiling + 0.05))) << pack;
    // Altitude 0.5 is below either ceiling, which leaves the time limit as the deciding rule.
    EXPECT_TRUE(thrusts(fly(2.25, 0.5))) << pack;
    EXPECT_FALSE(thrusts(fly(2.35, 0.5))) << pack;  // no thrust from 2.3 s
  }
  // Take-off thrust: 0.25 s for the bursting normal pack, 0.5 s for others.
  take_off({106.5, 100.5, Z}, JETPACK_NORMAL);
  // Altitude 3.0 is already above the 2.5 ceiling, so thrust here could come only from the
  // take-off burst, which is over after 0.25 s.
  EXPECT_FALSE(thrusts(fly(0.3, 3.0)));
  take_off({106.5, 100.5, Z}, JETPACK2);
  EXPECT_TRUE(thrusts(fly(0.3, 3.0)));
  // No sideways movement below 0.8 in the first 0.6 s.
  EXPECT_EQ(fly(0.5, 0.75)->movement.direction, (Vector3{}));
  EXPECT_GT(fly(0.5, 0.85)->movement.direction.x, 0.99);
  // The same 0.75 that was too low at 0.5 s is accepted once 0.6 s have passed.
  EXPECT_GT(fly(0.65, 0.75)->movement.direction.x, 0.99);
}

TEST_F(FlightTest, ATouchDownCountsOnlyAfterPointThreeFiveSeconds) {
  take_off({101.5, 100.5, Z});
  ASSERT_TRUE(fly(0.1, 0.5).has_value());
  ASSERT_TRUE(fly(0.3, 0.0, true, 101.5).has_value());  // down too early
  EXPECT_FALSE(fly(0.4, 0.0, true, 101.5).has_value());
  EXPECT_TRUE(bot.state().blocked_edges.empty());  // landed on the mark
}

TEST_F(FlightTest, AFailedLandingBlamesTheEdgeThePlannerKeyed) {
  // Taking off 0.3 above the standing height: the floor of z + 2.25 would name
  // support 199, while the planner keyed the node by rounding to 200.
  take_off({103.5, 100.5, Z}, JETPACK_NORMAL, {100.5, 100.5, Z - 0.3});
  ASSERT_TRUE(fly(1.0, 1.0).has_value());
  // Landing at 101.5 instead of 103.5 counts as a failure, so the edge is blamed at 103.5 and
  // stays blocked for 60 s, until 163.5.
  EXPECT_FALSE(fly(3.5, 0.0, true, 101.5).has_value());  // 2 blocks short
  const EdgeKey planned{{100, 100, 200}, {103, 100, 200}};
  ASSERT_EQ(bot.state().blocked_edges.size(), 1u);
  EXPECT_DOUBLE_EQ(bot.state().blocked_edges.at(planned), 163.5);
  EXPECT_DOUBLE_EQ(bot.state().blocked_edge_since.at(planned), 103.5);
}

TEST_F(FlightTest, AFlightBegunWhileWadingEndsAtOnceWithItsEdgeBlamed) {
  RoutePlan plan;
  plan.steps = {kind_step({103.5, 100.5, Z}, MovementAffordance::JETPACK)};
  world.scripted = {plan};
  bot.self.wade = true;
  // The flight is started from the plan and ended within this one decision, which is why there is
  // no intent to return.
  const std::optional<BotIntent> intent = bot.go(travel_goal("post", {140.5, 100.5, Z}), 100.0);
  EXPECT_FALSE(intent.has_value());
  const EdgeKey edge{{100, 100, 200}, {103, 100, 200}};
  EXPECT_TRUE(bot.state().blocked_edges.contains(edge));
  EXPECT_FALSE(bot.state().flight_step.has_value());
  EXPECT_TRUE(bot.state().route.empty());
  EXPECT_DOUBLE_EQ(bot.state().next_flight_at, 104.0);

  // The pipeline's travel entry stands instead of answering nothing.
  world.scripted = {plan};
  // Lifts the delay until 104.0, so that the second flight can begin at 100.125.
  bot.state().next_flight_at = 0.0;
  const std::optional<BotIntent> standing =
      bot.brain._travel_intent(bot.frame(100.125), bot.self, bot.state(), travel_goal("post", {140.5, 100.5, Z}),
                               100.125);
  ASSERT_TRUE(standing.has_value());
  EXPECT_EQ(standing->movement.direction, (Vector3{}));
}

TEST_F(FlightTest, ACombatHopLooksAtItsWatchPoint) {
  take_off({106.5, 100.5, Z});
  // Set after take_off; the watch point makes this a combat hop, with its own role and a look
  // target away from the landing.
  bot.state().flight_watch = Vector3{120.5, 100.5, Z - 1.5};
  const std::optional<BotIntent> intent = fly(0.1, 0.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "combat_jetpack_takeoff");
  EXPECT_EQ(intent->look->target, (Vector3{120.5, 100.5, Z - 1.5}));
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
}

TEST(TravelWaits, AWaitOnOpenGroundCoastsFourBlocksAheadAndStopsAtAShore) {
  TravelWorld world;
  world.shore_x = 103;  // sea west of x 103
  const _Goal east = travel_goal("post", {140.5, 100.5, Z});
  const _Goal west = travel_goal("post", {60.5, 100.5, Z});
  TravelBot bot(world, {106.5, 100.5, Z});
  _BotState& state = bot.state(100.0);
  // Starts the progress window at the present, so the bot does not count as stuck and may coast.
  state.navigation_window_at = 100.0;

  BotIntent intent = bot.brain._planning_wait_intent(bot.frame(100.0), bot.self, state, east, 100.0);
  EXPECT_EQ(intent.debug_role, "post:planning_wait");
  EXPECT_EQ(intent.priority, BotIntentPriority::ROUTINE);
  EXPECT_FALSE(intent.look.has_value());
  EXPECT_EQ(intent.movement.direction, (Vector3{1.0, 0.0, 0.0}));
  EXPECT_FALSE(intent.movement.sprint);
  EXPECT_EQ(intent.movement.travel_waypoint, (Vector3{110.5, 100.5, Z}));
  EXPECT_EQ(state.planning_wait_at, 100.0);
  intent = bot.brain._planning_wait_intent(bot.frame(100.125), bot.self, state, east, 100.125);
  EXPECT_EQ(state.planning_wait_at, 100.0);  // the wait began earlier

  // Four blocks west of 106.5 is 102.5, in cell 102 and beyond the shore at 103, so the bot stays
  // put.
  EXPECT_EQ(bot.brain._coast(bot.self, state, west, 100.0), MovementIntent{});  // water 4 ahead
  state.travel_heading = Vector3{-1.0, 0.0, 0.0};
  EXPECT_EQ(bot.brain._coast(bot.self, state, east, 100.0), MovementIntent{});  // the heading wins

  state.travel_heading.reset();
  struct Stop {
    const char* why;
    std::function<void()> apply;
  };
  const Stop stops[] = {
      {"airborne", [&] { bot.self.grounded = false; }},
      {"wading", [&] { bot.self.wade = true; }},
      {"dead end", [&] { state.dead_end = true; }},
      {"stuck", [&] { state.navigation_window_at = 97.0; }},
  };
  // Each pass restores every condition and first proves that the bot coasts, so the one change
  // applied afterwards must be what stops it. The stuck case moves the window start 3 s into the
  // past.
  for (const Stop& stop : stops) {
    bot.self.grounded = true;
    bot.self.wade = false;
    state.dead_end = false;
    state.navigation_window_at = 100.0;
    ASSERT_NE(bot.brain._coast(bot.self, state, east, 100.0), MovementIntent{});
    stop.apply();
    EXPECT_EQ(bot.brain._coast(bot.self, state, east, 100.0), MovementIntent{}) << stop.why;
  }
}

}  // namespace
}  // namespace tf::bots
