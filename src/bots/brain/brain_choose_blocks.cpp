// Objective block work: mining for the diamond mode's discovery rolls,
// digging into an enemy demolition base or a horde order's cells, and
// refilling the own base's destroyed cells. The chosen cell holds the look
// from swing to swing; a cell that does not give way in time is skipped.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/simple_bot_brain.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"
#include "bots/strategy/mode_geometry.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

namespace {

// Picks one voxel at a time for a bot to dig out or rebuild and turns it into an intent: a look, a
// tool and, when the cadence allows, an action. Mining keeps its cell in the bot state and
// rechecks it, while block work searches again on each call and compares the result with the held
// cell. Both share block_work_cell, block_work_since and block_work_skip, prune expired skips
// before they search, and drop the travel goal while they work. Digging targets come from marched
// rays, so a covered cell yields the block in front of it. Larger z is deeper throughout.
constexpr double RAY_STEP = 0.05;
constexpr double RAY_EPSILON = 1e-6;
// Absorbs floating-point error in the time sums, so an action due exactly on this tick is not put
// off to the next one.
constexpr double CADENCE_SLACK = 1e-9;
constexpr double SITE_ARRIVED = 1.5;
// Full width of the fan: a site heading turns at most 0.9 radians to either side of the direction
// it starts from.
constexpr double SITE_FAN_RADIANS = 1.8;
constexpr double SITE_MIN_COORDINATE = 8.0;
constexpr double SITE_MAX_COORDINATE = 503.0;
constexpr double MAP_CENTRE = 256.0;
constexpr double REPAIR_CADENCE = 0.5;
// The box takes the eye's cell plus 3 on each side, at most 7 x 7 x 7 = 343 cells before it is
// clipped to the base bounds.
constexpr int DEMOLISH_BOX_REACH = 3;  // the reach rounded up
// Caps the rays of one search. The candidates are sorted before the cut, so the nearest ones keep
// their place.
constexpr std::size_t DEMOLISH_RAYS = 48;
constexpr double BODY_HALF_WIDTH = 0.9;
// Height offsets from a body's position to a cell centre. Since z grows downward, the negative
// bound lies above the position and the positive one below it.
constexpr double BODY_ABOVE = -0.5;
constexpr double BODY_BELOW = 3.2;

Vector3 cell_centre(const VoxelCoordinate& cell) { return {cell.x + 0.5, cell.y + 0.5, cell.z + 0.5}; }

// Uses floor because a bare cast rounds toward zero: -0.5 belongs to cell -1, but a cast would put
// it in cell 0.
VoxelCoordinate cell_at(double x, double y, double z) {
  return {static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), static_cast<int>(std::floor(z))};
}

// Drops the entries whose time has come.
void prune_skips(std::map<VoxelCoordinate, double>& skip, double now) {
  // An entry that ends exactly now is dropped too, so its cell can be chosen again on this same
  // call.
  std::erase_if(skip, [now](const auto& entry) { return entry.second <= now; });
}

// Cells by centre distance from `eye`, ties by their coordinates.
void sort_by_reach(std::vector<VoxelCoordinate>& cells, const Vector3& eye) {
  std::sort(cells.begin(), cells.end(), [&eye](const VoxelCoordinate& a, const VoxelCoordinate& b) {
    const double da = brain_distance(eye, cell_centre(a));
    const double db = brain_distance(eye, cell_centre(b));
    // The coordinate tie-break fixes the order completely; std::sort gives no promise about
    // elements that compare equal.
    if (da != db) return da < db;
    return a < b;
  });
}

// Marches from `origin` along `direction` (unit) over `span` blocks in equal
// steps of at most 0.05, testing each new cell a sample enters.
template <typename Solid>
std::optional<VoxelCoordinate> march(const Vector3& origin, const Vector3& direction, double span, Solid solid) {
  // A span of 0.12 gives ceil(2.4) = 3 steps of 0.04. A span of zero still gets one step, which
  // samples the origin itself.
  const int steps = std::max(1, static_cast<int>(std::ceil(span / RAY_STEP)));
  std::optional<VoxelCoordinate> previous;
  for (int i = 1; i <= steps; ++i) {
    const double along = span * i / steps;
    const VoxelCoordinate cell = cell_at(origin.x + direction.x * along, origin.y + direction.y * along,
                                         origin.z + direction.z * along);
    if (previous && *previous == cell) continue;
    previous = cell;
    if (solid(cell)) return cell;
  }
  return std::nullopt;
}

