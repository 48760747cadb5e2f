/*
 * Keeps a team's bots from bunching up, in two independent ways. The first watches whether a bot
 * far from its goal is stuck among nearby teammates, and after a set time without progress gives
 * it a temporary point behind and to one side; its anchor, clock and detour target persist in
 * CrowdDetourState between calls. The second keeps no state and bends a single movement direction
 * away from teammates inside personal space. Both choose teammates with the same friendly-bot
 * test.
 */
#include "bots/brain/crowd_spacing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

using path::planar_distance;

constexpr double TINY = 0.000001;
constexpr double SAME_SPOT = 0.0001;
constexpr double DETOUR_ARRIVAL = 1.25;
constexpr double DETOUR_BACK = 12.0;
constexpr double DETOUR_LATERAL = 8.0;
constexpr double DETOUR_LATERAL_PER_RANK = 2.0;
constexpr double DETOUR_MIN_XY = 1.0;
constexpr double DETOUR_MAX_XY = 510.0;
// This is a cosine, so the bent heading stays within about 70 degrees of the wanted one.
constexpr double MIN_FORWARD = 0.35;

struct Planar {
  double x = 0.0;
  double y = 0.0;
  double length() const { return std::hypot(x, y); }
  Planar operator+(const Planar& o) const { return {x + o.x, y + o.y}; }
  Planar operator-(const Planar& o) const { return {x - o.x, y - o.y}; }
  Planar operator*(double k) const { return {x * k, y * k}; }
  double dot(const Planar& o) const { return x * o.x + y * o.y; }
  Planar left() const { return {-y, x}; }
};

const PlayerSnapshot* observer_of(const PerceptionFrame& frame) {
  for (const PlayerSnapshot& player : frame.players)
    if (player.player_id == frame.observer_id) return &player;
  return nullptr;
}

// The sorted ids of the team's living, spawned bots; the rank of `id` among
// them centred on the middle of the roster.
double centred_rank(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  std::vector<std::int64_t> roster;
  for (const PlayerSnapshot& p : frame.players)
    if (p.is_bot && p.alive && p.spawned && p.team == observer.team) roster.push_back(p.player_id);
  std::sort(roster.begin(), roster.end());
  const auto rank = std::lower_bound(roster.begin(), roster.end(), observer.player_id) - roster.begin();
  // Four bots get -1.5, -0.5, 0.5 and 1.5, and three get -1, 0 and 1. Sorting by id gives each bot
  // the same order whatever the frame's order, so they spread without talking to each other.
  return static_cast<double>(rank) - (static_cast<double>(roster.size()) - 1.0) / 2.0;
}

Vector3 detour_point(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& goal) {
  const Vector3& body = observer.position;
  Planar u{goal.x - body.x, goal.y - body.y};
  const double length = u.length();
  // On top of the goal there is no direction to normalise, so a fixed axis replaces a division by
  // nearly zero.
  u = length <= TINY ? Planar{1.0, 0.0} : u * (1.0 / length);
  const double rank = centred_rank(frame, observer);
  const double side = rank < 0.0 ? -1.0 : 1.0;
  const double lateral = DETOUR_LATERAL + DETOUR_LATERAL_PER_RANK * std::abs(rank);
  // With the body at (100, 100) and the goal along +x, rank 0.5 gives a lateral of 9 and the point
  // (88, 109), while rank -1.5 gives 11 on the other side and (88, 89).
  const Planar point = Planar{body.x, body.y} - u * DETOUR_BACK + u.left() * (lateral * side);
  return {std::clamp(point.x, DETOUR_MIN_XY, DETOUR_MAX_XY),
          std::clamp(point.y, DETOUR_MIN_XY, DETOUR_MAX_XY), body.z};
}

BotIntent standing_detour_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 const CrowdGoal& goal, const Vector3& point, std::int64_t weapon_tool) {
  BotIntent intent = intent_answering(frame);
  intent.life_id = observer.life_id;
  intent.tool_id = weapon_tool;
  intent.priority = BotIntentPriority::TRAVERSAL;
  intent.debug_goal = goal.position;
  intent.debug_path = {observer.position, point};
  intent.debug_role = goal.role + ":crowd_detour";
  return intent;
}

bool spaced_affordance(MovementAffordance affordance) {
  return affordance == MovementAffordance::WALK || affordance == MovementAffordance::CROUCH ||
         affordance == MovementAffordance::SWIM;
}

