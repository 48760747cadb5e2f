/*
 * Merges terrain changes per cell and moves a snapshot's VXL bytes into and out of their
 * compressed form. Compression records the original length in raw_vxl_size, and reading back
 * checks the inflated bytes against it. A snapshot without a compressed stream skips that check
 * and returns its raw bytes as they are.
 */
#include "bots/records/map_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "bots/records/zlib_and_digest.h"

namespace tf::bots {

std::vector<VoxelChange> coalesce_voxel_changes(std::span<const VoxelChange> changes) {
  std::vector<VoxelChange> out;
  std::map<VoxelCoordinate, std::size_t> slot_of;
  for (const VoxelChange& change : changes) {
    // out.size() is the index a new cell is about to take. Changes to cells A, B and A again give
    // two entries: the later A in slot 0, then B.
    const auto [it, fresh] = slot_of.try_emplace(change.coordinate(), out.size());
    if (fresh)
      out.push_back(change);
    else
      out[it->second] = change;
  }
  return out;
}

Bytes map_snapshot_vxl_bytes(const MapSnapshot& snapshot) {
  if (snapshot.compressed_vxl.empty()) return snapshot.raw_vxl;
  // One byte past the declared size tells a longer stream from an exact one;
  // a size that could never be right still reports what the stream holds, up
  // to a bound.
  constexpr std::int64_t REPORT_LIMIT = std::int64_t{1} << 28;
  const std::int64_t declared =
      snapshot.raw_vxl_size > 0 ? std::min(snapshot.raw_vxl_size, REPORT_LIMIT) : REPORT_LIMIT;
  // With a declared size of 1000 the limit is 1001, so a longer stream shows up as 1001 decoded
  // bytes and fails the size check below.
  const std::size_t limit = static_cast<std::size_t>(declared) + 1;
  constexpr std::size_t RESERVE_LIMIT = std::size_t{1} << 26;
  BoundedInflate inflated = zlib_inflate_bounded(
      snapshot.compressed_vxl, limit, snapshot.raw_vxl_size > 0 ? std::min(limit, RESERVE_LIMIT) : 0);
  // An unfinished stream that reached the limit is let through here, so that it is reported as a
  // size mismatch and not as invalid data.
  if (!inflated.valid || (!inflated.ended && inflated.output.size() < limit))
    throw std::invalid_argument("invalid compressed bot map snapshot");
  if (snapshot.raw_vxl_size <= 0 ||
      static_cast<std::int64_t>(inflated.output.size()) != snapshot.raw_vxl_size)
    throw std::invalid_argument(fmt::format("bot map snapshot size mismatch: expected {}, decoded {}",
                                            snapshot.raw_vxl_size, inflated.output.size()));
  return std::move(inflated.output);
}

MapSnapshot compress_map_snapshot(const MapSnapshot& snapshot) {
  // Empty bytes stay uncompressed: their stream would be non-empty with a raw size of 0, which
  // map_snapshot_vxl_bytes rejects.
  if (!snapshot.compressed_vxl.empty() || snapshot.raw_vxl.empty()) return snapshot;
  MapSnapshot out = snapshot;
  out.compressed_vxl = zlib_deflate(snapshot.raw_vxl, 1);
  out.raw_vxl_size = static_cast<std::int64_t>(snapshot.raw_vxl.size());
  // Keeps the rule that at most one of the two byte fields is filled.
  out.raw_vxl.clear();
  return out;
}

}  // namespace tf::bots
