#pragma once

// The bot worker's collision world: a collision-only copy of the map (one
// bit per voxel) with its navigation atlas, the per-column stamps of committed
// edits, and the planning attribution that ties route work to the bot whose
// decision is running. One worker owns one world and uses it from one thread.
//
// Every coordinate a query takes may come from a frame that crossed a process
// boundary; each goes through the checked conversions of cell_coordinates.h,
// so a non-finite or huge value simply lies outside the map.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "bots/nav/cell_coordinates.h"
#include "bots/nav/compact_vxl.h"
#include "bots/nav/navigation_atlas.h"
#include "bots/nav/planning_budget.h"
#include "bots/nav/route_plan.h"
#include "bots/nav/surface_corridor.h"
#include "bots/records/map_records.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

struct RouteSearchArena;
class BudgetedCorridorSearch;

inline constexpr int WATER_SUPPORT_Z = 239;
inline constexpr int Z_ABOVE_WATERPLANE = 238;
inline constexpr double NAV_MAP_BLOCK_HEALTH = 5.0;

using SurfaceNode = NavNode;

struct SurfaceQuery {
  int vertical_span = 4;
  int clearance = 2;
  bool allow_water = false;
};

// What one route segment may use; see SimpleVoxelWorld::plan.
struct RouteOptions {
  AffordanceSet abilities;
  std::optional<DigProfile> dig_profile;  // digging needs it and the breach ability
  bool allow_water = false;
  std::span<const NavEdge> blocked_edges;  // recently failed edges; a handful
  bool recover_start = true;               // a search going nowhere may step onto the body's own support
  bool prefer_existing_path = true;        // with digging possible, try without it first
};

// One edge as the route search sees it, for diagnostics and tests.
struct RouteEdge {
  NavNode destination;
  double cost = 0.0;
  MovementAffordance affordance = MovementAffordance::WALK;
  std::optional<BreachPlan> breach;
};

// Edges a caller has seen fail; water finders and corridors never propose them.
using NavEdgeSet = std::set<NavEdge>;

// The aim of a dig and the swings it needs, or no target.
struct ClearanceTarget {
  std::optional<VoxelCoordinate> target;
  int swings = 0;
};

class SimpleVoxelWorld {
 public:
  explicit SimpleVoxelWorld(std::optional<PlanningBudget> planning_budget = std::nullopt);
  ~SimpleVoxelWorld();
  SimpleVoxelWorld(SimpleVoxelWorld&&) noexcept;
  SimpleVoxelWorld& operator=(SimpleVoxelWorld&&) noexcept;

  bool ready() const { return map_ != nullptr; }
  std::int64_t map_epoch() const { return map_epoch_; }
  std::int64_t topology_version() const { return topology_version_; }
  const std::map<std::string, PrefabGeometry>& prefab_geometry() const { return prefab_geometry_; }
  const NavigationAtlas* atlas() const { return atlas_ ? &*atlas_ : nullptr; }
  const CompactVoxelMap* map() const { return map_.get(); }
  PlanningBudget* planning_budget() { return planning_budget_ ? &*planning_budget_ : nullptr; }
  const PlanningBudget* planning_budget() const { return planning_budget_ ? &*planning_budget_ : nullptr; }

  // Replaces every piece of map-scoped state. Throws std::invalid_argument for
  // undecodable map bytes, leaving the world with the snapshot's epoch and
  // version but no map. A failed atlas leaves the world working without one.
  void load(const MapSnapshot& snapshot);
  // Replaces the construct geometry, leaving the map as it is.
  void set_prefab_geometry(const std::vector<PrefabGeometry>& geometry);
  void apply(const WorldDelta& delta);