bool owns(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// Subtracting the floor keeps the result in [0, 1) for negative input as well: -0.25 gives 0.75,
// where fmod would give -0.25.
double positive_fraction(double value) { return value - std::floor(value); }

}  // namespace

// Measures on the ground plane only, so height does not count. Without a team_anchor objective the
// answer is false and mining is not held back.
bool SimpleBotBrain::_near_own_spawn(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  const ObjectiveSnapshot* anchor = _objective(frame, observer, "team_anchor");
  return anchor != nullptr && path::planar_distance(observer.position, anchor->position) < _MINE_SPAWN_CLEARANCE;
}

// The target only sets the direction here: the march runs the full limit and may return a block
// beyond the target. The negated comparison turns away a zero length and also NaN, before the
// division.
std::optional<VoxelCoordinate> SimpleBotBrain::_first_solid_hit(const Vector3& origin, const Vector3& target,
                                                                double limit) const {
  const double length = brain_distance(origin, target);
  if (!(length > RAY_EPSILON)) return std::nullopt;
  const Vector3 direction{(target.x - origin.x) / length, (target.y - origin.y) / length,
                          (target.z - origin.z) / length};
  return march(origin, direction, limit,
               [this](const VoxelCoordinate& cell) { return world_->solid(cell.x, cell.y, cell.z); });
}

// Unlike _first_solid_hit, this march ends at the target when that is nearer than the limit, so
// nothing behind the target can be returned.
std::optional<VoxelCoordinate> SimpleBotBrain::_first_solid_on_ray(const Vector3& origin, const Vector3& target,
                                                                   double limit) const {
  const double length = brain_distance(origin, target);
  if (!(length > RAY_EPSILON)) return std::nullopt;
  const Vector3 direction{(target.x - origin.x) / length, (target.y - origin.y) / length,
                          (target.z - origin.z) / length};
  return march(origin, direction, std::min(length, limit),
               [this](const VoxelCoordinate& cell) { return world_->solid(cell.x, cell.y, cell.z); });
}

// Judges the whole set of cells that one swing of the bot's melee tool would dig around the given
// cell, not just the cell itself. It refuses when one of them lies in the bot's own column, which
// would take the floor from under it, or at or below the Z_ABOVE_WATERPLANE layer. A missing tool
// or dig profile also refuses.
bool SimpleBotBrain::_mine_cell_is_safe(const PlayerSnapshot& observer, const VoxelCoordinate& cell) const {
  const std::optional<int> tool = _melee_tool(observer);
  if (!tool) return false;
  const std::optional<DigProfile> profile = primary_dig_profile(*tool);
  if (!profile) return false;
  const int column_x = static_cast<int>(std::floor(observer.position.x));
  const int column_y = static_cast<int>(std::floor(observer.position.y));
  for (const Cell& part : melee_dig_positions(Cell{cell.x, cell.y, cell.z}, profile->pattern)) {
    if (part.x == column_x && part.y == column_y) return false;
    if (part.z >= Z_ABOVE_WATERPLANE) return false;
  }
  return true;
}

// Aims at the centres of ring cells in the layer the bot stands on and returns the first
// acceptable block a ray meets, which may lie in front of or beyond the aimed cell. The ring start
// depends on the player id, so bots standing close together tend to begin with different cells.
std::optional<VoxelCoordinate> SimpleBotBrain::_mine_cell(const PlayerSnapshot& observer, const Vector3& eye,
                                                          const CellSkips& skip) const {
  const int column_x = static_cast<int>(std::floor(observer.position.x));
  const int column_y = static_cast<int>(std::floor(observer.position.y));
  // The supporting layer lies 2.25 below the position: a bot at z 97.75 stands on layer 100, and
  // the aim height becomes 100.5.
  const double support = std::nearbyint(observer.position.z + 2.25);  // halves to the even layer
  const auto start = static_cast<std::size_t>(floor_mod(observer.player_id * 3, std::ssize(_MINE_RING)));
  for (std::size_t i = 0; i < _MINE_RING.size(); ++i) {
    const auto [dx, dy] = _MINE_RING[(start + i) % _MINE_RING.size()];
    const Vector3 aim{column_x + dx + 0.5, column_y + dy + 0.5, support + 0.5};
    const std::optional<VoxelCoordinate> hit = _first_solid_hit(eye, aim, _MINE_REACH);
    if (hit && !skip.contains(*hit) && _mine_cell_is_safe(observer, *hit)) return hit;
  }
  return std::nullopt;
}

