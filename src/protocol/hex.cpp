/*
 * Turns bytes into text two digits at a time, the public functions differing only in digit table
 * and separator.
 */
#include "protocol/hex.h"

namespace tf::protocol {

namespace {

std::string hex(std::span<const std::uint8_t> bytes, const char* digits, bool spaced) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const std::uint8_t b : bytes) {
    if (spaced && !out.empty()) out += ' ';
    // High nibble first: 0x0A gives 0, then A.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string hex_upper_spaced(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789ABCDEF", true);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return hex(bytes, "0123456789abcdef", false);
}

}  // namespace tf::protocol
