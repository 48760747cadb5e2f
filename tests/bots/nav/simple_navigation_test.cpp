/*
 * Tests the voxel world beneath the planner: loading a snapshot, applying deltas, and the
 * questions about solid voxels, standing surfaces, sight lines and outdated routes. A load sets
 * the epoch, the version and the baseline; deltas then edit voxels and stamp the columns they
 * touch, and route_needs_replan compares those stamps with the version a route was planned at.
 * Whatever the world cannot know is answered cautiously: unknown space is solid, has no surface
 * and blocks sight. Surfaces come from a prepared atlas where a column is unedited and has one
 * layer, and otherwise from a scan.
 */
#include "bots/nav/simple_navigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "bots/nav/navigation_cache.h"
#include "support/harness.h"
#include "world_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_ORIGIN;
using test::FIELD_TOP;
using test::field_snapshot;

constexpr int CX = FIELD_ORIGIN + 10;
constexpr int CY = FIELD_ORIGIN + 10;
constexpr double STAND_Z = FIELD_TOP - 2.25;
const double NaN = std::numeric_limits<double>::quiet_NaN();

SimpleVoxelWorld loaded_world(std::vector<VoxelChange> cells = {}) {
  SimpleVoxelWorld world;
  world.load(field_snapshot(std::move(cells)));
  return world;
}

// The first step is the column after from_x, so the body's own column is not part of the route.
std::vector<RouteStep> walk_east(int from_x, int y, int count) {
  std::vector<RouteStep> steps;
  for (int i = 1; i <= count; ++i) {
    RouteStep step;
    step.waypoint = {from_x + i + 0.5, y + 0.5, STAND_Z};
    steps.push_back(step);
  }
  return steps;
}

TEST(SimpleVoxelWorld, FreshWorldFailsClosed) {
  SimpleVoxelWorld world;
  EXPECT_FALSE(world.ready());
  EXPECT_EQ(world.map_epoch(), -1);
  EXPECT_EQ(world.topology_version(), -1);
  // Points inside and outside the map alike count as solid, so nothing can be planned through a
  // world that is not loaded.
  for (auto [x, y, z] : {std::tuple{0.0, 0.0, 0.0}, {300.5, 200.0, 100.0}, {-4.0, 3.0, 2.0}, {511.0, 511.0, 239.0}})
    EXPECT_TRUE(world.solid(x, y, z));
  EXPECT_FALSE(world.surface(300, 300, 100.0, {.vertical_span = 300}));
  EXPECT_FALSE(world.surface(300, 300, 237.0, {.allow_water = true}));
  // Even a sight line from a point to itself is refused here, although on a loaded map such a
  // short line tests no voxel.
  EXPECT_FALSE(world.has_line_of_sight({5, 5, 5}, {5, 5, 5}));
  const auto steps = walk_east(300, 300, 2);
  EXPECT_TRUE(world.route_needs_replan(0, {300.5, 300.5, 100}, steps));
}

TEST(SimpleVoxelWorld, LoadDecodesTheMapAndAdoptsTheSnapshot) {
  SimpleVoxelWorld world = loaded_world();
  ASSERT_TRUE(world.ready());
  EXPECT_EQ(world.map_epoch(), 1);
  EXPECT_EQ(world.topology_version(), 0);
  ASSERT_NE(world.atlas(), nullptr);
  EXPECT_TRUE(world.solid(CX, CY, FIELD_TOP));
  EXPECT_FALSE(world.solid(CX, CY, FIELD_TOP - 1));
  // Fractions are rounded down to the voxel, so 0.9 past the corner is still the same cell.
  EXPECT_TRUE(world.solid(CX + 0.9, CY + 0.9, FIELD_TOP + 0.9));
  EXPECT_EQ(world.surface(CX + 0.5, CY + 0.5, STAND_Z), (SurfaceNode{CX, CY, FIELD_TOP}));

  // A snapshot without map bytes unloads the old map, but its epoch, version and prefabs are still
  // taken over.
  MapSnapshot empty;
  empty.map_epoch = 7;
  empty.topology_version = 42;
  PrefabGeometry prefab;
  prefab.name = "tent";
  empty.prefab_geometry = {prefab};
  world.load(empty);
  EXPECT_FALSE(world.ready());
  EXPECT_EQ(world.map_epoch(), 7);
  EXPECT_EQ(world.topology_version(), 42);
  EXPECT_EQ(world.prefab_geometry().count("tent"), 1U);
  // The same voxel was air a moment ago; without a map it counts as solid again.
  EXPECT_TRUE(world.solid(CX, CY, FIELD_TOP - 1));
  EXPECT_EQ(world.atlas(), nullptr);
}

