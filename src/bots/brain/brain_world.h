/*
 * Sets the boundary through which decision code queries the voxel world and asks it for routes.
 * The abstract class adds planning, water and bridging calls to WorldReader, and a final adapter
 * answers them from a SimpleVoxelWorld. Most adapter calls forward straight to that world, while
 * block health and the occupancy flag go through a CollisionWorldReader built over the same
 * object, so both paths describe one world. Planning for a bot is bracketed by a begin call and an
 * end call, with the planning requests in between.
 */
#pragma once

// The collision world as the worker brain's stages call it. The operations
// every stage relies on are pure virtuals; the optional ones answer "not
// offered" by default (a null capability, nothing, or the stated fallback),
// so that a reduced test world serves and a stage that needs a missing
// operation takes its fallback. The worker's own collision world is wrapped by
// CollisionBrainWorld, which offers everything.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "bots/nav/simple_navigation.h"
#include "bots/skills/skill_world.h"

namespace tf::bots {

// WorldReader's own cell queries stay abstract here, so a concrete world has to supply those too.
// A new pure virtual breaks the build of each implementation until it is handled. A new optional
// operation compiles without an override, so forgetting to forward it in CollisionBrainWorld would
// leave the real world silently on the fallback.
class BrainWorld : public WorldReader {
 public:
  virtual std::int64_t map_epoch() const = 0;
  virtual std::int64_t topology_version() const = 0;
  // Planning attribution around one bot's decision (see SimpleVoxelWorld).
  virtual void begin_planning(const ObserverKey& observer, double now) = 0;
  // Takes no observer, so the interface cannot say which bot's bracket is being closed. Finish one
  // bot's bracket before opening the next.
  virtual void end_planning(bool cancel_unused) = 0;
  // Returns a plan by value rather than an optional, so a caller must read failure from the
  // RoutePlan itself. It is non-const, unlike the lookups below, because planning may change the
  // world's bookkeeping.
  virtual RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions& options) = 0;
  virtual bool has_line_of_sight(const Vector3& origin, const Vector3& target) const = 0;
  // An empty result means there is no step to offer. The goal is optional too, so a swimmer with
  // no destination can still ask.
  virtual std::optional<RouteStep> water_step(const Vector3& position,
                                              const std::optional<Vector3>& preferred_goal,
                                              const NavEdgeSet& blocked_edges) const = 0;
  virtual std::optional<RouteStep> assisted_water_step(const Vector3& position,
                                                       const std::optional<Vector3>& preferred_goal,
                                                       const NavEdgeSet& blocked_edges) const = 0;
  virtual std::optional<RouteStep> water_bank_breach(const Vector3& position, const DigProfile& profile,
                                                     const std::optional<Vector3>& preferred_goal,
                                                     const NavEdgeSet& blocked_edges) const = 0;
  virtual std::optional<VoxelCoordinate> jump_build_cell(const Vector3& position) const = 0;

  // Occupancy at a body-space point, failing closed like the cell query.
  bool solid_at(double x, double y, double z) const {
    // Built on the virtual cell query, so an implementation supplies only solid() and gets this
    // for free. No range check is made here: a coordinate off the map relies on the conversion
    // marking it as outside and on solid() answering true for such a cell.
    return solid(cell_truncated_or_outside(x), cell_truncated_or_outside(y), cell_truncated_or_outside(z));
  }

  // Optional operations.
  virtual PlanningBudget* planning_budget() { return nullptr; }
  // Without it every topology change under a route forces a replan.
  virtual bool route_needs_replan(std::int64_t version, const Vector3& position,
                                  std::span<const RouteStep> steps, bool stuck) const {
    (void)version, (void)position, (void)steps, (void)stuck;
    // True is the cautious answer. A needless replan costs planning time, while false would let a
    // bot keep following steps through cells that have changed.
    return true;
  }
  // Without it a walking route is never kept for want of a planning turn.
  virtual bool planning_available() { return true; }
  virtual std::optional<SurfaceNode> surface(double x, double y, double player_z,
                                             const SurfaceQuery& query) const {
    (void)x, (void)y, (void)player_z, (void)query;
    // A caller cannot tell this from a supported query that found no surface, so both must lead to
    // the same fallback.
    return std::nullopt;
  }
  // The caller owns the returned search and must test it for null before use, since null is how a
  // world declines.
  virtual std::unique_ptr<CorridorSearch> begin_corridor(const Vector3& start, const Vector3& goal,
                                                         const NavEdgeSet& blocked_edges) {
    (void)start, (void)goal, (void)blocked_edges;
    return nullptr;
  }
  using CellLine = std::pair<VoxelCoordinate, VoxelCoordinate>;
  // The landing limit is itself optional, so a line can be requested without stating one. The
  // result is a pair of cells.
  virtual std::optional<CellLine> water_bridge_line(const Vector3& position, const Vector3& direction,
                                                    int max_cells,
                                                    std::optional<int> require_landing_within) const {
    (void)position, (void)direction, (void)max_cells, (void)require_landing_within;
    return std::nullopt;
  }
  virtual std::optional<CellLine> narrow_bridge_shoulder_line(const Vector3& position,
                                                              const Vector3& direction, int max_cells) const {
    (void)position, (void)direction, (void)max_cells;
    return std::nullopt;
  }
  // Nothing: failed shores are not remembered.
  virtual std::optional<NavEdgeSet> water_shore_edges(const Vector3& position, int radius) const {
    (void)position, (void)radius;
    // Differs from an empty set, which is a real answer saying that no edges were found. Test for
    // presence before looking at the contents.
    return std::nullopt;
  }
  virtual std::optional<RouteStep> water_roam_step(const Vector3& position, const Vector3& heading,
                                                   const NavEdgeSet& blocked_edges) const {
    (void)position, (void)heading, (void)blocked_edges;
    return std::nullopt;
  }
  // Nothing: the world cannot tell, so no perch is looked for.
  virtual std::optional<bool> climb_column_is_clear(int x, int y, int source_support,
                                                    int landing_support) const {
    (void)x, (void)y, (void)source_support, (void)landing_support;
    // There are three outcomes: clear, not clear and unknown. Testing the optional itself as a
    // condition asks only whether an answer exists, so a present false would pass as true;
    // dereference it after checking.
    return std::nullopt;
  }
};

