// The legacy brain's movement bookkeeping: path queries under one token
// bucket shared by all bots, progress tracking for stuck recovery, the
// server's verdict on the last construction, movement abilities, where a
// travelling bot looks, and patrol.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "bots/legacy/bot_brain.h"

namespace tf::bots {

namespace {

constexpr double TIME_EPSILON = 1e-9;
constexpr double ROUTE_CHANGE_DISTANCE = 6.0;
constexpr double DISCONTINUITY_DISTANCE = 16.0;
constexpr double PROGRESS_DISTANCE = 0.2;
constexpr double UNCOMMITTED_MOTION = 0.35;
constexpr double STRATEGIC_GAIN = 3.0;
constexpr double STRATEGIC_STALL_SECONDS = 6.0;
constexpr double JETPACK_MIN_FUEL = 10.0;
constexpr double LOOK_REACH_MIN = 4.0;
constexpr double LOOK_REACH_MAX = 10.0;
constexpr double LOOK_RISE_LIMIT = 2.0;
constexpr double LOOK_HEADING_MIN = 0.1;
constexpr double PATROL_TURN_MIN = 1.5;
constexpr double PATROL_TURN_MAX = 3.5;
constexpr double PATROL_LOOK_DISTANCE = 8.0;
constexpr double FEEDBACK_RETRY_SECONDS = 2.5;
constexpr int MAX_STUCK_ATTEMPTS = 8;
constexpr int JETPACKS[] = {JETPACK_NORMAL, JETPACK2, JETPACK_ENGINEER, JETPACK_UGCBUILDER};
constexpr std::string_view CONSTRUCTION_KINDS[] = {"build", "build_line", "place_prefab", "deploy"};

double planar_distance(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// With the goal gone, the next _path_direction counts the route as changed and skips the per-bot
// wait, though it still needs a token. last_path_direction is left alone, since it is what that
// call returns when the bucket is empty.
void forget_route(_BrainState& state) {
  state.path_goal.reset();
  state.path_topology_version = -1;
  state.next_path_request_at = 0.0;
}

// route_escape_failures is not touched here, so failures go on counting after a rejected
// construction. Only a new life or clear progress sets them back to zero.
void forget_escapes(_BrainState& state) {
  state.escape_build_cell.reset();
  state.escape_build_until = 0.0;
  state.route_escape_goal.reset();
  state.route_escape_until = 0.0;
  state.route_escape_started_at = 0.0;
}

// A teleport or a new life: everything tied to the old place goes.
void forget_life_local(_BrainState& state, double now) {
  state.contacts.clear();
  state.target_id.reset();
  state.acquired_at = 0.0;
  forget_route(state);
  state.last_path_direction = {};
  state.last_affordance = MovementAffordance::WALK;
  state.last_progress_at = now;
  state.next_stuck_recovery_at = 0.0;
  state.stuck_attempts = 0;
  state.strategic_progress_at = now;
  state.strategic_goal_distance.reset();
  state.regional_progress_anchor.reset();
  state.regional_progress_at = now;
  forget_escapes(state);
  state.route_escape_failures = 0;
  state.resource_target.reset();
  state.resource_target_since = 0.0;
}

}  // namespace

// Returns the cached direction unless a fresh query is both due and affordable. A query is due
// when the route changed or the bot's interval has run out, and affordable when the shared bucket
// holds a whole token.
Vector3 BotBrain::_path_direction(const Vector3& start, const Vector3& goal, _BrainState& state, double now,
                                  std::int64_t agent_id, const Vector3& velocity, AffordanceSet abilities) {
  const std::int64_t topology = world_->topology_version();
  const bool had_goal = state.path_goal.has_value();
  // The goal is compared with the one from the previous call, which every call overwrites. A goal
  // creeping by a block per call therefore never counts as changed and is followed through the
  // periodic refresh instead.
  const bool changed = !had_goal || planar_distance(goal, *state.path_goal) >= ROUTE_CHANGE_DISTANCE ||
                       state.path_topology_version != topology;
  if (!had_goal) {
    state.regional_progress_anchor = start;
    state.regional_progress_at = now;
  }
  // A new route restarts the strategic stall clock from the present distance; otherwise the bot
  // would be judged against the distance to its old goal.
  if (changed || state.strategic_progress_at <= 0.0) {
    state.strategic_progress_at = now;
    state.strategic_goal_distance = planar_distance(start, goal);
  }
  state.path_goal = goal;
  state.path_topology_version = topology;

  // The bucket gains path_rate_ tokens per second and holds at most one second's worth. At a rate
  // of 10, a gap of 0.25 s adds 2.5 tokens, while a gap of 3 s still leaves 10. A clock that steps
  // back adds nothing.
  const double elapsed = std::max(0.0, now - path_refill_at_);
  path_refill_at_ = now;
  path_tokens_ = std::min(path_rate_, path_tokens_ + elapsed * path_rate_);
  // Spreads the refill evenly over the known bots: 20 bots at a rate of 10 each ask again after 2
  // s, which together uses the bucket exactly as fast as it fills.
  const double interval = static_cast<double>(std::max<std::size_t>(1, states_.size())) / path_rate_;
  if (!changed && now + TIME_EPSILON < state.next_path_request_at) return state.last_path_direction;
  if (path_tokens_ < 1.0) return state.last_path_direction;
  path_tokens_ -= 1.0;
  state.next_path_request_at = now + interval;
  state.last_path_direction = world_->next_path_direction(start, goal, agent_id, velocity, abilities);
  state.last_affordance = world_->last_affordance(agent_id);
  return state.last_path_direction;
}

// Jetpack routes are offered only while the fuel lasts at least the minimum, so the planner is not
// asked for a flight the bot cannot start.
AffordanceSet BotBrain::_movement_abilities(const PlayerSnapshot& observer) {
  AffordanceSet abilities{MovementAffordance::CROUCH, MovementAffordance::JUMP, MovementAffordance::DROP};
  if (std::ranges::find(JETPACKS, observer.jetpack_id) != std::end(JETPACKS) &&
      observer.jetpack_fuel >= JETPACK_MIN_FUEL)
    abilities.add(MovementAffordance::JETPACK);
  return abilities;
}

// Gives a point ahead of the eye, 4 to 10 blocks away, with its z at most 2 from the eye's. A goal
// 25 blocks off whose z is 6 greater yields a point 10 blocks ahead with z raised by 2.
Vector3 BotBrain::_navigation_look(const PlayerSnapshot& observer, const Vector3& direction,
                                   const Vector3& goal) {
  const auto heading_of = [](double dx, double dy) {
    return std::hypot(dx, dy) > LOOK_HEADING_MIN ? normalized_xy(dx, dy) : Vector3{};
  };
  Vector3 heading = heading_of(direction.x, direction.y);
  // A zero heading means the vector was too short to trust, so the choice falls from the route to
  // the goal and at last to where the bot already faces.
  if (is_zero_xy(heading)) heading = heading_of(goal.x - observer.position.x, goal.y - observer.position.y);
  if (is_zero_xy(heading)) heading = normalized_xy(observer.orientation.x, observer.orientation.y);
  const double reach = std::clamp(planar_distance(observer.position, goal), LOOK_REACH_MIN, LOOK_REACH_MAX);
  const double rise = std::clamp(goal.z - observer.eye.z, -LOOK_RISE_LIMIT, LOOK_RISE_LIMIT);
  return {observer.eye.x + heading.x * reach, observer.eye.y + heading.y * reach, observer.eye.z + rise};
}

BotIntent BotBrain::_patrol(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state,
                            double now) {
  // Patrol follows no route, so a jump or jetpack affordance left by the last query must not
  // linger.
  state.last_affordance = MovementAffordance::WALK;
  if (now >= state.next_patrol_turn) {
    state.patrol_heading = uniform(-std::numbers::pi, std::numbers::pi);
    state.next_patrol_turn = now + uniform(PATROL_TURN_MIN, PATROL_TURN_MAX);
  }
  IntentParts parts;
  parts.movement.direction = {std::cos(state.patrol_heading), std::sin(state.patrol_heading), 0.0};
  // The gaze swings 0.7 radians, about 40 degrees, to either side of the heading, roughly once
  // every 7 s. The player id shifts the phase so that bots do not sweep in step.
  const double scan =
      state.patrol_heading + 0.7 * std::sin(0.9 * now + static_cast<double>(observer.player_id));
  LookIntent look;
  look.target = {observer.eye.x + PATROL_LOOK_DISTANCE * std::cos(scan),
                 observer.eye.y + PATROL_LOOK_DISTANCE * std::sin(scan), observer.eye.z};
  parts.look = look;
  return _intent(frame, now, std::move(parts));
}

// Returns true only when the bot was found in a new life or a new place and its local memory was
// dropped. Otherwise it updates the clocks that stuck recovery reads, by comparing this position
// with the one from the previous call.
bool BotBrain::_record_progress(_BrainState& state, const Vector3& position, double now,
                                std::optional<std::int64_t> life_id) {
  // An id below zero means no life was recorded yet, so the first id seen is not taken for a
  // respawn.
  const bool new_life = life_id && state.life_id >= 0 && *life_id != state.life_id;
  if (life_id) state.life_id = *life_id;
  const std::optional<Vector3> previous = state.last_position;
  state.last_position = position;
  if (!previous) {
    state.last_progress_at = now;
    return false;
  }
  const Vector3 move{position.x - previous->x, position.y - previous->y, position.z - previous->z};
  const double planar_move = std::hypot(move.x, move.y);
  // NaN moves count as jumps too: a position we cannot measure from is no place to keep.
  if (new_life || !(planar_move < DISCONTINUITY_DISTANCE) || !(std::abs(move.z) < DISCONTINUITY_DISTANCE)) {
    forget_life_local(state, now);
    return true;
  }
  const Vector3& direction = state.last_path_direction;
  const double direction_length = std::hypot(direction.x, direction.y);
  // The part of the move that lies along the last route direction. A move of (0.3, 0.4) with
  // direction (1, 0) gives 0.3, enough to count, while sliding sideways along a wall gives 0.
  const double forward =
      direction_length > 1e-6 ? (move.x * direction.x + move.y * direction.y) / direction_length : 0.0;
  const double goal_progress = state.path_goal ? planar_distance(*previous, *state.path_goal) -
                                                     planar_distance(position, *state.path_goal)
                                               : 0.0;
  // A bot without direction or goal, as in patrol, has nothing to measure against, so plain motion
  // counts, with a higher threshold.
  const bool uncommitted = direction_length <= 1e-6 && !state.path_goal && planar_move >= UNCOMMITTED_MOTION;
  if (state.path_goal) {
    const double distance = planar_distance(position, *state.path_goal);
    // The reference distance moves only in steps of at least 3 blocks. From 40, reaching 38 leaves
    // the stall clock running, and reaching 37 restarts it.
    if (!state.strategic_goal_distance || distance <= *state.strategic_goal_distance - STRATEGIC_GAIN) {
      state.strategic_goal_distance = distance;
      state.strategic_progress_at = now;
    }
    // The clock restarts only once the bot is 4 blocks from its anchor, so walking in small
    // circles still shows up as a stall.
    if (!state.regional_progress_anchor ||
        planar_distance(position, *state.regional_progress_anchor) >= REGIONAL_PROGRESS_DISTANCE) {
      state.regional_progress_anchor = position;
      state.regional_progress_at = now;
    }
  }
  if (forward >= PROGRESS_DISTANCE || goal_progress >= PROGRESS_DISTANCE || uncommitted) {
    state.last_progress_at = now;
    const bool strategic_stall = state.path_goal && state.strategic_progress_at > 0.0 &&
                                 now - state.strategic_progress_at >= STRATEGIC_STALL_SECONDS;
    const bool regional_stall = state.path_goal && state.regional_progress_at > 0.0 &&
                                now - state.regional_progress_at >= REGIONAL_STALL_SECONDS;
    // Small steps refresh last_progress_at but do not clear the recovery count while a longer
    // stall lasts; a bot pacing to and fro would otherwise start its recovery from the beginning
    // each time.
    if (!strategic_stall && !regional_stall) {
      state.next_stuck_recovery_at = 0.0;
      state.stuck_attempts = 0;
      // During an escape the failures stay, because movement towards the escape goal does not
      // prove that the escape worked.
      if (!state.route_escape_goal) state.route_escape_failures = 0;
    }
  }
  return false;
}

void BotBrain::_consume_action_feedback(const PlayerSnapshot& observer, _BrainState& state, double now) {
  // The snapshot may repeat the same verdict over several frames, so the frame number ensures that
  // each one is acted on once.
  if (observer.last_action_frame <= state.last_action_feedback_frame) return;
  state.last_action_feedback_frame = observer.last_action_frame;
  if (observer.last_action_accepted) return;
  if (std::ranges::find(CONSTRUCTION_KINDS, std::string_view(observer.last_action_kind)) ==
      std::end(CONSTRUCTION_KINDS))
    return;
  const double retry = now + FEEDBACK_RETRY_SECONDS;
  // A refused construction holds back every kind of building and breaching, whichever stage asked
  // for it. Taking the maximum means that a longer wait already running is never cut short.
  for (double* cooldown :
       {&state.next_cover_build_at, &state.next_world_action_at, &state.next_traversal_prefab_at,
        &state.next_fortify_build_at, &state.next_zombie_build_at, &state.next_breach_at})
    *cooldown = std::max(*cooldown, retry);
  forget_route(state);
  forget_escapes(state);
  state.stuck_attempts = std::min(MAX_STUCK_ATTEMPTS, state.stuck_attempts + 1);
}

}  // namespace tf::bots
