// Empty-route escapes and detours: the escape candidates and their order,
// the edges an escape proves passable, corridors, dry detours and team lanes.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bots/brain/brain_escape.h"
#include "bots/brain/simple_bot_brain.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"
#include "unstuck_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::PlanCall;
using test::ScriptedBrainWorld;
using test::STANDING_Z;

constexpr double PI = std::numbers::pi;
const Vector3 BODY{100.5, 100.5, STANDING_Z};
const _Goal GOAL{{std::string("g")}, {140.5, 100.5, STANDING_Z}, "assault", 2.0, false, std::nullopt};

// Plays a planner that puts the query off: the plan has no steps, but deferred tells the search to
// ask the same query again instead of moving on.
RoutePlan deferred_plan(const PlanCall&) {
  RoutePlan plan;
  plan.deferred = true;
  return plan;
}

// A plan of one step straight to the target.
RoutePlan straight_plan(const PlanCall& call) {
  RoutePlan plan;
  RouteStep step;
  step.waypoint = call.goal;
  plan.steps.push_back(step);
  plan.reached_segment_goal = true;
  return plan;
}

// Angles are absolute, from +x towards +y; with the goal at bearing 0 they equal the turn off the
// goal line.
Vector3 around(double angle, double radius) {
  return {BODY.x + radius * std::cos(angle), BODY.y + radius * std::sin(angle), BODY.z};
}

// Candidate points go through sine and cosine, and cos(PI / 2) is not exactly 0 in doubles, so
// exact equality would fail.
void expect_near(const Vector3& actual, const Vector3& expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.z, expected.z, 1e-9);
}

// Calls the brain's escape step directly with a _BotState that the fixture owns, so a test can
// prepare the state and read it back without running whole decisions. The world is declared before
// the brain because the brain is built on it.
class EscapeTest : public ::testing::Test {
 protected:
  _BotState& state_for(std::int64_t id) {
    // Puts GOAL back at each call, so a test with another goal or none has to call
    // _escape_empty_route itself rather than escape.
    states[id].goal = GOAL;
    return states[id];
  }
  bool escape(std::int64_t id, double now) {
    PlayerSnapshot self = brain_player(id, 2, BODY);
    self.loadout = loadout;
    return brain._escape_empty_route(brain_frame({self}, now), self, state_for(id), now);
  }

  ScriptedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
  std::map<std::int64_t, _BotState> states;
  std::vector<int> loadout{RIFLE_TOOL};
};

TEST_F(EscapeTest, FirstCandidatesLieAQuarterTurnToTheBotsSideAndLaterSearchesRotateAndWiden) {
  world.on_plan = deferred_plan;
  EXPECT_FALSE(escape(1, 100.0));
  EXPECT_FALSE(escape(2, 100.0));
  // Bot 1 looks to +y first and bot 2 to -y, so two bots stuck on the same spot start with
  // different ways out.
  for (const auto& [id, side] : {std::pair{1, 1.0}, std::pair{2, -1.0}}) {
    SCOPED_TRACE(id);
    const _BotState& state = states[id];
    ASSERT_TRUE(state.escape_search);
    EXPECT_EQ(state.escape_search->next, 0U) << "the deferred query is asked again next decision";
    EXPECT_DOUBLE_EQ(state.escape_retry_at, 100.0);
    const _EscapeQuery& first = state.escape_search->queries.front();
    expect_near(first.target, around(side * PI / 2, 8.0));
    EXPECT_FALSE(first.allow_water);
    EXPECT_FALSE(first.dig_profile);
  }
  // The argument matches the number of failed searches so far, and each failure turns the order of
  // the directions.
  EXPECT_EQ(escape_offsets(1).front(), PI / 4);
  EXPECT_EQ(escape_offsets(2).front(), -3 * PI / 4);

  // Searches that found nothing widen the radius and rotate the order.
  world.on_plan = nullptr;
  EXPECT_FALSE(escape(1, 101.0));  // resumed, and every query comes back empty
  EXPECT_EQ(states[1].escape_attempts, 1);
  EXPECT_FALSE(states[1].escape_search);
  world.on_plan = deferred_plan;
  EXPECT_FALSE(escape(1, 102.0));
  // One failed search widens the radius from 8 to 10, a second one to 12.
  expect_near(states[1].escape_search->queries.front().target, around(PI / 4, 10.0));
  world.on_plan = nullptr;
  EXPECT_FALSE(escape(1, 103.0));
  world.on_plan = deferred_plan;
  EXPECT_FALSE(escape(1, 104.0));
  expect_near(states[1].escape_search->queries.front().target, around(-3 * PI / 4, 12.0));
}

