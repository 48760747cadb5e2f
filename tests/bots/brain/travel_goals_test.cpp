/*
 * Checks the bookkeeping behind a bot's travel: what survives a change of goal, how long a failed
 * edge stays excluded, how teammates are told apart and what the diagnostics report. go() runs a
 * whole decision and gives a test its first route; after that the brain's single steps are called
 * directly on the bot's state, so that no fresh planning overwrites the values being compared. The
 * tests pass every time in as plain seconds, which lets a deadline be checked as a sum. Heights
 * grow downwards, so support 199 lies one block above support 200.
 */
#include <gtest/gtest.h>

#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_player;
using test::kind_step;
using test::STANDING_Z;
using test::travel_goal;
using test::TravelBot;
using test::TravelWorld;
using test::walk_step;

// The middle of column (100, 100), whose support is z 200; edges that start under this body
// therefore begin at {100, 100, 200}.
const Vector3 HERE{100.5, 100.5, STANDING_Z};
constexpr double Z = STANDING_Z;

TEST(TravelGoals, HuntsNearbyKeepTheRouteAndANewKeyRestarts) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const _Goal chase = travel_goal("chase_last_seen", {130.5, 100.5, Z}, 1.5, "chase");
  bot.go(chase, 100.0);
  ASSERT_FALSE(bot.state().route.empty());
  const std::vector<RouteStep> route = bot.state().route;

  // A sound 6 blocks from the chased point: the same errand, the route is kept.
  const _Goal sound = travel_goal("investigate_sound", {130.5, 106.5, Z}, 1.5, "sound");
  // Called directly because go() would also plan, and a new plan could hide whether the old route
  // was kept.
  bot.brain._set_goal(bot.state(), sound, HERE, 100.5);
  EXPECT_EQ(bot.state().goal->key, sound.key);
  EXPECT_EQ(bot.state().route, route);

  // A goal of another key one block away always restarts navigation.
  bot.state().planning_wait_at = 100.5;
  // Planted, like the wait time above, so that the checks below prove a reset and not merely an
  // untouched default.
  bot.state().dry_route_failures = 2;
  const _Goal post = travel_goal("post", {130.5, 107.5, Z});
  bot.brain._set_goal(bot.state(), post, HERE, 101.0);
  EXPECT_TRUE(bot.state().route.empty());
  EXPECT_EQ(bot.state().route_topology_version, -1);
  EXPECT_FALSE(bot.state().planning_wait_at.has_value());
  EXPECT_EQ(bot.state().dry_route_failures, 0);
  // Progress is measured afresh against the new goal: from HERE it lies 30 blocks along x and 7
  // along y, about 30.8 in a straight line, and the clock starts at the hand-over time.
  EXPECT_DOUBLE_EQ(bot.state().goal_best_distance, std::hypot(30.0, 7.0));
  EXPECT_DOUBLE_EQ(bot.state().goal_progress_at, 101.0);
}

