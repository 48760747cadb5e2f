#pragma once

// The worker's map snapshot of the live map: the map file as loaded plus, as
// changed cells, every cell that committed edits have made differ from it
// since. The director captures what that needs on the gameplay thread with
// cheap copies only (the file bytes are shared, and of each column edited
// since the load only its four solidity words are copied); decoding the file
// and comparing the columns runs on a thread of its own.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bots/records/map_records.h"

namespace tf {
class WorldManager;
}

namespace tf::bots {

struct LiveMapCapture {
  struct Column {
    int x = 0;
    int y = 0;
    std::array<std::uint64_t, 4> solid{};  // bit z of word z / 64
  };

  // Everything of the snapshot but its map bytes and changed cells.
  MapSnapshot header;
  // The map file bytes as loaded; null without a map.
  std::shared_ptr<const Bytes> file;
  // Every column edited since the load, ordered by x, then y.
  std::vector<Column> columns;
  // Recorded undamaged health of user-built cells, by cell.
  std::vector<std::pair<VoxelCoordinate, double>> health;

  bool edited() const { return !columns.empty() || !health.empty(); }
};

// Fills `capture`'s columns and health from the world (gameplay thread). The
// header is the caller's.
void capture_live_map(const WorldManager& world, LiveMapCapture& capture);

// The snapshot: the header, the file bytes, and one change per cell of the
// captured columns whose solidity differs from the file as the worker reads
// it, plus every solid cell with a recorded health (that health travels with
// it). The worker keeps solidity and health only, so the colour of these
// changes is 0. A file the worker cannot read gets no changes: the worker
// refuses the snapshot either way. Touches nothing but the capture.
MapSnapshot build_live_map_snapshot(const LiveMapCapture& capture);

// One build on a thread of its own. The gameplay thread polls `take`; a
// build nobody takes any more is simply joined.
class LiveMapSnapshotBuild {
 public:
  explicit LiveMapSnapshotBuild(LiveMapCapture capture);
  ~LiveMapSnapshotBuild();
  LiveMapSnapshotBuild(const LiveMapSnapshotBuild&) = delete;
  LiveMapSnapshotBuild& operator=(const LiveMapSnapshotBuild&) = delete;

  bool finished() const;
  // The snapshot once the build has finished (once only), else null.
  std::shared_ptr<const MapSnapshot> take();
  // Blocks until the build has finished; for tests and shutdown.
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  bool finished_ = false;
  std::shared_ptr<const MapSnapshot> result_;
  std::thread thread_;
};

}  // namespace tf::bots
