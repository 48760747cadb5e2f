// Blast pushes applied on the client frame at which the owner's client
// applies them, the rule that turns a landing into hit points, the disguise
// that ends as soon as its wearer moves, and the crouch-press feed.

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/body_step.h"
#include "player/explosion_impulse.h"
#include "player/player.h"

namespace tf {

namespace {

bool rocket_push(int kill_type) {
  return kill_type == ROCKET_KILL || kill_type == ROCKET2_KILL || kill_type == UGC_ROCKET2_KILL;
}

std::string triple_text(const Vec3d& v) {
  return fmt::format("({}, {}, {})", py_float_repr(v[0]), py_float_repr(v[1]), py_float_repr(v[2]));
}

std::string note_text(const ExplosionImpulseNote& note) {
  return fmt::format(
      "{{'input_sequence': {}, 'target_input_sequence': {}, 'position': {}, 'impulse': {}, "
      "'origin': {}}}",
      note.input_sequence, note.target_input_sequence, triple_text(note.position), triple_text(note.impulse),
      triple_text(note.origin));
}

}  // namespace

// ------------------------------------------------------------------ blast pushes

std::optional<long long> Player::queue_explosion_impulse(int after_input_frames, const Vec3d& origin,
                                                         double blast_radius, double knockback_min,
                                                         double knockback_max) {
  PendingExplosionImpulse pending;
  pending.target_input_sequence = _input_buffer.receive_sequence() + std::max(1, after_input_frames);
  pending.origin = origin;
  pending.blast_radius = blast_radius;
  pending.knockback_min = knockback_min;
  pending.knockback_max = knockback_max;
  // A push is never dropped: a bot has no client frames to wait for, and a
  // full queue gives way by applying the newcomer now.
  if (is_bot || _pending_explosion_impulses.size() >= PENDING_VELOCITY_IMPULSE_LIMIT) {
    _apply_pending_explosion_impulse(pending, _input_buffer.receive_sequence());
    return std::nullopt;
  }
  _pending_explosion_impulses.push_back(pending);
  return pending.target_input_sequence;
}

void Player::_apply_explosion_impulses_through(long long input_sequence) {
  while (!_pending_explosion_impulses.empty()) {
    auto due = std::find_if(_pending_explosion_impulses.begin(), _pending_explosion_impulses.end(),
                            [&](const auto& p) { return p.target_input_sequence <= input_sequence; });
    if (due == _pending_explosion_impulses.end()) return;
    const PendingExplosionImpulse pending = *due;
    _pending_explosion_impulses.erase(due);
    _apply_pending_explosion_impulse(pending, input_sequence);
  }
}

void Player::_apply_pending_explosion_impulse(const PendingExplosionImpulse& pending,
                                              long long input_sequence) {
  const std::optional<Vec3d> impulse =
      explosion_impulse(pending.origin, position(), pending.blast_radius, pending.knockback_min,
                        pending.knockback_max, input.crouch);
  if (!impulse) return;
  const Vec3d before = position();
  set_velocity(vx + (*impulse)[0], vy + (*impulse)[1], vz + (*impulse)[2]);
  const TumbleforgeServer* owner = server();
  if (owner == nullptr || !owner->config.movement_debug_capture) return;
  last_applied_explosion_impulse_debug =
      ExplosionImpulseNote{input_sequence, pending.target_input_sequence, before, *impulse, pending.origin};
  get_logger("player").info("BLAST IMPULSE APPLY DEBUG player={} {}", name,
                            note_text(*last_applied_explosion_impulse_debug));
}

void Player::note_own_blast_push(int kill_type) {
  if (rocket_push(kill_type)) _rocket_jump_blast_at = _monotonic();
}

// ------------------------------------------------------------------ landings

double Player::scaled_fall_damage(double raw, double air_time) const {
  const double fraction = std::clamp(
      (air_time - ZERO_FALL_DAMAGE_AIR_TIME) / (MAX_FALL_DAMAGE_AIR_TIME - ZERO_FALL_DAMAGE_AIR_TIME), 0.0,
      1.0);
  double amount = raw * fraction;
  // An own rocket jump: the push came at most half a second before take-off
  // or during the flight.
  if (_rocket_jump_blast_at && *_rocket_jump_blast_at >= _airborne_since - ROCKET_JUMP_TAKEOFF_WINDOW_SECONDS)
    amount *= ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER;
  return amount;
}

void Player::_apply_landing_rule() {
  const TumbleforgeServer* owner = server();
  if (last_fall_result <= 0 || owner == nullptr || !owner->config.fall_damage) return;
  const bool water = z > WATER_LANDING_Z;
  if (water && !owner->config.game_rules.enabled("RULE_ENABLE_FALL_ON_WATER_DAMAGE")) return;
  const double amount = scaled_fall_damage(last_fall_result, _fall_air_time);
  if (amount > 0.0) _apply_fall_damage(amount);
}

void Player::_apply_fall_damage(double amount) { damage(amount, nullptr, FALL_KILL); }

// ------------------------------------------------------------------ disguise

bool Player::break_disguise() {
  const bool was = disguised;
  disguised = false;
  return was;
}

void Player::_check_disguise_stationary() {
  if (!disguised) return;
  // Frames the client simulated before it put the disguise on do not count:
  // until the activation frame is reached the anchor follows the body.
  if (_disguise_pending_input) {
    const auto [label, deadline] = *_disguise_pending_input;
    const bool earlier_frame = !_applied_input_source_loop || *_applied_input_source_loop < label;
    if (_monotonic() < deadline && label_plausible(label) && earlier_frame) {
      _disguise_anchor = position();
      return;
    }
    _disguise_pending_input.reset();
  }
  if (input.up || input.down || input.left || input.right || input.jump) {
    break_disguise();
    return;
  }
  if (!_disguise_anchor) {
    _disguise_anchor = position();
    return;
  }
  const double moved = std::hypot(x - (*_disguise_anchor)[0], y - (*_disguise_anchor)[1]);
  if (moved > DISGUISE_MOVE_TOLERANCE) break_disguise();
}

}  // namespace tf
