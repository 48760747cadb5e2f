/*
 * Each pass, _aim_for_intent chooses one point and a purpose, and _update_aim turns them into yaw
 * and pitch and writes the resulting view to the player. The purpose selects the motion: gaze
 * purposes use a damped spring with rests, the others an acceleration-limited turn. Angles, speeds
 * and noise persist in the bot's motor between passes, so the view never jumps to its goal. Recoil
 * enters as noise and therefore shows only in later combat passes.
 */
#include "bots/runtime/bot_aim_motor.h"

// The director's side of the aim motor: the goal of a motor pass, the
// target lock and its live refinement, noise, recoil and the view applied
// to the player.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>

#include "bots/runtime/bot_director.h"
#include "bots/strategy/engagement_envelope.h"
#include "core/server.h"
#include "player/player.h"

namespace tf {
namespace bots {
namespace {

constexpr double DEG = std::numbers::pi / 180.0;

// A non-finite or negative step counts as 0, and a long stall is cut short so that it cannot swing
// the view far in one pass.
double aim_clamp_step(double dt) {
  return std::clamp(std::isfinite(dt) ? dt : 0.0, 0.0, AIM_MAX_STEP_SECONDS);
}

}  // namespace

// Brings an angle into -pi up to but not including pi, so an error takes the shorter way round:
// 3.5 becomes about -2.78. fmod keeps the sign of its input, hence the correction for negative
// values.
double _wrap(double angle) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double turned = std::fmod(angle + std::numbers::pi, two_pi);
  if (turned < 0.0) turned += two_pi;
  return turned - std::numbers::pi;
}

// Turns towards the target at a speed proportional to the error, with both speed and change of
// speed limited. Pitch is passed without wrapping because it has end stops.
AxisMotion _second_order_axis(double current, double velocity, double target, double max_speed,
                              double max_acceleration, double dt, bool wrap) {
  const double elapsed = aim_clamp_step(dt);
  // Substeps last at most 1/60 s, so the motion depends little on the caller's rate: 0.04 s makes
  // three. At least one step also avoids dividing by zero.
  const int steps = std::max(1, static_cast<int>(std::ceil(elapsed * 60.0)));
  const double h = elapsed / steps;
  for (int i = 0; i < steps; ++i) {
    const double error = wrap ? _wrap(target - current) : target - current;
    // An error of 0.5 rad asks for 3.5 rad/s, or for max_speed if that is lower. The speed then
    // slackens as the target nears.
    const double desired = std::clamp(7.0 * error, -max_speed, max_speed);
    const double limit = max_acceleration * h;
    velocity += std::clamp(desired - velocity, -limit, limit);
    current += velocity * h;
    if (wrap) current = _wrap(current);
  }
  return {current, velocity, 0.0};
}

// A critically damped spring: it settles quickly without swinging back and forth. Its substeps are
// at most 1/120 s, as stiff springs become unstable with long ones.
AxisMotion _smooth_gaze_axis(double current, double velocity, double acceleration, double target,
                             double max_speed, double stiffness, double dt, bool wrap) {
  const double elapsed = aim_clamp_step(dt);
  const int steps = std::max(1, static_cast<int>(std::ceil(elapsed * 120.0)));
  const double h = elapsed / steps;
  for (int i = 0; i < steps; ++i) {
    const double error = wrap ? _wrap(target - current) : target - current;
    acceleration = stiffness * stiffness * error - 2.0 * stiffness * velocity;
    velocity = std::clamp(velocity + acceleration * h, -max_speed, max_speed);
    current += velocity * h;
    if (wrap) current = _wrap(current);
    // Comes to full rest near the goal instead of creeping on. The error is the one measured
    // before this substep moved the angle.
    if (std::abs(error) < 0.1 * DEG && std::abs(velocity) < 0.5 * DEG) {
      velocity = 0.0;
      acceleration = 0.0;
    }
  }
  return {current, velocity, acceleration};
}

// True when the view is free to follow the route: both route ends are known, the movement is a
// plain one, and neither an action nor a visible target claims the eyes.
bool has_travel_target(const BotIntent& intent) {
  const MovementIntent& movement = intent.movement;
  if (!movement.travel_source || !movement.travel_waypoint) return false;
  switch (movement.affordance) {
    case MovementAffordance::WALK:
    case MovementAffordance::CROUCH:
    case MovementAffordance::DROP:
    case MovementAffordance::JUMP:
      break;
    default:
      return false;
  }
  return intent.action.kind == BotActionKind::NONE && !(intent.look && intent.look->visible);
}

// A short step gets AIM_TRAVERSE, which removes the gaze's resting time so that the eyes keep up
// with quick moves. A gaze waypoint rules that out whatever the length.
std::string_view _travel_gaze_purpose(const BotIntent& intent) {
  if (intent.movement.gaze_waypoint) return AIM_TRAVEL;
  if (intent.movement.travel_source && intent.movement.travel_waypoint) {
    const Vector3& a = *intent.movement.travel_source;
    const Vector3& b = *intent.movement.travel_waypoint;
    if (std::hypot(b.x - a.x, b.y - a.y, b.z - a.z) <= SHORT_STEP_LENGTH) return AIM_TRAVERSE;
  }
  return AIM_TRAVEL;
}

}  // namespace bots

