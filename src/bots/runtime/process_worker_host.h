#pragma once

// The worker host for `[bots] worker = "process"`: the bot worker runs in a
// child program (TumbleforgeAI) of its own, so a crash or a wedge costs a
// respawn, never the server. One bridge thread spawns and reaps the child,
// streams map snapshots, terrain deltas and frames to it, reads its
// heartbeats and intents, and runs the watchdog and the restart back-off.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bots/runtime/worker_host.h"

namespace tf::bots {

struct BridgeState;

// The steps of a worker's start; after each one the bridge looks whether the
// stop came meanwhile, and ends a worker it caught starting at once.
enum class WorkerStartStep { channel, spawned, announced, map_sent };

struct ProcessHostOptions {
  const Clock* clock = nullptr;              // the bridge's clock; null: the system clock
  std::filesystem::path worker_program;      // empty: worker_program_path()
  std::vector<std::string> extra_arguments;  // test switches of the worker program
  // Runs at the start of every bridge pass, with the pass number from 1;
  // tests act between passes with it, or make it throw to fail the bridge.
  std::function<void(std::int64_t)> pass_hook;
  // Runs after each step of a child's start, with its pid (-1 before it
  // exists), before the bridge looks whether the stop came meanwhile; tests
  // ask for it from here.
  std::function<void(WorkerStartStep, std::int64_t)> start_hook;
};

class AIWorkerSupervisor final : public WorkerHost {
 public:
  static constexpr int SERVER_TO_BRIDGE_LIMIT = 64;
  static constexpr int BRIDGE_TO_SERVER_LIMIT = 128;
  static constexpr std::int64_t TERRAIN_SNAPSHOT_THRESHOLD = TERRAIN_REBASE_THRESHOLD;
  static constexpr std::size_t TERRAIN_DELTA_BATCH_CELLS = 1024;
  static constexpr double RESTART_BACKOFF[4] = {1.0, 2.0, 5.0, 30.0};
  static constexpr double WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS = 8.0;
  static constexpr double WORKER_STALL_TIMEOUT_SECONDS = 5.0;
  static constexpr int FRAMES_PER_PASS = 16;
  static constexpr int RESULTS_PER_PASS = 32;

  using Options = ProcessHostOptions;

  explicit AIWorkerSupervisor(const WorkerSettings& settings = {}, ProcessHostOptions options = {});
  ~AIWorkerSupervisor() override;
  AIWorkerSupervisor(const AIWorkerSupervisor&) = delete;
  AIWorkerSupervisor& operator=(const AIWorkerSupervisor&) = delete;

  // Throws std::runtime_error "previous AI bridge is still shutting down"
  // while a closed host's bridge has not ended.
  void start(SnapshotHandle snapshot) override;
  void request_stop() override;
  void close(double timeout = 3.0) override;
  void publish_map(SnapshotHandle snapshot) override;
  void publish_prefab_geometry(PrefabGeometryHandle geometry) override;
  void discard_timeline() override;
  void request_restart() override;
  void publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                            std::int64_t topology_version) override;
  bool snapshot_required() const override;
  bool submit_frame(PerceptionFrame frame) override;
  std::vector<BotIntent> drain_intents(int limit = 12) override;
  WorkerStatus status() const override;
  // Starts a new bridge after the last one failed, its child respawning
  // under the crash back-off; false while a bridge runs, after close and
  // before start.
  bool recover_if_stopped() override;

 private:
  void launch_bridge();

  std::shared_ptr<BridgeState> state_;
};

}  // namespace tf::bots
