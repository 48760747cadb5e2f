#include "bots/runtime/collapse_cut_planner.h"

#include <gtest/gtest.h>

#include <vector>

#include "voxel_set.h"

namespace tf::bots {
namespace {

using test::VoxelSet;

constexpr int G = 200;  // the top of the flat ground in these worlds

// A 1 x 1 (or w x w) pillar ten high on flat ground at (100, 100), horde at its foot.
struct PillarWorld {
  VoxelSet world;
  std::vector<Vector3> hunters{VoxelSet::standing_on(103.5, 100.5, G), VoxelSet::standing_on(97.5, 100.5, G)};
  explicit PillarWorld(int width) {
    world.ground = G;
    world.box(100, 100, G - 10, 99 + width, 99 + width, G - 1);
  }
  // A 1-wide top is stood on at its centre, a wider one at the middle of its columns.
  static Vector3 survivor(int width) {
    const double centre = width == 1 ? 100.5 : 100.0 + width / 2.0;
    return VoxelSet::standing_on(centre, centre, G - 10);
  }
};

TEST(CollapseCutPlanner, SupportCellsFindTheVoxelsUnderTheFeet) {
  VoxelSet world;
  world.ground = G;
  EXPECT_EQ(support_cells(world.probe(), VoxelSet::standing_on(10.5, 10.5, G)),
            (std::vector<Cell>{{10, 10, G}}));
  // Straddling four columns, standing one level high on two of them.
  world.box(20, 20, G - 1, 20, 21, G - 1);
  EXPECT_EQ(support_cells(world.probe(), VoxelSet::standing_on(21.0, 21.0, G - 1)),
            (std::vector<Cell>{{20, 20, G - 1}, {20, 21, G - 1}}));
  // In the air, far above any voxel.
  EXPECT_TRUE(support_cells(world.probe(), VoxelSet::standing_on(10.5, 10.5, G - 20)).empty());
}

TEST(CollapseCutPlanner, ASurvivorOnNaturalGroundIsNotIsolated) {
  VoxelSet world;
  world.ground = G;
  const std::vector<Vector3> hunters{VoxelSet::standing_on(104.5, 100.5, G)};
  const Isolation near = isolation(world.probe(), VoxelSet::standing_on(100.5, 100.5, G), hunters);
  EXPECT_FALSE(near.isolated);
  EXPECT_EQ(near.support_z, G);
  EXPECT_LT(near.standing_cells, 400);

  // Without a hunter in reach the flood stops at open ground after 400 places, over many steps.
  IsolationJob job(world.probe(), VoxelSet::standing_on(100.5, 100.5, G));
  int steps = 1;
  while (!job.step()) ++steps;
  EXPECT_FALSE(job.result().isolated);
  EXPECT_EQ(job.result().standing_cells, 401);
  EXPECT_GE(steps, 10);
}

TEST(CollapseCutPlanner, APillarTopIsIsolatedAndItsLowestVoxelIsTheCut) {
  PillarWorld pillar(1);
  const SolidProbe probe = pillar.world.probe();
  const Vector3 survivor = pillar.survivor(1);
  const Isolation isolated = isolation(probe, survivor, pillar.hunters);
  EXPECT_TRUE(isolated.isolated);
  EXPECT_EQ(isolated.standing_cells, 1);
  EXPECT_EQ(isolated.support_z, G - 10);

  const int floor = horde_floor(probe, survivor, pillar.hunters);
  EXPECT_EQ(floor, G);
  const auto support = support_cells(probe, survivor);
  const auto plan = plan_collapse(probe, support, floor);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->cut, (std::vector<Cell>{{100, 100, G - 1}}));
  EXPECT_EQ(plan->cost, 1);
  EXPECT_EQ(plan->sites, plan->cut);
  EXPECT_EQ(plan->support, support);
  EXPECT_EQ(plan->falling, 9);  // the pillar above the cut
  EXPECT_TRUE(falls_after(probe, plan->cut, support));
  EXPECT_FALSE(falls_after(probe, {}, support));

  // Stepping the job by hand gives the same plan over many bounded steps.
  CollapsePlanJob job(probe, support, floor);
  int steps = 1;
  while (!job.step()) ++steps;
  EXPECT_GT(steps, 10);
  ASSERT_TRUE(job.result().has_value());
  EXPECT_EQ(job.result()->cut, plan->cut);
}

TEST(CollapseCutPlanner, AWidePillarCostsItsWholeLowestLevel) {
  PillarWorld pillar(2);
  const SolidProbe probe = pillar.world.probe();
  const auto support = support_cells(probe, pillar.survivor(2));
  ASSERT_EQ(support.size(), 4u);
  const auto plan = plan_collapse(probe, support, G);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->cost, 4);
  EXPECT_EQ(plan->cut,
            (std::vector<Cell>{{100, 100, G - 1}, {100, 101, G - 1}, {101, 100, G - 1}, {101, 101, G - 1}}));
  EXPECT_TRUE(falls_after(probe, plan->cut, support));
}

