// Flights over jetpack edges and combat hops, coasting while the next route
// is planned, and the planning wait whose time is credited back to the stall
// clocks. Heights are measured upwards: z grows downward.

#include <algorithm>
#include <cmath>

#include "bots/brain/brain_travel_support.h"
#include "bots/nav/path_following.h"
#include "gamedata/enums.h"

namespace tf::bots {

namespace {

constexpr double LANDED_AFTER = 0.35;
constexpr double CLIMB_ALLOWANCE_PER_BLOCK = 0.3;
constexpr double FLIGHT_SECONDS = 3.5;
constexpr double LANDING_MISS = 1.0;
constexpr double NO_FLIGHT_SECONDS = 4.0;
constexpr double CLIMBING_FLIGHT = 1.0;
constexpr double CLIMB_OVERSHOOT = 1.3;
constexpr double LIP_CLEARANCE = 0.6;
constexpr double LANDING_SLOWDOWN = 0.4;
constexpr double CLIMB_KICK_SECONDS = 0.2;
constexpr double CLIMB_THRUST_SECONDS = 2.0;
constexpr double LEVEL_RISE = 0.8;
constexpr double LEVEL_RISE_SECONDS = 0.6;
constexpr double ENGINEER_CEILING = 5.0;
constexpr double PACK_CEILING = 2.5;
constexpr double BURST_TAKEOFF = 0.25;
constexpr double TAKEOFF = 0.5;
constexpr double LEVEL_LANDING_NEAR = 0.6;
constexpr double LEVEL_THRUST_SECONDS = 2.3;
constexpr double COAST_AHEAD = 4.0;
constexpr double COAST_MIN_HEADING = 0.5;

}  // namespace

// Gives nullopt when no flight is under way.
std::optional<BotIntent> SimpleBotBrain::_flight_stage(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                       _BotState& state, double now) {
  return _flight_intent(frame, observer, state, now);
}

// Either ends the flight and returns nullopt, or steers one more decision of it. Sideways movement
// and thrust are decided separately, so the body can rise straight up before it moves across.
std::optional<BotIntent> SimpleBotBrain::_flight_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                        _BotState& state, double now) {
  if (!state.flight_step || !state.flight_source) return std::nullopt;
  const RouteStep step = *state.flight_step;
  const Vector3 source = *state.flight_source;
  const Vector3& position = observer.position;
  const Vector3& landing = step.waypoint;
  const double elapsed = now - state.flight_started_at;
  const double distance = path::planar_distance(position, landing);
  // Stays set until the flight ends, so standing on the ground before take-off is not taken for a
  // landing.
  if (!observer.grounded) state.flight_departed = true;
  const bool landed = state.flight_departed && observer.grounded && elapsed > LANDED_AFTER;
  // Positive when the landing is higher. Source z 40 and landing z 34 give a climb of 6 and 1.8
  // extra seconds, so the flight may last 5.3.
  const double climb = source.z - landing.z;
  const double allowance = climb > 0.0 ? CLIMB_ALLOWANCE_PER_BLOCK * climb : 0.0;

  // Written as a negated comparison so that a NaN time ends the flight too.
  if (landed || observer.wade || !(elapsed < FLIGHT_SECONDS + allowance)) {
    // Only a miss or a splash blocks the edge; running out of time close to the landing does not.
    if (distance > LANDING_MISS || observer.wade) {
      // The planner's own edge when the step names it, else the nodes under
      // take-off and landing with the rounding the planner keys its edges by.
      std::optional<EdgeKey> edge = step.entry_edge;
      if (!edge) {
        const std::optional<NavNode> from = travel_node_at(source);
        const std::optional<NavNode> to = travel_node_at(landing);
        if (from && to) edge = EdgeKey{*from, *to};
      }
      // Without a planner edge and with either node missing, there is nothing to block.
      if (edge) {
        state.blocked_edges[*edge] = now + _BLOCKED_EDGE_SECONDS;
        state.blocked_edge_since[*edge] = now;
      }
    }
    state.flight_step.reset();
    state.flight_source.reset();
    state.flight_started_at = 0.0;
    state.flight_departed = false;
    state.flight_watch.reset();
    // The pause applies after good landings as well as failed ones.
    state.next_flight_at = now + NO_FLIGHT_SECONDS;
    _clear_route(state, now);
    return std::nullopt;
  }

  const double altitude = source.z - position.z;
  // Upward speed is negative z velocity; a falling body counts as zero. The square over the
  // divisor estimates the height still gained without thrust, so thrust can stop early.
  const double rising = std::max(0.0, -observer.velocity.z);
  const double coast = rising * rising / _COAST_DIVISOR;
  const Vector3 direction = brain_planar_heading(position, landing);
  const bool bursts = observer.jetpack_id == JETPACK_NORMAL;

  bool sideways = false;
  bool thrust = false;
  // For a climb of 6, thrust aims at 7.3 including the coast and stops after 3.8 seconds at the
  // latest. Sideways movement waits for an altitude of 6.6, so that the body clears the lip before
  // moving over it.
  if (climb > CLIMBING_FLIGHT) {
    const double target = climb + CLIMB_OVERSHOOT;
    sideways = altitude >= climb + LIP_CLEARANCE && distance >= LANDING_SLOWDOWN;
    thrust = (elapsed < CLIMB_KICK_SECONDS || altitude + coast < target) &&
             elapsed < CLIMB_THRUST_SECONDS + CLIMB_ALLOWANCE_PER_BLOCK * climb;
  } else {
    const double ceiling = observer.jetpack_id == JETPACK_ENGINEER ? ENGINEER_CEILING : PACK_CEILING;
    const double takeoff = bursts ? BURST_TAKEOFF : TAKEOFF;
    // Rises straight up until 0.8 blocks or 0.6 seconds, whichever comes first. Close to the
    // landing the sideways push stops, so the body does not overshoot.
    sideways = !(altitude < LEVEL_RISE && elapsed < LEVEL_RISE_SECONDS) && distance >= LANDING_SLOWDOWN;
    thrust = elapsed < takeoff ||
             (altitude + coast < ceiling && distance > LEVEL_LANDING_NEAR && elapsed < LEVEL_THRUST_SECONDS);
  }

  IntentParts parts;
  if (sideways) parts.movement.direction = direction;
  parts.movement.affordance = MovementAffordance::JETPACK;
  parts.movement.jetpack_thrust = thrust;
  LookIntent look;
  // A watch point turns only the gaze; steering still follows the landing.
  look.target = state.flight_watch ? *state.flight_watch : landing;
  parts.look = look;
  parts.tool_id = _weapon_tool(observer);
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_goal = landing;
  parts.debug_role = std::string(state.flight_watch ? "combat_" : "") +
                     (thrust ? "jetpack_takeoff" : "jetpack_landing");
  return _intent(frame, std::move(parts));
}