// Returns nothing without a melee tool, off the ground, near the own spawn or when no cell
// qualifies. Otherwise it holds the bot in place looking at its cell and adds a swing only when
// one is due, so the look stays steady between swings.
std::optional<BotIntent> SimpleBotBrain::_objective_mine_intent(const PerceptionFrame& frame,
                                                                const PlayerSnapshot& observer, _BotState& state,
                                                                double now) {
  const std::optional<int> tool = _melee_tool(observer);
  if (!tool || !observer.grounded || _near_own_spawn(frame, observer)) return std::nullopt;
  prune_skips(state.block_work_skip, now);
  if (state.block_work_cell) {
    const VoxelCoordinate cell = *state.block_work_cell;
    // The held cell is checked again on each call: it may have been dug out, and the bot may have
    // moved into a column that the dig pattern now touches.
    const bool keep = !state.block_work_skip.contains(cell) && world_->solid(cell.x, cell.y, cell.z) &&
                      _mine_cell_is_safe(observer, cell);
    // A cell that outlasts the patience goes on the skip list before the new search below, which
    // would otherwise pick it again at once. A cell that is merely gone or unsuitable is dropped
    // without a skip.
    if (keep && now - state.block_work_since > _BLOCK_WORK_PATIENCE) {
      state.block_work_skip[cell] = now + _BLOCK_WORK_SKIP_SECONDS;
      state.block_work_cell.reset();
    } else if (!keep) {
      state.block_work_cell.reset();
    }
  }
  if (!state.block_work_cell) {
    state.block_work_cell = _mine_cell(observer, observer.eye, state.block_work_skip);
    state.block_work_since = now;
    if (!state.block_work_cell) return std::nullopt;
  }

  _set_goal(state, std::nullopt, observer.position, now);
  const Vector3 centre = cell_centre(*state.block_work_cell);
  IntentParts parts;
  parts.movement.crouch = true;
  parts.movement.affordance = MovementAffordance::BREACH;
  parts.look = LookIntent{};
  parts.look->target = centre;
  parts.tool_id = *tool;
  // The look and tool go out on each call, while the melee action waits for next_breach_at. Block
  // work keeps a separate timer, next_block_work_at.
  if (now + CADENCE_SLACK >= state.next_breach_at) {
    state.next_breach_at = now + _melee_swing_interval(tool);
    parts.action.kind = BotActionKind::MELEE;
    parts.action.tool_id = *tool;
    parts.action.position = centre;
  }
  parts.debug_goal = centre;
  parts.debug_role = "diamond_mine_blocks";
  return _intent(frame, std::move(parts));
}

// Returns the stored site until it expires or the bot comes within 1.5 blocks of it, then derives
// a new one. The new heading points at the nearest dia_dropoff whose state is above zero, or at
// the map centre if there is none, and is turned by a fan offset.
Vector3 SimpleBotBrain::_mine_site(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                                   double now) const {
  if (state.mine_site && state.mine_site_until > now &&
      path::planar_distance(observer.position, *state.mine_site) > SITE_ARRIVED)
    return *state.mine_site;
  ++state.mine_site_index;
  Vector3 toward{MAP_CENTRE, MAP_CENTRE, observer.position.z};
  double nearest = BRAIN_INF;
  for (const ObjectiveSnapshot& objective : frame.objectives) {
    if (objective.kind != "dia_dropoff" || objective.state <= 0) continue;
    const double distance = path::planar_distance(observer.position, objective.position);
    if (distance < nearest) {
      nearest = distance;
      toward = objective.position;
    }
  }
  // Spreads bots by id and successive sites by index. Player 2 at index 1 gives 1.236 + 0.37 =
  // 1.606, fraction 0.606, so the heading turns by 0.106 * 1.8, about 0.19 radians.
  const double fan = positive_fraction(static_cast<double>(observer.player_id) * 0.618 +
                                       static_cast<double>(state.mine_site_index) * 0.37);
  const double heading = std::atan2(toward.y - observer.position.y, toward.x - observer.position.x) +
                         (fan - 0.5) * SITE_FAN_RADIANS;
  // Clamping keeps the site inside the 8 to 503 square, so near an edge it can lie closer than the
  // full site step.
  const Vector3 site{
      std::clamp(observer.position.x + _MINE_SITE_STEP * std::cos(heading), SITE_MIN_COORDINATE,
                 SITE_MAX_COORDINATE),
      std::clamp(observer.position.y + _MINE_SITE_STEP * std::sin(heading), SITE_MIN_COORDINATE,
                 SITE_MAX_COORDINATE),
      observer.position.z};
  state.mine_site = site;
  state.mine_site_until = now + _MINE_SITE_SECONDS;
  return site;
}