namespace {

// A normal draw from the bot's own stream (Box-Muller); 0 without spread.
double aim_normal_draw(bots::BotRandom& rng, double deviation) {
  // Also catches NaN, and takes nothing from the random stream.
  if (!(deviation > 0.0)) return 0.0;
  // The lower bound avoids the logarithm of zero.
  const double u1 = std::max(rng.random(), 1e-300);
  const double u2 = rng.random();
  return deviation * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

constexpr double AIM_DEGREE = std::numbers::pi / 180.0;

bool is_gaze_purpose(std::string_view purpose) {
  return purpose == bots::AIM_FOCUS || purpose == bots::AIM_TRAVEL || purpose == bots::AIM_TRAVERSE;
}

}  // namespace

// Stops the turning but keeps the angles and the noise. Clearing the gaze makes the next gaze pass
// start from the current view.
void BotDirector::_hold_aim(RuntimeBot& runtime) {
  BotAimMotor& motor = runtime.motor;
  motor.yaw_velocity = motor.pitch_velocity = 0.0;
  motor.yaw_acceleration = motor.pitch_acceleration = 0.0;
  motor.gaze_purpose.clear();
  motor.gaze_yaw.reset();
  motor.gaze_pitch.reset();
}

void BotDirector::_update_aim(RuntimeBot& runtime, const bots::Vector3& target, double dt,
                              double noise_factor, std::string_view purpose) {
  Player& player = *runtime.player;
  BotAimMotor& motor = runtime.motor;
  const bots::BotProfile& profile = runtime.profile;
  const Vec3d eye = player.eye();
  const double dx = target.x - eye[0];
  const double dy = target.y - eye[1];
  const double dz = target.z - eye[2];
  const double planar = std::hypot(dx, dy);
  // The target is at the eye or not finite, so there is no direction; the player keeps its last
  // view.
  if (!std::isfinite(planar) || !std::isfinite(dz) || (planar <= 1e-6 && std::abs(dz) <= 1e-6)) {
    _hold_aim(runtime);
    return;
  }
  double yaw_error = 0.0;
  double pitch_error = 0.0;
  // Combat noise wanders and is pulled back to zero. A step of 0.05 s keeps 0.8 of the old value
  // and adds a random part that grows with the root of the step, so the spread hardly depends on
  // the pass rate.
  if (purpose == bots::AIM_COMBAT) {
    const double decay = std::max(0.0, 1.0 - 4.0 * dt);
    const double scale = profile.aim_noise * std::sqrt(std::max(dt, 1e-6)) * 2.0 * noise_factor;
    motor.yaw_noise = motor.yaw_noise * decay + aim_normal_draw(runtime.rng, scale);
    motor.pitch_noise = motor.pitch_noise * decay + aim_normal_draw(runtime.rng, 0.6 * scale);
    yaw_error = motor.yaw_noise;
    pitch_error = motor.pitch_noise;
  } else {
    // Outside combat the noise is not applied but still fades, so old recoil does not return in
    // full when a fight resumes.
    const double decay = std::exp(-4.0 * std::max(0.0, dt));
    motor.yaw_noise *= decay;
    motor.pitch_noise *= decay;
  }
  // Straight above or below, every yaw fits, so the current one is kept to avoid a spin.
  const double desired_yaw = planar <= 1e-6 ? motor.yaw : std::atan2(dy, dx) + yaw_error;
  const double desired_pitch =
      std::clamp(std::atan2(dz, std::max(planar, 1e-6)) + pitch_error, -bots::PITCH_LIMIT, bots::PITCH_LIMIT);

  if (is_gaze_purpose(purpose)) {
    _update_purposeful_gaze(runtime, desired_yaw, desired_pitch, dt, purpose);
  } else {
    // Recording a non-gaze purpose and dropping the anchors makes the next gaze start afresh.
    motor.gaze_purpose = std::string(purpose);
    motor.gaze_yaw.reset();
    motor.gaze_pitch.reset();
    motor.yaw_acceleration = motor.pitch_acceleration = 0.0;
    const bots::AxisMotion yaw = bots::_second_order_axis(
        motor.yaw, motor.yaw_velocity, desired_yaw, profile.turn_speed, profile.turn_acceleration, dt, true);
    const bots::AxisMotion pitch =
        bots::_second_order_axis(motor.pitch, motor.pitch_velocity, desired_pitch, 0.75 * profile.turn_speed,
                                 0.75 * profile.turn_acceleration, dt, false);
    motor.yaw = yaw.current;
    motor.yaw_velocity = yaw.velocity;
    motor.pitch = pitch.current;
    motor.pitch_velocity = pitch.velocity;
  }

  // At the end stop only speed pushing further outwards is cancelled, shown by angle and speed
  // having the same sign; speed leading back is kept.
  if (motor.pitch >= bots::PITCH_LIMIT || motor.pitch <= -bots::PITCH_LIMIT) {
    motor.pitch = std::clamp(motor.pitch, -bots::PITCH_LIMIT, bots::PITCH_LIMIT);
    if (motor.pitch * motor.pitch_velocity > 0.0) {
      motor.pitch_velocity = 0.0;
      motor.pitch_acceleration = 0.0;
    }
  }
  // Scaling the horizontal part by the cosine of the pitch gives a vector of length one.
  const double level = std::cos(motor.pitch);
  player.set_orientation_vector(std::cos(motor.yaw) * level, std::sin(motor.yaw) * level,
                                std::sin(motor.pitch));
}

void BotDirector::_update_purposeful_gaze(RuntimeBot& runtime, double yaw, double pitch, double dt,
                                          std::string_view purpose) {
  BotAimMotor& motor = runtime.motor;
  const bots::BotProfile& profile = runtime.profile;
  // How long the gaze rests before following a small shift. Caution 0.5 and skill 0.5 give 0.16 +
  // 0.05 + 0.03 = 0.24 s.
  const double dwell =
      purpose == bots::AIM_TRAVERSE ? 0.0 : 0.16 + 0.1 * profile.caution + 0.06 * (1.0 - profile.skill);
  // A new purpose anchors at the present view, with the rest counted as already served, so the
  // first shift need not wait.
  if (motor.gaze_purpose != purpose || !motor.gaze_yaw || !motor.gaze_pitch) {
    motor.gaze_yaw = motor.yaw;
    motor.gaze_pitch = motor.pitch;
    motor.gaze_age = dwell;
    motor.gaze_purpose = std::string(purpose);
  }
  motor.gaze_age += std::max(0.0, dt);
  const double yaw_change = std::abs(bots::_wrap(yaw - *motor.gaze_yaw));
  const double pitch_change = std::abs(pitch - *motor.gaze_pitch);
  // Shifts inside these zones are ignored, which keeps the eyes from trembling along with small
  // changes of the route.
  const double yaw_dead_zone = (purpose == bots::AIM_TRAVEL ? 2.0 : 1.0) * AIM_DEGREE;
  const double pitch_dead_zone = 0.6 * AIM_DEGREE;
  const bool large = std::max(yaw_change, pitch_change) >= 12.0 * AIM_DEGREE;
  const bool dwelt =
      motor.gaze_age >= dwell && (yaw_change > yaw_dead_zone || pitch_change > pitch_dead_zone);
  // A shift of 12 degrees or more is followed at once, a smaller one only after the rest. In
  // between, the spring below keeps pulling towards the old anchor.
  if (large || dwelt) {
    motor.gaze_yaw = yaw;
    motor.gaze_pitch = pitch;
    motor.gaze_age = 0.0;
  }
  // Faster bots get a tighter spring: a turn speed of 5 gives stiffness 17 and a top yaw speed of
  // 11.
  const double stiffness = 9.0 + 1.6 * profile.turn_speed;
  const double top_speed = 6.0 + profile.turn_speed;
  const bots::AxisMotion yaw_motion = bots::_smooth_gaze_axis(
      motor.yaw, motor.yaw_velocity, motor.yaw_acceleration, *motor.gaze_yaw, top_speed, stiffness, dt, true);
  const bots::AxisMotion pitch_motion =
      bots::_smooth_gaze_axis(motor.pitch, motor.pitch_velocity, motor.pitch_acceleration, *motor.gaze_pitch,
                              0.75 * top_speed, stiffness, dt, false);
  motor.yaw = yaw_motion.current;
  motor.yaw_velocity = yaw_motion.velocity;
  motor.yaw_acceleration = yaw_motion.acceleration;
  motor.pitch = pitch_motion.current;
  motor.pitch_velocity = pitch_motion.velocity;
  motor.pitch_acceleration = pitch_motion.acceleration;
}

// Returns the locked player only while the lock still holds, else null. The id must match the
// look, the lease must not have run out, and the generation must be unchanged, so a lock does not
// carry over to a later life.
Player* BotDirector::_lock_target(const RuntimeBot& runtime, const bots::LookIntent& look, double at) const {
  if (look.target_player_id < 0 || look.target_player_id != runtime.lock_player_id) return nullptr;
  if (at - runtime.lock_confirmed_at > bots::LOCK_LEASE_SECONDS) return nullptr;
  // Checked before the narrowing below, which could otherwise turn a large id into another
  // player's.
  if (look.target_player_id > std::numeric_limits<int>::max()) return nullptr;
  const auto found = server.players.find(static_cast<int>(look.target_player_id));
  if (found == server.players.end() || !found->second) return nullptr;
  Player& target = *found->second;
  if (!target.alive || !target.spawned) return nullptr;
  if (_player_generation_readonly(target) != runtime.lock_generation) return nullptr;
  return &target;
}

// Without a valid lock this gives the look's stored point and settle 0. With one, it aims where
// the target was a moment ago, modelling a reaction delay.
std::pair<bots::Vector3, double> BotDirector::_live_aim_point(const RuntimeBot& runtime,
                                                              const bots::LookIntent& look, double at) const {
  const Player* target = _lock_target(runtime, look, at);
  if (target == nullptr) return {look.target, 0.0};
  const double settle = std::clamp((at - runtime.lock_started_at) / bots::LOCK_SETTLE_SECONDS, 0.0, 1.0);
  // The delay shrinks as the lock ages: a tracking delay of 0.2 s starts in full and ends at 0.06
  // s.
  const double lag = runtime.profile.tracking_delay * (1.0 - 0.7 * settle);
  const Vec3d eye = target->eye();
  const Vec3d velocity = target->velocity();
  return {bots::Vector3{eye[0] - velocity[0] * lag, eye[1] - velocity[1] * lag,
                        eye[2] - velocity[2] * lag + look.aim_offset_z},
          settle};
}

void BotDirector::_aim_for_intent(RuntimeBot& runtime, double at, double dt,
                                  std::optional<bots::Vector3> travel_direction) {
  // An exact position comes first, even before a fresh intent, because the latched action is
  // released only when the view meets that point.
  if (runtime.pending_action && runtime.pending_action->position) {
    _update_aim(runtime, *runtime.pending_action->position, dt, 1.0, bots::AIM_PRECISE);
    return;
  }
  if (runtime.intent && runtime.intent->look) {
    const bots::BotIntent& intent = *runtime.intent;
    const bots::LookIntent& look = *intent.look;
    const bool travel = bots::has_travel_target(intent);
    bots::Vector3 point;
    double settle = 0.0;
    if (travel) {
      const Vec3d eye = runtime.player->eye();
      const bots::Vector3 heading = travel_direction.value_or(intent.movement.direction);
      double hx = heading.x;
      double hy = heading.y;
      // With no heading the current yaw serves, which also keeps the division by size below from
      // meeting zero.
      if (std::hypot(hx, hy) <= 1e-6) {
        hx = std::cos(runtime.motor.yaw);
        hy = std::sin(runtime.motor.yaw);
      }
      if (const auto& gaze = intent.movement.gaze_waypoint) {
        const double gx = gaze->x - eye[0];
        const double gy = gaze->y - eye[1];
        // A waypoint this near would swing the view about as the bot passes it, so the heading is
        // kept instead.
        if (std::hypot(gx, gy) > bots::GAZE_WAYPOINT_MIN_DISTANCE) {
          hx = gx;
          hy = gy;
        }
      }
      const double size = std::hypot(hx, hy);
      // Placed at eye height, so the goal is a level view whatever the slope of the route.
      point = {eye[0] + hx / size * bots::TRAVEL_AIM_DISTANCE, eye[1] + hy / size * bots::TRAVEL_AIM_DISTANCE,
               eye[2]};
    } else {
      std::tie(point, settle) = _live_aim_point(runtime, look, at);
    }
    // A settled lock steadies the hand: noise is scaled by 1 at first, and once fully settled by
    // about 0.59 at skill 0 and 0.33 at skill 1.
    const double noise_factor = 1.0 / (1.0 + 2.0 * settle * (0.35 + 0.65 * runtime.profile.skill));
    std::string_view purpose = bots::AIM_FOCUS;
    if (travel)
      purpose = bots::_travel_gaze_purpose(intent);
    else if (look.visible)
      purpose = bots::AIM_COMBAT;
    else if (intent.movement.affordance == bots::MovementAffordance::BREACH || intent.action.position)
      purpose = bots::AIM_PRECISE;
    _update_aim(runtime, point, dt, noise_factor, purpose);
    return;
  }
  // The intent has no look left, but the latched action still needs its view to converge, so the
  // stored point is used.
  if (runtime.pending_action && runtime.pending_action_look) {
    _update_aim(runtime, *runtime.pending_action_look, dt, 1.0, bots::AIM_COMBAT);
    return;
  }
  _hold_aim(runtime);
}

// The kick shifts the noise, not the view, so the motor turns towards it and it fades by itself.
// With kick 0.04 and control 0.5, pitch moves by 0.04 * 0.625 = 0.025 rad towards lower z, and
// full control still leaves a quarter. The yaw part is random to either side.
void BotDirector::_apply_recoil(RuntimeBot& runtime) {
  const double kick = bots::recoil_kick_for(runtime.player->tool);
  if (kick == 0.0) return;
  const double control = runtime.profile.recoil_control;
  runtime.motor.pitch_noise -= kick * (1.0 - 0.75 * control);
  runtime.motor.yaw_noise += aim_normal_draw(runtime.rng, kick * 0.25 * (1.0 - 0.5 * control));
}

}  // namespace tf
