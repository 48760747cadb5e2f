#pragma once

// Hand-made VXL bytes for the voxel tests.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "voxel/vxl.h"

namespace tf::voxel::test {

struct SpanSpec {
  int length;  // 0 for the last span
  int top_start;
  int top_end;
  int air_start;
  std::vector<std::uint32_t> colors;  // top run, then bottom colours
};

inline void append_column(Bytes& out, const std::vector<SpanSpec>& spans) {
  for (const SpanSpec& s : spans) {
    out.push_back(static_cast<std::uint8_t>(s.length));
    out.push_back(static_cast<std::uint8_t>(s.top_start));
    out.push_back(static_cast<std::uint8_t>(s.top_end));
    out.push_back(static_cast<std::uint8_t>(s.air_start));
    for (std::uint32_t c : s.colors) append_u32le(out, c);
  }
}

// A square file of `edge` x `edge` columns, each the same column, except the
// columns listed in `special` (index in file order -> spans).
inline Bytes uniform_file(int edge, const std::vector<SpanSpec>& column,
                          std::initializer_list<std::pair<int, std::vector<SpanSpec>>> special = {}) {
  Bytes out;
  for (int i = 0; i < edge * edge; ++i) {
    const std::vector<SpanSpec>* spans = &column;
    for (const auto& [index, other] : special)
      if (index == i) spans = &other;
    append_column(out, *spans);
  }
  return out;
}

}  // namespace tf::voxel::test
