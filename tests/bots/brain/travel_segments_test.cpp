#include <gtest/gtest.h>

#include "gamedata/enums.h"
#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::deferred_plan;
using test::STANDING_Z;
using test::travel_goal;
using test::TravelBot;
using test::TravelWorld;
using test::walk_step;

const Vector3 HERE{100.5, 100.5, STANDING_Z};
const Vector3 EAST{130.5, 100.5, STANDING_Z};
const Vector3 NORTH{100.5, 130.5, STANDING_Z};

// A plan of walk steps along +x from HERE, `reach` blocks long.
RoutePlan short_plan(int reach, bool reached = false) {
  RoutePlan plan;
  for (int i = 1; i <= reach; ++i) plan.steps.push_back(walk_step({HERE.x + i, HERE.y, HERE.z}));
  plan.reached_segment_goal = reached;
  return plan;
}

TEST(TravelSegments, ACasualErrandHoldsItsGoalForThreeSecondsWhileFarFromIt) {
  struct Case {
    const char* held;
    const char* proposed;
    double later;
    Vector3 body;
    bool kept;
  };
  const Case cases[] = {
      {"chase_last_seen", "squad_advance", 1.0, HERE, true},
      {"chase_last_seen", "squad_advance", 3.0, HERE, false},  // commitment over
      {"chase_last_seen", "ctf_attack", 1.0, HERE, false},     // not a casual errand
      {"team_assault_search", "squad_advance", 1.0, HERE, true},
      // Within the arrival radius + 2.0 of the held goal (planar): the proposal is taken.
      {"chase_last_seen", "squad_advance", 1.0, {EAST.x - 3.4, EAST.y, STANDING_Z}, false},
  };
  for (const Case& c : cases) {
    TravelWorld world;
    TravelBot bot(world, c.body);
    const _Goal held = travel_goal(c.held, EAST);
    bot.go(held, 100.0);
    bot.go(travel_goal(c.proposed, NORTH), 100.0 + c.later);
    ASSERT_TRUE(bot.state().goal.has_value());
    EXPECT_EQ(bot.state().goal->key == held.key, c.kept) << c.held << " " << c.proposed << " " << c.later;
    EXPECT_DOUBLE_EQ(bot.state().goal_since, c.kept ? 100.0 : 100.0 + c.later) << c.proposed;
  }
}

TEST(TravelSegments, TopologyChangesReplanOnlyWhereTheEditTouchesTheRoute) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  bot.go(goal, 100.0);
  ASSERT_EQ(world.calls.size(), 1u);
  ASSERT_FALSE(bot.state().route.empty());

  // An edit far from the route: the local check says no; the route is adopted.
  bot.topology = 1;
  world.needs_replan = false;
  bot.go(goal, 100.125);
  EXPECT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(bot.state().route_topology_version, 1);
  EXPECT_EQ(world.replan_questions, 1);

  // An edit beside the body: planned again.
  bot.topology = 2;
  world.needs_replan = true;
  bot.go(goal, 100.25);
  EXPECT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(bot.state().route_topology_version, 2);
}

TEST(TravelSegments, ARefusingPlannerKeepsTheWalkingRouteAfterATopologyChange) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  bot.go(goal, 100.0);
  const std::vector<RouteStep> route = bot.state().route;
  bot.topology = 1;
  world.available = false;
  for (double now : {100.125, 100.25}) {
    const std::optional<BotIntent> intent = bot.go(goal, now);
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->debug_role, "post");
    EXPECT_GT(intent->movement.direction.x, 0.9);  // still walking
  }
  EXPECT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(bot.state().route, route);
  EXPECT_EQ(bot.state().route_topology_version, 0);  // asked again next decision
  EXPECT_EQ(world.replan_questions, 2);
}