BotIntent SimpleBotBrain::_planning_wait_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                _BotState& state, const _Goal& goal, double now) {
  // Only the first call of a wait sets the start, so repeated calls do not shorten the time
  // measured.
  if (!state.planning_wait_at) state.planning_wait_at = now;
  IntentParts parts = travel_parts(observer, goal, ":planning_wait", BotIntentPriority::ROUTINE);
  parts.movement = _coast(observer, state, goal, now);
  return _intent(frame, std::move(parts));
}

// Keeps the body walking while there is no step to follow, but only over ground checked as
// walkable. An empty intent means standing still.
MovementIntent SimpleBotBrain::_coast(const PlayerSnapshot& observer, const _BotState& state, const _Goal& goal,
                                      double now) const {
  const Vector3& position = observer.position;
  const Vector3 heading = state.travel_heading ? *state.travel_heading : brain_planar_heading(position, goal.position);
  const double length = std::hypot(heading.x, heading.y);
  // The negated length test refuses NaN as well as a heading too short to divide by. A dead end or
  // a window without progress also stops the coasting, since walking on would not help.
  if (!observer.grounded || observer.wade || !(length >= COAST_MIN_HEADING) || state.dead_end ||
      now - state.navigation_window_at >= _STUCK_REPLAN_SECONDS)
    return {};
  const Vector3 unit{heading.x / length, heading.y / length, 0.0};
  // Checks four blocks ahead at the body's own height.
  const Vector3 ahead{position.x + COAST_AHEAD * unit.x, position.y + COAST_AHEAD * unit.y, position.z};
  // A world without surfaces cannot vouch for the ground ahead: stand still.
  if (!path::straight_walkable(*world_, position, ahead)) return {};
  MovementIntent movement;
  movement.direction = unit;
  movement.affordance = MovementAffordance::WALK;
  movement.travel_source = position;
  movement.travel_waypoint = ahead;
  return movement;
}

}  // namespace tf::bots
