#pragma once

// The default worker host: the bot worker on one background thread of the
// server process. The gameplay thread only touches a few locked queues, and
// never waits for them on its per-tick path (frames and intents): when the
// worker holds the lock, frames wait in a stash of the gameplay thread's own
// and intents come on the next call. The worker thread alone owns the
// collision world and the brain.

#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "bots/brain/team_coordinator.h"
#include "bots/nav/planning_budget.h"
#include "bots/runtime/worker_host.h"

namespace tf::bots {

struct ThreadHostState;

struct ThreadHostOptions {
  const Clock* clock = nullptr;  // null: the system clock
  // Runs on the worker thread before each batch; for tests that hold the
  // worker up or make its thread end.
  std::function<void()> batch_hook;
  // Runs on the worker thread while it holds the queues' lock to hand a
  // batch's intents over; for tests that keep the lock taken.
  std::function<void()> handover_hook;
  // Runs on the calling thread before each worker thread is made; a test
  // makes it throw std::system_error, as a thread that cannot be made does.
  std::function<void()> launch_hook;
};

class AIThreadSupervisor final : public WorkerHost {
 public:
  static constexpr std::size_t INTENT_LIMIT = 128;

  using Options = ThreadHostOptions;

  explicit AIThreadSupervisor(const WorkerSettings& settings = {}, ThreadHostOptions options = {});
  ~AIThreadSupervisor() override;
  AIThreadSupervisor(const AIThreadSupervisor&) = delete;
  AIThreadSupervisor& operator=(const AIThreadSupervisor&) = delete;

  // Throws std::runtime_error "previous AI thread is still shutting down"
  // while a closed host's thread has not ended.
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
  bool recover_if_stopped() override;

  // Detached copies of the last batch's metrics.
  BudgetSnapshot planning_metrics() const;
  BehaviorMetrics behavior_metrics() const;

 private:
  bool thread_alive() const;
  // Starts the worker thread (after the last one has ended); it loads the
  // current snapshot with the overlay.
  void launch_thread();
  void install_snapshot_locked(SnapshotHandle snapshot);
  // What new maps replaced waits for the worker thread to free it; without
  // a worker to do so it goes on a thread of its own instead of piling up.
  void free_retired_without_worker();
  // Moves the stash into the shared queue; the lock is held. What it
  // replaces stays in the stash, to be freed after the lock is released.
  void flush_stash_locked() const;
  // Hands the stash over, waiting for the lock; for the calls that may wait.
  void flush_stash() const;

  std::shared_ptr<ThreadHostState> state_;
  // Gameplay thread only: frames that found the lock taken. A status read
  // hands them over too, hence mutable.
  mutable std::vector<PerceptionFrame> stash_;
  mutable std::int64_t stash_dropped_ = 0;
};

}  // namespace tf::bots
