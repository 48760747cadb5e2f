#pragma once

// Construct models made for the tests: boxes of voxels written as KV6 files
// into a prefab folder, and the registry installed over that folder.

#include <filesystem>
#include <string>
#include <vector>

#include "constructs/prefab_registry.h"
#include "support/harness.h"
#include "voxel/kv6.h"

namespace tf::test {

// A solid box of sx x sy x sz voxels, all of one colour.
inline std::vector<voxel::Kv6Point> box_points(int sx, int sy, int sz, std::uint8_t r = 40,
                                               std::uint8_t g = 80, std::uint8_t b = 120) {
  std::vector<voxel::Kv6Point> points;
  for (int x = 0; x < sx; ++x)
    for (int y = 0; y < sy; ++y)
      for (int z = 0; z < sz; ++z) points.push_back({x, y, z, r, g, b});
  return points;
}

inline std::filesystem::path write_model(const TempRoot& root, const std::string& relative, int sx, int sy,
                                         int sz, std::vector<voxel::Kv6Point> points) {
  const auto bytes = voxel::write_kv6(sx, sy, sz, std::move(points));
  return root.write(relative, std::string(bytes.begin(), bytes.end()));
}

inline std::filesystem::path write_box(const TempRoot& root, const std::string& relative, int sx, int sy,
                                       int sz) {
  return write_model(root, relative, sx, sy, sz, box_points(sx, sy, sz));
}

}  // namespace tf::test
