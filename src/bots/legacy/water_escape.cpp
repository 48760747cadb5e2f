/*
 * Steers a swimming body to a dry bank, one column per step. water_exit() asks three sources in
 * turn: the atlas route checked against live terrain, the steps learned from earlier searches, and
 * a breadth-first search that can spread over several calls. A finished search writes its path
 * into the flow maps, so later calls from those columns need no search. Terrain edits must be
 * reported through invalidate_water_routes(), which drops what they may have made stale.
 * assisted_water_bank() covers the case water_exit() declines: a bank next to the body that is too
 * tall to climb.
 */
#include <algorithm>
#include <cmath>

#include "bots/legacy/voxel_action_planner.h"
#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

// Compared with the absolute difference, so it bounds rises and drops alike.
constexpr int WATER_STEP_LIMIT = 2;  // support change between two swim columns
constexpr std::pair<int, int> WATER_DIRECTIONS[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// A swim step toward `first` (walk while still in water, jump for the climb
// onto the shore) with `goal` as the dry surface it leads to.
std::optional<VoxelActionStep> water_step(const Vector3& body, const SurfaceSample& first,
                                          const SurfaceSample& goal) {
  const Vector3 waypoint = first.player_position();
  const Vector3 direction = normalized_xy(waypoint.x - body.x, waypoint.y - body.y);
  // A body already at the centre of the target column has no direction to swim in, so there is no
  // step.
  if (is_zero_xy(direction)) return std::nullopt;
  VoxelActionStep step;
  step.direction = direction;
  step.waypoint = waypoint;
  step.goal = goal.player_position();
  step.affordance = first.water ? MovementAffordance::WALK : MovementAffordance::JUMP;
  step.cells = {first.node(), goal.node()};
  return step;
}

}  // namespace

// Forgets all learned routes, searches and disabled columns, since they describe the previous
// terrain. The pointer is kept without ownership and read by later calls, so the atlas must stay
// alive until another one, or null, is attached.
void VoxelActionPlanner::attach_navigation_atlas(const NavigationAtlas* atlas) {
  atlas_ = atlas;
  atlas_disabled_.clear();
  flow_next_.clear();
  flow_goal_.clear();
  flow_distance_.clear();
  dead_ends_.clear();
  route_columns_.clear();
  searches_.clear();
}

// Without a column list everything learned is dropped and disabled columns may use the atlas
// again. With a list, the changed columns are disabled for the atlas, and searches that had
// reached one of them are discarded.
void VoxelActionPlanner::invalidate_water_routes(
    const std::optional<std::vector<std::pair<int, int>>>& columns) {
  // A new bank anywhere may let a failed search succeed.
  dead_ends_.clear();
  bool touches_route = true;
  if (!columns) {
    atlas_disabled_.clear();
    searches_.clear();
  } else {
    touches_route = false;
    std::unordered_set<int> changed;
    for (const auto& [x, y] : *columns) {
      if (x < 0 || y < 0 || x >= MAP_X || y >= MAP_Y) continue;
      const int key = column_key(x, y);
      changed.insert(key);
      atlas_disabled_.insert(key);
      touches_route = touches_route || route_columns_.contains(key);
    }
    std::erase_if(searches_, [&](const WaterSearch& search) {
      return std::any_of(changed.begin(), changed.end(),
                         [&](int key) { return search.came_from.contains(key); });
    });
  }
  // The flow maps are cleared together or not at all, because a learned step is useful only while
  // the rest of its path holds. An edit away from all learned paths leaves them in place.
  if (!touches_route) return;
  flow_next_.clear();
  flow_goal_.clear();
  flow_distance_.clear();
  route_columns_.clear();
}

// The sea bed column under the body, or nothing when the body is over dry ground or outside the
// map. Both public entry points stop on nothing, so they act only for a body in water.
std::optional<SurfaceSample> VoxelActionPlanner::water_start(const Vector3& body) const {
  const std::optional<int> x = cell_floored(body.x);
  const std::optional<int> y = cell_floored(body.y);
  if (!x || !y) return std::nullopt;
  const std::optional<SurfaceSample> start = terrain.classify(*x, *y, body.z, true, 4);
  if (!start || !start->water) return std::nullopt;
  return start;
}

// Subtracting the standing offset makes classify() expect exactly the recorded support. If that
// cell is no longer usable, a neighbour within span 1 may be returned, and the comparison then
// refuses it.
std::optional<SurfaceSample> VoxelActionPlanner::atlas_bank(const WaterRouteStep& route) const {
  const std::optional<SurfaceSample> bank =
      terrain.classify(route.goal_x, route.goal_y, route.goal_support_z - PLAYER_STANDING_OFFSET, false, 1);
  if (!bank || bank->water || bank->support_z != route.goal_support_z) return std::nullopt;
  return bank;
}

