// Route segments: the ordered stages of one navigation decision, and its
// planning half: when a segment is planned, towards which point, with which
// abilities, what happens while the shared planner is busy, and how a new
// segment is taken over.

#include <algorithm>
#include <cmath>
#include <span>

#include "bots/brain/brain_travel_support.h"
#include "bots/brain/crowd_spacing.h"
#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

// Turns a goal into the step the bot takes now. _navigation_intent runs its stages in a fixed
// order, and the first one to give an intent ends the decision; flight, arrival, the watchdogs, a
// running escape, the crowd and a digging team-mate all come before planning. When the route is
// used up or the map change matters, _plan_segment fills state.route and returns nothing, or
// returns an intent when it must wait or another action goes first. _execute_edge then acts on the
// step at route_index. Memory between decisions lives in _BotState, so the order in which its
// clocks, route and cache are read and reset matters.
constexpr double ARRIVAL_HEIGHT = 3.0;
// Added to a goal's arrival radius in two places: a held errand nearer than this may be swapped
// for another, and a route ending nearer than this is not extended.
constexpr double ERRAND_HELD_MARGIN = 2.0;
constexpr double ESCAPE_REACHED = 1.25;
constexpr double GOAL_PROGRESS_MARGIN = 1.0;
constexpr double DRY_DETOUR_REACHED = 2.5;
// Gap widths handed to the gap skill. The wide one applies to bridge builders and to bots that
// already have a failed dry route behind them.
constexpr int NARROW_GAP_CELLS = 8;
constexpr int WIDE_GAP_CELLS = 16;
// One pass of _plan_segment asks for at most three plans (dry, detour, then through water), so
// four entries hold a whole decision. A further result is still used but not stored.
constexpr std::size_t PLAN_CACHE_SIZE = 4;
constexpr double FIRST_EXTENSION_SECONDS = 0.5;
constexpr double DEAD_END_GOAL_DISTANCE = 12.0;
// Up to this length a plan that misses its segment goal counts as short; above LONG_PLAN_REACH the
// count is cleared. A length in between, such as 6.0, leaves the count as it is.
constexpr double SHORT_PLAN_REACH = 5.0;
constexpr double LONG_PLAN_REACH = 8.0;
constexpr double SHORT_PLAN_SECONDS = 6.0;
constexpr double CORRIDOR_FULL_REACH = 8.0;
constexpr double SAME_STEP_DISTANCE = 0.25;
constexpr double EXTENSION_SECONDS = 0.35;
constexpr double EXTENSION_RETRY_SECONDS = 3.0;
constexpr double EXTENSION_HORIZON = 12.0;

bool casual_errand(std::string_view role) {
  return std::find(_CASUAL_ERRANDS.begin(), _CASUAL_ERRANDS.end(), role) != _CASUAL_ERRANDS.end();
}

// The expiry is not looked at, so an edge counts as blocked for as long as it stays in the map.
// The steady order matters because travel_same_context compares these lists element by element.
std::vector<EdgeKey> blocked_keys(const _BotState& state) {
  std::vector<EdgeKey> keys;
  keys.reserve(state.blocked_edges.size());
  for (const auto& [edge, expiry] : state.blocked_edges) keys.push_back(edge);
  return keys;  // map order: sorted
}

void without_jetpack(AffordanceSet& abilities) {
  abilities.remove(MovementAffordance::JETPACK);
  abilities.remove(MovementAffordance::JETPACK_CLIMB);
}

// A route stage's answer that came back as a finished intent (the crowd
// detour's), assembled again so that it gets the brain's times and diagnostics.
IntentParts parts_of(const BotIntent& intent) {
  IntentParts parts;
  parts.movement = intent.movement;
  parts.look = intent.look;
  parts.tool_id = intent.tool_id;
  parts.action = intent.action;
  parts.priority = intent.priority;
  parts.secondary_fire = intent.secondary_fire;
  parts.zoom = intent.zoom;
  parts.debug_goal = intent.debug_goal;
  parts.debug_path = intent.debug_path;
  parts.debug_role = intent.debug_role;
  parts.crowd_adjust = false;
  return parts;
}

}  // namespace

