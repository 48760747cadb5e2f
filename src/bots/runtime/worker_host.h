#pragma once

// The bot worker as the director sees it: a host that takes immutable
// boundary records (the map snapshot, single committed terrain changes, one
// perception frame per due bot) and hands back intents. Two hosts implement
// it: AIThreadSupervisor runs the worker on a thread of this process,
// AIWorkerSupervisor in a child process behind a bridge thread. Every
// operation but close returns at once; none waits for the worker.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "bots/records/perception_records.h"

namespace tf {
class Clock;
}

namespace tf::bots {

inline constexpr std::int64_t TERRAIN_REBASE_THRESHOLD = 65536;

// A consistent health snapshot of a host, the same shape for both.
struct WorkerStatus {
  bool running = false;
  std::optional<std::int64_t> process_id;
  std::int64_t restarts = 0;
  std::int64_t stalled_restarts = 0;
  double intent_silence_seconds = 0.0;
  std::int64_t queued_frames = 0;
  std::int64_t queued_intents = 0;
  std::int64_t pending_terrain_cells = 0;
  std::int64_t dropped_frames = 0;
  std::int64_t dropped_intents = 0;
  bool snapshot_required = false;
  std::optional<std::int64_t> awaiting_frame_id;
  std::int64_t last_acknowledged_frame_id = -1;
  std::int64_t last_heartbeat_batch_id = -1;
  std::int64_t last_heartbeat_frame_id = -1;
  std::optional<std::int64_t> awaiting_snapshot_transfer_id;
  std::int64_t snapshot_rejections = 0;
  std::int64_t planned_recycles = 0;
  std::int64_t crash_restarts = 0;
  bool operator==(const WorkerStatus&) const = default;
};

// The [bots] values a host passes to its worker; decision_hz and
// path_requests_per_second are raised to at least 1.0, seed changes nothing.
struct WorkerSettings {
  std::int64_t seed = 0;
  double decision_hz = 8.0;
  double path_requests_per_second = 24.0;
};

// Cells as keys of the hosts' coalescing maps.
struct VoxelCellHash {
  std::size_t operator()(const VoxelCoordinate& c) const {
    const auto x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.x));
    const auto y = static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.y));
    const auto z = static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.z));
    return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ull) ^ (y * 0xC2B2AE3D27D4EB4Full) ^
                                    (z * 0x165667B19E3779F9ull));
  }
};

using SnapshotHandle = std::shared_ptr<const MapSnapshot>;
using PrefabGeometryHandle = std::shared_ptr<const std::vector<PrefabGeometry>>;

class WorkerHost {
 public:
  virtual ~WorkerHost() = default;

  // Begins hosting with this map; on a running host, publish_map.
  virtual void start(SnapshotHandle snapshot) = 0;
  // The stop is asked: from now on no worker starts and one still starting
  // goes at once, while the caller finishes its own stop before close.
  virtual void request_stop() {}
  // Stops the worker, waiting at most `timeout` seconds for the host's thread.
  virtual void close(double timeout = 3.0) = 0;
  // The worker's new navigation base: terrain changes, frames and intents of
  // the previous map are dropped.
  virtual void publish_map(SnapshotHandle snapshot) = 0;
  // The construct geometry, which loads after the worker has started: the
  // worker takes it into the map it has, keeping its bots' state, and keeps
  // it for every later map until the host is closed.
  virtual void publish_prefab_geometry(PrefabGeometryHandle geometry) = 0;
  // Drops queued frames and intents, for a new game on the same map.
  virtual void discard_timeline() {}
  // Rebuilds the worker from a clean slate with the current map and terrain.
  virtual void request_restart() {}
  // One committed terrain change, coalesced by cell.
  virtual void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                    std::int64_t topology_version) = 0;
  // Whether TERRAIN_REBASE_THRESHOLD or more changed cells wait.
  virtual bool snapshot_required() const = 0;
  // Offers a bot's newest perception.
  virtual bool submit_frame(PerceptionFrame frame) = 0;
  // At most `limit` intents, oldest first.
  virtual std::vector<BotIntent> drain_intents(int limit = 12) = 0;
  virtual WorkerStatus status() const = 0;
  // Restarts a worker that stopped on its own; true when it did. The
  // director calls it once a second.
  virtual bool recover_if_stopped() { return false; }
};

// Where the server finds the worker program: beside its own executable.
std::filesystem::path worker_program_path();
// Tests that run the server's code inside a test program point it elsewhere.
void set_worker_program_path(std::filesystem::path path);

// Lets go of what a host held on a thread of its own, so that a replaced map
// is never freed on the gameplay thread; where no thread can be had, here.
void free_on_own_thread(std::vector<std::shared_ptr<const void>> held);

// The process host for the `[bots] worker` setting "process" (any case), the
// thread host otherwise.
std::unique_ptr<WorkerHost> make_worker_host(std::string_view worker_kind, const WorkerSettings& settings);

}  // namespace tf::bots
