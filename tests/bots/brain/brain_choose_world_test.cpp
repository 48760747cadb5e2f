// The choosing stages on the worker's own collision world, with the team
// coordinator seated as the worker hosts build it.

#include <gtest/gtest.h>

#include "bots/brain/simple_bot_brain.h"
#include "bots/brain/worker_decisions.h"
#include "bots/nav/world_fixtures.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;

// Z grows downward here, so subtracting 2.25 lifts the player's origin above the top ground layer,
// to standing height.
constexpr double FIELD_STANDING_Z = test::FIELD_TOP - 2.25;

TEST(ChoosingOnTheWorkersWorld, AClassicMedicPlacesAndACooperativeOneLeavesItToTheTeamLayer) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  SimpleBotBrain brain(world, 8.0);
  // The metrics check at the end depends on this coordinator, so the test stops here if the
  // constructor left it null.
  ASSERT_NE(brain.cooperative, nullptr);
  PlayerSnapshot medic = brain_player(1, 2, {256.5, 256.5, FIELD_STANDING_Z});
  medic.loadout = {SMG_TOOL, MEDPACK_TOOL};
  PlayerSnapshot wounded = brain_player(2, 2, {259.5, 256.5, FIELD_STANDING_Z});
  wounded.health = 30;
  PerceptionFrame frame = brain_frame({medic, wounded}, 100.0);
  std::optional<BotIntent> intent = decide_current_frame(world, brain, frame);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "medic_place_medpack");
  EXPECT_EQ(intent->action.kind, BotActionKind::DEPLOY);
  EXPECT_EQ(intent->action.position, wounded.position);

  // The same players are decided again with a new version, time and id. The mate, three blocks
  // away with 30 health, still needs help, so the changed role comes from the cooperative layer
  // and not from a missing patient.
  frame.behavior_version = "cooperative";
  frame.created_at = 120.0;
  frame.frame_id = 10;
  intent = decide_current_frame(world, brain, frame);
  ASSERT_TRUE(intent);
  EXPECT_NE(intent->debug_role, "medic_place_medpack");
  EXPECT_EQ(behavior_metrics_snapshot(brain).active_lives, 1);
}

// The mining stage is called directly with one state object for both swings. The chosen cell is
// kept in block_work_cell, which is how the second call could wrongly stay on it.
TEST(ChoosingOnTheWorkersWorld, ADiggerMovesOnOnceItsCellIsRemoved) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot digger = brain_player(8, 2, {256.5, 256.5, FIELD_STANDING_Z});
  digger.eye.z -= 0.25;
  digger.loadout = {SPADE_TOOL};
  const PerceptionFrame frame = brain_frame({digger}, 100.0);
  _BotState state;
  std::optional<BotIntent> intent = brain._objective_mine_intent(frame, digger, state, 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
  // The digger stands in column (256, 256), so its first cell is the diagonal neighbour in the top
  // ground layer.
  ASSERT_EQ(state.block_work_cell, (VoxelCoordinate{255, 255, test::FIELD_TOP}));

  // The server's removal reaches the worker's copy; the next swing goes elsewhere.
  world.apply(WorldDelta{1, 1, {{255, 255, test::FIELD_TOP, false, 0}}});
  // Same frame, same state, one second later: only the world differs, so a new cell proves that
  // the remembered one is checked against it.
  intent = brain._objective_mine_intent(frame, digger, state, 101.0);
  ASSERT_TRUE(intent);
  ASSERT_TRUE(state.block_work_cell);
  EXPECT_NE(*state.block_work_cell, (VoxelCoordinate{255, 255, test::FIELD_TOP}));
}

}  // namespace
}  // namespace tf::bots
