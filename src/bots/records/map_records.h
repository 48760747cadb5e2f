#pragma once

// Boundary records of the map side: what the bot worker knows of the terrain
// (a whole map snapshot, its chunked transfer form, coalesced terrain
// changes) and the shutdown request. Plain values only, so that any of them
// can cross into a worker thread or process unchanged.
//
// Every id, generation, epoch and version is 64-bit: frame ids grow by
// hundreds a second and task ids multiply them, so 32 bits would wrap within
// an hour.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tf::bots {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  bool operator==(const Vector3&) const = default;
};

struct VoxelCoordinate {
  int x = 0;
  int y = 0;
  int z = 0;
  bool operator==(const VoxelCoordinate&) const = default;
  auto operator<=>(const VoxelCoordinate&) const = default;
};

// One committed canonical terrain change.
struct VoxelChange {
  int x = 0;
  int y = 0;
  int z = 0;
  bool solid = false;
  int color = 0;        // packed 0xRRGGBB as the change feed reported it
  double health = 0.0;  // undamaged health of a user-built cell; 0.0: the map default

  VoxelCoordinate coordinate() const { return {x, y, z}; }
  bool operator==(const VoxelChange&) const = default;
};

// Changes keyed by cell, the latest change of a cell replacing earlier ones;
// cells keep the order of their first change.
std::vector<VoxelChange> coalesce_voxel_changes(std::span<const VoxelChange> changes);

struct WorldDelta {
  std::int64_t map_epoch = 0;
  std::int64_t topology_version = 0;
  std::vector<VoxelChange> changed_cells;  // at most one entry per cell
  bool operator==(const WorldDelta&) const = default;
};

// One construct's cells under each quarter turn, made once per snapshot on the
// gameplay thread.
struct PrefabGeometry {
  std::string name;  // lower case
  std::array<std::vector<VoxelCoordinate>, 4> cells_by_yaw;
  std::array<std::pair<VoxelCoordinate, VoxelCoordinate>, 4> bounds_by_yaw;  // smallest, largest
  int block_count = 0;
  bool operator==(const PrefabGeometry&) const = default;
};

// The complete navigation base of one map epoch. At most one of raw_vxl and
// compressed_vxl is non-empty.
struct MapSnapshot {
  std::int64_t map_epoch = 0;
  std::int64_t topology_version = 0;
  Bytes raw_vxl;
  std::string mode_id;
  std::string map_name;
  std::vector<VoxelChange> changed_cells;
  Bytes compressed_vxl;           // level-1 zlib stream of the VXL bytes
  std::int64_t raw_vxl_size = 0;  // length of the VXL bytes when compressed
  std::string map_directory;
  std::vector<PrefabGeometry> prefab_geometry;
  bool operator==(const MapSnapshot&) const = default;
};

// The VXL bytes of a snapshot, inflated when it carries them compressed.
// Throws std::invalid_argument "invalid compressed bot map snapshot" or
// "bot map snapshot size mismatch: expected N, decoded M".
Bytes map_snapshot_vxl_bytes(const MapSnapshot& snapshot);

// The snapshot with its VXL bytes moved into a level-1 zlib stream; unchanged
// when it is already compressed or has no bytes.
MapSnapshot compress_map_snapshot(const MapSnapshot& snapshot);

struct MapSnapshotTransferStart {
  std::int64_t format_version = 0;
  std::int64_t transfer_id = 0;
  std::int64_t payload_size = 0;
  std::int64_t decoded_size = 0;
  std::int64_t chunk_count = 0;
  Bytes digest;  // BLAKE2s-128 of the whole compressed payload
  bool operator==(const MapSnapshotTransferStart&) const = default;
};

struct MapSnapshotTransferChunk {
  std::int64_t transfer_id = 0;
  std::int64_t chunk_index = 0;
  Bytes data;
  bool operator==(const MapSnapshotTransferChunk&) const = default;
};

// The construct geometry on its own, for a worker that already has its map:
// it takes the geometry into that map and keeps its bots' state.
struct PrefabGeometryUpdate {
  std::vector<PrefabGeometry> prefab_geometry;
  bool operator==(const PrefabGeometryUpdate&) const = default;
};

struct WorkerShutdown {
  std::string reason = "server shutdown";
  bool operator==(const WorkerShutdown&) const = default;
};

}  // namespace tf::bots