// Returns the next swim step, or nothing when there is no known way out yet. Nothing can also mean
// that a search ran out of its node budget, so calling again may succeed.
std::optional<VoxelActionStep> VoxelActionPlanner::water_exit(const Vector3& body, int search_radius,
                                                              std::optional<int> max_nodes) {
  const std::optional<SurfaceSample> start = water_start(body);
  if (!start) return std::nullopt;
  const int start_key = column_key(start->x, start->y);

  if (atlas_ != nullptr && !atlas_disabled_.contains(start_key)) {
    const std::optional<WaterRouteStep> route = atlas_->water_route(start->x, start->y);
    // A bank too tall to climb: building or digging must open it.
    if (route && route->distance == 1 && !route->climbable) return std::nullopt;
    if (route)
      if (const std::optional<VoxelActionStep> step = atlas_water_step(body, *start, *route)) return step;
    // Reached when the atlas has no route or its step no longer fits the terrain. Later calls from
    // this column then go straight to the learned steps and the search.
    atlas_disabled_.insert(start_key);
  }
  if (const std::optional<VoxelActionStep> step = cached_water_step(body, *start)) return step;
  if (dead_ends_.contains(start_key)) return std::nullopt;
  return searched_water_step(body, *start, std::clamp(search_radius, 1, MAX_WATER_SEARCH_RADIUS), max_nodes);
}

std::optional<VoxelActionStep> VoxelActionPlanner::atlas_water_step(const Vector3& body,
                                                                    const SurfaceSample& start,
                                                                    const WaterRouteStep& route) {
  // The atlas was made from the snapshot; check its step against the live terrain.
  const std::optional<SurfaceSample> next =
      terrain.classify(route.next_x, route.next_y, start.player_position().z, true, 3);
  if (!next || std::abs(next->support_z - start.support_z) > WATER_STEP_LIMIT) return std::nullopt;
  // Distance 1 means the next column is the bank itself and must be dry; at a greater distance it
  // must still be water. Any other result means the terrain differs from the atlas.
  if (next->water != (route.distance > 1)) return std::nullopt;
  const std::optional<SurfaceSample> bank = atlas_bank(route);
  if (!bank) return std::nullopt;
  if (atlas_disabled_.contains(column_key(route.next_x, route.next_y)) ||
      atlas_disabled_.contains(column_key(route.goal_x, route.goal_y)))
    return std::nullopt;
  return water_step(body, *next, *bank);
}

std::optional<VoxelActionStep> VoxelActionPlanner::cached_water_step(const Vector3& body,
                                                                     const SurfaceSample& start) {
  const int start_key = column_key(start.x, start.y);
  const auto next = flow_next_.find(start_key);
  const auto goal = flow_goal_.find(start_key);
  if (next == flow_next_.end() || goal == flow_goal_.end()) return std::nullopt;
  // Column keys are y * MAP_X + x, so remainder and quotient give the column back: 5130 is x 10, y
  // 10.
  const std::optional<SurfaceSample> surface =
      terrain.classify(next->second % MAP_X, next->second / MAP_X, start.player_position().z, true, 3);
  if (surface) return water_step(body, *surface, goal->second);
  // The successor no longer has a support. Only this column's entries are removed, which lets the
  // caller fall through to a new search from here.
  flow_next_.erase(start_key);
  flow_goal_.erase(start_key);
  flow_distance_.erase(start_key);
  return std::nullopt;
}

// Finds the paused search for this start column or opens a new one. A different radius restarts
// it, since columns already skipped as too far would not be looked at again. At the limit the
// front entry, the oldest, makes room. The reference is valid only until `searches_` changes.
VoxelActionPlanner::WaterSearch& VoxelActionPlanner::water_search_for(const SurfaceSample& start,
                                                                      int radius) {
  const int start_key = column_key(start.x, start.y);
  const auto held = std::find_if(searches_.begin(), searches_.end(),
                                 [&](const WaterSearch& search) { return search.start_key == start_key; });
  if (held != searches_.end()) {
    if (held->radius == radius) return *held;
    searches_.erase(held);
  }
  if (searches_.size() >= MAX_WATER_SEARCHES) searches_.erase(searches_.begin());
  WaterSearch& search = searches_.emplace_back();
  search.start_key = start_key;
  search.start = start;
  search.radius = radius;
  search.open.push_back(start_key);
  // The start has no predecessor; -1 ends the walk back in learn_water_path().
  search.came_from.emplace(start_key, -1);
  search.samples.emplace(start_key, start);
  return search;
}

void VoxelActionPlanner::drop_water_search(int start_key) {
  std::erase_if(searches_, [&](const WaterSearch& search) { return search.start_key == start_key; });
}