TEST(SimpleVoxelWorld, CacheFileServesOnlyAnUneditedMap) {
  // A cache carrying this map's digest but another map's arrays (ground one
  // lower) shows which atlas the world took.
  tf::test::TempRoot root;
  const Bytes& raw = test::flat_field_vxl();
  const Bytes other = test::square_vxl(test::FIELD_EDGE, {{0, FIELD_TOP + 1, FIELD_TOP + 1, 0, {test::STONE}}}, 0,
                                       {{0, 239, 239, 0, {test::STONE}}});
  // The file is stored under the digest of the real bytes, so the world accepts it. The lowered
  // ground it contains then shows that it was really read.
  NavigationAtlas::from_vxl(CompactVoxelMap(other)).write_cache(cache_path(root.path(), "field.vxl"), source_digest(raw));
  MapSnapshot snapshot = field_snapshot();
  snapshot.map_name = "field.vxl";
  snapshot.map_directory = root.path().string();
  // Atlas arrays are stored row by row, with y choosing the row.
  const auto index = static_cast<std::size_t>(CY * MAP_SIZE + CX);

  SimpleVoxelWorld world;
  world.load(snapshot);
  ASSERT_NE(world.atlas(), nullptr);
  EXPECT_EQ(world.atlas()->primary_support[index], FIELD_TOP + 1);

  // The edit lies five columns away from the one checked, so FIELD_TOP below can only come from an
  // atlas built from the map bytes and not from the edit itself.
  snapshot.changed_cells = {test::solid_cell(CX + 5, CY, FIELD_TOP - 1)};
  world.load(snapshot);
  ASSERT_NE(world.atlas(), nullptr);
  EXPECT_EQ(world.atlas()->primary_support[index], FIELD_TOP);
}

TEST(SimpleVoxelWorld, UndecodableBytesRaiseAndLeaveNoMap) {
  // Starts from a good map to show that a failed load does not leave the old one in use.
  SimpleVoxelWorld world = loaded_world();
  MapSnapshot bad;
  bad.map_epoch = 3;
  bad.topology_version = 5;
  bad.raw_vxl = {1, 2, 3};
  EXPECT_THROW(world.load(bad), std::invalid_argument);
  EXPECT_FALSE(world.ready());
  // Epoch and version already belong to the rejected snapshot, so deltas meant for the earlier map
  // no longer match.
  EXPECT_EQ(world.map_epoch(), 3);
  EXPECT_EQ(world.topology_version(), 5);
}

TEST(SimpleVoxelWorld, SnapshotCellsAreEditsWithoutStampsAndSkipTheCache) {
  // A pillar on the field: the column is dirty, so surface scans and sees it.
  SimpleVoxelWorld world = loaded_world({test::solid_cell(CX, CY, FIELD_TOP - 1)});
  EXPECT_TRUE(world.solid(CX, CY, FIELD_TOP - 1));
  EXPECT_EQ(world.surface(CX, CY, STAND_Z), (SurfaceNode{CX, CY, FIELD_TOP - 1}));
  // Not stamped: a route planned at the snapshot's version needs no replan.
  EXPECT_FALSE(world.route_needs_replan(0, {CX - 2.5, CY + 0.5, STAND_Z}, walk_east(CX - 3, CY, 3)));
}

TEST(SimpleVoxelWorld, DeltasFollowTheTopologyVersion) {
  SimpleVoxelWorld world = loaded_world();
  // A delta holds the epoch, the version and the changed cells. Only an older version or another
  // epoch is dropped; an equal version is still applied.
  world.apply({1, 0, {test::solid_cell(CX, CY, FIELD_TOP - 1)}});  // the world's own version applies
  EXPECT_TRUE(world.solid(CX, CY, FIELD_TOP - 1));
  world.apply({1, 5, {test::solid_cell(CX + 1, CY, FIELD_TOP - 1)}});
  EXPECT_EQ(world.topology_version(), 5);

  world.apply({1, 4, {test::solid_cell(CX + 2, CY, FIELD_TOP - 1)}});  // older: nothing at all
  world.apply({2, 9, {test::solid_cell(CX + 3, CY, FIELD_TOP - 1)}});  // another epoch: nothing
  EXPECT_FALSE(world.solid(CX + 2, CY, FIELD_TOP - 1));
  EXPECT_FALSE(world.solid(CX + 3, CY, FIELD_TOP - 1));
  EXPECT_EQ(world.topology_version(), 5);
  // The older delta left no stamp near (CX + 2): a route there planned at 5 stands.
  EXPECT_FALSE(world.route_needs_replan(5, {CX + 2.5, CY + 0.5, STAND_Z}, walk_east(CX + 2, CY, 1)));
}

