#include <gtest/gtest.h>

#include "bots/brain/brain_geometry.h"
#include "gamedata/enums.h"
#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::deferred_plan;
using test::TravelPlanCall;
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

TEST(TravelSegments, ADryPlanThatCannotAdvanceDetoursToTheSideBeforeItSwims) {
  const _Goal goal = travel_goal("post", EAST);
  // The detour lies 8 ahead and 36, 48, 60 to the side; the side is the
  // personality's, reversed on even attempts.
  struct Case {
    const char* what;
    int failures;
    bool mate;
    double detour_y;
  };
  const Case cases[] = {
      {"first, alone: the left", 0, false, HERE.y + 36.0},
      {"first, the lower rank of two: the right", 0, true, HERE.y - 36.0},
      {"second: the other side, farther", 1, false, HERE.y - 48.0},
      {"third: the first side, farther still", 2, false, HERE.y + 60.0},
  };
  for (const Case& c : cases) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    if (c.mate) bot.team = {bot.self, test::brain_player(5, 2, {300.5, 300.5, STANDING_Z})};
    bot.state(100.0).goal = goal;  // held: no hand-over resets the count
    bot.state().dry_route_failures = c.failures;
    world.scripted = {RoutePlan{}};  // the dry plan to the goal holds nothing
    const std::optional<BotIntent> intent = bot.go(goal, 100.0);
    ASSERT_EQ(world.calls.size(), 2u) << c.what;
    EXPECT_FALSE(world.calls[1].allow_water) << c.what;
    EXPECT_EQ(world.calls[1].destination, (Vector3{HERE.x + 8.0, c.detour_y, STANDING_Z})) << c.what;
    EXPECT_EQ(bot.state().dry_route_failures, c.failures + 1) << c.what;
    EXPECT_EQ(bot.state().dry_detour_goal, world.calls[1].destination) << c.what;
    EXPECT_DOUBLE_EQ(bot.state().dry_detour_until, 112.0) << c.what;
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->debug_role, "post") << c.what;
    EXPECT_GT(intent->movement.direction.y * (c.detour_y - HERE.y), 0.0) << c.what << ": walks the detour";
  }

  // A detour that cannot advance either: the wet plan, and no detour is kept.
  TravelWorld blocked;
  TravelBot boxed(blocked, HERE);
  blocked.scripted = {RoutePlan{}, RoutePlan{}};
  boxed.go(goal, 100.0);
  ASSERT_EQ(blocked.calls.size(), 3u);
  EXPECT_TRUE(blocked.calls[2].allow_water);
  EXPECT_EQ(blocked.calls[2].destination, EAST);
  EXPECT_EQ(boxed.state().dry_route_failures, 1);
  EXPECT_FALSE(boxed.state().dry_detour_goal.has_value());
  EXPECT_DOUBLE_EQ(boxed.state().dry_detour_until, 0.0);
  EXPECT_FALSE(boxed.state().route.empty());  // the wet plan is walked

  // A deferred detour plan counts no failure and leaves no detour.
  TravelWorld busy;
  TravelBot waiting(busy, HERE);
  busy.scripted = {RoutePlan{}, deferred_plan()};
  std::optional<BotIntent> intent = waiting.go(goal, 100.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:planning_wait");
  EXPECT_EQ(waiting.state().dry_route_failures, 0);
  EXPECT_FALSE(waiting.state().dry_detour_goal.has_value());
  EXPECT_EQ(waiting.state().planning_wait_at, 100.0);

  // Three failures counted: no more are, and the wet plan is taken.
  TravelWorld spent;
  TravelBot tired(spent, HERE);
  tired.state(100.0).goal = goal;
  tired.state().dry_route_failures = 3;
  spent.scripted = {RoutePlan{}};
  tired.go(goal, 100.0);
  ASSERT_EQ(spent.calls.size(), 2u);
  EXPECT_TRUE(spent.calls[1].allow_water);
  EXPECT_EQ(tired.state().dry_route_failures, 3);
}

TEST(TravelSegments, ABridgeStyleBotBuildsOverTheWaterItsDryPlanStopsAt) {
  const _Goal goal = travel_goal("post", EAST);
  for (const bool bridge_style : {true, false}) {
    TravelWorld world;
    world.bridge = BrainWorld::CellLine{{101, 100, 200}, {103, 100, 200}};
    TravelBot bot(world, HERE);
    bot.self.player_id = 9;  // the third bot of its team builds bridges, the first walks dry
    bot.self.loadout = {RIFLE_TOOL, BLOCK_TOOL};
    bot.self.blocks = 10;
    const std::int64_t first = bridge_style ? 3 : 12;
    bot.team = {bot.self, test::brain_player(first, 2, {300.5, 300.5, STANDING_Z}),
                test::brain_player(first + 2, 2, {300.5, 310.5, STANDING_Z})};
    world.scripted = {RoutePlan{}};
    const std::optional<BotIntent> intent = bot.go(goal, 100.0);
    ASSERT_TRUE(intent.has_value());
    if (bridge_style) {
      EXPECT_EQ(intent->debug_role, "post:bridge_builder");
      EXPECT_EQ(intent->action.kind, BotActionKind::BUILD_LINE);
      EXPECT_EQ(world.calls.size(), 1u);
      EXPECT_TRUE(bot.state().route.empty());
      EXPECT_EQ(bot.state().dry_route_failures, 0);
    } else {
      EXPECT_EQ(intent->debug_role, "post");
      EXPECT_EQ(intent->action.kind, BotActionKind::NONE);
      EXPECT_EQ(world.calls.size(), 2u);  // the dry detour instead
      EXPECT_EQ(bot.state().dry_route_failures, 1);
    }
  }
}

