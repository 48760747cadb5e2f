#pragma once

// One player's row of the world-update snapshot, its three packed flag bytes,
// and the diagnostic note replication leaves after queuing a jetpack
// transition row to the owner.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tf {

// Input byte.
inline constexpr std::uint8_t INPUT_FLAG_UP = 0x01;
inline constexpr std::uint8_t INPUT_FLAG_DOWN = 0x02;
inline constexpr std::uint8_t INPUT_FLAG_LEFT = 0x04;
inline constexpr std::uint8_t INPUT_FLAG_RIGHT = 0x08;
inline constexpr std::uint8_t INPUT_FLAG_JUMP = 0x10;
inline constexpr std::uint8_t INPUT_FLAG_CROUCH = 0x20;
inline constexpr std::uint8_t INPUT_FLAG_SNEAK = 0x40;
inline constexpr std::uint8_t INPUT_FLAG_SPRINT = 0x80;

// Action byte.
inline constexpr std::uint8_t ACTION_FLAG_PRIMARY_FIRE = 0x01;
inline constexpr std::uint8_t ACTION_FLAG_SECONDARY_FIRE = 0x02;
inline constexpr std::uint8_t ACTION_FLAG_JETPACK = 0x04;
inline constexpr std::uint8_t ACTION_FLAG_JETPACK2 = 0x08;  // only together with ACTION_FLAG_JETPACK
inline constexpr std::uint8_t ACTION_FLAG_DISPLAY_WEAPON = 0x10;
inline constexpr std::uint8_t ACTION_FLAG_ON_FIRE = 0x20;
inline constexpr std::uint8_t ACTION_FLAG_ZOOM = 0x40;
inline constexpr std::uint8_t ACTION_FLAG_WEAPON_DEPLOYED = 0x80;

// State byte; the upper four bits are always clear.
inline constexpr std::uint8_t STATE_FLAG_PARACHUTE = 0x01;
inline constexpr std::uint8_t STATE_FLAG_DISGUISED = 0x02;
inline constexpr std::uint8_t STATE_FLAG_BUILDER_HOVER = 0x04;
inline constexpr std::uint8_t STATE_FLAG_TOUCHING_GOO = 0x08;

inline constexpr int NO_PICKUP_ID = 255;

// The 14 values of a row, in wire order.
struct WorldUpdateRow {
  std::array<double, 3> position{};
  std::array<double, 3> orientation{};
  std::array<double, 3> velocity{};
  int ping = 0;  // replication puts the recipient's ping here
  long long wu_ack_loop = 0;
  int health = 0;
  std::uint8_t input_flags = 0;
  std::uint8_t action_flags = 0;
  std::uint8_t state_flags = 0;
  int tool = 0;  // replication writes 255 in the owner's own row
  int pickup_id = NO_PICKUP_ID;
  double jetpack_fuel = 0.0;
  double spawn_protection = 0.0;  // seconds left
  double reserved = 0.0;

  static constexpr std::size_t FIELD_COUNT = 14;
};

// What was true when a jetpack transition row was queued to its owner, and,
// once applied thrust follows, when the physics started.
struct JetpackTransitionNote {
  bool active = false;
  long long stamp = 0;
  long long sent_input_receive_sequence = 0;
  std::optional<long long> sent_owner_sequence;
  std::size_t buffered_input_count = 0;
  long long server_loop = 0;
  std::optional<long long> physics_started_input_receive_sequence;
  std::optional<long long> physics_started_owner_sequence;
  std::optional<long long> physics_started_source_loop;
  std::optional<long long> physics_started_server_loop;
};

}  // namespace tf
