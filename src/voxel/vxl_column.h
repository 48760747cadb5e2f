#pragma once

// One parsed column of a map file, for the readers inside the voxel library.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "voxel/vxl_format.h"

namespace tf::voxel {

struct SpanView {
  RawSpan header;
  const std::uint8_t* top = nullptr;     // top-run colour words
  int bottom_count = 0;                  // colours above the next span's air start
  const std::uint8_t* bottom = nullptr;  // bottom colour words
  int bottom_end = 0;                    // the next span's air start (exclusive end of the solid run)
};

// Parses and validates the column at `offset` (file z, no shift) into
// `spans`; returns the offset just past it. Throws VxlError.
std::size_t parse_column(ByteSpan bytes, std::size_t offset, std::vector<SpanView>& spans);

}  // namespace tf::voxel
