// Edge execution and progress verification: which step is current, the
// watchdogs that declare an edge failed, and the travel intent of the edge.

#include <algorithm>
#include <cmath>

#include "bots/brain/brain_travel_support.h"
#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

// Inclusive height tolerance for reaching a step. The sweep test applies it to both ends of the
// move as well.
constexpr double REACH_VERTICAL = 0.75;
// Longer moves between two decisions are not swept, so a sudden change of place cannot tick off
// waypoints along the line.
constexpr double SWEEP_MAX_MOVE = 4.0;
constexpr double SWEEP_PASS = 0.45;
constexpr std::size_t CATCH_UP_STEPS = 7;
constexpr double WAYPOINT_GAIN = 0.35;
constexpr double LOOKAHEAD_OFF_SECONDS = 8.0;
constexpr double DROP_BELOW_MIN = 1.5;
constexpr double DROP_BELOW_MAX = 4.0;
constexpr double FELL_PAST = 1.6;
constexpr double SPRINT_RISE = 0.25;
constexpr double FAR_RUN_SPRINT = 4.5;
// Slightly over one block, so a plain one-block step down inside a run keeps the default walk_drop
// of 1.
constexpr double RUN_FALL = 1.05;
constexpr double LOOK_AHEAD = 6.0;
constexpr std::size_t SPRINT_STEPS = 8;
constexpr double SPRINT_BASE = 0.65;
constexpr double SPRINT_SPEED_FACTOR = 10.0;
constexpr double SPRINT_MIN_LENGTH = 3.0;
constexpr double SPRINT_MAX_LENGTH = 5.0;
// Cosine of about 20 degrees.
constexpr double SPRINT_HEADING_DOT = 0.94;
constexpr std::size_t DEBUG_PATH_STEPS = 8;

// Compares the x and y column only; height is left to the caller. Rounding with floor puts -0.5 in
// cell -1, not in cell 0.
bool same_cell(const Vector3& a, const Vector3& b) {
  return std::floor(a.x) == std::floor(b.x) && std::floor(a.y) == std::floor(b.y);
}

bool walked_or_crouched(const RouteStep& step) {
  return step.affordance == MovementAffordance::WALK || step.affordance == MovementAffordance::CROUCH;
}

// With the best distance at BRAIN_INF, the next ordinary distance measured counts as a gain. This
// must run whenever the current waypoint changes, or the new one would be judged by the old one's
// best distance and clock.
void restart_waypoint(_BotState& state, double now) {
  state.waypoint_best_distance = BRAIN_INF;
  state.waypoint_progress_at = now;
}

}  // namespace

// Tests run from strict to lenient: the cell demand comes before the sweep, so a step that needs
// its cell cannot be ticked off by running past it. A dig is never reached by position, whatever
// the distance.
bool SimpleBotBrain::_route_step_reached(const RouteStep& step, const Vector3& position, bool wading,
                                         const std::optional<Vector3>& previous_position, bool final_step,
                                         bool require_current_cell) {
  const Vector3& waypoint = step.waypoint;
  if (require_current_cell && !same_cell(position, waypoint)) return false;
  if (travel_is_dig(step)) return false;
  // Projects the waypoint onto the line between the last two positions. From (0,0) to (2,0) with a
  // waypoint at (1,0.3), t is 0.5, the foot is (1,0) and the gap of 0.3 is within SWEEP_PASS, so
  // the step counts although the body is now a block beyond it.
  if (step.affordance == MovementAffordance::WALK && previous_position &&
      brain_distance(*previous_position, position) <= SWEEP_MAX_MOVE &&
      std::fabs(position.z - waypoint.z) <= REACH_VERTICAL &&
      std::fabs(previous_position->z - waypoint.z) <= REACH_VERTICAL) {
    // The body may have run through the waypoint between two decisions.
    const double dx = position.x - previous_position->x;
    const double dy = position.y - previous_position->y;
    const double length2 = dx * dx + dy * dy;
    // A body that has not moved gives length2 of zero, which must not be divided by.
    if (length2 > 0.0) {
      const double t = ((waypoint.x - previous_position->x) * dx + (waypoint.y - previous_position->y) * dy) /
                       length2;
      const Vector3 foot{previous_position->x + t * dx, previous_position->y + t * dy, waypoint.z};
      // Only points strictly between the two positions count here; the ends are left to the radius
      // test below.
      if (t > 0.0 && t < 1.0 && path::planar_distance(foot, waypoint) <= SWEEP_PASS) return true;
    }
  }
  if (path::planar_distance(position, waypoint) > _WAYPOINT_RADIUS) return false;
  if (step.affordance == MovementAffordance::JUMP && wading) return false;
  // Two cases need the exact cell and not just the radius: a swim step while the body is not yet
  // wading, and the last walk step, so that the route does not end in a neighbouring cell.
  const bool needs_cell = (step.affordance == MovementAffordance::SWIM && !wading) ||
                          (final_step && step.affordance == MovementAffordance::WALK);
  if (needs_cell && !same_cell(position, waypoint)) return false;
  return std::fabs(position.z - waypoint.z) <= REACH_VERTICAL;
}

