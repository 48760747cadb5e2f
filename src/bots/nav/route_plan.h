#pragma once

// The records of a bounded route segment: support nodes and the edges between
// them, costed dig-through plans, executable steps and the segment itself.

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"

namespace tf::bots {

// A standing node: a column and the z of the solid voxel under the feet.
struct NavNode {
  int x = 0;
  int y = 0;
  int z = 0;
  Vector3 position() const { return {x + 0.5, y + 0.5, z - 2.25}; }
  bool operator==(const NavNode&) const = default;
  auto operator<=>(const NavNode&) const = default;
};

// (source node, destination node).
using NavEdge = std::pair<NavNode, NavNode>;

// The moves a body may make now.
struct AffordanceSet {
  std::uint32_t bits = 0;

  AffordanceSet() = default;
  AffordanceSet(std::initializer_list<MovementAffordance> affordances) {
    for (MovementAffordance a : affordances) bits |= bit(a);
  }
  bool has(MovementAffordance a) const { return (bits & bit(a)) != 0; }
  void add(MovementAffordance a) { bits |= bit(a); }
  void remove(MovementAffordance a) { bits &= ~bit(a); }

 private:
  static std::uint32_t bit(MovementAffordance a) { return std::uint32_t{1} << static_cast<unsigned>(a); }
};

// One costed dig-through edge.
struct BreachPlan {
  NavNode source;
  NavNode destination;
  VoxelCoordinate target_cell;
  std::vector<VoxelCoordinate> blocking_cells;  // upper first
  int tool_id = 0;
  bool secondary = false;
  double fire_interval = 0.05;
  int estimated_swings = 1;

  // The point the melee ray must hit: the target cell's centre.
  Vector3 target() const { return {target_cell.x + 0.5, target_cell.y + 0.5, target_cell.z + 0.5}; }
  bool operator==(const BreachPlan&) const = default;
};

struct RouteStep {
  Vector3 waypoint;
  MovementAffordance affordance = MovementAffordance::WALK;
  std::optional<BreachPlan> breach;
  std::optional<NavEdge> entry_edge;  // jump and drop steps
  bool operator==(const RouteStep&) const = default;
};

struct RoutePlan {
  std::vector<RouteStep> steps;
  bool reached_segment_goal = false;
  int expansions = 0;
  bool deferred = false;  // the budget refused: ask again, nothing learnt about the terrain
  bool operator==(const RoutePlan&) const = default;
};

}  // namespace tf::bots
