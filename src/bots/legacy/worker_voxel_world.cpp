/*
 * Keeps one thread's copy of the map in step with the game and answers occupancy, atlas and sight
 * questions from it. load() replaces the whole state for a new map epoch, and apply() then edits
 * cells in place. The atlas is not rebuilt after an edit; touched columns are marked dirty and
 * navigation_context() declines them. The planner, the terrain rules and the tactical map read the
 * same map, so their pointers must be renewed or cleared whenever it is replaced.
 */
#include "bots/legacy/worker_voxel_world.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "bots/nav/cell_coordinates.h"
#include "bots/nav/navigation_cache.h"
#include "bots/nav/sight_line.h"

namespace tf::bots {

Logger& legacy_worker_log() {
  static Logger& logger = get_logger("bots.legacy");
  return logger;
}

namespace {

constexpr int LINE_OF_SIGHT_MAX_STEPS = 320;
constexpr std::uint32_t STORED_COLOUR_FLAG = 0x80000000U;

}  // namespace

// Both callbacks read `map_` through this object at each call, so they follow a later load()
// without being rebuilt, and report solid while there is no map.
WorkerVoxelWorld::WorkerVoxelWorld(RecastNavigatorFactory navigator_factory)
    : action_planner(VoxelTerrain([this](int x, int y, int z) { return solid(x, y, z); })),
      navigator_factory_(std::move(navigator_factory)),
      terrain_([this](int x, int y, int z) { return solid(x, y, z); }) {}

WorkerVoxelWorld::~WorkerVoxelWorld() = default;

void WorkerVoxelWorld::drop_map_state() {
  // The planner holds a plain pointer to the atlas, so it is detached before the atlas is freed.
  action_planner.attach_navigation_atlas(nullptr);
  map_.reset();
  navigator_.reset();
  atlas_.reset();
  atlas_dirty_.clear();
  built_tiles_.clear();
  dirty_tiles_.clear();
  last_affordances_.clear();
  tile_budget_ = NATIVE_TILE_BUILDS_PER_BATCH;
}

// Needs a loaded map. Only the low 24 bits of the colour are kept and the flag is added:
// 0x12345678 is stored as 0x80345678.
void WorkerVoxelWorld::set_cell(const VoxelChange& change) {
  if (change.solid)
    map_->set_point(
        change.x, change.y, change.z,
        static_cast<int>(STORED_COLOUR_FLAG | (static_cast<std::uint32_t>(change.color) & 0xFFFFFFU)));
  else
    map_->remove_point_nochecks(change.x, change.y, change.z);
}

// Each way out of this method gives `tactical` either the new map or null, because
// drop_map_state() has freed the map it pointed to.
void WorkerVoxelWorld::load(const MapSnapshot& snapshot) {
  map_epoch_ = snapshot.map_epoch;
  topology_version_ = snapshot.topology_version;
  drop_map_state();

  Bytes raw;
  try {
    raw = map_snapshot_vxl_bytes(snapshot);
  } catch (const std::exception& error) {
    legacy_worker_log().error("AI worker could not decode navigation VXL: {}", error.what());
    tactical.attach(nullptr);
    return;
  }
  if (raw.empty()) {
    tactical.attach(nullptr);
    return;
  }
  try {
    map_ = std::make_unique<CompactVoxelMap>(raw);
    // The edits go in before the atlas is built, so the atlas already covers them and no column
    // starts out dirty.
    for (const VoxelChange& change : snapshot.changed_cells) set_cell(change);
    // An edited map is not the one a cache file describes.
    const bool unedited = snapshot.changed_cells.empty();
    atlas_ = std::make_unique<NavigationAtlas>(
        load_or_build_atlas(*map_, raw, unedited ? snapshot.map_name : std::string{},
                            unedited ? snapshot.map_directory : std::string{})
            .first);
    action_planner.attach_navigation_atlas(atlas_.get());
    create_native_navigator();
  } catch (const std::exception& error) {
    legacy_worker_log().error("AI worker could not load navigation VXL: {}", error.what());
    // A failure halfway leaves no partly loaded state: the planner lets go of the atlas first,
    // then map, atlas and navigator are dropped and solid() reports every cell as solid.
    action_planner.attach_navigation_atlas(nullptr);
    map_.reset();
    atlas_.reset();
    navigator_.reset();
  }
  tactical.attach(map_.get());
}

void WorkerVoxelWorld::mark_atlas_dirty(int x, int y) {
  // One byte per column, allocated at the first edit; an empty vector means that no column is
  // dirty.
  if (atlas_dirty_.empty()) atlas_dirty_.assign(static_cast<std::size_t>(MAP_X) * MAP_Y, 0);
  atlas_dirty_[static_cast<std::size_t>(y * MAP_X + x)] = 1;
}

void WorkerVoxelWorld::apply(const WorldDelta& delta) {
  // Changes for another epoch or from an older version are ignored; an equal version is still
  // applied.
  if (delta.map_epoch != map_epoch_ || delta.topology_version < topology_version_) return;
  std::vector<std::pair<int, int>> columns;
  std::set<std::pair<int, int>> seen;
  for (const VoxelChange& change : delta.changed_cells) {
    if (change.x < 0 || change.y < 0 || change.x >= MAP_X || change.y >= MAP_Y) continue;
    if (seen.insert({change.x, change.y}).second) columns.emplace_back(change.x, change.y);
  }
  for (const auto& [x, y] : columns) mark_atlas_dirty(x, y);
  action_planner.invalidate_water_routes(columns);
  if (map_ != nullptr) {
    for (const VoxelChange& change : delta.changed_cells) {
      if (!CompactVoxelMap::in_map(change.x, change.y, change.z)) continue;
      set_cell(change);
      const int tile_x = change.x / NATIVE_TILE_SIZE;
      const int tile_y = change.y / NATIVE_TILE_SIZE;
      // Neighbouring tiles are marked too, cut off at the map's edge. An edit at x 40, y 5 lies in
      // tile (1, 0) and marks x 0 to 2 and y 0 to 1, six tiles.
      for (int ty = std::max(0, tile_y - 1); ty <= std::min(NATIVE_TILES_PER_SIDE - 1, tile_y + 1); ++ty)
        for (int tx = std::max(0, tile_x - 1); tx <= std::min(NATIVE_TILES_PER_SIDE - 1, tile_x + 1); ++tx)
          dirty_tiles_.insert({tx, ty});
      tactical.mark_dirty(change.x, change.y);
    }
  }
  topology_version_ = delta.topology_version;
}

bool WorkerVoxelWorld::solid(int x, int y, int z) const {
  if (map_ == nullptr || !CompactVoxelMap::in_map(x, y, z)) return true;
  return map_->get_solid_in_map(x, y, z);
}

std::optional<NavigationContext> WorkerVoxelWorld::navigation_context(const Vector3& point) const {
  if (!atlas_) return std::nullopt;
  const std::optional<int> x = cell_floored(point.x);
  const std::optional<int> y = cell_floored(point.y);
  const std::optional<int> support = expected_support_z(point.z);
  if (!x || !y || !support || *x < 0 || *y < 0 || *x >= MAP_X || *y >= MAP_Y) return std::nullopt;
  if (atlas_dirty(*x, *y)) return std::nullopt;
  return atlas_->context(*x, *y, *support);
}

bool WorkerVoxelWorld::has_line_of_sight(const Vector3& origin, const Vector3& target) const {
  // Without a map every cell counts as solid, so nothing can be seen.
  if (map_ == nullptr) return false;
  return half_block_samples_clear(origin, target, LINE_OF_SIGHT_MAX_STEPS,
                                  [this](int x, int y, int z) { return solid(x, y, z); });
}

}  // namespace tf::bots
