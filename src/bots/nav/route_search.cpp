// The bounded surface route search of SimpleVoxelWorld: best-first over
// support nodes with walk, crouch, jump, drop, jetpack, swim and dig edges.

#include "bots/nav/route_search.h"

#include <algorithm>
#include <cmath>

#include "bots/nav/simple_navigation.h"

namespace tf::bots {

namespace {

using MA = MovementAffordance;

// Only axis-aligned neighbours are generated, and their order decides which of two equally
// promising nodes is queued and popped first.
constexpr std::array<std::array<int, 2>, 4> ROUTE_CARDINAL_EDGES{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
// Turns digging time into route cost, where one level walking cell costs 1.0.
constexpr double WALK_SECONDS_PER_CELL = 0.25;
constexpr int MAX_JETPACK_CLIMB = 8;
constexpr double BREACH_SETUP_COST = 1.5;
constexpr double WALL_CLEARANCE_BIAS = 0.18;

// Kept free of heap-owning plans because a search makes many candidates and drops most of them;
// breach holds meaningful data only when has_breach is set.
struct RouteEdgeCandidate {
  NavNode destination;
  double cost = 0.0;
  MA affordance = MA::WALK;
  bool has_breach = false;
  InlineBreach breach;
};

// Enough for four directions of a jump and three dig edges each.
struct RouteEdgeBuffer {
  std::array<RouteEdgeCandidate, 16> items;
  int count = 0;
  void push(const RouteEdgeCandidate& edge) {
    // An edge beyond the capacity is dropped silently. direction() adds at most four, so four
    // directions fill exactly 16; a rule that adds more needs a larger array.
    if (count < static_cast<int>(items.size())) items[static_cast<std::size_t>(count++)] = edge;
  }
};

// Whether one swing aimed at `centre` damages `cell` (the footprint of
// melee_dig_positions, without building the list).
bool route_footprint_contains(const VoxelCoordinate& centre, const VoxelCoordinate& cell, DigPattern pattern) {
  const int dx = cell.x - centre.x;
  const int dy = cell.y - centre.y;
  const int dz = cell.z - centre.z;
  switch (pattern) {
    case DigPattern::cube:
      return std::abs(dx) <= 1 && std::abs(dy) <= 1 && std::abs(dz) <= 1;
    case DigPattern::column:
      return dx == 0 && dy == 0 && std::abs(dz) <= 1;
    case DigPattern::machete:
      // z grows downward, so this swing takes the aimed cell and the one beneath it.
      return dx == 0 && dy == 0 && (dz == 0 || dz == 1);
    case DigPattern::single:
      break;
  }
  return dx == 0 && dy == 0 && dz == 0;
}

double route_fire_interval(const DigProfile& profile) {
  // The floor of 0.05 also replaces NaN and infinity, which keeps dig costs finite and above zero.
  return std::isfinite(profile.fire_interval) ? std::max(0.05, profile.fire_interval) : 0.05;
}

std::uint32_t route_node_key(const NavNode& n) {
  // The z value takes the low 8 bits and the column index the bits above. The search table
  // compares only this key, so z must stay within 0 to 255 and x within the map, or two nodes
  // would be taken for one.
  return (static_cast<std::uint32_t>(n.y * MAP_SIZE + n.x) << 8) | static_cast<std::uint32_t>(n.z);
}

RoutePlan deferred_route_plan() {
  RoutePlan plan;
  plan.deferred = true;
  return plan;
}

// The waypoint's floor-based column clamp into the window around `centre`.
std::optional<int> route_window_clamp(double value, int centre, bool& clamped) {
  // NaN would pass both comparisons below and reach the integer cast. Infinities need no such
  // check because they are clamped first. The flag is only ever set, so one variable can serve
  // both axes.
  if (std::isnan(value)) return std::nullopt;
  const double cell = std::floor(value);
  if (cell < centre - ROUTE_MAX_RADIUS) {
    clamped = true;
    return centre - ROUTE_MAX_RADIUS;
  }
  if (cell > centre + ROUTE_MAX_RADIUS) {
    clamped = true;
    return centre + ROUTE_MAX_RADIUS;
  }
  return static_cast<int>(cell);
}

// The dead zone absorbs the sideways wall bias: moving from a centred waypoint to one shifted by
// 0.18 still counts as straight, while going from +0.18 to -0.18 differs by 0.36 and counts as a
// turn.
double route_direction(double delta) { return delta > 0.25 ? 1.0 : (delta < -0.25 ? -1.0 : 0.0); }

// Keeps only the corners of straight, level walking runs, in place. Directions
// are always those between consecutive waypoints of the full sequence.
void compact_straight_steps(std::vector<RouteStep>& steps, const Vector3& start) {
  if (steps.size() < 3) return;
  const auto direction_between = [](const Vector3& from, const Vector3& to) {
    return std::array<double, 2>{route_direction(to.x - from.x), route_direction(to.y - from.y)};
  };
  Vector3 before = start;  // the previous waypoint of the full sequence
  std::optional<std::array<double, 2>> previous_direction;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Copied because the step may be moved into an earlier slot below, while its waypoint is still
    // needed as the next comparison point.
    const Vector3 here = steps[i].waypoint;
    const auto direction = direction_between(before, here);
    const bool last = i + 1 == steps.size();
    // A step goes only if it and its successor are both walks in one direction with height changes
    // of at most 0.25. Jumps, digs and other special steps therefore survive with their data, and
    // so does the last step.
    const bool drop = !last && direction_between(here, steps[i + 1].waypoint) == direction &&
                      steps[i + 1].affordance == steps[i].affordance && steps[i].affordance == MA::WALK &&
                      (!previous_direction || *previous_direction == direction) &&
                      std::fabs(here.z - before.z) <= 0.25 && std::fabs(steps[i + 1].waypoint.z - here.z) <= 0.25;
    if (!drop) {
      if (kept != i) steps[kept] = std::move(steps[i]);
      ++kept;
    }
    previous_direction = direction;
    before = here;
  }
  steps.resize(kept);
}

}  // namespace

// Chooses the blocker to aim at and estimates the swings. An empty result means that no usable aim
// exists, which breach_of() turns into no edge.
ClearanceTarget SimpleVoxelWorld::clearance_target(std::span<const VoxelCoordinate> blockers, int support_z,
                                                   const DigProfile& profile) const {
  if (blockers.empty() || profile.swings_per_block() <= 0) return {};
  if (profile.pattern == DIG_SINGLE) {
    // A single-cell tool must remove the blockers one after another, so their swings add up, and
    // work starts at the highest, which has the smallest z.
    const VoxelCoordinate* highest = &blockers.front();
    int swings = 0;
    for (const VoxelCoordinate& b : blockers) {
      if (b.z < highest->z) highest = &b;
      swings += profile.swings_for_health(block_health(b.x, b.y, b.z));
    }
    return {*highest, swings};
  }
  const VoxelCoordinate floor{blockers.front().x, blockers.front().y, support_z};
  const VoxelCoordinate* best = nullptr;
  int best_count = 0;
  for (const VoxelCoordinate& candidate : blockers) {
    if (!solid_cell(candidate.x, candidate.y, candidate.z)) continue;
    // A swing that would also damage the floor is ruled out. With blockers at z 8 and 9 on support
    // 10, a column swing at 9 covers 8 to 10 and is rejected, while one at 8 covers 7 to 9 and
    // clears both.
    if (route_footprint_contains(candidate, floor, profile.pattern)) continue;
    int count = 0;
    for (const VoxelCoordinate& b : blockers) count += route_footprint_contains(candidate, b, profile.pattern) ? 1 : 0;
    if (count == 0) continue;
    // The widest coverage wins, and on a tie the higher cell.
    if (best == nullptr || count > best_count || (count == best_count && candidate.z < best->z)) {
      best = &candidate;
      best_count = count;
    }
  }
  if (best == nullptr) return {};
  // One swing damages the whole footprint at once, so the toughest covered blocker sets the
  // number: 2 and 5 swings give 5, not 7.
  int swings = 0;
  for (const VoxelCoordinate& b : blockers)
    if (route_footprint_contains(*best, b, profile.pattern))
      swings = std::max(swings, profile.swings_for_health(block_health(b.x, b.y, b.z)));
  return {*best, swings};
}

// Checks the column above the source up to four cells over the landing support. Source 20 and
// landing 15 need z 11 to 19 empty; a range reaching above z 1 is refused.
bool SimpleVoxelWorld::climb_column_is_clear(int x, int y, int source_support, int landing_support) const {
  const int low = landing_support - 4;
  if (low < 1) return false;
  for (int z = low; z <= source_support - 1; ++z)
    if (solid_cell(x, y, z)) return false;
  return true;
}

namespace {

// The edges of one node, generated lazily rule by rule; see plan().
class RouteEdgeGenerator {
 public:
  // Holds references, so the world and the options must outlive the generator. dig_ is true only
  // when a profile exists, and the digging rules rely on that when they dereference it.
  RouteEdgeGenerator(const SimpleVoxelWorld& world, const RouteOptions& options)
      : world_(world),
        options_(options),
        dig_(options.dig_profile.has_value() && options.abilities.has(MA::BREACH)),
        f_(options.dig_profile ? route_fire_interval(*options.dig_profile) : 0.05) {}