TEST(SimpleVoxelWorld, ChangeOutsideTheMapMakesHistoryUnknownUntilTheNextLoad) {
  SimpleVoxelWorld world = loaded_world();
  // Column 512 is just past the last one, 511. The valid change in the same delta is applied all
  // the same.
  world.apply({1, 1, {test::solid_cell(512, CY, 100), test::solid_cell(CX, CY, FIELD_TOP - 1)}});
  EXPECT_TRUE(world.solid(CX, CY, FIELD_TOP - 1));
  // Fifteen columns from the valid edit, so only the unknown history can ask for a replan here.
  const Vector3 far{FIELD_ORIGIN + 25.5, FIELD_ORIGIN + 25.5, STAND_Z};
  const auto steps = walk_east(FIELD_ORIGIN + 25, FIELD_ORIGIN + 25, 2);
  EXPECT_TRUE(world.route_needs_replan(1, far, steps));
  // An empty delta raises the version but does not bring the lost history back; only the load at
  // version 2 starts a fresh one.
  world.apply({1, 2, {}});
  EXPECT_TRUE(world.route_needs_replan(2, far, steps));
  world.load(field_snapshot({}, 1, 2));
  EXPECT_FALSE(world.route_needs_replan(2, far, steps));
}

TEST(SimpleVoxelWorld, BlockHealthFollowsTheLatestChange) {
  SimpleVoxelWorld world = loaded_world();
  const int z = FIELD_TOP - 1;
  EXPECT_DOUBLE_EQ(world.block_health(CX, CY, FIELD_TOP), 5.0);
  world.apply({1, 1, {{CX, CY, z, true, 0, 9.0}}});
  EXPECT_DOUBLE_EQ(world.block_health(CX + 0.7, CY + 0.2, z + 0.5), 9.0);
  // Removing the voxel also forgets its 9.0 health, and the query falls back to the default of
  // 5.0.
  world.apply({1, 2, {test::air_cell(CX, CY, z)}});
  EXPECT_DOUBLE_EQ(world.block_health(CX, CY, z), 5.0);
  world.apply({1, 3, {{CX, CY, z, true, 0, 9.0}}});
  // A reported health of zero on a solid voxel is not stored, so the default applies here too.
  world.apply({1, 4, {{CX, CY, z, true, 0, 0.0}}});
  EXPECT_DOUBLE_EQ(world.block_health(CX, CY, z), 5.0);
  EXPECT_DOUBLE_EQ(world.block_health(NaN, CY, z), 5.0);
}

TEST(SimpleVoxelWorld, SurfaceSpanWaterAndLayers) {
  const int wx = FIELD_ORIGIN - 5;  // open water: only the sea bed is solid
  // A second standable layer: a slab at FIELD_TOP - 6 with air above, in a
  // column whose ground stays at FIELD_TOP.
  std::vector<VoxelChange> cells = {test::solid_cell(CX, CY, FIELD_TOP - 6)};
  SimpleVoxelWorld world = loaded_world(cells);

  // vertical_span -3 is 0: only the expected support is tried.
  EXPECT_FALSE(world.surface(CX + 1, CY, STAND_Z - 1, {.vertical_span = -3}));
  EXPECT_EQ(world.surface(CX + 1, CY, STAND_Z, {.vertical_span = -3}), (SurfaceNode{CX + 1, CY, FIELD_TOP}));

  // Even a span of 8 finds nothing, because the sea bed counts as a surface only when water is
  // allowed.
  EXPECT_FALSE(world.surface(wx, CY, 236.75, {.vertical_span = 8}));
  EXPECT_EQ(world.surface(wx, CY, 235.75, {.allow_water = true}), (SurfaceNode{wx, CY, 239}));
  EXPECT_EQ(world.surface(wx, CY, 236.75, {.allow_water = true}), (SurfaceNode{wx, CY, 239}));
  // 234.75 + 2.25 = 237, two levels above the bed at 239, which a span of 0 cannot bridge.
  EXPECT_FALSE(world.surface(wx, CY, 234.75, {.vertical_span = 0, .allow_water = true}));

  // Equal distance (3) to both layers: the higher one wins.
  EXPECT_EQ(world.surface(CX, CY, FIELD_TOP - 3 - 2.25, {.vertical_span = 4}), (SurfaceNode{CX, CY, FIELD_TOP - 6}));
  // Now the expected support is FIELD_TOP - 1: one level from the ground and five from the slab,
  // so the ground wins.
  EXPECT_EQ(world.surface(CX, CY, FIELD_TOP - 1 - 2.25, {.vertical_span = 4}), (SurfaceNode{CX, CY, FIELD_TOP}));
}