// True when the step after index is something other than a walk. The current step then has to be
// finished inside its own cell, because the next edge starts from there. A negative index or the
// last step gives false.
bool SimpleBotBrain::_requires_traversal_entry(const std::vector<RouteStep>& route, int index) {
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  return index >= 0 && next < route.size() && route[next].affordance != MovementAffordance::WALK;
}

// Moves route_index to the furthest walk or crouch step whose cell the body already stands in. A
// step that is not reached does not stop the scan: from index 2, with step 3 missed and step 5
// reached, the index becomes 5. The first other kind of step does stop it, so a jump or dig is not
// skipped. The caught step stays current; the loop in _execute_edge then moves past it.
void SimpleBotBrain::_catch_up_walk_route(_BotState& state, const Vector3& position) const {
  const RouteStep* current = travel_current_step(state);
  if (current == nullptr || !walked_or_crouched(*current)) return;
  const std::size_t index = static_cast<std::size_t>(state.route_index);
  const std::size_t last = state.route.size() - 1;
  std::size_t caught = index;
  for (std::size_t i = index + 1; i <= std::min(last, index + CATCH_UP_STEPS); ++i) {
    if (!walked_or_crouched(state.route[i])) break;
    if (_route_step_reached(state.route[i], position, false, std::nullopt, i == last, true)) caught = i;
  }
  if (caught != index) state.route_index = static_cast<int>(caught);
}

// Returns true once the body has, for _NAVIGATION_REVISIT_SECONDS, neither entered a cell missing
// from its recent list nor come clearly nearer to the goal. This catches walking in circles, which
// a check for mere movement would take for progress.
bool SimpleBotBrain::_navigation_revisits(_BotState& state, const Vector3& position, const _Goal& goal,
                                          double now) const {
  // A gap of more than a second between calls restarts the clock, so time spent on other things is
  // not charged as revisiting.
  if (now - state.navigation_coverage_last_at > 1.0) state.navigation_coverage_at = now;
  state.navigation_coverage_last_at = now;

  bool fresh = true;
  if (std::isfinite(position.x) && std::isfinite(position.y) && std::isfinite(position.z)) {
    // Cells are two blocks wide on each axis: x of 5.9 gives 2 and x of -0.5 gives -1.
    const auto cell = std::make_tuple(static_cast<int>(std::floor(position.x / 2.0)),
                                      static_cast<int>(std::floor(position.y / 2.0)),
                                      static_cast<int>(std::floor(position.z / 2.0)));
    auto& visited = state.navigation_visited;
    const auto found =
        std::find_if(visited.begin(), visited.end(), [&](const auto& entry) { return entry.first == cell; });
    fresh = found == visited.end();
    // Removing and appending again keeps the list ordered by latest visit, so the front entry
    // dropped at the size limit is the one visited longest ago.
    if (!fresh) visited.erase(found);
    visited.emplace_back(cell, now);
    if (visited.size() > static_cast<std::size_t>(_NAVIGATION_VISITED_CELLS)) visited.erase(visited.begin());
  }

  const double distance = brain_distance(position, goal.position);
  // A new goal key, or a target that has moved three blocks from the stored one, starts a new best
  // distance. Smaller moves keep the stored target, so slow drift adds up against it and still
  // triggers the reset.
  if (state.navigation_coverage_goal != goal.key || !state.navigation_coverage_target ||
      brain_distance(goal.position, *state.navigation_coverage_target) >= 3.0) {
    state.navigation_coverage_goal = goal.key;
    state.navigation_coverage_target = goal.position;
    state.navigation_coverage_best = distance;
  }
  const bool improved = distance < state.navigation_coverage_best - _NAVIGATION_WINDOW_DISTANCE;
  if (improved) state.navigation_coverage_best = distance;
  if (fresh || improved) state.navigation_coverage_at = now;
  // Progress made while an escape goal is set does not clear the attempt count.
  if (improved && !state.escape_goal) state.escape_attempts = 0;
  return now - state.navigation_coverage_at >= _NAVIGATION_REVISIT_SECONDS;
}

