#include "bots/runtime/thread_worker_host.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <tsl/ordered_map.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "bots/brain/worker_decisions.h"
#include "bots/nav/simple_navigation.h"
#include "bots/runtime/background_thread.h"

namespace tf::bots {

namespace {

Logger& thread_host_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

// Processed frames handed back to the gameplay thread, which freed at most
// this many per submit_frame. Past the cap the worker frees the rest itself.
constexpr std::size_t SPENT_FRAME_LIMIT = 256;
constexpr std::size_t SPENT_FREED_PER_SUBMIT = 1;
// A worker that had work polls at this interval; after this many polls
// without work (half a second) it parks until woken.
constexpr double ACTIVE_POLL_SECONDS = 0.002;
constexpr int IDLE_POLLS_BEFORE_PARKING = 250;
constexpr double WORKER_METRICS_SECONDS = 10.0;

bool same_observer(const PerceptionFrame& a, const PerceptionFrame& b) {
  return a.observer_id == b.observer_id && a.observer_generation == b.observer_generation;
}

// Queues `frame` in place of an older one of the same observer life.
// Returns false, leaving both untouched, when the queued one is as new;
// otherwise the replaced frame (or an empty one) is left in `frame`.
bool queue_newest(std::vector<PerceptionFrame>& queue, PerceptionFrame& frame) {
  auto held = std::find_if(queue.begin(), queue.end(),
                           [&frame](const PerceptionFrame& queued) { return same_observer(queued, frame); });
  if (held == queue.end()) {
    queue.push_back(std::move(frame));
    frame = PerceptionFrame{};
    return true;
  }
  if (held->frame_id >= frame.frame_id) return false;
  std::swap(*held, frame);
  return true;
}

}  // namespace

using TerrainCells = tsl::ordered_map<VoxelCoordinate, VoxelChange, VoxelCellHash>;

struct ThreadHostState {
  WorkerSettings settings;
  AIThreadSupervisor::Options options;
  const Clock* clock = nullptr;

