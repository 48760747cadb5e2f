/*
 * Drives the bot brain's travel decisions over a scripted flat world and checks the exact times,
 * distances and routes at which its answers change. Some tests call one brain helper on a
 * hand-built state; the others feed bot.go successive decisions and read the returned intent
 * beside the state it leaves behind. The body moves only when a test assigns a position, so a bot
 * left alone across decisions looks stuck to the brain. Heights grow downwards, so Z - 1.0 is one
 * block up. Scripted plans are consumed in order before the world's straight-line planner answers,
 * which makes the length of the queue part of each scenario.
 */
#include <gtest/gtest.h>

#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::deferred_plan;
using test::kind_step;
using test::STANDING_Z;
using test::travel_goal;
using test::TravelBot;
using test::TravelWorld;
using test::walk_step;

// The .5 puts the body at the centre of cell 100, so a neighbouring cell begins half a block away.
// EAST lies 40 blocks off, beyond the 8 steps of a default plan, so a first plan never reaches the
// goal.
const Vector3 HERE{100.5, 100.5, STANDING_Z};
const Vector3 EAST{140.5, 100.5, STANDING_Z};
constexpr double Z = STANDING_Z;

// A step counts as reached by nearness, by the cell the body stands in, or by the line swept since
// the previous decision. Neighbouring rows change one condition at a time, so a failing row points
// at the rule that moved.
TEST(TravelEdges, TheReachTest) {
  const RouteStep walk = walk_step({105.5, 100.5, Z});
  const RouteStep jump = kind_step({105.5, 100.5, Z - 1.0}, MovementAffordance::JUMP);
  const RouteStep swim = kind_step({105.5, 100.5, Z}, MovementAffordance::SWIM);
  RouteStep dig = kind_step({105.5, 100.5, Z}, MovementAffordance::BREACH);
  dig.breach = BreachPlan{};
  struct Case {
    const char* what;
    // A reference to one of the four steps above, which must therefore outlive the table.
    const RouteStep& step;
    Vector3 body;
    bool wading;
    std::optional<Vector3> previous;
    bool final_step;
    // Demands the waypoint's own cell even when the step is not the last, as before a jump, where
    // the take-off has to start from the right cell.
    bool own_cell;
    bool reached;
  };
  // Traced for the first row: the body is 1.1 past the waypoint, but its path from 104.8 to 106.6
  // crosses x 105.5 about 0.04 to the side, so the step counts. The second path runs 0.5 beside
  // the waypoint and the third is 4.6 long, so neither sweep is accepted. Body x 106.05 is 0.55
  // away but in cell 106, while 105.95 is still in the waypoint's cell 105; that difference
  // decides the final-step rows.
  const Case cases[] = {
      {"ran through between decisions", walk, {106.6, 100.6, Z}, false, Vector3{104.8, 100.5, Z}, false, false, true},
      {"passed 0.5 beside it", walk, {106.6, 101.0, Z}, false, Vector3{104.4, 101.0, Z}, false, false, false},
      {"ran more than 4.0", walk, {106.6, 100.5, Z}, false, Vector3{102.0, 100.5, Z}, false, false, false},
      {"beyond 0.9 without a sweep", walk, {106.5, 100.5, Z}, false, std::nullopt, false, false, false},
      {"next cell, not final", walk, {106.05, 100.5, Z}, false, std::nullopt, false, false, true},
      {"next cell, final", walk, {106.05, 100.5, Z}, false, std::nullopt, true, false, false},
      {"own cell, final", walk, {105.95, 100.5, Z}, false, std::nullopt, true, false, true},
      {"next cell, before a jump", walk, {106.05, 100.5, Z}, false, std::nullopt, false, true, false},
      {"too high", walk, {105.5, 100.5, Z - 0.8}, false, std::nullopt, false, false, false},
      {"jump while wading", jump, {105.5, 100.5, Z - 1.0}, true, std::nullopt, false, false, false},
      {"jump on land", jump, {105.5, 100.5, Z - 1.0}, false, std::nullopt, false, false, true},
      {"swim step dry, next cell", swim, {106.05, 100.5, Z}, false, std::nullopt, false, false, false},
      {"swim step wading, next cell", swim, {106.05, 100.5, Z}, true, std::nullopt, false, false, true},
      {"a dig by standing", dig, {105.5, 100.5, Z}, false, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SimpleBotBrain::_route_step_reached(c.step, c.body, c.wading, c.previous, c.final_step, c.own_cell),
              c.reached)
        << c.what;
  }
  const std::vector<RouteStep> route = {walk, jump, walk};
  // Index 0 is followed by the jump. Index 1 is the jump itself with a walk after it, and index 2
  // has no following step, which must be answered without reading past the end.
  EXPECT_TRUE(SimpleBotBrain::_requires_traversal_entry(route, 0));
  EXPECT_FALSE(SimpleBotBrain::_requires_traversal_entry(route, 1));
  EXPECT_FALSE(SimpleBotBrain::_requires_traversal_entry(route, 2));
}

