// Objective mining, demolition and repair on a small cell world.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bots/brain/simple_bot_brain.h"
#include "brain_fixtures.h"
#include "choose_fixtures.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::CELL_STANDING_Z;
using test::CellWorld;

// The middle of column (100, 100), so the centre of a cell in the same row lies a whole number of
// units away on x.
const Vector3 DIGGER_AT{100.5, 100.5, CELL_STANDING_Z};

PlayerSnapshot digger(std::int64_t id, int tool = SPADE_TOOL, Vector3 position = DIGGER_AT) {
  PlayerSnapshot player = brain_player(id, 2, position);
  // z grows downward, so the eye, which is above the position, has the smaller z: 197.5 for a bot
  // at DIGGER_AT.
  player.eye = {position.x, position.y, position.z - 0.25};
  player.loadout = {tool, BLOCK_TOOL, SMG_TOOL};
  player.blocks = 20;
  return player;
}

ObjectiveSnapshot objective(std::string kind, int team, Vector3 position) {
  ObjectiveSnapshot snapshot;
  snapshot.kind = std::move(kind);
  snapshot.team = team;
  snapshot.position = position;
  return snapshot;
}

// The world is declared before the brain because the brain is constructed with it. Tests change
// world.built and world.carved after that and expect the next call to see the change. Each test
// gets a new fixture, so cooldowns and skipped cells in the state last only through one test.
class BlockWorkTest : public ::testing::Test {
 protected:
  CellWorld world;
  SimpleBotBrain brain{world, 8.0};
  _BotState state;
};

// Bot 8 gives 24, which has to wrap round to index 0, and bot 3 gives 9 directly. From column
// (100, 100) the two offsets lead to columns (99, 99) and (98, 99), so two bots on one spot dig
// different cells.
TEST_F(BlockWorkTest, TheMiningRingStartsWherePlayerIdTimesThreeSays) {
  // Bot 8 starts at index 0, (-1, -1); bot 3 at index 9, (-2, -1); both hit the ground layer.
  EXPECT_EQ(brain._mine_cell(digger(8), digger(8).eye, {}), (VoxelCoordinate{99, 99, 200}));
  EXPECT_EQ(brain._mine_cell(digger(3), digger(3).eye, {}), (VoxelCoordinate{98, 99, 200}));
  // A skipped cell passes the turn on to the next offset, (-1, 0).
  EXPECT_EQ(brain._mine_cell(digger(8), digger(8).eye, {{{99, 99, 200}, 200.0}}), (VoxelCoordinate{99, 100, 200}));
}

TEST_F(BlockWorkTest, ASwingMustSpareTheFootingColumnAndStayAboveTheWaterLine) {
  struct Case {
    int tool;
    VoxelCoordinate cell;
    bool safe;
  };
  // z grows downward and the water line is 238. The spade takes one cell above and one below its
  // target, so 236 ends at 237 but 237 reaches 238. The superspade takes one cell each way on
  // every axis: centred on column 99 it covers 98 to 100 and so the bot's own column, centred on
  // 98 it ends at 99.
  const Case cases[] = {
      {SPADE_TOOL, {99, 99, 200}, true},        // a column of three beside the bot
      {SPADE_TOOL, {100, 100, 201}, false},     // its own column
      {SPADE_TOOL, {99, 99, 236}, true},        // 235..237
      {SPADE_TOOL, {99, 99, 237}, false},       // one above the water line reaches it
      {PICKAXE_TOOL, {99, 99, 237}, true},      // a single cell
      {PICKAXE_TOOL, {99, 99, 238}, false},     // the water line itself
      {SUPERSPADE_TOOL, {99, 99, 200}, false},  // the cube takes the bot's column
      {SUPERSPADE_TOOL, {98, 98, 200}, true},
      {SMG_TOOL, {99, 99, 200}, false},  // no melee tool
  };
  for (const Case& c : cases) {
    PlayerSnapshot self = digger(1, c.tool);
    // Cut down to the one tool under test, so that the block tool and the gun from digger() cannot
    // affect the verdict.
    self.loadout = {c.tool};
    EXPECT_EQ(brain._mine_cell_is_safe(self, c.cell), c.safe) << c.tool << " z " << c.cell.z;
  }
}

