#pragma once

// Entry logic of the VXL fuzz target: the map readers must refuse bad bytes
// with VxlError and never read out of bounds, and a map they accept must
// write back to bytes that load to the same map. Inputs are small square maps
// (the loader centres them); only those are loaded and written back, and only
// their own columns, so a run costs microseconds rather than a whole 512 x 512
// map. The libFuzzer target and the corpus test in tests/voxel call the same
// function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "voxel/vxl.h"

namespace tf::fuzz {

inline void vxl_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// The largest map edge the round trip loads; a bigger map walks no parser
// path a small one does not.
inline constexpr int FUZZ_MAX_EDGE = 16;

inline void fuzz_vxl(const std::uint8_t* data, std::size_t size) {
  const voxel::ByteSpan input(data, size);
  int edge = 0;
  try {
    const voxel::RawVxlSize raw = voxel::raw_vxl_size(input);
    vxl_check(raw.columns <= voxel::MAP_COLUMNS, "more columns than the map holds");
    vxl_check(raw.highest_z <= 255, "a z beyond a byte");
    edge = voxel::square_map_edge(raw.columns);
  } catch (const voxel::VxlError&) {
  }
  try {
    for (const auto& marker : voxel::find_marker_voxels(input))
      vxl_check(voxel::in_map(marker.x, marker.y, 0), "marker outside the map");
  } catch (const voxel::VxlError&) {
  }
  if (edge > FUZZ_MAX_EDGE) return;
  try {
    const voxel::VXL map = voxel::VXL::from_bytes(input);
    vxl_check(edge > 0, "a map of no square edge loaded");
    const voxel::Bytes written = map.generate_vxl(0, edge);
    const voxel::VXL again = voxel::VXL::from_bytes(written);
    vxl_check(again.z_shift() == 0, "a written map loads at another depth");
    vxl_check(again.generate_vxl(0, edge) == written, "a written map does not load back to itself");
  } catch (const voxel::VxlError&) {
  }
}

}  // namespace tf::fuzz