TEST_F(EscapeTest, QueriesTryDryThenWetThenTheGoalThenDigging) {
  loadout = {RIFLE_TOOL, SPADE_TOOL};
  EXPECT_FALSE(escape(1, 100.0));
  // No blocked edges: one restriction set; 8 dry, 8 wet, the goal, then 9 digging queries of each water option.
  ASSERT_EQ(world.plans.size(), 8U + 8U + 1U + 18U);
  // Plans 0 to 7 are the dry ones, 8 to 15 the wet ones, 16 is the goal itself, and the digging
  // ones start at 17, again with the goal.
  EXPECT_FALSE(world.plans[0].allow_water);
  EXPECT_TRUE(world.plans[8].allow_water);
  EXPECT_EQ(world.plans[16].goal, GOAL.position);
  EXPECT_TRUE(world.plans[16].allow_water);
  EXPECT_TRUE(world.plans[17].digs);
  EXPECT_FALSE(world.plans[17].prefer_existing_path);
  EXPECT_EQ(world.plans[17].goal, GOAL.position);
  EXPECT_TRUE(world.plans[17].abilities.has(MovementAffordance::DROP));
  EXPECT_TRUE(world.plans[17].abilities.has(MovementAffordance::BREACH));
  EXPECT_TRUE(world.plans[0].prefer_existing_path);

  // A short plan through a breach is a useful digging escape.
  world.plans.clear();
  world.on_plan = [](const PlanCall& call) {
    RoutePlan plan;
    // With no plan for the queries that do not dig, the search has to run through all of them
    // before a digging one succeeds.
    if (!call.digs) return plan;
    RouteStep step;
    step.waypoint = {101.5, 100.5, STANDING_Z};
    step.affordance = MovementAffordance::BREACH;
    step.breach = BreachPlan{{100, 100, 200}, {101, 100, 200}, {101, 100, 198}, {}, SPADE_TOOL, false, 0.2, 1};
    plan.steps.push_back(step);
    return plan;
  };
  EXPECT_TRUE(escape(1, 110.0));
  EXPECT_EQ(states[1].route.size(), 1U);
  // The escape goal is where the found plan ends, not the target that was asked for.
  EXPECT_EQ(states[1].escape_goal, (Vector3{101.5, 100.5, STANDING_Z}));
}

TEST_F(EscapeTest, AnEscapeMayCrossAnOldBlockedEdgeAndUnblocksItButNeverARecentOne) {
  const double now = 200.0;
  _BotState& state = state_for(1);
  const NavEdge old_edge{{110, 100, 200}, {111, 100, 200}};
  const NavEdge new_edge{{90, 100, 200}, {89, 100, 200}};
  // Both edges were blocked for 60 s, one of them 10 s ago and the other 2 s ago; the age kept in
  // blocked_edge_since decides which an escape may try again.
  state.blocked_edges[old_edge] = now + 50.0;
  state.blocked_edge_since[old_edge] = now - 10.0;
  state.blocked_edges[new_edge] = now + 58.0;
  state.blocked_edge_since[new_edge] = now - 2.0;
  state.goal_best_distance = 12.0;
  world.on_plan = [&](const PlanCall& call) {
    EXPECT_TRUE(call.blocked.contains(new_edge));
    RoutePlan plan;
    // Fails while the old edge is blocked, which makes the search go on to the restriction set
    // that leaves it out.
    if (call.blocked.contains(old_edge)) return plan;
    RouteStep step;
    step.waypoint = {111.5, 100.5, STANDING_Z};
    step.affordance = MovementAffordance::JUMP;
    step.entry_edge = old_edge;
    plan.steps.push_back(step);
    return plan;
  };
  ASSERT_TRUE(escape(1, now));
  // The found route enters the old edge, which proves it passable, so it leaves both maps, the
  // expiry and the age.
  EXPECT_FALSE(state.blocked_edges.contains(old_edge));
  EXPECT_FALSE(state.blocked_edge_since.contains(old_edge));
  EXPECT_TRUE(state.blocked_edges.contains(new_edge));
  EXPECT_EQ(state.escape_goal, (Vector3{111.5, 100.5, STANDING_Z}));
  EXPECT_DOUBLE_EQ(state.escape_until, now + 8.0);
  EXPECT_FALSE(state.escape_allow_water);
  EXPECT_EQ(state.route_index, 0);
  EXPECT_EQ(state.navigation_window_position, BODY);
  EXPECT_EQ(state.escape_attempts, 1);
  EXPECT_FALSE(state.escape_search);
}