  void edges_of(const NavNode& node, RouteEdgeBuffer& out) const {
    out.count = 0;
    for (const auto& [dx, dy] : ROUTE_CARDINAL_EDGES) direction(node, dx, dy, out);
  }

 private:
  bool has(MA a) const { return options_.abilities.has(a); }
  bool solid(int x, int y, int z) const { return world_.solid_cell(x, y, z); }
  std::optional<SurfaceNode> sample(int x, int y, double height, int span, int clearance) const {
    return world_.surface_cell(x, y, height, {span, clearance, options_.allow_water});
  }

  // Five swings at 0.5 seconds take 2.5 seconds, which costs as much as walking 10 cells.
  double swing_cost(int swings) const { return swings * f_ / WALK_SECONDS_PER_CELL; }

  // Requires dig_. On failure the output is left untouched, and the caller must not push the edge.
  bool breach_of(const NavNode& source, const NavNode& destination, std::span<const VoxelCoordinate> blockers,
                 int support, InlineBreach& out) const {
    const ClearanceTarget aim = world_.clearance_target(blockers, support, *options_.dig_profile);
    if (!aim.target || aim.swings <= 0) return false;
    out.source = source;
    out.destination = destination;
    out.target = *aim.target;
    out.blocker_count = static_cast<int>(std::min<std::size_t>(3, blockers.size()));
    for (int i = 0; i < out.blocker_count; ++i) out.blockers[static_cast<std::size_t>(i)] = blockers[static_cast<std::size_t>(i)];
    out.swings = aim.swings;
    return true;
  }

