#include <gtest/gtest.h>

#include "bots/legacy/voxel_action_planner.h"
#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::GROUND;
using test::SparseTerrain;
using test::standing;

const AffordanceSet ALL_MOVES{MovementAffordance::WALK, MovementAffordance::JUMP, MovementAffordance::DROP};
const AffordanceSet WALK_ONLY{MovementAffordance::WALK};

TEST(LocalPlannerTest, FirstStepTowardAReachableGoal) {
  SparseTerrain world;
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  const Vector3 body{100.3, 100.5, GROUND - 2.25};
  const std::optional<VoxelActionStep> step =
      planner.plan_local(body, standing(106, 100, GROUND), ALL_MOVES, 7);
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->reached_goal);
  EXPECT_EQ(step->affordance, MovementAffordance::WALK);
  EXPECT_EQ(step->waypoint, standing(101, 100, GROUND));
  EXPECT_EQ(step->goal, standing(106, 100, GROUND));
  EXPECT_EQ(step->topology_version, 7);
  // The direction runs from the real body point, not its cell's centre.
  EXPECT_NEAR(step->direction.x, 1.0, 1e-12);
  EXPECT_EQ(
      step->cells,
      (std::vector<NavNode>{{100, 100, GROUND}, {101, 100, GROUND}, {102, 100, GROUND}, {103, 100, GROUND}}));

  // The goal's own column, or no ground under the body: no plan.
  EXPECT_FALSE(planner.plan_local(body, standing(100, 100, GROUND), ALL_MOVES, 7));
  EXPECT_FALSE(planner.plan_local({100.5, 100.5, 150.0}, standing(106, 100, GROUND), ALL_MOVES, 7));
}

TEST(LocalPlannerTest, UnreachableGoalStepsTowardTheBestScoredNode) {
  SparseTerrain world;
  world.area(105, 98, 107, 102, GROUND - 40);  // a tower nobody can climb
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  const std::optional<VoxelActionStep> step =
      planner.plan_local(standing(100, 100, GROUND), standing(106, 100, GROUND - 40), ALL_MOVES, 0);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->reached_goal);
  EXPECT_EQ(step->waypoint, standing(101, 100, GROUND));
  EXPECT_EQ(planner.last_local_search().best, (NavNode{104, 100, GROUND}));
}

TEST(LocalPlannerTest, RadiusAndNodeLimitAreClamped) {
  SparseTerrain world;
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  const Vector3 body = standing(100, 100, GROUND);

  ASSERT_TRUE(planner.plan_local(body, standing(400, 100, GROUND), ALL_MOVES, 0, 500));
  EXPECT_EQ(planner.last_local_search().radius, 64);
  EXPECT_EQ(planner.last_local_search().best, (NavNode{164, 100, GROUND}));

  ASSERT_TRUE(planner.plan_local(body, standing(400, 100, GROUND), ALL_MOVES, 0, 24, 1));
  EXPECT_EQ(planner.last_local_search().node_limit, 16);
  // The search stops once more than 16 nodes are recorded: the last expansion
  // adds at most its four neighbours.
  EXPECT_GT(planner.last_local_search().recorded, 16);
  EXPECT_LE(planner.last_local_search().recorded, 20);

  ASSERT_TRUE(planner.plan_local(body, standing(101, 100, GROUND), ALL_MOVES, 0, 0, 1 << 30));
  EXPECT_EQ(planner.last_local_search().radius, 1);
  EXPECT_EQ(planner.last_local_search().node_limit, 16384);
}

TEST(LocalPlannerTest, EdgeKindsFollowHeightsAndAbilities) {
  // Each case: a one-column stand at GROUND in a world whose ground lies at
  // another height, or in a one-column moat (239: open water) with ground at
  // GROUND beyond it; the goal lies east.
  struct Case {
    const char* name;
    int around;
    AffordanceSet abilities;
    std::optional<MovementAffordance> first;
  } cases[] = {
      {"one-cell rise", GROUND - 1, WALK_ONLY, MovementAffordance::WALK},
      {"two-cell rise without jump", GROUND - 2, WALK_ONLY, {}},
      {"two-cell rise", GROUND - 2, ALL_MOVES, MovementAffordance::JUMP},
      {"three-cell rise", GROUND - 3, ALL_MOVES, {}},
      {"four-cell drop", GROUND + 4, ALL_MOVES, MovementAffordance::DROP},
      {"four-cell drop without drop", GROUND + 4, WALK_ONLY, {}},
      {"five-cell drop", GROUND + 5, ALL_MOVES, {}},
      {"gap", 239, ALL_MOVES, MovementAffordance::JUMP},
      {"gap without jump", 239, WALK_ONLY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool moat = c.around == 239;
    SparseTerrain world(moat ? GROUND : c.around);
    if (moat) world.area(99, 99, 101, 101, 239);
    world.top(100, 100, GROUND);
    VoxelActionPlanner planner{VoxelTerrain(world.query())};
    const std::optional<VoxelActionStep> step = planner.plan_local(
        standing(100, 100, GROUND), standing(110, 100, moat ? GROUND : c.around), c.abilities, 0);
    ASSERT_EQ(step.has_value(), c.first.has_value());
    if (step) {
      EXPECT_EQ(step->affordance, *c.first);
    }
  }
}

TEST(LocalPlannerTest, JumpNeedsAClearArc) {
  for (bool slab : {false, true}) {
    SCOPED_TRACE(slab);
    SparseTerrain world;
    world.area(101, 95, 110, 105, GROUND - 2);
    // A slab over the middle of the arc from (100, 100) onto (101, 100).
    if (slab)
      for (int y = 95; y <= 105; ++y) world.set(100, y, GROUND - 5, true);
    VoxelActionPlanner planner{VoxelTerrain(world.query())};
    const std::optional<VoxelActionStep> step =
        planner.plan_local(standing(100, 100, GROUND), standing(106, 100, GROUND - 2), ALL_MOVES, 0);
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->reached_goal);
    // Under the slab the bot walks around and jumps where the arc is clear.
    EXPECT_EQ(step->affordance, slab ? MovementAffordance::WALK : MovementAffordance::JUMP);
  }
}

}  // namespace
}  // namespace tf::bots