// Gathers the listed cells and the part of the base box around the eye, then casts rays at the
// solid ones from near to far. The set removes cells that come from both sources.
std::optional<VoxelCoordinate> SimpleBotBrain::_demolish_cell(const Vector3& eye, const ObjectiveSnapshot& base,
                                                              const CellSkips& skip) const {
  std::set<VoxelCoordinate> gathered(base.cells.begin(), base.cells.end());
  if (base.bounds.size() == 6) {
    const VoxelCoordinate at = cell_at(eye.x, eye.y, eye.z);
    const auto& b = base.bounds;
    // Bounds are inclusive low and high pairs for x, y and z. With the eye at x 100.4 and a base
    // from 90 to 101, x runs from 97 to 101.
    for (int x = std::max(b[0], at.x - DEMOLISH_BOX_REACH); x <= std::min(b[1], at.x + DEMOLISH_BOX_REACH); ++x)
      for (int y = std::max(b[2], at.y - DEMOLISH_BOX_REACH); y <= std::min(b[3], at.y + DEMOLISH_BOX_REACH); ++y)
        for (int z = std::max(b[4], at.z - DEMOLISH_BOX_REACH); z <= std::min(b[5], at.z + DEMOLISH_BOX_REACH);
             ++z)
          gathered.insert({x, y, z});
  }
  std::vector<VoxelCoordinate> candidates;
  for (const VoxelCoordinate& cell : gathered) {
    if (brain_distance(eye, cell_centre(cell)) <= _DEMOLISH_REACH && !skip.contains(cell))
      candidates.push_back(cell);
  }
  sort_by_reach(candidates, eye);
  if (candidates.size() > DEMOLISH_RAYS) candidates.resize(DEMOLISH_RAYS);
  for (const VoxelCoordinate& cell : candidates) {
    if (!world_->solid(cell.x, cell.y, cell.z)) continue;
    const std::optional<VoxelCoordinate> hit = _first_solid_on_ray(eye, cell_centre(cell), _DEMOLISH_REACH);
    // The hit can be a different block that covers the candidate, so the skip list and the reach
    // are tested again on the hit itself.
    if (hit && !skip.contains(*hit) && brain_distance(eye, cell_centre(*hit)) <= _DEMOLISH_REACH) return hit;
  }
  return std::nullopt;
}

// Returns the nearest destroyed cell that can be filled now: in reach, not skipped, still empty,
// attached to a solid neighbour, free of bodies and in line of sight.
std::optional<VoxelCoordinate> SimpleBotBrain::_repair_cell(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer, const Vector3& eye,
                                                            const ObjectiveSnapshot& base,
                                                            const CellSkips& skip) const {
  (void)observer;
  std::vector<Vector3> bodies;
  for (const PlayerSnapshot& player : frame.players) {
    if (player.alive && player.spawned) bodies.push_back(player.position);
  }
  std::vector<VoxelCoordinate> cells = base.repair_cells;
  sort_by_reach(cells, eye);
  constexpr int FACES[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const VoxelCoordinate& cell : cells) {
    const Vector3 centre = cell_centre(cell);
    if (brain_distance(eye, centre) > _REPAIR_REACH || skip.contains(cell) ||
        world_->solid(cell.x, cell.y, cell.z))
      continue;
    // Only the six face neighbours count as support; a block that touches the cell at an edge or
    // corner does not.
    const bool anchored = std::any_of(std::begin(FACES), std::end(FACES), [&](const int(&face)[3]) {
      return world_->solid(cell.x + face[0], cell.y + face[1], cell.z + face[2]);
    });
    if (!anchored) continue;
    // For a body at z 100, the cell at z 102 has its centre 2.5 below and counts as occupied,
    // while the cell at z 103 is 3.5 below and does not.
    const bool occupied = std::any_of(bodies.begin(), bodies.end(), [&centre](const Vector3& body) {
      const double below = centre.z - body.z;
      return std::abs(centre.x - body.x) < BODY_HALF_WIDTH && std::abs(centre.y - body.y) < BODY_HALF_WIDTH &&
             below >= BODY_ABOVE && below <= BODY_BELOW;
    });
    if (occupied || !world_->has_line_of_sight(eye, centre)) continue;
    return cell;
  }
  return std::nullopt;
}

