#include "bots/runtime/thread_worker_host.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <tsl/ordered_map.h>

#include "base/clock.h"
#include "base/log.h"
#include "bots/nav/simple_navigation.h"

namespace tf::bots {

namespace {

Logger& thread_host_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

using ThreadHostKey = std::pair<std::int64_t, std::int64_t>;

}  // namespace

using TerrainCells = tsl::ordered_map<VoxelCoordinate, VoxelChange, VoxelCellHash>;

struct ThreadHostState {
  WorkerSettings settings;
  AIThreadSupervisor::Options options;
  const Clock* clock = nullptr;

  mutable std::mutex mutex;
  SnapshotHandle snapshot;
  std::int64_t serial = 0;
  std::map<ThreadHostKey, PerceptionFrame> frames;
  TerrainCells pending;
  TerrainCells overlay;
  std::int64_t terrain_epoch = -1;
  std::int64_t terrain_version = -1;
  std::deque<BotIntent> intents;
  bool running = false;
  bool ready = false;
  std::int64_t restarts = 0;
  std::int64_t planned_recycles = 0;
  std::int64_t crash_restarts = 0;
  std::int64_t snapshot_rejections = 0;
  std::int64_t dropped_frames = 0;
  std::int64_t dropped_intents = 0;
  double last_processed = 0.0;
  std::int64_t last_acknowledged = -1;
  std::int64_t last_batch = -1;
  std::optional<std::int64_t> awaiting;
  BudgetSnapshot planning_metrics;
  BehaviorMetrics behavior_metrics;

  // The two signals, with their own lock.
  std::mutex signal_mutex;
  std::condition_variable signal;
  bool wake = false;
  std::atomic<bool> stop{false};

  // The worker thread; `finished` is raised as its last act.
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::condition_variable finished_signal;

  void raise_wake() {
    {
      std::lock_guard lock(signal_mutex);
      // Already raised: the worker has not taken it yet, so no second wake-up call.
      if (wake) return;
      wake = true;
    }
    signal.notify_all();
  }
  void raise_stop() {
    {
      std::lock_guard lock(signal_mutex);
      stop = true;
      wake = true;
    }
    signal.notify_all();
  }
  // Waits for wake or stop, at most `seconds`; true when stop is raised.
  bool wait_signal(double seconds) {
    std::unique_lock lock(signal_mutex);
    signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return wake || stop.load(); });
    wake = false;
    return stop.load();
  }
  // Waits for stop only, at most `seconds`.
  void wait_stop(double seconds) {
    std::unique_lock lock(signal_mutex);
    signal.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop.load(); });
  }
};