  // Every dig plan into column (cx, cy) from a source node; returns how many.
  int breach_plans_into(const NavNode& node, int cx, int cy, RouteEdgeBuffer& out) const {
    int made = 0;
    // Tries a floor at the source level, then one higher, then one lower. Several may succeed, and
    // the search picks between them by cost.
    for (int z : {node.z, node.z - 1, node.z + 1}) {
      // The lower bound keeps z - 2 inside the map, and floors at water level are never dug
      // towards.
      if (z < 2 || z >= WATER_SUPPORT_Z || !solid(cx, cy, z)) continue;
      std::array<VoxelCoordinate, 2> blockers{};
      std::size_t count = 0;
      for (int bz : {z - 2, z - 1})
        if (solid(cx, cy, bz)) blockers[count++] = {cx, cy, bz};
      // With both body cells already open there is nothing to dig, so the column is left to the
      // other rules.
      if (count == 0) continue;
      RouteEdgeCandidate edge;
      edge.destination = {cx, cy, z};
      if (!breach_of(node, edge.destination, std::span(blockers.data(), count), z, edge.breach)) continue;
      edge.affordance = MA::BREACH;
      edge.has_breach = true;
      // A level breach with 3 swings at 0.5 seconds costs 1.0 + 1.5 + 6.0 = 8.5, so a walking
      // detour of up to eight cells is cheaper.
      edge.cost = 1.0 + BREACH_SETUP_COST + 0.25 * std::abs(z - node.z) + swing_cost(edge.breach.swings);
      out.push(edge);
      ++made;
    }
    return made;
  }

  static void push_plain(RouteEdgeBuffer& out, const NavNode& destination, MA affordance, double cost) {
    RouteEdgeCandidate edge;
    edge.destination = destination;
    edge.affordance = affordance;
    edge.cost = cost;
    out.push(edge);
  }

  // The arc needs four free cells above the higher of the two floors. From z 20 to a landing at 18
  // with k = 2, the source column is checked over 14 to 19 and the gap and landing columns over 14
  // to 17.
  bool jump_gap_clear(const NavNode& node, int dx, int dy, int k, int landing) const {
    const int top = std::min(node.z, landing);
    for (int j = 0; j <= std::max(1, k); ++j) {
      const int lowest = j == 0 ? node.z - 1 : (j == k ? landing - 1 : top - 1);
      for (int z = top - 4; z <= lowest; ++z)
        if (solid(node.x + j * dx, node.y + j * dy, z)) return false;
    }
    return true;
  }