// Catching up moves route_index forward to a later waypoint the body already stands at. It must
// not pass a step that needs its own motor, or the jump, drop or dig would be left out.
TEST(TravelEdges, CatchUpSkipsOnlyOrdinaryWalkingSteps) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  _BotState& state = bot.state(100.0);
  const auto at = [](double x) { return Vector3{x, 100.5, Z}; };
  for (const MovementAffordance special :
       {MovementAffordance::JUMP, MovementAffordance::DROP, MovementAffordance::BREACH}) {
    // The special step sits at index 2, with two walks on either side.
    state.route = {walk_step(at(101.5)), walk_step(at(102.5)), kind_step(at(103.5), special),
                   walk_step(at(104.5)), walk_step(at(105.5))};
    state.route_index = 0;
    // The body matches the walk at index 3, beyond the special step, so the index has to stay at
    // 0.
    bot.brain._catch_up_walk_route(state, at(104.5));
    EXPECT_EQ(state.route_index, 0) << static_cast<int>(special);
    // This is 0.1 from the waypoint at index 1, still short of the special step, so catching up is
    // allowed.
    bot.brain._catch_up_walk_route(state, at(102.6));
    EXPECT_EQ(state.route_index, 1) << static_cast<int>(special);
  }
  state.route.clear();
  // The waypoint at index i lies at x 101.5 + i, so 108.5 is index 7 and 110.5 is index 9.
  for (int i = 1; i <= 10; ++i) state.route.push_back(walk_step(at(100.5 + i)));
  state.route_index = 0;
  bot.brain._catch_up_walk_route(state, at(108.5));  // the current step and the next 7
  EXPECT_EQ(state.route_index, 7);
  bot.brain._catch_up_walk_route(state, at(110.4));  // the route's last step in its own cell
  EXPECT_EQ(state.route_index, 9);
}

TEST(TravelEdges, CirclingOverKnownCellsTripsTheCoverageWatchdogAfterEightSeconds) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  _BotState& state = bot.state(100.0);
  const _Goal far_goal = travel_goal("post", {200.5, 100.5, Z});
  // Five blocks forward and back, every decision.
  double tripped_at = 0.0;
  // Even decisions stand at 100.5 and odd ones at 105.5. The loop stops at the first trip, so
  // tripped_at keeps the earliest time; 100 steps of 0.125 s give 12.5 s, enough for the 8 s
  // limit.
  for (int i = 0; i <= 100 && tripped_at == 0.0; ++i) {
    const double now = 100.0 + 0.125 * i;
    const Vector3 body{i % 2 == 0 ? 100.5 : 105.5, 100.5, Z};
    if (bot.brain._navigation_revisits(state, body, far_goal, now)) tripped_at = now;
  }
  EXPECT_DOUBLE_EQ(tripped_at, 100.125 + 8.0);  // the last new cell came on the second decision

  // Walking back over cells known from an earlier errand, but gaining on the goal: no trip.
  TravelBot walker(world, HERE);
  _BotState& known = walker.state(100.0);
  const _Goal west = travel_goal("post", {20.5, 100.5, Z});
  // Lays down known cells from x 100 to 120 while moving away from the western goal.
  for (int x = 0; x <= 20; ++x) walker.brain._navigation_revisits(known, {100.5 + x, 100.5, Z}, west, 100.0 + x * 0.1);
  bool tripped = false;
  // Covers 18 blocks in 15 s, ending at 118.5 and so inside the stretch already walked. No cell is
  // new, and only the shrinking distance to far_goal can keep the watchdog quiet for longer than
  // its 8 s.
  for (int i = 0; i <= 120; ++i) {
    const double now = 103.0 + 0.125 * i;
    tripped |= walker.brain._navigation_revisits(known, {100.5 + i * 0.15, 100.5, Z}, far_goal, now);
  }
  EXPECT_FALSE(tripped);
}

