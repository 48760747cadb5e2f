/*
 * Moves a player's body by one simulation step and keeps the diagnostics that describe it. Each
 * step lists the bodies to collide with, updates jetpack and parachute, copies the buttons into
 * the mover and lets it move. The result is then read back into the player, judged for landing
 * and, under client authority, replaced by a recent client position. The order matters, because
 * later stages need values saved before the move and flags set by earlier ones.
 */
#include "player/body_step.h"

#include <cmath>
#include <exception>
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "core/server_world.h"
#include "gamedata/classes.h"
#include "gamedata/weapons.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "player/player_services.h"
#include "session/connection.h"
#include "voxel/movement_overrides.h"

namespace tf {

namespace {

struct ContactOffsets {
  double standing = game_constants().PLAYER_STANDING_POS_ABOVE_GROUND;
  double crouching = game_constants().PLAYER_CROUCHING_POS_ABOVE_GROUND;
};

// The debug tooling may override the body sizes for the whole process; an
// override set that cannot be read counts as none.
ContactOffsets contact_offsets() {
  ContactOffsets offsets;
  try {
    offsets.standing = voxel::movement_parameter_value("standing_pos_above_ground");
    offsets.crouching = voxel::movement_parameter_value("crouching_pos_above_ground");
  } catch (const std::exception&) {
    // If the second lookup throws after the first succeeded, rebuilding the struct drops the
    // half-applied override, so both heights come from the same source.
    offsets = ContactOffsets{};
  }
  return offsets;
}

double round4(double value) {
  return std::round(value * 10000.0) / 10000.0;
}

std::string flag(bool value) {
  return value ? "True" : "False";
}

std::string triple(double a, double b, double c) {
  return fmt::format("({}, {}, {})", py_float_repr(round4(a)), py_float_repr(round4(b)),
                     py_float_repr(round4(c)));
}

std::string optional_text(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "None";
}

std::string preview_text(const std::vector<voxel::CollisionBody>& rows) {
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size() && i < 4; ++i) {
    if (i > 0) text += ", ";
    text +=
        fmt::format("({}, {}, {}, {})", py_float_repr(round4(rows[i].x)), py_float_repr(round4(rows[i].y)),
                    py_float_repr(round4(rows[i].z)), py_float_repr(round4(rows[i].height)));
  }
  return text + "]";
}

// One mover record of the movement diagnostics.
std::map<std::string, std::string> mover_record(const char* phase, const Player& p,
                                                const voxel::Player& mover,
                                                const std::vector<voxel::CollisionBody>& rows) {
  // Motion values come from the mover and button states from the player. The grounded entry is the
  // inverse of the mover's airborne flag, not the player's own field.
  const voxel::Vec3& pos = mover.position();
  const voxel::Vec3& vel = mover.velocity();
  const voxel::Vec3& aim = mover.orientation();
  const voxel::Vec3& side = mover.s();
  return {
      {"phase", phase},
      {"position", triple(pos.x, pos.y, pos.z)},
      {"velocity", triple(vel.x, vel.y, vel.z)},
      {"orientation", triple(aim.x, aim.y, aim.z)},
      {"side", triple(side.x, side.y, side.z)},
      {"airborne", flag(mover.airborne())},
      {"grounded", flag(!mover.airborne())},
      {"wade", flag(mover.wade())},
      {"crouch", flag(p.input.crouch)},
      {"sprint", flag(p.input.sprint)},
      {"sneak", flag(p.input.sneak)},
      {"hover", flag(p.input.hover)},
      {"jump_held", flag(p.jump_held)},
      {"pending_jump", flag(false)},
      {"contact_offset", py_float_repr(round4(mover.contact_offset()))},
      {"height", py_float_repr(round4(mover.height()))},
      {"collision_count", std::to_string(rows.size())},
      {"collision_preview", preview_text(rows)},
  };
}

// After the opening brace alone the size is 1, so the first pair gets no comma. Entries follow the
// map's key order.
std::string record_text(const std::map<std::string, std::string>& record) {
  std::string text = "{";
  for (const auto& [key, value] : record) {
    if (text.size() > 1) text += ", ";
    text += key + "=" + value;
  }
  return text + "}";
}

}  // namespace