  // Demands one clear box over the whole flight, from nine cells above the higher floor to just
  // above the lower one. For a level flight at 30 this is z 21 to 29 in k + 1 columns.
  bool flight_gap_clear(const NavNode& node, int dx, int dy, int k, int landing) const {
    const int low = std::min(node.z, landing) - 9;
    const int high = std::max(node.z, landing) - 1;
    if (low < 1 || high >= Z_ABOVE_WATERPLANE) return false;
    for (int j = 0; j <= k; ++j)
      for (int z = low; z <= high; ++z)
        if (solid(node.x + j * dx, node.y + j * dy, z)) return false;
    return true;
  }

  // Rules A1 to A9; true when the direction is done.
  bool neighbour_rules(const NavNode& node, const SurfaceNode& n, RouteEdgeBuffer& out) const {
    // d is negative for a climb and positive for a descent. Returning false lets direction() go on
    // to crouching, digging and gap crossing, so a rule that has pushed an edge must return true.
    const int s = node.z;
    const int d = n.z - s;
    const int nx = n.x;
    const int ny = n.y;
    if (options_.allow_water && (s >= WATER_SUPPORT_Z || n.z >= WATER_SUPPORT_Z)) {
      // A swimmer climbs out unaided onto a bank at most one level up, as the
      // atlas and the water finders hold; other water edges span two levels.
      const bool leaves = s >= WATER_SUPPORT_Z && n.z < WATER_SUPPORT_Z;
      if (std::abs(d) <= (leaves ? MAX_NATIVE_WATER_BANK_RISE : 2))
        push_plain(out, n, leaves ? MA::JUMP : MA::SWIM, 2.75 + 0.35 * std::abs(d));
      // Water settles the direction even if the height difference was too large and no edge was
      // pushed, so the land rules below never see a water node when water is allowed.
      return true;
    }
    // The third cell over the landing floor is head room. On a descent the cell at the source's
    // own head height counts too, because the body enters the column before it sinks.
    const bool overhang = solid(nx, ny, n.z - 3) || (d > 0 && solid(nx, ny, s - 3));
    // Climbing one or two levels also needs room above the source itself. From s = 20 with d = -2,
    // the cells at z 15 to 17 in the source column must be empty or dug away.
    if (d >= -2 && d < 0) {
      std::array<VoxelCoordinate, 3> blockers{};
      std::size_t count = 0;
      for (int z = s - 3 + d; z <= s - 3; ++z)
        if (solid(node.x, node.y, z)) blockers[count++] = {node.x, node.y, z};
      if (count > 0) {
        if (!dig_) return true;
        RouteEdgeCandidate edge;
        // The dig must spare the floors at both ends. A cube swing at z 17 above a source at 20
        // reaches 16 to 18 in the next column, so it would hit a landing floor at 18 and is
        // refused.
        if (breach_of(node, n, std::span(blockers.data(), count), s, edge.breach) &&
            !route_footprint_contains(edge.breach.target, {node.x, node.y, node.z}, options_.dig_profile->pattern) &&
            !route_footprint_contains(edge.breach.target, {n.x, n.y, n.z}, options_.dig_profile->pattern)) {
          edge.destination = n;
          edge.affordance = MA::BREACH;
          edge.has_breach = true;
          edge.cost = 1.25 + BREACH_SETUP_COST + swing_cost(edge.breach.swings);
          out.push(edge);
        }
        return true;
      }
    }
    if (std::abs(d) <= 1 && !overhang) {
      push_plain(out, n, MA::WALK, 1.0 + 0.25 * std::abs(d));
      return true;
    }
    if (std::abs(d) <= 1 && overhang && has(MA::CROUCH)) {
      push_plain(out, n, MA::CROUCH, 1.4 + 0.25 * std::abs(d));
      return true;
    }
    // Reached only without the crouch ability: the single block at head height is dug out so that
    // the body can pass upright.
    if (d == 0 && overhang && dig_) {
      const VoxelCoordinate blocker{nx, ny, s - 3};
      RouteEdgeCandidate edge;
      if (breach_of(node, n, std::span(&blocker, 1), n.z, edge.breach)) {
        edge.destination = n;
        edge.affordance = MA::BREACH;
        edge.has_breach = true;
        edge.cost = 1.0 + BREACH_SETUP_COST + swing_cost(edge.breach.swings);
        out.push(edge);
        return true;
      }
    }
    if (d == -2 && has(MA::JUMP)) {
      if (!overhang) push_plain(out, n, MA::JUMP, 1.8 + 0.35 * 2);
      // Digging is offered beside the jump, so the search can weigh both and still has a way on if
      // the jump edge is blocked.
      if (dig_) breach_plans_into(node, nx, ny, out);
      return true;
    }
    // The body rises in its own column before moving across, so that column must be clear. A climb
    // of 5 costs 3.0 + 1.75 = 4.75.
    if (d >= -MAX_JETPACK_CLIMB && d < -2 && has(MA::JETPACK_CLIMB) && s < Z_ABOVE_WATERPLANE &&
        world_.climb_column_is_clear(node.x, node.y, s, n.z)) {
      push_plain(out, n, MA::JETPACK, 3.0 + 0.35 * std::abs(d));
      return true;
    }
    if (d > 1 && d <= 4 && has(MA::DROP)) {
      bool open = true;
      // The neighbouring column must be open from head height at the source down to the landing:
      // for a drop from 20 to 23, z 17 to 22.
      for (int z = s - 3; z <= n.z - 1 && open; ++z) open = !solid(nx, ny, z);
      if (open) {
        push_plain(out, n, MA::DROP, 1.2 + 0.15 * d);
        return true;
      }
    }
    return false;
  }

