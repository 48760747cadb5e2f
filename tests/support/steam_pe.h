#pragma once

// Synthetic PE headers and the Steam bridge stand-in for the Steam tests.

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/harness.h"

namespace tf::test {

// A file with a DOS header whose PE header (at offset 64) names `machine`.
inline std::string synthetic_pe(std::uint16_t machine) {
  std::string bytes(64, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[60] = 64;
  bytes += std::string("PE\0\0", 4);
  bytes += static_cast<char>(machine & 0xFF);
  bytes += static_cast<char>(machine >> 8);
  bytes += std::string(18, '\0');
  return bytes;
}

}  // namespace tf::test