// With side (1, 0) the forward direction is (0, -1), so an aim of (0, 0, 1) becomes about (0,
// -0.001, 0.9999995), which still has unit length.
voxel::Vec3 mover_safe_aim(const std::array<double, 3>& aim, double side_x, double side_y) {
  const auto [ax, ay, az] = aim;
  if (std::hypot(ax, ay) > WORLD_ORIENTATION_HORIZONTAL_EPSILON) return {ax, ay, az};
  const double fx = side_y;
  const double fy = -side_x;
  const double flen = std::hypot(fx, fy);
  if (flen <= BODY_VECTOR_LENGTH_FLOOR) return {ax, ay, az};
  const double nx = fx / flen;
  const double ny = fy / flen;
  // An aim with practically no length has no up or down to preserve, so the level forward
  // direction takes its place.
  if (std::fabs(az) <= BODY_VECTOR_LENGTH_FLOOR) return {nx, ny, 0.0};
  constexpr double e = WORLD_ORIENTATION_HORIZONTAL_EPSILON;
  return {nx * e, ny * e, std::copysign(std::sqrt(1.0 - e * e), az)};
}

double zero_small_velocity(double value) {
  return std::fabs(value) < VELOCITY_ZERO_THRESHOLD ? 0.0 : value;
}

double collision_contact_offset(bool crouch_button, bool wading) {
  const ContactOffsets offsets = contact_offsets();
  return crouch_button && !wading ? offsets.crouching : offsets.standing;
}

voxel::CollisionBody collision_row(const std::array<double, 3>& position, bool crouch_button, bool wading) {
  return {position[0], position[1], position[2],
          collision_contact_offset(crouch_button, wading) + game_constants().PLAYER_WIDTH_HALF};
}

// ------------------------------------------------------------------ collision list and inputs

void Player::_build_player_collision_positions(std::vector<voxel::CollisionBody>& rows) const {
  // Cleared before the early return, so a player without a server gets an empty list instead of
  // the previous step's rows.
  rows.clear();
  const TumbleforgeServer* owner = server();
  if (owner == nullptr || owner->players.empty()) return;
  const bool same_team_collides = owner->config.same_team_collision;
  // Read once, so all rows of a step share the same sizes. The choice in the loop has to match
  // collision_contact_offset.
  const ContactOffsets offsets = contact_offsets();
  for (const auto& [other_id, other] : owner->players) {
    if (!other || other.get() == this || !other->alive || !other->spawned) continue;
    if (!same_team_collides && other->team == team) continue;
    const double contact = other->input.crouch && !other->wade ? offsets.crouching : offsets.standing;
    rows.push_back({other->x, other->y, other->z, contact + game_constants().PLAYER_WIDTH_HALF});
  }
}

// Has to run after the jetpack and parachute updates, since it passes their physics flags on to
// the mover, and before the move that uses them. Without a mover it does nothing.
void Player::_push_input_to_world(const std::vector<voxel::CollisionBody>& rows) {
  if (!_world_object) return;
  voxel::Player& mover = *_world_object;
  mover.set_walk(input.up, input.down, input.left, input.right);
  mover.input.jump = input.jump;
  mover.input.sneak = input.sneak;
  mover.input.sprint = input.sprint;
  // The hover button counts only with this jetpack; with a different one the mover sees it as
  // released.
  mover.input.hover = jetpack_id == voxel::JETPACK_UGCBUILDER && input.hover;
  mover.input.burdened = pickup_burdensome;
  mover.input.jetpack = jetpack_properties(jetpack_id) != nullptr ? jetpack_id : voxel::NO_JETPACK;
  mover.input.jetpack_active = _jetpack_physics_active;
  mover.input.jetpack_passive = _jetpack_physics_active && jetpack_id == voxel::JETPACK2;
  mover.input.parachute = parachute_id;
  mover.input.parachute_active = _parachute_physics_active;
  apply_mover_tuning(mover, profile_for(*this));
  mover.set_crouch(input.crouch, rows);
}

