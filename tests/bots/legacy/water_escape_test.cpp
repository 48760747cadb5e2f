/*
 * Checks how a swimming bot leaves the water: the planner is asked for a step from a water column
 * and must name a way to a bank, or nothing. The answer comes from an attached atlas while its
 * route fits the live terrain, and otherwise from a search that can stretch over several calls.
 * Tests edit the terrain and then pass the changed columns to invalidate_water_routes, which is
 * what drops cached routes, held searches and dead ends. Smaller z is higher, and water columns
 * have their support at 239.
 */
#include <gtest/gtest.h>

#include "bots/legacy/voxel_action_planner.h"
#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::GROUND;
using test::SEA;
using test::SparseTerrain;
using test::standing;

Vector3 swimming(int x, int y) {
  return standing(x, y, 239);
}

TEST(WaterEscapeTest, DryBodiesAreNotInWater) {
  SparseTerrain world;
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  const NavigationAtlas atlas = world.atlas(16);
  planner.attach_navigation_atlas(&atlas);
  EXPECT_FALSE(planner.water_exit(standing(8, 8, GROUND)));
  EXPECT_FALSE(planner.assisted_water_bank(standing(8, 8, GROUND)));
}

TEST(WaterEscapeTest, SearchFindsTheNearestClimbableBank) {
  struct Case {
    const char* name;
    int bank_top;
    int swimmer_x;
    MovementAffordance affordance;
    // The next column to enter, which need not be the bank: from x = 18 the step leads to water
    // column 19 while the goal stays at column 20.
    Vector3 waypoint;
  } cases[] = {
      {"bank at 238 beside", 238, 19, MovementAffordance::JUMP, standing(20, 10, 238)},
      {"bank at 237 beside", 237, 19, MovementAffordance::JUMP, standing(20, 10, 237)},
      {"two columns out", 238, 18, MovementAffordance::WALK, standing(19, 10, 239)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseTerrain world(SEA);
    world.area(20, 0, 40, 40, c.bank_top);
    VoxelActionPlanner planner{VoxelTerrain(world.query())};
    const std::optional<VoxelActionStep> step = planner.water_exit(swimming(c.swimmer_x, 10));
    ASSERT_TRUE(step);
    EXPECT_EQ(step->affordance, c.affordance);
    EXPECT_EQ(step->waypoint, c.waypoint);
    EXPECT_EQ(step->goal, standing(20, 10, c.bank_top));
    EXPECT_NEAR(step->direction.x, 1.0, 1e-12);
    EXPECT_EQ(step->cells.back(), (NavNode{20, 10, c.bank_top}));
  }
}

TEST(WaterEscapeTest, TallBankBehindAnAtlasRouteAsksForABuildStep) {
  // A pool whose only bank stands at 237: too tall to climb unaided.
  SparseTerrain world(GROUND);
  world.area(4, 4, 11, 11, 237);
  // Must come after the 237 area: it overwrites the middle and leaves a rim one column wide around
  // a 6 by 6 pool.
  world.area(5, 5, 10, 10, SEA);
  const NavigationAtlas atlas = world.atlas(16);
  const std::optional<WaterRouteStep> route = atlas.water_route(5, 7);
  ASSERT_TRUE(route);
  ASSERT_EQ(route->distance, 1);
  ASSERT_FALSE(route->climbable);

  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  planner.attach_navigation_atlas(&atlas);
  // The route's bank is not climbable, so water_exit declines and assisted_water_bank answers
  // instead. Detaching the atlas further down swaps which of the two returns a step.
  EXPECT_FALSE(planner.water_exit(swimming(5, 7)));
  const std::optional<VoxelActionStep> build = planner.assisted_water_bank(swimming(5, 7));
  ASSERT_TRUE(build);
  EXPECT_EQ(build->affordance, MovementAffordance::BUILD_STEP);
  // Taken from the route, so the test does not fix which rim column the atlas picks.
  EXPECT_EQ(build->waypoint, standing(route->goal_x, route->goal_y, 237));
  EXPECT_EQ(build->goal, build->waypoint);
  EXPECT_EQ(build->cells, (std::vector<NavNode>{{5, 7, 239}, {route->goal_x, route->goal_y, 237}}));

  // Without an atlas the search accepts the two-cell climb.
  planner.attach_navigation_atlas(nullptr);
  EXPECT_FALSE(planner.assisted_water_bank(swimming(5, 7)));
  const std::optional<VoxelActionStep> climb = planner.water_exit(swimming(5, 7));
  ASSERT_TRUE(climb);
  EXPECT_EQ(climb->affordance, MovementAffordance::JUMP);
  EXPECT_EQ(climb->waypoint, standing(4, 7, 237));
}

TEST(WaterEscapeTest, AtlasRouteIsCheckedAgainstTheLiveTerrain) {
  SparseTerrain world(SEA);
  world.area(12, 0, 15, 15, 238);
  const NavigationAtlas atlas = world.atlas(16);
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  planner.attach_navigation_atlas(&atlas);
  const std::optional<VoxelActionStep> routed = planner.water_exit(swimming(9, 7));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->goal, standing(12, 7, 238));
  EXPECT_FALSE(planner.is_atlas_disabled(9, 7));

  // The bank the atlas knows is dug away: the start column stops trusting the
  // atlas and the search finds the bank behind it.
  world.area(12, 0, 12, 15, SEA);
  // No invalidation was sent for the dug columns. The planner has to notice by itself, during this
  // call, that the atlas route no longer fits the terrain.
  const std::optional<VoxelActionStep> searched = planner.water_exit(swimming(9, 7));
  ASSERT_TRUE(searched);
  EXPECT_TRUE(planner.is_atlas_disabled(9, 7));
  EXPECT_EQ(searched->goal, standing(13, 7, 238));
  // The bank now starts at 13, so the first move from 9 is still through water.
  EXPECT_EQ(searched->affordance, MovementAffordance::WALK);
}