// Breadth-first over the four neighbours, so the first dry column taken from the queue is a bank
// with the fewest steps. The queue and visited columns stay in `searches_`, and each call
// continues where the last one stopped.
std::optional<VoxelActionStep> VoxelActionPlanner::searched_water_step(const Vector3& body,
                                                                       const SurfaceSample& start, int radius,
                                                                       std::optional<int> max_nodes) {
  const int start_key = column_key(start.x, start.y);
  WaterSearch& search = water_search_for(start, radius);
  // No limit becomes -1. A limit of zero or less becomes 1, so each call still makes progress.
  const int budget = max_nodes ? std::max(1, *max_nodes) : -1;
  for (int taken = 0; !search.open.empty() && (budget < 0 || taken < budget); ++taken) {
    const int key = search.open.front();
    search.open.pop_front();
    const SurfaceSample current = search.samples.at(key);
    if (!current.water) {
      // The step must be built before the search is dropped, because `search` refers to the entry
      // being erased.
      std::optional<VoxelActionStep> step = learn_water_path(body, search, key);
      drop_water_search(start_key);
      return step;
    }
    for (const auto& [dx, dy] : WATER_DIRECTIONS) {
      const int nx = current.x + dx;
      const int ny = current.y + dy;
      if (nx < 0 || ny < 0 || nx >= MAP_X || ny >= MAP_Y) continue;
      // The area is a square around the start: radius 8 allows 17 by 17 columns.
      if (std::abs(nx - start.x) > radius || std::abs(ny - start.y) > radius) continue;
      const int next_key = column_key(nx, ny);
      if (search.came_from.contains(next_key)) continue;
      const std::optional<SurfaceSample> next =
          terrain.classify(nx, ny, current.player_position().z, true, 3);
      if (!next || std::abs(next->support_z - current.support_z) > WATER_STEP_LIMIT) continue;
      search.came_from.emplace(next_key, key);
      search.samples.emplace(next_key, *next);
      search.open.push_back(next_key);
    }
  }
  if (!search.open.empty()) return std::nullopt;  // resumes on the next call
  drop_water_search(start_key);
  // The queue ran empty without finding land. water_exit() skips the search from this column until
  // an edit or a new atlas clears the mark.
  dead_ends_.insert(start_key);
  return std::nullopt;
}

// Follows the predecessors from land back to the start, then records for each water column its
// successor, its bank and its distance.
std::optional<VoxelActionStep> VoxelActionPlanner::learn_water_path(const Vector3& body,
                                                                    const WaterSearch& search, int land_key) {
  std::vector<int> path;
  for (int key = land_key; key != -1; key = search.came_from.at(key)) path.push_back(key);
  std::reverse(path.begin(), path.end());
  const SurfaceSample& land = search.samples.at(land_key);
  // Water columns from the shore back to the start learn their step toward land.
  for (std::size_t i = path.size() - 1; i-- > 0;) {
    const int column = path[i];
    const int successor = path[i + 1];
    const auto successor_distance = flow_distance_.find(successor);
    const int distance = successor_distance != flow_distance_.end() ? successor_distance->second + 1
                                                                    : static_cast<int>(path.size() - 1 - i);
    const auto known = flow_distance_.find(column);
    if (known == flow_distance_.end() || distance < known->second) {
      const auto successor_goal = flow_goal_.find(successor);
      flow_next_.insert_or_assign(column, successor);
      flow_goal_.insert_or_assign(column, successor_goal != flow_goal_.end() ? successor_goal->second : land);
      flow_distance_.insert_or_assign(column, distance);
    }
  }
  // The land column is included, so an edit to the bank also clears the learned steps.
  route_columns_.insert(path.begin(), path.end());
  if (path.size() < 2) return std::nullopt;
  return water_step(body, search.samples.at(path[1]), land);
}

// Proposes a building step toward a bank the atlas puts one step away but marks as not climbable.
// It uses the atlas alone, with no learned steps or search behind it.
std::optional<VoxelActionStep> VoxelActionPlanner::assisted_water_bank(const Vector3& body) {
  if (atlas_ == nullptr) return std::nullopt;
  const std::optional<SurfaceSample> start = water_start(body);
  if (!start) return std::nullopt;
  const int start_key = column_key(start->x, start->y);
  if (atlas_disabled_.contains(start_key)) return std::nullopt;
  const std::optional<WaterRouteStep> route = atlas_->water_route(start->x, start->y);
  if (!route || route->distance != 1 || route->climbable ||
      atlas_disabled_.contains(column_key(route->goal_x, route->goal_y)))
    return std::nullopt;
  const std::optional<SurfaceSample> bank = atlas_bank(*route);
  if (!bank) {
    // The recorded bank is gone, so the atlas is given up for this column and the next
    // water_exit() can search for another one.
    atlas_disabled_.insert(start_key);
    return std::nullopt;
  }
  const Vector3 direction = normalized_xy(route->goal_x + 0.5 - body.x, route->goal_y + 0.5 - body.y);
  if (is_zero_xy(direction)) return std::nullopt;
  VoxelActionStep step;
  step.direction = direction;
  step.waypoint = bank->player_position();
  step.goal = bank->player_position();
  step.affordance = MovementAffordance::BUILD_STEP;
  step.cells = {start->node(), bank->node()};
  return step;
}

}  // namespace tf::bots