TEST(TravelGoals, AFailingEdgeIsExcludedForTheLifetimeOfItsKind) {
  TravelWorld world;
  world.shore_x = 100;  // the sea covers x below 100
  TravelBot bot(world, HERE);
  _BotState& state = bot.state(100.0);
  // One block higher than the ground, which is why the entry edges below end at support 199.
  const Vector3 bank{101.5, 100.5, Z - 1.0};
  struct Case {
    const char* what;
    Vector3 body;
    RouteStep step;
    EdgeKey edge;
    double lifetime;
  };
  // Both jumps share body, waypoint and affordance and differ only in their entry edge, so the 20
  // s against 12 s below can come only from the edge's starting in the sea column 99.
  RouteStep shore_jump = kind_step(bank, MovementAffordance::JUMP);
  shore_jump.entry_edge = EdgeKey{{99, 100, WATER_SUPPORT_Z}, {101, 100, 199}};
  RouteStep land_jump = kind_step(bank, MovementAffordance::JUMP);
  land_jump.entry_edge = EdgeKey{{100, 100, 200}, {101, 100, 199}};
  // Without an entry edge the excluded edge is derived from the body's cell: one cell towards the
  // waypoint, at the body's own support. The walk aims 3 cells along y yet blocks only {100, 100}
  // to {100, 101}, and the jump to the higher bank still blocks an edge that ends at 200.
  const Case cases[] = {
      {"a jump from the shore", HERE, shore_jump, *shore_jump.entry_edge, 20.0},
      {"a jump on land", HERE, land_jump, *land_jump.entry_edge, 12.0},
      {"a jump without its edge", HERE, kind_step(bank, MovementAffordance::JUMP),
       EdgeKey{{100, 100, 200}, {101, 100, 200}}, 12.0},
      {"a walk", HERE, walk_step({100.5, 103.5, Z}), EdgeKey{{100, 100, 200}, {100, 101, 200}}, 60.0},
      {"a swim", {99.5, 100.5, WATER_SUPPORT_Z - 2.25}, kind_step({96.5, 100.5, Z}, MovementAffordance::SWIM),
       EdgeKey{{99, 100, WATER_SUPPORT_Z}, {98, 100, WATER_SUPPORT_Z}}, 20.0},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so that the size check below counts only the edge of this case.
    state.blocked_edges.clear();
    state.blocked_edge_since.clear();
    state.route = {c.step};
    state.route_index = 0;
    bot.brain._invalidate_current_edge(state, c.body, 100.0);
    ASSERT_EQ(state.blocked_edges.size(), 1u) << c.what;
    ASSERT_TRUE(state.blocked_edges.contains(c.edge)) << c.what;
    // The map holds the moment of expiry, not a duration: a walk that fails at 100.0 is excluded
    // until 160.0.
    EXPECT_DOUBLE_EQ(state.blocked_edges.at(c.edge), 100.0 + c.lifetime) << c.what;
  }
  // A caller's lifetime wins; any new exclusion empties the installed corridor.
  state.corridor = {{110.5, 100.5, Z}, {120.5, 100.5, Z}};
  // Moved off 0 so that the reset of the index shows.
  state.corridor_index = 1;
  state.route = {walk_step({103.5, 100.5, Z})};
  // The step is a walk, which would be excluded for 60 s; the explicit 5.0 makes it 105.0 instead.
  bot.brain._invalidate_current_edge(state, HERE, 100.0, 5.0);
  EXPECT_DOUBLE_EQ(state.blocked_edges.at(EdgeKey{{100, 100, 200}, {101, 100, 200}}), 105.0);
  EXPECT_TRUE(state.corridor.empty());
  EXPECT_EQ(state.corridor_index, 0);
  // The next corridor search has to wait one second after the exclusion.
  EXPECT_DOUBLE_EQ(state.corridor_retry_at, 101.0);
  // Nothing without a current step.
  state.route.clear();
  // Earlier exclusions are still in the map, so the count is compared with itself and not with
  // zero.
  const std::size_t held = state.blocked_edges.size();
  bot.brain._invalidate_current_edge(state, HERE, 100.0);
  EXPECT_EQ(state.blocked_edges.size(), held);
}