TEST(TravelSegments, SixBotsOfATeamPlanADistantGoalInSixLanes) {
  const Vector3 distant{250.5, 100.5, STANDING_Z};  // 150 east
  const std::int64_t ids[] = {3, 5, 8, 11, 14, 21};
  const double lateral[] = {-20.0, -12.0, -4.0, 4.0, 12.0, 20.0};
  for (std::size_t rank = 0; rank < 6; ++rank) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    bot.self.player_id = ids[rank];
    bot.team = {bot.self};
    for (const std::int64_t id : ids)
      if (id != ids[rank]) bot.team.push_back(test::brain_player(id, 2, {300.5, 300.5 + id, STANDING_Z}));
    bot.go(travel_goal("post", distant), 100.0);
    ASSERT_EQ(world.calls.size(), 1u) << rank;
    const Vector3 lane = world.calls[0].destination;
    EXPECT_NEAR(lane.y - HERE.y, lateral[rank], 1e-9) << rank;
    // 56 ahead, moved by the personality's forward bias of at most 6.
    EXPECT_GE(lane.x - HERE.x, 50.0) << rank;
    EXPECT_LE(lane.x - HERE.x, 62.0) << rank;
    if (rank != 0) continue;

    // The route grows towards the lane point taken from its last waypoint.
    bot.go(travel_goal("post", distant), 100.625);
    ASSERT_EQ(world.calls.size(), 2u);
    const TravelPlanCall& extension = world.calls[1];
    EXPECT_EQ(extension.start, bot.state().route[7].waypoint);
    const double dx = distant.x - extension.start.x;
    const double dy = distant.y - extension.start.y;
    const double length = std::hypot(dx, dy);
    const Vector3 along{extension.destination.x - extension.start.x, extension.destination.y - extension.start.y,
                        0.0};
    EXPECT_NEAR((dx * along.y - dy * along.x) / length, -20.0, 1e-9);  // its own lane, to the right
    EXPECT_NEAR((dx * along.x + dy * along.y) / length, lane.x - HERE.x, 1e-9);
  }

  // A goal within 96 blocks is planned to as it is.
  TravelWorld world;
  TravelBot bot(world, HERE);
  bot.self.player_id = 3;
  bot.team = {bot.self, test::brain_player(5, 2, {300.5, 300.5, STANDING_Z})};
  const Vector3 near_goal{190.5, 100.5, STANDING_Z};
  bot.go(travel_goal("post", near_goal), 100.0);
  ASSERT_EQ(world.calls.size(), 1u);
  EXPECT_EQ(world.calls[0].destination, near_goal);
}

TEST(TravelSegments, AnInstalledCorridorGivesTheSegmentItsTarget) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", {160.5, 100.5, STANDING_Z});
  bot.go(goal, 100.0);
  _BotState& state = bot.state();
  const auto corner = [](double x) { return Vector3{x, 100.5, STANDING_Z}; };
  state.corridor = {corner(104.5), corner(108.5), corner(112.5), corner(116.5)};
  state.corridor_index = 0;
  state.route.clear();
  bot.go(goal, 100.125);
  ASSERT_EQ(world.calls.size(), 2u);
  EXPECT_EQ(world.calls[1].destination, corner(112.5));  // 8 along the corridor
  EXPECT_DOUBLE_EQ(state.corridor_reach, 0.0);           // the plan fell short of it
  state.route.clear();
  bot.go(goal, 100.25);
  ASSERT_EQ(world.calls.size(), 3u);
  EXPECT_EQ(world.calls[2].destination, corner(104.5));  // the nearest corner next
  EXPECT_DOUBLE_EQ(state.corridor_reach, 8.0);
}