  // The whole health a dig plan must budget for.
  double block_health(double x, double y, double z) const;
  // Occupancy, failing closed: solid without a map and outside it.
  bool solid(double x, double y, double z) const {
    return solid_cell(cell_truncated_or_outside(x), cell_truncated_or_outside(y), cell_truncated_or_outside(z));
  }
  bool solid_cell(int x, int y, int z) const {
    if (map_ == nullptr || static_cast<unsigned>(x) >= MAP_SIZE || static_cast<unsigned>(y) >= MAP_SIZE ||
        static_cast<unsigned>(z) >= MAP_HEIGHT)
      return true;
    return map_->get_solid_in_map(x, y, z);
  }
  // The body-clear support nearest to the expected support of a body at player_z.
  std::optional<SurfaceNode> surface(double x, double y, double player_z, const SurfaceQuery& query = {}) const;
  std::optional<SurfaceNode> surface_cell(int x, int y, double player_z, const SurfaceQuery& query = {}) const;
  bool has_line_of_sight(const Vector3& origin, const Vector3& target) const;
  // Whether committed edits touched the route just ahead of the body since
  // `version`: true means plan again.
  bool route_needs_replan(std::int64_t version, const Vector3& position, std::span<const RouteStep> steps,
                          bool stuck = false) const;

