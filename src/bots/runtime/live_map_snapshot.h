#pragma once

// The worker's map snapshot of the live map: the map file as loaded plus, as
// changed cells, every cell that committed edits have made differ from it
// since, and the map lights restored at load. The gameplay thread's share is
// a view of the world's edited columns (a copy of their tile pointers: it
// does not grow with the edits), the shared file bytes and the light cells;
// reading the columns out of the view, decoding the file and comparing them
// runs on a thread of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bots/records/map_records.h"
#include "world/edited_columns.h"

namespace tf {
class WorldManager;
}

namespace tf::bots {

struct LiveMapCapture {
  // Everything of the snapshot but its map bytes, changed cells and
  // construct geometry.
  MapSnapshot header;
  // The map file bytes as loaded; null without a map.
  std::shared_ptr<const Bytes> file;
  // The world's edited columns and the health of its built cells.
  EditedColumns::View edits;
  // The restored map lights: solid cells the file may have as air. One in an
  // edited column is as that column has it, which also knows whether it has
  // been dug out since.
  std::vector<VoxelCoordinate> lights;
  // The construct geometry, when it has loaded.
  std::shared_ptr<const std::vector<PrefabGeometry>> geometry;

  bool edited() const { return !edits.empty(); }
};

// Fills `capture`'s file and edits from the world (gameplay thread; the
// cost is the number of the view's tiles). The header is the caller's.
void capture_live_map(WorldManager& world, LiveMapCapture& capture);

// The snapshot: the header, the file bytes, and one change per cell of the
// captured columns whose solidity differs from the file as the worker reads
// it, plus every solid cell with a recorded health (that health travels with
// it), plus a solid change per light outside those columns. The worker keeps
// solidity and health only, so the colour of these changes is 0. A file the
// worker cannot read gets no changes: the worker refuses the snapshot either
// way. Touches nothing but the capture.
MapSnapshot build_live_map_snapshot(const LiveMapCapture& capture);

// One build on a thread of its own. The gameplay thread polls `take`. What
// the build holds (the capture, and `discard`: a snapshot nobody takes any
// more) is freed on the build's thread. Letting go of a build never waits for
// it: one still running ends on its own thread, and what it makes is freed
// there. The builds of the process take turns: one made while another
// builds waits for it on its own thread.
class LiveMapSnapshotBuild {
 public:
  // `hook` runs on the build's thread in its turn, before it builds; for
  // tests that hold a build up.
  explicit LiveMapSnapshotBuild(LiveMapCapture capture, std::shared_ptr<const void> discard = nullptr,
                                std::function<void()> hook = {});
  ~LiveMapSnapshotBuild() = default;
  LiveMapSnapshotBuild(const LiveMapSnapshotBuild&) = delete;
  LiveMapSnapshotBuild& operator=(const LiveMapSnapshotBuild&) = delete;

  bool finished() const;
  // The snapshot once the build has finished (once only), else null.
  std::shared_ptr<const MapSnapshot> take();
  // Blocks until the build has finished; for tests and shutdown.
  void wait() const;

  // Builds of this process whose thread has not finished yet, those waiting
  // for their turn included.
  static int running();
  // Builds of this process whose thread waits for another build to end.
  static int waiting();

 private:
  // Shared with the build's thread, which may outlive this handle.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::shared_ptr<const MapSnapshot> snapshot;
    // Keeps what the build made (null when it failed) and wakes the waiters.
    void finish(std::shared_ptr<const MapSnapshot> built);
  };
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tf::bots