namespace {

std::shared_ptr<MapSnapshot> snapshot_with_overlay(const MapSnapshot& base, std::int64_t version,
                                                   const TerrainCells& overlay) {
  auto copy = std::make_shared<MapSnapshot>(base);
  copy->topology_version = version;
  copy->changed_cells.clear();
  copy->changed_cells.reserve(overlay.size());
  for (const auto& [cell, change] : overlay) copy->changed_cells.push_back(change);
  return copy;
}

struct ThreadWorker {
  explicit ThreadWorker(const WorkerSettings& settings)
      : world(std::make_unique<SimpleVoxelWorld>(
            PlanningBudget(settings.path_requests_per_second, settings.decision_hz))),
        brain(std::make_unique<SimpleBotBrain>(*world, settings.decision_hz)) {}
  std::unique_ptr<SimpleVoxelWorld> world;
  std::unique_ptr<SimpleBotBrain> brain;
};

void run_thread_batches(ThreadHostState& state) {
  const WorkerSettings& settings = state.settings;
  ThreadWorker worker(settings);
  std::int64_t applied_serial = -1;
  std::int64_t batch_number = 0;
  int consecutive_failures = 0;

  while (!state.stop) {
    if (state.wait_signal(0.25)) break;
    if (state.options.batch_hook) state.options.batch_hook();

    std::shared_ptr<MapSnapshot> to_load;
    std::int64_t serial = 0;
    std::vector<VoxelChange> changes;
    std::int64_t epoch = 0;
    std::int64_t version = 0;
    std::vector<PerceptionFrame> frames;
    {
      std::lock_guard lock(state.mutex);
      serial = state.serial;
      if (state.snapshot && state.serial != applied_serial) {
        to_load = snapshot_with_overlay(*state.snapshot, state.terrain_version, state.overlay);
        state.pending.clear();
      }
      for (const auto& [cell, change] : state.pending) changes.push_back(change);
      state.pending.clear();
      epoch = state.terrain_epoch;
      version = state.terrain_version;
      for (auto& [key, frame] : state.frames) frames.push_back(std::move(frame));
      state.frames.clear();
    }
    std::sort(frames.begin(), frames.end(),
              [](const PerceptionFrame& a, const PerceptionFrame& b) { return a.frame_id < b.frame_id; });

    std::int64_t processed = -1;
    std::vector<BotIntent> intents;
    try {
      if (to_load) {
        try {
          worker.world->load(*to_load);
        } catch (const std::exception& error) {
          thread_host_logger().error(
              "AI thread rejected map snapshot serial {} ({}); waiting for a new one\n{}", serial,
              to_load->map_name, error.what());
          worker = ThreadWorker(settings);
          applied_serial = serial;
          std::lock_guard lock(state.mutex);
          ++state.snapshot_rejections;
          state.ready = false;
          continue;
        }
        worker.brain = std::make_unique<SimpleBotBrain>(*worker.world, settings.decision_hz);
        worker.brain->reset_for_map(to_load->map_epoch);
        applied_serial = serial;
        std::lock_guard lock(state.mutex);
        // A newer map published while this one loaded is picked up next batch.
        if (state.serial == serial) state.ready = true;
      } else if (!changes.empty()) {
        worker.world->apply(WorldDelta{epoch, version, std::move(changes)});
      }
      refresh_planning_observers(*worker.world, frames, worker.brain->roster());
      for (const PerceptionFrame& frame : frames) {
        processed = std::max(processed, frame.frame_id);
        if (auto intent = decide_current_frame(*worker.world, *worker.brain, frame))
          intents.push_back(std::move(*intent));
      }
    } catch (const std::exception& error) {
      thread_host_logger().error("Bounded AI thread batch failed; rebuilding\n{}", error.what());
      worker = ThreadWorker(settings);
      applied_serial = -1;
      {
        std::lock_guard lock(state.mutex);
        ++state.restarts;
        ++state.crash_restarts;
        state.ready = false;
      }
      ++consecutive_failures;
      state.wait_stop(std::min(2.0, 0.25 * consecutive_failures));
      continue;
    }

    consecutive_failures = 0;
    ++batch_number;
    BudgetSnapshot planning =
        worker.world->planning_budget() ? worker.world->planning_budget()->snapshot() : BudgetSnapshot{};
    BehaviorMetrics behavior = worker.brain->metrics();
    const double finished_at = state.clock->monotonic();
    // Swapped in, so that the old copies are freed after the lock is released.
    std::lock_guard lock(state.mutex);
    state.planning_metrics.swap(planning);
    state.behavior_metrics.swap(behavior);
    for (BotIntent& intent : intents) {
      if (state.intents.size() >= AIThreadSupervisor::INTENT_LIMIT) {
        state.intents.pop_front();
        ++state.dropped_intents;
      }
      state.intents.push_back(std::move(intent));
    }
    state.last_processed = finished_at;
    state.last_batch = batch_number;
    state.last_acknowledged = std::max(state.last_acknowledged, processed);
    if (state.awaiting && processed >= *state.awaiting) state.awaiting.reset();
  }
}

void thread_host_main(std::shared_ptr<ThreadHostState> state, std::shared_ptr<std::atomic<bool>> finished) {
  ::pthread_setname_np(::pthread_self(), "TumbleforgeAI");
  try {
    run_thread_batches(*state);
  } catch (const std::exception& error) {
    thread_host_logger().error("AI thread ended: {}", error.what());
  } catch (...) {
    thread_host_logger().error("AI thread ended");
  }
  {
    std::lock_guard lock(state->mutex);
    state->running = false;
    state->ready = false;
    finished->store(true);
  }
  state->finished_signal.notify_all();
}

}  // namespace

