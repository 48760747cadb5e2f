#pragma once

// A synthetic retail installation for the map-creator tests: the nine editor
// baseplates as small generated maps with their metadata, and tiny
// construct models, below ugc/maps and ugc/kv6 of a temporary root.

#include <filesystem>
#include <string>

#include "constructs/prefab_models.h"
#include "creator/ugc_assets.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::test {

inline constexpr std::string_view SYNTHETIC_BASEPLATE_METADATA =
    "skybox_name = 'clear_day.txt'\nground_colors = [(10, 20, 30, 255), (40, 50, 60, 255)]\n";

inline void write_baseplates(const TempRoot& root, const std::string& relative_root) {
  voxel::MapGenOptions options;
  options.edge = 16;
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::small, options);
  for (const TerrainSpec& terrain : ugc_terrains()) {
    const std::string stem(terrain.stem);
    root.write(relative_root + "/ugc/maps/" + stem + ".vxl", std::string(map.begin(), map.end()));
    root.write(relative_root + "/ugc/maps/" + stem + ".txt", std::string(SYNTHETIC_BASEPLATE_METADATA));
  }
}

inline void write_models(const TempRoot& root, const std::string& relative_root, int count) {
  const auto bytes = voxel::write_kv6(1, 1, 1, box_points(1, 1, 1));
  const std::string model(bytes.begin(), bytes.end());
  for (int i = 0; i < count; ++i) {
    root.write(relative_root + "/ugc/kv6/model_" + std::to_string(i) + ".kv6", model);
  }
}

// A complete installation at root / relative_root.
inline std::filesystem::path write_retail_tree(const TempRoot& root, const std::string& relative_root = "retail",
                                               int models = 400) {
  write_baseplates(root, relative_root);
  write_models(root, relative_root, models);
  return root / relative_root;
}

}  // namespace tf::test
