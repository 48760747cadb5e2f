// Dig edges inside a navigation decision: the route's dig step is executed by
// the breach stage (and spared by the watchdogs), a replan of the same dig
// keeps its clock, a broken-through wall replans, and a bot next to a digging
// team-mate queues behind it before it plans at all.

#include <gtest/gtest.h>

#include "gamedata/enums.h"
#include "travel_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_player;
using test::STANDING_Z;
using test::travel_goal;
using test::TravelBot;
using test::TravelWorld;

const Vector3 START{100.5, 100.5, STANDING_Z};
const Vector3 FAR_EAST{130.5, 100.5, STANDING_Z};
// The wall cell at body height just east of the start.
constexpr int WALL_X = 101;
constexpr int WALL_Z = 198;
const Vector3 WALL_CENTRE{WALL_X + 0.5, 100.5, WALL_Z + 0.5};

RouteStep wall_dig(int swings, double interval) {
  RouteStep step;
  step.waypoint = {WALL_X + 0.5, 100.5, STANDING_Z};
  step.affordance = MovementAffordance::BREACH;
  BreachPlan plan;
  plan.source = {100, 100, 200};
  plan.destination = {WALL_X, 100, 200};
  plan.target_cell = {WALL_X, 100, WALL_Z};
  plan.tool_id = SPADE_TOOL;
  plan.fire_interval = interval;
  plan.estimated_swings = swings;
  step.breach = plan;
  return step;
}

RoutePlan dig_plan(int swings = 10, double interval = 0.3) {
  RoutePlan plan;
  plan.steps = {wall_dig(swings, interval)};
  return plan;
}

PlayerSnapshot swinging(PlayerSnapshot player, Vector3 aim, double at, bool accepted = true) {
  player.last_action_kind = "melee";
  player.last_action_position = aim;
  player.last_action_at = at;
  player.last_action_accepted = accepted;
  return player;
}

TEST(TravelBreach, TheRoutesDigStepSwingsUntilTheWallIsGoneWithoutTrippingTheWatchdogs) {
  TravelWorld world;
  world.walls.insert({WALL_X, 100, WALL_Z});
  world.scripted = {dig_plan()};
  TravelBot bot(world, START);
  const _Goal goal = travel_goal("post", FAR_EAST);

  // Ten swings at 0.3 s: the dig may last 10.5 s, well past the 5.0 s window watchdog.
  int swings = 0;
  double now = 100.0;
  for (; now < 108.0; now += 0.125) {
    const std::optional<BotIntent> intent = bot.go(goal, now);
    ASSERT_TRUE(intent.has_value());
    ASSERT_EQ(intent->debug_role, "post:route_breach") << now;
    EXPECT_EQ(intent->movement.affordance, MovementAffordance::BREACH);
    EXPECT_EQ(intent->movement.direction, (Vector3{}));
    if (intent->action.kind == BotActionKind::MELEE) {
      ++swings;
      EXPECT_EQ(intent->action.position, WALL_CENTRE);
      EXPECT_EQ(intent->tool_id, SPADE_TOOL);
    }
  }
  // One swing per 0.375 s: the first decision at or after each 0.3 s wait.
  EXPECT_EQ(swings, 22);
  EXPECT_DOUBLE_EQ(bot.state().breach_started_at, 100.0);
  EXPECT_TRUE(bot.state().blocked_edges.empty());
  EXPECT_EQ(world.calls.size(), 1U) << "no replan while the wall stands";

  // The wall breaks: the next decision clears the route instead of swinging at air, then plans anew.
  world.walls.clear();
  std::optional<BotIntent> intent = bot.go(goal, now);
  EXPECT_EQ(intent->debug_role, "post:breach_replan");
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);
  EXPECT_TRUE(bot.state().route.empty());
  intent = bot.go(goal, now + 0.125);
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_EQ(world.calls.size(), 2U);
  EXPECT_FALSE(bot.state().breach_key) << "a walk step ends the dig";
  EXPECT_DOUBLE_EQ(bot.state().next_breach_at, now + 0.125);
}

