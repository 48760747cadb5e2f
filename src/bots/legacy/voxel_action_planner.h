#pragma once

// The legacy worker's local planners over a VoxelTerrain: a bounded
// best-first search that returns the first timed action toward a nearby goal,
// and the water escape of a swimming body (atlas route, then a learned flow
// cache, then a breadth-first search over water columns that can be spread
// over several decisions). Water cells are legal only inside the water escape.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bots/legacy/voxel_terrain.h"
#include "bots/nav/navigation_atlas.h"

namespace tf::bots {

// The immediate action of a plan and the goal that selected it.
struct VoxelActionStep {
  Vector3 direction;  // planar unit vector toward the waypoint
  Vector3 waypoint;
  Vector3 goal;
  MovementAffordance affordance = MovementAffordance::WALK;
  std::vector<NavNode> cells;  // the first plan nodes, the start included
  bool reached_goal = false;
  std::int64_t topology_version = -1;
  bool operator==(const VoxelActionStep&) const = default;
};

// What the last local search did, for diagnostics.
struct LocalSearchStats {
  int radius = 0;
  int node_limit = 0;
  int recorded = 0;
  std::optional<NavNode> best;
};

inline constexpr int MAX_WATER_SEARCHES = 32;
inline constexpr int MAX_WATER_SEARCH_RADIUS = 512;

class VoxelActionPlanner {
 public:
  explicit VoxelActionPlanner(VoxelTerrain terrain_query) : terrain(std::move(terrain_query)) {}

  // The first step toward `goal` within `search_radius` columns (1..64) of
  // the start, recording at most `max_expansions` nodes (16..16384).
  std::optional<VoxelActionStep> plan_local(const Vector3& start, const Vector3& goal,
                                            AffordanceSet abilities, std::int64_t topology_version,
                                            int search_radius = 24, int max_expansions = 4096);
  const LocalSearchStats& last_local_search() const { return last_local_search_; }

  // Water escape. The atlas must outlive its attachment; attaching (or
  // detaching with nullptr) clears every piece of water state.
  void attach_navigation_atlas(const NavigationAtlas* atlas);
  // Columns that changed, or nothing for everything.
  void invalidate_water_routes(const std::optional<std::vector<std::pair<int, int>>>& columns = std::nullopt);
  // The next step of a swimmer toward land it can climb onto, none when the
  // body is not in water, the nearest bank must be built up to, or a
  // budgeted search (max_nodes) has not finished yet.
  std::optional<VoxelActionStep> water_exit(const Vector3& body, int search_radius = MAX_WATER_SEARCH_RADIUS,
                                            std::optional<int> max_nodes = std::nullopt);
  // A build-step hint toward the adjacent bank that is too tall to climb.
  std::optional<VoxelActionStep> assisted_water_bank(const Vector3& body);

  // Diagnostics of the water state.
  std::size_t held_water_searches() const { return searches_.size(); }
  std::size_t flow_cache_size() const { return flow_next_.size(); }
  bool is_dead_end(int x, int y) const { return dead_ends_.contains(column_key(x, y)); }
  bool is_atlas_disabled(int x, int y) const { return atlas_disabled_.contains(column_key(x, y)); }

  VoxelTerrain terrain;

 private:
  struct WaterSearch {
    int start_key = 0;
    SurfaceSample start;
    int radius = 0;
    std::deque<int> open;
    std::unordered_map<int, int> came_from;  // column -> predecessor, -1 for the start
    std::unordered_map<int, SurfaceSample> samples;
  };

  static int column_key(int x, int y) { return y * MAP_X + x; }
  std::optional<SurfaceSample> water_start(const Vector3& body) const;
  std::optional<VoxelActionStep> atlas_water_step(const Vector3& body, const SurfaceSample& start,
                                                  const WaterRouteStep& route);
  std::optional<VoxelActionStep> cached_water_step(const Vector3& body, const SurfaceSample& start);
  std::optional<VoxelActionStep> searched_water_step(const Vector3& body, const SurfaceSample& start,
                                                     int radius, std::optional<int> max_nodes);
  std::optional<VoxelActionStep> learn_water_path(const Vector3& body, const WaterSearch& search,
                                                  int land_key);
  WaterSearch& water_search_for(const SurfaceSample& start, int radius);
  void drop_water_search(int start_key);
  std::optional<SurfaceSample> atlas_bank(const WaterRouteStep& route) const;

  const NavigationAtlas* atlas_ = nullptr;
  std::unordered_set<int> atlas_disabled_;
  std::unordered_map<int, int> flow_next_;
  std::unordered_map<int, SurfaceSample> flow_goal_;
  std::unordered_map<int, int> flow_distance_;
  std::unordered_set<int> route_columns_;
  std::unordered_set<int> dead_ends_;
  std::vector<WaterSearch> searches_;  // oldest first
  LocalSearchStats last_local_search_;
};

}  // namespace tf::bots