TEST(TravelEdges, ALoopOnTheRouteEndsInARouteCycle) {
  TravelWorld world;
  // Plans of at most three blocks cannot reach an escape candidate 8 blocks away, which makes the
  // search at the end fail.
  world.steps = 3;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", {200.5, 100.5, Z});
  double cycled_at = 0.0;
  std::size_t asked_before = 0;
  for (int i = 0; i <= 100 && cycled_at == 0.0; ++i) {
    const double now = 100.0 + 0.125 * i;
    bot.self.position = {i % 2 == 0 ? 100.5 : 105.5, 100.5, Z};
    // Taken before every decision, so after the loop it indexes the first plan request made by the
    // decision that reported the cycle.
    asked_before = world.calls.size();
    const std::optional<BotIntent> intent = bot.go(goal, now);
    ASSERT_TRUE(intent.has_value());
    if (intent->debug_role == "post:route_cycle") {
      cycled_at = now;
      // The bot stands still for this decision, at traversal priority, instead of walking on round
      // the loop.
      EXPECT_EQ(intent->movement.direction, (Vector3{}));
      EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
    }
  }
  EXPECT_DOUBLE_EQ(cycled_at, 108.125);
  // The coverage clock restarts at the trip; otherwise the next decision would find the same 8 s
  // expired and trip again.
  EXPECT_DOUBLE_EQ(bot.state().navigation_coverage_at, 108.125);
  // The escape search starts at once: its first candidate lies a quarter turn
  // left of the goal. Three-block plans reach none of them: nothing installed.
  ASSERT_GT(world.calls.size(), asked_before);
  // The trip comes on decision 65, an odd one, so the body is at x 105.5. With the goal towards
  // +x, the candidate is 8 blocks along +y: 100.5 + 8 = 108.5.
  EXPECT_NEAR(world.calls[asked_before].destination.x, 105.5, 1e-9);
  EXPECT_NEAR(world.calls[asked_before].destination.y, 108.5, 1e-9);
  // The attempt is counted even though it installed no route.
  EXPECT_EQ(bot.state().escape_attempts, 1);
  EXPECT_TRUE(bot.state().route.empty());
  EXPECT_FALSE(bot.state().escape_goal.has_value());
}

