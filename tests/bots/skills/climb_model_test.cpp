#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "bots/skills/climb_model.h"
#include "gamedata/enums.h"
#include "skill_fixtures.h"

namespace tf::bots {
namespace {

using test::builder;
using test::digger;
using test::digging;
using test::GridWorld;
using test::GROUND;
using test::spade;

const CellSet NO_AVOID;

TEST(ClimbGeometry, NodeOfMapsBodyOriginsToSupports) {
  struct Row {
    Vector3 position;
    std::optional<NavNode> node;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      {{20.5, 30.5, GROUND - 2.25}, NavNode{20, 30, GROUND}},
      {{20.9, 30.1, GROUND - 2.28}, NavNode{20, 30, GROUND}},  // resting slightly high
      {{20.5, 30.5, GROUND - 2.4}, NavNode{20, 30, GROUND - 1}},
      {{-0.5, 3.5, 100.0}, NavNode{-1, 3, 102}},
      {{5.5, 5.5, 236.8}, NavNode{5, 5, 239}},  // in the water: the sea bed
      {{5.5, 5.5, 400.0}, NavNode{5, 5, 239}},
      {{nan, 5.5, 100.0}, std::nullopt},
      {{5.5, 1e300, 100.0}, std::nullopt},
      {{5.5, 5.5, std::numeric_limits<double>::infinity()}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.position.x << " " << row.position.y << " " << row.position.z);
    EXPECT_EQ(node_of(row.position), row.node);
  }
  EXPECT_EQ(node_position({3, 4, 100}), (Vector3{3.5, 4.5, 97.75}));
  EXPECT_EQ(cell_center({3, 4, 100}), (Vector3{3.5, 4.5, 100.5}));
}

// A swimmer rests sunk a cell into the sea bed and bobs up to two blocks
// above it; in its stroke it still stands on the bed, while a body in the
// air over anything solid keeps the node under its feet.
TEST(ClimbGeometry, ABodyRisenOverOpenWaterRestsOnTheSeaBed) {
  GridWorld world;
  world.column(5, 5, test::WATER);
  world.column(6, 5, test::WATER).set(6, 5, 238, true);  // a block on the sea bed
  struct Row {
    Vector3 position;
    NavNode node;
  };
  const std::vector<Row> rows = {
      {{5.5, 5.5, 237.75}, NavNode{5, 5, 239}},  // at rest, sunk into the bed
      {{5.5, 5.5, 236.1}, NavNode{5, 5, 239}},   // risen: node_of says 238
      {{5.5, 5.5, 235.4}, NavNode{5, 5, 239}},
      {{6.5, 5.5, 235.75}, NavNode{6, 5, 238}},  // standing on the block
      {{6.5, 5.5, 235.0}, NavNode{6, 5, 237}},   // in the air over it
      {{20.5, 30.5, GROUND - 2.25}, NavNode{20, 30, GROUND}},
      {{20.5, 30.5, GROUND - 3.5}, NavNode{20, 30, GROUND - 2}},  // jumping over land
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.position.x << " " << row.position.y << " " << row.position.z);
    EXPECT_EQ(resting_node_of(world, row.position), row.node);
  }
  EXPECT_EQ(node_of({5.5, 5.5, 236.1}), (NavNode{5, 5, 238}));
}

TEST(ClimbGeometry, StandableNeedsSupportAndThreeFreeCells) {
  GridWorld world;
  world.set(10, 10, GROUND - 3, true);  // a low roof over (10, 10)
  world.column(11, 11, 3);              // ground reaching almost to the top
  struct Row {
    NavNode node;
    bool standable;
  };
  const std::vector<Row> rows = {
      {{5, 5, GROUND}, true},       {{5, 5, GROUND + 1}, false},  // the support's own cell above is solid
      {{5, 5, GROUND - 1}, false},                                // no support
      {{10, 10, GROUND}, false},                                  // roof in the body
      {{10, 10, GROUND - 3}, true},                               // on the roof
      {{11, 11, 3}, false},                                       // support above z 4
      {{-1, 5, GROUND}, false},     {{5, 512, GROUND}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.node.x << "," << row.node.y << "," << row.node.z);
    EXPECT_EQ(standable(world, row.node), row.standable);
  }
  EXPECT_TRUE(standable(GridWorld().column(5, 5, test::WATER), {5, 5, 239}));
}

TEST(ClimbGeometry, BuildableAndDiggableCellsLieInsideTheEditableBox) {
  EXPECT_TRUE(buildable({0, 0, 1}));
  EXPECT_TRUE(buildable({511, 511, 238}));
  EXPECT_FALSE(buildable({0, 0, 0}));
  EXPECT_FALSE(buildable({0, 0, 239}));
  EXPECT_FALSE(diggable({512, 0, 100}));
  EXPECT_FALSE(diggable({0, -1, 100}));
}

TEST(ClimbGeometry, FaceSupportCountsSolidAndPendingNeighboursButNotIgnoredOnes) {
  const VoxelCoordinate cell{30, 30, 100};  // floating high above the ground
  GridWorld empty;
  EXPECT_FALSE(face_supported(empty, cell));
  const std::vector<VoxelCoordinate> faces = {{31, 30, 100}, {29, 30, 100}, {30, 31, 100},
                                              {30, 29, 100}, {30, 30, 101}, {30, 30, 99}};
  for (const VoxelCoordinate& face : faces) {
    SCOPED_TRACE(testing::Message() << face.x << "," << face.y << "," << face.z);
    GridWorld world;
    world.set(face.x, face.y, face.z, true);
    EXPECT_TRUE(face_supported(world, cell));
    EXPECT_FALSE(face_supported(world, cell, {}, std::vector{face}));
    EXPECT_TRUE(face_supported(empty, cell, std::vector{face}));
  }
  // A diagonal neighbour is no face.
  EXPECT_FALSE(face_supported(GridWorld().set(31, 31, 100, true), cell));
}

TEST(ClimbGeometry, FootprintTestMatchesTheSwingCells) {
  const VoxelCoordinate aim{50, 60, 100};
  for (DigPattern pattern : {DIG_SINGLE, DIG_COLUMN, DIG_CUBE, DIG_MACHETE}) {
    SCOPED_TRACE(dig_pattern_name(pattern));
    std::vector<VoxelCoordinate> swing;
    for (const Cell& c : melee_dig_positions(Cell{aim.x, aim.y, aim.z}, pattern))
      swing.push_back({c.x, c.y, c.z});
    for (int dx = -2; dx <= 2; ++dx)
      for (int dy = -2; dy <= 2; ++dy)
        for (int dz = -2; dz <= 2; ++dz) {
          const VoxelCoordinate cell{aim.x + dx, aim.y + dy, aim.z + dz};
          const bool listed = std::find(swing.begin(), swing.end(), cell) != swing.end();
          EXPECT_EQ(dig_footprint_contains(aim, cell, pattern), listed) << dx << "," << dy << "," << dz;
        }
  }
}

TEST(ClimbAbilitiesTest, FromObserverReadsLoadoutBlocksAndShooting) {
  PlayerSnapshot observer;
  observer.loadout = {SPADE_TOOL, BLOCK_TOOL};
  observer.blocks = 7;
  const ClimbAbilities both = ClimbAbilities::from_observer(observer);
  ASSERT_TRUE(both.dig.has_value());
  EXPECT_EQ(both.dig->tool_id, SPADE_TOOL);
  EXPECT_TRUE(both.can_build);
  EXPECT_EQ(both.blocks, 7);

  observer.can_shoot = false;
  EXPECT_FALSE(ClimbAbilities::from_observer(observer).dig.has_value());

  observer.blocks = -3;
  EXPECT_EQ(ClimbAbilities::from_observer(observer).blocks, 0);

  observer.loadout = {SPADE_TOOL};
  observer.blocks = 9;
  observer.can_shoot = true;
  const ClimbAbilities no_block_tool = ClimbAbilities::from_observer(observer);
  EXPECT_FALSE(no_block_tool.can_build);
  EXPECT_EQ(no_block_tool.blocks, 0);
}

TEST(ClimbAbilitiesTest, AnInstantDiggerPaysTheLargeBlockSurcharge) {
  EXPECT_TRUE(digging(digger(DIG_CUBE, 5.0)).instant_dig());
  EXPECT_DOUBLE_EQ(digging(digger(DIG_CUBE, 5.0)).block_penalty(), 1.2);
  EXPECT_FALSE(digging(spade()).instant_dig());
  EXPECT_DOUBLE_EQ(digging(spade()).block_penalty(), 0.15);
  EXPECT_DOUBLE_EQ(builder(3).block_penalty(), 0.15);
}

// ---------------------------------------------------------------- digging

TEST(DigEstimate, AimsAreEmptyForAirAndNoneBeyondSixteen) {
  GridWorld world;
  const DigProfile single = digger(DIG_SINGLE);
  const std::vector<VoxelCoordinate> air = {{10, 10, 150}, {10, 10, 151}};
  ASSERT_TRUE(dig_aims(world, air, {}, single).has_value());
  EXPECT_TRUE(dig_aims(world, air, {}, single)->empty());
  EXPECT_EQ(estimate_swings(world, air, {}, std::nullopt), 0);  // nothing to dig needs no tool

  // Cells two apart: every one needs an aim of its own.
  std::vector<VoxelCoordinate> spread;
  for (int i = 0; i < 17; ++i) {
    world.set(10 + 2 * i, 10, 150, true);
    spread.push_back({10 + 2 * i, 10, 150});
  }
  const std::vector<VoxelCoordinate> sixteen(spread.begin(), spread.begin() + 16);
  ASSERT_TRUE(dig_aims(world, sixteen, {}, single).has_value());
  EXPECT_EQ(dig_aims(world, sixteen, {}, single)->size(), 16U);
  EXPECT_FALSE(dig_aims(world, spread, {}, single).has_value());
  EXPECT_FALSE(dig_aims(world, sixteen, {}, std::nullopt).has_value());
}

TEST(DigEstimate, GreedyAimsPreferCoverageThenLessCollateralThenHeight) {
  GridWorld world;
  world.fill(10, 10, 100, 104, true);
  // Column pattern, cells 101 and 102: an aim at 101 covers 100..102 (100 is
  // collateral), one at 102 covers 101..103 (103 is collateral): equal keys
  // but for height, so the higher aim wins.
  const std::vector<VoxelCoordinate> pair = {{10, 10, 102}, {10, 10, 101}};
  EXPECT_EQ(dig_aims(world, pair, {}, digger(DIG_COLUMN)), (std::vector<VoxelCoordinate>{{10, 10, 101}}));
  // Protecting 100 leaves the aim at 102.
  const std::vector<VoxelCoordinate> keep = {{10, 10, 100}};
  EXPECT_EQ(dig_aims(world, pair, keep, digger(DIG_COLUMN)), (std::vector<VoxelCoordinate>{{10, 10, 102}}));
  // A cell outside the editable box cannot be dug.
  world.set(10, 10, 0, true);
  const std::vector<VoxelCoordinate> top = {{10, 10, 0}};
  EXPECT_FALSE(dig_aims(world, top, {}, digger(DIG_COLUMN)).has_value());
  EXPECT_FALSE(estimate_swings(world, top, {}, digger(DIG_COLUMN)).has_value());
}

TEST(DigEstimate, SingleDiggerPaysPerCellAndAColumnClearsThreeStackedCellsAtOnce) {
  GridWorld world;
  world.fill(10, 10, 100, 102, true);
  const std::vector<VoxelCoordinate> one = {{10, 10, 101}};
  const std::vector<VoxelCoordinate> three = {{10, 10, 100}, {10, 10, 101}, {10, 10, 102}};
  const DigProfile single = digger(DIG_SINGLE, 2.0);  // 3 swings per map block
  EXPECT_EQ(estimate_swings(world, one, {}, single), 3);
  EXPECT_EQ(estimate_swings(world, three, {}, single), 9);

  const DigProfile column = digger(DIG_COLUMN, 2.0);
  EXPECT_EQ(estimate_swings(world, three, {}, column), 3);
  EXPECT_EQ(estimate_swings(world, one, {}, column), 3);

  // A cube footprint at the middle cell would touch a protected neighbour:
  // no aim clears the middle cell without it.
  world.fill(10, 10, 95, 105, true);
  const DigProfile cube = digger(DIG_CUBE, 2.0);
  EXPECT_EQ(estimate_swings(world, three, {}, cube), cube.swings_per_block());
  const std::vector<VoxelCoordinate> side = {{11, 10, 101}};
  EXPECT_FALSE(estimate_swings(world, three, side, cube).has_value());
  // No profile, or one without block damage, digs nothing.
  EXPECT_FALSE(estimate_swings(world, one, {}, std::nullopt).has_value());
  EXPECT_FALSE(estimate_swings(world, one, {}, digger(DIG_SINGLE, 0.0)).has_value());
}

TEST(DigEstimate, TheWorldsHealthSetsTheSwings) {
  GridWorld world;
  world.set(10, 10, 100, true).health(10, 10, 100, 9.0);
  const std::vector<VoxelCoordinate> cell = {{10, 10, 100}};
  EXPECT_EQ(estimate_swings(world, cell, {}, digger(DIG_SINGLE, 2.5)), 4);  // ceil(9 / 2.5)
  world.health(10, 10, 100, 5.0);
  EXPECT_EQ(estimate_swings(world, cell, {}, digger(DIG_SINGLE, 2.5)), 2);
}

// ---------------------------------------------------------------- move model

std::optional<ClimbMove> move(const GridWorld& world, const ClimbAbilities& abilities, NavNode node,
                              StepKind kind, int dx = 1, int dy = 0,
                              std::optional<int> wallet = std::nullopt) {
  return validate_move(world, abilities, node, kind, kind == StepKind::PILLAR ? 0 : dx,
                       kind == StepKind::PILLAR ? 0 : dy, wallet.value_or(abilities.blocks), NO_AVOID);
}

const NavNode HERE{20, 20, GROUND};

TEST(MoveModel, WalkingOneLevelDownIsFreeOfWorkButADropOfTwoIsNoMove) {
  GridWorld world;
  world.column(21, 20, GROUND + 1);
  const auto down = move(world, test::nothing(), HERE, StepKind::WALK);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->kind, StepKind::WALK);
  EXPECT_EQ(down->destination, (NavNode{21, 20, GROUND + 1}));
  EXPECT_DOUBLE_EQ(down->cost, 0.32);
  EXPECT_EQ(down->dig_count, 0);
  EXPECT_FALSE(down->builds);
  EXPECT_EQ(down->spent, 0);