  // The rules run from ordinary to costly, and the first that settles the direction ends it, so a
  // gap is crossed only where the adjacent column offers no move.
  void direction(const NavNode& node, int dx, int dy, RouteEdgeBuffer& out) const {
    const int nx = node.x + dx;
    const int ny = node.y + dy;
    const double h = node.z - 2.25;
    if (const auto n = sample(nx, ny, h, 8, 2); n && neighbour_rules(node, *n, out)) return;
    if (has(MA::CROUCH)) {
      // Repeats the lookup with a clearance of one cell to find low passages that the first
      // sample, which asks for two, does not accept.
      if (const auto c = sample(nx, ny, h, 1, 1); c && std::abs(c->z - node.z) <= 1) {
        push_plain(out, *c, MA::CROUCH, 1.4);
        return;
      }
    }
    if (dig_ && breach_plans_into(node, nx, ny, out) > 0) return;
    const int longest = has(MA::JETPACK) ? 4 : 2;
    for (int k = 2; k <= longest; ++k) {
      const auto landing = sample(node.x + k * dx, node.y + k * dy, h, 8, 2);
      if (!landing) continue;
      const int d = landing->z - node.z;
      // A jump spans exactly one gap cell and up to two levels either way; one level of difference
      // costs 2.9.
      if (k == 2 && std::abs(d) <= 2 && has(MA::JUMP) && jump_gap_clear(node, dx, dy, k, landing->z)) {
        push_plain(out, *landing, MA::JUMP, 2.6 + 0.3 * std::abs(d));
        return;
      }
      // Flights across a gap are level only. Three cells cost 3.5 + 1.5 = 5.0, and the nearest
      // usable landing wins because k grows from 2.
      if (d == 0 && has(MA::JETPACK) && flight_gap_clear(node, dx, dy, k, landing->z)) {
        push_plain(out, *landing, MA::JETPACK, 3.5 + 0.5 * k);
        return;
      }
    }
  }