// Work that needs the body to stay where it aims.
bool anchored_action(BotActionKind kind) {
  switch (kind) {
    case BotActionKind::BUILD:
    case BotActionKind::BUILD_LINE:
    case BotActionKind::MINE:
    case BotActionKind::PLACE_PREFAB:
    case BotActionKind::DEPLOY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The observer passes its own test when it is a living, spawned bot. The detour count relies on
// that, while the movement code has to skip its own id.
bool crowd_friendly_bot(const PlayerSnapshot& observer, const PlayerSnapshot& other) {
  return other.is_bot && other.alive && other.spawned && other.team == observer.team &&
         std::abs(other.position.z - observer.position.z) <= _CROWD_VERTICAL_TOLERANCE;
}

// Returns an intent only on the call that starts a detour. While one is running it returns
// nothing, and the target is read from the state.
std::optional<BotIntent> _crowd_detour_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              CrowdDetourState& state, const CrowdGoal& goal,
                                              double goal_distance, double now,
                                              const CrowdDetourEffects& effects) {
  const Vector3& body = observer.position;
  if (state.crowd_detour_goal) {
    if (now < state.crowd_detour_until && planar_distance(body, *state.crowd_detour_goal) > DETOUR_ARRIVAL)
      return std::nullopt;
    state.crowd_detour_goal.reset();
    state.crowd_detour_until = now;
  }

  int cohort = 0;
  const PlayerSnapshot* leader = nullptr;
  for (const PlayerSnapshot& p : frame.players) {
    // The negated comparison also drops a position that is not a number.
    if (!crowd_friendly_bot(observer, p) || !(planar_distance(body, p.position) <= _CROWD_DETOUR_RADIUS))
      continue;
    ++cohort;
    if (leader == nullptr || p.player_id < leader->player_id) leader = &p;
  }
  // Near the goal or in a small group, waiting is normal, so the clock restarts and earlier
  // standing time does not count later.
  if (goal_distance < _CROWD_DETOUR_MIN_GOAL_DISTANCE || cohort < _CROWD_DETOUR_BOTS) {
    state.crowd_anchor.reset();
    state.crowd_progress_at = now;
    return std::nullopt;
  }

  if (!state.crowd_anchor || planar_distance(body, *state.crowd_anchor) >= _CROWD_DETOUR_PROGRESS) {
    state.crowd_anchor = body;
    state.crowd_progress_at = now;
  }
  if (now - state.crowd_progress_at < _CROWD_DETOUR_SECONDS) return std::nullopt;
  // Restarted before the leader check, so the leader waits a full period again instead of
  // repeating this on each call.
  state.crowd_anchor = body;
  state.crowd_progress_at = now;
  // The lowest id nearby holds its course while the others make room. The dereference relies on
  // _CROWD_DETOUR_BOTS being at least 1, so that a leader was found.
  if (leader->player_id == observer.player_id) return std::nullopt;

  const Vector3 point = detour_point(frame, observer, goal.position);
  state.crowd_detour_goal = point;
  state.crowd_detour_until = now + _CROWD_DETOUR_ROUTE_SECONDS;
  // The edge is marked while the route is still in place, before the route is cleared. Either
  // callback may be empty.
  if (effects.invalidate_current_edge) effects.invalidate_current_edge(_CROWD_BLOCKED_EDGE_SECONDS);
  if (effects.clear_route) effects.clear_route();
  return standing_detour_intent(frame, observer, goal, point, effects.weapon_tool);
}

MovementIntent _crowd_adjusted_movement(const PerceptionFrame& frame, const MovementIntent& movement,
                                        const BotAction& action) {
  if (!spaced_affordance(movement.affordance) || anchored_action(action.kind)) return movement;
  const PlayerSnapshot* observer = observer_of(frame);
  const Planar desired_raw{movement.direction.x, movement.direction.y};
  const double desired_length = desired_raw.length();
  if (observer == nullptr || !(desired_length >= TINY)) return movement;
  const Planar desired = desired_raw * (1.0 / desired_length);

  Planar push;
  bool crowded = false;
  for (const PlayerSnapshot& other : frame.players) {
    if (other.player_id == observer->player_id || !crowd_friendly_bot(*observer, other)) continue;
    const Planar away{observer->position.x - other.position.x, observer->position.y - other.position.y};
    const double distance = away.length();
    if (!(distance < _CROWD_PERSONAL_SPACE)) continue;  // also a position that is not a number
    crowded = true;
    // Two bodies on one spot split by id: the lower turns left, the other right.
    const Planar direction = distance <= SAME_SPOT
                                 ? desired.left() * (observer->player_id < other.player_id ? 1.0 : -1.0)
                                 : away * (1.0 / distance);
    // The push falls linearly from 1 at contact to 0 at the edge of personal space, so half that
    // distance gives 0.5. Pushes add up, and teammates on opposite sides cancel out.
    push = push + direction * (1.0 - distance / _CROWD_PERSONAL_SPACE);
  }
  if (!crowded) return movement;

  Planar combined = desired + push * _CROWD_REPULSION_WEIGHT;
  const double combined_length = combined.length();
  // A push that exactly cancels the heading leaves nothing to normalise, so the original movement
  // stands.
  if (!(combined_length >= TINY)) return movement;
  combined = combined * (1.0 / combined_length);
  const double forward = combined.dot(desired);
  if (forward < MIN_FORWARD) {
    // Keep a share of the heading so a push never turns the bot back.
    const Planar lateral = combined - desired * forward;
    const double lateral_length = lateral.length();
    // The sideways part is scaled to about 0.937, which with 0.35 forward makes a unit vector
    // again. A push straight back has no sideways part, so the wanted heading is kept.
    combined =
        lateral_length < TINY
            ? desired
            : desired * MIN_FORWARD + lateral * (std::sqrt(1.0 - MIN_FORWARD * MIN_FORWARD) / lateral_length);
  }
  MovementIntent adjusted = movement;
  // Only the direction bends: an input of length 0.5 keeps 0.5, and anything above 1 is capped at
  // 1.
  const double speed = std::min(1.0, desired_length);
  adjusted.direction = {combined.x * speed, combined.y * speed, 0.0};
  return adjusted;
}

}  // namespace tf::bots
