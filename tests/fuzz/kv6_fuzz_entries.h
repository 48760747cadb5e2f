#pragma once

// Entry logic of the KV6 fuzz target: the model reader must refuse bad bytes
// with Kv6Error and never read out of bounds, and a model it accepts must
// write back to bytes that read to the same voxels, one per cell in cell
// order. The libFuzzer target and the corpus test in tests/voxel call the
// same function.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "voxel/kv6.h"

namespace tf::fuzz {

inline void kv6_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_kv6(const std::uint8_t* data, std::size_t size) {
  voxel::KV6 model;
  try {
    model = voxel::KV6::from_bytes(std::span<const std::uint8_t>(data, size));
  } catch (const voxel::Kv6Error&) {
    return;
  }
  kv6_check(model.block_count() <= size / 8, "more voxels than the bytes could hold");
  for (const voxel::Kv6Point& p : model.get_points()) {
    kv6_check(p.x >= 0 && p.x < model.xsiz && p.y >= 0 && p.y < model.ysiz && p.z >= 0 && p.z < model.zsiz,
              "a voxel outside the model");
  }
  // The file lists a column's voxels in any z order and may name one cell
  // more than once; the writer keeps the first voxel of each cell and writes
  // them in cell order (x, y, then z), so the model reads back as exactly that.
  std::vector<voxel::Kv6Point> expected = model.get_points();
  const auto cell_order = [](const voxel::Kv6Point& a, const voxel::Kv6Point& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  };
  std::stable_sort(expected.begin(), expected.end(), cell_order);
  expected.erase(std::unique(expected.begin(), expected.end(),
                             [](const voxel::Kv6Point& a, const voxel::Kv6Point& b) {
                               return a.x == b.x && a.y == b.y && a.z == b.z;
                             }),
                 expected.end());
  try {
    const auto written = voxel::write_kv6(model.xsiz, model.ysiz, model.zsiz, model.get_points(), model.xpiv,
                                          model.ypiv, model.zpiv);
    const voxel::KV6 again = voxel::KV6::from_bytes(written);
    kv6_check(again.get_points() == expected, "a written model reads back to other voxels");
  } catch (const voxel::Kv6Error&) {
    kv6_check(false, "an accepted model could not be written back");
  }
}

}  // namespace tf::fuzz