TEST_F(BlockWorkTest, MiningSwingsAtItsCadenceAndSkipsACellThatHoldsOut) {
  PlayerSnapshot self = digger(8);
  const PerceptionFrame frame = brain_frame({self}, 100.0);
  std::optional<BotIntent> intent = brain._objective_mine_intent(frame, self, state, 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "diamond_mine_blocks");
  EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
  EXPECT_EQ(intent->action.tool_id, SPADE_TOOL);
  EXPECT_EQ(intent->action.position, (Vector3{99.5, 99.5, 200.5}));
  EXPECT_EQ(intent->look->target, (Vector3{99.5, 99.5, 200.5}));
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::BREACH);
  EXPECT_TRUE(intent->movement.crouch);
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  // The cadence is read back from the state and only its lower bound is fixed. Half of it is then
  // sure to fall between two swings, whatever its exact length.
  const double cadence = state.next_breach_at - 100.0;
  EXPECT_GE(cadence, 0.35);

  intent = brain._objective_mine_intent(frame, self, state, 100.0 + cadence / 2);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);  // between swings the look holds
  EXPECT_EQ(intent->look->target, (Vector3{99.5, 99.5, 200.5}));

  // Still solid after 4.1 s: skipped for 20 s, and the next offset is worked.
  intent = brain._objective_mine_intent(frame, self, state, 104.1);
  ASSERT_TRUE(intent);
  // Work on this cell began at 100.0, so at 104.1 it has outlasted the 4 s given to a cell, and
  // the skip runs to 104.1 + 20 = 124.1. The same call already picks the next offset, so no turn
  // is lost.
  EXPECT_DOUBLE_EQ(state.block_work_skip.at({99, 99, 200}), 124.1);
  EXPECT_EQ(state.block_work_cell, (VoxelCoordinate{99, 100, 200}));
  // Broken: chosen afresh.
  world.carved.insert({99, 100, 200});
  // The returned intent is ignored: what counts is that the state lets go of a cell that is no
  // longer solid.
  brain._objective_mine_intent(frame, self, state, 104.5);
  EXPECT_NE(state.block_work_cell, (VoxelCoordinate{99, 100, 200}));
  // The skip lapses at its time.
  world.carved.clear();
  // Without this the bot would come to the call with a cell already chosen, and the test would not
  // show the ring being walked again from its first offset.
  state.block_work_cell.reset();
  brain._objective_mine_intent(frame, self, state, 124.1);
  EXPECT_EQ(state.block_work_cell, (VoxelCoordinate{99, 99, 200}));
}

TEST_F(BlockWorkTest, NobodyMinesNearTheOwnBaseAnchorOrWithoutFooting) {
  PlayerSnapshot self = digger(8);
  PerceptionFrame frame = brain_frame({self}, 100.0);
  // The anchor is 11 away on x and far off in z, yet mining is refused, so height plays no part in
  // the distance. At 12 away, in the next case, it is allowed. An enemy anchor right at the bot's
  // spot does not matter.
  frame.objectives = {objective("team_anchor", 2, {111.5, 100.5, 150.0})};  // 11 away horizontally
  EXPECT_FALSE(brain._objective_mine_intent(frame, self, state, 100.0));
  frame.objectives = {objective("team_anchor", 2, {112.5, 100.5, CELL_STANDING_Z}),
                      objective("team_anchor", 3, DIGGER_AT)};
  EXPECT_TRUE(brain._objective_mine_intent(frame, self, state, 100.0));
  self.grounded = false;
  // A bot between swings still gets an intent that holds its look, so an empty result here comes
  // from the missing footing and not from the cadence. The same holds for the missing melee tool
  // below.
  EXPECT_FALSE(brain._objective_mine_intent(frame, self, state, 101.0));
  self = digger(8, SMG_TOOL);
  self.loadout = {SMG_TOOL};
  EXPECT_FALSE(brain._objective_mine_intent(frame, self, state, 102.0));
}