// Tells whether a plan gives the body anything to do. An empty plan, or one whose steps are all
// reached already, gives false. A breach step counts even when its waypoint is reached, because
// the digging is still to be done.
bool SimpleBotBrain::_plan_can_advance(const RoutePlan& plan, const Vector3& position) const {
  return std::any_of(plan.steps.begin(), plan.steps.end(), [&](const RouteStep& step) {
    return step.breach.has_value() || !_route_step_reached(step, position, false);
  });
}

// Decides whether a replan came back with the step the bot was already on. Affordance and dig
// target must match and the waypoints may differ by 0.25 at most: 10.5 and 10.7 on one axis are
// the same step, 10.5 and 10.8 are not. A missing step on either side is never the same.
bool SimpleBotBrain::_same_traversal_step(const std::optional<RouteStep>& previous,
                                          const std::optional<RouteStep>& current) {
  if (!previous || !current) return false;
  if (previous->affordance != current->affordance) return false;
  if (brain_distance(previous->waypoint, current->waypoint) > SAME_STEP_DISTANCE) return false;
  if (!previous->breach && !current->breach) return true;
  return previous->breach && current->breach && previous->breach->target_cell == current->breach->target_cell;
}

std::optional<BotIntent> SimpleBotBrain::_navigation_intent(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer, _BotState& state,
                                                            const _Goal& proposed, double now,
                                                            std::optional<bool> water_context) {
  const Vector3& position = observer.position;
  // A step in flight goes before goal changes and progress checks. When the flight gives no
  // intent, the decision carries on with the ordinary stages.
  if (state.flight_step) {
    if (auto intent = _flight_intent(frame, observer, state, now)) return intent;
  }
  // The caller's water verdict wins over the snapshot's own flag when one is given.
  const bool wading = water_context.value_or(observer.wade);

  // A casual errand holds its goal for a while against another casual errand.
  const std::optional<_Goal>& held = state.goal;
  // Stops two casual errands from swapping back and forth. With an arrival radius of 1.0 the held
  // one is kept only while it is more than 3.0 away and its commitment time still runs; a proposal
  // that is no casual errand replaces it at once.
  const bool keep_held = held && held->key != proposed.key && casual_errand(held->role) &&
                         casual_errand(proposed.role) && now - state.goal_since < _ERRAND_COMMITMENT_SECONDS &&
                         path::planar_distance(position, held->position) >
                             held->arrival_radius + ERRAND_HELD_MARGIN;
  if (!keep_held) {
    // The commitment clock restarts only when the key changes, so a goal that merely moves does
    // not renew it. The test comes before _set_goal because held is a reference to state.goal
    // itself.
    if (!held || held->key != proposed.key) state.goal_since = now;
    _set_goal(state, proposed, position, now);
  }

  // Time spent waiting for the planner never counts towards a stall or a dig timeout.
  if (state.planning_wait_at) {
    // Shifting the clocks forward keeps their age. If the wait began at 10.0 and it is now 10.4, a
    // clock set at 9.0 becomes 9.4 and still reads 1.0 seconds. The clamp keeps a time that runs
    // backwards from ageing them.
    const double waited = std::max(0.0, now - *state.planning_wait_at);
    state.waypoint_progress_at += waited;
    state.navigation_progress_at += waited;
    state.navigation_window_at += waited;
    state.navigation_coverage_at += waited;
    if (state.breach_key) state.breach_started_at += waited;
    state.planning_wait_at.reset();
  }

  // The escape point is given up on timeout or once the body is within 1.25 of it, height
  // included. Its route is cleared with it, since that route led to the escape point and not to
  // the goal.
  if (state.escape_goal &&
      (now >= state.escape_until || brain_distance(position, *state.escape_goal) <= ESCAPE_REACHED)) {
    state.escape_goal.reset();
    _clear_route(state, now);
  }

  // Copied before the field is overwritten, because the reached tests further on need both where
  // the body was at the last decision and where it is now.
  const std::optional<Vector3> previous_position = state.navigation_previous_position;
  state.navigation_previous_position = position;

  if (!state.goal) {
    IntentParts parts;
    parts.tool_id = _weapon_tool(observer);
    parts.debug_role = "idle_goal_reset";
    return _intent(frame, std::move(parts));
  }
  // A copy, so that stages which write to the state cannot change the goal in the middle of this
  // decision.
  const _Goal goal = *state.goal;

  // Progress anchors: each moves to the body once the body is its distance away.
  if (!state.navigation_progress_position ||
      path::planar_distance(*state.navigation_progress_position, position) >= _NAVIGATION_PROGRESS_DISTANCE) {
    state.navigation_progress_position = position;
    state.navigation_progress_at = now;
  }
  // This second anchor has its own distance and clock. The clock's age decides both the
  // blocked-edge exit and the stuck flag passed to the replan check below.
  if (!state.navigation_window_position ||
      path::planar_distance(*state.navigation_window_position, position) >= _NAVIGATION_WINDOW_DISTANCE) {
    state.navigation_window_position = position;
    state.navigation_window_at = now;
  }

  const double goal_distance = path::planar_distance(position, goal.position);
  // Arrival needs the height as well as the planar radius: a body at z 25 straight below a goal at
  // z 20 is 5.0 off and goes on travelling. A wading body does not arrive, so it is still brought
  // out of the water.
  if (goal_distance <= goal.arrival_radius && !wading &&
      std::fabs(position.z - goal.position.z) <= ARRIVAL_HEIGHT) {
    // Reaching the last known place uses the contact up; left in place, it would still point at
    // the spot the bot is standing on.
    if (goal.role == "chase_last_seen") {
      state.contact_until = 0.0;
      state.contact_position.reset();
    }
    // An empty route counts as due for planning, so the bot plans afresh as soon as a decision no
    // longer ends in arrival.
    state.route.clear();
    state.route_index = 0;
    IntentParts parts = travel_parts(observer, goal, ":arrived", BotIntentPriority::ROUTINE);
    if (goal.watch_position) {
      const Vector3 heading = brain_planar_heading(position, *goal.watch_position);
      // Closer than 0.1 the heading to the watched point has no useful direction, so the look is
      // left unset.
      if (path::planar_distance(position, *goal.watch_position) > 0.1) {
        LookIntent look;
        look.target = _navigation_look_target(observer, heading);
        parts.look = look;
      }
    }
    return _intent(frame, std::move(parts));
  }

  const BotProfile* frame_profile = frame.profile ? &*frame.profile : nullptr;
  // A wading body skips the stuck skill.
  if (!wading) {
    if (auto intent =
            _skill_result(frame, observer, state, skills.consider_stuck(observer, frame_profile, now, goal.position),
                          now))
      return intent;
  }

  // Coverage watchdog; special edges never trip it.
  const bool revisits = _navigation_revisits(state, position, goal, now);
  const RouteStep* current = travel_current_step(state);
  if (current && !travel_ordinary_edge(current->affordance)) {
    // Special edges such as a dig or a jetpack climb may hold the body in a small area for good
    // reason, so the coverage clock is restarted while one is current.
    state.navigation_coverage_at = now;
    // A digging body stays where it is. Without moving the anchors up, the step after the dig
    // would inherit an old window and be taken for blocked at once.
    if (travel_is_dig(*current)) travel_reset_anchors(state, position, now);
  } else if (revisits && !state.escape_search) {
    // The edge is blocked before the route is cleared, because it is read from the route's current
    // step. Blocking it also keeps the next plan from leading straight back into the same loop.
    if (current) _invalidate_current_edge(state, position, now, _JUMP_BLOCKED_EDGE_SECONDS);
    _clear_route(state, now);
    state.escape_goal.reset();
    // A corridor search that is still running keeps its work; only a finished or absent one has
    // its join state reset.
    if (!state.corridor_search || state.corridor_search->done()) {
      state.corridor_search.reset();
      state.corridor_join_index = 0;
      state.corridor_yield_local = false;
    }
    state.corridor_retry_at = now;
    state.navigation_coverage_at = now;
    travel_reset_anchors(state, position, now);
    // This only starts the escape. The decision itself ends with an intent without movement, and
    // later decisions pick up what the escape left in the state.
    _escape_empty_route(frame, observer, state, now);
    return _intent(frame, travel_parts(observer, goal, ":route_cycle", BotIntentPriority::TRAVERSAL));
  }

  // A running escape search goes on first; while it runs the bot waits for the planner.
  if (state.escape_search) {
    // If the search ends in this call, the decision goes on below with its outcome instead of
    // waiting another turn.
    _escape_empty_route(frame, observer, state, now);
    if (state.escape_search) return _planning_wait_intent(frame, observer, state, goal, now);
  }

  // Read again because the escape above may have replaced the route, which would leave the earlier
  // pointer dangling.
  current = travel_current_step(state);
  // Too long within one window means the step cannot be walked in practice, whatever the map says.
  // Digs are exempt, since standing still is part of them.
  if (current && !travel_is_dig(*current) && now - state.navigation_window_at >= _NAVIGATION_WINDOW_SECONDS)
    return _edge_blocked_exit(frame, observer, state, goal, now, ":physical_edge_blocked");

  CrowdDetourEffects effects;
  effects.weapon_tool = _weapon_tool(observer);
  // The callbacks hold references to this call's locals, so effects must not outlive the decision.
  effects.invalidate_current_edge = [&](double lifetime) {
    _invalidate_current_edge(state, position, now, lifetime);
  };
  effects.clear_route = [&]() { _clear_route(state, now); };
  if (auto detour = _crowd_detour_intent(frame, observer, state, CrowdGoal{goal.position, goal.role},
                                         goal_distance, now, effects))
    return _intent(frame, parts_of(*detour));

  // A team-mate digging nearby: wait in a queue slot behind it instead of planning.
  if (const PlayerSnapshot* digger = _active_breach_digger(frame, observer, now))
    return _breach_assist_queue_intent(frame, observer, goal, *digger);

  const std::optional<Vector3> corridor_point = _corridor_segment_goal(state, observer, goal, now);

  // Only a gain of more than 1.0 over the best distance counts: from a best of 20.0, reaching 19.5
  // leaves the clock running and 18.9 restarts it. Small swings around one spot therefore do not
  // pass for progress.
  if (goal_distance + GOAL_PROGRESS_MARGIN < state.goal_best_distance) {
    state.goal_best_distance = goal_distance;
    state.goal_progress_at = now;
  }

  // Replan triggers.
  bool due = state.route.empty() || state.route_index >= static_cast<int>(state.route.size());
  // Kept apart from due because only a replan caused by a map change may carry the stall and dig
  // clocks over to the new route.
  bool topology_replan = false;
  if (!due && state.route_topology_version != frame.topology_version) {
    const bool stuck = now - state.navigation_window_at >= _STUCK_REPLAN_SECONDS;
    // Only the steps still ahead are checked; an edit beside steps already walked is no reason to
    // replan. The index is within the route here, since due is false.
    const std::span<const RouteStep> ahead(state.route.begin() + state.route_index, state.route.end());
    if (!world_->route_needs_replan(state.route_topology_version, position, ahead, stuck)) {
      // The new version is taken on when the steps ahead are unharmed, so that the same edits are
      // not examined again at the next decision.
      state.route_topology_version = frame.topology_version;
    } else {
      const MovementAffordance kind = state.route[static_cast<std::size_t>(state.route_index)].affordance;
      // Walking and crouching can go on along the old route for a moment. Other steps, and a route
      // to an escape point, become due at once even when the planner is busy.
      const bool walking = kind == MovementAffordance::WALK || kind == MovementAffordance::CROUCH;
      // A busy planner postpones the replan; the version stays, so the question comes again.
      if (!(walking && !state.escape_goal && !world_->planning_available())) {
        due = true;
        topology_replan = true;
        // During a dig a map change restarts the goal clock, so time spent at the wall is not held
        // against the bot.
        if (state.breach_key) state.goal_progress_at = now;
      }
    }
  }
  if (due) {
    if (auto intent = _plan_segment(frame, observer, state, goal, now, wading, previous_position, corridor_point,
                                    topology_replan))
      return intent;
  }
  return _execute_edge(frame, observer, state, goal, now, wading, previous_position);
}

