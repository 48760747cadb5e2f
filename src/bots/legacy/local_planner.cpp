/*
 * Plans a short move over voxel terrain with a best-first search from the cell under the start
 * towards the goal. The search pops the cheapest queued cell, asks for the walks, jumps and drops
 * that leave it, and records the cheapest known way into each cell found. If the goal is not
 * reached within the radius and node limit, the cell that scored closest serves as the target. The
 * result describes the first move on the way there, and the search statistics are kept on the
 * planner.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <queue>
#include <tuple>
#include <unordered_map>

#include "bots/legacy/voxel_action_planner.h"
#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

constexpr int LOCAL_MAX_RADIUS = 64;
constexpr int LOCAL_MIN_NODES = 16;
constexpr int LOCAL_MAX_NODES = 16384;
// A level of height difference counts about a third of a cell of horizontal distance. A node 3 and
// 4 cells off and 2 levels away scores 5 + 0.7 = 5.7.
constexpr double LOCAL_SUPPORT_WEIGHT = 0.35;
constexpr double JUMP_ARC_HEIGHT = 1.25;
constexpr int LOCAL_PLAN_CELLS = 4;
constexpr std::pair<int, int> LOCAL_DIRECTIONS[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

struct LocalEdge {
  SurfaceSample destination;
  double cost = 0.0;
  MovementAffordance kind = MovementAffordance::WALK;
};

// Distinct for distinct cells as long as x stays below MAP_X and support_z below MAP_Z. Keys of
// cells on the map are not negative, which leaves -1 free as the end mark of a path.
int local_node_key(const SurfaceSample& s) {
  return (s.y * MAP_X + s.x) * MAP_Z + s.support_z;
}

double goal_score(const SurfaceSample& node, int goal_x, int goal_y, int goal_support) {
  return std::hypot(node.x - goal_x, node.y - goal_y) +
         LOCAL_SUPPORT_WEIGHT * std::abs(node.support_z - goal_support);
}

// Both head cells clear along a parabola 1.25 blocks above the straight line.
bool jump_arc_clear(const VoxelTerrain& terrain, const SurfaceSample& from, const SurfaceSample& to) {
  const Vector3 a = from.player_position();
  const Vector3 b = to.player_position();
  // Seven samples at eighths of the way leave out both end points. Since z grows downward,
  // subtracting the sine term lifts the arc: with both ends at z 40.0, sample 4 gives 38.75, so
  // cells 38 and 39 must be open.
  for (int i = 1; i <= 7; ++i) {
    const double f = i / 8.0;
    const double z = a.z + (b.z - a.z) * f - JUMP_ARC_HEIGHT * std::sin(std::numbers::pi * f);
    const int x = static_cast<int>(std::floor(a.x + (b.x - a.x) * f));
    const int y = static_cast<int>(std::floor(a.y + (b.y - a.y) * f));
    const int cell = static_cast<int>(std::floor(z));
    if (terrain.solid(x, y, cell) || terrain.solid(x, y, cell + 1)) return false;
  }
  return true;
}

std::vector<LocalEdge> local_neighbors(const VoxelTerrain& terrain, const SurfaceSample& c,
                                       const Vector3& origin, AffordanceSet abilities) {
  std::vector<LocalEdge> edges;
  const double height = c.player_position().z;
  const auto body_test = [&](const SurfaceSample& destination, MovementAffordance kind) {
    // The offset carries no height, so the body test judges a horizontal move from origin, with
    // kind telling it which sort of move is meant.
    const Vector3 anchor = destination.player_position();
    return terrain.direction_is_traversable(origin, {anchor.x - origin.x, anchor.y - origin.y, 0.0}, kind);
  };
  for (const auto& [dx, dy] : LOCAL_DIRECTIONS) {
    const std::optional<SurfaceSample> next = terrain.classify(c.x + dx, c.y + dy, height, false, 8, 2);
    if (next) {
      // Negative means up. From support 40, a neighbour at 38 gives -2 and needs a jump, while one
      // at 43 gives 3 and is a drop costing 1.25 + 0.6 = 1.85.
      const int delta = next->support_z - c.support_z;
      if (std::abs(delta) <= 1) {
        if (body_test(*next, MovementAffordance::WALK))
          edges.push_back({*next, 1.0 + 0.25 * std::abs(delta), MovementAffordance::WALK});
      } else if (delta == -2) {
        if (abilities.has(MovementAffordance::JUMP) && jump_arc_clear(terrain, c, *next) &&
            body_test(*next, MovementAffordance::JUMP))
          edges.push_back({*next, 1.8 + 0.35 * 2, MovementAffordance::JUMP});
      } else if (delta >= 2 && delta <= 4) {
        if (abilities.has(MovementAffordance::DROP) && body_test(*next, MovementAffordance::DROP))
          edges.push_back({*next, 1.25 + 0.2 * delta, MovementAffordance::DROP});
      }
      // A neighbour column with a surface rules out the two-cell jump in that direction, even when
      // the step onto it was refused above.
      continue;
    }
    if (!abilities.has(MovementAffordance::JUMP)) continue;
    const std::optional<SurfaceSample> landing =
        terrain.classify(c.x + 2 * dx, c.y + 2 * dy, height, false, 4, 2);
    // The gap jump relies on the arc test alone, without body_test, and costs a flat 2.6 whatever
    // the height difference.
    if (landing && std::abs(landing->support_z - c.support_z) <= 2 && jump_arc_clear(terrain, c, *landing))
      edges.push_back({*landing, 2.6, MovementAffordance::JUMP});
  }
  return edges;
}

}  // namespace

std::optional<VoxelActionStep> VoxelActionPlanner::plan_local(const Vector3& start, const Vector3& goal,
                                                              AffordanceSet abilities,
                                                              std::int64_t topology_version,
                                                              int search_radius, int max_expansions) {
  // Cleared first so that an early return does not leave the previous search's figures behind.
  last_local_search_ = {};
  const std::optional<int> sx = cell_floored(start.x);
  const std::optional<int> sy = cell_floored(start.y);
  const std::optional<int> gx_or = cell_floored(goal.x);
  const std::optional<int> gy_or = cell_floored(goal.y);
  const std::optional<int> goal_support_or = expected_support_z(goal.z);
  if (!sx || !sy || !gx_or || !gy_or || !goal_support_or) return std::nullopt;
  const std::optional<SurfaceSample> start_surface = terrain.classify(*sx, *sy, start.z, false, 4);
  if (!start_surface) return std::nullopt;
  const int gx = *gx_or;
  const int gy = *gy_or;
  const int goal_support = *goal_support_or;
  const int radius = std::clamp(search_radius, 1, LOCAL_MAX_RADIUS);
  // A request for 5 becomes 16 and one for 100000 becomes 16384. The limit is compared with the
  // number of recorded cells, not with the number of expansions.
  const int node_limit = std::clamp(max_expansions, LOCAL_MIN_NODES, LOCAL_MAX_NODES);
  last_local_search_.radius = radius;
  last_local_search_.node_limit = node_limit;

  struct Record {
    SurfaceSample sample;
    double cost;
    int previous;  // key, -1 for the start
    MovementAffordance kind;
  };
  std::unordered_map<int, Record> records;
  records.reserve(static_cast<std::size_t>(std::min(node_limit, 4096)) * 2);
  // (priority, insertion order, key): equal priorities leave in insertion order.
  using Entry = std::tuple<double, std::uint64_t, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
  std::uint64_t order = 0;

  const int start_key = local_node_key(*start_surface);
  records.emplace(start_key, Record{*start_surface, 0.0, -1, MovementAffordance::WALK});
  open.emplace(goal_score(*start_surface, gx, gy, goal_support), order++, start_key);
  int best_key = start_key;
  double best_score = goal_score(*start_surface, gx, gy, goal_support);
  bool reached = false;

  // The size is checked before an expansion, which can add up to four cells, so the map may end
  // slightly over node_limit.
  while (!open.empty() && static_cast<int>(records.size()) <= node_limit) {
    const auto [priority, sequence, key] = open.top();
    open.pop();
    const Record current = records.at(key);
    const double score = goal_score(current.sample, gx, gy, goal_support);
    // The queue cannot lower an entry, so an improved cell is queued again. A cell with score 3
    // queued at cost 5 and then 4 has entries 8 and 7; when 8 is popped, it exceeds 4 + 3 and is
    // skipped. The 1e-9 absorbs rounding.
    if (priority > current.cost + score + 1e-9) continue;  // a cheaper entry was queued since
    if (score < best_score) {
      best_score = score;
      best_key = key;
    }
    // Arrival needs the exact goal column, but the support may be one level off.
    if (current.sample.x == gx && current.sample.y == gy &&
        std::abs(current.sample.support_z - goal_support) <= 1) {
      best_key = key;
      reached = true;
      break;
    }
    // The first moves are tested from the real position, which may be off the cell's standing
    // point; later ones start from that point.
    const Vector3 origin = key == start_key ? start : current.sample.player_position();
    for (const LocalEdge& edge : local_neighbors(terrain, current.sample, origin, abilities)) {
      const SurfaceSample& next = edge.destination;
      // The limit applies to x and y separately, giving a square window around the start cell.
      if (std::abs(next.x - *sx) > radius || std::abs(next.y - *sy) > radius) continue;
      const double cost = current.cost + edge.cost;
      const int next_key = local_node_key(next);
      const auto known = records.find(next_key);
      // Equal cost keeps the route found first; a strictly cheaper one replaces the record and its
      // parent.
      if (known != records.end() && !(cost < known->second.cost)) continue;
      records.insert_or_assign(next_key, Record{next, cost, key, edge.kind});
      open.emplace(cost + goal_score(next, gx, gy, goal_support), order++, next_key);
    }
  }
  last_local_search_.recorded = static_cast<int>(records.size());
  last_local_search_.best = records.at(best_key).sample.node();
  // Covers both a start already at the goal and a search that found nothing closer.
  if (best_key == start_key) return std::nullopt;

  std::vector<int> path;
  for (int key = best_key; key != -1; key = records.at(key).previous) path.push_back(key);
  std::reverse(path.begin(), path.end());
  // path[0] is the start, and path[1] exists because the best cell differs from it.
  const Record& first = records.at(path[1]);
  const Vector3 waypoint = first.sample.player_position();
  const Vector3 direction = normalized_xy(waypoint.x - start.x, waypoint.y - start.y);
  if (is_zero_xy(direction)) return std::nullopt;

  VoxelActionStep step;
  step.direction = direction;
  step.waypoint = waypoint;
  step.goal = goal;
  step.affordance = first.kind;
  // The start cell counts towards the limit, so at most three cells beyond it are listed.
  for (std::size_t i = 0; i < path.size() && i < LOCAL_PLAN_CELLS; ++i)
    step.cells.push_back(records.at(path[i]).sample.node());
  step.reached_goal = reached;
  step.topology_version = topology_version;
  return step;
}

}  // namespace tf::bots
