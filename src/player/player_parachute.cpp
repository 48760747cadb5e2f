// The parachute: one canopy per fall, opened by a press in the air with
// enough ground below, closed on landing, in water, after its longest time,
// when lifted or when the player can no longer hold it. As with the jetpack
// the advertised canopy and the canopy the mover gets are kept apart: a stock
// owner only flies under it from the frame at which it can have applied the
// world-update row that carried the change.

#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.h"
#include "combat/lag_compensation.h"
#include "core/server.h"
#include "core/server_world.h"
#include "gamedata/classes.h"
#include "player/body_step.h"
#include "player/flight_handoff.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {

namespace {

constexpr double CLEARANCE_PROBE_HALF_WIDTH = 0.45;
constexpr double DEFAULT_DT = 1.0 / 60.0;

// The scale is a power of ten: 1e3 keeps three decimals, so 12.34567 becomes 12.346.
double round_to(double value, double scale) {
  return std::round(value * scale) / scale;
}

// A plain cast would round toward zero and put -0.5 in cell 0 instead of cell -1.
int floor_cell(double value) {
  return static_cast<int>(std::floor(value));
}

}  // namespace

// ------------------------------------------------------------------ canopy rules

bool Player::_can_hold_parachute() const {
  // Any pack with jetpack properties rules the parachute out, even if one is equipped.
  return alive && parachute_id == PARACHUTE_ID && jetpack_properties(jetpack_id) == nullptr;
}

// Finds fresh presses, then applies the closing rules or the opening rules, and advances the
// physics view last so that it sees this tick's change.
void Player::_update_parachute(double dt) {
  const bool hover_press = input.hover && !_parachute_deploy_last_held;
  const bool jump_press = input.jump && !_parachute_jump_last_held;
  // Updated on every tick, also on the ground, so a key held since take-off is not taken for a new
  // press in the air.
  _parachute_deploy_last_held = input.hover;
  _parachute_jump_last_held = input.jump;
  // A bot's director jumps for walking; only its hover asks for the canopy.
  const bool pressed = hover_press || (jump_press && !is_bot);

  const bool on_ground = !airborne || wade;
  if (on_ground) _parachute_used_this_fall = false;

  if (on_ground || !_can_hold_parachute()) {
    _parachute_deploy_pending = false;
    if (parachute_active) _set_parachute_advertised(false, on_ground ? "grounded" : "unequipped");
  } else if (parachute_active) {
    // Open time is the frame count times the current dt: at 1/60 s, 300 frames make about 5
    // seconds. Counting starts on the tick after opening.
    ++_parachute_open_frames;
    if (PARACHUTE_MAX_OPEN_SECONDS > 0.0 && _parachute_open_frames * dt >= PARACHUTE_MAX_OPEN_SECONDS) {
      _set_parachute_advertised(false, "timeout");
    } else if (vz < -PARACHUTE_MAX_RISE_VELOCITY) {
      // z grows downward, so a strongly negative vz means the body is being carried up.
      _set_parachute_advertised(false, "lifted");
    }
  } else {
    // A press while still rising is remembered. It opens the canopy once vz reaches zero or more
    // and the clearance suffices, and is dropped on landing.
    if (pressed && !_parachute_used_this_fall) _parachute_deploy_pending = true;
    if (_parachute_deploy_pending && vz >= 0.0) {
      const std::optional<double> clearance = _parachute_ground_clearance();
      // An unknown clearance counts as enough.
      if (!clearance || *clearance >= PARACHUTE_MIN_DEPLOY_CLEARANCE)
        _set_parachute_advertised(true, "deploy");
    }
  }
  _advance_parachute_physics();
}

// Changes only the advertised state; the mover's view follows through the schedule. A call that
// changes nothing leaves the last event and the log untouched.
void Player::_set_parachute_advertised(bool active, const char* reason) {
  if (parachute_active == active) return;
  parachute_active = active;
  if (active) {
    _parachute_open_frames = 0;
    // The fall's single use is spent on opening, not on the press, so a press that never opens
    // costs nothing.
    _parachute_used_this_fall = true;
    _parachute_deploy_pending = false;
  }
  last_parachute_event =
      ParachuteEvent{active, reason, last_applied_input_loop, round_to(z, 1e3), round_to(vz, 1e4)};
  get_logger("player").debug(
      "parachute {} {}: {} loop={} z={:.2f} vz={:.4f}", active ? "open" : "close", name, reason,
      last_applied_input_loop ? std::to_string(*last_applied_input_loop) : "None", z, vz);
}