  mutable std::mutex mutex;
  SnapshotHandle snapshot;
  std::int64_t serial = 0;
  // One frame per observer life, newest only. Frames are allocated on the
  // gameplay thread and go back there to be freed (`spent`), so that the
  // worker never takes the gameplay thread's allocator locks.
  std::vector<PerceptionFrame> frames;
  std::vector<PerceptionFrame> spent;
  TerrainCells pending;
  // The changes since the latest snapshot; the snapshot's own changed cells
  // come before them.
  TerrainCells overlay;
  // The construct geometry published on its own, kept for every map.
  PrefabGeometryHandle geometry;
  std::int64_t geometry_serial = 0;
  // What a new map replaced, freed by the worker thread rather than the
  // gameplay thread.
  std::vector<std::shared_ptr<const void>> retired;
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
  // Raised while the worker sleeps for want of work. A busy worker polls
  // instead, so that the gameplay thread's frames cost it no wake-up call.
  std::atomic<bool> parked{false};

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
  // Wakes the worker only when it has parked itself.
  void nudge() {
    if (parked.load()) raise_wake();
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

std::vector<VoxelChange> overlay_values(const TerrainCells& overlay) {
  std::vector<VoxelChange> changes;
  changes.reserve(overlay.size());
  for (const auto& [cell, change] : overlay) changes.push_back(change);
  return changes;
}

// The copy takes the map bytes along, so it is made outside the lock. The
// changes since the snapshot follow its own, so they win where both hold a cell.
std::shared_ptr<MapSnapshot> snapshot_with_overlay(const MapSnapshot& base, std::int64_t version,
                                                   const std::vector<VoxelChange>& overlay) {
  auto copy = std::make_shared<MapSnapshot>(base);
  copy->topology_version = version;
  copy->changed_cells.insert(copy->changed_cells.end(), overlay.begin(), overlay.end());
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
  std::int64_t applied_geometry = -1;
  std::int64_t batch_number = 0;
  int consecutive_failures = 0;
  DecisionTiming timing;
  double next_metrics = state.clock->monotonic() + WORKER_METRICS_SECONDS;
  // Kept across batches and swapped with the state's, so the hand-over allocates nothing.
  std::vector<PerceptionFrame> frames;
  std::vector<PerceptionFrame> overflow;
  // Called with the state's lock held.
  const auto hand_back_frames = [&] {
    for (PerceptionFrame& frame : frames) {
      if (state.spent.size() < SPENT_FRAME_LIMIT)
        state.spent.push_back(std::move(frame));
      else
        overflow.push_back(std::move(frame));
    }
    frames.clear();
  };

  int idle_polls = IDLE_POLLS_BEFORE_PARKING;
  while (!state.stop) {
    overflow.clear();
    if (idle_polls < IDLE_POLLS_BEFORE_PARKING) {
      if (state.wait_signal(ACTIVE_POLL_SECONDS)) break;
    } else {
      // Parked is raised before work is looked for, and the gameplay thread
      // looks at it after queueing: one of the two sees the other.
      state.parked.store(true);
      bool has_work = false;
      {
        std::lock_guard lock(state.mutex);
        has_work = !state.frames.empty() || !state.pending.empty() || !state.retired.empty() ||
                   (state.snapshot && state.serial != applied_serial) ||
                   (state.geometry && state.geometry_serial != applied_geometry);
      }
      const bool stopping = !has_work && state.wait_signal(0.25);
      state.parked.store(false);
      if (stopping) break;
    }
    if (state.options.batch_hook) state.options.batch_hook();

    std::shared_ptr<MapSnapshot> to_load;
    SnapshotHandle base;
    std::vector<VoxelChange> overlay;
    std::int64_t serial = 0;
    std::vector<VoxelChange> changes;
    std::int64_t epoch = 0;
    std::int64_t version = 0;
    PrefabGeometryHandle geometry;
    std::int64_t geometry_serial = 0;
    std::vector<std::shared_ptr<const void>> retired;
    {
      std::lock_guard lock(state.mutex);
      retired.swap(state.retired);
      geometry = state.geometry;
      geometry_serial = state.geometry_serial;
      serial = state.serial;
      if (state.snapshot && state.serial != applied_serial) {
        base = state.snapshot;
        overlay = overlay_values(state.overlay);
        state.pending.clear();
      }
      for (const auto& [cell, change] : state.pending) changes.push_back(change);
      state.pending.clear();
      epoch = state.terrain_epoch;
      version = state.terrain_version;
      frames.swap(state.frames);
    }
    retired.clear();
    if (base) to_load = snapshot_with_overlay(*base, version, overlay);
    base.reset();
    const bool new_geometry = geometry && geometry_serial != applied_geometry;
    if (to_load || !changes.empty() || !frames.empty() || new_geometry)
      idle_polls = 0;
    else
      idle_polls = std::min(idle_polls + 1, IDLE_POLLS_BEFORE_PARKING);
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
          applied_geometry = -1;
          std::lock_guard lock(state.mutex);
          ++state.snapshot_rejections;
          state.ready = false;
          hand_back_frames();
          continue;
        }
        if (geometry) worker.world->set_prefab_geometry(*geometry);
        applied_geometry = geometry_serial;
        worker.brain = std::make_unique<SimpleBotBrain>(*worker.world, settings.decision_hz);
        worker.brain->reset_for_map(to_load->map_epoch);
        applied_serial = serial;
        thread_host_logger().info("AI thread loaded map {} (epoch {}, {} cell(s) changed since it loaded)",
                                  escape_control(to_load->map_name), to_load->map_epoch,
                                  to_load->changed_cells.size());
        std::lock_guard lock(state.mutex);
        // A newer map published while this one loaded is picked up next batch.
        if (state.serial == serial) state.ready = true;
      } else {
        // Geometry that loaded after the map: the map and the bots' state stay.
        if (new_geometry) {
          worker.world->set_prefab_geometry(*geometry);
          applied_geometry = geometry_serial;
          thread_host_logger().info("AI thread took {} construct model(s) into its map", geometry->size());
        }
        if (!changes.empty()) worker.world->apply(WorldDelta{epoch, version, std::move(changes)});
      }
      for (const PerceptionFrame& frame : frames) processed = std::max(processed, frame.frame_id);
      intents = decide_batch_frames(*worker.brain, frames, &timing, *state.clock);
    } catch (const std::exception& error) {
      thread_host_logger().error("Bounded AI thread batch failed; rebuilding\n{}", error.what());
      worker = ThreadWorker(settings);
      applied_serial = -1;
      applied_geometry = -1;
      {
        std::lock_guard lock(state.mutex);
        ++state.restarts;
        ++state.crash_restarts;
        state.ready = false;
        hand_back_frames();
      }
      ++consecutive_failures;
      state.wait_stop(std::min(2.0, 0.25 * consecutive_failures));
      continue;
    }

