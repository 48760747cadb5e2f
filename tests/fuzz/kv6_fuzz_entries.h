#pragma once

// Entry logic of the KV6 fuzz target: the model reader must refuse bad bytes
// with Kv6Error and never read out of bounds, and a model it accepts must
// write back to bytes that read to the same voxels. The libFuzzer target and
// the corpus test in tests/voxel call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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
  // Several records may name one cell; the writer keeps one of each, so
  // only models without repeats must come back unchanged.
  try {
    const auto written = voxel::write_kv6(model.xsiz, model.ysiz, model.zsiz, model.get_points(), model.xpiv,
                                          model.ypiv, model.zpiv);
    const voxel::KV6 again = voxel::KV6::from_bytes(written);
    kv6_check(again.block_count() <= model.block_count(), "a written model grew");
    if (again.block_count() == model.block_count())
      kv6_check(again.get_points() == model.get_points(), "a written model reads back to other voxels");
  } catch (const voxel::Kv6Error&) {
    kv6_check(false, "an accepted model could not be written back");
  }
}

}  // namespace tf::fuzz