TEST_F(BlockWorkTest, MiningSitesFanOutHoldAndClampToTheMap) {
  PlayerSnapshot self = digger(4, SPADE_TOOL, {6.5, 6.5, CELL_STANDING_Z});
  PerceptionFrame frame = brain_frame({self}, 100.0);
  ObjectiveSnapshot corner = objective("dia_dropoff", 2, {0.5, 0.5, CELL_STANDING_Z});
  corner.state = 1;
  frame.objectives = {corner};
  // A site around the drop-off at (0.5, 0.5) would lie too near the edge or outside the map, so
  // each axis is clamped to 8 at the low end and, further below, to 503 at the high end. The bot's
  // own z is kept.
  EXPECT_EQ(brain._mine_site(frame, self, state, 100.0), (Vector3{8.0, 8.0, CELL_STANDING_Z}));
  EXPECT_EQ(state.mine_site_index, 1);
  // A site is held for 12 s, from 100.0 to 112.0. At 111.9 the index stays 1, and at exactly 112.0
  // the fan moves on to 2. The index is compared because clamped sites may share a position.
  EXPECT_DOUBLE_EQ(state.mine_site_until, 112.0);
  brain._mine_site(frame, self, state, 111.9);  // held
  EXPECT_EQ(state.mine_site_index, 1);
  brain._mine_site(frame, self, state, 112.0);
  EXPECT_EQ(state.mine_site_index, 2);

  self = digger(4, SPADE_TOOL, {505.5, 505.5, CELL_STANDING_Z});
  corner.position = {511.5, 511.5, CELL_STANDING_Z};
  frame.objectives = {corner};
  // A new state is needed, since the old one would still be holding the site chosen at the other
  // corner.
  _BotState fresh;
  EXPECT_EQ(brain._mine_site(frame, self, fresh, 100.0), (Vector3{503.0, 503.0, CELL_STANDING_Z}));

  // Without an open drop-off the site lies 6 toward the map centre, turned by the fan.
  corner.state = 0;
  frame.objectives = {corner};
  self = digger(4, SPADE_TOOL, {100.5, 100.5, CELL_STANDING_Z});
  fresh = _BotState{};
  const Vector3 site = brain._mine_site(frame, self, fresh, 100.0);
  // Only the distance is checked, because the fan turns the direction but keeps the length of 6.
  EXPECT_NEAR(std::hypot(site.x - 100.5, site.y - 100.5), 6.0, 1e-9);
}

TEST_F(BlockWorkTest, TheMiningDirectiveWalksToASiteWhenNothingIsInReach) {
  PlayerSnapshot self = digger(8);
  self.loadout = {SMG_TOOL};  // nothing to dig with
  const PerceptionFrame frame = brain_frame({self}, 100.0);
  ModeBotDecision decision =
      make_mode_decision(DIGGER_AT, "diamond_mine_blocks", ModeBotPosture::MINE, 0.6, false, 0.5, 20.0);
  decision.directive = "mine";
  // An empty result does not mean that nothing happened: the call rewrites the decision in place,
  // so that its position becomes the chosen site and its arrival radius 1.25. The walk there is
  // left to whoever uses the decision next.
  EXPECT_FALSE(brain._mining_directive(frame, self, state, decision, 100.0));
  EXPECT_EQ(decision.arrival_radius, 1.25);
  EXPECT_EQ(decision.position, state.mine_site);
}

// The defaults give a base with no authored volume. Cells listed here count as targets only while
// the world has them solid, so tests put the same cells in world.built.
ObjectiveSnapshot dem_base(int team, std::vector<VoxelCoordinate> cells, std::vector<int> bounds = {}) {
  ObjectiveSnapshot base = objective("dem_base", team, {102.5, 100.5, 197.0});
  base.cells = std::move(cells);
  base.bounds = std::move(bounds);
  return base;
}