  const SimpleVoxelWorld& world_;
  const RouteOptions& options_;
  bool dig_;
  double f_;
};

}  // namespace

namespace {

// Expands the compact record into the heap-owning plan, which is done only for edges that leave
// the search.
BreachPlan route_breach_plan(const InlineBreach& b, const DigProfile& profile) {
  BreachPlan plan;
  plan.source = b.source;
  plan.destination = b.destination;
  plan.target_cell = b.target;
  plan.blocking_cells.assign(b.blockers.begin(), b.blockers.begin() + b.blocker_count);
  plan.tool_id = profile.tool_id;
  plan.secondary = profile.secondary;
  plan.fire_interval = route_fire_interval(profile);
  plan.estimated_swings = b.swings;
  return plan;
}

}  // namespace

std::vector<RouteEdge> SimpleVoxelWorld::route_edges(const NavNode& node, const RouteOptions& options) const {
  RouteEdgeBuffer buffer;
  RouteEdgeGenerator(*this, options).edges_of(node, buffer);
  std::vector<RouteEdge> edges;
  for (int i = 0; i < buffer.count; ++i) {
    const RouteEdgeCandidate& c = buffer.items[static_cast<std::size_t>(i)];
    RouteEdge edge{c.destination, c.cost, c.affordance, std::nullopt};
    // has_breach is set only by rules guarded by dig_, so the profile is present here.
    if (c.has_breach) edge.breach = route_breach_plan(c.breach, *options.dig_profile);
    edges.push_back(std::move(edge));
  }
  return edges;
}

RoutePlan SimpleVoxelWorld::plan(const Vector3& start, const Vector3& goal, const RouteOptions& options) {
  planning_requested_ = true;
  // A call made while a job is held, such as the walking attempt inside search_route(), runs under
  // that job instead of asking the budget for a second grant.
  if (!planning_budget_ || planning_job_) return search_route(start, goal, options);
  if (!planning_observer_) return deferred_route_plan();
  std::optional<PlanningJob> job = planning_budget_->try_acquire(*planning_observer_, planning_time_);
  if (!job) return deferred_route_plan();
  planning_job_ = std::move(job);
  const double began = planning_clock_->monotonic();
  // The destructor returns the job on every exit from the search, exceptions included. It copies
  // the job before clearing the member, because finish() needs the expansions counted there.
  struct ReleaseRouteJob {
    SimpleVoxelWorld& world;
    double began;
    ~ReleaseRouteJob() {
      const PlanningJob held = *world.planning_job_;
      world.planning_job_.reset();
      world.planning_budget_->finish(held, world.planning_clock_->monotonic() - began);
    }
  } release{*this, began};
  return search_route(start, goal, options);
}

namespace {

std::optional<SurfaceNode> adjacent_start_surface(const SimpleVoxelWorld& world, const Vector3& p, int cx, int cy,
                                                  bool allow_water) {
  std::optional<SurfaceNode> best;
  double best_score = 0.0;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      if (dx == 0 && dy == 0) continue;
      const auto node = world.surface_cell(cx + dx, cy + dy, p.z, {8, 2, allow_water});
      if (!node) continue;
      const Vector3 at = node->position();
      // Squared distance is enough for ranking, and on a tie the first neighbour found stays.
      const double score = (at.x - p.x) * (at.x - p.x) + (at.y - p.y) * (at.y - p.y) + (at.z - p.z) * (at.z - p.z);
      if (!best || score < best_score) {
        best = node;
        best_score = score;
      }
    }
  return best;
}

}  // namespace

