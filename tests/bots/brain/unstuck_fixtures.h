/*
 * Stands in for the map and the planner while a brain is driven through its decisions. The terrain
 * is flat ground with a sea on the low side of shore_x, and z grows downwards. A test sets the
 * fields, runs the brain and then reads the logs; the brain's queries reach the overrides, which
 * mostly hand back a field whatever position they are asked about. Corridor searches come from
 * begin_corridor and move on only when they are advanced. Left at its defaults, the world is dry
 * for columns from 0 up and offers no plan, exit, bridge or corridor.
 */
#pragma once

// A scripted world for the escape, breach and water tests: every answer of the
// world is a field or a function the test sets, and the plans asked for are
// recorded.

#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "bots/brain/brain_world.h"
#include "bots/brain/simple_bot_brain.h"

namespace tf::bots::test {

// A corridor search that finishes after a number of slices with a fixed path.
class ScriptedCorridor final : public CorridorSearch {
 public:
  // With 3 slices the third advance() finishes the search. Even with 0 slices one call is needed,
  // because only advance() sets the done flag.
  ScriptedCorridor(std::vector<Vector3> path, int slices) : result_(std::move(path)), slices_(slices) {}
  void advance() override {
    ++advanced;
    if (advanced >= slices_) done_ = true;
  }
  bool done() const override { return done_; }
  // Hands out a reference, so the answer before the end is an empty member and not a temporary.
  const std::vector<Vector3>& path() const override { return done_ ? result_ : empty_; }
  // Counts 512 expansions a slice: 1024 after two calls, and still rising if advanced after the
  // end.
  int expansions() const override { return advanced * 512; }
  // Ignored: the fixed path comes back even if it crosses an excluded edge.
  void exclude_edge(const VoxelCoordinate&, const VoxelCoordinate&) override {}

  int advanced = 0;

 private:
  std::vector<Vector3> result_;
  std::vector<Vector3> empty_;
  int slices_;
  bool done_ = false;
};

// What one planning request asked for, copied out of its options so that a test can inspect it
// after the call. Of the dig profile only its presence is kept.
struct PlanCall {
  Vector3 start;
  Vector3 goal;
  bool allow_water = false;
  bool digs = false;
  bool prefer_existing_path = true;
  AffordanceSet abilities;
  std::set<NavEdge> blocked;
};

class ScriptedBrainWorld final : public BrainWorld {
 public:
  static constexpr int GROUND_Z = 200;