TEST_F(EscapeTest, ARunningSearchIsRebuiltWhenTheBodyMovesAndCountsSquadSupportAttempts) {
  world.on_plan = deferred_plan;
  ASSERT_FALSE(escape(1, 100.0));
  // Holding the old search alive means a rebuilt one cannot get the same address, so comparing the
  // pointers is a sound test.
  const std::shared_ptr<_EscapeSearch> first = states[1].escape_search;
  ASSERT_FALSE(escape(1, 100.125));
  EXPECT_EQ(states[1].escape_search, first) << "resumed";
  // A search is tied to the place where it began; 1.5 blocks away its candidate points no longer
  // fit the body.
  PlayerSnapshot moved = brain_player(1, 2, {BODY.x + 1.5, BODY.y, BODY.z});
  brain._escape_empty_route(brain_frame({moved}, 100.25), moved, states[1], 100.25);
  EXPECT_NE(states[1].escape_search, first) << "rebuilt";

  states[1].goal->role = "tdm_squad_support";
  world.on_plan = nullptr;
  brain._escape_empty_route(brain_frame({moved}, 101.0), moved, states[1], 101.0);
  EXPECT_TRUE(states[1].support_escape_attempted);

  // Without a goal there is no bearing to measure from: no search starts and the next try is set
  // one second later.
  states[1].goal.reset();
  world.on_plan = deferred_plan;
  EXPECT_FALSE(brain._escape_empty_route(brain_frame({moved}, 102.0), moved, states[1], 102.0));
  EXPECT_FALSE(states[1].escape_search);
  EXPECT_DOUBLE_EQ(states[1].escape_retry_at, 103.0);
}

// The walk step spans two cells and is split into 100 to 101 and 101 to 102. The jump contributes
// its entry edge and the dig the two cells its breach runs between. The positions are turned back
// into cells, and a set is compared, so order plays no part.
TEST(RouteEdges, StraightSegmentsBreachesAndEntryEdges) {
  RouteStep walk;
  walk.waypoint = NavNode{102, 100, 200}.position();
  RouteStep jump;
  jump.waypoint = NavNode{103, 100, 199}.position();
  jump.affordance = MovementAffordance::JUMP;
  jump.entry_edge = NavEdge{{102, 100, 200}, {103, 100, 199}};
  RouteStep dig;
  dig.waypoint = NavNode{104, 100, 199}.position();
  dig.breach = BreachPlan{{103, 100, 199}, {104, 100, 199}, {104, 100, 197}, {}, SPADE_TOOL, false, 0.2, 1};
  const std::vector<RouteStep> steps{walk, jump, dig};
  const NavEdgeSet edges = SimpleBotBrain::_route_edges(NavNode{100, 100, 200}.position(), steps);
  EXPECT_EQ(edges, (NavEdgeSet{{{100, 100, 200}, {101, 100, 200}},
                               {{101, 100, 200}, {102, 100, 200}},
                               {{102, 100, 200}, {103, 100, 199}},
                               {{103, 100, 199}, {104, 100, 199}}}));
}

// The corridor's legs are 150 + 150 = 300 long. The limit grows with the straight distance to the
// goal but does not sink under 280, so a goal 80 away is judged like one 100 away.
TEST(Corridors, TooLongACorridorForTheGoalDistanceIsAbsurd) {
  const Vector3 body{100.0, 100.0, STANDING_Z};
  const std::vector<Vector3> corridor{{100.0, 100.0, STANDING_Z}, {250.0, 100.0, STANDING_Z}, {400.0, 100.0, STANDING_Z}};
  EXPECT_TRUE(SimpleBotBrain::_corridor_is_absurd(corridor, body, {200.0, 100.0, STANDING_Z}));   // 300 > 280
  EXPECT_FALSE(SimpleBotBrain::_corridor_is_absurd(corridor, body, {250.0, 100.0, STANDING_Z}));  // 300 <= 390
  EXPECT_TRUE(SimpleBotBrain::_corridor_is_absurd(corridor, body, {180.0, 100.0, STANDING_Z}));   // floor 280
}