TEST(TravelEdges, AStuckEdgeStartsAnEscapeSearchThatRunsOverDecisions) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  bot.go(goal, 100.0);
  ASSERT_FALSE(bot.state().route.empty());
  // The body has not moved for 5 s: the window watchdog blames the edge and
  // starts the escape, whose first plans the planner defers.
  world.scripted = {deferred_plan(), deferred_plan()};
  // No decision falls between 100.0 and 105.0, so the whole stand-still is seen at once.
  std::optional<BotIntent> intent = bot.go(goal, 105.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:physical_edge_blocked");
  EXPECT_EQ(bot.state().blocked_edges.size(), 1u);
  ASSERT_TRUE(bot.state().escape_search);
  // Looks the entry up by name in the intent's debug pairs. A missing entry gives the empty
  // alternative, which equals neither 0 nor -1, so the comparisons below fail rather than pass by
  // accident.
  const auto query_index = [](const BotIntent& made) {
    for (const auto& [name, value] : made.debug_navigation)
      if (name == "escape_query_index") return value;
    return DebugValue(std::monostate{});
  };
  EXPECT_EQ(query_index(*intent), DebugValue(std::int64_t{0}));

  // Still deferred: a planning wait.
  intent = bot.go(goal, 105.125);
  // The second deferred plan is used up here, so the next decision gets the straight-line planner
  // and the search can finish.
  EXPECT_EQ(intent->debug_role, "post:planning_wait");
  EXPECT_TRUE(bot.state().escape_search);

  // Answered: the first candidate, a quarter turn left of the goal, is walked to.
  intent = bot.go(goal, 105.25);
  EXPECT_FALSE(bot.state().escape_search);
  // With no search under way the index reads -1; 0 above meant the first candidate was still being
  // asked for.
  EXPECT_EQ(query_index(*intent), DebugValue(std::int64_t{-1}));
  ASSERT_TRUE(bot.state().escape_goal.has_value());
  EXPECT_NEAR(bot.state().escape_goal->y, HERE.y + 8.0, 1e-9);
  // The escape lasts 8 s from the decision that installed it, 105.25, not from the one that began
  // the search.
  EXPECT_DOUBLE_EQ(bot.state().escape_until, 113.25);
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_GT(intent->movement.direction.y, 0.99);

  // A search still under way is dropped with the goal it was for.
  TravelWorld other;
  TravelBot changer(other, HERE);
  changer.go(goal, 100.0);
  // One deferred plan is enough to leave the search open. The next decision, for the new goal, is
  // then answered at once and reports the plain role instead of a wait.
  other.scripted = {deferred_plan()};
  changer.go(goal, 105.0);
  ASSERT_TRUE(changer.state().escape_search);
  intent = changer.go(travel_goal("elsewhere", {100.5, 130.5, Z}), 105.125);
  EXPECT_FALSE(changer.state().escape_search);
  EXPECT_EQ(intent->debug_role, "elsewhere");
}

TEST(TravelEdges, ARouteRunOutWithoutProgressStartsAnEscapeSearch) {
  // The two delays lie on either side of the point where a finished route without progress stops
  // being a harmless pause.
  for (const double later : {2.0, 2.5}) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    const _Goal goal = travel_goal("post", EAST);
    bot.go(goal, 100.0);
    // The body stands on the route's last waypoint, as it has since the plan.
    bot.state().route = {walk_step(HERE)};
    bot.state().route_index = 0;
    // Puts the next extension far beyond the test's clock, so the request count below is not
    // raised by lengthening the route.
    bot.state().next_extension_at = 1e9;
    const std::size_t asked = world.calls.size();
    const std::optional<BotIntent> intent = bot.go(goal, 100.0 + later);
    ASSERT_TRUE(intent.has_value());
    if (later < 2.5) {
      EXPECT_EQ(intent->debug_role, "post:segment_complete");
      EXPECT_EQ(world.calls.size(), asked);
      EXPECT_FALSE(bot.state().escape_goal.has_value());
    } else {
      EXPECT_EQ(intent->debug_role, "post");  // the escape route is walked at once
      EXPECT_GT(world.calls.size(), asked);
      ASSERT_TRUE(bot.state().escape_goal.has_value());
      // One second after the decision at 102.5.
      EXPECT_DOUBLE_EQ(bot.state().escape_retry_at, 103.5);
      EXPECT_GT(intent->movement.direction.y, 0.99);
    }
  }
}

// The planner labels the step WALK in every row; the brain picks the motor from the height
// difference. One block down is still walked, 2.0 and 4.0 become drops, and 4.5 is too deep to be
// run as one.
TEST(TravelEdges, AWalkStepFarBelowRunsAsADrop) {
  for (const auto& [depth, motor] :
       std::vector<std::pair<double, MovementAffordance>>{{1.0, MovementAffordance::WALK},
                                                          {2.0, MovementAffordance::DROP},
                                                          {4.0, MovementAffordance::DROP},
                                                          {4.5, MovementAffordance::WALK}}) {
    TravelWorld world;
    TravelBot bot(world, HERE);
    RoutePlan plan;
    plan.steps = {walk_step({101.5, 100.5, Z + depth})};
    world.scripted = {plan};
    const std::optional<BotIntent> intent = bot.go(travel_goal("post", EAST), 100.0);
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->movement.affordance, motor) << depth;
    EXPECT_EQ(intent->debug_role, "post") << depth;
  }
}

