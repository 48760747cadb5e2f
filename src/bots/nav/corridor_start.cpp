// Starting a map-wide corridor search from the collision world, and the slices
// of a corridor behind the planning budget.

#include <algorithm>
#include <cmath>
#include <limits>

#include "bots/nav/simple_navigation.h"

namespace tf::bots {

namespace {

constexpr int CORRIDOR_COLUMN_EMPTY = MAP_HEIGHT;  // 240: no solid cell in the column
constexpr int CORRIDOR_SUPPORT_CAP = 255;
constexpr std::int64_t CORRIDOR_LAYER_STRIDE = MAP_AREA;  // 262,144

// Packs a node into one number: x 3, y 2, z 5 gives 1,027 + 1,310,720 = 1,311,747. This is unique
// only while x and y lie in 0..511.
std::int64_t corridor_encode(const NavNode& node) {
  return static_cast<std::int64_t>(node.y) * MAP_SIZE + node.x +
         static_cast<std::int64_t>(node.z) * CORRIDOR_LAYER_STRIDE;
}

bool corridor_node_in_map(const NavNode& node) {
  return node.x >= 0 && node.y >= 0 && node.x < MAP_SIZE && node.y < MAP_SIZE;
}

// surface_z returns at most 240, for an empty column, so the value fits a byte without being cut.
std::uint8_t corridor_support_byte(int topmost) {
  return static_cast<std::uint8_t>(std::min(topmost, CORRIDOR_SUPPORT_CAP));
}

}  // namespace

// Does nothing until begin_corridor has filled the table; edits made before that are picked up
// there from the dirty columns.
void SimpleVoxelWorld::refresh_corridor_support(int x, int y) {
  if (corridor_supports_.empty() || map_ == nullptr || x < 0 || y < 0 || x >= MAP_SIZE || y >= MAP_SIZE)
    return;
  corridor_supports_[static_cast<std::size_t>(y * MAP_SIZE + x)] =
      corridor_support_byte(map_->surface_z(x, y));
}

// Returns null when there is no atlas or map, or when either end has no standing place nearby.
std::unique_ptr<CorridorSearch> SimpleVoxelWorld::begin_corridor(const Vector3& start, const Vector3& goal,
                                                                 const NavEdgeSet& blocked_edges) {
  if (!atlas_ || map_ == nullptr) return nullptr;
  // The table is filled on first use from the atlas, then dirty columns are overwritten from the
  // live map. An atlas smaller than the map leaves the remaining columns at NO_SUPPORT.
  if (corridor_supports_.empty()) {
    corridor_supports_.assign(MAP_AREA, static_cast<std::uint8_t>(NO_SUPPORT));
    for (int y = 0; y < std::min(MAP_SIZE, atlas_->height); ++y)
      for (int x = 0; x < std::min(MAP_SIZE, atlas_->width); ++x)
        corridor_supports_[static_cast<std::size_t>(y * MAP_SIZE + x)] =
            atlas_->primary_support[static_cast<std::size_t>(y * atlas_->width + x)];
    if (!dirty_.empty())
      for (int y = 0; y < MAP_SIZE; ++y)
        for (int x = 0; x < MAP_SIZE; ++x)
          if (column_dirty(x, y)) refresh_corridor_support(x, y);
  }

  // The standing place nearest to a point within r columns and v blocks.
  const auto endpoint = [&](const Vector3& p, int radius, double tolerance) -> std::optional<NavNode> {
    const std::optional<int> px = cell_truncated(p.x);
    const std::optional<int> py = cell_truncated(p.y);
    if (!px || !py || !std::isfinite(p.z)) return std::nullopt;
    // The tolerance is rounded up to whole blocks for the query, 1.5 becoming 2; the exact limit
    // is applied to dz below.
    const SurfaceQuery query{static_cast<int>(std::ceil(tolerance)), 2, false};
    std::optional<NavNode> best;
    double best_score = 0.0;
    // Clamping the window keeps it on the map; a point too far outside leaves it empty, and no
    // endpoint is found.
    for (int y = std::max(0, *py - radius); y <= std::min(MAP_SIZE - 1, *py + radius); ++y)
      for (int x = std::max(0, *px - radius); x <= std::min(MAP_SIZE - 1, *px + radius); ++x) {
        const std::optional<SurfaceNode> node = surface_cell(x, y, p.z, query);
        if (!node || node->z >= WATER_SUPPORT_Z) continue;
        const double dz = std::fabs(node->position().z - p.z);
        if (dz > tolerance) continue;
        const double ex = x + 0.5 - p.x;
        const double ey = y + 0.5 - p.y;
        const double score = ex * ex + ey * ey + dz * dz;
        // Equal scores go to the lower encoded node, so the choice does not depend on scan order.
        if (!best || score < best_score ||
            (score == best_score && corridor_encode(*node) < corridor_encode(*best))) {
          best = *node;
          best_score = score;
        }
      }
    return best;
  };
  // The start is held close to the body, 3 by 3 columns, while the goal may settle anywhere in 13
  // by 13.
  const std::optional<NavNode> from = endpoint(start, 1, 1.5);
  const std::optional<NavNode> to = endpoint(goal, 6, 12.0);
  if (!from || !to) return nullptr;

  std::vector<SurfaceCorridorSearch::NodeEdge> blocked;
  // Edges with an end off the map are left out because their codes would collide: x 512, y 0
  // encodes like x 0, y 1.
  for (const auto& [source, target] : blocked_edges)
    if (corridor_node_in_map(source) && corridor_node_in_map(target))
      blocked.emplace_back(corridor_encode(source), corridor_encode(target));

  // The callback keeps a pointer to this world, so the world must outlive the search.
  SurfaceCorridorSearch::SurfaceAt surface_at = [this](int x, int y, int level) -> std::optional<int> {
    // Turns a support level back into a body height, the reverse of expected_support_z: level 60
    // is queried at 57.75.
    const std::optional<SurfaceNode> node = surface_cell(x, y, level - 2.25, {2, 2, false});
    if (!node) return std::nullopt;
    return node->z;
  };
  SurfaceCorridorSearch search(corridor_supports_, MAP_SIZE, MAP_SIZE, from->y * MAP_SIZE + from->x,
                               to->y * MAP_SIZE + to->x, blocked, std::move(surface_at), from->z, to->z);
  if (planning_budget_) return std::make_unique<BudgetedCorridorSearch>(*this, std::move(search));
  return std::make_unique<SurfaceCorridorSearch>(std::move(search));
}

// Runs one slice of the search if the budget grants a job; otherwise the search stays as it was
// and deferred_ is set, so a later call can try again.
void BudgetedCorridorSearch::advance() {
  if (search_.done()) return;
  SimpleVoxelWorld& world = *world_;
  if (!world.planning_budget_) {
    search_.advance();
    return;
  }
  world.planning_requested_ = true;
  std::optional<PlanningJob> job;
  // Without an observer no job can be requested, and the slice counts as deferred.
  if (world.planning_observer_)
    job = world.planning_budget_->try_acquire(*world.planning_observer_, world.planning_time_);
  deferred_ = !job;
  if (!job) return;

  const int before = search_.expansions();
  const double began = world.planning_clock_->monotonic();
  // The destructor reports the job on every way out of this function, an exception from the search
  // included. It charges only this slice, as the difference in expansions and the time elapsed.
  struct FinishCorridorJob {
    SimpleVoxelWorld& world;
    PlanningJob& job;
    const SurfaceCorridorSearch& search;
    int before;
    double began;
    ~FinishCorridorJob() {
      job.expansions = search.expansions() - before;
      world.planning_budget_->finish(job, world.planning_clock_->monotonic() - began);
    }
  } finish{world, *job, search_, before, began};
  (void)job->begin_search(CORRIDOR_SLICE_EXPANSIONS);
  search_.advance();
}

}  // namespace tf::bots
