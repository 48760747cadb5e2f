#pragma once

// Entry logic of the worker's VXL decoder fuzz target: bad bytes are refused
// with std::invalid_argument, nothing is read out of bounds, and an accepted
// map holds only voxels 0..239 with the sea bed under every column. The
// libFuzzer target and the corpus test in tests/bots/nav call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "bots/nav/compact_vxl.h"

namespace tf::fuzz {

inline void compact_vxl_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_compact_vxl(const std::uint8_t* data, std::size_t size) {
  try {
    const bots::CompactVoxelMap map(bots::ByteView(data, size));
    compact_vxl_check(map.source_z_shift() >= 0 && map.source_z_shift() <= bots::FLOOR_BIT,
                      "shift out of range");
    for (const bots::ColumnMask& mask : map.iter_column_masks()) {
      compact_vxl_check((mask.words[3] >> 48) == 0, "a bit past the sea bed");
      compact_vxl_check(mask.lowest() <= bots::MAP_HEIGHT, "a surface below the map");
    }
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace tf::fuzz