TEST(SimpleVoxelWorld, TwoLayerAtlasColumnNeverTakesTheFastPath) {
  // An unedited column with a one-voxel slab at 150 over the ground, so the
  // atlas itself records two layers (primary support 150).
  Bytes bytes;
  for (int i = 0; i < test::FIELD_EDGE * test::FIELD_EDGE; ++i) {
    if (i == 0)
      test::append_vxl_column(bytes, {{0, 239, 239, 0, {test::STONE}}});
    else if (i == 10 * test::FIELD_EDGE + 10)
      test::append_vxl_column(bytes, {{2, 150, 150, 0, {test::STONE}}, {0, FIELD_TOP, FIELD_TOP, 151, {test::STONE}}});
    else
      test::append_vxl_column(bytes, {{0, FIELD_TOP, FIELD_TOP, 0, {test::STONE}}});
  }
  MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.raw_vxl = bytes;
  SimpleVoxelWorld world;
  world.load(snapshot);
  const NavigationAtlas* atlas = world.atlas();
  ASSERT_NE(atlas, nullptr);
  const auto index = static_cast<std::size_t>(CY * atlas->width + CX);
  ASSERT_EQ(atlas->layer_count[index], 2);
  ASSERT_EQ(atlas->primary_support[index], 150);
  // Within a span of 60 of both layers: the scan takes the nearer ground.
  EXPECT_EQ(world.surface(CX, CY, 190 - 2.25, {.vertical_span = 60}), (SurfaceNode{CX, CY, FIELD_TOP}));
  // Equidistant from both: the higher layer.
  EXPECT_EQ(world.surface(CX, CY, 175 - 2.25, {.vertical_span = 25}), (SurfaceNode{CX, CY, 150}));
  // A single-layer neighbour answers from the atlas.
  EXPECT_EQ(world.surface(CX + 1, CY, 190 - 2.25, {.vertical_span = 60}), (SurfaceNode{CX + 1, CY, FIELD_TOP}));
}

TEST(SimpleVoxelWorld, QueriesTreatBadCoordinatesAsOutside) {
  SimpleVoxelWorld world = loaded_world();
  const double inf = std::numeric_limits<double>::infinity();
  // Converting a double to an int it does not fit is undefined in C++, so such values have to be
  // caught before any voxel index is computed.
  for (double bad : {NaN, inf, -inf, 1e300, -1e300, 1073741825.0}) {
    EXPECT_TRUE(world.solid(bad, CY, FIELD_TOP - 1));
    EXPECT_TRUE(world.solid(CX, bad, FIELD_TOP - 1));
    EXPECT_TRUE(world.solid(CX, CY, bad));
    EXPECT_FALSE(world.surface(bad, CY, STAND_Z));
    EXPECT_FALSE(world.surface(CX, bad, STAND_Z));
    EXPECT_FALSE(world.surface(CX, CY, bad, {.vertical_span = 1000000}));
    EXPECT_FALSE(world.has_line_of_sight({CX, CY, 150}, {bad, CY, 150}));
    EXPECT_TRUE(world.route_needs_replan(0, {bad, CY, STAND_Z}, walk_east(CX, CY, 1)));
    // Only the second step is bad, which shows that the whole list is checked and not just the
    // first waypoint.
    std::vector<RouteStep> steps = walk_east(CX, CY, 2);
    steps[1].waypoint.y = bad;
    EXPECT_TRUE(world.route_needs_replan(0, {CX + 0.5, CY + 0.5, STAND_Z}, steps));
  }
  EXPECT_FALSE(world.surface(NaN, 3, 7));
  EXPECT_FALSE(world.surface(1e300, 3, 7));
  // The ground must still be found with the largest possible span; adding that span to a height
  // unclamped would overflow an int.
  EXPECT_FALSE(world.surface(CX, CY, STAND_Z, {.vertical_span = std::numeric_limits<int>::max()}) == std::nullopt);
}