TEST_F(BlockWorkTest, DemolitionReachesTwoPointEightFiveAndSwingsAtWhatItMeetsFirst) {
  PlayerSnapshot self = digger(1);
  const Vector3 eye = self.eye;  // (100.5, 100.5, 197.5)
  // A centre 2.9 away is out of reach; 2.8 is in.
  world.built = {{103, 100, 197}};
  EXPECT_FALSE(brain._demolish_cell({100.6, 100.5, 197.5}, dem_base(3, {{103, 100, 197}}), {}));
  EXPECT_EQ(brain._demolish_cell({100.7, 100.5, 197.5}, dem_base(3, {{103, 100, 197}}), {}),
            (VoxelCoordinate{103, 100, 197}));
  // The nearest solid candidate in reach wins.
  world.built = {{103, 100, 196}, {102, 101, 198}};
  const VoxelCoordinate far{103, 100, 196};   // centre (103.5, 100.5, 196.5): 3.16
  const VoxelCoordinate near{102, 101, 198};  // centre (102.5, 101.5, 198.5): 2.45
  EXPECT_FALSE(brain._demolish_cell(eye, dem_base(3, {far}), {}));
  EXPECT_EQ(brain._demolish_cell(eye, dem_base(3, {far, near}), {}), near);
  EXPECT_FALSE(brain._demolish_cell(eye, dem_base(3, {near}), {{near, 200.0}}));
  // A block built between the eye and the base block is swung at first.
  world.built = {{101, 100, 197}, {102, 100, 197}};
  EXPECT_EQ(brain._demolish_cell(eye, dem_base(3, {{102, 100, 197}}), {}), (VoxelCoordinate{101, 100, 197}));
  // An authored volume adds its cells around the eye.
  world.built = {{102, 100, 196}};
  // The bounds are read in pairs, x 102 to 110, y 90 to 110 and z 190 to 196, with both ends
  // included: the built cell lies on the low x end and the high z end. Its centre is 2 across and
  // 1 up from the eye, 2.24 in all.
  EXPECT_EQ(brain._demolish_cell(eye, dem_base(3, {}, {102, 110, 90, 110, 190, 196}), {}),
            (VoxelCoordinate{102, 100, 196}));

}

TEST_F(BlockWorkTest, DemolitionSwingsAtItsCadenceAndGivesUpAfterFourSeconds) {
  PlayerSnapshot self = digger(1);
  world.built = {{102, 100, 197}};
  PerceptionFrame frame = brain_frame({self}, 100.0);
  // The own base comes first in the list, so a search that took the first base without looking at
  // its team would fail here.
  frame.objectives = {dem_base(2, {{90, 90, 190}}), dem_base(3, {{102, 100, 197}})};
  ModeBotDecision decision =
      make_mode_decision({102.5, 100.5, 197.0}, "demolition_attack", ModeBotPosture::ASSAULT, 0.8, true, 2.0, 40.0);
  decision.directive = "demolish";
  std::optional<BotIntent> intent = brain._objective_block_work_intent(frame, self, state, 100.0, decision);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "demolition_dig_base");
  EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
  EXPECT_EQ(intent->action.position, (Vector3{102.5, 100.5, 197.5}));
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::BREACH);
  intent = brain._objective_block_work_intent(frame, self, state, 100.1, decision);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);  // aiming between swings
  EXPECT_TRUE(intent->movement.crouch);
  EXPECT_EQ(intent->look->target, (Vector3{102.5, 100.5, 197.5}));
  // Exactly 4 s after the first swing the cell is still worked. At 104.1 it is given up, and since
  // it is the only target the call returns nothing, both then and at 104.2.
  EXPECT_TRUE(brain._objective_block_work_intent(frame, self, state, 104.0, decision));
  EXPECT_FALSE(brain._objective_block_work_intent(frame, self, state, 104.1, decision));
  EXPECT_DOUBLE_EQ(state.block_work_skip.at({102, 100, 197}), 124.1);
  EXPECT_FALSE(brain._objective_block_work_intent(frame, self, state, 104.2, decision));

  // A siege claws its own horde order's cells, under the decision's role.
  ObjectiveSnapshot order = objective("zombie_order", 3, {102.5, 100.5, 197.0});
  // The order belongs to the bot through its carrier id, 1, and not through the team, which
  // differs from the bot's. With carrier 2 the same cells are left alone.
  order.carrier_id = 1;
  order.cells = {{102, 100, 197}};
  frame.objectives = {order};
  decision.directive = "siege";
  decision.role = "zombie_claw";
  // The state above still skips this very cell until 124.1, so the siege has to start from a new
  // one.
  _BotState fresh;
  intent = brain._objective_block_work_intent(frame, self, fresh, 100.0, decision);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "zombie_claw");
  order.carrier_id = 2;
  frame.objectives = {order};
  EXPECT_FALSE(brain._objective_block_work_intent(frame, self, fresh, 101.0, decision));
}

