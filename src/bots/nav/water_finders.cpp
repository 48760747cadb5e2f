// The water and bridge finders of SimpleVoxelWorld: bounded, stateless
// proposals that get a swimming bot back onto dry ground and let a bot lay a
// short floor line over a gap. They read the live collision map (so a bank a
// bot built or dug a moment ago counts) and the atlas's water routes.

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "bots/nav/simple_navigation.h"

namespace tf::bots {

namespace {

using MA = MovementAffordance;

// Longest straight look, in columns, of the goal-directed, atlas and roaming finders. They name a
// waypoint this far ahead but still report the first hop as the entry edge.
constexpr int WATER_FLOW_LOOKAHEAD = 4;
constexpr int MAX_WATER_EXPANSIONS = 8192;
// Smallest z accepted as a bank floor. z grows downward and live_dry_bank reads three cells above
// the floor, so 3 keeps the lowest index it reads at 0.
constexpr int WATER_MIN_BANK_SUPPORT = 3;
constexpr int WATER_BANK_REACH = 13;
constexpr int WATER_MAX_SHORE_RADIUS = 4;
constexpr int BRIDGE_MAX_LINE_CELLS = 8;
constexpr int BRIDGE_MAX_LANDING_PROBES = 128;
// Least gain in distance that counts as moving closer, so rounding noise between two equally
// distant columns is not taken for progress.
constexpr double WATER_CLOSER_EPSILON = 1e-6;

// x+1, x-1, y+1, y-1: the order in which every water finder tries neighbours.
constexpr std::array<std::array<int, 2>, 4> WATER_CARDINAL_EDGES{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

bool water_column_in_map(int x, int y) {
  return x >= 0 && y >= 0 && x < MAP_SIZE && y < MAP_SIZE;
}

// The height of the target is part of the key, so an excluded edge to one floor of a column leaves
// other floors of that column usable.
bool water_edge_blocked(const NavEdgeSet& edges, const NavNode& source, const NavNode& target) {
  return !edges.empty() && edges.contains({source, target});
}

// The difference is absolute, so a bank below the node counts as well. A node at z 239 and a bank
// at z 236 give a rise of 3.
int water_rise(const NavNode& bank, const NavNode& node) {
  return std::abs(bank.z - node.z);
}

// Measured from the column centre, hence the 0.5, and in the plane only: the height of the goal
// has no influence.
double water_goal_distance(int x, int y, const Vector3& goal) {
  return std::hypot(x + 0.5 - goal.x, y + 0.5 - goal.y);
}

// The waypoint and the entry edge are separate on purpose. The waypoint may lie several columns
// on, while the edge names the first hop, which is what blocked_edges is matched against.
RouteStep water_route_step(const NavNode& to, MA affordance, std::optional<NavEdge> entry = std::nullopt) {
  RouteStep step;
  step.waypoint = to.position();
  step.affordance = affordance;
  step.entry_edge = std::move(entry);
  return step;
}

// The planar axis of a bridge line and the body's column and support level.
struct BridgeAxis {
  int step_x = 0;
  int step_y = 0;
  int x = 0;
  int y = 0;
  int level = 0;
};

// Snaps a free direction to one grid axis. The larger component wins and a tie goes to x, so (3,
// -4) becomes a step of -1 in y. The two bridge finders build on this axis and on the support
// level under the body.
std::optional<BridgeAxis> bridge_axis(const Vector3& position, const Vector3& direction) {
  // The negated comparison also turns away a length that is NaN, which a plain "<=" would let
  // through.
  if (!(std::hypot(direction.x, direction.y) > 1e-6)) return std::nullopt;
  BridgeAxis axis;
  if (std::fabs(direction.x) >= std::fabs(direction.y))
    axis.step_x = direction.x > 0 ? 1 : -1;
  else
    axis.step_y = direction.y > 0 ? 1 : -1;
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  const std::optional<int> level = expected_support_z(position.z);
  if (!x || !y || !level) return std::nullopt;
  axis.x = *x;
  axis.y = *y;
  axis.level = *level;
  return axis;
}

}  // namespace

// Gives the cell that supports the body, wet or dry. water_step and assisted_water_step both
// reject a result above WATER_SUPPORT_Z, so a bot already on higher ground gets no water move from
// them.
std::optional<SurfaceNode> SimpleVoxelWorld::swimmer_node(const Vector3& position) const {
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  if (!x || !y) return std::nullopt;
  return surface_cell(*x, *y, position.z, {6, 2, true});
}

// Finds the floor in a column that lies nearest in height to the node, from live cells. It puts no
// limit on the climb: callers compare water_rise with MAX_NATIVE_WATER_BANK_RISE to tell a jump
// from a bank that needs help.
std::optional<SurfaceNode> SimpleVoxelWorld::live_dry_bank(int x, int y, const SurfaceNode& node) const {
  if (!water_column_in_map(x, y)) return std::nullopt;
  // The column must be solid at the first level above the water or one cell higher. A roof or
  // overhang with nothing at the waterline is therefore not taken for a bank.
  if (!solid_cell(x, y, Z_ABOVE_WATERPLANE) && !solid_cell(x, y, Z_ABOVE_WATERPLANE - 1)) return std::nullopt;
  const int e = node.z;
  const int highest = WATER_MIN_BANK_SUPPORT;
  // The upper limit on z stays one below WATER_SUPPORT_Z, so the sea bed itself can never be
  // returned as dry. For a node high up, the reach of 13 cells downward takes over.
  const int lowest = std::min(WATER_SUPPORT_Z, e + WATER_BANK_REACH) - 1;
  if (lowest < highest) return std::nullopt;
  // A bank needs three cells of air: a body climbing out of water comes up a
  // cell higher than one standing on ground.
  const auto standable = [&](int z) {
    return z >= highest && z <= lowest && solid_cell(x, y, z) && !solid_cell(x, y, z - 1) &&
           !solid_cell(x, y, z - 2) && !solid_cell(x, y, z - 3);
  };
  // Covers the farther of the two ends of the range. The scan runs outward from the node's own
  // height, and standable() discards candidates that fall outside the range on the shorter side.
  const int reach = std::max(std::abs(e - highest), std::abs(lowest - e));
  for (int d = 0; d <= reach; ++d) {
    // The higher floor is tried first, so it wins when two floors are equally far from the node.
    if (standable(e - d)) return SurfaceNode{x, y, e - d};
    if (d > 0 && standable(e + d)) return SurfaceNode{x, y, e + d};
  }
  return std::nullopt;
}

// Looks one column around the node for dry ground that is nearer the goal and returns the nearest.
// With the node at (10, 10) and the goal at (14.5, 10.5) the distance is 4; (11, 10) gives 3 and
// qualifies, while the other three neighbours are farther than 4 and drop out.
std::optional<SurfaceNode> SimpleVoxelWorld::preferred_water_bank(const SurfaceNode& node,
                                                                  const Vector3& goal) const {
  const double d0 = water_goal_distance(node.x, node.y, goal);
  std::optional<SurfaceNode> best;
  std::tuple<double, int, int> best_key;
  for (const auto& [dx, dy] : WATER_CARDINAL_EDGES) {
    const int x = node.x + dx;
    const int y = node.y + dy;
    const double d = water_goal_distance(x, y, goal);
    // Negated so that a NaN distance also skips the neighbour.
    if (!(d0 - d >= WATER_CLOSER_EPSILON)) continue;
    const std::optional<SurfaceNode> sample = surface_cell(x, y, node.position().z, {12, 2, false});
    if (!sample || sample->z >= WATER_SUPPORT_Z) continue;
    // Equal distances are settled by the smaller x and then the smaller y, which keeps the choice
    // independent of the order of the edges.
    const std::tuple<double, int, int> key{d, x, y};
    if (!best || key < best_key) {
      best = sample;
      best_key = key;
    }
  }
  return best;
}

// A greedy descent: every hop goes to the neighbour nearest the goal and has to bring the bot
// closer. It does not back out of a bay, so it stops at the first column without a closer
// neighbour, and water_step turns to the other finders when not even one hop was possible.
std::optional<RouteStep> SimpleVoxelWorld::goal_directed_water_step(const SurfaceNode& start,
                                                                    const Vector3& goal,
                                                                    const NavEdgeSet& blocked_edges) const {
  SurfaceNode cursor = start;
  // Room for the start and one pick per iteration, which is the most the loop can add.
  std::array<std::pair<int, int>, WATER_FLOW_LOOKAHEAD + 1> visited{};
  std::size_t visited_count = 0;
  visited[visited_count++] = {start.x, start.y};
  std::optional<SurfaceNode> farthest;
  std::optional<NavEdge> entry;
  for (int iteration = 0; iteration < WATER_FLOW_LOOKAHEAD; ++iteration) {
    const double d = water_goal_distance(cursor.x, cursor.y, goal);
    std::optional<SurfaceNode> pick;
    std::tuple<double, int, int> pick_key;
    for (const auto& [dx, dy] : WATER_CARDINAL_EDGES) {
      const int x = cursor.x + dx;
      const int y = cursor.y + dy;
      if (std::find(visited.begin(), visited.begin() + static_cast<std::ptrdiff_t>(visited_count),
                    std::pair{x, y}) != visited.begin() + static_cast<std::ptrdiff_t>(visited_count))
        continue;
      const std::optional<SurfaceNode> sample = surface_cell(x, y, cursor.position().z, {5, 2, true});
      if (!sample || water_edge_blocked(blocked_edges, cursor, *sample)) continue;
      const double nd = water_goal_distance(x, y, goal);
      // Besides progress, a hop may change the support height by at most 2 cells, measured from
      // the previous cell and not from the start.
      if (!(d - nd >= WATER_CLOSER_EPSILON) || std::abs(sample->z - cursor.z) > 2) continue;
      const std::tuple<double, int, int> key{nd, x, y};
      if (!pick || key < pick_key) {
        pick = sample;
        pick_key = key;
      }
    }
    if (!pick) break;
    if (iteration == 0) entry = NavEdge{start, *pick};
    if (pick->z < WATER_SUPPORT_Z) {
      // Dry ground on the first hop is a jump right now. Found later, it ends the run at the last
      // wet cell, so the jump is proposed once the bot stands next to the bank.
      if (iteration == 0) return water_route_step(*pick, MA::JUMP, entry);
      break;
    }
    farthest = pick;
    cursor = *pick;
    visited[visited_count++] = {pick->x, pick->y};
  }
  if (!farthest) return std::nullopt;
  return water_route_step(*farthest, MA::SWIM, entry);
}

// Follows the atlas's route over live cells. `routed` tells water_step whether the answer is
// final: true with no step means the route ends at a bank too tall to jump, false means the route
// could not be used and the wider search should run.
std::optional<RouteStep> SimpleVoxelWorld::atlas_water_walk(const SurfaceNode& start, const Vector3& position,
                                                            const NavEdgeSet& blocked_edges,
                                                            bool& routed) const {
  routed = false;
  if (!atlas_) return std::nullopt;
  const std::optional<WaterRouteStep> first = atlas_->water_route(start.x, start.y);
  if (!first) return std::nullopt;
  SurfaceNode cursor = start;
  std::optional<SurfaceNode> farthest;
  std::optional<NavEdge> entry;
  bool route_blocked = false;
  // The cap is the smaller of the lookahead and the route length. A distance of 6 gives 4
  // iterations; a distance of 2 gives 2, one hop and one look at the bank.
  const int iterations = std::min(WATER_FLOW_LOOKAHEAD, std::max(1, first->distance));
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const std::optional<WaterRouteStep> route = atlas_->water_route(cursor.x, cursor.y);
    if (!route) break;
    if (route->distance == 1) {
      const std::optional<SurfaceNode> bank = live_dry_bank(route->goal_x, route->goal_y, cursor);
      if (!bank || water_edge_blocked(blocked_edges, cursor, *bank)) {
        // A missing or excluded bank spoils the whole walk, including the cells already passed,
        // since they lead to an exit that cannot be used.
        route_blocked = true;
        break;
      }
      if (cursor == start) {
        // A tall bank is left to the assisted operations.
        routed = true;
        if (water_rise(*bank, cursor) > MAX_NATIVE_WATER_BANK_RISE) return std::nullopt;
        return water_route_step(*bank, MA::JUMP, NavEdge{cursor, *bank});
      }
      break;
    }
    // The next column has to be a direct neighbour; a route entry that jumps or stays in place
    // ends the walk.
    if (std::abs(route->next_x - cursor.x) + std::abs(route->next_y - cursor.y) != 1) break;
    const std::optional<SurfaceNode> sample =
        surface_cell(route->next_x, route->next_y, position.z, {5, 2, true});
    if (!sample || std::abs(sample->z - cursor.z) > 2) break;
    if (water_edge_blocked(blocked_edges, cursor, *sample)) {
      route_blocked = true;
      break;
    }
    if (!entry) entry = NavEdge{cursor, *sample};
    // Ends before a dry cell, so `farthest` holds wet cells only.
    if (sample->z < WATER_SUPPORT_Z) break;
    farthest = sample;
    cursor = *sample;
  }
  if (!farthest || route_blocked) return std::nullopt;
  routed = true;
  return water_route_step(*farthest, MA::WALK, entry);
}

// Breadth-first search over wet columns to the first dry one, so the exit is the fewest hops away
// among the edges allowed. It returns just the first hop of that path; the bot searches again from
// there.
std::optional<RouteStep> SimpleVoxelWorld::bounded_water_search(const SurfaceNode& start,
                                                                const NavEdgeSet& blocked_edges) const {
  struct Reached {
    int parent;
    SurfaceNode node;
  };
  const auto index_of = [](int x, int y) { return y * MAP_SIZE + x; };
  std::unordered_map<int, Reached> reached;
  reached.reserve(MAX_WATER_EXPANSIONS * 2);
  std::vector<int> queue;
  queue.reserve(MAX_WATER_EXPANSIONS);
  const int start_index = index_of(start.x, start.y);
  reached.emplace(start_index, Reached{-1, start});
  queue.push_back(start_index);
  std::optional<int> goal;
  // `head` equals the number of columns expanded so far, so it serves as the budget as well as the
  // queue position.
  for (std::size_t head = 0; head < queue.size() && head < MAX_WATER_EXPANSIONS && !goal; ++head) {
    const int current = queue[head];
    const SurfaceNode here = reached.at(current).node;
    for (const auto& [dx, dy] : WATER_CARDINAL_EDGES) {
      const int x = here.x + dx;
      const int y = here.y + dy;
      // Must come before index_of: x = -1 in one row would otherwise share its index with the last
      // column of the row before.
      if (!water_column_in_map(x, y)) continue;
      const int next = index_of(x, y);
      if (reached.contains(next)) continue;
      // The bank test comes before the wet one, so a column that offers both counts as an exit.
      if (const std::optional<SurfaceNode> bank = live_dry_bank(x, y, here)) {
        // An excluded bank stays unreached: another column may still reach it.
        if (water_edge_blocked(blocked_edges, here, *bank)) continue;
        reached.emplace(next, Reached{current, *bank});
        goal = next;
        break;
      }
      const std::optional<SurfaceNode> sample = surface_cell(x, y, here.position().z, {4, 2, true});
      if (!sample || std::abs(sample->z - here.z) > 2 || water_edge_blocked(blocked_edges, here, *sample))
        continue;
      reached.emplace(next, Reached{current, *sample});
      if (sample->z < WATER_SUPPORT_Z) {
        goal = next;
        break;
      }
      // Only wet cells are queued. The search therefore never crosses land.
      queue.push_back(next);
    }
  }
  if (!goal) return std::nullopt;
  // Walks the parents back to the cell next to the start. For start, A, B, bank it goes from bank
  // to B to A and stops, because the parent of A is the start.
  int first = *goal;
  while (reached.at(first).parent != start_index) first = reached.at(first).parent;
  const SurfaceNode& step = reached.at(first).node;
  if (step.z < WATER_SUPPORT_Z) {
    // The rise matters only when land is the very first hop. A tall bank farther off still gives a
    // wet hop toward it.
    if (first == *goal && water_rise(step, start) > MAX_NATIVE_WATER_BANK_RISE) return std::nullopt;
    return water_route_step(step, MA::JUMP, NavEdge{start, step});
  }
  return water_route_step(step, MA::WALK, NavEdge{start, step});
}

// Tries the finders from most to least directed: toward the goal, along the atlas route, then the
// bounded search. No step can mean that a tall bank is in the way, in which case
// assisted_water_step is the one to ask.
std::optional<RouteStep> SimpleVoxelWorld::water_step(const Vector3& position,
                                                      const std::optional<Vector3>& preferred_goal,
                                                      const NavEdgeSet& blocked_edges) const {
  const std::optional<SurfaceNode> node = swimmer_node(position);
  if (!node || node->z < WATER_SUPPORT_Z) return std::nullopt;
  if (preferred_goal) {
    if (const std::optional<SurfaceNode> preferred = preferred_water_bank(*node, *preferred_goal)) {
      const std::optional<SurfaceNode> bank = live_dry_bank(preferred->x, preferred->y, *node);
      // The way toward the goal is a tall bank: left to the assisted operations.
      if (bank && water_rise(*bank, *node) > MAX_NATIVE_WATER_BANK_RISE &&
          !water_edge_blocked(blocked_edges, *node, *bank))
        return std::nullopt;
    }
    if (std::optional<RouteStep> step = goal_directed_water_step(*node, *preferred_goal, blocked_edges))
      return step;
  }
  bool routed = false;
  std::optional<RouteStep> step = atlas_water_walk(*node, position, blocked_edges, routed);
  // Returned even when empty; see atlas_water_walk.
  if (routed) return step;
  return bounded_water_search(*node, blocked_edges);
}

// Last resort of assisted_water_step: any neighbouring bank too tall to jump. Without a goal the
// distances are all 0, so the smallest x and then the smallest y decide.
std::optional<RouteStep> SimpleVoxelWorld::adjacent_high_water_bank(
    const SurfaceNode& node, const std::optional<Vector3>& preferred_goal,
    const NavEdgeSet& blocked_edges) const {
  std::optional<SurfaceNode> best;
  std::tuple<double, int, int> best_key;
  for (const auto& [dx, dy] : WATER_CARDINAL_EDGES) {
    const int x = node.x + dx;
    const int y = node.y + dy;
    const std::optional<SurfaceNode> bank = live_dry_bank(x, y, node);
    if (!bank || water_rise(*bank, node) <= MAX_NATIVE_WATER_BANK_RISE ||
        water_edge_blocked(blocked_edges, node, *bank))
      continue;
    const std::tuple<double, int, int> key{preferred_goal ? water_goal_distance(x, y, *preferred_goal) : 0.0,
                                           x, y};
    if (!best || key < best_key) {
      best = bank;
      best_key = key;
    }
  }
  if (!best) return std::nullopt;
  return water_route_step(*best, MA::BUILD_STEP, NavEdge{node, *best});
}

// The counterpart of water_step: it accepts just the banks whose rise is above
// MAX_NATIVE_WATER_BANK_RISE. The bank toward the goal comes first, then the atlas's exit if it is
// one hop away, then any neighbour.
std::optional<RouteStep> SimpleVoxelWorld::assisted_water_step(const Vector3& position,
                                                               const std::optional<Vector3>& preferred_goal,
                                                               const NavEdgeSet& blocked_edges) const {
  const std::optional<SurfaceNode> node = swimmer_node(position);
  if (!node || node->z < WATER_SUPPORT_Z) return std::nullopt;
  const auto tall_bank = [&](int x, int y) -> std::optional<SurfaceNode> {
    const std::optional<SurfaceNode> bank = live_dry_bank(x, y, *node);
    if (!bank || water_rise(*bank, *node) <= MAX_NATIVE_WATER_BANK_RISE ||
        water_edge_blocked(blocked_edges, *node, *bank))
      return std::nullopt;
    return bank;
  };
  if (preferred_goal)
    if (const std::optional<SurfaceNode> preferred = preferred_water_bank(*node, *preferred_goal))
      if (const std::optional<SurfaceNode> bank = tall_bank(preferred->x, preferred->y))
        return water_route_step(*preferred, MA::BUILD_STEP, NavEdge{*node, *bank});
  if (atlas_)
    if (const std::optional<WaterRouteStep> route = atlas_->water_route(node->x, node->y);
        route && route->distance == 1)
      if (const std::optional<SurfaceNode> bank = tall_bank(route->goal_x, route->goal_y))
        return water_route_step(*bank, MA::BUILD_STEP, NavEdge{*node, *bank});
  return adjacent_high_water_bank(*node, preferred_goal, blocked_edges);
}

// Plans an entrance dug into the tall bank that assisted_water_step picks. The cell at
// Z_ABOVE_WATERPLANE stays as the new floor and the three cells above it have to go.
std::optional<RouteStep> SimpleVoxelWorld::water_bank_breach(const Vector3& position,
                                                             const DigProfile& profile,
                                                             const std::optional<Vector3>& preferred_goal,
                                                             const NavEdgeSet& blocked_edges) const {
  const std::optional<RouteStep> assisted = assisted_water_step(position, preferred_goal, blocked_edges);
  if (!assisted) return std::nullopt;
  const std::optional<int> sx = cell_floored(position.x);
  const std::optional<int> sy = cell_floored(position.y);
  const std::optional<int> tx = cell_floored(assisted->waypoint.x);
  const std::optional<int> ty = cell_floored(assisted->waypoint.y);
  if (!sx || !sy || !tx || !ty) return std::nullopt;
  // The heights are fixed levels, not those of the body or the bank top. They match an edge that
  // water_shore_edges lists, so a shore excluded there also rules out the breach.
  const NavNode source{*sx, *sy, WATER_SUPPORT_Z};
  const NavNode floor{*tx, *ty, Z_ABOVE_WATERPLANE};
  if (!solid_cell(floor.x, floor.y, floor.z) || water_edge_blocked(blocked_edges, source, floor))
    return std::nullopt;

  std::vector<VoxelCoordinate> blockers;
  for (int z = Z_ABOVE_WATERPLANE - 3; z < Z_ABOVE_WATERPLANE; ++z)
    if (solid_cell(*tx, *ty, z)) blockers.push_back({*tx, *ty, z});
  std::optional<std::pair<int, VoxelCoordinate>> best;  // (covered count, blocker)
  for (const VoxelCoordinate& blocker : blockers) {
    const std::vector<Cell> footprint =
        melee_dig_positions(Cell{blocker.x, blocker.y, blocker.z}, profile.pattern);
    const auto holds = [&](int x, int y, int z) {
      return std::find(footprint.begin(), footprint.end(), Cell{x, y, z}) != footprint.end();
    };
    // A hit that would take out the floor is passed over, because the entrance needs that cell to
    // stand on.
    if (holds(floor.x, floor.y, floor.z)) continue;
    const int covered = static_cast<int>(std::count_if(
        blockers.begin(), blockers.end(), [&](const VoxelCoordinate& b) { return holds(b.x, b.y, b.z); }));
    // Most blockers removed per hit wins; on a tie the larger z, the lower cell, is taken.
    if (!best || std::pair{covered, blocker.z} > std::pair{best->first, best->second.z})
      best = {covered, blocker};
  }
  // `best` is empty when nothing blocks the entrance or every possible hit would break the floor.
  if (!best || best->first <= 0 || profile.swings_per_block() <= 0) return std::nullopt;
  int toughest = 0;
  for (const VoxelCoordinate& b : blockers)
    toughest = std::max(toughest, profile.swings_for_health(block_health(b.x, b.y, b.z)));
  // Division rounded up: 3 blockers at 2 per hit give (3 + 2 - 1) / 2 = 2 rounds.
  const int rounds = (static_cast<int>(blockers.size()) + best->first - 1) / best->first;

  BreachPlan plan;
  plan.source = source;
  plan.destination = floor;
  plan.target_cell = best->second;
  plan.blocking_cells = blockers;
  plan.tool_id = profile.tool_id;
  plan.secondary = profile.secondary;
  plan.fire_interval = std::isfinite(profile.fire_interval) ? std::max(0.05, profile.fire_interval) : 0.05;
  // Every round is charged at the toughest blocker: 2 rounds at 4 swings make 8.
  plan.estimated_swings = rounds * toughest;
  RouteStep step;
  step.waypoint = {*tx + 0.5, *ty + 0.5, Z_ABOVE_WATERPLANE - 2.25};
  step.affordance = MA::BREACH;
  step.breach = std::move(plan);
  return step;
}

// Offers the cell directly above the sea bed under the swimmer, so that it can raise its own
// footing. The bed must be solid and the cell still free.
std::optional<VoxelCoordinate> SimpleVoxelWorld::jump_build_cell(const Vector3& position) const {
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  if (!x || !y) return std::nullopt;
  const VoxelCoordinate target{*x, *y, Z_ABOVE_WATERPLANE};
  if (!solid_cell(*x, *y, WATER_SUPPORT_Z) || solid_cell(target.x, target.y, target.z)) return std::nullopt;
  // A swimmer at rest on the sea bed stands at 236.75: offer the cell only
  // while the body has risen, during a jump.
  const std::optional<int> feet = cell_floored(position.z + 2.0);
  if (!feet || *feet >= Z_ABOVE_WATERPLANE) return std::nullopt;
  return target;
}

// Collects edges from sea-bed columns around the position to the banks beside them, in the same
// set type the finders take as blocked_edges.
NavEdgeSet SimpleVoxelWorld::water_shore_edges(const Vector3& position, int radius) const {
  NavEdgeSet edges;
  const std::optional<int> cx = cell_floored(position.x);
  const std::optional<int> cy = cell_floored(position.y);
  if (!cx || !cy) return edges;
  // With the cap of 4 the scan covers at most 9 by 9 columns, whatever the caller asks for.
  const int r = std::clamp(radius, 1, WATER_MAX_SHORE_RADIUS);
  for (int y = *cy - r; y <= *cy + r; ++y)
    for (int x = *cx - r; x <= *cx + r; ++x) {
      // Probes from the standing height on the sea bed, not from the body, so the result does not
      // change while the bot jumps.
      const std::optional<SurfaceNode> water = surface_cell(x, y, WATER_SUPPORT_Z - 2.25, {2, 2, true});
      if (!water || water->z != WATER_SUPPORT_Z) continue;
      for (const auto& [dx, dy] : WATER_CARDINAL_EDGES) {
        const std::optional<SurfaceNode> bank = live_dry_bank(x + dx, y + dy, *water);
        if (!bank) continue;
        // The bank's real floor and the excavation heights of a dug entrance.
        for (int z : {bank->z, Z_ABOVE_WATERPLANE, WATER_SUPPORT_Z})
          edges.insert({*water, NavNode{bank->x, bank->y, z}});
      }
    }
  return edges;
}

// Picks a straight swim when there is no bank to aim for. Each of the four directions is followed
// until it leaves the sea-bed level, and each cell on the way competes as a waypoint.
std::optional<RouteStep> SimpleVoxelWorld::water_roam_once(const Vector3& position, const Vector3& heading,
                                                           const NavEdgeSet& blocked_edges) const {
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  if (!x || !y) return std::nullopt;
  const std::optional<SurfaceNode> start = surface_cell(*x, *y, position.z, {3, 2, true});
  if (!start) return std::nullopt;
  // A component that is not finite counts as 0, since a NaN in the key would break the comparison.
  const double hx = std::isfinite(heading.x) ? heading.x : 0.0;
  const double hy = std::isfinite(heading.y) ? heading.y : 0.0;
  std::optional<RouteStep> best;
  std::tuple<int, double, int, int> best_key;
  for (int rank = 0; rank < static_cast<int>(WATER_CARDINAL_EDGES.size()); ++rank) {
    const auto& [dx, dy] = WATER_CARDINAL_EDGES[static_cast<std::size_t>(rank)];
    const double alignment = dx * hx + dy * hy;
    SurfaceNode cursor = *start;
    std::optional<NavEdge> first_edge;
    for (int length = 1; length <= WATER_FLOW_LOOKAHEAD; ++length) {
      const std::optional<SurfaceNode> sample =
          surface_cell(cursor.x + dx, cursor.y + dy, cursor.position().z, {2, 3, true});
      if (!sample || sample->z != WATER_SUPPORT_Z || water_edge_blocked(blocked_edges, cursor, *sample))
        break;
      if (!first_edge) first_edge = NavEdge{cursor, *sample};
      // Room to swim outranks the heading, but only up to 2 cells. With heading (1, 0), a run of 1
      // along x loses to any run of 2, while a run of 2 along x, key (2, 1, 2), beats a run of 4
      // along y, key (2, 0, 4). The negated rank favours the earlier direction.
      const std::tuple<int, double, int, int> key{std::min(length, 2), alignment, length, -rank};
      if (!best || key > best_key) {
        best = water_route_step(*sample, MA::SWIM, first_edge);
        best_key = key;
      }
      cursor = *sample;
    }
  }
  return best;
}

std::optional<RouteStep> SimpleVoxelWorld::water_roam_step(const Vector3& position, const Vector3& heading,
                                                           const NavEdgeSet& blocked_edges) const {
  std::optional<RouteStep> step = water_roam_once(position, heading, blocked_edges);
  // With every way excluded, the second try ignores the exclusions, so the bot keeps moving rather
  // than getting no step.
  if (!step && !blocked_edges.empty()) step = water_roam_once(position, heading, {});
  return step;
}

// Returns the first and last empty cell of a floor line that continues the support under the body.
// From x = 10 along +x with ground again at 14, the line is 11 to 13. No line results when the
// next cell is already solid.
std::optional<std::pair<VoxelCoordinate, VoxelCoordinate>> SimpleVoxelWorld::water_bridge_line(
    const Vector3& position, const Vector3& direction, int max_cells,
    std::optional<int> require_landing_within) const {
  const std::optional<BridgeAxis> axis = bridge_axis(position, direction);
  if (!axis || !solid_cell(axis->x, axis->y, axis->level)) return std::nullopt;
  const int level = axis->level;
  const auto headroom_blocked = [&](int x, int y) {
    return solid_cell(x, y, level - 1) || solid_cell(x, y, level - 2) || solid_cell(x, y, level - 3);
  };
  if (require_landing_within) {
    // The landing is looked for up to 128 cells out, farther than the 8 a line may have, so a wide
    // gap can be crossed with several lines.
    const int probes = std::min(BRIDGE_MAX_LANDING_PROBES, std::max(1, *require_landing_within));
    bool landing = false;
    for (int d = 1; d <= probes; ++d) {
      const int x = axis->x + axis->step_x * d;
      const int y = axis->y + axis->step_y * d;
      // A wall or the map edge before the landing means that the line would lead nowhere.
      if (!water_column_in_map(x, y) || headroom_blocked(x, y)) break;
      if (solid_cell(x, y, level)) {
        landing = true;
        break;
      }
    }
    if (!landing) return std::nullopt;
  }
  // A request of 0 or less still allows one cell.
  const int limit = std::max(1, std::min(BRIDGE_MAX_LINE_CELLS, max_cells));
  std::optional<VoxelCoordinate> first;
  std::optional<VoxelCoordinate> last;
  for (int d = 1; d <= limit; ++d) {
    const int x = axis->x + axis->step_x * d;
    const int y = axis->y + axis->step_y * d;
    if (!water_column_in_map(x, y) || solid_cell(x, y, level) || headroom_blocked(x, y)) break;
    last = VoxelCoordinate{x, y, level};
    if (!first) first = last;
  }
  if (!first) return std::nullopt;
  return std::pair{*first, *last};
}

// Finds a line beside an existing walkway to widen it, on one side of the direction of travel.
std::optional<std::pair<VoxelCoordinate, VoxelCoordinate>> SimpleVoxelWorld::narrow_bridge_shoulder_line(
    const Vector3& position, const Vector3& direction, int max_cells) const {
  const std::optional<BridgeAxis> axis = bridge_axis(position, direction);
  if (!axis || !solid_cell(axis->x, axis->y, axis->level)) return std::nullopt;
  const int level = axis->level;
  // The axis turned by a quarter: a step of (1, 0) gives the side (0, 1).
  const int side_x = -axis->step_y;
  const int side_y = axis->step_x;
  // How far the body is off the centre line. At y = 10.7 in column 10, moving along +x, the offset
  // is 0.2, so the +y side is tried first. The other side is used only if this one offers no cell.
  const double offset = (position.x - (axis->x + 0.5)) * side_x + (position.y - (axis->y + 0.5)) * side_y;
  const int preferred = offset >= 0 ? 1 : -1;
  const int limit = std::max(1, std::min(BRIDGE_MAX_LINE_CELLS, max_cells));
  for (int sign : {preferred, -preferred}) {
    std::optional<VoxelCoordinate> first;
    std::optional<VoxelCoordinate> last;
    int collected = 0;
    // Starts at 0, beside the body itself. The bound is inclusive, so one filled cell there still
    // leaves room for a full line.
    for (int d = 0; d <= limit && collected < limit; ++d) {
      const int cx = axis->x + axis->step_x * d;
      const int cy = axis->y + axis->step_y * d;
      if (!solid_cell(cx, cy, level)) break;  // the walkway ends
      const int x = cx + side_x * sign;
      const int y = cy + side_y * sign;
      if (!water_column_in_map(x, y)) break;
      if (solid_cell(x, y, level) || solid_cell(x, y, level - 1) || solid_cell(x, y, level - 2)) {
        // Filled or obstructed cells before the line are skipped, but the first one after it has
        // begun ends it, so the line has no holes.
        if (collected == 0) continue;
        break;
      }
      last = VoxelCoordinate{x, y, level};
      if (!first) first = last;
      ++collected;
    }
    if (first) return std::pair{*first, *last};
  }
  return std::nullopt;
}

}  // namespace tf::bots
