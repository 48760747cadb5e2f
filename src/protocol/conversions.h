#pragma once

// Number and colour conversions every packet field relies on.

#include <cstddef>
#include <cstdint>

namespace tf::protocol {

// Longest name a CreatePlayer carries, in UTF-8 bytes.
inline constexpr std::size_t CREATE_PLAYER_NAME_MAX_BYTES = 15;

struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

Color unpack_color(std::uint32_t rgb);
std::uint32_t pack_color(Color color);

// Entity ids are unsigned 16-bit inside the server and signed on the wire:
// 40000 goes out as -25536.
std::int16_t wire_entity_id(long long entity_id);

// A value in 1/64 steps, rounded half to even; non-finite values give 0 and
// the result is held to the 16-bit range of the field (unsigned or signed).
std::uint16_t to_sixty_fourths_unsigned(double value);
std::int16_t to_sixty_fourths_signed(double value);
inline double from_sixty_fourths(long long steps) {
  return static_cast<double>(steps) / 64.0;
}

// Damage amounts travel as one byte of quarter units, rounded to nearest
// (floor(x x 4 + 0.5)) and held to 0..255; NaN gives 0.
std::uint8_t to_quarter_units(double amount);
inline float from_quarter_units(std::uint8_t quarters) {
  return static_cast<float>(quarters) / 4.0F;
}
// The most one Damage packet carries: a larger amount is split or held to it,
// on the server and in the packet alike, so both apply the same value.
inline constexpr std::uint8_t DAMAGE_PACKET_MAX_QUARTERS = 127;

// Gravity as the client takes it: floor(g x 64 + 0.5) / 64.
double wire_gravity(double gravity);

// Signed 8.8 fixed point.
long long tofixed(double value);
inline double fromfixed(long long value) {
  return static_cast<double>(value) / 256.0;
}

// 16-bit sign-magnitude values of the client's own layouts.
float decode_fixed16(std::uint16_t raw);
std::uint16_t encode_fixed16(double value);
float decode_orient16(std::uint16_t raw);
std::uint16_t encode_orient16(double value);

}  // namespace tf::protocol