AIThreadSupervisor::AIThreadSupervisor(const WorkerSettings& settings, Options options)
    : state_(std::make_shared<ThreadHostState>()) {
  state_->settings = settings;
  state_->settings.decision_hz = std::max(1.0, settings.decision_hz);
  state_->settings.path_requests_per_second = std::max(1.0, settings.path_requests_per_second);
  state_->clock = options.clock != nullptr ? options.clock : &system_clock();
  state_->options = std::move(options);
}

AIThreadSupervisor::~AIThreadSupervisor() {
  close(3.0);
  // A thread that would not stop keeps the shared state alive on its own.
  if (state_->thread.joinable()) state_->thread.detach();
}

bool AIThreadSupervisor::thread_alive() const {
  return state_->thread.joinable() && state_->finished && !state_->finished->load();
}

void AIThreadSupervisor::install_snapshot_locked(SnapshotHandle snapshot) {
  ThreadHostState& s = *state_;
  s.snapshot = std::move(snapshot);
  ++s.serial;
  s.terrain_epoch = s.snapshot ? s.snapshot->map_epoch : -1;
  s.terrain_version = s.snapshot ? s.snapshot->topology_version : -1;
  s.pending.clear();
  s.overlay.clear();
  if (s.snapshot) {
    for (const VoxelChange& change : s.snapshot->changed_cells)
      s.overlay.insert_or_assign(change.coordinate(), change);
  }
  s.frames.clear();
  s.intents.clear();
  s.awaiting.reset();
  s.ready = false;
}

void AIThreadSupervisor::start(SnapshotHandle snapshot) {
  ThreadHostState& s = *state_;
  if (thread_alive()) {
    if (s.stop) throw std::runtime_error("previous AI thread is still shutting down");
    publish_map(std::move(snapshot));
    return;
  }
  if (s.thread.joinable()) s.thread.join();
  {
    std::lock_guard lock(s.mutex);
    install_snapshot_locked(std::move(snapshot));
    s.running = true;
    s.ready = false;
    s.last_processed = s.clock->monotonic();
  }
  {
    std::lock_guard lock(s.signal_mutex);
    s.stop = false;
  }
  s.finished = std::make_shared<std::atomic<bool>>(false);
  s.thread = std::thread(thread_host_main, state_, s.finished);
  s.raise_wake();
}

void AIThreadSupervisor::close(double timeout) {
  ThreadHostState& s = *state_;
  s.raise_stop();
  if (s.thread.joinable() && s.finished) {
    std::unique_lock lock(s.mutex);
    s.finished_signal.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                               [&s] { return s.finished->load(); });
  }
  {
    std::lock_guard lock(s.mutex);
    s.running = false;
    s.ready = false;
    s.snapshot.reset();
    s.frames.clear();
    s.intents.clear();
    s.pending.clear();
    s.overlay.clear();
  }
  if (s.thread.joinable() && s.finished && s.finished->load()) s.thread.join();
}

void AIThreadSupervisor::publish_map(SnapshotHandle snapshot) {
  {
    std::lock_guard lock(state_->mutex);
    install_snapshot_locked(std::move(snapshot));
  }
  state_->raise_wake();
}

void AIThreadSupervisor::discard_timeline() {
  std::lock_guard lock(state_->mutex);
  state_->frames.clear();
  state_->intents.clear();
  state_->awaiting.reset();
}

void AIThreadSupervisor::request_restart() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->snapshot) return;
    ++state_->serial;
    state_->frames.clear();
    state_->intents.clear();
    state_->awaiting.reset();
    state_->ready = false;
    ++state_->restarts;
    ++state_->planned_recycles;
  }
  state_->raise_wake();
}