// The least of the drops below the feet at the centre and the four hull
// corners; absent without a map.
std::optional<double> Player::_parachute_ground_clearance() const {
  const TumbleforgeServer* owner = server();
  if (owner == nullptr || !owner->world_manager || !owner->world_manager->map) return std::nullopt;
  const voxel::VXL& map = *owner->world_manager->map;
  const double feet = z + collision_contact_offset(input.crouch, wade);
  // Feet above the top of the map give a negative cell, so the scan start is held at 0, while the
  // drop is still measured from the real feet: feet at -3.5 over ground at 60 give 63.5.
  const int start = std::max(0, floor_cell(feet));
  constexpr double h = CLEARANCE_PROBE_HALF_WIDTH;
  constexpr std::array<std::array<double, 2>, 5> probes = {{{0, 0}, {-h, -h}, {h, -h}, {-h, h}, {h, h}}};
  double clearance = 0.0;
  bool first = true;
  for (const auto& [dx, dy] : probes) {
    const std::optional<int> ground = map.get_z(floor_cell(x + dx), floor_cell(y + dy), start);
    // One probe without ground makes the whole clearance unknown, whatever the others found.
    if (!ground) return std::nullopt;
    const double drop = *ground - feet;
    // The first drop replaces the initial 0.0, which would otherwise win each min() over positive
    // drops.
    clearance = first ? drop : std::min(clearance, drop);
    first = false;
  }
  return clearance;
}

// ------------------------------------------------------------------ physics view

bool Player::_parachute_immediate_owner() const {
  // For these owners the physics canopy mirrors the advertised one with no handoff delay.
  return connection == nullptr || is_bot || profile_for(*this).descending_parachute_only;
}

// Handoffs are timed in applied input labels, so they keep step with the client's frames. The
// per-tick counter stands in until a first label has been applied.
long long Player::_parachute_clock() const {
  return last_applied_input_loop.value_or(_parachute_fallback_clock);
}

void Player::_advance_parachute_physics() {
  ++_parachute_fallback_clock;
  if (_parachute_immediate_owner()) {
    _parachute_physics_schedule.clear();
    _parachute_owner_state = parachute_active;
    _parachute_physics_active = parachute_active;
    _parachute_unsent_frames = 0;
    return;
  }
  const long long now = _parachute_clock();
  // Takes every entry that is due, the latest winning. A change scheduled at label 100 with 5
  // frames takes effect at the first applied label of 105 or more.
  while (!_parachute_physics_schedule.empty() && _parachute_physics_schedule.front().first <= now) {
    _parachute_physics_active = _parachute_physics_schedule.front().second;
    _parachute_physics_schedule.pop_front();
  }
  // A canopy that opened and closed again before it was handed off matches the owner's state once
  // more, so nothing is scheduled.
  if (parachute_active == _parachute_owner_state) {
    _parachute_unsent_frames = 0;
    return;
  }
  // A change no owner row has carried is handed off anyway after a while.
  if (++_parachute_unsent_frames >= PARACHUTE_UNSENT_HANDOFF_FRAMES)
    _schedule_parachute_state(parachute_active);
}

// Scheduling also updates the owner state, so further calls with the same canopy state schedule
// nothing.
void Player::_note_parachute_owner_row() {
  if (parachute_active == _parachute_owner_state) return;
  if (_parachute_immediate_owner()) {
    _parachute_owner_state = parachute_active;
    return;
  }
  _schedule_parachute_state(parachute_active);
}

void Player::_schedule_parachute_state(bool state) {
  _parachute_owner_state = state;
  _parachute_unsent_frames = 0;
  // A full queue applies its oldest entry early to make room, so that change is hastened and not
  // lost.
  if (_parachute_physics_schedule.size() >= PARACHUTE_SCHEDULE_LIMIT) {
    _parachute_physics_active = _parachute_physics_schedule.front().second;
    _parachute_physics_schedule.pop_front();
  }
  // At least one frame, so a change is never due at the label on which it was scheduled.
  const int frames = std::max(1, _parachute_handoff_frames());
  _parachute_physics_schedule.emplace_back(_parachute_clock() + frames, state);
}