// Sprinting needs enough level, nearly straight walking ahead. The legs are added up from the body
// until they reach the needed length; one climb, drop, bend or other kind of step before that
// refuses it.
bool SimpleBotBrain::_route_allows_sprint(const _BotState& state, const PlayerSnapshot& observer) const {
  const double speed = std::hypot(observer.velocity.x, observer.velocity.y);
  // The needed length grows with speed within its limits: standing still gives 3 blocks, a speed
  // of 0.4 gives 4.65, and 0.5 gives 5.65, cut to 5.
  const double needed =
      std::clamp(SPRINT_BASE + SPRINT_SPEED_FACTOR * speed, SPRINT_MIN_LENGTH, SPRINT_MAX_LENGTH);
  // Clamping lets a NaN speed through, so it is refused here.
  if (!std::isfinite(needed)) return false;
  Vector3 previous = observer.position;
  std::optional<Vector3> heading;
  double length = 0.0;
  // A negative index would wrap to a huge number in the cast.
  const std::size_t first = static_cast<std::size_t>(std::max(0, state.route_index));
  for (std::size_t i = first; i < state.route.size() && i < first + SPRINT_STEPS; ++i) {
    const RouteStep& step = state.route[i];
    if (step.affordance != MovementAffordance::WALK || std::fabs(step.waypoint.z - previous.z) > SPRINT_RISE)
      return false;
    const double part = path::planar_distance(previous, step.waypoint);
    if (part > 1e-6) {
      const Vector3 direction{(step.waypoint.x - previous.x) / part, (step.waypoint.y - previous.y) / part, 0.0};
      // The first leg of real length fixes the heading and later legs are compared with that one,
      // not with their neighbour. A gentle curve made of small turns therefore fails too.
      if (!heading) {
        heading = direction;
      } else if (direction.x * heading->x + direction.y * heading->y < SPRINT_HEADING_DOT) {
        return false;
      }
    }
    length += part;
    if (length >= needed) return true;
    previous = step.waypoint;
  }
  // The route or the step limit ran out before the needed length, so there is no proven room to
  // sprint.
  return false;
}

// Keeps the target at eye height, so the gaze stays level however the route climbs or falls.
Vector3 SimpleBotBrain::_navigation_look_target(const PlayerSnapshot& observer, const Vector3& direction) {
  return {observer.eye.x + LOOK_AHEAD * direction.x, observer.eye.y + LOOK_AHEAD * direction.y, observer.eye.z};
}

BotIntent SimpleBotBrain::_edge_blocked_exit(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                             _BotState& state, const _Goal& goal, double now,
                                             std::string_view suffix) {
  // Invalidation comes first, while the state still holds the route and its index; the waypoint
  // stall in _execute_edge keeps the same order.
  _invalidate_current_edge(state, observer.position, now);
  _clear_route(state, now);
  travel_reset_anchors(state, observer.position, now);
  _escape_empty_route(frame, observer, state, now);
  return _intent(frame, travel_parts(observer, goal, suffix, BotIntentPriority::TRAVERSAL));
}