TEST(TravelEdges, ALongPlanningWaitDoesNotTripTheWindowWatchdog) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  // Eighty deferrals at 0.125 s fill 10 s, twice the standstill that gets an edge blamed in the
  // stuck-edge test.
  for (int i = 0; i < 80; ++i) world.scripted.push_back(deferred_plan());
  double now = 100.0;
  for (int i = 0; i < 80; ++i, now += 0.125) {
    const std::optional<BotIntent> intent = bot.go(goal, now);
    ASSERT_TRUE(intent.has_value());
    ASSERT_EQ(intent->debug_role, "post:planning_wait") << now;
  }
  // Ten seconds later the planner answers; the clocks were credited with the wait.
  for (int i = 0; i < 4; ++i, now += 0.125) {
    const std::optional<BotIntent> intent = bot.go(goal, now);
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->debug_role, "post") << now;
  }
  EXPECT_TRUE(bot.state().blocked_edges.empty());
}

TEST(TravelEdges, AStalledWaypointBlocksItsEdgeAndSwitchesLookaheadOff) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  std::optional<BotIntent> intent = bot.go(goal, 100.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_TRUE(bot.state().lookahead_active);  // steering far along the straight run
  EXPECT_EQ(bot.state().step_note, "far");
  EXPECT_EQ(intent->movement.travel_waypoint, bot.state().route.back().waypoint);
  // Steps of 0.125 are exact in binary, so now lands exactly on 101.75; the margin keeps that
  // decision out of the loop, whose last one is at 101.625.
  for (double now = 100.125; now < 101.75 - 1e-9; now += 0.125) {
    intent = bot.go(goal, now);
    ASSERT_EQ(intent->debug_role, "post") << now;
  }
  intent = bot.go(goal, 101.75);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:edge_blocked");
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
  // Lookahead stays off for 8 s after the stall at 101.75.
  EXPECT_DOUBLE_EQ(bot.state().lookahead_off_until, 109.75);
  // The edge runs from the body's cell to the cell of the first waypoint, not to the far one being
  // steered at. Its third number is the supporting block, not the standing height.
  const EdgeKey edge{{100, 100, 200}, {101, 100, 200}};
  ASSERT_TRUE(bot.state().blocked_edges.contains(edge));
  // The block lasts 60 s: 101.75 + 60 = 161.75.
  EXPECT_DOUBLE_EQ(bot.state().blocked_edges.at(edge), 161.75);
  // Replanned next decision, stepping waypoint by waypoint while lookahead is off.
  bot.self.position = {100.5, 100.6, Z};
  intent = bot.go(goal, 101.875);
  EXPECT_EQ(bot.state().step_note, "off");
  EXPECT_FALSE(bot.state().lookahead_active);
}

TEST(TravelEdges, SprintingNeedsAStraightLevelStretch) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  _BotState& state = bot.state(100.0);
  const auto line = [](std::initializer_list<Vector3> points) {
    std::vector<RouteStep> route;
    for (const Vector3& point : points) route.push_back(walk_step(point));
    return route;
  };
  struct Case {
    const char* what;
    std::vector<RouteStep> route;
    double speed;
    bool sprint;
  };
  // The stretch needed grows with speed: three blocks are enough from rest, but four are not at
  // 0.4. The turn veers 45 degrees after the first step, and the rise is only half a block.
  const Case cases[] = {
      {"three blocks straight", line({{101.5, 100.5, Z}, {102.5, 100.5, Z}, {103.5, 100.5, Z}}), 0.0, true},
      {"too short for the speed",
       line({{101.5, 100.5, Z}, {102.5, 100.5, Z}, {103.5, 100.5, Z}, {104.5, 100.5, Z}}), 0.4, false},
      {"a turn", line({{101.5, 100.5, Z}, {102.5, 101.5, Z}, {103.5, 102.5, Z}}), 0.0, false},
      {"a rise", line({{101.5, 100.5, Z}, {102.5, 100.5, Z - 0.5}, {103.5, 100.5, Z - 0.5}}), 0.0, false},
      {"runs out", line({{101.5, 100.5, Z}, {102.5, 100.5, Z}}), 0.0, false},
  };
  for (const Case& c : cases) {
    state.route = c.route;
    state.route_index = 0;
    bot.self.velocity = {c.speed, 0.0, 0.0};
    EXPECT_EQ(bot.brain._route_allows_sprint(state, bot.self), c.sprint) << c.what;
  }
  state.route = line({{101.5, 100.5, Z}, {102.5, 100.5, Z}, {103.5, 100.5, Z}});
  // Placed inside the same three blocks that permitted a sprint above, so the jump alone makes the
  // difference.
  state.route.insert(state.route.begin() + 1, kind_step({102.0, 100.5, Z}, MovementAffordance::JUMP));
  bot.self.velocity = {};
  EXPECT_FALSE(bot.brain._route_allows_sprint(state, bot.self));
}