TEST(TravelSegments, ADryPlanThatCannotAdvanceCountsAFailureAndFallsBackToWater) {
  TravelWorld world;
  TravelBot bot(world, HERE);  // alone on its team: the dry style
  const _Goal goal = travel_goal("post", EAST);
  world.scripted = {RoutePlan{}};  // the dry plan holds nothing
  std::optional<BotIntent> intent = bot.go(goal, 100.0);
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_FALSE(world.calls[0].allow_water);
  EXPECT_TRUE(world.calls[1].allow_water);
  EXPECT_EQ(bot.state().dry_route_failures, 1);
  EXPECT_FALSE(bot.state().dry_detour_goal.has_value());
  EXPECT_FALSE(bot.state().route.empty());  // the wet plan is walked
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post");

  // A deferred answer while the failure is being handled counts none.
  TravelWorld busy;
  TravelBot waiting(busy, HERE);
  busy.scripted = {RoutePlan{}, deferred_plan()};
  intent = waiting.go(goal, 100.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:planning_wait");
  EXPECT_EQ(waiting.state().dry_route_failures, 0);
  EXPECT_EQ(waiting.state().planning_wait_at, 100.0);

  // Three failures counted: no more are, and the wet plan is taken.
  TravelWorld spent;
  TravelBot tired(spent, HERE);
  tired.state(100.0).goal = goal;  // held: no hand-over resets the count
  tired.state().dry_route_failures = 3;
  spent.scripted = {RoutePlan{}};
  tired.go(goal, 100.0);
  ASSERT_EQ(spent.calls.size(), 2u);
  EXPECT_TRUE(spent.calls[1].allow_water);
  EXPECT_EQ(tired.state().dry_route_failures, 3);
}

TEST(TravelSegments, TheSecondDecisionOfATwoPlanSituationReadsTheFirstFromTheCache) {
  TravelWorld world;
  world.budget.emplace();
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  world.scripted = {RoutePlan{}, deferred_plan()};
  bot.go(goal, 100.0);
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(bot.state().planning_results.size(), 1u);  // the dry plan; never the deferred one
  const std::optional<BotIntent> intent = bot.go(goal, 100.125);
  ASSERT_EQ(world.calls.size(), 3u);  // only the wet plan asked again
  EXPECT_TRUE(world.calls[2].allow_water);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_TRUE(bot.state().planning_results.empty());  // a taken plan empties the cache
  EXPECT_FALSE(bot.state().planning_context.has_value());
}

TEST(TravelSegments, TwoShortPlansWithinSixSecondsMarkADeadEnd) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", {160.5, 100.5, STANDING_Z});
  _BotState& state = bot.state(100.0);
  state.goal = goal;
  const auto plan_at = [&](double now, RoutePlan plan) {
    world.scripted = {std::move(plan)};
    bot.brain._plan_segment(bot.frame(now), bot.self, state, goal, now, false, std::nullopt, std::nullopt,
                            false);
  };
  plan_at(100.0, short_plan(3));
  EXPECT_EQ(state.short_plans, 1);
  EXPECT_FALSE(state.dead_end);
  plan_at(104.0, short_plan(4));
  EXPECT_EQ(state.short_plans, 2);
  EXPECT_TRUE(state.dead_end);
  plan_at(105.0, short_plan(6));  // between 5.0 and 8.0: left as it is
  EXPECT_TRUE(state.dead_end);
  plan_at(106.0, short_plan(3, true));  // reached its segment goal
  EXPECT_EQ(state.short_plans, 0);
  EXPECT_FALSE(state.dead_end);
  plan_at(107.0, short_plan(3));
  plan_at(113.5, short_plan(3));  // 6.5 s later: counted afresh
  EXPECT_EQ(state.short_plans, 1);
  EXPECT_FALSE(state.dead_end);
}