TEST(Corridors, APointAheadWithinReachAndAUsedUpCorridorEmpties) {
  ScriptedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  _BotState state;
  for (int i = 0; i < 6; ++i) state.corridor.push_back({100.5 + 3.0 * i, 100.5, STANDING_Z});
  // At the first corner: it is passed, and the point lies two corners (6 of reach 8) further.
  std::optional<Vector3> point = brain._corridor_point_ahead(state, {100.6, 100.5, STANDING_Z});
  EXPECT_EQ(state.corridor_index, 1);
  EXPECT_EQ(point, state.corridor[3]);
  state.corridor_reach = 0.0;
  EXPECT_EQ(brain._corridor_point_ahead(state, {100.6, 100.5, STANDING_Z}), state.corridor[1]);
  // Standing on the last corner uses the corridor up, and an empty answer tells the caller there
  // is nothing left to follow.
  EXPECT_FALSE(brain._corridor_point_ahead(state, {115.5, 100.5, STANDING_Z}));
  EXPECT_TRUE(state.corridor.empty());
}

TEST(Corridors, AStalledGoalStartsASearchWhoseJoinedPathBecomesTheCorridor) {
  ScriptedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  const PlayerSnapshot self = brain_player(1, 2, BODY);
  _BotState state;
  state.goal = GOAL;
  state.goal_progress_at = 100.0;
  state.corridor_retry_at = 100.0;
  // The scripted search needs two slices of work, so it spans more than one decision.
  world.corridor_slices = 2;
  std::vector<Vector3> path;
  for (int i = 0; i < 10; ++i) path.push_back({100.5 + 4.0 * i, 104.5, STANDING_Z});
  world.corridor_path = path;
  world.on_plan = straight_plan;

  EXPECT_FALSE(brain._corridor_segment_goal(state, self, GOAL, 105.0)) << "goal progress 5 s ago";
  EXPECT_EQ(world.corridors_begun, 0);
  EXPECT_FALSE(brain._corridor_segment_goal(state, self, GOAL, 106.0)) << "one slice of two";
  EXPECT_EQ(world.corridors_begun, 1);
  // Both retry times count from the start at 106: 15 s until another corridor search, 5 s for a
  // dead end.
  EXPECT_DOUBLE_EQ(state.corridor_retry_at, 121.0);
  EXPECT_DOUBLE_EQ(state.dead_end_retry_at, 111.0);
  EXPECT_TRUE(state.corridor_yield_local);
  // The route is used up: this turn goes to the local planner.
  EXPECT_FALSE(brain._corridor_segment_goal(state, self, GOAL, 106.125));
  EXPECT_FALSE(state.corridor_yield_local);
  // Finished: the nearest corner (4 away) is joined by a plan, and the corridor leads on.
  const std::optional<Vector3> point = brain._corridor_segment_goal(state, self, GOAL, 106.25);
  ASSERT_TRUE(point);
  EXPECT_EQ(state.corridor_index, 0);
  // The corners are 4 apart, so 8 of reach past corner 0 ends exactly on corner 2.
  EXPECT_EQ(*point, path[2]);
  EXPECT_FALSE(state.corridor_search);
  ASSERT_FALSE(world.plans.empty());
  EXPECT_EQ(world.plans.back().goal, path[0]);
  EXPECT_FALSE(world.plans.back().abilities.has(MovementAffordance::BREACH));
  EXPECT_FALSE(world.plans.back().allow_water);

  // In the water there is no corridor point at all.
  PlayerSnapshot wading = self;
  wading.wade = true;
  EXPECT_FALSE(brain._corridor_segment_goal(state, wading, GOAL, 106.5));
}

TEST(Corridors, AnAbsurdCorridorIsRefusedAndNoSearchStartsNearItsGoalForAWhile) {
  ScriptedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  const PlayerSnapshot self = brain_player(1, 2, BODY);
  _BotState state;
  // A dead end starts the search at once, without the wait for stalled progress.
  state.dead_end = true;
  // A 300-block corridor for a goal 40 away.
  world.corridor_path =
      std::vector<Vector3>{{100.5, 100.5, STANDING_Z}, {250.5, 100.5, STANDING_Z}, {400.5, 100.5, STANDING_Z}};
  EXPECT_FALSE(brain._corridor_segment_goal(state, self, GOAL, 100.0));
  EXPECT_TRUE(state.corridor.empty());
  EXPECT_EQ(state.corridor_rejected_goal, GOAL.position);
  EXPECT_DOUBLE_EQ(state.corridor_rejected_until, 145.0);
  EXPECT_FALSE(brain._corridor_segment_goal(state, self, GOAL, 106.0));
  EXPECT_EQ(world.corridors_begun, 1) << "refused goal: no new search";
  // Thirty blocks away counts as another goal, so the refusal does not hold it back.
  _Goal far = GOAL;
  far.position.x += 30.0;
  brain._corridor_segment_goal(state, self, far, 112.0);
  EXPECT_EQ(world.corridors_begun, 2);

  // A world without corridors marks the goal as failed.
  world.corridor_path.reset();
  _BotState other;
  other.dead_end = true;
  _Goal support = GOAL;
  support.role = "tdm_squad_support";
  brain._corridor_segment_goal(other, self, support, 100.0);
  EXPECT_EQ(other.corridor_failed_goal, GOAL.position);
  EXPECT_EQ(other.support_failed_goal, GOAL.position);
  EXPECT_DOUBLE_EQ(other.support_failure_at, 100.0);
}

