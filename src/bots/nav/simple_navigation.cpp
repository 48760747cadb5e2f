/*
 * Keeps one worker's collision world in step with map snapshots and deltas, and answers support,
 * sight and replan questions from it. load replaces the map-scoped state and sets the version from
 * which edits are tracked; apply then stamps each edited column with the delta's version before
 * writing the voxels. route_needs_replan compares those stamps with the version a route was
 * planned at, so it never has to look at voxels. Surface queries use the atlas where a column is
 * unedited and scan the voxels otherwise. begin_planning and end_planning bracket one bot's
 * decision, and planning_available in between asks the budget on that bot's behalf.
 */
#include "bots/nav/simple_navigation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "bots/nav/navigation_cache.h"
#include "bots/nav/route_search.h"
#include "bots/nav/sight_line.h"

namespace tf::bots {

namespace {

// Keys are unique only for cells inside the map, so callers check in_map first; a z outside the
// range would run into the next column's keys.
std::uint32_t nav_cell_key(int x, int y, int z) {
  return static_cast<std::uint32_t>((y * MAP_SIZE + x) * MAP_HEIGHT + z);
}

bool nav_column_in_map(int x, int y) { return x >= 0 && y >= 0 && x < MAP_SIZE && y < MAP_SIZE; }

// Edits further ahead than this many steps do not cause a replan until the body has moved closer
// to them.
constexpr std::size_t NAV_REPLAN_STEPS = 64;
// At half-block spacing 384 steps cover 192 blocks; a ray of 384 blocks is sampled only once per
// block.
constexpr int NAV_SIGHT_MAX_STEPS = 384;

}  // namespace

// A stamp of -1 means no delta has touched the column since the load, and it never counts as newer
// than a valid version.
SimpleVoxelWorld::SimpleVoxelWorld(std::optional<PlanningBudget> planning_budget)
    : column_stamps_(MAP_AREA, -1), planning_budget_(std::move(planning_budget)) {}

// Defined here because the header only forward-declares RouteSearchArena, and its unique_ptr needs
// the complete type to delete it.
SimpleVoxelWorld::~SimpleVoxelWorld() = default;
SimpleVoxelWorld::SimpleVoxelWorld(SimpleVoxelWorld&&) noexcept = default;
SimpleVoxelWorld& SimpleVoxelWorld::operator=(SimpleVoxelWorld&&) noexcept = default;

void SimpleVoxelWorld::load(const MapSnapshot& snapshot) {
  map_epoch_ = snapshot.map_epoch;
  topology_version_ = snapshot.topology_version;
  std::fill(column_stamps_.begin(), column_stamps_.end(), -1);
  // Stamps can only vouch for routes planned at this version or later, because edits before it are
  // not recorded in them.
  column_version_base_ = snapshot.topology_version;
  column_version_latest_ = snapshot.topology_version;

  set_prefab_geometry(snapshot.prefab_geometry);

  // The old map goes before the new bytes are decoded, so an exception from the decoding cannot
  // leave the previous map in use.
  map_.reset();
  atlas_.reset();
  dirty_.clear();
  cell_health_.clear();
  corridor_supports_.clear();

  end_planning();
  planning_job_.reset();
  if (planning_budget_) planning_budget_->reset();

  const Bytes raw = map_snapshot_vxl_bytes(snapshot);
  if (raw.empty()) return;
  auto map = std::make_unique<CompactVoxelMap>(raw);
  map_ = std::move(map);
  // These cells become dirty but get no stamp, since the version base above already includes them.
  for (const VoxelChange& change : snapshot.changed_cells) record_change(change);

  const bool unedited = snapshot.changed_cells.empty();
  try {
    atlas_ = load_or_build_atlas(*map_, raw, unedited ? snapshot.map_name : std::string{},
                                 unedited ? snapshot.map_directory : std::string{})
                 .first;
  } catch (const std::exception&) {
    // Everything that does not need the atlas keeps working; surface scans.
    atlas_.reset();
  }
}

// When two entries share a name, the later one wins.
void SimpleVoxelWorld::set_prefab_geometry(const std::vector<PrefabGeometry>& geometry) {
  prefab_geometry_.clear();
  for (const PrefabGeometry& prefab : geometry) prefab_geometry_.insert_or_assign(prefab.name, prefab);
}

// Needs a map; both callers make sure of it. Health is kept only for a solid cell with a positive
// value, and any other change erases the entry, so block_health falls back to the default.
void SimpleVoxelWorld::record_change(const VoxelChange& change) {
  if (!CompactVoxelMap::in_map(change.x, change.y, change.z)) return;
  map_->set_solid(change.x, change.y, change.z, change.solid);
  const std::uint32_t key = nav_cell_key(change.x, change.y, change.z);
  if (change.solid && change.health > 0.0)
    cell_health_.insert_or_assign(key, change.health);
  else
    cell_health_.erase(key);
  // A dirty column stays dirty until the next load, which keeps surface_cell from using its atlas
  // entry.
  if (dirty_.empty()) dirty_.assign(MAP_AREA, 0);
  dirty_[static_cast<std::size_t>(change.y * MAP_SIZE + change.x)] = 1;
}

void SimpleVoxelWorld::apply(const WorldDelta& delta) {
  // A delta of the same version is still applied; only older ones and those of another map epoch
  // are dropped.
  if (delta.map_epoch != map_epoch_ || delta.topology_version < topology_version_) return;
  if (column_version_latest_ != topology_version_) column_version_base_ = -1;
  // A base of -1 makes every later route check ask for a new plan, and only a load sets a usable
  // base again.
  if (delta.topology_version < 0) {
    column_version_base_ = -1;
  } else {
    // If a delta of version 9 touches a column, a route planned at 7 sees 9 > 7 and is replanned,
    // while one planned at 9 is kept.
    for (const VoxelChange& change : delta.changed_cells) {
      if (nav_column_in_map(change.x, change.y))
        column_stamps_[static_cast<std::size_t>(change.y * MAP_SIZE + change.x)] = delta.topology_version;
      else
        column_version_base_ = -1;
    }
  }
  if (map_ != nullptr) {
    // All voxels are written before the first support is refreshed, so each refresh runs against
    // the complete delta.
    for (const VoxelChange& change : delta.changed_cells) record_change(change);
    for (const VoxelChange& change : delta.changed_cells) refresh_corridor_support(change.x, change.y);
  }
  topology_version_ = delta.topology_version;
  column_version_latest_ = delta.topology_version;
}

double SimpleVoxelWorld::block_health(double x, double y, double z) const {
  const std::optional<int> cx = cell_truncated(x);
  const std::optional<int> cy = cell_truncated(y);
  const std::optional<int> cz = cell_truncated(z);
  if (cx && cy && cz && CompactVoxelMap::in_map(*cx, *cy, *cz)) {
    const auto it = cell_health_.find(nav_cell_key(*cx, *cy, *cz));
    if (it != cell_health_.end()) return it->second;
  }
  return NAV_MAP_BLOCK_HEALTH;
}

std::optional<SurfaceNode> SimpleVoxelWorld::surface(double x, double y, double player_z,
                                                     const SurfaceQuery& query) const {
  const std::optional<int> cx = cell_truncated(x);
  const std::optional<int> cy = cell_truncated(y);
  if (!cx || !cy) return std::nullopt;
  return surface_cell(*cx, *cy, player_z, query);
}

// Tries open water, then the atlas, then a voxel scan outward from the expected support.
std::optional<SurfaceNode> SimpleVoxelWorld::surface_cell(int x, int y, double player_z,
                                                          const SurfaceQuery& query) const {
  if (!nav_column_in_map(x, y)) return std::nullopt;
  const std::optional<int> expected_or = expected_support_z(player_z);
  if (!expected_or) return std::nullopt;
  const int expected = *expected_or;
  const int span = std::max(0, query.vertical_span);
  // The vertical span plays no part here. Without a map solid_cell answers solid, so this case
  // cannot be taken then.
  if (query.allow_water && expected >= Z_ABOVE_WATERPLANE && !solid_cell(x, y, Z_ABOVE_WATERPLANE) &&
      !solid_cell(x, y, Z_ABOVE_WATERPLANE - 1))
    return SurfaceNode{x, y, WATER_SUPPORT_Z};
  if (map_ == nullptr) return std::nullopt;

  // The atlas answers only for columns with a single layer; with several, the primary support need
  // not be the one nearest to the body.
  if (atlas_ && query.clearance == 2 && x < atlas_->width && y < atlas_->height && !column_dirty(x, y)) {
    const auto index = static_cast<std::size_t>(y * atlas_->width + x);
    const int primary = atlas_->primary_support[index];
    if (primary != NO_SUPPORT && atlas_->layer_count[index] == 1 &&
        std::abs(static_cast<std::int64_t>(primary) - expected) <= span &&
        (query.allow_water || (atlas_->flags[index] & ColumnFlag::WATER) == 0))
      return SurfaceNode{x, y, primary};
  }

  // Nearest to expected first, the higher (smaller z) on a tie. In 64-bit so
  // that a far-off expected support or a wide span cannot overflow, and only
  // over the z that exist.
  const std::int64_t clearance = std::max(0, query.clearance);
  const std::int64_t wanted = expected;
  // Starting at the clearance keeps the look upward from reaching a negative z. Expected 60 with
  // span 4 and clearance 2 gives 56 to 64, tried as 60, 59, 61, 58, 62 and so on.
  const std::int64_t low = std::max<std::int64_t>(clearance, wanted - span);
  const std::int64_t high = std::min<std::int64_t>(MAP_HEIGHT, wanted + span + 1);
  if (low >= high) return std::nullopt;
  const auto usable = [&](std::int64_t z) {
    if (z < low || z >= high) return false;
    if (z >= WATER_SUPPORT_Z && !query.allow_water) return false;
    if (!map_->get_solid(x, y, static_cast<int>(z))) return false;
    for (std::int64_t above = z - 1; above >= z - clearance; --above)
      if (map_->get_solid(x, y, static_cast<int>(above))) return false;
    return true;
  };
  // Skips distances that cannot reach the range. With wanted -10, span 20 and clearance 2, the
  // range is 2 to 10 and the scan starts at distance 12.
  const std::int64_t first = wanted < low ? low - wanted : (wanted >= high ? wanted - (high - 1) : 0);
  const std::int64_t last = std::max(wanted - low, high - 1 - wanted);
  for (std::int64_t distance = first; distance <= last; ++distance) {
    if (usable(wanted - distance)) return SurfaceNode{x, y, static_cast<int>(wanted - distance)};
    if (distance > 0 && usable(wanted + distance)) return SurfaceNode{x, y, static_cast<int>(wanted + distance)};
  }
  return std::nullopt;
}

// Cells outside the map count as solid, so a ray with a sample out there is blocked.
bool SimpleVoxelWorld::has_line_of_sight(const Vector3& origin, const Vector3& target) const {
  if (map_ == nullptr) return false;
  return half_block_samples_clear(origin, target, NAV_SIGHT_MAX_STEPS,
                                  [this](int x, int y, int z) { return solid_cell(x, y, z); });
}

// Tells whether any column in the square of the given reach has a stamp newer than the version; a
// centre outside the map counts as changed.
bool SimpleVoxelWorld::column_changed(double x, double y, int reach, std::int64_t version) const {
  const std::optional<int> cx = cell_floored(x);
  const std::optional<int> cy = cell_floored(y);
  if (!cx || !cy || !nav_column_in_map(*cx, *cy)) return true;
  // An already marked column was found unchanged, or the check would have ended there. The mark
  // does not record the reach, so a check with a larger reach must come before smaller ones.
  std::uint32_t& mark = examined_columns_[static_cast<std::size_t>(*cy * MAP_SIZE + *cx)];
  if (mark == examined_mark_) return false;
  mark = examined_mark_;
  for (int y0 = std::max(0, *cy - reach); y0 <= std::min(MAP_SIZE - 1, *cy + reach); ++y0)
    for (int x0 = std::max(0, *cx - reach); x0 <= std::min(MAP_SIZE - 1, *cx + reach); ++x0)
      if (column_stamps_[static_cast<std::size_t>(y0 * MAP_SIZE + x0)] > version) return true;
  return false;
}

bool SimpleVoxelWorld::route_needs_replan(std::int64_t version, const Vector3& position,
                                          std::span<const RouteStep> steps, bool stuck) const {
  // Outside the range from base to current version the stamps prove nothing, so the answer is to
  // plan again.
  if (column_version_base_ < 0 || version < column_version_base_ || version > topology_version_ ||
      column_version_latest_ != topology_version_ || steps.empty())
    return true;
  const std::size_t ahead = std::min(steps.size(), NAV_REPLAN_STEPS);
  // A stuck body gives up a route with a jump or dig just ahead even when the map is unchanged; a
  // plain walk or crouch route still has to fail the edit checks.
  if (stuck)
    for (std::size_t i = 0; i < ahead; ++i) {
      const MovementAffordance a = steps[i].affordance;
      if ((a != MovementAffordance::WALK && a != MovementAffordance::CROUCH) || steps[i].breach) return true;
    }

  if (examined_columns_.empty()) examined_columns_.assign(MAP_AREA, 0);
  // When the counter wraps, old marks could equal new numbers and hide columns, so they are
  // cleared. Zero stays reserved for never examined.
  if (++examined_mark_ == 0) {
    std::fill(examined_columns_.begin(), examined_columns_.end(), 0);
    examined_mark_ = 1;
  }
  // Covers nine by nine columns around the body, and runs first because its reach is the largest.
  if (column_changed(position.x, position.y, 4, version)) return true;

  Vector3 previous = position;
  for (std::size_t i = 0; i < ahead; ++i) {
    const Vector3& waypoint = steps[i].waypoint;
    for (double v : {previous.x, previous.y, previous.z, waypoint.x, waypoint.y, waypoint.z})
      if (!std::isfinite(v)) return true;
    // The far end first: outside the map it answers at once, and inside it the
    // segment is short enough to cut into pieces.
    if (column_changed(waypoint.x, waypoint.y, 1, version)) return true;
    const double sx = waypoint.x - previous.x;
    const double sy = waypoint.y - previous.y;
    // Pieces are at most one block long: a segment of 3 by 4 blocks has length 5 and is sampled at
    // 0, 0.2, 0.4, 0.6 and 0.8. Its far end was examined above.
    const int pieces = static_cast<int>(std::max(1.0, std::ceil(std::sqrt(sx * sx + sy * sy))));
    for (int piece = 0; piece < pieces; ++piece) {
      const double t = static_cast<double>(piece) / pieces;
      if (column_changed(previous.x + sx * t, previous.y + sy * t, 1, version)) return true;
    }
    // The cells to be dug may lie off the walking line, so their columns are checked separately.
    if (const auto& breach = steps[i].breach) {
      if (column_changed(breach->target_cell.x + 0.5, breach->target_cell.y + 0.5, 1, version)) return true;
      for (const VoxelCoordinate& cell : breach->blocking_cells)
        if (column_changed(cell.x + 0.5, cell.y + 0.5, 1, version)) return true;
    }
    previous = waypoint;
  }
  return false;
}

void SimpleVoxelWorld::begin_planning(const ObserverKey& observer, double now) {
  planning_observer_ = observer;
  planning_time_ = now;
  planning_requested_ = false;
}

// Asks without spending an admission when the budget would grant one. After a refusal the acquire
// is still attempted, and the request flag then keeps end_planning from cancelling this observer.
bool SimpleVoxelWorld::planning_available() {
  if (!planning_budget_ || !planning_observer_) return true;
  if (planning_budget_->would_grant(*planning_observer_, planning_time_)) return true;
  (void)planning_budget_->try_acquire(*planning_observer_, planning_time_);
  planning_requested_ = true;
  return false;
}

void SimpleVoxelWorld::end_planning(bool cancel_unused) {
  // Must run before the reset below, since cancelling needs the observer.
  if (cancel_unused && !planning_requested_ && planning_observer_ && planning_budget_)
    planning_budget_->cancel(*planning_observer_);
  planning_observer_.reset();
}

}  // namespace tf::bots
