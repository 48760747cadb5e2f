#pragma once

// A world manager over a temporary maps folder, for the world tests.

#include <map>
#include <string>

#include "runtime/config.h"
#include "support/harness.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::test {

// Generated map files, made once per test program.
inline const voxel::Bytes& map_file(voxel::MapKind kind) {
  static std::map<voxel::MapKind, voxel::Bytes> files;
  auto it = files.find(kind);
  if (it == files.end()) it = files.emplace(kind, voxel::generate_map_file(kind)).first;
  return it->second;
}

inline std::string as_text(const voxel::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct WorldFixture {
  TempRoot root;
  ServerConfig config;

  WorldFixture() { config.maps_path = (root.path() / "maps").string(); }

  std::filesystem::path put_map(const std::string& file_name, const voxel::Bytes& bytes) const {
    return root.write("maps/" + file_name, as_text(bytes));
  }
};

}  // namespace tf::test
