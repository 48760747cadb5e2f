/*
 * Exercises the worker's copy of the voxel world: a snapshot is loaded, deltas edit it, and probes
 * answer questions about sight, cover, bridges, drops and escapes around a body. A load replaces
 * the map, the epoch and the version, and later deltas count only if they fit that epoch and are
 * not older. Without a readable map every cell tested here is solid and the probes find nothing.
 * Most tests draw their obstacles as changed cells on a flat field, where smaller z is higher and
 * the surface cell is FIELD_TOP.
 */
#include "bots/legacy/worker_voxel_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../nav/world_fixtures.h"
#include "bots/nav/navigation_cache.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

using test::dig_pit;
using test::field_snapshot;
using test::FIELD_TOP;
using test::set_ground;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The body's z lies 2.25 above its support; as z grows downward, that is a subtraction. A support
// of 200 gives 197.75.
Vector3 on_field(double x, double y, int support = FIELD_TOP) {
  return {x, y, support - 2.25};
}

// A world over the flat field with extra cells drawn as snapshot changes.
class LoadedWorld {
 public:
  // Loads in the constructor, so a test body starts with a ready world. Without arguments it is
  // the plain field.
  explicit LoadedWorld(std::vector<VoxelChange> cells = {}) { world.load(field_snapshot(std::move(cells))); }
  WorkerVoxelWorld world;
};

TEST(WorkerVoxelWorldTest, BeforeASnapshotEverythingFailsClosed) {
  WorkerVoxelWorld world;
  EXPECT_FALSE(world.ready());
  EXPECT_EQ(world.map_epoch(), -1);
  EXPECT_EQ(world.topology_version(), -1);
  // The cells include both ends of the map and one outside it, so an unknown map reads as solid
  // wherever it is asked.
  for (const VoxelCoordinate& cell : {VoxelCoordinate{0, 0, 0}, {250, 250, 100}, {511, 511, 239}, {-1, 0, 0}})
    EXPECT_TRUE(world.solid(cell.x, cell.y, cell.z));
  EXPECT_FALSE(world.has_line_of_sight({10, 10, 10}, {20, 20, 10}));
  EXPECT_EQ(world.cover_direction(on_field(250.5, 250.5), {260, 250, 190}), (Vector3{}));
  EXPECT_FALSE(world.emergency_drop(on_field(250.5, 250.5)));
  EXPECT_FALSE(world.navigation_context(on_field(250.5, 250.5)));
  EXPECT_EQ(world.next_path_direction(on_field(250.5, 250.5), on_field(260.5, 250.5)), (Vector3{}));
  EXPECT_EQ(world.native_tile_count(), 0);
  EXPECT_EQ(world.tactical.pending_cells(), 0);
}

TEST(WorkerVoxelWorldTest, LoadsTheSnapshotWithItsChangedCells) {
  // One block added on top of the surface and one surface cell removed, so both kinds of change
  // are seen to reach the map.
  std::vector<VoxelChange> cells{{250, 250, FIELD_TOP - 1, true, 0xFF00FF}, {251, 250, FIELD_TOP, false}};
  LoadedWorld loaded(cells);
  const WorkerVoxelWorld& world = loaded.world;
  ASSERT_TRUE(world.ready());
  EXPECT_EQ(world.map_epoch(), 1);
  EXPECT_TRUE(world.solid(250, 250, FIELD_TOP - 1));
  EXPECT_FALSE(world.solid(251, 250, FIELD_TOP));
  EXPECT_FALSE(world.solid(200, 200, FIELD_TOP - 1));
  EXPECT_TRUE(world.solid(200, 200, FIELD_TOP));
  // One below the lowest row, 239. It counts as solid here, whereas CompactVoxelMap::get_solid
  // answers false for the same z.
  EXPECT_TRUE(world.solid(200, 200, 240));
  EXPECT_EQ(world.tactical.pending_cells(), 1024);
  const std::optional<NavigationContext> context = world.navigation_context(on_field(200.5, 200.5));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->support_z, FIELD_TOP);
  EXPECT_FALSE(context->water);
  EXPECT_FALSE(world.navigation_context({NaN, 200.5, 197.75}));
}

