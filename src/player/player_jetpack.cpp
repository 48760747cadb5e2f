// The jetpack: fuel, ignition and exhaustion, and the two views of thrust.
// The advertised thrust is what clients learn from world-update rows; the
// physics thrust is what the mover gets, handed off a few accepted frames
// later (ignition) or held a few frames longer (exhaustion), so the server
// moves the body the way a stock client that learns the advertised state late
// actually does.

#include <algorithm>

#include "base/clock.h"
#include "combat/lag_compensation.h"
#include "core/server.h"
#include "gamedata/classes.h"
#include "player/flight_handoff.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {

namespace {

// Idle time is a sum of many small dt values, and rounding can leave it a hair under the limit;
// the margin keeps that from costing one more tick.
constexpr double REFILL_IDLE_EPSILON = 1e-9;

// Relies on the combat pack ids being consecutive; figures_of() turns the same range into an array
// index.
bool combat_pack(int id) {
  return id >= voxel::JETPACK_NORMAL && id <= voxel::JETPACK_ENGINEER;
}

struct PackFigures {
  double start_delay;
  double max_fuel;
  double activation_cost;
  double refill;
  double drain;
  double refill_delay;
};

// Starts from the pack's own figures and, for combat packs, replaces drain and refill with those
// of the player's flight profile. Delay, capacity and activation cost come from the pack in either
// case.
PackFigures figures_of(const Player& player, const JetpackProperties& pack) {
  PackFigures f{pack.start_delay,
                pack.max_fuel,
                pack.fuel_activation_cost,
                pack.fuel_refill_rate,
                pack.fuel_flying_consumption,
                pack.fuel_refill_delay_due_damage};
  if (combat_pack(player.jetpack_id)) {
    const FlightProfile& profile = profile_for(player);
    // The first combat pack gives index 0. The range test above must stay, since a lower id would
    // wrap to a huge unsigned index.
    const auto index = static_cast<std::size_t>(player.jetpack_id - voxel::JETPACK_NORMAL);
    f.drain = profile.drain[index];
    f.refill = profile.refill[index];
  }
  return f;
}

bool flight_capable(const Player& player) {
  return player.connection != nullptr && player.connection->flight_profile_capable;
}

double wall_now(const Player& player) {
  const TumbleforgeServer* owner = player.server();
  return owner != nullptr ? owner->clock.wall() : system_clock().wall();
}

}  // namespace

// Fuel and the hold timer are left alone. Dropping the release requirement here is what lets an
// exhausted pack ignite again.
void Player::_clear_jetpack_thrust() {
  jetpack_active = false;
  _jetpack_physics_active = false;
  _jetpack_activation_defer_remaining = 0;
  _jetpack_exhaustion_tail_remaining = 0;
  _jetpack_requires_release = false;
}

// Flight-capable clients and players without a server get the built-in frame counts; only
// configured values go through the clamp.
int Player::_jetpack_boundary_frames(JetpackBoundary boundary) const {
  const bool ignition = boundary == JetpackBoundary::ignition;
  const int fallback = ignition ? JETPACK_ACTIVATION_DEFER_FRAMES : JETPACK_EXHAUSTION_TAIL_FRAMES;
  const TumbleforgeServer* owner = server();
  if (flight_capable(*this) || owner == nullptr) return fallback;
  const int configured =
      ignition ? owner->config.jetpack_activation_defer_frames : owner->config.jetpack_exhaustion_tail_frames;
  return std::clamp(configured, 0, JETPACK_HANDOFF_MAX_FRAMES);
}

// Adjusts the boundary count by how far buffered input runs ahead and by round-trip time, unless
// the client is flight-capable or the config turns this off.
int Player::_jetpack_handoff_frames(JetpackBoundary boundary) const {
  const int frames = _jetpack_boundary_frames(boundary);
  const TumbleforgeServer* owner = server();
  if (flight_capable(*this)) return frames;
  if (owner != nullptr && !owner->config.jetpack_handoff_latency_aware) return frames;
  const std::optional<long long> ahead = buffered_ahead(last_applied_input_loop, _newest_buffered_label());
  return jetpack_handoff_frames(frames, ahead, lagcomp::shooter_rtt_ms(*this),
                                boundary == JetpackBoundary::exhaustion);
}

