#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "bots/skills/shape_planners.h"
#include "skill_fixtures.h"

namespace tf::bots {
namespace {

using test::builder;
using test::digging;
using test::GridWorld;
using test::GROUND;
using test::spade;

std::vector<StepKind> kinds_of(const AscentPlan& plan) {
  std::vector<StepKind> out;
  for (const ClimbStep& step : plan.steps) out.push_back(step.kind);
  return out;
}

void expect_fixed_shape(const AscentPlan& plan) {
  EXPECT_EQ(plan.swings, 0);
  EXPECT_EQ(plan.expansions, 0);
  EXPECT_EQ(plan.seconds, 0.0);
}

const NavNode HERE{20, 20, GROUND};

TEST(DominantAxis, PicksTheLargerComponentAndXOnTies) {
  struct Row {
    Vector3 direction;
    std::pair<int, int> axis;
  };
  const std::vector<Row> rows = {
      {{0.0, 0.0, 5.0}, {1, 0}},   {{1e-7, -1e-7, 0.0}, {1, 0}}, {{1.0, 1.0, 0.0}, {1, 0}},
      {{-1.0, 1.0, 0.0}, {-1, 0}}, {{-2.0, 0.5, 0.0}, {-1, 0}},  {{0.2, -0.9, 0.0}, {0, -1}},
      {{0.0, 3.0, 0.0}, {0, 1}},   {{0.0, -1e-3, 0.0}, {0, -1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.direction.x << "," << row.direction.y);
    EXPECT_EQ(dominant_axis(row.direction), row.axis);
  }
}

TEST(FixedShapes, NothingToDoGivesNoPlan) {
  GridWorld world;
  const ClimbAbilities rich = digging(spade(), 10);
  EXPECT_FALSE(plan_pillar_up(world, HERE, 0, rich));
  EXPECT_FALSE(plan_pillar_up(world, HERE, -2, rich));
  EXPECT_FALSE(plan_staircase_up(world, HERE, {1, 0, 0}, 0, rich));
  EXPECT_FALSE(plan_fast_bridge(world, HERE, {1, 0, 0}, 0, rich));
  // From the sea no pillar rises.
  GridWorld sea;
  sea.column(20, 20, test::WATER);
  EXPECT_FALSE(plan_pillar_up(sea, {20, 20, 239}, 3, rich));
  // A first move that is already impossible: no blocks.
  EXPECT_FALSE(plan_pillar_up(world, HERE, 3, digging(spade())));
}

TEST(FixedShapes, APillarRisesLevelByLevelInOpenAir) {
  GridWorld world;
  const auto plan = plan_pillar_up(world, HERE, 3, builder(5));
  ASSERT_TRUE(plan);
  expect_fixed_shape(*plan);
  EXPECT_EQ(kinds_of(*plan), std::vector<StepKind>(3, StepKind::PILLAR));
  EXPECT_EQ(plan->blocks, 3);
  EXPECT_EQ(plan->rise(), 3);
  EXPECT_DOUBLE_EQ(plan->cost, 3 * 1.25);
  EXPECT_EQ(plan->steps[1].build_cells, (std::vector<VoxelCoordinate>{{20, 20, GROUND - 2}}));
  // Two blocks make two levels.
  EXPECT_EQ(plan_pillar_up(world, HERE, 5, builder(2))->steps.size(), 2U);
}

TEST(FixedShapes, HeadRoomDiggingRefillsTheWalletSoAPillarGoesOn) {
  // A low tunnel: three cells of air over the feet, rock above.
  GridWorld world;
  world.column(20, 20, 150).fill(20, 20, GROUND - 3, GROUND - 1, false).fill(20, 20, GROUND, 239, true);
  const auto plan = plan_pillar_up(world, HERE, 4, digging(spade(), 1));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.size(), 4U);
  EXPECT_EQ(plan->blocks, 4);
  EXPECT_EQ(plan->steps[0].dig_cells,
            (std::vector<VoxelCoordinate>{{20, 20, GROUND - 4}, {20, 20, GROUND - 5}}));
  // Without a digger the rock overhead stops it at once.
  EXPECT_FALSE(plan_pillar_up(world, HERE, 4, builder(5)));
}

TEST(FixedShapes, AStaircaseDigsIntoTheWallAlongTheDominantAxis) {
  GridWorld world;
  for (int x = 21; x < 30; ++x) world.column(x, 20, GROUND - 10);  // a cliff to the east
  const auto plan = plan_staircase_up(world, HERE, {0.0, 0.0, 0.0}, 3, digging(spade()));
  ASSERT_TRUE(plan);
  expect_fixed_shape(*plan);
  EXPECT_EQ(kinds_of(*plan), std::vector<StepKind>(3, StepKind::STAIR));
  EXPECT_EQ(plan->blocks, 0);
  EXPECT_EQ(plan->steps.back().destination, (NavNode{23, 20, GROUND - 3}));
  // No digger: the cliff stops it before the first step.
  EXPECT_FALSE(plan_staircase_up(world, HERE, {1.0, 1.0, 0.0}, 3, builder(5)));
  // West over open ground with blocks: each stair lays its own floor.
  const auto built = plan_staircase_up(world, HERE, {-1.0, 0.2, 0.0}, 2, builder(1));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->steps.size(), 1U);  // one block, one stair
  EXPECT_EQ(built->blocks, 1);
  EXPECT_EQ(built->steps[0].build_cells, (std::vector<VoxelCoordinate>{{19, 20, GROUND - 1}}));
}

TEST(FixedShapes, AFastBridgeWalksExistingFloorAndStopsAtTheFirstWall) {
  GridWorld world;
  world.column(23, 20, 230).column(24, 20, 230);  // a gap of two columns
  world.column(26, 20, GROUND - 5);               // then a wall
  const auto plan = plan_fast_bridge(world, HERE, {1.0, 0.0, 0.0}, 10, builder(5));
  ASSERT_TRUE(plan);
  expect_fixed_shape(*plan);
  EXPECT_EQ(kinds_of(*plan), (std::vector<StepKind>{StepKind::WALK, StepKind::WALK, StepKind::BRIDGE,
                                                    StepKind::BRIDGE, StepKind::WALK}));
  EXPECT_EQ(plan->blocks, 2);
  EXPECT_DOUBLE_EQ(plan->cost, 3 * 0.27 + 2 * 0.52);
  EXPECT_EQ(plan->steps[2].build_cells, (std::vector<VoxelCoordinate>{{23, 20, GROUND}}));
  // One block: the bridge ends where the wallet does.
  EXPECT_EQ(kinds_of(*plan_fast_bridge(world, HERE, {1.0, 0.0, 0.0}, 10, builder(1))),
            (std::vector<StepKind>{StepKind::WALK, StepKind::WALK, StepKind::BRIDGE}));
  // Length caps the steps; a wall right ahead gives nothing.
  EXPECT_EQ(plan_fast_bridge(world, HERE, {1.0, 0.0, 0.0}, 1, builder(5))->steps.size(), 1U);
  EXPECT_FALSE(plan_fast_bridge(world, {25, 20, GROUND}, {1.0, 0.0, 0.0}, 3, builder(5)));
}

// A chasm along x from column `from` for `width` columns, ground beyond.
GridWorld chasm(int from, int width, int landing_top = GROUND) {
  GridWorld world;
  for (int x = from; x < from + width; ++x)
    for (int y = 15; y <= 25; ++y) world.column(x, y, 230);
  for (int x = from + width; x < 64; ++x)
    for (int y = 15; y <= 25; ++y) world.column(x, y, landing_top);
  return world;
}

const Vector3 AT{20.5, 20.5, GROUND - 2.25};
const Vector3 EAST{40.5, 20.5, GROUND - 2.25};

TEST(GapBridge, CrossesAGapWithALeadInAndALanding) {
  const GridWorld world = chasm(23, 3);
  const auto plan = find_gap_bridge(world, AT, EAST, builder(5));
  ASSERT_TRUE(plan);
  expect_fixed_shape(*plan);
  EXPECT_EQ(kinds_of(*plan), (std::vector<StepKind>{StepKind::WALK, StepKind::WALK, StepKind::BRIDGE,
                                                    StepKind::BRIDGE, StepKind::BRIDGE, StepKind::WALK}));
  EXPECT_EQ(plan->blocks, 3);
  EXPECT_DOUBLE_EQ(plan->cost, 6 * 0.52);
  EXPECT_EQ(plan->steps[2].source, (NavNode{22, 20, GROUND}));
  EXPECT_EQ(plan->steps[2].destination, (NavNode{23, 20, GROUND}));
  EXPECT_EQ(plan->steps[2].build_cells, (std::vector<VoxelCoordinate>{{23, 20, GROUND}}));
  EXPECT_EQ(plan->steps.back().destination, (NavNode{26, 20, GROUND}));
}

TEST(GapBridge, RefusesShortGapsTooFewBlocksAndWater) {
  // One gap cell, then the landing: under min_gap 2.
  EXPECT_FALSE(find_gap_bridge(chasm(23, 1), AT, EAST, builder(5)));
  EXPECT_TRUE(find_gap_bridge(chasm(23, 1), AT, EAST, builder(5), 16, 1));
  // The first examined column is already standable (no gap within reach).
  EXPECT_FALSE(find_gap_bridge(GridWorld(), AT, EAST, builder(5)));
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3), AT, EAST, builder(1)));
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3), AT, EAST, ClimbAbilities(std::nullopt, 5, false)));
  GridWorld sea;
  sea.column(20, 20, test::WATER);
  EXPECT_FALSE(find_gap_bridge(sea, {20.5, 20.5, 236.75}, EAST, builder(5)));
  // A shallow dip is no gap: the floor below the line is solid.
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3, GROUND).column(23, 20, GROUND + 2), AT, EAST, builder(5)));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3), {nan, 20.5, 100.0}, EAST, builder(5)));
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3), AT, {nan, 0.0, 0.0}, builder(5)));
}