std::optional<BotIntent> SimpleBotBrain::_plan_segment(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                       _BotState& state, const _Goal& goal, double now, bool wading,
                                                       const std::optional<Vector3>& previous_position,
                                                       const std::optional<Vector3>& corridor_point,
                                                       bool topology_replan) {
  const Vector3& position = observer.position;
  std::optional<RouteStep> previous_step;
  // Copied by value, since the route that holds the step is replaced further down.
  if (topology_replan) {
    if (const RouteStep* step = travel_current_step(state)) previous_step = *step;
  }
  // Saved here because taking over a plan resets the breach key and the waypoint clock; they are
  // put back if the new route begins with the same step.
  const double kept_waypoint_best = state.waypoint_best_distance;
  const double kept_waypoint_progress_at = state.waypoint_progress_at;
  const std::optional<BreachKey> kept_breach_key = state.breach_key;
  const double kept_breach_started_at = state.breach_started_at;
  const double kept_next_breach_at = state.next_breach_at;

  const _TraversalPersonality personality = _traversal_personality(frame, observer);
  if (state.dry_detour_goal && (now >= state.dry_detour_until ||
                                path::planar_distance(position, *state.dry_detour_goal) <= DRY_DETOUR_REACHED)) {
    state.dry_detour_goal.reset();
    state.dry_detour_until = 0.0;
  }
  const bool crowd_active = state.crowd_detour_goal && now < state.crowd_detour_until;
  // The order is a ranking: escape, crowd detour, dry detour, corridor, and last the team lane.
  // The lane point is worked out only when none of the others is set.
  const Vector3 planning_goal = state.escape_goal      ? *state.escape_goal
                                : crowd_active         ? *state.crowd_detour_goal
                                : state.dry_detour_goal ? *state.dry_detour_goal
                                : corridor_point        ? *corridor_point
                                                        : _team_lane_segment_goal(frame, observer, goal.position,
                                                                                  personality);

  AffordanceSet abilities = _movement_abilities(observer);
  // After a flight the jetpack stays out of the plan until its waiting time is over, so a route
  // cannot depend on a flight that may not start yet.
  if (now < state.next_flight_at) without_jetpack(abilities);
  const std::optional<DigProfile> dig = _dig_profile(observer);
  const std::vector<EdgeKey> blocked = blocked_keys(state);

  // The detour fields as they stood when the context was built. A deferred request puts them back,
  // so the next decision builds a matching context and finds its earlier plans in the cache.
  const std::optional<Vector3> kept_detour_goal = state.dry_detour_goal;
  const double kept_detour_until = state.dry_detour_until;
  const int kept_detour_failures = state.dry_route_failures;

  _BotState::_PlanningContext context{position,         frame.topology_version,
                                      goal.position,    planning_goal,
                                      state.escape_goal, state.dry_detour_goal,
                                      state.dry_detour_until, state.dry_route_failures,
                                      wading,           personality.style,
                                      abilities.bits,   dig,
                                      blocked,          now};
  // On a match the old context stays, with its first position and time. Drift and age are thus
  // measured from where the cached plans began and cannot creep on unnoticed from one decision to
  // the next.
  if (!state.planning_context || !travel_same_context(*state.planning_context, context)) {
    state.planning_context = std::move(context);
    state.planning_results.clear();
  }

  RouteOptions base;
  base.abilities = abilities;
  base.dig_profile = dig;
  base.blocked_edges = blocked;
  const auto request = [&](const Vector3& target, bool allow_water) {
    RouteOptions options = base;
    options.allow_water = allow_water;
    return _request_plan(state, position, target, options);
  };
  const auto wait = [&]() {
    // Without this rollback a failure would be counted twice. Say failures are 0, the dry plan
    // fails and the detour request is deferred: the count goes to 1 and back to 0, and the next
    // decision reads the dry plan from the cache and raises it to 1 again.
    state.dry_detour_goal = kept_detour_goal;
    state.dry_detour_until = kept_detour_until;
    state.dry_route_failures = kept_detour_failures;
    return std::optional<BotIntent>(_planning_wait_intent(frame, observer, state, goal, now));
  };
  const BotProfile* frame_profile = frame.profile ? &*frame.profile : nullptr;

  RoutePlan plan;
  if (state.escape_goal) {
    RouteOptions options = base;
    // An escape may use drops whatever the body's usual abilities say, and is not asked to prefer
    // existing paths. Water is open to it only when the body is already in it or the escape
    // permits it.
    options.abilities.add(MovementAffordance::DROP);
    options.allow_water = wading || state.escape_allow_water;
    options.prefer_existing_path = false;
    plan = _request_plan(state, position, planning_goal, options);
  } else if (wading) {
    plan = request(planning_goal, true);
  } else if (personality.style == _TraversalStyle::SWIM) {
    // A swimmer needs no dry detours, so their state is cleared. It asks for a route through water
    // first and for a dry one only when that leads nowhere.
    state.dry_detour_goal.reset();
    state.dry_detour_until = 0.0;
    state.dry_route_failures = 0;
    plan = request(planning_goal, true);
    if (plan.deferred) return wait();
    if (!_plan_can_advance(plan, position)) plan = request(planning_goal, false);
  } else {
    plan = request(planning_goal, false);
    // Deferred has to be tested before the plan is judged: it means no answer yet, and reading it
    // as a failure would start a detour for nothing.
    if (plan.deferred) return wait();
    if (_plan_can_advance(plan, position)) {
      // Only a dry plan that reaches the real segment goal clears the failures; one that reaches a
      // detour point proves nothing about the way beyond it.
      if (!state.dry_detour_goal && plan.reached_segment_goal) state.dry_route_failures = 0;
    } else {
      const bool long_gaps = personality.style == _TraversalStyle::BRIDGE || state.dry_route_failures >= 1;
      // While a crowd detour is active, the target is the detour point and not the goal, so
      // neither a gap skill nor a bridge towards the goal is tried.
      if (!crowd_active) {
        if (auto intent = _skill_result(
                frame, observer, state,
                skills.consider_gap(observer, frame_profile, now, goal.position,
                                    long_gaps ? WIDE_GAP_CELLS : NARROW_GAP_CELLS),
                now))
          return intent;
      }
      if (personality.style == _TraversalStyle::BRIDGE && !crowd_active) {
        if (auto intent = _water_bridge_intent(frame, observer, state, goal, now)) {
          // The empty route brings the next decision back to planning, where the bridge is looked
          // at again.
          state.route.clear();
          state.route_index = 0;
          return intent;
        }
      }
      std::optional<RoutePlan> detour_plan;
      if (!crowd_active && state.dry_route_failures < _DRY_DETOURS_BEFORE_SWIM) {
        // Raised before the detour point is chosen, since the count is an input to that choice and
        // successive failures can give different points.
        ++state.dry_route_failures;
        state.dry_detour_goal =
            _dry_detour_segment_goal(observer, goal.position, personality, state.dry_route_failures);
        state.dry_detour_until = now + _DRY_DETOUR_SECONDS;
        detour_plan = request(*state.dry_detour_goal, false);
        if (detour_plan->deferred) return wait();
      }
      if (detour_plan && _plan_can_advance(*detour_plan, position)) {
        plan = std::move(*detour_plan);
      } else {
        // Water is the last resort, once no detour leads on. The detour is dropped but the failure
        // count stays, which keeps the wide gap width in use next time.
        plan = request(planning_goal, true);
        state.dry_detour_goal.reset();
        state.dry_detour_until = 0.0;
      }
    }
  }
  if (plan.deferred) return wait();
  // Even the final plan leads nowhere, so the gap skill gets one more chance, this time with its
  // default width.
  if (!wading && !_plan_can_advance(plan, position)) {
    if (auto intent = _skill_result(frame, observer, state,
                                    skills.consider_gap(observer, frame_profile, now, goal.position), now))
      return intent;
  }

  // Taking the plan over. A plan read from the cache may predate edits made
  // since; the route's replan check then looks at every edit since the
  // context began.
  const std::int64_t planned_version =
      state.planning_context ? state.planning_context->topology_version : frame.topology_version;
  // Must follow the read of planned_version, which comes from this context. From here on the next
  // segment starts with an empty cache.
  state.planning_context.reset();
  state.planning_results.clear();
  state.breach_key.reset();
  if (state.escape_goal && !_plan_can_advance(plan, position)) {
    state.escape_goal.reset();
    _clear_route(state, now);
    if (now >= state.escape_retry_at) _escape_empty_route(frame, observer, state, now);
    // The escape call may have put a route of its own into the state. It is copied into the plan
    // because the assignment that follows would otherwise overwrite it with the failed plan.
    plan.steps = state.route;
  }
  state.route = std::move(plan.steps);
  state.next_extension_at = now + FIRST_EXTENSION_SECONDS;

  const double reach = path::remaining_distance(state.route, 0, position);
  const bool has_breach =
      std::any_of(state.route.begin(), state.route.end(), [](const RouteStep& step) { return travel_is_dig(step); });
  if (!state.escape_goal && !plan.reached_segment_goal &&
      path::planar_distance(position, goal.position) > DEAD_END_GOAL_DISTANCE && !state.route.empty() &&
      reach <= SHORT_PLAN_REACH && !has_breach) {
    // Two short plans within 6.0 seconds of each other make a dead end. Short plans at 10.0 and
    // 14.0 count 1 and 2; another at 21.0 comes 7.0 seconds later and starts again at 1.
    state.short_plans = now - state.short_plan_at <= SHORT_PLAN_SECONDS ? state.short_plans + 1 : 1;
    state.short_plan_at = now;
  } else if (plan.reached_segment_goal || reach > LONG_PLAN_REACH) {
    state.short_plans = 0;
  }
  state.dead_end = state.short_plans >= 2;
  // The reach is noted only if this plan was really made towards the corridor point and not
  // towards an escape or detour. Exact comparison works because planning_goal was copied from that
  // point.
  if (corridor_point && planning_goal == *corridor_point)
    state.corridor_reach = plan.reached_segment_goal ? CORRIDOR_FULL_REACH : 0.0;

  const int size = static_cast<int>(state.route.size());
  state.route_index = 0;
  // Skips steps the body has already done, as a cached plan may start a little behind it. If all
  // are reached the index ends at size, there is no current step, and the next decision plans
  // again.
  while (state.route_index < size &&
         _route_step_reached(state.route[static_cast<std::size_t>(state.route_index)], position, wading,
                             previous_position, state.route_index == size - 1,
                             _requires_traversal_entry(state.route, state.route_index)))
    ++state.route_index;
  state.route_topology_version = planned_version;

  std::optional<RouteStep> current;
  if (const RouteStep* step = travel_current_step(state)) current = *step;
  if (_same_traversal_step(previous_step, current)) {
    // Without this, map changes coming faster than the stall limit would restart the clock each
    // time, and a blocked step or endless dig would never time out.
    state.waypoint_best_distance = kept_waypoint_best;
    state.waypoint_progress_at = kept_waypoint_progress_at;
    state.breach_key = kept_breach_key;
    state.breach_started_at = kept_breach_started_at;
    state.next_breach_at = kept_next_breach_at;
    // The new plan starts from where the body is now, perhaps past the take-off, so the jump keeps
    // the edge it was first entered by.
    if (current->affordance == MovementAffordance::JUMP && previous_step->entry_edge)
      state.route[static_cast<std::size_t>(state.route_index)].entry_edge = previous_step->entry_edge;
  } else {
    state.waypoint_best_distance = BRAIN_INF;
    state.waypoint_progress_at = now;
  }
  return std::nullopt;
}

