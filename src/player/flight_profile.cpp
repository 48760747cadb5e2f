/*
 * Chooses the flight numbers for a connection or player, encodes them for the client and applies
 * them to movement. The block sent and the profile used in simulation come from the same lookup,
 * which keeps both sides on the same figures.
 */
#include "player/flight_profile.h"

#include <algorithm>
#include <cmath>

#include "base/pyfmt.h"
#include "player/player.h"
#include "protocol/byte_writer.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

// Fixed-point steps per unit: a drain of 7.5 is written as 480, and a gravity scale of 0.15625 at
// MOVER_SCALE as 160.
constexpr double FUEL_SCALE = 64.0;
constexpr double MOVER_SCALE = 1024.0;

constexpr std::uint8_t FLAG_GROUNDED_REFILL_ONLY = 0x01;
constexpr std::uint8_t FLAG_DESCENDING_PARACHUTE_ONLY = 0x02;
constexpr std::uint8_t FLAG_CANOPY_FREE_FALL_FLOOR = 0x04;  // version 2 only

// value x scale, halves to even, held to the unsigned 16-bit field.
std::uint16_t scaled(double value, double scale) {
  const double steps = value * scale;
  // Tested before the cast, since converting NaN to an integer is undefined.
  if (!std::isfinite(steps)) return 0;
  return static_cast<std::uint16_t>(std::clamp(py_round(steps), 0.0, 65535.0));
}

}  // namespace

std::vector<std::uint8_t> FlightProfile::encode() const {
  const bool v2 = version >= 2;
  // The write order below is the block's layout: 5 bytes of magic, 1 of flags, 2 of idle time, 6
  // of drain and 6 of refill make 20; version 2 adds two 2-byte fields.
  protocol::ByteWriter writer(v2 ? PROFILE_BLOCK_V2_BYTES : PROFILE_BLOCK_V1_BYTES);
  writer.write(v2 ? PROFILE_MAGIC_V2 : PROFILE_MAGIC);
  std::uint8_t flags = 0;
  if (grounded_refill_only) flags |= FLAG_GROUNDED_REFILL_ONLY;
  if (descending_parachute_only) flags |= FLAG_DESCENDING_PARACHUTE_ONLY;
  if (v2 && canopy_free_fall_floor) flags |= FLAG_CANOPY_FREE_FALL_FLOOR;
  writer.write_byte(flags);
  writer.write_uint16(scaled(refill_idle_seconds, FUEL_SCALE));
  for (const double value : drain) writer.write_uint16(scaled(value, FUEL_SCALE));
  for (const double value : refill) writer.write_uint16(scaled(value, FUEL_SCALE));
  if (v2) {
    writer.write_uint16(scaled(engineer_flight_accel, MOVER_SCALE));
    writer.write_uint16(scaled(canopy_gravity_scale, MOVER_SCALE));
  }
  return std::move(writer).get_data();
}

const FlightProfile& profile_for_capability(int version) {
  if (version >= 2) return BALANCED_FLIGHT_V2;
  if (version == 1) return BALANCED_FLIGHT;
  return RETAIL_FLIGHT;
}

const FlightProfile& profile_for_connection(const Connection* connection) {
  // The capable flag outranks the version number: without it flight_capability is not read.
  if (connection == nullptr || !connection->flight_profile_capable) return RETAIL_FLIGHT;
  return profile_for_capability(connection->flight_capability);
}

const FlightProfile& profile_for(const Player& player) {
  if (player.is_bot) return RETAIL_FLIGHT;
  return profile_for_connection(player.connection);
}

std::vector<std::uint8_t> initial_info_trailer(const Connection& connection) {
  if (!connection.flight_profile_capable) return {};
  return profile_for_connection(&connection).encode();
}

void apply_mover_tuning(voxel::Player& mover, const FlightProfile& profile) {
  mover.set_engineer_flight_accel(profile.engineer_flight_accel);
  mover.set_parachute_gravity_scale(profile.canopy_gravity_scale);
  mover.parachute_free_fall_floor = profile.canopy_free_fall_floor;
}

double canopy_vz_step(double vz, double dt, double gravity, const FlightProfile& profile) {
  const double s = profile.canopy_gravity_scale;
  const double canopy = (vz + dt * gravity * s) / (1.0 + dt);
  if (!profile.canopy_free_fall_floor) return canopy;
  // The speed at which the canopy formula settles, as vz = s * gravity maps to itself.
  const double terminal = s * gravity;
  const double free_fall = (vz + dt * gravity) / (1.0 + dt);
  // Speeds are positive downward, so max picks the faster fall. With gravity 32, scale 0.15625 and
  // dt 0.25, a body at rest gets 5 (canopy 1, free fall 6.4, terminal 5), while one falling at 20
  // is slowed to 17.
  return std::max(canopy, std::min(free_fall, terminal));
}

}  // namespace tf
