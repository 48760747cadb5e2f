/*
 * Steers a bot across the voxel map by turning a start and a goal into a flat direction plus the
 * kind of movement it needs. The native Recast navigator is asked first, over tiles built on
 * demand along the straight line to the goal, and its answer is checked against the voxel terrain.
 * When it gives none or the terrain refuses it, a grid A* over standing cells supplies the
 * direction. Tile state and a build budget persist between calls, so a corridor can fill up over
 * several queries while the fallback steers.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <queue>
#include <tuple>
#include <unordered_map>

#include "base/log.h"
#include "bots/legacy/worker_voxel_world.h"
#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

constexpr double CROWD_SPEED = 4.5;
constexpr double CROWD_ACCELERATION = 12.0;
constexpr double CROWD_HORIZON = 0.2;
constexpr int TILE_BORDER = 2;
constexpr double GOAL_REACHED_DISTANCE = 0.25;
constexpr std::pair<int, int> PATH_DIRECTIONS[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

// Native axes are x, height up, then map y. Adding the standing offset turns a body position into
// its support level, so a body standing on support 40 gets height -40, the same height the tile
// geometry gives that surface.
NativePoint native_point(const Vector3& p) {
  return {p.x, -(p.z + PLAYER_STANDING_OFFSET), p.y};
}
// A velocity is a difference, so it swaps axes and flips sign but takes no standing offset.
NativePoint native_velocity(const Vector3& v) {
  return {v.x, -v.z, v.y};
}

bool finite_point(const Vector3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The tile of a coordinate; points off the map count as its nearest edge so
// that a corridor never runs longer than the map is wide.
int tile_of(double coordinate) {
  // Clamping happens while the value is still a double, because converting an out-of-range double
  // to int is undefined.
  const double column = std::clamp(std::trunc(coordinate), 0.0, static_cast<double>(MAP_X - 1));
  return static_cast<int>(column) / NATIVE_TILE_SIZE;
}

struct PathEdge {
  NavNode destination;
  double cost = 0.0;
  MovementAffordance kind = MovementAffordance::WALK;
};

int path_node_key(const NavNode& n) {
  return (n.y * MAP_X + n.x) * MAP_Z + n.z;
}

// Height is ignored. Since the edges cost at least 1 per cell covered, this never overestimates
// the remaining cost, which A* needs to find a cheapest path.
double planar_distance(const NavNode& node, int goal_x, int goal_y) {
  return std::hypot(node.x - goal_x, node.y - goal_y);
}

}  // namespace

void WorkerVoxelWorld::create_native_navigator() {
  // The old navigator goes first, so a failure at any later point leaves none and path queries use
  // the fallback.
  navigator_.reset();
  std::unique_ptr<RecastNavigator> navigator;
  try {
    if (navigator_factory_) navigator = navigator_factory_();
  } catch (const std::exception&) {
    navigator.reset();
  }
  if (!navigator) {
    legacy_worker_log().warning("Native Recast extension unavailable; using fallback");
    return;
  }
  try {
    // Ownership moves over only when the navigator reports ready; otherwise the local pointer
    // destroys it on return.
    if (navigator->ready()) navigator_ = std::move(navigator);
  } catch (const std::exception&) {
    navigator_.reset();
  }
}

int WorkerVoxelWorld::native_tile_count() const {
  if (!navigator_) return 0;
  try {
    return navigator_->tile_count();
  } catch (const std::exception&) {
    return 0;
  }
}

MovementAffordance WorkerVoxelWorld::last_affordance(std::int64_t agent_id) const {
  const auto found = last_affordances_.find(agent_id);
  return found == last_affordances_.end() ? MovementAffordance::WALK : found->second;
}

void WorkerVoxelWorld::reset_agent_navigation(std::int64_t agent_id) {
  // The remembered movement is forgotten even without a navigator, so last_affordance answers WALK
  // until the next query stores one.
  last_affordances_.erase(agent_id);
  if (!navigator_) return;
  try {
    navigator_->remove_crowd_agent(agent_id);
  } catch (const std::exception& error) {
    legacy_worker_log().error("Native Recast crowd reset failed for bot {}: {}", agent_id, error.what());
  }
}

Vector3 WorkerVoxelWorld::next_path_direction(const Vector3& start, const Vector3& goal,
                                              std::int64_t agent_id, const Vector3& velocity,
                                              AffordanceSet abilities) {
  if (map_ == nullptr) return {};
  // A zero vector means no native answer, whether from a missing navigator, unbuilt tiles or a
  // failed query.
  const Vector3 native = native_path_direction(start, goal, agent_id, velocity);
  if (!is_zero_xy(native)) {
    const MovementAffordance kind = immediate_affordance(start, native, abilities);
    // The crowd result may ask for a move the voxels do not allow, so the terrain has the last
    // word before the direction is used.
    if (terrain_.direction_is_traversable(start, native, kind)) {
      last_affordances_.insert_or_assign(agent_id, kind);
      return native;
    }
  }
  const FallbackPath path = a_star(start, goal, abilities);
  // The search returns no points only when the start has no cell or no standing node. An
  // unreachable goal still yields a path to the closest node found.
  if (path.points.empty()) {
    last_affordances_.insert_or_assign(agent_id, MovementAffordance::WALK);
    return {};
  }
  last_affordances_.insert_or_assign(agent_id, path.first_edge);
  // The first point is the start's own node, so the second is the one to head for. With a single
  // point the bot steers to that node's position, or gets zero if it is already there.
  const Vector3& waypoint = path.points.size() > 1 ? path.points[1] : path.points.front();
  return normalized_xy(waypoint.x - start.x, waypoint.y - start.y);
}

std::vector<std::pair<int, int>> WorkerVoxelWorld::tile_corridor(const Vector3& start, const Vector3& goal) {
  std::vector<std::pair<int, int>> tiles;
  if (!finite_point(start) || !finite_point(goal)) return tiles;
  const int start_x = tile_of(start.x);
  const int start_y = tile_of(start.y);
  const int dx = tile_of(goal.x) - start_x;
  const int dy = tile_of(goal.y) - start_y;
  // The minimum of 1 avoids a division by zero when both ends share a tile.
  const int n = std::max({1, std::abs(dx), std::abs(dy)});
  for (int i = 0; i <= n; ++i) {
    const auto along = [&](int origin, int delta) {
      // Sampling by the longer axis moves at most one tile per step. From (0,0) to (4,2), n is 4
      // and y runs 0, 0.5, 1, 1.5, 2, which the default rounding to even turns into 0, 0, 1, 2, 2.
      const double t = origin + static_cast<double>(delta) * i / n;
      return std::clamp(static_cast<int>(std::nearbyint(t)), 0, NATIVE_TILES_PER_SIDE - 1);
    };
    const std::pair<int, int> tile{along(start_x, dx), along(start_y, dy)};
    if (std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) tiles.push_back(tile);
  }
  return tiles;
}

Vector3 WorkerVoxelWorld::native_path_direction(const Vector3& start, const Vector3& goal,
                                                std::int64_t agent_id, const Vector3& velocity) {
  if (!navigator_ || !finite_point(start) || !finite_point(goal)) return {};
  for (const std::pair<int, int>& tile : tile_corridor(start, goal)) {
    // A tile is usable when it has been built and not marked dirty since. Usable tiles cost no
    // budget.
    if (built_tiles_.contains(tile) && !dirty_tiles_.contains(tile)) continue;
    // With the budget spent the query gives up, but tiles built so far remain, so a later call
    // continues further along the corridor.
    if (tile_budget_ <= 0) return {};
    // Charged before the build, so a failed attempt uses up budget too.
    --tile_budget_;
    rebuild_native_tile(tile.first, tile.second);
    if (!built_tiles_.contains(tile) || dirty_tiles_.contains(tile)) return {};
  }
  // Checked after the tile loop, so a query with a negative id still gets corridor tiles built but
  // creates no crowd agent.
  if (agent_id < 0) return {};
  const Vector3 motion = finite_point(velocity) ? velocity : Vector3{};
  try {
    const std::vector<double> steer =
        navigator_->crowd_steer(agent_id, native_point(start), native_point(goal), native_velocity(motion),
                                CROWD_SPEED, CROWD_ACCELERATION, CROWD_HORIZON);
    if (steer.size() != 3) return {};
    // Native components 0 and 2 are map x and y; component 1 is height and is dropped.
    return normalized_xy(steer[0], steer[2]);
  } catch (const std::exception& error) {
    legacy_worker_log().error("Native Recast path query failed: {}", error.what());
    return {};
  }
}

void WorkerVoxelWorld::rebuild_native_tile(int tile_x, int tile_y) {
  if (!navigator_ || map_ == nullptr) return;
  std::vector<float> vertices;
  std::vector<int> triangles;
  // Geometry reaches two cells past the tile, clipped to the map, while the bounds passed to
  // build_tile stay unpadded. The overlap lets the navigator see what adjoins the tile's edges.
  const int x0 = std::max(0, NATIVE_TILE_SIZE * tile_x - TILE_BORDER);
  const int x1 = std::min(MAP_X, NATIVE_TILE_SIZE * (tile_x + 1) + TILE_BORDER);
  const int y0 = std::max(0, NATIVE_TILE_SIZE * tile_y - TILE_BORDER);
  const int y1 = std::min(MAP_Y, NATIVE_TILE_SIZE * (tile_y + 1) + TILE_BORDER);
  for (int x = x0; x < x1; ++x)
    for (int y = y0; y < y1; ++y) {
      int open = 2;  // the two cells above z 2 count as open
      for (int z = 2; z < MAP_Z; ++z) {
        if (!map_->get_solid_in_map(x, y, z)) {
          ++open;
          continue;
        }
        // A solid cell is a floor when at least two open cells lie directly above it. With solid
        // at 7 and 10 and open cells 8 and 9, open reaches 2 and cell 10 gets a quad; with only
        // cell 9 open it gets none. Cells from WATERBED_SUPPORT_Z down produce no floor.
        if (z < WATERBED_SUPPORT_Z && open >= 2) {
          const int base = static_cast<int>(vertices.size() / 3);
          const auto height = static_cast<float>(-z);
          for (const auto& [vx, vy] : {std::pair{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}})
            vertices.insert(vertices.end(), {static_cast<float>(vx), height, static_cast<float>(vy)});
          // This vertex order makes both triangle normals point up; Recast judges walkable slope
          // by the normal's upward part.
          triangles.insert(triangles.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
        }
        open = 0;
      }
    }
  const std::pair<int, int> tile{tile_x, tile_y};
  bool done = false;
  try {
    // A tile without floors is removed from the navigator, and on success still counts as built,
    // so it is not attempted again at each query.
    if (triangles.empty()) {
      done = navigator_->remove_tile(tile_x, tile_y);
    } else {
      const std::array<float, 3> bmin{static_cast<float>(NATIVE_TILE_SIZE * tile_x), -240.0F,
                                      static_cast<float>(NATIVE_TILE_SIZE * tile_y)};
      const std::array<float, 3> bmax{static_cast<float>(NATIVE_TILE_SIZE * (tile_x + 1)), 0.0F,
                                      static_cast<float>(NATIVE_TILE_SIZE * (tile_y + 1))};
      done = navigator_->build_tile(tile_x, tile_y, vertices, triangles, bmin, bmax);
    }
  } catch (const std::exception&) {
    legacy_worker_log().error("Native Recast tile build failed at ({},{})", tile_x, tile_y);
    // Forgetting the tile makes the next corridor through it try again.
    built_tiles_.erase(tile);
    return;
  }
  // A refusal changes neither set, so a tile that was missing or dirty stays due for a rebuild.
  if (!done) return;
  built_tiles_.insert(tile);
  dirty_tiles_.erase(tile);
}

MovementAffordance WorkerVoxelWorld::immediate_affordance(const Vector3& start, const Vector3& direction,
                                                          AffordanceSet abilities) const {
  const std::optional<SurfaceSample> body = body_surface(start, 5);
  if (!body) return MovementAffordance::WALK;
  // The body's own column is listed from the start, so a probe that has not left it is skipped.
  // This happens on diagonals: from (10.1, 10.1) the 1.05 probe ends near (10.84, 10.84), still in
  // column 10.
  std::vector<std::pair<int, int>> tested{{body->x, body->y}};
  for (double distance : {1.05, 2.05}) {
    const std::optional<int> x = cell_floored(start.x + direction.x * distance);
    const std::optional<int> y = cell_floored(start.y + direction.y * distance);
    if (!x || !y) continue;
    const std::pair<int, int> column{*x, *y};
    if (std::find(tested.begin(), tested.end(), column) != tested.end()) continue;
    tested.push_back(column);
    const std::optional<SurfaceSample> ahead = terrain_.classify(*x, *y, start.z, false, 8, 2);
    if (!ahead) continue;
    const int delta = ahead->support_z - body->support_z;
    // Support z grows downward, so -2 is a rise of two levels. The far probe is reached only when
    // the near one settled nothing, so a surface there within two levels is taken as a jump
    // across.
    if (abilities.has(MovementAffordance::JUMP) && (delta == -2 || (distance > 2.0 && std::abs(delta) <= 2)))
      return MovementAffordance::JUMP;
    if (delta > 1 && abilities.has(MovementAffordance::DROP)) return MovementAffordance::DROP;
    // The first column with a surface decides. A deeper fall without the DROP ability also reports
    // WALK, and the caller's terrain check then judges it.
    return MovementAffordance::WALK;
  }
  return MovementAffordance::WALK;
}

std::optional<NavNode> WorkerVoxelWorld::standing_node(int x, int y, double body_height, int vertical_span,
                                                       int clearance) const {
  // The atlas shortcut is limited to clean columns inside both the atlas and the map, and to
  // clearances of 1 or 2.
  if (atlas_ && (clearance == 1 || clearance == 2) && x >= 0 && y >= 0 && x < atlas_->width &&
      y < atlas_->height && x < MAP_X && y < MAP_Y && !atlas_dirty(x, y)) {
    const std::optional<int> expected = expected_support_z(body_height);
    const auto index = static_cast<std::size_t>(y * atlas_->width + x);
    const int primary = atlas_->primary_support[index];
    // With a single dry layer the primary support is the one candidate, so comparing its height is
    // enough. A column that fails here is not rejected but goes on to the full terrain lookup
    // below.
    if (expected && primary != NO_SUPPORT && (atlas_->flags[index] & ColumnFlag::WATER) == 0 &&
        atlas_->layer_count[index] == 1 &&
        std::abs(static_cast<std::int64_t>(primary) - *expected) <= std::max(0, vertical_span))
      return NavNode{x, y, primary};
  }
  return terrain_.standing_node(x, y, body_height, false, vertical_span, clearance);
}

namespace {

// The A* edges from one node in one direction, in the order they apply.
std::optional<PathEdge> path_edge(const WorkerVoxelWorld& world, const NavNode& node, int dx, int dy,
                                  AffordanceSet abilities) {
  // Turns the node's support level back into a body height, which standing_node expects.
  const double height = node.z - PLAYER_STANDING_OFFSET;
  const bool jump = abilities.has(MovementAffordance::JUMP);
  const bool drop = abilities.has(MovementAffordance::DROP);
  const bool jetpack = abilities.has(MovementAffordance::JETPACK);
  const int ax = node.x + dx;
  const int ay = node.y + dy;
  // At most one edge is returned per direction, and the first rule that fits wins. Unlike the
  // local planner, a surface that no ability can reach, such as one three levels up without a
  // jetpack, does not end the search: crouching and longer leaps are tried next.
  if (const std::optional<NavNode> next = world.standing_node(ax, ay, height, 8, 2)) {
    const int delta = next->z - node.z;
    if (std::abs(delta) <= 1) return PathEdge{*next, 1.0 + 0.25 * std::abs(delta), MovementAffordance::WALK};
    if (delta == -2 && jump) return PathEdge{*next, 1.8 + 0.35 * 2, MovementAffordance::JUMP};
    if (delta >= 2 && delta <= 4 && drop)
      return PathEdge{*next, 1.2 + 0.15 * delta, MovementAffordance::DROP};
    if (std::abs(delta) <= 8 && jetpack)
      return PathEdge{*next, 3.0 + 0.2 * std::abs(delta), MovementAffordance::JETPACK};
  }
  if (abilities.has(MovementAffordance::CROUCH)) {
    // A clearance of 1 accepts passages too low for the standing lookup above, which asks for 2.
    // The cost of 1.4 keeps crouching dearer than a level walk at 1.0.
    const std::optional<NavNode> low = world.standing_node(ax, ay, height, 1, 1);
    if (low && std::abs(low->z - node.z) <= 1) return PathEdge{*low, 1.4, MovementAffordance::CROUCH};
  }
  const int farthest = jetpack ? 4 : 2;
  for (int distance = 2; distance <= farthest; ++distance) {
    const int gx = node.x + dx * distance;
    const int gy = node.y + dy * distance;
    // Cells further along the same line are off the map as well, so the loop can end.
    if (gx < 0 || gy < 0 || gx >= MAP_X || gy >= MAP_Y) break;
    const std::optional<NavNode> landing = world.standing_node(gx, gy, height, 8, 2);
    if (!landing) continue;
    const int delta = std::abs(landing->z - node.z);
    if (distance == 2 && delta <= 2 && jump)
      return PathEdge{*landing, 2.6 + 0.3 * delta, MovementAffordance::JUMP};
    // Landing 3 cells away costs 3.5 + 1.5 = 5.0. At distance 2 a permitted jump comes first,
    // costing 2.9 for one level of difference against 4.5 here.
    if (delta <= 8 && jetpack) return PathEdge{*landing, 3.5 + 0.5 * distance, MovementAffordance::JETPACK};
  }
  return std::nullopt;
}

}  // namespace

FallbackPath WorkerVoxelWorld::a_star(const Vector3& start, const Vector3& goal,
                                      AffordanceSet abilities) const {
  FallbackPath result;
  const std::optional<int> sx = cell_truncated(start.x);
  const std::optional<int> sy = cell_truncated(start.y);
  if (!sx || !sy) return result;
  const std::optional<NavNode> start_node = standing_node(*sx, *sy, start.z, 3, 2);
  if (!start_node) return result;
  const std::optional<int> goal_x_or = cell_truncated(goal.x);
  const std::optional<int> goal_y_or = cell_truncated(goal.y);
  // A goal without a cell leaves the search where it starts.
  const int goal_x =
      goal_x_or ? std::clamp(*goal_x_or, start_node->x - MAX_PATH_RADIUS, start_node->x + MAX_PATH_RADIUS)
                : start_node->x;
  const int goal_y =
      goal_y_or ? std::clamp(*goal_y_or, start_node->y - MAX_PATH_RADIUS, start_node->y + MAX_PATH_RADIUS)
                : start_node->y;

  struct Record {
    NavNode node;
    double cost;
    int previous;
    MovementAffordance kind;
  };
  std::unordered_map<int, Record> records;
  records.reserve(MAX_PATH_EXPANSIONS * 2);
  using Entry = std::tuple<double, std::uint64_t, int>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
  std::uint64_t order = 0;
  const int start_key = path_node_key(*start_node);
  records.emplace(start_key, Record{*start_node, 0.0, -1, MovementAffordance::WALK});
  open.emplace(planar_distance(*start_node, goal_x, goal_y), order++, start_key);
  int best_key = start_key;
  double best_distance = planar_distance(*start_node, goal_x, goal_y);

  // The limit counts recorded nodes. An expansion adds at most four, one per direction, so the
  // total can pass it slightly.
  while (!open.empty() && static_cast<int>(records.size()) <= MAX_PATH_EXPANSIONS) {
    const auto [priority, sequence, key] = open.top();
    open.pop();
    const Record current = records.at(key);
    const double distance = planar_distance(current.node, goal_x, goal_y);
    // An entry whose node was later reached more cheaply has a priority above its current cost
    // plus distance, so it is dropped here instead of being removed from the queue.
    if (priority > current.cost + distance + 1e-9) continue;  // a cheaper entry was queued since
    if (distance < best_distance) {
      best_distance = distance;
      best_key = key;
    }
    // Node and goal are whole cells, so 0.25 admits only the goal column itself, at any height.
    if (distance <= GOAL_REACHED_DISTANCE) {
      best_key = key;
      break;
    }
    for (const auto& [dx, dy] : PATH_DIRECTIONS) {
      // Off-map neighbours are dropped here, so path_edge checks bounds only for its longer leaps.
      if (current.node.x + dx < 0 || current.node.y + dy < 0 || current.node.x + dx >= MAP_X ||
          current.node.y + dy >= MAP_Y)
        continue;
      const std::optional<PathEdge> edge = path_edge(*this, current.node, dx, dy, abilities);
      if (!edge) continue;
      const double cost = current.cost + edge->cost;
      const int next_key = path_node_key(edge->destination);
      const auto known = records.find(next_key);
      if (known != records.end() && !(cost < known->second.cost)) continue;
      records.insert_or_assign(next_key, Record{edge->destination, cost, key, edge->kind});
      open.emplace(cost + planar_distance(edge->destination, goal_x, goal_y), order++, next_key);
    }
  }

  std::vector<int> keys;
  // Parent links run from the best node back to the start, whose previous is -1; the reversal puts
  // the start first.
  for (int key = best_key; key != -1; key = records.at(key).previous) keys.push_back(key);
  std::reverse(keys.begin(), keys.end());
  for (int key : keys) result.points.push_back(records.at(key).node.position());
  // A record holds the movement that led into its node, so the first move is stored with the
  // second key.
  result.first_edge = keys.size() > 1 ? records.at(keys[1]).kind : MovementAffordance::WALK;
  return result;
}

}  // namespace tf::bots
