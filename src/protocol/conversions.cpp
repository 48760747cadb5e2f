/*
 * Maps doubles to fixed-point integers and back, and packs colours and ids. Encoders scale first,
 * then round, then clamp where the field is narrow, so the final cast stays in range. NaN encodes
 * as 0 throughout, but the rounding differs between functions and is not interchangeable.
 */
#include "protocol/conversions.h"

#include <algorithm>
#include <cmath>

#include "base/pyfmt.h"

namespace tf::protocol {

namespace {

constexpr std::uint16_t SIGN_BIT = 0x8000;
constexpr std::uint16_t MAGNITUDE_MASK = 0x7FFF;

// Infinity gives 0 here, not the nearer limit.
double held(double value, double low, double high) {
  if (!std::isfinite(value)) return 0.0;
  return std::clamp(value, low, high);
}

// The sign bit is set only for a nonzero magnitude, so -0.001 in 1/64 steps encodes as plain 0.
std::uint16_t sign_magnitude(double value, double magnitude) {
  const auto m = static_cast<std::uint16_t>(held(py_round(magnitude), 0.0, MAGNITUDE_MASK));
  return static_cast<std::uint16_t>(std::signbit(value) && m != 0 ? (m | SIGN_BIT) : m);
}

}  // namespace

Color unpack_color(std::uint32_t rgb) {
  return Color{static_cast<std::uint8_t>((rgb >> 16) & 0xFF), static_cast<std::uint8_t>((rgb >> 8) & 0xFF),
               static_cast<std::uint8_t>(rgb & 0xFF)};
}

std::uint32_t pack_color(Color color) {
  return (static_cast<std::uint32_t>(color.r) << 16) | (static_cast<std::uint32_t>(color.g) << 8) | color.b;
}

// Ids beyond 16 bits wrap: 70000 becomes 4464.
std::int16_t wire_entity_id(long long entity_id) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(static_cast<unsigned long long>(entity_id) & 0xFFFF));
}

// 1.5 gives 96; 2000 would be 128000 steps and is held to 65535.
std::uint16_t to_sixty_fourths_unsigned(double value) {
  return static_cast<std::uint16_t>(held(py_round(held(value * 64.0, -1e9, 1e9)), 0.0, 65535.0));
}

std::int16_t to_sixty_fourths_signed(double value) {
  return static_cast<std::int16_t>(held(py_round(held(value * 64.0, -1e9, 1e9)), -32768.0, 32767.0));
}

// 2.6 is 10.4 quarters and gives 10. Positive infinity gives 255.
std::uint8_t to_quarter_units(double amount) {
  if (std::isnan(amount)) return 0;
  return static_cast<std::uint8_t>(std::clamp(std::floor(amount * 4.0 + 0.5), 0.0, 255.0));
}

double wire_gravity(double gravity) {
  if (!std::isfinite(gravity)) return 0.0;
  return std::floor(gravity * 64.0 + 0.5) / 64.0;
}

// The limit stays below 2^53, where doubles still hold every whole number exactly.
long long tofixed(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<long long>(py_round(held(value * 256.0, -9e15, 9e15)));
}

// 0x8060 has magnitude 96 and the sign bit set, giving -1.5.
float decode_fixed16(std::uint16_t raw) {
  const float magnitude = static_cast<float>(raw & MAGNITUDE_MASK) / 64.0F;
  return (raw & SIGN_BIT) != 0 ? -magnitude : magnitude;
}

std::uint16_t encode_fixed16(double value) {
  if (!std::isfinite(value)) return 0;
  return sign_magnitude(value, std::fabs(value) * 64.0);
}

float decode_orient16(std::uint16_t raw) {
  const int m = raw & MAGNITUDE_MASK;
  // Magnitudes from 16384 carry |v| >= 1 offset by 8192; 8192..16383 never
  // come from the client and read on the plain scale.
  const float magnitude = static_cast<float>(m < 16384 ? m : m - 8192) / 8192.0F;
  return (raw & SIGN_BIT) != 0 ? -magnitude : magnitude;
}

// 1.5 encodes as 16384 + 4096 = 20480, which decodes as 12288 / 8192. Magnitudes saturate just
// below 3.
std::uint16_t encode_orient16(double value) {
  if (!std::isfinite(value)) return 0;
  const double a = std::fabs(value);
  return sign_magnitude(value, a < 1.0 ? a * 8192.0 : 16384.0 + (a - 1.0) * 8192.0);
}

}  // namespace tf::protocol