    consecutive_failures = 0;
    ++batch_number;
    BudgetSnapshot planning =
        worker.world->planning_budget() ? worker.world->planning_budget()->snapshot() : BudgetSnapshot{};
    BehaviorMetrics behavior = behavior_metrics_snapshot(*worker.brain);
    const double finished_at = state.clock->monotonic();
    if (finished_at >= next_metrics) {
      next_metrics = finished_at + WORKER_METRICS_SECONDS;
      log_worker_metrics(worker.world->planning_budget(), behavior, timing);
    }
    // Swapped in, so that the old copies are freed after the lock is released.
    std::lock_guard lock(state.mutex);
    if (state.options.handover_hook) state.options.handover_hook();
    state.planning_metrics.swap(planning);
    std::swap(state.behavior_metrics, behavior);
    for (BotIntent& intent : intents) {
      if (state.intents.size() >= AIThreadSupervisor::INTENT_LIMIT) {
        state.intents.pop_front();
        ++state.dropped_intents;
      }
      state.intents.push_back(std::move(intent));
    }
    hand_back_frames();
    state.last_processed = finished_at;
    state.last_batch = batch_number;
    state.last_acknowledged = std::max(state.last_acknowledged, processed);
    if (state.awaiting && processed >= *state.awaiting) state.awaiting.reset();
  }
}

void thread_host_main(std::shared_ptr<ThreadHostState> state, std::shared_ptr<std::atomic<bool>> finished) {
  yield_to_the_gameplay_thread();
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
  state_->frames.reserve(64);
  state_->spent.reserve(64);
  state_->options = std::move(options);
}

AIThreadSupervisor::~AIThreadSupervisor() {
  // A host already closed has had its wait: the server's stop pays it once.
  close(state_->stop ? 0.0 : 3.0);
  // A thread that would not stop keeps the shared state alive on its own.
  if (state_->thread.joinable()) state_->thread.detach();
}

bool AIThreadSupervisor::thread_alive() const {
  return state_->thread.joinable() && state_->finished && !state_->finished->load();
}

// A swap: the snapshot's changed cells are not copied, and what it replaces
// is left for the worker thread to free.
void AIThreadSupervisor::install_snapshot_locked(SnapshotHandle snapshot) {
  ThreadHostState& s = *state_;
  if (s.snapshot && s.snapshot != snapshot) s.retired.push_back(std::move(s.snapshot));
  s.snapshot = std::move(snapshot);
  ++s.serial;
  s.terrain_epoch = s.snapshot ? s.snapshot->map_epoch : -1;
  s.terrain_version = s.snapshot ? s.snapshot->topology_version : -1;
  for (TerrainCells* cells : {&s.pending, &s.overlay}) {
    if (cells->empty()) continue;
    auto old = std::make_shared<TerrainCells>();
    old->swap(*cells);
    s.retired.push_back(std::move(old));
  }
  s.frames.clear();
  stash_.clear();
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
  {
    std::lock_guard lock(s.mutex);
    install_snapshot_locked(std::move(snapshot));
  }
  try {
    launch_thread();
  } catch (...) {
    // The caller hands a map over again; the one this replaced is not kept for it.
    free_retired_without_worker();
    throw;
  }
}

void AIThreadSupervisor::free_retired_without_worker() {
  if (thread_alive() && !state_->stop) return;
  std::vector<std::shared_ptr<const void>> held;
  {
    std::lock_guard lock(state_->mutex);
    held.swap(state_->retired);
  }
  free_on_own_thread(std::move(held));
}

void AIThreadSupervisor::launch_thread() {
  ThreadHostState& s = *state_;
  if (s.thread.joinable()) s.thread.join();
  {
    std::lock_guard lock(s.mutex);
    s.running = true;
    s.ready = false;
    s.last_processed = s.clock->monotonic();
  }
  {
    std::lock_guard lock(s.signal_mutex);
    s.stop = false;
  }
  s.finished = std::make_shared<std::atomic<bool>>(false);
  if (s.options.launch_hook) s.options.launch_hook();
  // A worker that would not end in time is let go at the close.
  s.thread = start_outliving_thread(
      "bot worker", [state = state_, finished = s.finished] { thread_host_main(state, finished); });
  s.raise_wake();
}

