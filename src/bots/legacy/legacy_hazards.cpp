// The legacy brain's survival stages before any fight or objective: running
// from every live blast volume, keeping clear of a charge the bot armed
// itself, and reacting to a hit from an attacker it cannot see; and the two
// tests every use of an explosive passes.

#include <algorithm>
#include <cmath>

#include "bots/legacy/brain_decision.h"
#include "bots/strategy/explosive_table.h"
#include "bots/strategy/mode_geometry.h"
#include "gamedata/constants.h"

namespace tf::bots {

namespace {

// A bot reacts inside the blast radius plus 2 but runs for a point the radius plus 4 away. For a
// radius of 5 that is 7 and 9, so the goal lies beyond the reaction zone.
constexpr double HAZARD_MARGIN = 2.0;
constexpr double HAZARD_ESCAPE_MARGIN = 4.0;
constexpr double HAZARD_MIN_SPREAD = 0.5;
constexpr double TEAMMATE_BLAST_MARGIN = 1.5;
constexpr double HAZARD_BLAST_MARGIN = 1.0;
constexpr double LANE_START = 0.03;
constexpr double LANE_END = 0.97;
constexpr double LANE_HALF_WIDTH = 2.25;
constexpr double OVERWATCH_DISTANCE = 12.0;
constexpr double DAMAGE_MEMORY_SECONDS = 2.0;
constexpr double DAMAGE_ESCAPE_DISTANCE = 10.0;
constexpr double DEGENERATE_LENGTH = 0.1;

}  // namespace

// Takes the larger of the shared constant and the launch table's radius, so a disagreement between
// them errs toward the wider blast. A tool known to neither yields 0, which the callers' test
// treats as having no blast.
double BotBrain::_blast_radius(int tool) {
  double shared = 0.0;
  if (tool == DYNAMITE_TOOL) shared = constants().get_float_or("DYNAMITE_EXPLOSION_RADIUS", 5.0);
  if (tool == LANDMINE_TOOL) shared = constants().get_float_or("LANDMINE_EXPLOSION_RADIUS", 3.0);
  if (tool == C4_TOOL) shared = constants().get_float_or("C4_EXPLOSION_RADIUS", 8.0);
  const std::optional<ExplosiveFacts> facts = explosive_facts(tool);
  return std::max(shared, facts ? facts->blast_radius : 0.0);
}

// Rejects a position when a living, spawned teammate or another live hazard is too near. The
// limits are strict: for radius 5, a teammate at exactly 6.5 still fails. With ignore_observer the
// bot's own distance isn't tested.
bool BotBrain::_explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                      const Vector3& position, int tool, bool ignore_observer) const {
  const double radius = _blast_radius(tool);
  if (!(radius > 0.0)) return true;
  for (const PlayerSnapshot& player : frame.players) {
    if (player.team != observer.team || !player.alive || !player.spawned) continue;
    if (ignore_observer && player.player_id == observer.player_id) continue;
    // Written as a negated "greater than" so that a distance that is not a number also rejects the
    // position.
    if (!(distance_between(player.position, position) > radius + TEAMMATE_BLAST_MARGIN)) return false;
  }
  for (const EntitySnapshot& entity : frame.entities) {
    if (!entity.alive || !entity.hazardous) continue;
    // Both radii count: a charge of radius 5 beside a live one of radius 3 needs more than 9
    // between them.
    if (!(distance_between(entity.position, position) > radius + entity.blast_radius + HAZARD_BLAST_MARGIN))
      return false;
  }
  return true;
}

// Projects each teammate's eye onto the line from the bot's eye to the target and fails if one
// lies within 2.25 of it. On a lane 20 long, a mate 10 ahead and 2 to the side projects to 0.5 at
// distance 2, and blocks it.
bool BotBrain::_friendly_launch_lane_clear(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                           const Vector3& point) const {
  const Vector3& from = observer.eye;
  const Vector3 lane{point.x - from.x, point.y - from.y, point.z - from.z};
  const double length_squared = lane.x * lane.x + lane.y * lane.y + lane.z * lane.z;
  // Guards the division below; a target at the bot's own eye has no lane and is refused.
  if (!(length_squared > 1e-6)) return false;
  for (const PlayerSnapshot& mate : frame.players) {
    if (mate.player_id == observer.player_id || mate.team != observer.team || !mate.alive || !mate.spawned)
      continue;
    const Vector3 offset{mate.eye.x - from.x, mate.eye.y - from.y, mate.eye.z - from.z};
    const double along = (offset.x * lane.x + offset.y * lane.y + offset.z * lane.z) / length_squared;
    // Mates behind the bot, beyond the target, or within 3 percent of either end don't count; on a
    // lane of 20 that is the first and last 0.6.
    if (!(along > LANE_START && along < LANE_END)) continue;
    const Vector3 projected{from.x + lane.x * along, from.y + lane.y * along, from.z + lane.z * along};
    if (distance_between(mate.eye, projected) <= LANE_HALF_WIDTH) return false;
  }
  return true;
}

// Gives a unit heading that the retreats below use when positions yield no usable direction.
Vector3 BotBrain::patrol_direction(const _BrainState& state) const {
  return {std::cos(state.patrol_heading), std::sin(state.patrol_heading), 0.0};
}

