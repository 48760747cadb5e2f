/*
 * Checks the ground queries of VoxelTerrain, which works on a callback telling whether a voxel is
 * solid. From a body height, classify and standing_node find the nearest support with room for the
 * body above it; the traversal probes then judge a step or a longer corridor from a body point.
 * Most tests lay out a SparseTerrain, wrap its query and compare answers at the limits. z grows
 * downward throughout, so a smaller support is higher ground.
 */
#include "bots/legacy/voxel_terrain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::GROUND;
using test::SparseTerrain;
using test::standing;

TEST(VoxelTerrainTest, ClassifiesTheNearestBodyClearSupport) {
  SparseTerrain world;
  world.column(10, 10, {198, 202, 203});  // two supports two cells from the expected 200
  world.column(11, 10, {1});              // solid only where a body's head would stick out of the map
  world.column(12, 10, {2});
  world.column(13, 10, {});               // open water
  // 200 is the exact match but has 199 right on top of it, so a body has no room there. 199 is one
  // cell away and wins over 204, four away.
  world.column(14, 10, {200, 199, 204});  // 199 is the only clear support near 200
  const VoxelTerrain terrain(world.query());
  // The expected support is the height plus 2.25, so this asks for ground at GROUND. In the cases
  // below -1.25 asks for 1, -0.25 for 2 and 236.75 for 239.
  const double body = GROUND - 2.25;

  struct Case {
    int x;
    double height;
    bool allow_water;
    std::optional<int> support;
    bool water;
  } cases[] = {
      {10, body, false, 198, false},  // equal distances: the higher support
      {11, -1.25, false, {}, false},  // clearance 2 never stands on z 1 (or 0)
      {12, -0.25, false, 2, false},  {13, 236.75, false, {}, false},  // the sea bed is not ground
      {13, 236.75, true, 239, true},                                  // unless water is allowed
      {14, body, false, 199, false}, {600, body, false, {}, false},   // outside the map
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const std::optional<SurfaceSample> sample = terrain.classify(c.x, 10, c.height, c.allow_water);
    ASSERT_EQ(sample.has_value(), c.support.has_value());
    if (!sample) continue;
    EXPECT_EQ(sample->support_z, *c.support);
    EXPECT_EQ(sample->water, c.water);
    // The same lookup in node form; it has to agree with classify on the support, water included.
    EXPECT_EQ(terrain.standing_node(c.x, 10, c.height, c.allow_water), (NavNode{c.x, 10, *c.support}));
  }
  // Without a usable height there is no expected support to search around.
  EXPECT_FALSE(terrain.classify(10, 10, std::numeric_limits<double>::quiet_NaN()));
}

// Unknown space blocks movement: a query that throws or is not set reads as solid. With every
// voxel solid no support has headroom, so classify finds nothing instead of passing the exception
// on.
TEST(VoxelTerrainTest, FailingOrMissingQueriesCountAsSolid) {
  const VoxelTerrain throwing([](int, int, int) -> bool { throw std::runtime_error("gone"); });
  EXPECT_TRUE(throwing.solid(5, 5, 5));
  EXPECT_FALSE(throwing.classify(5, 5, 100.0));
  const VoxelTerrain none(OccupancyQuery{});
  EXPECT_TRUE(none.solid(5, 5, 5));
  const VoxelTerrain empty([](int, int, int) { return false; });
  EXPECT_TRUE(empty.solid(-1, 0, 0));
  // Valid z ends at 239. Off the map the answer is solid even though the query says empty; on the
  // map the query decides.
  EXPECT_TRUE(empty.solid(0, 0, 240));
  EXPECT_FALSE(empty.solid(0, 0, 239));
}

TEST(VoxelTerrainTest, StepProbesFollowTheEdgeKindLimits) {
  SparseTerrain world;
  world.area(21, 8, 30, 12, GROUND - 2);   // a two-cell step east of x 20
  // The strips span x 19 to 21, a column either side of the path along x 20, so the probe meets no
  // level ground beside it.
  world.area(19, 21, 21, 21, 239);         // a one-row gap north of y 20
  world.area(19, 31, 21, 40, GROUND + 3);  // a three-cell drop
  world.area(19, 51, 21, 60, GROUND + 5);  // a five-cell drop
  world.area(41, 8, 50, 12, GROUND - 2);   // a two-cell step under a low ceiling
  // The step's top is GROUND - 2 and this ceiling is GROUND - 4, which leaves one open cell, too
  // little for a body to land in.
  for (int y = 8; y <= 12; ++y) world.set(41, y, GROUND - 4, true);
  const VoxelTerrain terrain(world.query());

  struct Case {
    const char* name;
    Vector3 start;
    Vector3 direction;
    MovementAffordance kind;
    bool passes;
  } cases[] = {
      {"flat walk", standing(10, 10, GROUND), {1, 0, 0}, MovementAffordance::WALK, true},
      {"zero direction", standing(20, 10, GROUND), {0, 0, 0}, MovementAffordance::WALK, true},
      {"walk into a two-cell step", standing(20, 10, GROUND), {1, 0, 0}, MovementAffordance::WALK, false},
      {"jump onto a two-cell step", standing(20, 10, GROUND), {1, 0, 0}, MovementAffordance::JUMP, true},
      {"jump under a low ceiling", standing(40, 10, GROUND), {1, 0, 0}, MovementAffordance::JUMP, false},
      {"walk into a gap", standing(20, 20, GROUND), {0, 1, 0}, MovementAffordance::WALK, false},
      {"jump across a gap", standing(20, 20, GROUND), {0, 1, 0}, MovementAffordance::JUMP, true},
      {"walk off three cells", standing(20, 30, GROUND), {0, 1, 0}, MovementAffordance::WALK, false},
      {"drop three cells", standing(20, 30, GROUND), {0, 1, 0}, MovementAffordance::DROP, true},
      {"drop five cells", standing(20, 50, GROUND), {0, 1, 0}, MovementAffordance::DROP, false},
      {"jetpack five cells", standing(20, 50, GROUND), {0, 1, 0}, MovementAffordance::JETPACK, true},
  };
  // Starts sit right before each obstacle, so the first step decides. A walk takes neither a rise
  // of two nor a fall of three, a jump clears one missing row and lands on y 22, and a fall of
  // five is too deep for a drop but not for the jetpack.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terrain.direction_is_traversable(c.start, c.direction, c.kind), c.passes);
  }
}

TEST(VoxelTerrainTest, DryCorridorStopsShortOfWater) {
  SparseTerrain world;
  world.area(12, 0, 12, 20, 239);  // water two columns east of the body's column
  const VoxelTerrain terrain(world.query());
  const Vector3 body = standing(10, 10, GROUND);
  // Column 11 is dry, so a single step passes; the corridor looks farther ahead and meets the
  // water in column 12.
  EXPECT_TRUE(terrain.direction_is_traversable(body, {1, 0, 0}, MovementAffordance::WALK));
  EXPECT_FALSE(terrain.dry_corridor_is_traversable(body, {1, 0, 0}));
  // With a reach of 0.5 the corridor ends before column 12. Heading away from the water passes,
  // and so does a zero direction, which covers no ground.
  EXPECT_TRUE(terrain.dry_corridor_is_traversable(body, {1, 0, 0}, 0.5));
  EXPECT_TRUE(terrain.dry_corridor_is_traversable(body, {-1, 0, 0}));
  EXPECT_TRUE(terrain.dry_corridor_is_traversable(body, {0, 0, 0}));
}

}  // namespace
}  // namespace tf::bots