RoutePlan SimpleVoxelWorld::search_route(const Vector3& start, const Vector3& goal, const RouteOptions& options) {
  const std::optional<int> bx = cell_floored(start.x);
  const std::optional<int> by = cell_floored(start.y);
  const std::optional<int> expected = expected_support_z(start.z);
  // An empty plan that is not marked deferred tells the caller that asking again with the same
  // input will not help.
  if (!bx || !by || !expected) return {};
  std::optional<SurfaceNode> start_node = surface_cell(*bx, *by, start.z, {8, 2, options.allow_water});
  if (!start_node || std::abs(start_node->z - *expected) > 2) {
    const auto recovered = adjacent_start_surface(*this, start, *bx, *by, options.allow_water);
    // A neighbour replaces the bot's own column only if it fits the expected height strictly
    // better. With 40 expected, a neighbour at 41 beats an own surface at 46.
    if (recovered &&
        (!start_node || std::abs(recovered->z - *expected) < std::abs(start_node->z - *expected)))
      start_node = recovered;
  }
  if (!start_node) return {};

  // Walking is tried first, and even a partial walking route is preferred to digging. Removing the
  // profile also ends the recursion, since the nested call cannot enter this branch.
  if (options.dig_profile && options.abilities.has(MA::BREACH) && options.prefer_existing_path) {
    RouteOptions walking = options;
    walking.dig_profile.reset();
    // A lone recovery step would otherwise look like a found path and keep the digging search from
    // running.
    walking.recover_start = false;
    RoutePlan existing = plan(start, goal, walking);
    // A refusal must be passed on, or it would be read as proof that no walking route exists.
    if (existing.deferred || !existing.steps.empty()) return existing;
  }

  bool clamped = false;
  const std::optional<int> tx = route_window_clamp(goal.x, start_node->x, clamped);
  const std::optional<int> ty = route_window_clamp(goal.y, start_node->y, clamped);
  if (!tx || !ty) return {};
  const std::optional<SurfaceNode> target = surface_cell(*tx, *ty, goal.z, {12, 2, options.allow_water});
  // Straight-line estimate to the clamped goal column. Without a surface there, height is left out
  // and reaching the column at any level counts as arrival.
  const auto distance = [&](const NavNode& n) {
    const double ddx = n.x - *tx;
    const double ddy = n.y - *ty;
    const double ddz = target ? n.z - target->z : 0.0;
    return std::sqrt(ddx * ddx + ddy * ddy + ddz * ddz);
  };

  const int limit = planning_job_ ? planning_job_->begin_search(ROUTE_MAX_EXPANSIONS) : ROUTE_MAX_EXPANSIONS;
  if (limit <= 0) return deferred_route_plan();

  if (!route_arena_) route_arena_ = std::make_unique<RouteSearchArena>();
  RouteSearchArena& arena = *route_arena_;
  // Raising the stamp makes the old records stale without clearing the table. When the counter
  // wraps to 0, the stamps are wiped and numbering restarts at 1, so no old record can pass as
  // current.
  if (++arena.search == 0) {
    for (auto& record : arena.table) record.search = 0;
    arena.search = 1;
  }
  arena.open.clear();
  arena.breaches.clear();
  const std::uint32_t mask = RouteSearchArena::TABLE_SIZE - 1;
  // Linear probing from a multiplicative hash. The mask needs a power-of-two table size, and the
  // loop ends only at a match or a stale slot, so the table must exceed the nodes one search can
  // add: at most 16 per expansion plus the start. Records never move, so a slot number identifies
  // a node throughout the search.
  const auto find_or_add = [&](const NavNode& n, bool& added) -> std::int32_t {
    const std::uint32_t key = route_node_key(n);
    for (std::uint32_t slot = (key * 2654435761U) & mask;; slot = (slot + 1) & mask) {
      RouteSearchArena::NodeRecord& record = arena.table[slot];
      if (record.search != arena.search) {
        record = {};
        record.key = key;
        record.search = arena.search;
        record.node = n;
        added = true;
        return static_cast<std::int32_t>(slot);
      }
      if (record.key == key) {
        added = false;
        return static_cast<std::int32_t>(slot);
      }
    }
  };
  // The standard heap keeps its largest element in front, so the comparison is reversed to pop the
  // lowest priority. Equal priorities leave in insertion order, which makes results repeatable.
  const auto later = [](const RouteSearchArena::OpenEntry& a, const RouteSearchArena::OpenEntry& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.sequence > b.sequence;
  };

  bool added = false;
  const std::int32_t start_slot = find_or_add(*start_node, added);
  std::uint32_t sequence = 0;
  arena.open.push_back({0.0, sequence++, start_slot});
  std::int32_t best_slot = start_slot;
  double best_distance = distance(*start_node);
  bool reached = false;
  int expanded = 0;
  const RouteEdgeGenerator generator(*this, options);
  RouteEdgeBuffer edges;

  while (!arena.open.empty() && expanded < limit) {
    std::pop_heap(arena.open.begin(), arena.open.end(), later);
    const std::int32_t slot = arena.open.back().slot;
    arena.open.pop_back();
    ++expanded;
    if (planning_job_) ++planning_job_->expansions;
    const NavNode node = arena.table[static_cast<std::size_t>(slot)].node;
    const double node_distance = distance(node);
    // Remembers the expanded node nearest the goal, so a search that runs out of expansions still
    // yields a useful partial route.
    if (node_distance < best_distance) {
      best_slot = slot;
      best_distance = node_distance;
    }
    if (node.x == *tx && node.y == *ty && (!target || node.z == target->z)) {
      best_slot = slot;
      reached = true;
      break;
    }
    generator.edges_of(node, edges);
    const double node_cost = arena.table[static_cast<std::size_t>(slot)].cost;
    for (int i = 0; i < edges.count; ++i) {
      const RouteEdgeCandidate& edge = edges.items[static_cast<std::size_t>(i)];
      // A negative cost could close the predecessor links into a loop that the walk back would
      // never leave.
      if (!std::isfinite(edge.cost) || edge.cost < 0.0) continue;
      // Blocking matches the exact directed pair, whatever the movement; the reverse edge stays
      // available.
      if (std::find(options.blocked_edges.begin(), options.blocked_edges.end(), NavEdge{node, edge.destination}) !=
          options.blocked_edges.end())
        continue;
      const double cost = node_cost + edge.cost;
      const std::int32_t to = find_or_add(edge.destination, added);
      RouteSearchArena::NodeRecord& record = arena.table[static_cast<std::size_t>(to)];
      // A new record has no cost to compare yet, so it is accepted at once; a known node changes
      // only for a strictly cheaper path.
      if (!added && !(cost < record.cost)) continue;
      record.cost = cost;
      record.predecessor = slot;
      record.arrival = edge.affordance;
      // Clears the dig of an earlier, dearer arrival, so that a node now reached on foot does not
      // keep it.
      record.breach = -1;
      if (edge.has_breach) {
        record.breach = static_cast<std::int32_t>(arena.breaches.size());
        arena.breaches.push_back(edge.breach);
      }
      arena.open.push_back({cost + distance(edge.destination), sequence++, to});
      std::push_heap(arena.open.begin(), arena.open.end(), later);
    }
  }

  RoutePlan result;
  result.expansions = expanded;
  if (best_slot == start_slot) {
    const Vector3 at = start_node->position();
    const bool elsewhere = start_node->x != *bx || start_node->y != *by || std::fabs(at.z - start.z) > 0.75;
    // With z growing downward, this allows a recovery step to a surface at most 0.75 above the bot
    // or 2.0 below it. A surface 1.5 lower is taken, one 1.0 higher is not.
    if (options.recover_start && elsewhere && start.z - at.z <= 0.75 && at.z - start.z <= 2.0) {
      RouteStep step;
      step.waypoint = at;
      result.steps.push_back(step);
    }
    return result;
  }

  // The links run from the goal back to the start, so the length is counted first and the steps
  // are then filled from the end, in travel order.
  std::int32_t chain_length = 0;
  for (std::int32_t slot = best_slot; slot != start_slot; slot = arena.table[static_cast<std::size_t>(slot)].predecessor)
    ++chain_length;
  result.steps.resize(static_cast<std::size_t>(chain_length));
  std::size_t index = static_cast<std::size_t>(chain_length);
  for (std::int32_t slot = best_slot; slot != start_slot;) {
    const RouteSearchArena::NodeRecord& record = arena.table[static_cast<std::size_t>(slot)];
    const NavNode& previous = arena.table[static_cast<std::size_t>(record.predecessor)].node;
    const NavNode& n = record.node;
    RouteStep& step = result.steps[--index];
    step.affordance = record.arrival;
    if (record.arrival == MA::BREACH) {
      step.waypoint = n.position();
    } else {
      // Looks at the two body cells above the step's floor level in a neighbouring column.
      const auto wall = [&](int x, int y) { return solid_cell(x, y, n.z - 2) || solid_cell(x, y, n.z - 1); };
      double shift_x = 0.0;
      double shift_y = 0.0;
      if (previous.y != n.y) {
        const bool west = wall(n.x - 1, n.y);
        const bool east = wall(n.x + 1, n.y);
        // Moves the waypoint away from a wall on one side only: for n.x = 10 with a wall to the
        // west, x becomes 10.68. Walls on both sides or on neither leave it centred.
        if (west != east) shift_x = west ? WALL_CLEARANCE_BIAS : -WALL_CLEARANCE_BIAS;
      }
      if (previous.x != n.x) {
        const bool north = wall(n.x, n.y - 1);
        const bool south = wall(n.x, n.y + 1);
        if (north != south) shift_y = north ? WALL_CLEARANCE_BIAS : -WALL_CLEARANCE_BIAS;
      }
      step.waypoint = {n.x + 0.5 + shift_x, n.y + 0.5 + shift_y, n.z - 2.25};
    }
    if (record.breach >= 0) {
      step.breach = route_breach_plan(arena.breaches[static_cast<std::size_t>(record.breach)], *options.dig_profile);
    }
    // Stored in the same form that blocked_edges is matched against, so a caller can exclude this
    // very jump or drop from a later search.
    if (record.arrival == MA::JUMP || record.arrival == MA::DROP) step.entry_edge = NavEdge{previous, n};
    slot = record.predecessor;
  }
  compact_straight_steps(result.steps, start);
  // Arriving at a goal that was clamped to the window only completes part of the way, so it is not
  // reported as reached.
  result.reached_segment_goal = reached && !clamped;
  return result;
}

}  // namespace tf::bots
