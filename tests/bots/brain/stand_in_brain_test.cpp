/*
 * Builds small perception frames by hand and checks the intent the brain returns for each one. Two
 * helpers fill in a player and wrap a player list in a frame, with the first player as the
 * observer. Each test loads a world, constructs a brain on it and passes both with a frame to
 * decide_current_frame. The cases cover a world with no terrain loaded, a walk across a field, and
 * frames that must get no answer because their observer or map does not match.
 */
#include "bots/brain/stand_in_brain.h"

#include <gtest/gtest.h>

#include "bots/nav/world_fixtures.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

using test::FIELD_ORIGIN;
using test::FIELD_TOP;

// The eye sits exactly at the position, so distances and look targets can be read straight off the
// coordinates. Generation 1 has to agree with the observer generation set in brain_frame.
PlayerSnapshot brain_player(std::int64_t id, int team, Vector3 position, bool alive = true) {
  PlayerSnapshot player;
  player.player_id = id;
  player.generation = 1;
  player.team = team;
  player.alive = alive;
  player.spawned = true;
  player.position = position;
  player.eye = position;
  // Differs from the player id so a mix-up of the two would show: player 1 gets life 41.
  player.life_id = 40 + id;
  return player;
}

PerceptionFrame brain_frame(std::vector<PlayerSnapshot> players, std::int64_t epoch = 1,
                            std::int64_t version = 0) {
  PerceptionFrame frame;
  frame.frame_id = 9;
  frame.map_epoch = epoch;
  frame.mode_epoch = 2;
  frame.topology_version = version;
  // The list must not be empty, and this read has to come before the players are moved into the
  // frame.
  frame.observer_id = players.front().player_id;
  frame.observer_generation = 1;
  frame.created_at = 500.0;
  frame.players = std::move(players);
  return frame;
}

TEST(StandInBrain, WithoutAMapLooksAtTheNearestEnemyAndStands) {
  SimpleVoxelWorld world;
  MapSnapshot bare;
  // Matches the default epoch of brain_frame; a mismatch would give no intent at all.
  bare.map_epoch = 1;
  world.load(bare);
  SimpleBotBrain brain(world, 8.0);
  // The observer is on team 2. Player 4 at distance 1 is a team-mate and player 5 at distance 2 is
  // dead, so player 3 at 10 wins over player 2 at 30.
  const PerceptionFrame frame = brain_frame({brain_player(1, 2, {0, 0, 0}), brain_player(2, 3, {30, 0, 0}),
                                             brain_player(3, 3, {10, 0, 0}), brain_player(4, 2, {1, 0, 0}),
                                             brain_player(5, 3, {2, 0, 0}, false)});
  const std::optional<BotIntent> intent = decide_current_frame(world, brain, frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "stand-in");
  EXPECT_EQ(intent->frame_id, 9);
  EXPECT_EQ(intent->mode_epoch, 2);
  EXPECT_EQ(intent->life_id, 41);
  EXPECT_GE(intent->created_at, 500.0);
  EXPECT_DOUBLE_EQ(intent->expires_at, intent->created_at + 0.4);
  ASSERT_TRUE(intent->look.has_value());
  EXPECT_EQ(intent->look->target_player_id, 3);
  EXPECT_EQ(intent->look->target, (Vector3{10, 0, 0}));
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);
}

TEST(StandInBrain, WithAMapWalksTheRouteTowardTheEnemy) {
  SimpleVoxelWorld world(PlanningBudget(24.0, 8.0));
  world.load(test::field_snapshot());
  SimpleBotBrain brain(world, 8.0);
  const double standing_z = FIELD_TOP - 2.25;
  const Vector3 start{FIELD_ORIGIN + 20.5, FIELD_ORIGIN + 20.5, standing_z};
  // The enemy stands 20 blocks away along x with equal y and z, so progress shows up as a positive
  // x direction.
  const Vector3 enemy{FIELD_ORIGIN + 40.5, FIELD_ORIGIN + 20.5, standing_z};
  const PerceptionFrame frame = brain_frame({brain_player(1, 2, start), brain_player(2, 3, enemy)});
  refresh_planning_observers(world, std::span(&frame, 1));
  const std::optional<BotIntent> intent = decide_current_frame(world, brain, frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_GT(intent->movement.direction.x, 0.9);
  ASSERT_TRUE(intent->movement.travel_waypoint.has_value());
  EXPECT_GT(intent->movement.travel_waypoint->x, start.x);
  EXPECT_FALSE(intent->debug_path.empty());
  ASSERT_TRUE(intent->look.has_value());
  EXPECT_TRUE(intent->look->visible);
}

TEST(StandInBrain, AnswersOnlyLiveObserversOfTheWorldsMap) {
  SimpleVoxelWorld world;
  MapSnapshot bare;
  bare.map_epoch = 3;
  bare.topology_version = 4;
  world.load(bare);
  SimpleBotBrain brain(world, 8.0);
  const std::vector<PlayerSnapshot> pair = {brain_player(1, 2, {}), brain_player(2, 3, {5, 0, 0})};
  EXPECT_TRUE(decide_current_frame(world, brain, brain_frame(pair, 3, 4)).has_value());
  EXPECT_TRUE(decide_current_frame(world, brain, brain_frame(pair, 3, 2)).has_value());  // older terrain
  // The world is at version 4: a frame from version 2 is still answered, but one from version 5 is
  // ahead of the world and is refused.
  EXPECT_FALSE(decide_current_frame(world, brain, brain_frame(pair, 3, 5)).has_value());
  // The epoch gets no such leeway: 2 is older than the world's 3 and is still refused.
  EXPECT_FALSE(decide_current_frame(world, brain, brain_frame(pair, 2, 4)).has_value());
  EXPECT_FALSE(
      decide_current_frame(world, brain, brain_frame({brain_player(1, 2, {}, false)}, 3, 4)).has_value());
  PerceptionFrame stranger = brain_frame(pair, 3, 4);
  stranger.observer_generation = 2;  // no such player in the frame
  EXPECT_FALSE(decide_current_frame(world, brain, stranger).has_value());
  // Alone on the map: an answer that neither moves nor looks.
  const std::optional<BotIntent> alone =
      decide_current_frame(world, brain, brain_frame({brain_player(1, 2, {})}, 3, 4));
  // Having no enemy is not a refusal; the intent exists but its look stays empty.
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(alone->look.has_value());
}

}  // namespace
}  // namespace tf::bots
