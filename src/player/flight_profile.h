#pragma once

// The negotiated flight profile: the fuel and canopy numbers a client that
// announced the flight capability on its join ticket is told about (a block
// right behind InitialInfo) and is then simulated with. Stock clients, bots
// and connection-less players keep the retail numbers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tf {

class Connection;
class Player;

namespace voxel {
class Player;
}  // namespace voxel

inline constexpr double RETAIL_ENGINEER_FLIGHT_ACCEL = 0.1;
inline constexpr double RETAIL_CANOPY_GRAVITY_SCALE = 0.05;

// "TFCF" and the version byte, behind the ticket bytes of packet 105.
inline constexpr std::array<std::uint8_t, 5> CAPABILITY = {'T', 'F', 'C', 'F', 1};
inline constexpr std::array<std::uint8_t, 5> CAPABILITY_V2 = {'T', 'F', 'C', 'F', 2};
// "TFFP" and the block layout, at the start of the profile block.
inline constexpr std::array<std::uint8_t, 5> PROFILE_MAGIC = {'T', 'F', 'F', 'P', 1};
inline constexpr std::array<std::uint8_t, 5> PROFILE_MAGIC_V2 = {'T', 'F', 'F', 'P', 2};

inline constexpr std::size_t PROFILE_BLOCK_V1_BYTES = 20;
inline constexpr std::size_t PROFILE_BLOCK_V2_BYTES = 24;

struct FlightProfile {
  // Per combat pack, in the order JETPACK_NORMAL (66), JETPACK2 (67), JETPACK_ENGINEER (68);
  // fuel units of a 100-unit tank per second.
  std::array<double, 3> drain{75.0, 17.0, 18.0};
  std::array<double, 3> refill{10.0, 9.0, 3.0};
  bool grounded_refill_only = false;
  double refill_idle_seconds = 0.0;
  bool descending_parachute_only = false;
  int version = 1;  // layout of the profile block: 1, or 2 and above
  double engineer_flight_accel = RETAIL_ENGINEER_FLIGHT_ACCEL;
  double canopy_gravity_scale = RETAIL_CANOPY_GRAVITY_SCALE;
  bool canopy_free_fall_floor = false;

  // The profile block: 20 bytes for version 1, 24 for version 2.
  std::vector<std::uint8_t> encode() const;

  friend bool operator==(const FlightProfile&, const FlightProfile&) = default;
};

inline constexpr FlightProfile RETAIL_FLIGHT{};

inline constexpr FlightProfile BALANCED_FLIGHT{
    .drain = {30.0, 9.0, 7.5},
    .refill = {20.0, 20.0, 20.0},
    .grounded_refill_only = true,
    .refill_idle_seconds = 1.0,
    .descending_parachute_only = true,
    .version = 1,
};

inline constexpr FlightProfile BALANCED_FLIGHT_V2{
    .drain = {30.0, 9.0, 7.5},
    .refill = {20.0, 20.0, 20.0},
    .grounded_refill_only = true,
    .refill_idle_seconds = 1.0,
    .descending_parachute_only = true,
    .version = 2,
    .engineer_flight_accel = 0.25,
    .canopy_gravity_scale = 0.15625,
    .canopy_free_fall_floor = true,
};

// 2 and above: BALANCED_FLIGHT_V2; 1: BALANCED_FLIGHT; anything else: RETAIL_FLIGHT.
const FlightProfile& profile_for_capability(int version);

// The profile a connection negotiated with its ticket; RETAIL_FLIGHT for a
// connection that is not flight-capable (and for none).
const FlightProfile& profile_for_connection(const Connection* connection);

// The profile of the player's connection; bots and detached players always
// run RETAIL_FLIGHT.
const FlightProfile& profile_for(const Player& player);

// The block to append to InitialInfo for this connection: empty unless it
// negotiated a profile.
std::vector<std::uint8_t> initial_info_trailer(const Connection& connection);

// Writes the three mover tunings of the profile onto one mover.
void apply_mover_tuning(voxel::Player& mover, const FlightProfile& profile);

// Vertical speed (positive downward) after one canopy frame of dt seconds.
double canopy_vz_step(double vz, double dt, double gravity, const FlightProfile& profile);

}  // namespace tf