// One decision on the route: tick off reached steps, extend the route, handle the exits (route
// finished, fallen, dig, watchdogs, flight), then choose a motor and steer. The order matters,
// since each exit relies on the earlier ones having ruled their cases out.
std::optional<BotIntent> SimpleBotBrain::_execute_edge(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                       _BotState& state, const _Goal& goal, double now,
                                                       bool wading, const std::optional<Vector3>& previous_position) {
  const Vector3& position = observer.position;
  const int before_catch_up = state.route_index;
  _catch_up_walk_route(state, position);
  // A new current waypoint starts its own stall clock, as when the index advances.
  if (state.route_index != before_catch_up) restart_waypoint(state, now);
  // Evaluated anew on each pass, because both the last-step flag and the cell demand depend on
  // route_index. Several waypoints can be passed in a single decision.
  const auto reached_current = [&]() {
    const RouteStep* step = travel_current_step(state);
    const int last = static_cast<int>(state.route.size()) - 1;
    return step != nullptr && _route_step_reached(*step, position, wading, previous_position,
                                                  state.route_index == last,
                                                  _requires_traversal_entry(state.route, state.route_index));
  };
  while (reached_current()) {
    ++state.route_index;
    restart_waypoint(state, now);
  }
  // Runs before the null tests, so that steps added here are taken up in this same decision.
  if (!wading) _extend_route(frame, observer, state, goal, now);

  // A route run out without progress looks for a way out; the search may install a route.
  if (travel_current_step(state) == nullptr && now >= state.escape_retry_at &&
      now - state.navigation_progress_at >= _NAVIGATION_PROGRESS_SECONDS)
    _escape_empty_route(frame, observer, state, now);
  if (travel_current_step(state) == nullptr) {
    state.route.clear();
    state.route_index = 0;
    IntentParts parts = travel_parts(observer, goal, ":segment_complete", BotIntentPriority::ROUTINE);
    parts.movement = _coast(observer, state, goal, now);
    return _intent(frame, std::move(parts));
  }
  // A copy, so it stays valid if a call below changes state.route, and so the lookahead can
  // replace it.
  RouteStep step = *travel_current_step(state);

  // Height grows with smaller z, so a body at 42 with the waypoint at 40 is two blocks below it.
  // Such a drop has overshot and cannot be finished, so the route is given up without blocking the
  // edge here.
  if (observer.grounded && !wading && step.affordance == MovementAffordance::DROP &&
      position.z - step.waypoint.z > FELL_PAST) {
    _clear_route(state, now);
    IntentParts parts = travel_parts(observer, goal, ":fell_past_step", BotIntentPriority::ROUTINE);
    parts.movement = _coast(observer, state, goal, now);
    return _intent(frame, std::move(parts));
  }
  if (travel_is_dig(step) && wading) {
    _clear_route(state, now);
    state.water_recovery = true;
    return _intent(frame, travel_parts(observer, goal, ":water_breach_handoff", BotIntentPriority::SURVIVAL));
  }
  // A dry dig is exempt from the watchdogs below: it has its own timeout.
  if (travel_is_dig(step)) return _breach_intent(frame, observer, state, goal, step, now);

  // Either clock alone is enough. This comes before the waypoint stall, so when both are due the
  // exit that also searches for an escape wins.
  if (now - state.navigation_progress_at >= _NAVIGATION_PROGRESS_SECONDS ||
      now - state.navigation_window_at >= _NAVIGATION_WINDOW_SECONDS)
    return _edge_blocked_exit(frame, observer, state, goal, now, ":physical_edge_blocked");

  // Not a dig: any yield is over and no dig is under way.
  state.yielded_breach_edge.reset();
  state.yielded_breach_started_at = now;
  _reset_breach(state, now);

  const double waypoint_distance = path::planar_distance(position, step.waypoint);
  // Only a gain of more than 0.35 restarts the clock, which keeps jitter from hiding a stall. With
  // a best of 3.0, a distance of 2.7 changes nothing while 2.6 counts. The best stays put until
  // then, so slow approach adds up.
  if (waypoint_distance + WAYPOINT_GAIN < state.waypoint_best_distance) {
    state.waypoint_best_distance = waypoint_distance;
    state.waypoint_progress_at = now;
  } else if (now - state.waypoint_progress_at >= _WAYPOINT_STALL_SECONDS) {
    // If the stall came while steering for a far target, fall back to following single waypoints
    // for a while.
    if (state.lookahead_active) state.lookahead_off_until = now + LOOKAHEAD_OFF_SECONDS;
    _invalidate_current_edge(state, position, now);
    _clear_route(state, now);
    return _intent(frame, travel_parts(observer, goal, ":edge_blocked", BotIntentPriority::TRAVERSAL));
  }

  // Records the take-off point, from which the flight measures its heights, and clears what an
  // earlier flight left. As elapsed starts at zero, the flight can end at once only if
  // observer.wade is set, and then this returns nullopt.
  if (travel_jetpack_edge(step.affordance)) {
    state.flight_step = step;
    state.flight_source = position;
    state.flight_started_at = now;
    state.flight_departed = false;
    state.flight_watch.reset();
    return _flight_intent(frame, observer, state, now);
  }

  // The motor is how the body moves now and may differ from the planned step. The step keeps its
  // own affordance, from which the jump and crouch flags are read at the end.
  MovementAffordance motor = step.affordance;
  if (wading && step.affordance != MovementAffordance::JUMP && step.affordance != MovementAffordance::BUILD_STEP &&
      !travel_is_dig(step))
    motor = MovementAffordance::SWIM;
  const double below = step.waypoint.z - position.z;  // z grows downward
  // A walk step whose waypoint lies more than 1.5 and up to 4 blocks below is carried out as a
  // drop: body z 40 and waypoint z 42 give 2.
  if (motor == MovementAffordance::WALK && below > DROP_BELOW_MIN && below <= DROP_BELOW_MAX)
    motor = MovementAffordance::DROP;

  const std::size_t index = static_cast<std::size_t>(state.route_index);
  const bool walking = motor == MovementAffordance::WALK || motor == MovementAffordance::DROP;
  if (!walking) {
    state.step_note = "exact:" + std::string(movement_affordance_value(motor));
  } else if (!observer.grounded) {
    state.step_note = "airborne";
  } else if (wading) {
    state.step_note = "wading";
  } else if (now < state.lookahead_off_until) {
    state.step_note = "off";
  } else {
    const std::size_t end = path::run_end(state.route, index);
    const std::string next = end + 1 < state.route.size()
                                 ? std::string(movement_affordance_value(state.route[end + 1].affordance))
                                 : std::string("end");
    // Provisional, replaced by "far" or "run_off" when the lookahead succeeds. "blocked:3:end"
    // means the run ends three steps ahead and nothing follows it.
    state.step_note = "blocked:" + std::to_string(end - index) + ":" + next;
  }
  state.lookahead_active = false;

  // The climb to the current waypoint is checked from the body; the route ahead is checked only
  // for a walk.
  bool sprint_allowed = motor == MovementAffordance::SWIM ||
                        (motor == MovementAffordance::WALK && position.z - step.waypoint.z <= SPRINT_RISE &&
                         _route_allows_sprint(state, observer));
  Vector3 steering = step.waypoint;
  Vector3 direction = brain_planar_heading(position, step.waypoint);
  int walk_drop = 1;

  if (walking && !wading && now >= state.lookahead_off_until) {
    // On the ground a target is looked up against the world. In the air only the route and the
    // remembered target are used.
    const std::size_t target = observer.grounded
                                   ? path::lookahead(*world_, state.route, index, position, state.lookahead_target)
                                   : path::held_index(state.route, index, state.lookahead_target);
    state.lookahead_target =
        target > index ? std::optional<Vector3>(state.route[target].waypoint) : std::nullopt;
    if (target > index) {
      const std::size_t passed = path::passed_index(state.route, index, target, position);
      // Waypoints passed on the way to the far target are done. The stall clock and step must
      // follow the index, or the flags below would describe an old step.
      if (passed != index) {
        state.route_index = static_cast<int>(passed);
        restart_waypoint(state, now);
        step = state.route[passed];
      }
      steering = state.route[target].waypoint;
      state.lookahead_active = true;
      state.step_note = "far";
      double height = position.z;
      for (std::size_t i = static_cast<std::size_t>(state.route_index); i <= target; ++i) {
        // Falls are measured from the body to the first waypoint and then between neighbours.
        // Heights of 40, 41 and 43 contain a fall of 2, so the whole run gets the larger
        // allowance.
        if (state.route[i].waypoint.z - height > RUN_FALL) walk_drop = path::SAFE_DROP;
        height = state.route[i].waypoint.z;
      }
      motor = MovementAffordance::WALK;
      direction = brain_planar_heading(position, steering);
      const std::size_t run = path::run_end(state.route, static_cast<std::size_t>(state.route_index));
      // Replaces the earlier sprint answer. If something follows the run, sprinting stops within
      // 4.5 blocks of its end, leaving room to slow down.
      sprint_allowed = run + 1 >= state.route.size() ||
                       path::planar_distance(position, state.route[run].waypoint) >= FAR_RUN_SPRINT;
    } else if (motor == MovementAffordance::DROP && path::runs_off(*world_, step, position)) {
      // The drop can simply be run off, so it becomes a walk, which also skips the take-off
      // alignment below.
      state.lookahead_active = true;
      state.step_note = "run_off";
      walk_drop = path::SAFE_DROP;
      motor = MovementAffordance::WALK;
    }
  }

  const bool takes_off = motor == MovementAffordance::JUMP || motor == MovementAffordance::DROP;
  if (takes_off && !wading && observer.grounded) {
    // The body is off the line of the edge, so it first walks to the side point. It already looks
    // towards the step's waypoint and not the side point, and no jump is asked for yet.
    if (const std::optional<Vector3> side = path::takeoff_alignment(step, position)) {
      IntentParts parts = travel_parts(observer, goal, ":line_up", BotIntentPriority::TRAVERSAL);
      parts.movement.direction = brain_planar_heading(position, *side);
      parts.movement.affordance = MovementAffordance::WALK;
      parts.movement.travel_source = position;
      parts.movement.travel_waypoint = *side;
      const std::optional<Vector3> gaze = _travel_gaze(state, observer, now);
      parts.movement.gaze_waypoint = gaze ? *gaze : step.waypoint;
      LookIntent look;
      look.target = _navigation_look_target(observer, brain_planar_heading(position, step.waypoint));
      parts.look = look;
      return _intent(frame, std::move(parts));
    }
    // Leaves along the edge itself and not along the line from the body to the waypoint, which can
    // differ when standing off centre.
    if (const std::optional<Vector3> axis = path::edge_axis(step)) direction = *axis;
  }

  // Remembered for _coast, which keeps this heading when the route has run out.
  if (motor == MovementAffordance::WALK) state.travel_heading = direction;
  const bool steered = motor == MovementAffordance::WALK || motor == MovementAffordance::CROUCH ||
                       motor == MovementAffordance::JUMP || motor == MovementAffordance::DROP;
  IntentParts parts = travel_parts(observer, goal, "", BotIntentPriority::TRAVERSAL);
  parts.movement.direction = direction;
  // These flags come from the step, not the motor: a crouch step in water moves as SWIM and still
  // asks for crouching.
  parts.movement.jump = step.affordance == MovementAffordance::JUMP;
  parts.movement.crouch = step.affordance == MovementAffordance::CROUCH;
  parts.movement.sprint = goal.sprint && sprint_allowed;
  parts.movement.affordance = motor;
  if (steered) {
    parts.movement.travel_source = position;
    parts.movement.travel_waypoint = steering;
    if (!wading) parts.movement.gaze_waypoint = _travel_gaze(state, observer, now);
  }
  parts.movement.walk_drop = walk_drop;
  LookIntent look;
  look.target = _navigation_look_target(observer, direction);
  parts.look = look;
  parts.debug_path.push_back(position);
  // The body's position is already in the list, so it holds at most nine points.
  for (std::size_t i = static_cast<std::size_t>(state.route_index);
       i < state.route.size() && parts.debug_path.size() <= DEBUG_PATH_STEPS; ++i)
    parts.debug_path.push_back(state.route[i].waypoint);
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