  world.column(21, 20, GROUND + 2);
  EXPECT_FALSE(move(world, test::nothing(), HERE, StepKind::WALK));
  // With blocks the floor is laid instead: a bridge at the same level.
  const auto bridge = move(world, builder(3), HERE, StepKind::WALK);
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->kind, StepKind::BRIDGE);
  EXPECT_EQ(bridge->destination, (NavNode{21, 20, GROUND}));
  EXPECT_EQ(bridge->step().build_cells, (std::vector<VoxelCoordinate>{{21, 20, GROUND}}));
  EXPECT_DOUBLE_EQ(bridge->cost, 0.27 + 0.25 + 0.15);
  EXPECT_EQ(bridge->spent, 1);
}

TEST(MoveModel, NoFloorIsLaidAtTheWaterPlane) {
  GridWorld world;
  for (int x = 19; x <= 22; ++x) world.column(x, 20, test::WATER);
  world.set(20, 20, 238, true);  // a raft cell at the water plane
  const NavNode raft{20, 20, 238};
  EXPECT_FALSE(move(world, builder(5), raft, StepKind::WALK));
  // A stair out of the water may lay its floor at 238 on the sea bed.
  const auto stair = move(world, builder(5), {21, 20, 239}, StepKind::STAIR);
  ASSERT_TRUE(stair);
  EXPECT_EQ(stair->step().build_cells, (std::vector<VoxelCoordinate>{{22, 20, 238}}));
}