RoutePlan SimpleBotBrain::_request_plan(_BotState& state, const Vector3& start, const Vector3& destination,
                                        const RouteOptions& options) {
  // Without a budget plans are not rationed between decisions, so the cache is bypassed.
  if (world_->planning_budget() == nullptr) {
    state.corridor_yield_local = false;
    return world_->plan(start, destination, options);
  }
  _BotState::_PlanRequest key{start,
                              destination,
                              options.abilities.bits,
                              options.dig_profile,
                              options.allow_water,
                              options.recover_start,
                              options.prefer_existing_path,
                              {options.blocked_edges.begin(), options.blocked_edges.end()}};
  // Sorted so that two requests with the same blocked edges match whatever order they were listed
  // in.
  std::sort(key.blocked_edges.begin(), key.blocked_edges.end());
  for (const auto& [held, plan] : state.planning_results) {
    if (travel_same_request(held, key)) return plan;
  }
  RoutePlan plan = world_->plan(start, destination, options);
  // A deferred plan is no answer. Stored, it would be handed back on later requests and the bot
  // would go on waiting.
  if (!plan.deferred) {
    state.corridor_yield_local = false;
    if (state.planning_results.size() < PLAN_CACHE_SIZE) state.planning_results.emplace_back(std::move(key), plan);
  }
  return plan;
}