TEST(DryDetours, AttemptsAlternateSidesAndWidenTo60) {
  const PlayerSnapshot self = brain_player(1, 2, BODY);
  _TraversalPersonality personality;
  personality.detour_sign = 1;
  const Vector3 goal{200.5, 100.5, STANDING_Z};
  struct Row {
    int attempt;
    double lateral;
  };
  // Attempt by attempt the side flips and the offset grows by 12, from 36 to 48 to 60; a fourth
  // would be 72 and is held at 60. The offset is taken square to the line to the goal, at a point
  // 8 blocks ahead of the body.
  for (const Row& row : {Row{1, 36.0}, Row{2, -48.0}, Row{3, 60.0}, Row{4, -60.0}}) {
    const Vector3 point = SimpleBotBrain::_dry_detour_segment_goal(self, goal, personality, row.attempt);
    expect_near(point, {BODY.x + 8.0, BODY.y + row.lateral, BODY.z});
  }
  personality.detour_sign = -1;
  expect_near(SimpleBotBrain::_dry_detour_segment_goal(self, goal, personality, 1), {BODY.x + 8.0, BODY.y - 36.0, BODY.z});
  // A goal on the body gives no direction, so it comes back unchanged.
  EXPECT_EQ(SimpleBotBrain::_dry_detour_segment_goal(self, BODY, personality, 1), BODY);
  // Points stay on the map.
  const PlayerSnapshot edge = brain_player(1, 2, {505.5, 500.5, STANDING_Z});
  EXPECT_LE(SimpleBotBrain::_dry_detour_segment_goal(edge, {505.5, 300.5, STANDING_Z}, personality, 1).x, 510.0);
}

// Bots are ranked around the middle of the team and set 8 blocks apart. With eight bots the first
// would get -3.5 * 8 = -28, which is held at -20, and its forward distance drops from 56 to 52, so
// it does not share a point with its neighbour at -20.
TEST(TeamLanes, BotsOfATeamSpreadOverLanesAndOuterRanksShorten) {
  const Vector3 goal{300.5, 100.5, STANDING_Z};
  const _TraversalPersonality personality;
  struct Row {
    int bots;
    std::vector<double> lateral;
    std::vector<double> forward;
  };
  const std::vector<Row> rows = {
      {6, {-20, -12, -4, 4, 12, 20}, {56, 56, 56, 56, 56, 56}},
      {8, {-20, -20, -12, -4, 4, 12, 20, 20}, {52, 56, 56, 56, 56, 56, 56, 52}},
  };
  for (const Row& row : rows) {
    std::vector<PlayerSnapshot> team;
    // Every second bot is dead yet still holds its lane, so lanes do not shift when a mate dies.
    for (int i = 0; i < row.bots; ++i) team.push_back(brain_player(10 + i, 2, BODY, i % 2 == 0));
    team.push_back(brain_player(3, 3, BODY));  // an enemy takes no lane
    for (int i = 0; i < row.bots; ++i) {
      SCOPED_TRACE(row.bots * 100 + i);
      PerceptionFrame frame = brain_frame(team);
      const Vector3 point = SimpleBotBrain::_team_lane_segment_goal(frame, team[i], goal, personality);
      EXPECT_NEAR(point.y - BODY.y, row.lateral[i], 1e-9);
      EXPECT_NEAR(point.x - BODY.x, row.forward[i], 1e-9);
    }
  }
  // A near goal, or a bot outside the team's bots, keeps the goal.
  const PlayerSnapshot self = brain_player(1, 2, BODY);
  EXPECT_EQ(SimpleBotBrain::_team_lane_segment_goal(brain_frame({self}), self, {150.5, 100.5, STANDING_Z}, personality),
            (Vector3{150.5, 100.5, STANDING_Z}));
  PlayerSnapshot human = self;
  human.is_bot = false;
  EXPECT_EQ(SimpleBotBrain::_team_lane_segment_goal(brain_frame({human}), human, goal, personality), goal);
}

}  // namespace
}  // namespace tf::bots
