#include "world/server_map.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/abandonment.h"
#include "base/file_streams.h"
#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {

namespace {

Logger& logger() { return get_logger("server.runtime_vxl"); }

}  // namespace

// Read in pieces, so that a job given up ends between two of them.
voxel::Bytes read_file_bytes(const std::filesystem::path& path, Abandonment* job) {
  constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
  InputFile in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  voxel::Bytes bytes;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  std::vector<char> piece(PIECE_BYTES);
  while (in) {
    if (job != nullptr) job->check();
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + in.gcount());
  }
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
  return bytes;
}

ServerVXL ServerVXL::from_bytes(voxel::ByteSpan bytes, const std::string& source_name, Abandonment* job) {
  ServerVXL map(voxel::VXL::from_bytes(bytes, job));
  map.source_z_shift_ = map.z_shift();  // the loader applies the same depth rule
  const int shift = map.source_z_shift_;
  // Decide every marker on the loaded cells first, then take them out, so
  // that one marker's removal cannot turn another voxel into a marker.
  for (const voxel::MarkerCandidate& c : voxel::find_marker_voxels(bytes, job)) {
    const int z = c.z + shift;
    // The bed stays whole whatever colour it carries.
    if (z >= voxel::BED_Z) continue;
    if (!map.get_solid(c.x, c.y, z) || map.get_solid(c.x, c.y, z - 1) || map.get_solid(c.x, c.y, z - 2)) continue;
    const int family = (c.color & voxel::MARKER_FAMILY_MASK) == voxel::MARKER_FAMILY_GREEN ? 0 : 1;
    map.markers_.push_back({c.x, c.y, z, family});
  }
  for (const RetailMarker& m : map.markers_) map.remove_point_nochecks(m.x, m.y, m.z);
  if (!map.markers_.empty())
    logger().info("Removed {} retail marker voxels from server collision map", map.markers_.size());
  if (shift != 0)
    logger().info("Loaded VXL with retail z normalization +{}: {}", shift, escape_control(source_name));
  return map;
}

ServerVXL ServerVXL::load_file(const std::filesystem::path& path) {
  const voxel::Bytes bytes = read_file_bytes(path);
  return from_bytes(bytes, path.string());
}

std::vector<voxel::Cell> ServerVXL::retail_marker_positions() const {
  std::vector<voxel::Cell> cells;
  cells.reserve(markers_.size());
  for (const RetailMarker& m : markers_) cells.push_back({m.x, m.y, m.z});
  return cells;
}

}  // namespace tf