// Lengthens a walking route before it runs out, so the bot need not stop to plan at its end. The
// continuation is planned from the last waypoint and appended; route_index and the clocks of the
// current step stay untouched.
void SimpleBotBrain::_extend_route(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                                   const _Goal& goal, double now) {
  if (travel_current_step(state) == nullptr || now < state.next_extension_at) return;
  // Each of these leads to a temporary point or is handled by the corridor, so adding a team lane
  // to the end would pull the bot off it.
  if (state.escape_goal || state.corridor_search || !state.corridor.empty() || state.dry_detour_goal ||
      state.crowd_detour_goal)
    return;
  // back() is valid because a current step exists. A route older than the map is left to the
  // replan check instead of being built on.
  if (state.route.back().affordance != MovementAffordance::WALK ||
      state.route_topology_version != frame.topology_version)
    return;
  const Vector3 last = state.route.back().waypoint;
  if (path::planar_distance(last, goal.position) <= goal.arrival_radius + ERRAND_HELD_MARGIN) return;
  if (path::remaining_distance(state.route, static_cast<std::size_t>(state.route_index), observer.position) >
      EXTENSION_HORIZON)
    return;
  // Set before planning, so a deferred request is tried again after 0.35 seconds and not at each
  // decision.
  state.next_extension_at = now + EXTENSION_SECONDS;
  // The lane point is chosen as if the bot already stood at the end of its route; chosen from the
  // body, it could lie behind that end.
  PlayerSnapshot at_last = observer;
  at_last.position = last;
  const Vector3 lane_point =
      _team_lane_segment_goal(frame, at_last, goal.position, _traversal_personality(frame, observer));
  RouteOptions options;
  options.abilities = _movement_abilities(observer);
  without_jetpack(options.abilities);
  options.dig_profile = _dig_profile(observer);
  options.allow_water = false;
  const std::vector<EdgeKey> blocked = blocked_keys(state);
  options.blocked_edges = blocked;
  // Asked of the world directly, so this side request neither uses nor fills the cache that
  // belongs to _plan_segment.
  RoutePlan plan = world_->plan(last, lane_point, options);
  if (plan.deferred) return;
  if (!_plan_can_advance(plan, last)) {
    // A continuation that leads nowhere is unlikely to change soon, so the pause is longer than
    // after a deferral.
    state.next_extension_at = now + EXTENSION_RETRY_SECONDS;
    return;
  }
  state.route.insert(state.route.end(), plan.steps.begin(), plan.steps.end());
}

}  // namespace tf::bots