TEST(SimpleVoxelWorld, LineOfSight) {
  SimpleVoxelWorld world = loaded_world({test::solid_cell(CX + 3, CY, FIELD_TOP - 2)});
  // This height falls into voxel FIELD_TOP - 2, the level of the block, so the line going east
  // runs into it while the one along y passes.
  const double eye = FIELD_TOP - 1.5;
  EXPECT_TRUE(world.has_line_of_sight({CX + 0.5, CY + 0.5, eye}, {CX + 0.5, CY + 8.5, eye}));
  EXPECT_FALSE(world.has_line_of_sight({CX + 0.5, CY + 0.5, eye}, {CX + 8.5, CY + 0.5, eye}));
  // 0.4 apart inside solid ground: n = 1, no voxel is tested.
  EXPECT_TRUE(world.has_line_of_sight({CX + 0.3, CY + 0.5, FIELD_TOP + 5.5}, {CX + 0.7, CY + 0.5, FIELD_TOP + 5.5}));
  // Leaving the map blocks.
  EXPECT_FALSE(world.has_line_of_sight({2.5, 2.5, 100}, {-3.5, 2.5, 100}));
}

TEST(SimpleVoxelWorld, ReplanLooksOnlyNearTheBodyAndTheStepsAhead) {
  SimpleVoxelWorld world;
  // The history begins at version 10; what happened before that is unknown.
  world.load(field_snapshot({}, 1, 10));
  const Vector3 body{CX + 0.5, CY + 0.5, STAND_Z};
  const auto steps = walk_east(CX, CY, 10);
  // Two columns beside the path, six columns ahead of the body in x.
  world.apply({1, 11, {test::solid_cell(CX + 6, CY + 2, FIELD_TOP - 1)}});
  // The edit is six columns from the body in x and two beside the path, outside both areas that
  // are looked at.
  EXPECT_FALSE(world.route_needs_replan(10, body, steps));
  EXPECT_TRUE(world.route_needs_replan(9, body, steps));   // below the base
  EXPECT_TRUE(world.route_needs_replan(12, body, steps));  // above the world's version
  // Without steps there is no route to keep, so a new plan is asked for.
  EXPECT_TRUE(world.route_needs_replan(10, body, {}));
  // Three beside the path but within four of the body in x and y.
  world.apply({1, 12, {test::solid_cell(CX + 4, CY + 3, FIELD_TOP - 1)}});
  EXPECT_TRUE(world.route_needs_replan(11, body, steps));
  // An edit right on the path further ahead.
  world.apply({1, 13, {test::solid_cell(CX + 9, CY, FIELD_TOP - 1)}});
  // A route planned at 12 still sees the edit stamped 13, while one planned at 13 already took it
  // into account.
  EXPECT_TRUE(world.route_needs_replan(12, body, steps));
  EXPECT_FALSE(world.route_needs_replan(13, body, steps));
}

TEST(SimpleVoxelWorld, StuckReplansAtAnySpecialStepWithoutReadingColumns) {
  SimpleVoxelWorld world;
  world.load(field_snapshot({}, 1, 10));
  // Moves the version on without touching a column, so the answers below depend on the steps and
  // the stuck flag alone.
  world.apply({1, 11, {}});
  const Vector3 body{CX + 0.5, CY + 0.5, STAND_Z};
  std::vector<RouteStep> steps = walk_east(CX, CY, 4);
  steps[1].affordance = MovementAffordance::CROUCH;
  // Crouching does not count as a special step, so being stuck is not enough by itself; the jump
  // added next is what tips it.
  EXPECT_FALSE(world.route_needs_replan(10, body, steps, true));
  steps[2].affordance = MovementAffordance::JUMP;
  EXPECT_FALSE(world.route_needs_replan(10, body, steps));
  EXPECT_TRUE(world.route_needs_replan(10, body, steps, true));
  // A breach target or blocker next to the path is read, stuck or not.
  std::vector<RouteStep> dig = walk_east(CX, CY, 1);
  dig[0].breach = BreachPlan{};
  dig[0].breach->target_cell = {CX + 1, CY + 6, FIELD_TOP - 2};
  // The edit is seven columns from the path and further still from the body, but right beside the
  // breach target at CY + 6, so only the target can trigger the replan.
  world.apply({1, 12, {test::solid_cell(CX + 1, CY + 7, FIELD_TOP - 1)}});
  EXPECT_TRUE(world.route_needs_replan(11, {CX + 0.5, CY - 3.5, STAND_Z}, dig));
}

}  // namespace
}  // namespace tf::bots