// The mover's crouch state takes precedence over the button, because the two can differ, and a
// hovering body counts as upright. The button decides only while no mover exists.
bool Player::hitbox_crouched() const {
  if (_world_object) return _world_object->crouch() && !_world_object->hover();
  return input.crouch;
}

// Pending stages count as well as running ones: a deferred jetpack start, the tail after
// exhaustion and a parachute waiting to deploy. Update uses this to keep flight out of
// last_retail_jump_loop.
bool Player::_flight_activity() const {
  return jetpack_active || _jetpack_physics_active || _jetpack_activation_defer_remaining > 0 ||
         _jetpack_exhaustion_tail_remaining > 0 || parachute_active || _parachute_physics_active ||
         _parachute_deploy_pending;
}

// ------------------------------------------------------------------ one step

void Player::update(double dt) {
  if (!alive || !spawned) return;
  // A broken step length would leave the air time, and with it every later
  // fall, unusable; the mover refuses such a step anyway.
  if (!std::isfinite(dt) || dt <= 0.0) return;
  voxel::Player* mover = _ensure_world_object();
  if (mover == nullptr) return;
  TumbleforgeServer* owner = server();

  _advance_reload_and_announce();
  // Saved before the move, because the parachute, air time and landing stages need to know how the
  // step began.
  const bool was_airborne = mover->airborne();
  last_trigger_jump = input.jump && !mover->airborne();
  _build_player_collision_positions(_collision_rows);
  last_collision_count = static_cast<int>(_collision_rows.size());
  const bool capture = owner != nullptr && owner->config.movement_debug_capture;
  if (capture) {
    if (input.jump) {
      get_logger("player").debug("movement jump {} airborne={} trigger={} z={:.3f} vz={:.3f}", name,
                                 mover->airborne() ? "True" : "False", last_trigger_jump ? "True" : "False",
                                 z, mover->velocity().z);
    }
    last_native_update_dt = dt;
    last_collision_preview.clear();
    for (std::size_t i = 0; i < _collision_rows.size() && i < 4; ++i) {
      const voxel::CollisionBody& row = _collision_rows[i];
      last_collision_preview.push_back({round4(row.x), round4(row.y), round4(row.z)});
    }
    last_native_pre_update = mover_record("pre_update", *this, *mover, _collision_rows);
  }
  const double z_before = capture ? round4(z) : z;

  // Both run before the inputs are pushed, so the mover gets this step's physics flags and not
  // those of the step before.
  _update_jetpack(dt);
  _update_parachute(dt);
  if (_flight_activity()) last_retail_jump_loop.reset();

  _push_input_to_world(_collision_rows);
  const double vz_before = mover->velocity().z;
  const bool canopy_before = _parachute_physics_active;
  const int result = mover->update(dt, _collision_rows);

  const bool stock_client = connection != nullptr && !connection->flight_profile_capable;
  if (mover->jump_this_frame() && !is_bot && stock_client && !_flight_activity())
    last_retail_jump_loop = last_applied_input_loop;
  last_fall_result = result;
  _refresh_from_world();
  // The parachute handling returns the fall result that counts from here on; the mover's raw value
  // stays in the local for the capture.
  last_fall_result = _parachute_after_move(dt, was_airborne, vz_before, canopy_before, last_fall_result);
  _check_disguise_stationary();

  // Steps that began airborne add to the air time, while the take-off step only stamps its start.
  // With dt 0.02, a take-off step and three more steps, the last one landing, give 0.06.
  if (was_airborne) {
    _fall_air_time += dt;
  } else if (airborne) {
    _airborne_since = _monotonic();
  }
  // Runs after the landing step has been added and before the air time is cleared, so the whole
  // fall is still on record here.
  _apply_landing_rule();
  if (!airborne) {
    _fall_air_time = 0.0;
    if (was_airborne) _rocket_jump_blast_at.reset();
  }

  // Comes after the landing rule, which therefore runs on the mover's own result; the landed flag
  // and step delta below are taken after the pin.
  _apply_client_authority_pin();
  last_landed = was_airborne && grounded;
  last_step_delta = round4(z - z_before);
  if (capture) {
    last_native_result = result;
    last_native_post_update = mover_record("post_update", *this, *mover, _collision_rows);
  }
}

