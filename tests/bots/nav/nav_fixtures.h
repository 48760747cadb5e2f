#pragma once

// Hand-made VXL column streams and column masks for the navigation tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "bots/nav/compact_vxl.h"

namespace tf::bots::test {

struct Span {
  int length;  // in 4-byte words, header included; 0 for the last span
  int top_start;
  int top_end;
  int air_start;
  std::vector<std::uint32_t> colors;  // top run, then bottom colours
};

inline void append_vxl_column(Bytes& out, const std::vector<Span>& spans) {
  for (const Span& s : spans) {
    for (int b : {s.length, s.top_start, s.top_end, s.air_start}) out.push_back(static_cast<std::uint8_t>(b));
    for (std::uint32_t c : s.colors)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
  }
}

// edge x edge columns, all alike except the one at file index `special_index`.
inline Bytes square_vxl(int edge, const std::vector<Span>& column, int special_index = -1,
                        const std::vector<Span>& special = {}) {
  Bytes out;
  for (int i = 0; i < edge * edge; ++i) append_vxl_column(out, i == special_index ? special : column);
  return out;
}

constexpr std::uint32_t STONE = 0x7F808080;

// A mask with the given cells solid.
inline ColumnMask mask_of(std::initializer_list<int> solid) {
  ColumnMask mask;
  for (int z : solid) mask.set(z);
  return mask;
}

// Ground whose top is at z, solid down to the sea bed.
inline ColumnMask ground_at(int z) {
  ColumnMask mask;
  mask.set_range(z, MAP_HEIGHT);
  return mask;
}

// A width x height grid of open water, to draw land on.
struct MaskGrid {
  int width;
  int height;
  std::vector<ColumnMask> masks;
  MaskGrid(int w, int h)
      : width(w), height(h), masks(static_cast<std::size_t>(w * h), ColumnMask::sea_bed()) {}
  ColumnMask& at(int x, int y) { return masks[static_cast<std::size_t>(y * width + x)]; }
};

}  // namespace tf::bots::test