// Adds up a horizontal push away from every live blast volume in reach, then runs along the sum.
// Going by the sum rather than the nearest charge keeps the bot from fleeing one into another.
std::optional<BotIntent> BotBrain::active_hazard_retreat(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  Vector3 away;
  double largest = 0.0;
  const EntitySnapshot* nearest = nullptr;
  double nearest_distance = 0.0;
  for (const EntitySnapshot& entity : d.frame.entities) {
    if (!entity.alive || !entity.hazardous || !(entity.blast_radius > 0.0)) continue;
    const double reach = entity.blast_radius + HAZARD_MARGIN;
    const double gap = distance_between(entity.position, observer.position);
    if (!(gap <= reach)) continue;
    const double dx = observer.position.x - entity.position.x;
    const double dy = observer.position.y - entity.position.y;
    const double spread = std::max(HAZARD_MIN_SPREAD, std::hypot(dx, dy));
    // The offset times this weight has length reach / spread, so nearer charges push harder: with
    // reach 7, a charge 2 away pushes 3.5 and one 5 away pushes 1.4. The minimum spread prevents a
    // division by zero directly above or below a charge.
    const double weight = reach / (spread * spread);
    away.x += dx * weight;
    away.y += dy * weight;
    largest = std::max(largest, entity.blast_radius);
    if (nearest == nullptr || gap < nearest_distance) {
      nearest = &entity;
      nearest_distance = gap;
    }
  }
  if (nearest == nullptr) return std::nullopt;
  // Charges on opposite sides can cancel out, and one straight overhead gives no push; the patrol
  // heading then breaks the tie so the bot still moves.
  away = planar_length(away) > DEGENERATE_LENGTH ? normalized_xy(away.x, away.y) : patrol_direction(d.state);
  const double reach = largest + HAZARD_ESCAPE_MARGIN;
  const Vector3 goal{observer.position.x + away.x * reach, observer.position.y + away.y * reach,
                     observer.position.z};
  Vector3 movement = _path_direction(observer.position, goal, d.state, d.now, observer.player_id,
                                     observer.velocity, _movement_abilities(observer));
  // If the route gives no direction, running straight away is preferred to standing in the blast.
  if (planar_length(movement) <= DEGENERATE_LENGTH) movement = away;
  IntentParts parts;
  parts.movement.direction = movement;
  parts.movement.sprint = true;
  parts.movement.affordance = d.state.last_affordance;
  parts.look = look_at(nearest->position);
  parts.priority = BotIntentPriority::SURVIVAL;
  parts.debug_role = "explosive_hazard_escape";
  return _intent(d.frame, d.now, std::move(parts));
}

std::optional<BotIntent> BotBrain::blast_retreat(const Decision& d) {
  _BrainState& state = d.state;
  // Clearing the stored position when the time is up keeps an old charge from steering a later
  // retreat.
  if (state.retreat_until <= d.now || !state.retreat_from) {
    state.retreat_from.reset();
    return std::nullopt;
  }
  const Vector3 charge = *state.retreat_from;
  const Vector3& position = d.observer.position;
  IntentParts parts;
  parts.look = look_at(charge);
  parts.priority = BotIntentPriority::SURVIVAL;
  // From 12 blocks outward the bot stops, crouches and watches the charge until the timer ends;
  // closer in, it runs straight away from it without planning a path.
  if (distance_between(position, charge) >= OVERWATCH_DISTANCE) {
    parts.movement.crouch = true;
    parts.debug_role = "blast_overwatch";
  } else {
    const double dx = position.x - charge.x;
    const double dy = position.y - charge.y;
    parts.movement.direction =
        std::hypot(dx, dy) > DEGENERATE_LENGTH ? normalized_xy(dx, dy) : patrol_direction(state);
    parts.movement.sprint = true;
    parts.movement.affordance = state.last_affordance;
    parts.debug_role = "blast_retreat";
  }
  return _intent(d.frame, d.now, std::move(parts));
}

// Answers a hit from the last 2 seconds whose attacker id and position are both known. Cover from
// the source is tried first, then a route to a point 10 blocks away, then the plain direction
// away, so the bot moves even if the first two yield nothing.
std::optional<BotIntent> BotBrain::damage_reaction(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  if (!observer.last_damage_source_position || observer.last_damage_source_id < 0) return std::nullopt;
  if (!(d.now - observer.last_damage_at <= DAMAGE_MEMORY_SECONDS)) return std::nullopt;
  const Vector3 source = *observer.last_damage_source_position;
  Vector3 movement = world_->cover_direction(observer.position, source);
  if (planar_length(movement) <= DEGENERATE_LENGTH) {
    const double dx = observer.position.x - source.x;
    const double dy = observer.position.y - source.y;
    const Vector3 away =
        std::hypot(dx, dy) > DEGENERATE_LENGTH ? normalized_xy(dx, dy) : patrol_direction(d.state);
    const Vector3 goal{observer.position.x + away.x * DAMAGE_ESCAPE_DISTANCE,
                       observer.position.y + away.y * DAMAGE_ESCAPE_DISTANCE, observer.position.z};
    movement = _path_direction(observer.position, goal, d.state, d.now, observer.player_id, observer.velocity,
                               _movement_abilities(observer));
    if (planar_length(movement) <= DEGENERATE_LENGTH) movement = away;
  }
  IntentParts parts;
  const bool armed = carries(observer, observer.weapon_tool);
  // The tool id is -1 when the weapon isn't carried, and the reload below is then skipped.
  parts.tool_id = armed ? observer.weapon_tool : -1;
  // Testing for a reload in progress keeps successive decisions from ordering it again.
  if (armed && observer.ammo_clip <= 0 && observer.ammo_reserve > 0 && !observer.reloading) {
    parts.action.kind = BotActionKind::RELOAD;
    parts.action.tool_id = observer.weapon_tool;
  }
  parts.movement.direction = movement;
  parts.movement.sprint = true;
  parts.movement.affordance = d.state.last_affordance;
  parts.look = look_at(source);
  // This ranks as combat, whereas the two blast retreats above claim survival priority.
  parts.priority = BotIntentPriority::COMBAT;
  parts.debug_role = "damage_reaction";
  return _intent(d.frame, d.now, std::move(parts));
}

}  // namespace tf::bots