TEST(GapBridge, FiveBlocksReachALandingByTheSixthColumn) {
  // Lead-in ends at x 22; the examined columns start at 23.
  const auto five = find_gap_bridge(chasm(23, 5), AT, EAST, builder(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->blocks, 5);
  EXPECT_FALSE(find_gap_bridge(chasm(23, 6), AT, EAST, builder(5)));
  EXPECT_TRUE(find_gap_bridge(chasm(23, 6), AT, EAST, builder(6)));
  // max_cells bounds the gap below the blocks carried.
  EXPECT_FALSE(find_gap_bridge(chasm(23, 6), AT, EAST, builder(20), 5));
}

TEST(GapBridge, TheLandingStepFollowsItsLevel) {
  const auto lower = find_gap_bridge(chasm(23, 3, GROUND + 1), AT, EAST, builder(5));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->steps.back().kind, StepKind::WALK);
  EXPECT_EQ(lower->steps.back().destination, (NavNode{26, 20, GROUND + 1}));
  const auto higher = find_gap_bridge(chasm(23, 3, GROUND - 1), AT, EAST, builder(5));
  ASSERT_TRUE(higher);
  EXPECT_EQ(higher->steps.back().kind, StepKind::STAIR);
  EXPECT_EQ(higher->steps.back().destination, (NavNode{26, 20, GROUND - 1}));
  EXPECT_TRUE(higher->steps.back().build_cells.empty());
  // Two levels up is no landing, and the wall ends the search.
  EXPECT_FALSE(find_gap_bridge(chasm(23, 3, GROUND - 2), AT, EAST, builder(5)));
}

TEST(GapBridge, HeadsAlongTheDominantAxisOfTheGoal) {
  // The chasm lies west; a goal to the north-west mostly west.
  GridWorld world;
  for (int x = 15; x <= 17; ++x)
    for (int y = 15; y <= 25; ++y) world.column(x, y, 230);
  const auto plan = find_gap_bridge(world, AT, {0.5, 10.5, AT.z}, builder(5));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.back().destination, (NavNode{14, 20, GROUND}));
}

}  // namespace
}  // namespace tf::bots