TEST_F(BlockWorkTest, RepairRefillsAnAnchoredFreeCellInSight) {
  PlayerSnapshot self = digger(1);
  // Destroyed cells of the own base: one floating, one under a teammate, one resting on the ground.
  const VoxelCoordinate floating{102, 100, 196};
  const VoxelCoordinate trodden{100, 102, 199};
  const VoxelCoordinate resting{103, 100, 199};
  PlayerSnapshot mate = brain_player(2, 2, {100.5, 102.5, CELL_STANDING_Z});
  PerceptionFrame frame = brain_frame({self, mate}, 100.0);
  ObjectiveSnapshot base = dem_base(2, {});
  base.repair_cells = {floating, trodden, resting};
  frame.objectives = {base};
  // The floating cell has no solid neighbour to hold it and the trodden one is under the teammate,
  // which leaves the resting cell. Once the teammate is 1 away on x, the trodden cell wins: it is
  // listed earlier and is also nearer to the eye, 2.83 against 3.61.
  EXPECT_EQ(brain._repair_cell(frame, self, self.eye, base, {}), resting);
  frame.players[1].position.x = 101.5;  // the teammate steps off: 1 away on x
  EXPECT_EQ(brain._repair_cell(frame, self, self.eye, base, {}), trodden);

  ModeBotDecision decision =
      make_mode_decision({102.5, 100.5, 197.0}, "demolition_defend", ModeBotPosture::DEFEND, 0.8, true, 2.0, 40.0);
  decision.directive = "repair";
  std::optional<BotIntent> intent = brain._objective_block_work_intent(frame, self, state, 100.0, decision);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "demolition_repair_block");
  EXPECT_EQ(intent->action.kind, BotActionKind::BUILD);
  // Building names the cell by its whole-number corner, for the action and for the look, while the
  // swings above aim at the cell's centre. Only the debug goal uses the centre here.
  EXPECT_EQ(intent->action.position, (Vector3{100.0, 102.0, 199.0}));
  EXPECT_EQ(intent->look->target, (Vector3{100.0, 102.0, 199.0}));
  EXPECT_EQ(intent->debug_goal, (Vector3{100.5, 102.5, 199.5}));
  EXPECT_EQ(intent->tool_id, BLOCK_TOOL);
  EXPECT_EQ(intent->movement, MovementIntent{});
  EXPECT_DOUBLE_EQ(state.next_block_work_at, 100.5);

  frame.players[0].blocks = 0;  // nothing in hand
  // The wait set above ended at 100.5, so at 101.0 only the empty block count can cause the
  // refusal.
  EXPECT_FALSE(brain._objective_block_work_intent(frame, frame.players[0], state, 101.0, decision));
}

TEST_F(BlockWorkTest, RayMarchesStopAtTheirLimits) {
  world.built = {{104, 100, 197}};
  const Vector3 eye{100.5, 100.5, 197.5};
  // The hit march covers exactly its limit, past a nearer target.
  EXPECT_EQ(brain._first_solid_hit(eye, {101.5, 100.5, 197.5}, 3.6), (VoxelCoordinate{104, 100, 197}));
  EXPECT_FALSE(brain._first_solid_hit(eye, {101.5, 100.5, 197.5}, 3.4));
  EXPECT_FALSE(brain._first_solid_hit(eye, eye, 3.6));
  // The segment march stops at the target.
  EXPECT_FALSE(brain._first_solid_on_ray(eye, {103.5, 100.5, 197.5}, 10.0));
  // The end point now lies inside the block, where the one before stopped half a unit short of its
  // face. The third argument still caps the march, so 3.4 finds nothing on the same segment.
  EXPECT_EQ(brain._first_solid_on_ray(eye, {104.5, 100.5, 197.5}, 10.0), (VoxelCoordinate{104, 100, 197}));
  EXPECT_FALSE(brain._first_solid_on_ray(eye, {104.5, 100.5, 197.5}, 3.4));
}

}  // namespace
}  // namespace tf::bots
