#pragma once

// The legacy worker's private copy of the map: a collision-only copy of the
// current map epoch that follows committed terrain deltas and answers the
// legacy brain's terrain questions (occupancy, the atlas context under a
// body, eye rays, a family of small local probes) and its path steering
// (native navigation-mesh tiles when a binding exists, else a bounded A*).
// Every probe is local and bounded, and what it proposes is only a suggestion
// the gameplay thread validates again. Owned and used by one thread; the
// terrain and planner refer back to the world, so it never moves.
//
// Every query fails closed: outside the map, before a map is loaded, or for a
// coordinate without a cell (non-finite or huge), a cell counts as solid.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bots/legacy/recast_navigator.h"
#include "bots/legacy/tactical_map.h"
#include "bots/legacy/voxel_action_planner.h"
#include "bots/legacy/voxel_terrain.h"
#include "bots/nav/compact_vxl.h"
#include "bots/nav/navigation_atlas.h"

namespace tf {
class Logger;
}

namespace tf::bots {

// The legacy worker's logger.
Logger& legacy_worker_log();

inline constexpr int NATIVE_TILE_BUILDS_PER_BATCH = 1;
inline constexpr int MAX_PATH_EXPANSIONS = 2048;
inline constexpr int MAX_PATH_RADIUS = 64;
inline constexpr int NATIVE_TILE_SIZE = 32;
inline constexpr int NATIVE_TILES_PER_SIDE = MAP_X / NATIVE_TILE_SIZE;

using CellLine = std::pair<VoxelCoordinate, VoxelCoordinate>;

struct EmergencyDrop {
  Vector3 direction;  // planar unit direction to the neighbour column
  Vector3 landing;    // standing anchor of the landing
};

struct HoleEscape {
  Vector3 direction;  // an axis direction
  int rise = 0;
};

// A path of standing anchors from the start node to the best node reached,
// and the kind of its first edge.
struct FallbackPath {
  std::vector<Vector3> points;
  MovementAffordance first_edge = MovementAffordance::WALK;
};

class WorkerVoxelWorld {
 public:
  explicit WorkerVoxelWorld(RecastNavigatorFactory navigator_factory = {});
  ~WorkerVoxelWorld();
  WorkerVoxelWorld(const WorkerVoxelWorld&) = delete;
  WorkerVoxelWorld& operator=(const WorkerVoxelWorld&) = delete;

  std::int64_t map_epoch() const { return map_epoch_; }
  std::int64_t topology_version() const { return topology_version_; }
  bool ready() const { return map_ != nullptr; }
  const NavigationAtlas* navigation_atlas() const { return atlas_.get(); }
  const CompactVoxelMap* collision_map() const { return map_.get(); }
  const VoxelTerrain& terrain() const { return terrain_; }

  // Once per input batch, before its messages: the native tile budget.
  void begin_batch() { tile_budget_ = NATIVE_TILE_BUILDS_PER_BATCH; }
  void load(const MapSnapshot& snapshot);
  void apply(const WorldDelta& delta);

  bool solid(int x, int y, int z) const;
  std::optional<NavigationContext> navigation_context(const Vector3& point) const;
  bool has_line_of_sight(const Vector3& origin, const Vector3& target) const;

  // Local probes (terrain_probes.cpp).
  std::optional<VoxelCoordinate> blocking_cell(const Vector3& body, const Vector3& direction) const;
  std::optional<VoxelCoordinate> bridge_cell(const Vector3& body, const Vector3& direction) const;
  std::optional<CellLine> water_bridge_line(const Vector3& body, const Vector3& direction,
                                            int max_cells = 6) const;
  std::optional<CellLine> narrow_bridge_shoulder_line(const Vector3& body, const Vector3& direction,
                                                      int max_cells = 6) const;
  std::optional<VoxelCoordinate> overhead_block(const Vector3& body) const;
  std::optional<EmergencyDrop> emergency_drop(const Vector3& body, int max_drop = 32) const;
  std::optional<HoleEscape> hole_escape(const Vector3& body, const Vector3& preferred_direction) const;
  std::optional<VoxelCoordinate> jump_build_cell(const Vector3& body) const;
  Vector3 cover_direction(const Vector3& body, const Vector3& threat) const;
  std::optional<VoxelCoordinate> cover_build_cell(const Vector3& body, const Vector3& threat) const;
  std::optional<CellLine> cover_build_line(const Vector3& body, const Vector3& threat) const;

  // Path steering (path_steering.cpp): a planar unit direction toward the
  // goal, or zero.
  Vector3 next_path_direction(const Vector3& start, const Vector3& goal, std::int64_t agent_id = -1,
                              const Vector3& velocity = {}, AffordanceSet abilities = {});
  MovementAffordance last_affordance(std::int64_t agent_id) const;
  void reset_agent_navigation(std::int64_t agent_id);
  int native_tile_count() const;
  std::optional<NavNode> standing_node(int x, int y, double body_height, int vertical_span = 3,
                                       int clearance = 2) const;
  FallbackPath a_star(const Vector3& start, const Vector3& goal, AffordanceSet abilities) const;
  // Native tiles the corridor from the start's tile to the goal's crosses.
  static std::vector<std::pair<int, int>> tile_corridor(const Vector3& start, const Vector3& goal);
  const std::set<std::pair<int, int>>& built_tiles() const { return built_tiles_; }
  const std::set<std::pair<int, int>>& dirty_tiles() const { return dirty_tiles_; }

  VoxelActionPlanner action_planner;
  TacticalMap tactical;

 private:
  bool atlas_dirty(int x, int y) const {
    return !atlas_dirty_.empty() && atlas_dirty_[static_cast<std::size_t>(y * MAP_X + x)];
  }
  void mark_atlas_dirty(int x, int y);
  void set_cell(const VoxelChange& change);
  void drop_map_state();
  void create_native_navigator();
  Vector3 native_path_direction(const Vector3& start, const Vector3& goal, std::int64_t agent_id,
                                const Vector3& velocity);
  void rebuild_native_tile(int tile_x, int tile_y);
  MovementAffordance immediate_affordance(const Vector3& start, const Vector3& direction,
                                          AffordanceSet abilities) const;
  std::optional<SurfaceSample> body_surface(const Vector3& body, int vertical_span) const;

  std::int64_t map_epoch_ = -1;
  std::int64_t topology_version_ = -1;
  std::unique_ptr<CompactVoxelMap> map_;
  std::unique_ptr<NavigationAtlas> atlas_;
  std::vector<std::uint8_t> atlas_dirty_;  // per column, empty until an edit arrives
  RecastNavigatorFactory navigator_factory_;
  std::unique_ptr<RecastNavigator> navigator_;
  std::set<std::pair<int, int>> built_tiles_;
  std::set<std::pair<int, int>> dirty_tiles_;
  int tile_budget_ = NATIVE_TILE_BUILDS_PER_BATCH;
  std::unordered_map<std::int64_t, MovementAffordance> last_affordances_;
  VoxelTerrain terrain_;
};

}  // namespace tf::bots