TEST(WorkerVoxelWorldTest, ChangedCellsBypassTheCacheFile) {
  tf::test::TempRoot root;
  // A cache that matches the field's bytes but describes open sea.
  const NavigationAtlas sea = NavigationAtlas::from_vxl(CompactVoxelMap(test::open_sea_vxl()));
  // Stored under the digest of the flat field, so the file is accepted for that map although its
  // content is wrong. Whether the context reports water then tells which source the atlas came
  // from.
  sea.write_cache(cache_path(root.path(), "arena"), source_digest(test::flat_field_vxl()));

  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited);
    MapSnapshot snapshot = field_snapshot();
    snapshot.map_name = "arena";
    snapshot.map_directory = root.path().string();
    // Far from the column queried below: a single changed cell anywhere is enough to make the
    // whole file unusable, because it describes the map without the edit.
    if (edited) snapshot.changed_cells.push_back({10, 10, 100, true});
    WorkerVoxelWorld world;
    world.load(snapshot);
    const std::optional<NavigationContext> context = world.navigation_context(on_field(250.5, 250.5));
    ASSERT_TRUE(context);
    // Water means the cache file was read; dry ground means the atlas was built from the edited
    // map.
    EXPECT_EQ(context->water, !edited);
  }
}

TEST(WorkerVoxelWorldTest, SnapshotsThatCannotBeReadLeaveNoMap) {
  struct Case {
    const char* name;
    MapSnapshot snapshot;
    const char* message;
  } cases[] = {
      {"no bytes", {}, nullptr},
      {"corrupt compressed bytes", {}, "AI worker could not decode navigation VXL"},
      {"malformed map", {}, "AI worker could not load navigation VXL"},
  };
  // Too short to decode to the 100 bytes claimed, so this case fails while decompressing. The raw
  // bytes of the next case skip that stage and fail in the map parser, which logs a different
  // message.
  cases[1].snapshot.compressed_vxl = {1, 2, 3, 4};
  cases[1].snapshot.raw_vxl_size = 100;
  cases[2].snapshot.raw_vxl = {1, 2, 3};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.snapshot.map_epoch = 4;
    c.snapshot.topology_version = 9;
    // Made anew for each case, before the load, so that the count covers this case's messages
    // alone.
    tf::test::LogCapture log;
    // Starts from a good map, so a failed load has to drop the old one and not merely leave an
    // empty world empty.
    LoadedWorld loaded;
    WorkerVoxelWorld& world = loaded.world;
    world.load(c.snapshot);
    EXPECT_FALSE(world.ready());
    EXPECT_FALSE(world.navigation_atlas());
    // The epoch and version are taken over even though the map is not.
    EXPECT_EQ(world.map_epoch(), 4);
    EXPECT_EQ(world.topology_version(), 9);
    EXPECT_TRUE(world.solid(250, 250, 100));
    EXPECT_EQ(world.tactical.pending_cells(), 0);
    if (c.message)
      EXPECT_EQ(log.count(c.message), 1U);
    else
      EXPECT_FALSE(log.contains("navigation VXL"));
  }
}

TEST(WorkerVoxelWorldTest, DeltasFollowTheEpochAndVersion) {
  LoadedWorld loaded;
  WorkerVoxelWorld& world = loaded.world;
  // Each delta sets a single block on top of the field in its own column, so the solid checks
  // below show exactly which deltas were applied.
  const auto delta = [](std::int64_t epoch, std::int64_t version, int x) {
    return WorldDelta{epoch, version, {{x, 250, FIELD_TOP - 1, true}}};
  };
  world.apply(delta(1, 3, 240));
  world.apply(delta(2, 4, 241));  // another map
  world.apply(delta(1, 2, 242));  // older
  world.apply(delta(1, 3, 243));  // the same version still applies
  EXPECT_TRUE(world.solid(240, 250, FIELD_TOP - 1));
  EXPECT_FALSE(world.solid(241, 250, FIELD_TOP - 1));
  EXPECT_FALSE(world.solid(242, 250, FIELD_TOP - 1));
  EXPECT_TRUE(world.solid(243, 250, FIELD_TOP - 1));
  EXPECT_EQ(world.topology_version(), 3);
  EXPECT_EQ(world.tactical.pending_cells(), 1024);  // nothing rebuilt yet

  // Without a map a delta still advances the version and disables the
  // atlas's water flow on its columns.
  WorkerVoxelWorld empty;
  MapSnapshot no_map;
  // Matches the epoch of the delta below, which would otherwise be ignored as belonging to another
  // map.
  no_map.map_epoch = 1;
  empty.load(no_map);
  empty.apply(delta(1, 5, 100));
  EXPECT_EQ(empty.topology_version(), 5);
  EXPECT_TRUE(empty.action_planner.is_atlas_disabled(100, 250));
}