  // Single cells override the terrain, and solid_cells is looked up first, so a cell in both sets
  // is solid.
  bool solid(int x, int y, int z) const override {
    if (solid_cells.contains({x, y, z})) return true;
    if (air_cells.contains({x, y, z})) return false;
    return z >= (x < shore_x ? WATER_SUPPORT_Z : GROUND_Z);
  }
  bool has_occupancy() const override { return occupancy; }
  std::int64_t map_epoch() const override { return 1; }
  std::int64_t topology_version() const override { return version; }
  // Planning has no budget here, so a request is put off only if on_plan returns such a plan.
  void begin_planning(const ObserverKey&, double) override {}
  void end_planning(bool) override {}
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions& options) override {
    PlanCall call{start, goal, options.allow_water, options.dig_profile.has_value(), options.prefer_existing_path,
                  options.abilities, std::set<NavEdge>(options.blocked_edges.begin(), options.blocked_edges.end())};
    // Logged before on_plan runs, so the callback already finds its own request at the end of
    // plans and can answer by its count.
    plans.push_back(call);
    return on_plan ? on_plan(call) : RoutePlan{};
  }
  // Sight is clear even through solid_cells.
  bool has_line_of_sight(const Vector3&, const Vector3&) const override { return true; }
  std::optional<RouteStep> water_step(const Vector3&, const std::optional<Vector3>& preferred,
                                      const NavEdgeSet& blocked) const override {
    // The blocked edges are only recorded; exit_step is returned even if its edge is among them,
    // unlike the two bank queries below.
    water_step_asks.push_back({preferred, blocked});
    return exit_step;
  }
  std::optional<RouteStep> assisted_water_step(const Vector3&, const std::optional<Vector3>&,
                                               const NavEdgeSet& blocked) const override {
    // A bank without an entry edge cannot be refused, whatever is blocked.
    if (bank && bank->entry_edge && blocked.contains(*bank->entry_edge)) return std::nullopt;
    return bank;
  }
  std::optional<RouteStep> water_bank_breach(const Vector3&, const DigProfile&, const std::optional<Vector3>&,
                                             const NavEdgeSet& blocked) const override {
    // The edge to compare is built from the breach, so a test that sets bank_breach must fill in
    // its breach too.
    if (bank_breach && blocked.contains({bank_breach->breach->source, bank_breach->breach->destination}))
      return std::nullopt;
    return bank_breach;
  }
  std::optional<VoxelCoordinate> jump_build_cell(const Vector3& position) const override {
    // As the collision world: a cell only while the body has risen off the sea bed.
    if (!build_cell_below || std::floor(position.z + 2.0) >= 238.0) return std::nullopt;
    // Land is solid at 238 unless air_cells opens it, so a body over land gets no cell. Over the
    // sea a body at z 235.9 passes the height test above (floor of 237.9 is 237), while one at
    // 236.0 does not.
    if (solid(static_cast<int>(std::floor(position.x)), static_cast<int>(std::floor(position.y)), 238))
      return std::nullopt;
    return VoxelCoordinate{static_cast<int>(std::floor(position.x)), static_cast<int>(std::floor(position.y)), 238};
  }
  // Knows only the shoreline: cells added or removed by a test do not move the surface, and the
  // height asked about is ignored.
  std::optional<SurfaceNode> surface(double x, double y, double, const SurfaceQuery& query) const override {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    if (cx < shore_x) {
      if (!query.allow_water) return std::nullopt;
      return SurfaceNode{cx, cy, 239};
    }
    return SurfaceNode{cx, cy, GROUND_Z};
  }
  std::unique_ptr<CorridorSearch> begin_corridor(const Vector3&, const Vector3&, const NavEdgeSet&) override {
    // Counts refused requests as well, so a test can tell that a search was asked for and not
    // granted.
    ++corridors_begun;
    if (!corridor_path) return nullptr;
    auto search = std::make_unique<ScriptedCorridor>(*corridor_path, corridor_slices);
    return search;
  }
  std::optional<CellLine> water_bridge_line(const Vector3&, const Vector3&, int max_cells,
                                            std::optional<int> landing) const override {
    // The limit is recorded but not applied: a bridge longer than max_cells is still returned.
    bridge_asks.push_back({max_cells, landing});
    return bridge;
  }
  std::optional<NavEdgeSet> water_shore_edges(const Vector3& position, int) const override {
    shore_asks.push_back(position);
    return shore_edges;
  }
  std::optional<RouteStep> water_roam_step(const Vector3& position, const Vector3& heading,
                                           const NavEdgeSet&) const override {
    // Noted even when roaming is off and no step follows.
    roam_headings.push_back(heading);
    if (!roam) return std::nullopt;
    RouteStep step;
    step.affordance = MovementAffordance::SWIM;
    // Follows the heading's larger axis, two columns on.
    const bool along_x = std::fabs(heading.x) >= std::fabs(heading.y);
    step.waypoint = {position.x + (along_x ? (heading.x < 0 ? -2.0 : 2.0) : 0.0),
                     position.y + (along_x ? 0.0 : (heading.y < 0 ? -2.0 : 2.0)), position.z};
    return step;
  }

  // Raised by a test to signal an edit of the map; changing the cell sets does not raise it.
  std::int64_t version = 0;
  bool occupancy = false;  // no locomotion skill starts without it
  // Columns below this are sea.
  int shore_x = -1;
  std::set<std::tuple<int, int, int>> solid_cells;
  std::set<std::tuple<int, int, int>> air_cells;
  std::function<RoutePlan(const PlanCall&)> on_plan;
  std::vector<PlanCall> plans;
  std::optional<RouteStep> exit_step;
  std::optional<RouteStep> bank;
  std::optional<RouteStep> bank_breach;
  bool build_cell_below = true;
  std::optional<std::vector<Vector3>> corridor_path;
  int corridor_slices = 1;
  int corridors_begun = 0;
  std::optional<CellLine> bridge;
  std::optional<NavEdgeSet> shore_edges;
  bool roam = false;
  // Mutable because the queries that fill these logs are const.
  mutable std::vector<std::pair<std::optional<Vector3>, NavEdgeSet>> water_step_asks;
  mutable std::vector<std::pair<int, std::optional<int>>> bridge_asks;
  mutable std::vector<Vector3> shore_asks;
  mutable std::vector<Vector3> roam_headings;
};

}  // namespace tf::bots::test