TEST(TravelSegments, AReplanDuringADigOfTheSameCellKeepsTheDigsClocks) {
  const auto dig_step = [](int cell_x) {
    RouteStep step;
    step.waypoint = {102.5, 100.5, STANDING_Z};
    step.affordance = MovementAffordance::BREACH;
    BreachPlan breach;
    breach.source = {100, 100, 200};
    breach.destination = {102, 100, 200};
    breach.target_cell = {cell_x, 100, 198};
    step.breach = breach;
    return step;
  };
  for (const int cell_x : {101, 102}) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    const _Goal goal = travel_goal("post", EAST);
    _BotState& state = bot.state(100.0);
    state.goal = goal;
    state.route = {dig_step(101)};
    state.breach_key = BreachKey{{101, 100, 198}, SPADE_TOOL, false};
    state.breach_started_at = 90.0;
    state.waypoint_progress_at = 91.0;
    RoutePlan plan;
    plan.steps = {dig_step(cell_x)};
    world.scripted = {plan};
    bot.brain._plan_segment(bot.frame(100.0), bot.self, state, goal, 100.0, false, std::nullopt, std::nullopt,
                            true);
    const bool same = cell_x == 101;
    EXPECT_EQ(state.breach_key.has_value(), same) << cell_x;
    EXPECT_DOUBLE_EQ(state.waypoint_progress_at, same ? 91.0 : 100.0) << cell_x;
    EXPECT_DOUBLE_EQ(state.breach_started_at, 90.0) << cell_x;
  }
}

TEST(TravelSegments, AWalkingRouteGrowsAtItsEndBeforeItRunsOut) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", {140.5, 100.5, STANDING_Z});
  bot.go(goal, 100.0);
  ASSERT_EQ(bot.state().route.size(), 8u);
  bot.self.position = {105.5, 100.5, STANDING_Z};
  bot.go(goal, 100.25);  // before the first extension time
  EXPECT_EQ(world.calls.size(), 1u);
  bot.go(goal, 100.625);
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[1].start, (Vector3{108.5, 100.5, STANDING_Z}));
  EXPECT_FALSE(world.calls[1].allow_water);
  EXPECT_FALSE(world.calls[1].abilities.has(MovementAffordance::JETPACK));
  EXPECT_EQ(bot.state().route.size(), 16u);
  EXPECT_DOUBLE_EQ(bot.state().next_extension_at, 100.625 + 0.35);

  // A plan from the last waypoint that cannot advance postpones extension by 3.0 s.
  bot.self.position = {113.5, 100.5, STANDING_Z};
  world.scripted = {RoutePlan{}};
  bot.go(goal, 101.0);
  EXPECT_EQ(bot.state().route.size(), 16u);
  EXPECT_DOUBLE_EQ(bot.state().next_extension_at, 104.0);
}

TEST(TravelSegments, ArrivalStopsWithTheGoalsRoleAndLooksAtTheWatchPoint) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  _Goal goal = travel_goal("chase_last_seen", {101.5, 100.5, STANDING_Z}, 1.5);
  goal.watch_position = Vector3{101.5, 110.5, STANDING_Z};
  bot.state(100.0).contact_position = EAST;
  bot.state().contact_until = 103.0;
  const std::optional<BotIntent> intent = bot.go(goal, 100.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "chase_last_seen:arrived");
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
  ASSERT_TRUE(intent->look.has_value());
  EXPECT_NEAR(intent->look->target.y, HERE.y + 6.0 * (10.0 / std::hypot(1.0, 10.0)), 1e-9);
  EXPECT_FALSE(bot.state().contact_position.has_value());
  EXPECT_TRUE(world.calls.empty());

  // Wading never arrives.
  EXPECT_NE(bot.go(goal, 100.125, true)->debug_role, "chase_last_seen:arrived");
}

TEST(TravelSegments, ASwimmerWithAGoalSwimsItsRouteInWaterMode) {
  TravelWorld world;
  world.shore_x = 110;  // sea west of x 110
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = test::brain_player(1, 2, {100.5, 100.5, WATER_SUPPORT_Z - 2.25});
  self.wade = true;
  self.grounded = false;
  const PerceptionFrame frame = test::brain_frame({self}, 100.0);
  brain.reset_for_map(frame.map_epoch);
  brain._renew_state(frame, self).goal = travel_goal("post", {120.5, 100.5, STANDING_Z});
  const std::optional<BotIntent> intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::SWIM);
  EXPECT_GT(intent->movement.direction.x, 0.99);
  EXPECT_TRUE(world.calls.at(0).allow_water);
  EXPECT_FALSE(brain.state_of(1, 1)->water_recovery);
}

}  // namespace
}  // namespace tf::bots
