#pragma once

// The server's map object: the voxel map plus what its load learned. It
// records the vertical shift the loader applied to the file and takes the
// light-marker voxels out of the collision map, remembering where they were
// and which light-colour family each belongs to; clients take out the same
// voxels, so both sides agree on every cell.

#include <filesystem>
#include <string>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

class Abandonment;

struct RetailMarker {
  int x = 0;
  int y = 0;
  int z = 0;  // world z
  int family = 0;  // 0 green, 1 blue
  bool operator==(const RetailMarker&) const = default;
};

class ServerVXL : public voxel::VXL {
 public:
  static constexpr int MAP_EDGE = voxel::MAP_EDGE;
  static constexpr int MAP_HEIGHT = voxel::MAP_HEIGHT;
  static constexpr int EMPTY_MAP_TOP = voxel::EMPTY_MAP_TOP;

  // An empty map: bed only, shift 0, no markers.
  ServerVXL() = default;

  // Loads map bytes; `source_name` is what the shift log line names (a path,
  // or "<bytes>"). Throws voxel::VxlError for bytes the loader refuses, and
  // JobAbandoned once a `job` given is given up.
  static ServerVXL from_bytes(voxel::ByteSpan bytes, const std::string& source_name = "<bytes>",
                              Abandonment* job = nullptr);
  // Reads and loads a file; throws voxel::VxlError or std::runtime_error.
  static ServerVXL load_file(const std::filesystem::path& path);

  int source_z_shift() const { return source_z_shift_; }
  const std::vector<RetailMarker>& retail_marker_families() const { return markers_; }
  std::vector<voxel::Cell> retail_marker_positions() const;

 private:
  explicit ServerVXL(voxel::VXL&& map) : voxel::VXL(std::move(map)) {}

  int source_z_shift_ = 0;
  std::vector<RetailMarker> markers_;
};

// The whole file's bytes; throws std::runtime_error naming the path when it
// cannot be read, and JobAbandoned once a `job` given is given up.
voxel::Bytes read_file_bytes(const std::filesystem::path& path, Abandonment* job = nullptr);

}  // namespace tf