TEST(TravelSegments, AnEscapePlanThatCannotAdvanceStartsAnotherEscapeOnceItsRetryTimeHasCome) {
  for (const bool retry : {true, false}) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    const _Goal goal = travel_goal("post", EAST);
    _BotState& state = bot.state(100.0);
    state.goal = goal;
    state.escape_goal = Vector3{100.5, 90.5, STANDING_Z};
    state.escape_until = 108.0;
    state.escape_retry_at = retry ? 100.0 : 100.5;
    world.scripted = {RoutePlan{}};
    const std::optional<BotIntent> intent = bot.go(goal, 100.0);
    ASSERT_TRUE(intent.has_value());
    EXPECT_TRUE(world.calls[0].abilities.has(MovementAffordance::DROP)) << retry;
    if (retry) {
      // The first candidate of an odd bot: a quarter turn left of the goal, 8 away.
      ASSERT_EQ(world.calls.size(), 2u);
      ASSERT_TRUE(state.escape_goal.has_value());
      EXPECT_NEAR(state.escape_goal->x, 100.5, 1e-9);
      EXPECT_NEAR(state.escape_goal->y, 108.5, 1e-9);
      EXPECT_EQ(state.escape_attempts, 1);
      EXPECT_FALSE(state.route.empty());
      EXPECT_EQ(intent->debug_role, "post");
      EXPECT_GT(intent->movement.direction.y, 0.99);
    } else {
      EXPECT_EQ(world.calls.size(), 1u);
      EXPECT_FALSE(state.escape_goal.has_value());
      EXPECT_TRUE(state.route.empty());
      EXPECT_EQ(intent->debug_role, "post:segment_complete");
    }
  }
}

// The first decision of a two-plan situation at 100 s, on a planner with a
// budget: the dry plan towards EAST cannot advance and the detour plan waits.
void wait_for_the_detour(TravelWorld& world, TravelBot& bot) {
  world.budget.emplace();
  world.scripted = {RoutePlan{}, deferred_plan()};
  bot.go(travel_goal("post", EAST), 100.0);
  ASSERT_EQ(world.calls.size(), 2u);
}

TEST(TravelSegments, TheSecondDecisionOfATwoPlanSituationReadsTheFirstFromTheCache) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  ASSERT_NO_FATAL_FAILURE(wait_for_the_detour(world, bot));
  EXPECT_EQ(bot.state().planning_results.size(), 1u);  // the dry plan; never the deferred one
  const std::optional<BotIntent> intent = bot.go(goal, 100.125);
  ASSERT_EQ(world.calls.size(), 3u);  // only the detour plan asked again
  EXPECT_FALSE(world.calls[2].allow_water);
  EXPECT_EQ(world.calls[2].destination, world.calls[1].destination);
  EXPECT_EQ(bot.state().dry_route_failures, 1);  // counted once, by the decision that got its plan
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_TRUE(bot.state().planning_results.empty());  // a taken plan empties the cache
  EXPECT_FALSE(bot.state().planning_context.has_value());
}

// A body waiting for the planner drifts or coasts a little between decisions,
// and in a busy match the map changes somewhere between any two of them. Its
// cached plans still answer while it stays close to where they were asked for,
// within a second, so one granted search per decision is enough to get two.
TEST(TravelSegments, ABodyThatMovedALittleStillReadsItsCachedPlan) {
  struct Case {
    const char* name;
    Vector3 moved_to;
    Vector3 goal_moved_to;  // a hunted goal moves too
    bool map_edited;        // an edit somewhere bumps the topology version
    double later;           // seconds to the second decision
    bool reads_cache;
  };
  const Vector3 EAST_ON{EAST.x + 1.0, EAST.y + 0.5, EAST.z};
  const Case cases[] = {
      {"a hair", {HERE.x + 1e-7, HERE.y - 1e-7, HERE.z}, EAST, false, 0.125, true},
      {"a block aside", {HERE.x + 0.6, HERE.y - 1.0, HERE.z}, EAST, false, 0.125, true},
      {"its goal a block on", HERE, EAST_ON, false, 0.125, true},
      {"an edit elsewhere", HERE, EAST, true, 0.125, true},
      {"an edit, a second and a half on", HERE, EAST, true, 1.5, false},
      {"two blocks on", {HERE.x + 2.0, HERE.y, HERE.z}, EAST, false, 0.125, false},
      {"a level lower", {HERE.x, HERE.y, HERE.z + 2.0}, EAST, false, 0.125, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TravelWorld world;
    TravelBot bot(world, HERE);
    ASSERT_NO_FATAL_FAILURE(wait_for_the_detour(world, bot));
    bot.self.position = c.moved_to;
    if (c.map_edited) ++bot.topology;
    const std::optional<BotIntent> intent = bot.go(travel_goal("post", c.goal_moved_to), 100.0 + c.later);
    ASSERT_EQ(world.calls.size(), 3u);
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->debug_role, "post");
    // The cached dry plan leaves only the detour to ask; otherwise the dry plan is asked again.
    const bool asked_detour = brain_distance(world.calls[2].destination, world.calls[0].destination) > 2.0;
    EXPECT_EQ(asked_detour, c.reads_cache);
    // The route taken is checked against the edits made since the first plan.
    EXPECT_EQ(bot.state().route_topology_version, c.reads_cache ? 0 : bot.topology);
  }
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
