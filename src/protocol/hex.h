#pragma once

// Hexadecimal forms of packet bytes for trace lines.

#include <cstdint>
#include <span>
#include <string>

namespace tf::protocol {

// "04 0A FF": upper-case pairs separated by blanks.
std::string hex_upper_spaced(std::span<const std::uint8_t> bytes);
// "040aff": lower-case pairs, no separator.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace tf::protocol