// The worker's collision world behind the brain's interface; refers to the
// world and must not outlive it.
class CollisionBrainWorld final : public BrainWorld {
 public:
  // Both members are bound to the same world, which keeps the direct calls and the reader's
  // answers consistent. Being explicit, it stops a world from turning into a temporary wrapper by
  // accident.
  explicit CollisionBrainWorld(SimpleVoxelWorld& world) : world_(&world), reader_(world) {}

  // Hands out a mutable world even from a const wrapper, because constness covers the stored
  // pointer and not the object behind it.
  SimpleVoxelWorld& voxel_world() const { return *world_; }

  // Asks the world directly instead of the reader. The inherited solid_at ends up here as well, so
  // this one line decides occupancy for both cell and point queries.
  bool solid(int x, int y, int z) const override { return world_->solid_cell(x, y, z); }
  std::optional<double> block_health(int x, int y, int z) const override {
    return reader_.block_health(x, y, z);
  }
  const NavigationAtlas* atlas() const override { return world_->atlas(); }
  bool has_occupancy() const override { return reader_.has_occupancy(); }

  std::int64_t map_epoch() const override { return world_->map_epoch(); }
  std::int64_t topology_version() const override { return world_->topology_version(); }
  void begin_planning(const ObserverKey& observer, double now) override {
    world_->begin_planning(observer, now);
  }
  void end_planning(bool cancel_unused) override { world_->end_planning(cancel_unused); }
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions& options) override {
    return world_->plan(start, goal, options);
  }
  bool has_line_of_sight(const Vector3& origin, const Vector3& target) const override {
    return world_->has_line_of_sight(origin, target);
  }
  std::optional<RouteStep> water_step(const Vector3& position, const std::optional<Vector3>& preferred_goal,
                                      const NavEdgeSet& blocked_edges) const override {
    return world_->water_step(position, preferred_goal, blocked_edges);
  }
  std::optional<RouteStep> assisted_water_step(const Vector3& position,
                                               const std::optional<Vector3>& preferred_goal,
                                               const NavEdgeSet& blocked_edges) const override {
    return world_->assisted_water_step(position, preferred_goal, blocked_edges);
  }
  std::optional<RouteStep> water_bank_breach(const Vector3& position, const DigProfile& profile,
                                             const std::optional<Vector3>& preferred_goal,
                                             const NavEdgeSet& blocked_edges) const override {
    return world_->water_bank_breach(position, profile, preferred_goal, blocked_edges);
  }
  std::optional<VoxelCoordinate> jump_build_cell(const Vector3& position) const override {
    return world_->jump_build_cell(position);
  }

  // The budget is lent as a raw pointer and the caller does not own it. Callers written against
  // the base class must still expect null.
  PlanningBudget* planning_budget() override { return world_->planning_budget(); }
  bool route_needs_replan(std::int64_t version, const Vector3& position, std::span<const RouteStep> steps,
                          bool stuck) const override {
    return world_->route_needs_replan(version, position, steps, stuck);
  }
  bool planning_available() override { return world_->planning_available(); }
  std::optional<SurfaceNode> surface(double x, double y, double player_z,
                                     const SurfaceQuery& query) const override {
    return world_->surface(x, y, player_z, query);
  }
  std::unique_ptr<CorridorSearch> begin_corridor(const Vector3& start, const Vector3& goal,
                                                 const NavEdgeSet& blocked_edges) override {
    return world_->begin_corridor(start, goal, blocked_edges);
  }
  std::optional<CellLine> water_bridge_line(const Vector3& position, const Vector3& direction, int max_cells,
                                            std::optional<int> require_landing_within) const override {
    return world_->water_bridge_line(position, direction, max_cells, require_landing_within);
  }
  std::optional<CellLine> narrow_bridge_shoulder_line(const Vector3& position, const Vector3& direction,
                                                      int max_cells) const override {
    return world_->narrow_bridge_shoulder_line(position, direction, max_cells);
  }
  std::optional<NavEdgeSet> water_shore_edges(const Vector3& position, int radius) const override {
    return world_->water_shore_edges(position, radius);
  }
  std::optional<RouteStep> water_roam_step(const Vector3& position, const Vector3& heading,
                                           const NavEdgeSet& blocked_edges) const override {
    return world_->water_roam_step(position, heading, blocked_edges);
  }
  std::optional<bool> climb_column_is_clear(int x, int y, int source_support,
                                            int landing_support) const override {
    return world_->climb_column_is_clear(x, y, source_support, landing_support);
  }

 private:
  // Set from a reference, so the methods dereference it without a null check.
  SimpleVoxelWorld* world_;
  CollisionWorldReader reader_;
};

}  // namespace tf::bots