void AIThreadSupervisor::request_stop() {
  state_->raise_stop();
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
    stash_.clear();
    s.spent.clear();
    s.intents.clear();
    s.pending.clear();
    s.overlay.clear();
    s.geometry.reset();
    s.retired.clear();
  }
  if (s.thread.joinable() && s.finished && s.finished->load()) s.thread.join();
}

void AIThreadSupervisor::publish_map(SnapshotHandle snapshot) {
  {
    std::lock_guard lock(state_->mutex);
    install_snapshot_locked(std::move(snapshot));
  }
  free_retired_without_worker();
  state_->raise_wake();
}

void AIThreadSupervisor::publish_prefab_geometry(PrefabGeometryHandle geometry) {
  {
    std::lock_guard lock(state_->mutex);
    state_->geometry = std::move(geometry);
    ++state_->geometry_serial;
  }
  state_->raise_wake();
}

void AIThreadSupervisor::discard_timeline() {
  std::lock_guard lock(state_->mutex);
  state_->frames.clear();
  stash_.clear();
  state_->intents.clear();
  state_->awaiting.reset();
}

void AIThreadSupervisor::request_restart() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->snapshot) return;
    ++state_->serial;
    state_->frames.clear();
    stash_.clear();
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
  state_->nudge();
}

bool AIThreadSupervisor::snapshot_required() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::int64_t>(state_->pending.size()) >= TERRAIN_REBASE_THRESHOLD;
}

void AIThreadSupervisor::flush_stash_locked() const {
  ThreadHostState& s = *state_;
  for (PerceptionFrame& frame : stash_) {
    const std::int64_t frame_id = frame.frame_id;
    if (!queue_newest(s.frames, frame)) {
      ++s.dropped_frames;
      continue;
    }
    if (!s.awaiting) s.awaiting = frame_id;
  }
  s.dropped_frames += stash_dropped_;
  stash_dropped_ = 0;
}

void AIThreadSupervisor::flush_stash() const {
  if (stash_.empty() && stash_dropped_ == 0) return;
  {
    std::lock_guard lock(state_->mutex);
    flush_stash_locked();
  }
  stash_.clear();
  state_->nudge();
}

bool AIThreadSupervisor::submit_frame(PerceptionFrame frame) {
  ThreadHostState& s = *state_;
  // Freed after the lock is released: the frame this one replaces and one
  // that the worker has finished with.
  std::array<PerceptionFrame, SPENT_FREED_PER_SUBMIT> spent;
  bool accepted = false;
  {
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      // The worker is handing over: keep the frame for the next call.
      if (!queue_newest(stash_, frame)) {
        ++stash_dropped_;
        return false;
      }
      return true;
    }
    for (PerceptionFrame& old : spent) {
      if (s.spent.empty()) break;
      old = std::move(s.spent.back());
      s.spent.pop_back();
    }
    flush_stash_locked();
    const std::int64_t frame_id = frame.frame_id;
    accepted = queue_newest(s.frames, frame);
    if (accepted && !s.awaiting) s.awaiting = frame_id;
    if (!accepted) ++s.dropped_frames;
  }
  stash_.clear();
  if (accepted) s.nudge();
  return accepted;
}

std::vector<BotIntent> AIThreadSupervisor::drain_intents(int limit) {
  ThreadHostState& s = *state_;
  std::vector<BotIntent> out;
  const std::size_t wanted = static_cast<std::size_t>(std::max(0, limit));
  bool flushed = false;
  {
    // The worker is handing over: its intents come on the next call.
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return out;
    flushed = !stash_.empty();
    if (flushed) flush_stash_locked();
    const std::size_t count = std::min(wanted, s.intents.size());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(std::move(s.intents.front()));
      s.intents.pop_front();
    }
  }
  if (flushed) {
    stash_.clear();
    s.nudge();
  }
  return out;
}

WorkerStatus AIThreadSupervisor::status() const {
  flush_stash();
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

// The new thread loads the latest snapshot with the whole overlay on its
// own, so nothing of the map is copied here.
bool AIThreadSupervisor::recover_if_stopped() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop || !state_->snapshot || !state_->thread.joinable() || thread_alive()) return false;
    ++state_->serial;
    state_->frames.clear();
    stash_.clear();
    state_->intents.clear();
    state_->awaiting.reset();
    ++state_->restarts;
    ++state_->crash_restarts;
  }
  thread_host_logger().warning("AI thread exited unexpectedly; restoring current map and bots");
  launch_thread();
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
