#pragma once

// Map-sync streams: the column records a joining client applies over the map
// file it has. A snapshot is frozen on the gameplay thread and holds only
// immutable bytes, so its chunks can be built on a worker thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

using ColumnSet = std::set<voxel::Column>;  // ordered by x, then y
using MapSyncChunks = std::vector<voxel::Bytes>;
// Shared and immutable: every joiner of one revision gets the same list.
// Null means the stream could not be built.
using SharedMapSyncChunks = std::shared_ptr<const MapSyncChunks>;

inline constexpr std::size_t MAP_SYNC_CHUNK_SIZE = 1024;
inline constexpr int MAP_SYNC_ZLIB_LEVEL = 6;

// A fault of the span shift (never for a map that loaded).
class MapSyncError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MapSyncSnapshot {
  std::shared_ptr<const voxel::Bytes> raw;  // the map file bytes, or null
  voxel::Bytes overlay_data;                // live records of `columns`, or empty
  int z_shift = 0;
  std::string map_name;
  std::uint64_t revision = 0;
  bool full = true;
  ColumnSet columns;
  SharedMapSyncChunks cached_chunks;  // reused from a cache, or null
  std::uint64_t map_identity = 0;     // which load of the manager this came from

  // The chunk list, or null (with a WARNING) when the stream cannot be built
  // from the snapshot. Touches nothing but the snapshot. Throws MapSyncError
  // for a span that cannot be shifted.
  SharedMapSyncChunks build_chunks() const;
};

// Appends the file column at `offset` with its span headers moved down by
// `shift` (to `out` unless it is null) and returns the offset past it.
// Throws MapSyncError.
std::size_t shift_file_column(voxel::ByteSpan file, std::size_t offset, int shift, voxel::Bytes* out);

// Posts a task to a thread: a thread pool for the worker side, the gameplay
// context for the way back. Tests may run the task inline.
using TaskPost = std::function<void(std::function<void()>)>;

// Builds the snapshot's chunks: at once when it carries prepared chunks or is
// a delta, otherwise on `worker`, handing the result back through `gameplay`.
// A failure on the worker gives a null result.
void build_map_sync_chunks_async(std::shared_ptr<const MapSyncSnapshot> snapshot, const TaskPost& worker,
                                 const TaskPost& gameplay, std::function<void(SharedMapSyncChunks)> done);

// The world manager's lock that lets one joiner at a time capture and build a
// stream. Gameplay thread only; a waiter is granted the lock inside the
// `unlock` that frees it.
class MapSyncLock {
 public:
  bool locked() const { return locked_; }
  bool try_lock();
  // Calls `granted` at once when the lock is free, else when it is handed over.
  void lock_async(std::function<void()> granted);
  void unlock();
  std::size_t waiting() const { return waiters_.size(); }

 private:
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace tf