TEST(WaterEscapeTest, PoolWithoutExitBecomesADeadEndUntilTheTerrainChanges) {
  SparseTerrain world(GROUND);
  world.area(100, 100, 119, 119, SEA);  // 400 water columns under cliffs
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  int calls = 0;
  // The limit of 10 ends the loop if the search never finishes.
  while (!planner.is_dead_end(105, 105) && calls < 10) {
    EXPECT_FALSE(planner.water_exit(swimming(105, 105), 512, 128));
    ++calls;
  }
  // The visits add up to 128, 256, 384 and then 400, so the fourth call exhausts the pool.
  EXPECT_EQ(calls, 4);  // 400 columns, 128 a call
  EXPECT_EQ(planner.held_water_searches(), 0U);

  // A terrain change anywhere reopens the search.
  planner.invalidate_water_routes(std::vector<std::pair<int, int>>{{300, 300}});
  EXPECT_FALSE(planner.is_dead_end(105, 105));
  EXPECT_FALSE(planner.water_exit(swimming(105, 105), 512, 128));
  // One call covers 128 of the 400 columns, so the reopened search is unfinished and stays held.
  EXPECT_EQ(planner.held_water_searches(), 1U);

  // A change the running search has seen drops it; a bank lets it succeed.
  world.top(119, 105, 238);
  // Names a column next to the start, which the search has already visited, although the new bank
  // stands 14 columns east of it.
  planner.invalidate_water_routes(std::vector<std::pair<int, int>>{{105, 106}});
  EXPECT_EQ(planner.held_water_searches(), 0U);
  EXPECT_TRUE(planner.water_exit(swimming(105, 105)));
}

TEST(WaterEscapeTest, FlowCacheSurvivesChangesAwayFromItsRoutes) {
  SparseTerrain world(SEA);
  world.area(200, 0, 230, 40, 238);
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  ASSERT_TRUE(planner.water_exit(swimming(190, 10)));
  EXPECT_EQ(planner.flow_cache_size(), 10U);  // columns 190..199

  planner.invalidate_water_routes(std::vector<std::pair<int, int>>{{490, 10}});
  EXPECT_EQ(planner.flow_cache_size(), 10U);
  // The next column of the cached route answers without a search.
  const std::optional<VoxelActionStep> cached = planner.water_exit(swimming(195, 10));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->goal, standing(200, 10, 238));
  EXPECT_EQ(planner.held_water_searches(), 0U);

  // A change on one cached column empties the whole cache, not just that column's entry.
  planner.invalidate_water_routes(std::vector<std::pair<int, int>>{{195, 10}});
  EXPECT_EQ(planner.flow_cache_size(), 0U);
  planner.invalidate_water_routes(std::nullopt);
  EXPECT_FALSE(planner.is_atlas_disabled(195, 10));
}

TEST(WaterEscapeTest, AtMostThirtyTwoSearchesAreHeld) {
  SparseTerrain world(GROUND);
  world.area(100, 100, 139, 139, SEA);
  VoxelActionPlanner planner{VoxelTerrain(world.query())};
  // A budget of one column leaves each of the 40 searches unfinished, so they would all be held if
  // there were no limit.
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(planner.water_exit(swimming(100 + i, 120), 512, 1));
  EXPECT_EQ(planner.held_water_searches(), 32U);
  // Another radius restarts a start column's search rather than adding one.
  EXPECT_FALSE(planner.water_exit(swimming(139, 120), 8, 1));
  EXPECT_EQ(planner.held_water_searches(), 32U);
}

}  // namespace
}  // namespace tf::bots