  // One bounded route segment from a body position toward a goal: at most 64
  // columns from the start and 256 expansions per search. Costs one admission
  // of the planning budget; a refusal comes back deferred.
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions& options);
  // The edges the search would take from a node, in their order.
  std::vector<RouteEdge> route_edges(const NavNode& node, const RouteOptions& options) const;
  // The aim at which one swing opens most of the body's space above a support
  // while the floor stays intact.
  ClearanceTarget clearance_target(std::span<const VoxelCoordinate> blockers, int support_z,
                                   const DigProfile& profile) const;
  // Whether a body can go straight up in its own column until its feet clear
  // the landing support.
  bool climb_column_is_clear(int x, int y, int source_support, int landing_support) const;

  // A map-wide dry corridor from the body's place toward a goal, at the body's
  // own layer (also under roofs); behind the planning budget when the world
  // has one. Nothing without an atlas or without a dry standing place near
  // either point. The search refers to this world and must not outlive it.
  std::unique_ptr<CorridorSearch> begin_corridor(const Vector3& start, const Vector3& goal,
                                                 const NavEdgeSet& blocked_edges = {});
  // Per-column supports of the corridor search (index y * 512 + x); empty
  // until the first corridor after a load.
  const std::vector<std::uint8_t>& corridor_supports() const { return corridor_supports_; }

  // Water and bridge finders: bounded, stateless proposals for a swimming bot
  // and for short floor lines over a gap.
  std::optional<RouteStep> water_step(const Vector3& position,
                                      const std::optional<Vector3>& preferred_goal = {},
                                      const NavEdgeSet& blocked_edges = {}) const;
  std::optional<RouteStep> assisted_water_step(const Vector3& position,
                                               const std::optional<Vector3>& preferred_goal = {},
                                               const NavEdgeSet& blocked_edges = {}) const;
  std::optional<RouteStep> water_bank_breach(const Vector3& position, const DigProfile& profile,
                                             const std::optional<Vector3>& preferred_goal = {},
                                             const NavEdgeSet& blocked_edges = {}) const;
  std::optional<VoxelCoordinate> jump_build_cell(const Vector3& position) const;
  NavEdgeSet water_shore_edges(const Vector3& position, int radius = 4) const;
  std::optional<RouteStep> water_roam_step(const Vector3& position, const Vector3& heading,
                                           const NavEdgeSet& blocked_edges = {}) const;
  std::optional<std::pair<VoxelCoordinate, VoxelCoordinate>> water_bridge_line(
      const Vector3& position, const Vector3& direction, int max_cells = 6,
      std::optional<int> require_landing_within = std::nullopt) const;
  std::optional<std::pair<VoxelCoordinate, VoxelCoordinate>> narrow_bridge_shoulder_line(
      const Vector3& position, const Vector3& direction, int max_cells = 6) const;

  // Planning attribution around one bot's decision.
  void begin_planning(const ObserverKey& observer, double now);
  bool planning_available();
  void end_planning(bool cancel_unused = false);
  std::optional<ObserverKey> planning_observer() const { return planning_observer_; }
  double planning_time() const { return planning_time_; }
  // The clock that times route searches for the planning budget's samples.
  void set_planning_clock(const Clock& clock) { planning_clock_ = &clock; }
  bool planning_requested() const { return planning_requested_; }

 private:
  friend class BudgetedCorridorSearch;

  // Water finder steps (water_finders.cpp).
  std::optional<SurfaceNode> swimmer_node(const Vector3& position) const;
  std::optional<SurfaceNode> live_dry_bank(int x, int y, const SurfaceNode& node) const;
  std::optional<SurfaceNode> preferred_water_bank(const SurfaceNode& node, const Vector3& goal) const;
  std::optional<RouteStep> goal_directed_water_step(const SurfaceNode& start, const Vector3& goal,
                                                    const NavEdgeSet& blocked_edges) const;
  std::optional<RouteStep> atlas_water_walk(const SurfaceNode& start, const Vector3& position,
                                            const NavEdgeSet& blocked_edges, bool& routed) const;
  std::optional<RouteStep> bounded_water_search(const SurfaceNode& start,
                                                const NavEdgeSet& blocked_edges) const;
  std::optional<RouteStep> adjacent_high_water_bank(const SurfaceNode& node,
                                                    const std::optional<Vector3>& preferred_goal,
                                                    const NavEdgeSet& blocked_edges) const;
  std::optional<RouteStep> water_roam_once(const Vector3& position, const Vector3& heading,
                                           const NavEdgeSet& blocked_edges) const;
  void refresh_corridor_support(int x, int y);

  RoutePlan search_route(const Vector3& start, const Vector3& goal, const RouteOptions& options);
  void record_change(const VoxelChange& change);
  bool column_changed(double x, double y, int reach, std::int64_t version) const;
  bool column_dirty(int x, int y) const { return !dirty_.empty() && dirty_[static_cast<std::size_t>(y * MAP_SIZE + x)]; }

  std::int64_t map_epoch_ = -1;
  std::int64_t topology_version_ = -1;
  std::unique_ptr<CompactVoxelMap> map_;
  std::optional<NavigationAtlas> atlas_;
  std::vector<std::uint8_t> dirty_;  // per column, empty until a change arrives
  std::unordered_map<std::uint32_t, double> cell_health_;
  std::vector<std::uint8_t> corridor_supports_;  // empty until the first corridor after a load
  std::vector<std::int64_t> column_stamps_;
  std::int64_t column_version_base_ = -1;
  std::int64_t column_version_latest_ = -1;
  std::map<std::string, PrefabGeometry> prefab_geometry_;

  std::optional<PlanningBudget> planning_budget_;
  std::optional<ObserverKey> planning_observer_;
  double planning_time_ = 0.0;
  const Clock* planning_clock_ = &system_clock();
  std::optional<PlanningJob> planning_job_;
  bool planning_requested_ = false;

  std::unique_ptr<RouteSearchArena> route_arena_;  // reused by every search

  // Columns already examined by the running route check, marked with its number.
  mutable std::vector<std::uint32_t> examined_columns_;
  mutable std::uint32_t examined_mark_ = 0;
};

// A corridor search that spends one admission of the world's planning budget
// per slice. A refused slice sets `deferred` and leaves the search untouched
// for the bot's next decision.
class BudgetedCorridorSearch final : public CorridorSearch {
 public:
  BudgetedCorridorSearch(SimpleVoxelWorld& world, SurfaceCorridorSearch search)
      : world_(&world), search_(std::move(search)) {}

  void advance() override;
  bool done() const override { return search_.done(); }
  const std::vector<Vector3>& path() const override { return search_.path(); }
  int expansions() const override { return search_.expansions(); }
  void exclude_edge(const VoxelCoordinate& source, const VoxelCoordinate& target) override {
    search_.exclude_edge(source, target);
  }
  bool deferred() const override { return deferred_; }
  const SurfaceCorridorSearch& search() const { return search_; }

 private:
  SimpleVoxelWorld* world_;
  SurfaceCorridorSearch search_;
  bool deferred_ = false;
};

}  // namespace tf::bots