TEST(MoveModel, SwimmersNeverPillarAndSwimsNeverDig) {
  GridWorld world;
  for (int x = 19; x <= 23; ++x) world.column(x, 20, test::WATER);
  const NavNode swimmer{20, 20, 239};
  const ClimbAbilities rich = digging(spade(), 10);
  EXPECT_FALSE(move(world, rich, swimmer, StepKind::PILLAR));
  const auto swim = move(world, rich, swimmer, StepKind::WALK);
  ASSERT_TRUE(swim);
  EXPECT_EQ(swim->kind, StepKind::SWIM);
  EXPECT_DOUBLE_EQ(swim->cost, 0.36);
  world.set(21, 20, 237, true);  // something floating in the way
  EXPECT_FALSE(move(world, rich, swimmer, StepKind::WALK));
}

TEST(MoveModel, WithoutDiggerOrBlocksOnlyNaturalMovesRemain) {
  const ClimbAbilities none = test::nothing();
  EXPECT_DOUBLE_EQ(typical_level_cost(none), 4.0);
  EXPECT_DOUBLE_EQ(typical_level_cost(builder(0)), 4.0);
  GridWorld world;
  world.column(21, 20, GROUND - 1);  // a natural step up
  world.column(19, 20, GROUND - 2);  // a wall two high
  world.column(20, 21, 230);         // a deep hole
  const auto step_up = move(world, none, HERE, StepKind::STAIR);
  ASSERT_TRUE(step_up);
  EXPECT_DOUBLE_EQ(step_up->cost, 0.45);
  EXPECT_EQ(step_up->dig_count, 0);
  EXPECT_TRUE(move(world, none, HERE, StepKind::WALK, 0, -1));  // level ground
  EXPECT_FALSE(move(world, none, HERE, StepKind::STAIR, -1, 0));
  EXPECT_FALSE(move(world, none, HERE, StepKind::WALK, -1, 0));
  EXPECT_FALSE(move(world, none, HERE, StepKind::WALK, 0, 1));
  EXPECT_FALSE(move(world, none, HERE, StepKind::PILLAR));
}

