/*
 * Turns each live bot's current intent into held keys and buttons. _run_motors spreads the bots
 * over MOTOR_PHASES ticks and calls _apply_motor for those whose turn it is; that drops stale
 * state, steers towards the travel waypoint, adapts the heading to water and hands the result to
 * movement_keys. observe_player_physics also accepts calls from outside the motor pass and records
 * when a wading bot lands, which ends its water movement early and starts a brake. All of this
 * shares the RuntimeBot record, whose intent, jump pulse, key residual and water times carry over
 * from one pass to the next.
 */
#include "bots/runtime/bot_movement_motor.h"

// The director's motor pass: one bot's current intent turned into held
// movement keys and action buttons, the water lease and landing brake seen
// from the player phase, the recovery of a body buried below the sea bed and
// the corridors ahead of walking bots.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "bots/runtime/bot_action_gateway.h"
#include "bots/runtime/bot_aim_motor.h"
#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "world/spawn_safety.h"
#include "world/world_manager.h"

namespace tf {
namespace bots {
namespace {

// Keys can express only eight headings, 45 degrees apart.
constexpr double RADIANS_PER_OCTANT = 3.14159265358979323846 / 4.0;

double planar_length(const Vector3& v) {
  return std::hypot(v.x, v.y);
}

}  // namespace

// Approximates a free heading with eight-way keys by carrying the rounding error into the next
// call. A steady heading 30 degrees to the side first presses the diagonal and owes (0.16, -0.21);
// the next call then wants about 16 degrees and presses forward alone, and the one after goes back
// to the diagonal. The caller must keep one residual per bot.
KeyPress movement_keys(PlanarVector& residual, double forward, double side) {
  const double length = std::hypot(forward, side);
  // Written as a negated comparison so that NaN also stops the bot. Clearing the residual keeps an
  // old debt from bending the next heading.
  if (!(length > MIN_KEYED_HEADING) || !std::isfinite(length)) {
    residual = {};
    return {};
  }
  const double wanted_forward = forward / length + residual.x;
  const double wanted_side = side / length + residual.y;
  const double octant = std::nearbyint(std::atan2(wanted_side, wanted_forward) / RADIANS_PER_OCTANT);
  const double pressed_forward = std::cos(octant * RADIANS_PER_OCTANT);
  const double pressed_side = std::sin(octant * RADIANS_PER_OCTANT);
  PlanarVector owed{wanted_forward - pressed_forward, wanted_side - pressed_side};
  const double owed_length = std::hypot(owed.x, owed.y);
  // Caps the debt at one unit so that it cannot pile up and outweigh the current heading.
  if (owed_length > 1.0) owed = {owed.x / owed_length, owed.y / owed_length};
  residual = owed;
  const auto key = [](double amount) {
    // Cosine and sine of a right angle come out as tiny values rather than exact zero, so the sign
    // alone cannot decide a key.
    return amount > KEY_THRESHOLD ? 1 : (amount < -KEY_THRESHOLD ? -1 : 0);
  };
  return {key(pressed_forward), key(pressed_side)};
}

// Aims the requested direction again from where the body stands now, since the intent was planned
// for an earlier position. An empty result means the waypoint is reached or passed; without a
// travel target or a usable leg the request goes through unchanged.
Vector3 travel_movement_direction(const Vector3& body, const BotIntent& intent) {
  const Vector3& requested = intent.movement.direction;
  if (!has_travel_target(intent)) return requested;
  const double strength = planar_length(requested);
  const Vector3& source = *intent.movement.travel_source;
  const Vector3& waypoint = *intent.movement.travel_waypoint;
  const double leg_x = waypoint.x - source.x;
  const double leg_y = waypoint.y - source.y;
  const double leg_length = std::hypot(leg_x, leg_y);
  if (!(strength > PLANAR_EPSILON) || !(leg_length > PLANAR_EPSILON)) return requested;

  const double delta_x = waypoint.x - body.x;
  const double delta_y = waypoint.y - body.y;
  const double remaining = std::hypot(delta_x, delta_y);
  // Signed distance still to go along the leg, negative once the body is past the waypoint; the
  // next value is the sideways offset from the leg. For a leg from (0,0) to (10,0) and a body at
  // (11,0.5) they are -1 and 0.5.
  const double along = (delta_x * leg_x + delta_y * leg_y) / leg_length;
  const double across = std::fabs(delta_x * leg_y - delta_y * leg_x) / leg_length;
  // z grows downward: a body more than a block below the waypoint still has a climb to make.
  const bool level = body.z <= waypoint.z + ARRIVAL_HEIGHT_ALLOWANCE;
  // Passing counts as arriving only near the leg, so a body that went by far to the side turns
  // back to the waypoint.
  if (level && (remaining <= ARRIVAL_RADIUS || (along <= 0.0 && across <= LATERAL_PASS))) return {};
  // Directly above or below the waypoint there is no planar heading, and the division below would
  // be by zero.
  if (!(remaining > PLANAR_EPSILON)) return {};

  // An offset the worker chose relative to the leg survives the re-aim.
  const double turn = std::atan2(requested.y, requested.x) - std::atan2(leg_y, leg_x);
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  const double scale = strength / remaining;
  // Rotates the line to the waypoint by that offset and keeps the requested strength. With 3 and 4
  // left to go, a quarter turn and strength 1, the result is (-0.8, 0.6).
  return {(delta_x * c - delta_y * s) * scale, (delta_x * s + delta_y * c) * scale, requested.z};
}

}  // namespace bots

using bots::MovementAffordance;
using bots::Vector3;

namespace {

Logger& motor_log() {
  static Logger& logger = get_logger("bots.director");
  return logger;
}

constexpr MovementKeys NO_KEYS{};

double planar_length(const Vector3& v) {
  return std::hypot(v.x, v.y);
}

// The planar view of the body, or the aim motor's heading when the view is vertical.
PlanarVector view_axis(const Player& body, const BotAimMotor& motor) {
  const double length = std::hypot(body.o_x, body.o_y);
  // Rescaling to unit length keeps a steep view from shrinking the forward and side shares.
  if (length > bots::PLANAR_EPSILON && std::isfinite(length)) return {body.o_x / length, body.o_y / length};
  return {std::cos(motor.yaw), std::sin(motor.yaw)};
}

// -1 lies behind any running tick, so no pulse is active and a new one may start at once.
void cancel_jump_pulse(RuntimeBot& runtime) {
  runtime.jump_until_loop = -1;
  runtime.jump_rearm_loop = -1;
}

// These kinds wait in the latch while the view turns to them; _apply_motor carries out the others
// directly.
bool latched_on_view(bots::BotActionKind kind) {
  return kind == bots::BotActionKind::FIRE || kind == bots::BotActionKind::MELEE ||
         kind == bots::BotActionKind::ORIENTED;
}

// The movements that a landing completes; see _completed_water_movement.
bool water_affordance(MovementAffordance affordance) {
  return affordance == MovementAffordance::SWIM || affordance == MovementAffordance::JUMP;
}

}  // namespace

// The time a bot's motor step has to cover. The first pass has no previous time and assumes one
// full phase cycle; later ones use the elapsed time, capped so that a long stall does not become
// one huge step.
double BotDirector::_motor_interval(const RuntimeBot& runtime, double at, double dt) {
  if (!runtime.motor_ran) return dt * MOTOR_PHASES;
  // The inner max keeps the upper bound from falling below dt, which std::clamp does not allow.
  return std::clamp(at - runtime.last_motor_at, dt, std::max(dt, MAX_MOTOR_INTERVAL_SECONDS));
}

void BotDirector::_run_motors(double at, double dt) {
  _movement_probes_this_tick = 0;
  _wall_probes_this_tick = 0;
  const int phase = _motor_phase;
  _motor_phase = (_motor_phase + 1) % MOTOR_PHASES;
  // Iterates over a copy, so a change to `bots` during a pass cannot invalidate the loop, and the
  // shared pointers keep the players alive.
  const std::vector<std::shared_ptr<Player>> roster = bots;
  for (const auto& bot : roster) {
    const auto found = _runtime.find(bot->id);
    // Comparing the player pointer as well as the id rejects a runtime that belongs to another
    // player under the same id.
    if (found == _runtime.end() || found->second.player != bot || !_runtime_is_live(found->second)) continue;
    RuntimeBot& runtime = found->second;
    // Comes before the phase test so that a death or spawn is noticed on the tick it happens, not
    // on the bot's next turn.
    if (runtime.was_alive != bot->alive) _update_class_lifetime(runtime);
    // Each bot gets one turn per cycle. With four phases, for example, bot 6 would run whenever
    // the phase is 2.
    if (bot->id % MOTOR_PHASES != phase) {
      _release_primary_hold(runtime);
      continue;
    }
    const double interval = _motor_interval(runtime, at, dt);
    runtime.motor_ran = true;
    runtime.last_motor_at = at;
    _apply_motor(runtime, at, interval);
  }
}

// True for a swim or jump intent created no later than the last landing. After landing at 20.0, an
// intent from 19.9 is finished, while one from 20.1 may enter the water again.
bool BotDirector::_completed_water_movement(const RuntimeBot& runtime) const {
  return runtime.intent && runtime.intent->created_at <= runtime.water_landed_at &&
         water_affordance(runtime.intent->movement.affordance);
}

void BotDirector::_apply_motor(RuntimeBot& runtime, double at, double dt) {
  if (!runtime.player) return;
  Player& body = *runtime.player;
  _enforce_weapon_capability(runtime);
  // An intent planned for an earlier life must not steer the new body; a negative life id skips
  // this test.
  if (runtime.intent && runtime.intent->life_id >= 0 &&
      runtime.intent->life_id != body.replication_generation) {
    _clear_pending_action(runtime);
    runtime.intent.reset();
  }
  observe_player_physics(body, at);
  _recover_buried_bot(runtime, at);

  // Read after the buried-body recovery, which may just have killed the bot.
  const bool live = body.alive && body.spawned;
  if (!live) _clear_pending_action(runtime);
  // The latch has its own deadline, a little later than its intent's expiry, and its own life id,
  // so it is checked apart from the intent.
  if (runtime.pending_action && (at > runtime.pending_action_deadline ||
                                 (runtime.pending_action_life_id >= 0 &&
                                  runtime.pending_action_life_id != body.replication_generation)))
    _clear_pending_action(runtime);

  // Without a usable intent the bot stops moving, but a latched action that still has a look point
  // keeps aiming until its own deadline.
  if (!live || !runtime.intent || runtime.intent->expires_at <= at) {
    cancel_jump_pulse(runtime);
    const std::optional<Vector3> goal = _pending_look_goal(runtime);
    if (runtime.pending_action && goal) {
      _update_aim(runtime, *goal, dt, 1.0, runtime.pending_action->position ? bots::AIM_PRECISE : bots::AIM_COMBAT);
      _try_pending_action(runtime, at);
    } else {
      _hold_aim(runtime);
    }
    _set_movement_state(runtime, NO_KEYS);
    const bool latched = runtime.pending_action != nullptr;
    _set_action_state(runtime, live && server.loop_count <= runtime.action_primary_until_loop,
                      latched && runtime.pending_action_secondary, latched && runtime.pending_action_zoom,
                      false);
    return;
  }
  const bots::BotIntent& intent = *runtime.intent;

  if (intent.tool_id >= 0 && intent.tool_id != body.tool) gateway->select_tool(body, intent.tool_id);
  // One intent can last through several passes; remembering its frame id starts its action only
  // once.
  if (intent.action.kind != bots::BotActionKind::NONE && runtime.last_action_frame != intent.frame_id) {
    runtime.last_action_frame = intent.frame_id;
    if (latched_on_view(intent.action.kind)) {
      _latch_action(runtime, intent);
    } else {
      const bool accepted = _execute_task_action(runtime, intent.action);
      _record_action_result(runtime, intent.action, accepted, at);
    }
  }
  const Vector3 travel = bots::travel_movement_direction({body.x, body.y, body.z}, intent);
  _aim_for_intent(runtime, at, dt, travel);
  // Secondary fire and zoom are passed on before the latched action is tried, while primary and
  // hover keep their values until the end of the pass.
  _set_action_state(runtime, runtime.action_primary, intent.secondary_fire, intent.zoom,
                    runtime.action_hover);
  _try_pending_action(runtime, at);
  runtime.walk_drop_allowance = std::clamp(intent.movement.walk_drop, 1, bots::MAX_WALK_DROP);

  MovementAffordance affordance = intent.movement.affordance;
  Vector3 direction = _live_movement_direction(runtime, travel, affordance, at);

  // A body in or over water with nowhere to walk swims or jumps on rather
  // than treading water under a land intent.
  const WorldManager* world = server.world_manager.get();
  // z grows downward, so this accepts a body close above the water plane or below it. floor,
  // unlike a plain cast, also rounds negative coordinates down.
  const bool over_water =
      world != nullptr && body.z >= bots::WATER_PLANE_Z - bots::BALANCED_OVER_WATER_DEPTH &&
      world->is_water_column(static_cast<int>(std::floor(body.x)), static_cast<int>(std::floor(body.y)));
  if ((body.wade || over_water) && planar_length(direction) <= bots::MIN_KEYED_HEADING &&
      affordance != MovementAffordance::SWIM && affordance != MovementAffordance::BUILD_STEP &&
      affordance != MovementAffordance::JUMP && !intent.debug_role.starts_with("water_")) {
    Vector3 fallback = intent.movement.direction;
    // The heading falls back from the intent's own direction to its goal and finally to the view.
    if (!(planar_length(fallback) > bots::PLANAR_EPSILON)) {
      fallback = intent.debug_goal
                     ? Vector3{intent.debug_goal->x - body.x, intent.debug_goal->y - body.y, 0.0}
                     : Vector3{body.o_x, body.o_y, 0.0};
    }
    const double length = planar_length(fallback);
    if (length > bots::PLANAR_EPSILON && std::isfinite(length)) {
      const Vector3 heading{fallback.x / length, fallback.y / length, 0.0};
      const Vector3 swim = _live_movement_direction(runtime, heading, MovementAffordance::SWIM, at);
      // Swimming is tried first and jumping only if that gives no heading. The affordance changes
      // only with a usable direction, because it also decides the jump key below.
      if (planar_length(swim) > bots::MIN_KEYED_HEADING) {
        direction = swim;
        affordance = MovementAffordance::SWIM;
      } else {
        direction = _live_movement_direction(runtime, heading, MovementAffordance::JUMP, at);
        if (planar_length(direction) > bots::MIN_KEYED_HEADING) affordance = MovementAffordance::JUMP;
      }
    }
  }

  // Keys and buttons.
  const PlanarVector forward_axis = view_axis(body, runtime.motor);
  const double forward = direction.x * forward_axis.x + direction.y * forward_axis.y;
  // The right-hand axis is the forward axis turned a quarter: facing (1,0), a direction of (0,1)
  // gives side 1 and presses right.
  const double side = direction.x * -forward_axis.y + direction.y * forward_axis.x;
  const bool completed = _completed_water_movement(runtime);
  const bool thrust = affordance == MovementAffordance::JETPACK && intent.movement.jetpack_thrust &&
                      body.jetpack_id > 0 && body.jetpack_fuel > 0.0;
  // The builder's pack climbs on the hover button, every other pack on jump.
  const bool hover_thrust = thrust && body.jetpack_id == JETPACK_UGCBUILDER;
  const bool jump_thrust = thrust && !hover_thrust;
  const bool jump_request = !completed && (intent.movement.jump || affordance == MovementAffordance::JUMP);
  // In the water, jump is held to rise rather than pulsed. A JUMP affordance is left out and uses
  // the pulse below.
  const bool wading_ascent =
      !completed && body.wade &&
      (jump_request || affordance == MovementAffordance::SWIM || affordance == MovementAffordance::BREACH) &&
      affordance != MovementAffordance::JUMP;
  const long long tick = server.loop_count;
  if (wading_ascent) {
    // Drops a running pulse so that it cannot carry on as a jump once the body leaves the water.
    cancel_jump_pulse(runtime);
  } else if (jump_request && intent.frame_id != runtime.last_jump_frame && tick >= runtime.jump_rearm_loop) {
    // One intent jumps at most once.
    runtime.last_jump_frame = intent.frame_id;
    // The key test below includes the last tick: a pulse of 3 started at tick 100 would cover 100
    // to 103. Rearming counts from the end of the pulse, so the key is released between jumps.
    runtime.jump_until_loop = tick + bots::JUMP_PULSE_TICKS;
    runtime.jump_rearm_loop = runtime.jump_until_loop + bots::JUMP_REARM_TICKS;
  }
  const bool jump_key = !completed && (jump_thrust || wading_ascent || tick <= runtime.jump_until_loop);
  const bots::KeyPress press = bots::movement_keys(runtime.key_residual, forward, side);

  MovementKeys keys = NO_KEYS;
  // A finished water movement leaves the keys empty here, and the brake after it may then press
  // some against the landing speed.
  if (!completed) {
    keys[KEY_UP] = press.forward > 0;
    keys[KEY_DOWN] = press.forward < 0;
    keys[KEY_LEFT] = press.side < 0;
    keys[KEY_RIGHT] = press.side > 0;
    keys[KEY_JUMP] = jump_key;
    keys[KEY_CROUCH] = intent.movement.crouch || affordance == MovementAffordance::CROUCH;
    keys[KEY_SNEAK] = intent.movement.sneak;
    keys[KEY_SPRINT] = intent.movement.sprint && planar_length(direction) > bots::MIN_KEYED_HEADING;
  }
  _set_movement_state(runtime, keys);
  if (completed) _brake_completed_water_movement(runtime, at);
  _set_action_state(runtime, tick <= runtime.action_primary_until_loop, intent.secondary_fire, intent.zoom,
                    hover_thrust);
}

void BotDirector::observe_player_physics(Player& player, double at) {
  const auto found = _runtime.find(player.id);
  // Ignores human players, and any object that is not the one the runtime holds for this id.
  if (found == _runtime.end() || found->second.player.get() != &player) return;
  RuntimeBot& runtime = found->second;
  _enforce_weapon_capability(runtime);
  // Physics runs every tick while the motors sample slower, so a shoreline
  // body may wade only between their passes: the lease keeps that fact.
  if (player.wade) {
    // Taking the maximum means a new sighting can extend the lease but not shorten it.
    runtime.wade_observed_until = std::max(runtime.wade_observed_until, at + bots::WADE_LEASE_SECONDS);
    return;
  }
  const WorldManager* world = server.world_manager.get();
  // A landing counts only soon after wading, with the feet on the ground and at a spot that passes
  // the spawn check.
  if (at < runtime.wade_observed_until && player.grounded && world != nullptr &&
      spawn_position_is_safe(*world, {player.x, player.y, player.z})) {
    // Ending the lease records each landing once; otherwise later ticks would keep moving the
    // landing time forward and complete newer intents too.
    runtime.wade_observed_until = 0.0;
    runtime.water_landed_at = at;
    if (runtime.intent && water_affordance(runtime.intent->movement.affordance)) {
      cancel_jump_pulse(runtime);
      // Marks the intent as already jumped, so the next motor pass cannot start another pulse from
      // it.
      runtime.last_jump_frame = runtime.intent->frame_id;
      _set_movement_state(runtime, NO_KEYS);
    }
  }
  _brake_completed_water_movement(runtime, at);
}

// Landing momentum is stopped with ordinary keys until the next decision.
void BotDirector::_brake_completed_water_movement(RuntimeBot& runtime, double at) {
  // Returns without touching the keys unless the movement is completed; that test also guarantees
  // that the intent read below exists.
  if (!_completed_water_movement(runtime) || !runtime.player) return;
  const Player& body = *runtime.player;
  cancel_jump_pulse(runtime);
  const double speed = std::hypot(body.vx, body.vy);
  // Braking ends when the body is nearly still, leaves the ground, wades again or dies, or when
  // the intent expires. All keys are then released, since a brake key held longer would push the
  // bot backwards.
  if (runtime.intent->expires_at <= at || !body.alive || !body.spawned || !body.grounded || body.wade ||
      !(speed > bots::BRAKE_STOP_SPEED) || !std::isfinite(speed)) {
    _set_movement_state(runtime, NO_KEYS);
    return;
  }
  // Unit vector against the velocity. Moving at (3,4) gives (-0.6, -0.8), which for a bot facing
  // (1,0) is a push back and to the left.
  const double dx = -body.vx / speed;
  const double dy = -body.vy / speed;
  const PlanarVector view = view_axis(body, runtime.motor);
  const double forward = dx * view.x + dy * view.y;
  const double side = dx * -view.y + dy * view.x;
  MovementKeys keys = NO_KEYS;
  keys[KEY_UP] = forward > bots::BRAKE_THRESHOLD;
  keys[KEY_DOWN] = forward < -bots::BRAKE_THRESHOLD;
  keys[KEY_LEFT] = side < -bots::BRAKE_THRESHOLD;
  keys[KEY_RIGHT] = side > bots::BRAKE_THRESHOLD;
  _set_movement_state(runtime, keys);
}

// A human embedded in the unbreakable sea bed simply respawns; a bot gets
// the same way out through the stock death path, and the mode decides
// whether and when it comes back.
void BotDirector::_recover_buried_bot(RuntimeBot& runtime, double at) {
  // The caller must have checked that the player exists.
  Player& body = *runtime.player;
  const WorldManager* world = server.world_manager.get();
  // The world and its map are tested before the solid lookup, which needs them.
  const bool buried = body.alive && body.spawned && world != nullptr && world->map &&
                      body.z >= bots::WATER_PLANE_Z - bots::BURIED_DEPTH &&
                      world->get_solid(static_cast<int>(std::floor(body.x)),
                                       static_cast<int>(std::floor(body.y)), bots::SEA_BED_Z);
  if (!buried) {
    runtime.buried_since.reset();
    runtime.buried_anchor.reset();
    return;
  }
  // Moving as far as the anchor radius restarts the wait, so only a body that stays stuck near one
  // spot is recovered.
  if (!runtime.buried_since || !runtime.buried_anchor ||
      std::hypot(body.x - runtime.buried_anchor->x, body.y - runtime.buried_anchor->y) >=
          bots::BURIED_ANCHOR_RADIUS) {
    runtime.buried_since = at;
    runtime.buried_anchor = PlanarVector{body.x, body.y};
    return;
  }
  if (at - *runtime.buried_since < bots::BURIED_RECOVERY_SECONDS) return;
  motor_log().warning("Bot {} remained below solid waterbed at {}; normal death recovery", body.id,
                      fmt::format("({:.2f}, {:.2f}, {:.2f})", body.x, body.y, body.z));
  ++terrain_recoveries;
  // Cleared before the death so that the next life starts with a fresh wait.
  runtime.buried_since.reset();
  runtime.buried_anchor.reset();
  // Set before die so that the exemption is in place while the death is handled.
  body.death_penalty_exempt = true;
  body.die(nullptr, FALL_KILL);
}

void BotDirector::_set_movement_state(RuntimeBot& runtime, const MovementKeys& keys) {
  // Input reaches the player only when the key set changes, so repeated calls with the same keys
  // cost nothing.
  if (runtime.movement_input == keys || !runtime.player) return;
  runtime.movement_input = keys;
  runtime.player->update_input(keys[KEY_UP], keys[KEY_DOWN], keys[KEY_LEFT], keys[KEY_RIGHT], keys[KEY_JUMP],
                               keys[KEY_CROUCH], keys[KEY_SNEAK], keys[KEY_SPRINT]);
}

// Collects the cells that teammates are about to walk through, leaving out the given owner. It
// uses the direction as the intent requests it, not the re-aimed one.
std::set<bots::VoxelCoordinate> BotDirector::friendly_path_cells(int team, int exclude_owner) const {
  static constexpr double AHEAD[] = {0.75, 1.5, 2.25};
  std::set<bots::VoxelCoordinate> cells;
  for (const auto& [id, runtime] : _runtime) {
    if (!_runtime_is_live(runtime) || !runtime.intent) continue;
    const Player& body = *runtime.player;
    if (body.team != team || body.id == exclude_owner || !body.alive || !body.spawned) continue;
    const Vector3& direction = runtime.intent->movement.direction;
    const double length = planar_length(direction);
    if (!(length > bots::PLANAR_EPSILON) || !std::isfinite(length)) continue;
    // Converting a non-finite value to int is undefined, so such a body is skipped before the
    // floors below.
    if (!std::isfinite(body.x) || !std::isfinite(body.y) || !std::isfinite(body.z)) continue;
    const double dx = direction.x / length;
    const double dy = direction.y / length;
    const int z = static_cast<int>(std::floor(body.z));
    for (const double distance : AHEAD) {
      const int x = static_cast<int>(std::floor(body.x + dx * distance));
      const int y = static_cast<int>(std::floor(body.y + dy * distance));
      cells.insert({x, y, z});
      // z + 1 is the cell beneath, as z grows downward. A body at (10.5, 20.5, 40.2) heading along
      // x reaches x 11, 12 and 12; the set merges the repeat and keeps four cells, at z 40 and 41.
      cells.insert({x, y, z + 1});
    }
  }
  return cells;
}

}  // namespace tf