TEST(TravelEdges, TheRouteRunningOutCoastsAndAFallPastADropClearsTheRoute) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal goal = travel_goal("post", EAST);
  RoutePlan plan;
  plan.steps = {walk_step({101.5, 100.5, Z})};
  world.scripted = {plan};
  bot.go(goal, 100.0);
  // Standing on the only waypoint finishes the route at this decision.
  bot.self.position = {101.5, 100.5, Z};
  bot.state().next_extension_at = 1e9;
  std::optional<BotIntent> intent = bot.go(goal, 100.125);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:segment_complete");
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_GT(intent->movement.direction.x, 0.99);  // coasting on along the heading
  EXPECT_TRUE(bot.state().route.empty());

  TravelWorld deep;
  TravelBot faller(deep, HERE);
  RoutePlan drop;
  // The walk after the drop is still pending, so an empty route afterwards shows that everything
  // was discarded, not just the missed step.
  drop.steps = {kind_step({102.5, 100.5, Z + 3.0}, MovementAffordance::DROP), walk_step({103.5, 100.5, Z + 3.0})};
  deep.scripted = {drop};
  faller.go(goal, 100.0);
  faller.self.position = {101.5, 100.5, Z + 4.7};  // 1.7 below the drop's landing
  intent = faller.go(goal, 100.125);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "post:fell_past_step");
  EXPECT_TRUE(faller.state().route.empty());
}

TEST(TravelEdges, AJumpLinesUpOnItsEdgeBeforeTakingOff) {
  RouteStep jump = kind_step({101.5, 100.5, Z - 1.0}, MovementAffordance::JUMP);
  // The far support is 199 because the landing is one block higher and heights grow downwards.
  jump.entry_edge = EdgeKey{{100, 100, 200}, {101, 100, 199}};
  RoutePlan plan;
  plan.steps = {jump};
  // The edge's axis is y 100.5, so the body starts 0.4 off it, too far to take off, and then 0.1
  // off it, close enough.
  for (const double y : {100.9, 100.6}) {
    TravelWorld world;
    world.scripted = {plan};
    TravelBot bot(world, {100.5, y, Z});
    const std::optional<BotIntent> intent = bot.go(travel_goal("post", EAST), 100.0);
    ASSERT_TRUE(intent.has_value());
    if (y > 100.8) {
      EXPECT_EQ(intent->debug_role, "post:line_up");
      EXPECT_FALSE(intent->movement.jump);
      // Lining up aims at the centre of the take-off cell, not at the landing.
      EXPECT_EQ(intent->movement.travel_waypoint, (Vector3{100.5, 100.5, Z}));
      EXPECT_LT(intent->movement.direction.y, -0.99);
    } else {
      EXPECT_EQ(intent->debug_role, "post");
      EXPECT_TRUE(intent->movement.jump);
      // Aiming at the landing from y 100.6 would give a slight -y part; the exact unit vector
      // shows that the edge sets the direction.
      EXPECT_EQ(intent->movement.direction, (Vector3{1.0, 0.0, 0.0}));  // along the edge's own axis
      EXPECT_EQ(intent->movement.affordance, MovementAffordance::JUMP);
    }
  }
}

}  // namespace
}  // namespace tf::bots