// The directive selects the objective: an order carried by this bot for siege, the enemy base for
// demolish, the own base for repair. Another directive leaves base null and yields nothing, as
// does a bot off the ground.
std::optional<BotIntent> SimpleBotBrain::_objective_block_work_intent(const PerceptionFrame& frame,
                                                                      const PlayerSnapshot& observer,
                                                                      _BotState& state, double now,
                                                                      const ModeBotDecision& decision) {
  const std::string& directive = decision.directive;
  const bool repair = directive == "repair";
  const bool siege = directive == "siege";
  const ObjectiveSnapshot* base = nullptr;
  if (siege) {
    for (const ObjectiveSnapshot& objective : frame.objectives) {
      if (objective.kind == "zombie_order" && objective.carrier_id == observer.player_id &&
          !objective.cells.empty()) {
        base = &objective;
        break;
      }
    }
  } else if (directive == "demolish") {
    base = _enemy_objective(frame, observer, "dem_base");
  } else if (repair) {
    base = _objective(frame, observer, "dem_base");
  }
  if (base == nullptr || !observer.grounded) return std::nullopt;
  prune_skips(state.block_work_skip, now);

  std::optional<int> tool;
  std::optional<VoxelCoordinate> cell;
  double cadence = REPAIR_CADENCE;
  if (repair) {
    if (owns(observer, BLOCK_TOOL) && observer.blocks >= 1) {
      tool = BLOCK_TOOL;
      cell = _repair_cell(frame, observer, observer.eye, *base, state.block_work_skip);
    }
  } else {
    tool = _melee_tool(observer);
    if (tool) cell = _demolish_cell(observer.eye, *base, state.block_work_skip);
    cadence = _melee_swing_interval(tool);
  }
  // Forgetting the held cell here means that the same cell, found again later, starts with its
  // full patience.
  if (!tool || !cell) {
    state.block_work_cell.reset();
    return std::nullopt;
  }
  // The patience only runs while successive searches return the same cell; a different result
  // restarts the clock. When it runs out, this call yields nothing and the next one searches with
  // the cell skipped.
  if (state.block_work_cell != cell) {
    state.block_work_cell = cell;
    state.block_work_since = now;
  } else if (now - state.block_work_since > _BLOCK_WORK_PATIENCE) {
    state.block_work_skip[*cell] = now + _BLOCK_WORK_SKIP_SECONDS;
    state.block_work_cell.reset();
    return std::nullopt;
  }

  const std::string role = siege ? decision.role : repair ? "demolition_repair_block" : "demolition_dig_base";
  _set_goal(state, std::nullopt, observer.position, now);
  const Vector3 centre = cell_centre(*cell);
  IntentParts parts;
  parts.tool_id = *tool;
  parts.debug_goal = centre;
  parts.debug_role = role;
  parts.look = LookIntent{};
  parts.look->target = centre;
  // Between actions the bot keeps its look and tool on the cell, crouching for digging but not for
  // repair.
  if (now + CADENCE_SLACK < state.next_block_work_at) {
    parts.movement.crouch = !repair;
    return _intent(frame, std::move(parts));
  }
  state.next_block_work_at = now + cadence;
  if (repair) {
    // Building passes the cell's whole coordinates instead of its centre: cell (10, 20, 30) goes
    // out as 10.0, 20.0, 30.0, where a swing would carry 10.5, 20.5, 30.5.
    const Vector3 whole{static_cast<double>(cell->x), static_cast<double>(cell->y), static_cast<double>(cell->z)};
    parts.look->target = whole;
    parts.action.kind = BotActionKind::BUILD;
    parts.action.tool_id = *tool;
    parts.action.position = whole;
    return _intent(frame, std::move(parts));
  }
  parts.movement.crouch = true;
  parts.movement.affordance = MovementAffordance::BREACH;
  parts.action.kind = BotActionKind::MELEE;
  parts.action.tool_id = *tool;
  parts.action.position = centre;
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
