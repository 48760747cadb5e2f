#include "world/server_map.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/abandonment.h"
#include "base/file_kind.h"
#include "base/log.h"
#include "base/pyfmt.h"

namespace tf {

namespace {

Logger& logger() { return get_logger("server.runtime_vxl"); }

}  // namespace

// Read in pieces, so that a job given up ends between two of them. A
// regular file only, looked at before the open (a device is never opened)
// and opened without waiting: a pipe at a map's name would hold the load.
voxel::Bytes read_file_bytes(const std::filesystem::path& path, Abandonment* job) {
  constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
  const auto refuse = [&](const std::string& why) -> voxel::Bytes {
    throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), why));
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
    return refuse(not_a_regular_file(info.st_mode).message());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno));
  const struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse(not_a_regular_file(info.st_mode).message());
  voxel::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<std::uint8_t> piece(PIECE_BYTES);
  for (;;) {
    if (job != nullptr) job->check();
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(fmt::format("cannot read {}", path.string()));
    if (got == 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
  }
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