// Bots of one team are ranked by player id. The style cycles through dry, swim and bridge with the
// rank, and the lower half of the ranks detours to side -1, the upper half to side 1. Of six bots,
// id 11 has rank 3, which gives dry again but on the other side.
TEST(TravelGoals, PersonalitiesSpreadATeamOverStylesAndSides) {
  TravelWorld world;
  SimpleBotBrain brain(world, 8.0);
  std::vector<PlayerSnapshot> players;
  // The ids are out of order, so a rank taken from the frame's order would fail. The dead bot 8
  // keeps its rank; were it dropped, 11 would move up to the bridge style and change its habits
  // with a teammate's death.
  for (int id : {14, 3, 8, 21, 5, 11}) players.push_back(brain_player(id, 2, HERE, id != 8));  // one dead
  players.push_back(brain_player(2, 3, HERE));  // another team
  PlayerSnapshot human = brain_player(1, 2, HERE);
  // Its id is the lowest of the team, so counting the human would shift every bot's rank by one.
  human.is_bot = false;
  players.push_back(human);
  PerceptionFrame frame = test::brain_frame(players);
  const std::vector<std::pair<int, std::pair<_TraversalStyle, int>>> expected = {
      {3, {_TraversalStyle::DRY, -1}},     {5, {_TraversalStyle::SWIM, -1}},
      {8, {_TraversalStyle::BRIDGE, -1}},  {11, {_TraversalStyle::DRY, 1}},
      {14, {_TraversalStyle::SWIM, 1}},    {21, {_TraversalStyle::BRIDGE, 1}},
  };
  for (const auto& [id, want] : expected) {
    const PlayerSnapshot& self = *std::find_if(players.begin(), players.end(),
                                               [id = id](const PlayerSnapshot& p) { return p.player_id == id; });
    const _TraversalPersonality personality = brain._traversal_personality(frame, self);
    EXPECT_EQ(personality.style, want.first) << id;
    EXPECT_EQ(personality.detour_sign, want.second) << id;
  }
  // A bot without teammates has rank 0 of one and takes side 1, whereas the lowest of several
  // takes side -1.
  const PerceptionFrame lone = test::brain_frame({brain_player(2, 3, HERE)});
  const _TraversalPersonality alone = brain._traversal_personality(lone, lone.players.front());
  EXPECT_EQ(alone.style, _TraversalStyle::DRY);
  EXPECT_EQ(alone.detour_sign, 1);
  EXPECT_NEAR(alone.forward_bias, -0.2, 1e-12);  // the fallback profile: (0.5 - 0.55) x 4.0

  // Forward bias from the frame's profile, clamped to 6 blocks.
  PerceptionFrame bold = lone;
  bold.profile = _fallback_profile(2);
  bold.profile->creativity = 1.0;
  bold.profile->caution = 1.0;
  bold.profile->aggression = 0.0;
  EXPECT_DOUBLE_EQ(brain._traversal_personality(bold, bold.players.front()).forward_bias, 6.0);
}

TEST(TravelGoals, DiagnosticsNameTwentyOnePairsInTheirOrder) {
  TravelWorld world;
  TravelBot bot(world, HERE);
  const std::optional<BotIntent> intent = bot.go(travel_goal("post", {130.5, 100.5, Z}), 100.0);
  ASSERT_TRUE(intent.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : intent->debug_navigation) names.push_back(name);
  // Pins the order as well as the names, since the checks below read the values by index.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "corridor_expansions", "corridor_done", "corridor_remaining", "corridor_yield_local",
                       "corridor_endpoint_failure", "escape_goal", "escape_query_index", "escape_attempts",
                       "step_note", "goal_progress_age", "coverage_age", "route_index", "route_remaining",
                       "planning_results", "planning_wait", "blocked_edges", "support_no_progress_time",
                       "support_progress_anchor", "support_failed_goal", "support_failure_age",
                       "support_escape_attempted"}));
  _BotState& state = bot.state();
  state.goal_progress_at = 98.76543;
  state.support_failed_goal = HERE;
  state.support_failure_at = 101.0;  // in the future: never below 0
  const auto values = bot.brain._navigation_diagnostics(state, 100.0);
  // No corridor search is running: the expansions read -1, and the done flag is empty rather than
  // false.
  EXPECT_EQ(values[0].second, DebugValue(std::int64_t{-1}));
  EXPECT_EQ(values[1].second, DebugValue(std::monostate{}));
  EXPECT_EQ(values[8].second, DebugValue(std::string("far")));
  // The age is 100.0 - 98.76543 = 1.23457, reported to three decimals.
  EXPECT_EQ(values[9].second, DebugValue(1.235));
  EXPECT_EQ(values[12].second, DebugValue(std::int64_t{8}));
  EXPECT_EQ(values[18].second, DebugValue(HERE));
  EXPECT_EQ(values[19].second, DebugValue(0.0));
}

}  // namespace
}  // namespace tf::bots