int Player::_parachute_handoff_frames() const {
  const std::optional<long long> ahead = buffered_ahead(last_applied_input_loop, _newest_buffered_label());
  return parachute_handoff_frames(PARACHUTE_OWNER_HANDOFF_FRAMES, ahead, lagcomp::shooter_rtt_ms(*this));
}

std::optional<long long> Player::_newest_buffered_label() const {
  // The history is ordered by label, so its last key is the newest. The jetpack handoff uses this
  // too.
  if (input_history().empty()) return std::nullopt;
  return input_history().rbegin()->first;
}

// ------------------------------------------------------------------ landing

int Player::_parachute_after_move(double dt, bool was_airborne, double pre_vz, bool physics_active,
                                  int native_result) {
  // Remembers a canopy seen at any time in the fall, so closing it just before touchdown does not
  // skip the speed-based damage below.
  if (was_airborne && (physics_active || parachute_active)) _parachute_fall_touched = true;
  if (airborne && !wade) return native_result;

  if (parachute_active) _set_parachute_advertised(false, wade ? "water" : "landed");
  _parachute_deploy_pending = false;
  _parachute_used_this_fall = false;
  // The canopy is already closed here, so immediate owners lose it in the mover at once. Others
  // keep the physics view until their handoff falls due.
  if (_parachute_immediate_owner()) {
    _parachute_physics_schedule.clear();
    _parachute_owner_state = parachute_active;
    _parachute_physics_active = parachute_active;
    if (_world_object) _world_object->input.parachute_active = parachute_active;
  }
  // Read and cleared in one step, before the early return, so the mark cannot leak into the next
  // fall.
  const bool touched = std::exchange(_parachute_fall_touched, false);
  if (!touched || !was_airborne) return native_result;
  const int canopy = _parachute_speed_damage(dt, pre_vz, physics_active);
  // Canopy damage replaces the mover's result only when greater: 10 against 25 gives 25, while a
  // negative result with no canopy damage is returned unchanged.
  return canopy > std::max(0, native_result) ? canopy : native_result;
}

// A landing under a canopy costs what a free fall ending at the same speed would.
int Player::_parachute_speed_damage(double dt, double pre_vz, bool physics_active) const {
  double gravity = voxel::World::DEFAULT_GRAVITY;
  if (_world_object && _world_object->world()) gravity = _world_object->world()->get_gravity();
  // Written as a negated comparison so that NaN is caught along with zero and negative values.
  if (!(dt > 0.0)) dt = DEFAULT_DT;
  if (!(gravity > 0.0)) return 0;
  // Takes the speed from before the move one step further, with the canopy or in free fall. The
  // free-fall formula levels off where speed equals gravity: with both at 1.0 it gives (1 + dt) /
  // (1 + dt) = 1.0.
  const double landing_speed = physics_active ? canopy_vz_step(pre_vz, dt, gravity, profile_for(*this))
                                              : (pre_vz + dt * gravity) / (1.0 + dt);
  voxel::ClassMovementTuning tuning;
  tuning.falling_damage_min_distance = movement_profile.falling_damage_min_distance;
  tuning.falling_damage_max_distance = movement_profile.falling_damage_max_distance;
  tuning.falling_damage_max_damage = movement_profile.falling_damage_max_damage;
  int damage = voxel::landing_damage_for_speed(landing_speed, dt, gravity, tuning);
  // Larger z is lower, so this picks landings at water depth. The cast drops the fraction: 15
  // times 0.5 gives 7.
  if (z > WATER_LANDING_Z)
    damage = static_cast<int>(damage * movement_profile.fall_on_water_damage_multiplier);
  return damage;
}

// Sets the fields directly, so no close event is recorded or logged. With the held flags cleared,
// a key still down counts as a fresh press on the next update.
void Player::_reset_parachute_state() {
  parachute_active = false;
  _parachute_physics_active = false;
  _parachute_physics_schedule.clear();
  _parachute_owner_state = false;
  _parachute_deploy_pending = false;
  _parachute_used_this_fall = false;
  _parachute_fall_touched = false;
  _parachute_deploy_last_held = false;
  _parachute_jump_last_held = false;
  _parachute_unsent_frames = 0;
  _parachute_open_frames = 0;
  _parachute_fallback_clock = 0;
  last_parachute_event.reset();
}

}  // namespace tf