void AIThreadSupervisor::publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                              std::int64_t topology_version) {
  {
    std::lock_guard lock(state_->mutex);
    if (map_epoch != state_->terrain_epoch) return;
    state_->terrain_version = std::max(state_->terrain_version, topology_version);
    state_->pending.insert_or_assign(change.coordinate(), change);
    state_->overlay.insert_or_assign(change.coordinate(), change);
  }
  state_->raise_wake();
}

bool AIThreadSupervisor::snapshot_required() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::int64_t>(state_->pending.size()) >= TERRAIN_REBASE_THRESHOLD;
}

bool AIThreadSupervisor::submit_frame(PerceptionFrame frame) {
  PerceptionFrame replaced;  // freed after the lock is released
  {
    std::lock_guard lock(state_->mutex);
    const ThreadHostKey key{frame.observer_id, frame.observer_generation};
    auto held = state_->frames.find(key);
    if (held != state_->frames.end() && held->second.frame_id >= frame.frame_id) {
      ++state_->dropped_frames;
      return false;
    }
    if (!state_->awaiting) state_->awaiting = frame.frame_id;
    if (held != state_->frames.end()) {
      replaced = std::move(held->second);
      held->second = std::move(frame);
    } else {
      state_->frames.emplace(key, std::move(frame));
    }
  }
  state_->raise_wake();
  return true;
}

std::vector<BotIntent> AIThreadSupervisor::drain_intents(int limit) {
  std::vector<BotIntent> out;
  std::lock_guard lock(state_->mutex);
  const std::size_t count = std::min(static_cast<std::size_t>(std::max(0, limit)), state_->intents.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(state_->intents.front()));
    state_->intents.pop_front();
  }
  return out;
}

WorkerStatus AIThreadSupervisor::status() const {
  const bool alive = thread_alive();
  const ThreadHostState& s = *state_;
  std::lock_guard lock(s.mutex);
  WorkerStatus status;
  status.running = s.running && s.ready && alive;
  status.restarts = s.restarts;
  if (status.running && s.awaiting)
    status.intent_silence_seconds = std::max(0.0, s.clock->monotonic() - s.last_processed);
  status.queued_frames = static_cast<std::int64_t>(s.frames.size());
  status.queued_intents = static_cast<std::int64_t>(s.intents.size());
  status.pending_terrain_cells = static_cast<std::int64_t>(s.pending.size());
  status.dropped_frames = s.dropped_frames;
  status.dropped_intents = s.dropped_intents;
  status.snapshot_required = status.pending_terrain_cells >= TERRAIN_REBASE_THRESHOLD;
  status.awaiting_frame_id = s.awaiting;
  status.last_acknowledged_frame_id = s.last_acknowledged;
  status.last_heartbeat_batch_id = s.last_batch;
  status.last_heartbeat_frame_id = s.last_acknowledged;
  status.snapshot_rejections = s.snapshot_rejections;
  status.planned_recycles = s.planned_recycles;
  status.crash_restarts = s.crash_restarts;
  return status;
}

bool AIThreadSupervisor::recover_if_stopped() {
  std::shared_ptr<MapSnapshot> restart;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop || !state_->snapshot || !state_->thread.joinable() || thread_alive()) return false;
    restart = snapshot_with_overlay(*state_->snapshot, state_->terrain_version, state_->overlay);
    ++state_->restarts;
    ++state_->crash_restarts;
  }
  thread_host_logger().warning("AI thread exited unexpectedly; restoring current map and bots");
  start(std::move(restart));
  return true;
}

BudgetSnapshot AIThreadSupervisor::planning_metrics() const {
  std::lock_guard lock(state_->mutex);
  return state_->planning_metrics;
}

BehaviorMetrics AIThreadSupervisor::behavior_metrics() const {
  std::lock_guard lock(state_->mutex);
  return state_->behavior_metrics;
}

}  // namespace tf::bots