TEST(CollapseCutPlanner, NoPlanWhenEveryCutCostsTooMuchOrTheSupportIsGround) {
  VoxelSet world;
  world.ground = G;
  // A small platform high on the side of a rock hill.
  world.box(100, 100, G - 10, 102, 102, G - 10);
  world.box(103, 95, G - 14, 115, 110, G - 1);
  const auto support = support_cells(world.probe(), VoxelSet::standing_on(101.5, 101.5, G - 10));
  ASSERT_FALSE(support.empty());
  EXPECT_FALSE(plan_collapse(world.probe(), support, G).has_value());

  // Supports three levels below the horde's floor count as ground.
  const std::vector<Cell> deep{{50, 50, G + 3}};
  EXPECT_FALSE(plan_collapse(world.probe(), deep, G).has_value());
  // A support that is not solid is no vertex.
  const std::vector<Cell> air{{50, 50, 20}};
  EXPECT_FALSE(plan_collapse(world.probe(), air, G).has_value());
  // A floating block that never reaches the ground: nothing to cut.
  VoxelSet sky;
  sky.box(10, 10, 50, 12, 12, 52);
  const std::vector<Cell> top{{11, 11, 50}};
  EXPECT_FALSE(plan_collapse(sky.probe(), top, G).has_value());
}

TEST(CollapseCutPlanner, TheExplorationEdgeCountsAsGround) {
  // A floating slab of 3,600 voxels: the search stops at 2,500 vertices and
  // cuts the survivor's corner off from the unexplored rest.
  VoxelSet world;
  world.box(100, 100, 150, 159, 159, 150);
  const std::vector<Cell> support{{100, 100, 150}};
  const auto plan = plan_collapse(world.probe(), support, G, COLLAPSE_NODE_LIMIT, COLLAPSE_MAX_COST,
                                  [](const Cell&) { return 1; });
  ASSERT_TRUE(plan.has_value());
  EXPECT_GE(plan->explored, COLLAPSE_NODE_LIMIT);
  EXPECT_LT(plan->explored, 3600);
  EXPECT_EQ(plan->cut, (std::vector<Cell>{{100, 101, 150}, {101, 100, 150}, {101, 101, 150}}));
  EXPECT_EQ(plan->cost, 3);
}

TEST(CollapseCutPlanner, ClawSitesCoverARowAtItsSecondAndFourthVoxel) {
  const std::vector<Cell> row{{10, 10, 100}, {11, 10, 100}, {12, 10, 100}, {13, 10, 100}, {14, 10, 100}};
  EXPECT_EQ(claw_sites(row), (std::vector<Cell>{{11, 10, 100}, {13, 10, 100}}));
  // A buried cell no exposed site covers comes last.
  VoxelSet world;
  world.box(0, 0, 0, 20, 20, 20);
  const std::vector<Cell> mixed{{0, 5, 5}, {10, 10, 10}};
  EXPECT_EQ(claw_sites(mixed, world.probe()), (std::vector<Cell>{{0, 5, 5}, {10, 10, 10}}));
}

TEST(CollapseCutPlanner, DigCostFollowsTheReachFromTheFloor) {
  VoxelSet world;
  world.ground = G;
  world.box(100, 100, G - 10, 100, 100, G - 1);
  const SolidProbe probe = world.probe();
  struct Case {
    Cell cell;
    std::optional<int> floor;
    int cost;
  };
  const Case cases[] = {
      {{100, 100, G - 1}, std::nullopt, 1},   // floor one below an open side
      {{100, 100, G - 3}, std::nullopt, 2},   // floor three below
      {{100, 100, G - 6}, std::nullopt, 25},  // no floor within reach
      {{100, 100, G - 1}, G, 1},
      {{100, 100, G - 2}, G, 2},
      {{100, 100, G - 10}, std::nullopt, 1},  // the top stands on itself without a horde floor
      {{100, 100, G - 10}, G, 25},            // but not above the horde's floor
      {{50, 50, G + 1}, G, 2},                // buried, one below the horde's floor
      {{50, 50, G + 5}, G, 25},               // buried deep
      {{50, 50, 239}, G, static_cast<int>(INFINITE_CAPACITY)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dig_cost(probe, c.cell, c.floor), c.cost) << c.cell.x << "," << c.cell.y << "," << c.cell.z;
  }
}

TEST(CollapseCutPlanner, HordeFloorIsTheHuntersMedianOrALowTerrainSample) {
  VoxelSet world;
  world.ground = G;
  const std::vector<Vector3> hunters{VoxelSet::standing_on(10.5, 10.5, G),
                                     VoxelSet::standing_on(11.5, 10.5, G - 4),
                                     VoxelSet::standing_on(12.5, 10.5, G - 2),
                                     VoxelSet::standing_on(200.5, 10.5, G - 30)};  // far away: ignored
  EXPECT_EQ(horde_floor(world.probe(), {10.5, 10.5, 150.0}, hunters), G - 2);
  // No hunters: a ring of ground, half of it raised by 3.
  world.box(0, 0, G - 3, 9, 40, G - 1);
  EXPECT_EQ(horde_floor(world.probe(), VoxelSet::standing_on(10.5, 20.5, G - 20)), G);
  EXPECT_EQ(horde_floor(world.probe(), VoxelSet::standing_on(10.5, 20.5, G + 30)),
            G + 30);  // at or below the start
}

}  // namespace
}  // namespace tf::bots