// One tick runs in a fixed order: exhaustion tail, physics view from the state at the tick's
// start, ignition or release, drain, refill. Moving ignition ahead of the physics view would make
// the thrust reach the mover too early.
void Player::_update_jetpack(double dt) {
  const bool physics_at_start = _jetpack_physics_active;
  const JetpackProperties* pack = alive ? jetpack_properties(jetpack_id) : nullptr;
  if (pack == nullptr) {
    _clear_jetpack_thrust();
    _hover_since = 0.0;
    return;
  }
  const PackFigures f = figures_of(*this, *pack);
  const bool held = jetpack_id == voxel::JETPACK_UGCBUILDER ? input.hover : input.jump;

  if (held || jetpack_active || _jetpack_physics_active) {
    _jetpack_idle_seconds = 0.0;
  } else {
    _jetpack_idle_seconds += dt;
  }

  // Exhausted while held: the stock client still thrusts for the tail.
  if (held && _jetpack_requires_release && _jetpack_exhaustion_tail_remaining > 0) {
    // Each such tick uses up one tail frame with fuel held at zero, and the return skips drain and
    // refill. A tail of 3 gives three more ticks of thrust after the one that ran dry.
    jetpack_active = false;
    _jetpack_physics_active = true;
    _jetpack_activation_defer_remaining = 0;
    --_jetpack_exhaustion_tail_remaining;
    jetpack_fuel = 0.0;
    return;
  }

  const bool advertised_before = jetpack_active;
  // With a deferral of 2, ignition on tick N leaves physics off on N+1 and N+2 and turns it on at
  // N+3; with 0 it comes on at N+1.
  if (advertised_before && _jetpack_activation_defer_remaining > 0) {
    _jetpack_physics_active = false;
    --_jetpack_activation_defer_remaining;
  } else {
    _jetpack_physics_active = advertised_before;
  }

  bool ignited = false;
  if (held) {
    _hover_since += dt;
    // The hold must last the start delay, and at least 1.0 fuel is required even if activation
    // costs nothing.
    if (!advertised_before && !_jetpack_requires_release && _hover_since >= f.start_delay &&
        jetpack_fuel >= std::max(f.activation_cost, 1.0)) {
      jetpack_active = true;
      jetpack_fuel -= f.activation_cost;
      _jetpack_physics_active = false;
      _jetpack_activation_defer_remaining = _jetpack_handoff_frames(JetpackBoundary::ignition);
      _jetpack_exhaustion_tail_remaining = 0;
      ignited = true;
    }
  } else {
    _hover_since = 0.0;
    // Release cuts both views of thrust at once, with no tail, and lifts the release requirement.
    _clear_jetpack_thrust();
  }

  // The ignition tick pays only the activation cost. From the next tick fuel drains even while
  // physics thrust is still deferred.
  if (!ignited && (jetpack_active || _jetpack_physics_active)) {
    jetpack_fuel -= f.drain * dt;
    if (jetpack_fuel <= 0.0) {
      jetpack_fuel = 0.0;
      jetpack_active = false;
      // Keeps a held key from igniting again as soon as fuel returns.
      _jetpack_requires_release = true;
      _jetpack_activation_defer_remaining = 0;
      // Fuel that runs out during the deferral leaves no tail, because the mover was never given
      // thrust to prolong.
      _jetpack_exhaustion_tail_remaining =
          _jetpack_physics_active ? _jetpack_handoff_frames(JetpackBoundary::exhaustion) : 0;
    }
  }

  _refill_jetpack(f.max_fuel, f.refill, f.refill_delay, dt);
  if (!physics_at_start && _jetpack_physics_active) _note_jetpack_physics_started();
}

// Nothing refills while either view of thrust is on or too soon after damage. Combat packs may
// also need ground contact and a minimum idle time, depending on the profile; wading counts as
// ground.
void Player::_refill_jetpack(double max_fuel, double refill, double refill_delay, double dt) {
  if (jetpack_active || _jetpack_physics_active || jetpack_fuel >= max_fuel) return;
  if (wall_now(*this) - _last_damage_at < refill_delay) return;
  const FlightProfile& profile = profile_for(*this);
  if (combat_pack(jetpack_id) && profile.grounded_refill_only) {
    const bool on_ground = !airborne || wade;
    if (!on_ground || _jetpack_idle_seconds + REFILL_IDLE_EPSILON < profile.refill_idle_seconds) return;
  }
  jetpack_fuel = std::min(max_fuel, jetpack_fuel + refill * dt);
}

void Player::_note_jetpack_physics_started() {
  if (!last_jetpack_transition_debug || !last_jetpack_transition_debug->active) return;
  JetpackTransitionNote& note = *last_jetpack_transition_debug;
  // Only the first physics start is noted; later ones leave the record unchanged.
  if (note.physics_started_input_receive_sequence) return;
  note.physics_started_input_receive_sequence = _current_input_receive_sequence;
  note.physics_started_owner_sequence = _current_input_owner_sequence;
  note.physics_started_source_loop = _applied_input_source_loop;
  if (const TumbleforgeServer* owner = server()) note.physics_started_server_loop = owner->loop_count;
}

}  // namespace tf