TEST(MoveModel, PillarAndStairPricesIncludeBlocksSwingsAndTheCubeExtra) {
  // Standing in a one-wide trench three deep: every side is wall.
  GridWorld world;
  world.column(20, 20, GROUND + 3);
  const NavNode floor{20, 20, GROUND + 3};
  const ClimbAbilities columns = digging(spade(), 4);  // 2 swings a block, 0.22 s a swing
  const auto pillar = move(world, columns, floor, StepKind::PILLAR);
  ASSERT_TRUE(pillar);
  EXPECT_EQ(pillar->destination, (NavNode{20, 20, GROUND + 2}));
  EXPECT_EQ(pillar->dig_count, 0);  // the head room is open
  EXPECT_DOUBLE_EQ(pillar->cost, 0.85 + 0.25 + 0.15);

  const auto stair = move(world, columns, floor, StepKind::STAIR);
  ASSERT_TRUE(stair);
  // The destination's body cells are the wall; the column aims at the middle.
  EXPECT_EQ(stair->step().dig_cells, (std::vector<VoxelCoordinate>{{21, 20, GROUND}, {21, 20, GROUND + 1}}));
  EXPECT_EQ(stair->dug, 2);
  EXPECT_EQ(stair->spent, 0);
  EXPECT_NEAR(stair->cost, 0.45 + 2 * 0.22, 1e-12);

  const ClimbAbilities cube = digging(digger(DIG_CUBE, 5.0, 0.5));  // an instant digger
  const auto cube_stair = move(world, cube, floor, StepKind::STAIR);
  ASSERT_TRUE(cube_stair);
  EXPECT_NEAR(cube_stair->cost, 0.45 + 1 * 0.62 + 0.25 + 0.5 * 1.2, 1e-12);

  // An empty wallet stops the pillar; dug cells are what refills it later.
  EXPECT_FALSE(move(world, columns, floor, StepKind::PILLAR, 0, 0, 0));
}