TEST(TravelBreach, ATopologyReplanOfTheSameDigKeepsItsClockAndTimesOut) {
  TravelWorld world;
  world.walls.insert({WALL_X, 100, WALL_Z});
  // 4 swings at 0.3 s: the dig gives up 5.1 s after it started.
  world.scripted = {dig_plan(4, 0.3), dig_plan(4, 0.3)};
  TravelBot bot(world, START);
  const _Goal goal = travel_goal("post", FAR_EAST);
  ASSERT_EQ(bot.go(goal, 100.0)->debug_role, "post:route_breach");
  // A terrain change replans the next decision; the new plan digs the same cell.
  bot.topology = 1;
  world.version = 1;
  for (double now = 100.125; now < 105.1; now += 0.125) ASSERT_EQ(bot.go(goal, now)->debug_role, "post:route_breach");
  EXPECT_EQ(world.calls.size(), 2U);
  const std::optional<BotIntent> failed = bot.go(goal, 105.125);
  EXPECT_EQ(failed->debug_role, "post:breach_failed");
  EXPECT_TRUE(bot.state().blocked_edges.contains({{100, 100, 200}, {WALL_X, 100, 200}}));
  EXPECT_TRUE(bot.state().route.empty());
}

TEST(TravelBreach, ADiggingMateNearbyHoldsTheBotInAQueueSlotBeforeItPlans) {
  TravelWorld world;
  TravelBot bot(world, START);
  const _Goal goal = travel_goal("post", FAR_EAST);
  // Bot 2 of the team hits a cell 4 blocks east of the walker (bot 1).
  const Vector3 hit{104.5, 100.5, WALL_Z + 0.5};
  const PlayerSnapshot mate = swinging(brain_player(2, 2, {105.5, 100.5, STANDING_Z}), hit, 99.9);
  bot.team = {bot.self, mate};
  std::optional<BotIntent> intent = bot.go(goal, 100.0);
  EXPECT_EQ(intent->debug_role, "post:breach_assist_queue");
  EXPECT_EQ(intent->movement.direction, (Vector3{})) << "4 blocks away is beyond its 2.0 slot";
  EXPECT_TRUE(world.calls.empty());

  // Closer than the slot: it backs away from the hit point.
  bot.self.position = {103.5, 100.5, STANDING_Z};
  intent = bot.go(goal, 100.125);
  EXPECT_EQ(intent->debug_role, "post:breach_assist_queue");
  EXPECT_LT(intent->movement.direction.x, -0.99);

  // The swing is 0.8 s old: the bot plans its own way again.
  intent = bot.go(goal, 100.75);
  EXPECT_EQ(intent->debug_role, "post");
  EXPECT_EQ(world.calls.size(), 1U);
}

TEST(TravelBreach, OfTwoBotsThatSwungAtOneFaceTogetherTheLowerIdKeepsDigging) {
  struct Row {
    std::int64_t self_id;
    std::int64_t mate_id;
    const char* role;
  };
  for (const Row& row : {Row{1, 2, "post:route_breach"}, Row{2, 1, "post:breach_assist_queue"}}) {
    SCOPED_TRACE(row.self_id);
    TravelWorld world;
    world.walls.insert({WALL_X, 100, WALL_Z});
    world.scripted = {dig_plan()};
    TravelBot bot(world, START);
    bot.self.player_id = row.self_id;
    const _Goal goal = travel_goal("post", FAR_EAST);
    ASSERT_EQ(bot.go(goal, 100.0)->debug_role, "post:route_breach");
    // Both hit the face at once: each sees the other's accepted swing next decision.
    bot.self = swinging(bot.self, WALL_CENTRE, 100.0);
    const PlayerSnapshot mate =
        swinging(brain_player(row.mate_id, 2, {100.5, 100.9, STANDING_Z}), WALL_CENTRE, 100.0);
    bot.team = {bot.self, mate};
    EXPECT_EQ(bot.go(goal, 100.125)->debug_role, row.role);
  }
}

}  // namespace
}  // namespace tf::bots
