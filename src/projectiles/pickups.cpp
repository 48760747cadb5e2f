/*
 * Starts and ends the carrying of an objective. The state lives in the player's pickup_id,
 * pickup_burdensome and pickup_state, and a set pickup_id is what marks a carrier.
 * broadcast_pickup fills the three and broadcast_drop clears them; both then bring the mover's
 * burden in line and tell the clients. A drop goes through sanitize_drop first, and a refusal
 * leaves the player untouched.
 */
#include "projectiles/pickups.h"

#include <cmath>
#include <utility>

#include "core/server.h"
#include "gamedata/constants.h"
#include "player/player.h"
#include "protocol/packets_player.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

bool pickup_vec_finite(const PickupVec& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

protocol::Vec3 pickup_wire_vec(const PickupVec& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

}  // namespace

bool is_pickup_type(int pickup_id) {
  return pickup_id == BOMB_PICKUP_ID || pickup_id == DIAMOND_PICKUP_ID || pickup_id == INTEL_PICKUP_ID;
}

double pickup_throw_speed(int pickup_id) {
  switch (pickup_id) {
    case BOMB_PICKUP_ID:
      return constants().get_float_or("BOMB_THROW_SPEED", 10.0);
    case DIAMOND_PICKUP_ID:
      return constants().get_float_or("DIAMOND_THROW_SPEED", 15.0);
    default:
      // Intel and any unlisted id share this limit.
      return constants().get_float_or("INTEL_THROW_SPEED", 15.0);
  }
}

// Has to be called after each change of pickup_burdensome, since the mover holds its own copy.
// Without a world object it does nothing.
void _set_native_burden(Player& player) {
  if (player._world_object) player._world_object->input.burdened = player.pickup_burdensome;
}

bool broadcast_pickup(TumbleforgeServer& server, Player& player, int pickup_id, bool burdensome,
                      std::optional<int> state) {
  // A carrier cannot take a second objective; the first must be dropped before.
  if (!is_pickup_type(pickup_id) || player.pickup_id) return false;
  player.pickup_id = pickup_id;
  player.pickup_burdensome = burdensome;
  player.pickup_state = state;
  _set_native_burden(player);
  protocol::PickPickup packet;
  packet.player_id = static_cast<std::uint8_t>(player.id & 0xFF);
  packet.pickup_id = static_cast<std::uint8_t>(pickup_id);
  packet.burdensome = burdensome;
  server.broadcast(packet.generate(), nullptr, true);
  return true;
}

std::optional<std::pair<PickupVec, PickupVec>> sanitize_drop(const Player& player, int pickup_id,
                                                             const PickupVec& position,
                                                             const PickupVec& velocity) {
  // Checked before the distance, because a NaN compares false and would slip past the reach test.
  if (!pickup_vec_finite(position) || !pickup_vec_finite(velocity)) return std::nullopt;
  const double dx = position[0] - player.x;
  const double dy = position[1] - player.y;
  const double dz = position[2] - player.z;
  // Compares squares to avoid a root. The reach is 5, so an offset of (3, 4, 0) gives 25 and
  // passes, while (3, 4, 1) gives 26 and is refused.
  if (dx * dx + dy * dy + dz * dz > PICKUP_DROP_REACH * PICKUP_DROP_REACH) return std::nullopt;
  PickupVec capped = velocity;
  const double speed =
      std::sqrt(velocity[0] * velocity[0] + velocity[1] * velocity[1] + velocity[2] * velocity[2]);
  const double limit = pickup_throw_speed(pickup_id);
  // Keeps the direction: at a limit of 15, (30, 0, 0) is scaled by 0.5. The second condition
  // prevents a division by almost zero if the limit is configured as 0.
  if (speed > limit && speed > 1e-6) {
    const double scale = limit / speed;
    capped = {velocity[0] * scale, velocity[1] * scale, velocity[2] * scale};
  }
  return std::pair{position, capped};
}

std::optional<PickupDrop> broadcast_drop(TumbleforgeServer& server, Player& player, const PickupVec& position,
                                         const PickupVec& velocity) {
  if (!player.pickup_id || !is_pickup_type(*player.pickup_id)) return std::nullopt;
  // Copied out because the player's field is reset before the function ends.
  const int pickup_id = *player.pickup_id;
  const auto cleaned = sanitize_drop(player, pickup_id, position, velocity);
  if (!cleaned) return std::nullopt;
  protocol::DropPickup packet;
  packet.loop_count = static_cast<std::int32_t>(server.loop_count);
  packet.player_id = static_cast<std::uint8_t>(player.id & 0xFF);
  packet.pickup_id = static_cast<std::uint8_t>(pickup_id);
  packet.position = pickup_wire_vec(cleaned->first);
  packet.velocity = pickup_wire_vec(cleaned->second);
  server.broadcast(packet.generate(), nullptr, true);
  // Built before the resets below, while pickup_state is still there to read; a missing state
  // becomes 0.
  PickupDrop drop{pickup_id, player.pickup_state.value_or(0), cleaned->first, cleaned->second};
  player.pickup_id.reset();
  player.pickup_state.reset();
  player.pickup_burdensome = false;
  _set_native_burden(player);
  return drop;
}

}  // namespace tf