TEST(MoveModel, AvoidedCellsAndOddOffsetsRefuseTheMove) {
  GridWorld world;
  const CellSet avoid = {{21, 20, GROUND}};
  EXPECT_FALSE(validate_move(world, builder(1), HERE, StepKind::WALK, 1, 0, 1, avoid));
  EXPECT_TRUE(validate_move(world, builder(1), HERE, StepKind::WALK, -1, 0, 1, avoid));
  EXPECT_FALSE(validate_move(world, builder(1), HERE, StepKind::WALK, 1, 1, 1, NO_AVOID));
  EXPECT_FALSE(validate_move(world, builder(1), HERE, StepKind::PILLAR, 1, 0, 1, NO_AVOID));
  EXPECT_FALSE(validate_move(world, builder(1), {0, 20, GROUND}, StepKind::WALK, -1, 0, 1, NO_AVOID));
}

TEST(StepKinds, EmptySetAllowsEveryKind) {
  const StepKindSet every;
  const StepKindSet walks{StepKind::WALK, StepKind::SWIM};
  for (StepKind kind : {StepKind::WALK, StepKind::SWIM, StepKind::STAIR, StepKind::PILLAR, StepKind::BRIDGE})
    EXPECT_TRUE(every.allows(kind)) << step_kind_name(kind);
  EXPECT_TRUE(walks.allows(StepKind::SWIM));
  EXPECT_FALSE(walks.allows(StepKind::PILLAR));
  EXPECT_EQ(step_kind_name(StepKind::BRIDGE), "bridge");
}

}  // namespace
}  // namespace tf::bots