std::map<std::string, std::string> Player::get_debug_movement_state() const {
  // Entries can differ in age: pre_update, post_update, native_result and dt date from the last
  // captured step, while the collision, landing and fall entries are refreshed with capture off
  // too. The dt is rounded to six decimals, so 1/60 reads 0.016667.
  std::map<std::string, std::string> state = {
      {"pre_update", record_text(last_native_pre_update)},
      {"post_update", record_text(last_native_post_update)},
      {"collision_count", std::to_string(last_collision_count)},
      {"collision_preview", preview_text(_collision_rows)},
      {"trigger_jump", flag(last_trigger_jump)},
      {"landed", flag(last_landed)},
      {"step_delta", py_float_repr(round4(last_step_delta))},
      {"fall_result", std::to_string(last_fall_result)},
      {"native_result", std::to_string(last_native_result)},
      {"dt", py_float_repr(std::round(last_native_update_dt * 1e6) / 1e6)},
      {"input_receive_sequence", std::to_string(_input_buffer.receive_sequence())},
      {"current_input_receive_sequence", std::to_string(_current_input_receive_sequence)},
      {"current_input_owner_sequence", optional_text(_current_input_owner_sequence)},
      {"input_history_depth", std::to_string(input_history().size())},
      {"applied_input_source_loop", optional_text(_applied_input_source_loop)},
      {"jetpack_active", flag(jetpack_active)},
      {"jetpack_physics_active", flag(_jetpack_physics_active)},
      {"jetpack_activation_defer_remaining", std::to_string(_jetpack_activation_defer_remaining)},
      {"jetpack_exhaustion_tail_remaining", std::to_string(_jetpack_exhaustion_tail_remaining)},
      {"jetpack_transition", "None"},
  };
  if (const auto& note = last_jetpack_transition_debug) {
    state["jetpack_transition"] = fmt::format(
        "{{active={}, stamp={}, sent_input_receive_sequence={}, sent_owner_sequence={}, "
        "buffered_input_count={}, server_loop={}}}",
        flag(note->active), note->stamp, note->sent_input_receive_sequence,
        optional_text(note->sent_owner_sequence), note->buffered_input_count, note->server_loop);
  }
  return state;
}

// ------------------------------------------------------------------ client authority

void Player::_apply_client_authority_pin() {
  if (movement_authority() != "client") return;
  if (!_world_object || !last_reported_position || last_position_update <= 0.0) return;
  const TumbleforgeServer* owner = server();
  const double now = owner != nullptr ? owner->clock.wall() : system_clock().wall();
  // A report exactly one second old still pins the body. With an older one the simulated position
  // stands, so a silent client is not held in place.
  if (now - last_position_update > CLIENT_AUTHORITY_FRESHNESS_SECONDS) return;
  const Vec3d& reported = *last_reported_position;
  // The mover is placed first and the player refreshed from it, so the next step starts from the
  // pinned position.
  _world_object->set_position(reported[0], reported[1], reported[2]);
  _refresh_from_world();
  _measure_position_drift();
}

void Player::_measure_position_drift() {
  if (!last_reported_position) {
    last_position_drift_vector = {};
    last_position_drift = 0.0;
    return;
  }
  const Vec3d& reported = *last_reported_position;
  // Points from the server's position to the reported one; an offset of (3, 4, 0) gives a drift of
  // 5.
  last_position_drift_vector = {reported[0] - x, reported[1] - y, reported[2] - z};
  const auto [dx, dy, dz] = last_position_drift_vector;
  last_position_drift = std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace tf
