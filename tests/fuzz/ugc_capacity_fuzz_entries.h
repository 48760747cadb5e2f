#pragma once

// Entry logic of the capacity-model fuzz target: the map-creator's column
// reader must refuse bad bytes with UGCValueError and never read out of
// bounds, and the masks it accepts count consistently. The libFuzzer target
// and the corpus test in tests/creator call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "creator/ugc_assets.h"
#include "creator/ugc_capacity.h"

namespace tf::fuzz {

inline void ugc_capacity_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_ugc_capacity(const std::uint8_t* data, std::size_t size) {
  std::vector<UGCColumnMask> masks;
  try {
    masks = parse_column_masks(std::span<const std::uint8_t>(data, size));
  } catch (const UGCValueError&) {
    return;
  }
  ugc_capacity_check(masks.size() == 512u * 512u, "not one mask per column");
  long long bits = 0;
  for (const UGCColumnMask& mask : masks) {
    for (std::size_t z = UGCCapacity::GRID_Z; z < mask.size(); ++z) ugc_capacity_check(!mask.test(z), "a level below 239");
    bits += static_cast<long long>(mask.count());
  }
  const UGCCapacity capacity(std::move(masks));
  ugc_capacity_check(capacity.solid_count() == bits, "solid count differs from the masks");
  ugc_capacity_check(capacity.chunk_count() <= UGCCapacity::CHUNK_COUNT, "more chunks than the grid");
}

}  // namespace tf::fuzz