TEST(WorkerVoxelWorldTest, EditsDirtyNativeTilesAndTheAtlasColumn) {
  LoadedWorld loaded;
  WorkerVoxelWorld& world = loaded.world;
  world.apply({1, 1, {{0, 0, 100, true}}});
  // An edit dirties its own tile and the eight around it. At the corner of the map just four of
  // those nine exist.
  EXPECT_EQ(world.dirty_tiles(), (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  // Column (163, 190) lies in tile (5, 5), as tiles are 32 columns wide. Its block covers tiles 4
  // to 6 on both axes and shares none with the corner's four, hence 4 + 9.
  world.apply({1, 2, {{5 * 32 + 3, 5 * 32 + 30, 100, true}}});
  EXPECT_EQ(world.dirty_tiles().size(), 4U + 9U);
  EXPECT_TRUE(world.dirty_tiles().contains({6, 6}));
  EXPECT_FALSE(world.dirty_tiles().contains({7, 5}));

  // An edited column stays out of the atlas for the rest of the epoch.
  ASSERT_TRUE(world.navigation_context(on_field(250.5, 250.5)));
  world.apply({1, 3, {{250, 250, FIELD_TOP - 1, true}}});
  // Puts the column back as it was. The terrain matches the atlas again, yet the column still has
  // no context until the next load.
  world.apply({1, 4, {{250, 250, FIELD_TOP - 1, false}}});
  EXPECT_FALSE(world.navigation_context(on_field(250.5, 250.5)));
  EXPECT_TRUE(world.navigation_context(on_field(251.5, 250.5)));
  world.load(field_snapshot());
  EXPECT_TRUE(world.navigation_context(on_field(250.5, 250.5)));
  EXPECT_TRUE(world.dirty_tiles().empty());
}

TEST(WorkerVoxelWorldTest, LineOfSightSamplesTheSegmentBetweenItsEnds) {
  std::vector<VoxelChange> wall;
  // A pillar one column wide, so the row beside it at y = 251 stays open.
  for (int z = 190; z < FIELD_TOP; ++z) wall.push_back({255, 250, z, true});
  LoadedWorld loaded(wall);
  const WorkerVoxelWorld& world = loaded.world;
  // Inside the ground, 0.5 apart: one step, nothing tested.
  EXPECT_TRUE(world.has_line_of_sight({250.5, 250.5, 210.0}, {251.0, 250.5, 210.0}));
  EXPECT_TRUE(world.has_line_of_sight({250.5, 250.5, 210.0}, {250.5, 250.5, 210.0}));
  // At 1.5 apart there are samples between the ends, and these hit the ground.
  EXPECT_FALSE(world.has_line_of_sight({250.5, 250.5, 210.0}, {252.0, 250.5, 210.0}));
  EXPECT_FALSE(world.has_line_of_sight({250.5, 250.5, 196.0}, {260.5, 250.5, 196.0}));
  EXPECT_TRUE(world.has_line_of_sight({250.5, 251.5, 196.0}, {260.5, 251.5, 196.0}));
  // The target's own cell may be solid.
  EXPECT_TRUE(world.has_line_of_sight({250.5, 250.5, 196.0}, {255.2, 250.5, 196.0}));
  // A long slanted line that stays high above the field, so nothing along its samples is solid.
  EXPECT_TRUE(world.has_line_of_sight({180.5, 181.5, 150.0}, {330.5, 330.5, 100.0}));
  EXPECT_FALSE(world.has_line_of_sight({250.5, 250.5, 196.0}, {NaN, 250.5, 196.0}));
}

TEST(WorkerVoxelWorldTest, ProbesAheadOfTheBody) {
  // In this file north means larger y, so the pit at y = 251 is north of the body.
  std::vector<VoxelChange> cells;
  cells.push_back({251, 250, FIELD_TOP - 2, true});  // head-high block east
  dig_pit(cells, 250, 251);                          // a pit north
  cells.push_back({250, 250, FIELD_TOP - 5, true});  // a roof three cells over the head
  LoadedWorld loaded(cells);
  const WorkerVoxelWorld& world = loaded.world;
  const Vector3 body = on_field(250.5, 250.5);
  EXPECT_EQ(world.blocking_cell(body, {1, 0, 0}), (VoxelCoordinate{251, 250, FIELD_TOP - 2}));
  EXPECT_FALSE(world.blocking_cell(body, {-1, 0, 0}));
  EXPECT_FALSE(world.blocking_cell(body, {0, 0, 0}));
  // The cell to fill is level with the surface the body stands on, so the new block continues the
  // floor over the pit.
  EXPECT_EQ(world.bridge_cell(body, {0, 1, 0}), (VoxelCoordinate{250, 251, FIELD_TOP}));
  EXPECT_FALSE(world.bridge_cell(body, {0, -1, 0}));
  EXPECT_EQ(world.overhead_block(body), (VoxelCoordinate{250, 250, FIELD_TOP - 5}));
  EXPECT_FALSE(world.overhead_block(on_field(240.5, 240.5)));
  // The cell directly on top of the body's own support, to be filled while the body is in the air
  // above it.
  EXPECT_EQ(world.jump_build_cell(on_field(240.5, 240.5)), (VoxelCoordinate{240, 240, FIELD_TOP - 1}));
  EXPECT_FALSE(world.jump_build_cell(on_field(250.5, 251.5)));  // over the pit: no support
  EXPECT_FALSE(world.jump_build_cell({250.5, 250.5, 0.0}));
}

TEST(WorkerVoxelWorldTest, WaterBridgeLinesSpanGapsOfTwoToEightCells) {
  struct Case {
    int gap;
    int max_cells;
    int expected;  // 0: no line
  } cases[] = {{1, 6, 0}, {6, 6, 6}, {10, 20, 8}, {10, 3, 3}};
  // A gap of 1 is too short for a line. A gap of 10 is cut to 8 by the fixed limit, or to 3 when
  // the caller allows no more.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    std::vector<VoxelChange> cells;
    for (int d = 1; d <= c.gap; ++d) dig_pit(cells, 250 + d, 250);
    LoadedWorld loaded(cells);
    // The direction is mostly east, and the line follows that main axis alone: y stays 250 despite
    // the 0.4 sideways part.
    const std::optional<CellLine> line =
        loaded.world.water_bridge_line(on_field(250.5, 250.5), {1, 0.4, 0}, c.max_cells);
    ASSERT_EQ(line.has_value(), c.expected > 0);
    if (!line) continue;
    EXPECT_EQ(line->first, (VoxelCoordinate{251, 250, FIELD_TOP}));
    EXPECT_EQ(line->second, (VoxelCoordinate{250 + c.expected, 250, FIELD_TOP}));
  }
}

TEST(WorkerVoxelWorldTest, NarrowBridgeShoulderPrefersTheBodysSide) {
  struct Case {
    const char* name;
    bool pit_north;
    bool pit_south;
    double body_y;
    std::optional<int> shoulder_y;
  } cases[] = {
      {"offset north", true, true, 250.7, 251},
      {"offset south", true, true, 250.3, 249},
      {"north is ground", false, true, 250.7, 249},
      {"no gap beside", false, false, 250.7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VoxelChange> cells;
    // The row y = 250 is left standing as the narrow bridge, with pits ten columns long on one
    // side or both.
    for (int x = 251; x <= 260; ++x) {
      if (c.pit_north) dig_pit(cells, x, 251);
      if (c.pit_south) dig_pit(cells, x, 249);
    }
    LoadedWorld loaded(cells);
    // The body's offset from the centre of its row, 250.5, picks the side tried first: 250.7 leans
    // to row 251 and 250.3 to row 249. If there is ground on that side, the other one is used.
    const std::optional<CellLine> line =
        loaded.world.narrow_bridge_shoulder_line(on_field(250.5, c.body_y), {1, 0, 0});
    ASSERT_EQ(line.has_value(), c.shoulder_y.has_value());
    if (!line) continue;
    EXPECT_EQ(line->first, (VoxelCoordinate{251, *c.shoulder_y, FIELD_TOP}));
    // Six cells from 251 to 256, although the pits run on to 260.
    EXPECT_EQ(line->second, (VoxelCoordinate{256, *c.shoulder_y, FIELD_TOP}));
  }
}

// Each case lowers the ground beside the body by raising its z. A drop of three is too small to
// count, one of six counts, and a column open down to 239 is refused as water however deep it is.
// Of drops of nine and six cells the smaller wins, even though it lies on the other side.
TEST(WorkerVoxelWorldTest, EmergencyDropFallsFiveCellsOrMoreAndNeverIntoWater) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> tops;  // east, west neighbour tops (0: unchanged)
    std::optional<Vector3> direction;
    int landing = 0;
  } cases[] = {
      {"level ground", {{0, 0}}, {}},
      {"a three-cell step", {{FIELD_TOP + 3, 0}}, {}},
      {"a pit down to the sea bed", {{239, 0}}, {}},
      {"six cells east", {{FIELD_TOP + 6, 0}}, Vector3{1, 0, 0}, FIELD_TOP + 6},
      {"the shallower of two", {{FIELD_TOP + 9, FIELD_TOP + 6}}, Vector3{-1, 0, 0}, FIELD_TOP + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VoxelChange> cells;
    const auto [east, west] = c.tops.front();
    // The value 239 asks for a pit down to the sea bed, which has its own helper; other values are
    // plain ground heights.
    if (east == 239)
      dig_pit(cells, 251, 250);
    else if (east > 0)
      set_ground(cells, 251, 250, east);
    if (west > 0) set_ground(cells, 249, 250, west);
    LoadedWorld loaded(cells);
    const std::optional<EmergencyDrop> drop = loaded.world.emergency_drop(on_field(250.5, 250.5));
    ASSERT_EQ(drop.has_value(), c.direction.has_value());
    if (!drop) continue;
    EXPECT_EQ(drop->direction, *c.direction);
    // The landing is a body position, not a cell: one column over and 2.25 above the new support.
    EXPECT_EQ(drop->landing, on_field(250.5 + c.direction->x, 250.5, c.landing));
  }
}

TEST(WorkerVoxelWorldTest, PositionsWithoutACellAreOutsideTheMap) {
  std::vector<VoxelChange> cells;
  // Gives the valid position at the end of the test a drop to find, so the empty answers before it
  // come from the bad coordinates and not from the terrain.
  set_ground(cells, 251, 250, FIELD_TOP + 6);
  LoadedWorld loaded(cells);
  const WorkerVoxelWorld& world = loaded.world;
  const Vector3 threat{270.5, 250.5, 196.0};
  // Converting NaN or 1e300 to an int is undefined in C++, so each probe has to turn such
  // positions away before it computes a cell.
  for (const Vector3& body : {Vector3{NaN, 250.5, 197.75}, Vector3{250.5, NaN, 197.75},
                              Vector3{250.5, 250.5, NaN}, Vector3{1e300, 250.5, 197.75}}) {
    EXPECT_FALSE(world.emergency_drop(body));
    EXPECT_FALSE(world.hole_escape(body, {1, 0, 0}));
    EXPECT_FALSE(world.blocking_cell(body, {1, 0, 0}));
    EXPECT_FALSE(world.bridge_cell(body, {1, 0, 0}));
    EXPECT_FALSE(world.water_bridge_line(body, {1, 0, 0}));
    EXPECT_FALSE(world.overhead_block(body));
    EXPECT_FALSE(world.jump_build_cell(body));
    EXPECT_EQ(world.cover_direction(body, threat), (Vector3{}));
    EXPECT_FALSE(world.cover_build_line(body, threat));
  }
  EXPECT_TRUE(world.emergency_drop(on_field(250.5, 250.5)));
  // The threat's position is held to the same rule as the body's.
  EXPECT_FALSE(world.cover_build_cell(on_field(250.5, 250.5), {NaN, 250.5, 196.0}));
}

TEST(WorkerVoxelWorldTest, HoleEscapePrefersCloseLowRimsTowardTheGoal) {
  std::vector<VoxelChange> cells;
  set_ground(cells, 250, 250, FIELD_TOP + 3);  // the body stands three cells down
  LoadedWorld loaded(cells);
  const WorkerVoxelWorld& world = loaded.world;
  const Vector3 body = on_field(250.5, 250.5, FIELD_TOP + 3);
  // All four rims are equally near and equally high, and without a goal direction the tie goes to
  // east.
  const std::optional<HoleEscape> any = world.hole_escape(body, {});
  ASSERT_TRUE(any);
  EXPECT_EQ(any->direction, (Vector3{1, 0, 0}));
  EXPECT_EQ(any->rise, 3);
  // The goal points mainly along y, which breaks the tie in favour of north.
  const std::optional<HoleEscape> north = world.hole_escape(body, {0.1, 2, 0});
  ASSERT_TRUE(north);
  EXPECT_EQ(north->direction, (Vector3{0, 1, 0}));
  EXPECT_FALSE(world.hole_escape(on_field(240.5, 240.5), {1, 0, 0}));  // no rim above the body
}

TEST(WorkerVoxelWorldTest, CoverProbesAgainstAThreat) {
  std::vector<VoxelChange> wall;
  for (int y = 248; y <= 252; ++y)
    for (int z = 185; z < FIELD_TOP; ++z) wall.push_back({253, y, z, true});
  LoadedWorld loaded(wall);
  const WorkerVoxelWorld& world = loaded.world;
  const Vector3 body = on_field(250.5, 250.5);
  const Vector3 threat{270.5, 250.5, 196.0};
  // Hidden columns 3 blocks out: the wall's shadow, nearest first and then
  // farthest from the threat; of the two best, the first bearing (135 degrees).
  const Vector3 cover = world.cover_direction(body, threat);
  EXPECT_NEAR(cover.x, -std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(cover.y, std::sqrt(0.5), 1e-12);
  // The chosen column itself: 3 blocks at 135 degrees move the body by about 2.12 on each axis,
  // from 250.5 to 248.38 and 252.62, which is cell (248, 252).
  EXPECT_FALSE(world.has_line_of_sight({248.5, 252.5, FIELD_TOP - 2.25}, threat));
  LoadedWorld open;
  EXPECT_EQ(open.world.cover_direction(body, threat), (Vector3{}));

  EXPECT_EQ(open.world.cover_build_cell(body, threat), (VoxelCoordinate{251, 250, FIELD_TOP - 1}));
  // A threat at the body's own position gives no direction to build in.
  EXPECT_FALSE(open.world.cover_build_cell(body, body));
  // A five-cell wall 1.85 ahead in the lower row, across the line to the threat.
  EXPECT_EQ(open.world.cover_build_line(body, threat),
            (CellLine{{252, 248, FIELD_TOP - 1}, {252, 252, FIELD_TOP - 1}}));
  // The threat now lies along y, so the wall runs along x. Its row is 250.5 - 1.85 = 248.65, cell
  // 248; towards the eastern threat it was 252.35, cell 252.
  EXPECT_EQ(open.world.cover_build_line(body, {250.5, 230.5, 196.0}),
            (CellLine{{248, 248, FIELD_TOP - 1}, {252, 248, FIELD_TOP - 1}}));
  // One cell in the way: the 3-cell wall of the same row.
  LoadedWorld blocked({{252, 248, FIELD_TOP - 1, true}});
  EXPECT_EQ(blocked.world.cover_build_line(body, threat),
            (CellLine{{252, 249, FIELD_TOP - 1}, {252, 251, FIELD_TOP - 1}}));
}

}  // namespace
}  // namespace tf::bots
