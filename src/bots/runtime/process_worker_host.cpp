#include "bots/runtime/process_worker_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <tsl/ordered_map.h>

#include "base/child_spawn.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "bots/brain/simple_bot_brain.h"
#include "bots/records/snapshot_transport.h"
#include "bots/records/worker_channel.h"
#include "bots/runtime/worker_log_relay.h"

namespace tf::bots {

namespace {

Logger& bridge_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

double bridge_real_seconds() {
  return system_clock().monotonic();
}

std::string optional_text(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "None";
}

}  // namespace

using BridgeFrameKey = std::pair<std::int64_t, std::int64_t>;

struct BridgeFrameKeyHash {
  std::size_t operator()(const BridgeFrameKey& key) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.first) * 1000003u +
                                      static_cast<std::uint64_t>(key.second));
  }
};

using BridgeFrames = tsl::ordered_map<BridgeFrameKey, PerceptionFrame, BridgeFrameKeyHash>;
using BridgeTerrain = tsl::ordered_map<VoxelCoordinate, VoxelChange, VoxelCellHash>;

// One running child: its process, its end of the channel and its output.
struct BridgeChild {
  pid_t pid = -1;
  std::unique_ptr<WorkerChannel> channel;
  std::unique_ptr<WorkerLogRelay> output;
  std::optional<int> exit_code;
  // Whether it has sent anything: before that it is still starting.
  bool heard_from = false;

  bool alive() {
    if (exit_code) return false;
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      exit_code = child_exit_code(status);
      return false;
    }
    if (got < 0 && errno == ECHILD) {
      exit_code = -1;
      return false;
    }
    return true;
  }
  // Real-time wait for the child's end; true when it ended.
  bool wait(double seconds) {
    const double deadline = bridge_real_seconds() + seconds;
    while (alive()) {
      if (bridge_real_seconds() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void terminate() {
    if (!exit_code) ::kill(pid, SIGTERM);
  }
  // A child is never left unreaped: one that outlasts every wait is killed.
  // What it wrote last reaches the log before the bridge says it ended.
  void reap() {
    if (!wait(0.0)) {
      ::kill(pid, SIGKILL);
      wait(1.0);
    }
    if (output) output->finish();
    output.reset();
  }
};

struct OutboundSnapshotTransfer {
  std::int64_t serial = 0;
  std::int64_t transfer_id = 0;
  std::vector<WorkerInput> messages;
  BridgeTerrain captured_pending;
  std::size_t next = 0;
};

struct BridgeState {
  WorkerSettings settings;
  AIWorkerSupervisor::Options options;
  const Clock* clock = nullptr;

  // Frame lock.
  mutable std::mutex frame_mutex;
  BridgeFrames frames;
  // Result queue.
  mutable std::mutex result_mutex;
  std::deque<BotIntent> results;
  // Terrain lock.
  mutable std::mutex terrain_mutex;
  BridgeTerrain pending;
  // The changes since the latest snapshot; the snapshot's own changed cells
  // come before them.
  BridgeTerrain overlay;
  std::int64_t terrain_epoch = 0;
  std::int64_t terrain_version = 0;
  bool snapshot_flag = false;
  // Snapshot lock (taken before the terrain lock when both are needed).
  mutable std::mutex snapshot_mutex;
  SnapshotHandle snapshot;
  std::int64_t serial = 0;
  // The construct geometry published on its own, kept for every map.
  PrefabGeometryHandle geometry;
  std::int64_t geometry_serial = 0;
  // What a new map replaced, freed by the bridge rather than the gameplay
  // thread: at every pass, whatever the bridge is doing, and once more as
  // it ends. While no bridge collects them, publish_map frees them aside.
  std::vector<std::shared_ptr<const void>> retired;
  bool bridge_collects = false;
  // Status lock.
  mutable std::mutex status_mutex;
  bool running = false;
  std::optional<std::int64_t> process_id;
  std::int64_t restarts = 0;
  std::int64_t planned_recycles = 0;
  std::int64_t crash_restarts = 0;
  std::int64_t stalled_restarts = 0;
  std::int64_t dropped_frames = 0;
  std::int64_t dropped_intents = 0;
  double child_started = 0.0;
  double last_message = 0.0;
  std::optional<double> lease_started;
  std::optional<std::int64_t> lease_frame;
  std::int64_t last_acknowledged = -1;
  std::int64_t heartbeat_batch = -1;
  std::int64_t heartbeat_frame = -1;
  std::optional<std::int64_t> awaiting_transfer;
  std::optional<double> transfer_progress;
  bool processed_frame = false;

  // Bridge-only state.
  std::int64_t next_transfer_id = 1;
  std::optional<OutboundSnapshotTransfer> outbound;
  std::optional<BridgeChild> child;
  std::int64_t sent_serial = -1;
  // The geometry serial the child has; -1 after every snapshot sent.
  std::int64_t sent_geometry = -1;
  int failure_count = 0;
  double next_start = 0.0;

  // Signals and the bridge thread.
  std::atomic<bool> stop{false};
  std::atomic<bool> restart_requested{false};
  std::mutex signal_mutex;
  std::condition_variable signal;
  std::thread bridge;
  std::shared_ptr<std::atomic<bool>> bridge_finished;
  std::condition_variable bridge_finished_signal;
  bool ever_started = false;

  void wait_stop(double seconds) {
    std::unique_lock lock(signal_mutex);
    signal.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                    [this] { return stop.load(); });
  }
  void raise_stop() {
    {
      std::lock_guard lock(signal_mutex);
      stop = true;
    }
    signal.notify_all();
  }
  void close_leases_locked() {
    lease_started.reset();
    lease_frame.reset();
    awaiting_transfer.reset();
    transfer_progress.reset();
  }
};

namespace {

// The changes since the snapshot follow its own, so they win where both hold a cell.
SnapshotHandle bridge_snapshot_with_overlay(const MapSnapshot& base, std::int64_t version,
                                            const std::vector<VoxelChange>& overlay) {
  auto copy = std::make_shared<MapSnapshot>(base);
  copy->topology_version = version;
  copy->changed_cells.insert(copy->changed_cells.end(), overlay.begin(), overlay.end());
  return copy;
}

int socket_above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (moved < 0) throw std::system_error(errno, std::generic_category(), "socket");
  return moved;
}

class Bridge {
 public:
  explicit Bridge(BridgeState& state) : s_(state), clock_(*state.clock) {}

  void run() {
    while (!s_.stop) {
      ++passes_;
      free_retired();
      if (s_.options.pass_hook) s_.options.pass_hook(passes_);
      const double now = clock_.monotonic();
      if (s_.restart_requested.exchange(false)) recycle();
      if (s_.child && !s_.child->alive()) handle_exit(now);
      const bool starting = !s_.child;
      if (starting) {
        if (now < s_.next_start) {
          s_.wait_stop(std::min(0.05, s_.next_start - now));
          continue;
        }
        // No worker is started once the stop has been asked.
        if (!spawn(now)) break;
      }
      s_.sent_serial = send_snapshot_if_needed(now);
      // One the stop caught as it got its map has said nothing yet: the end reaps it at once.
      if (starting && stop_after(WorkerStartStep::map_sent, s_.child->pid)) break;
      if (snapshot_stream_ready() && send_geometry_if_needed()) {
        const bool terrain_clear = send_pending_terrain();
        if (terrain_clear) send_frames(now);
      }
      receive(now);
      if (worker_is_stalled(now)) {
        terminate_wedged();
        continue;
      }
      s_.wait_stop(0.005);
    }
  }

  // Frees what new maps replaced, outside the lock; `last` hands the duty
  // to publish_map.
  void free_retired(bool last = false) {
    std::vector<std::shared_ptr<const void>> retired;
    std::lock_guard lock(s_.snapshot_mutex);
    retired.swap(s_.retired);
    if (last) s_.bridge_collects = false;
  }

  void end() {
    free_retired(true);
    if (s_.child) {
      // One still starting has nothing to finish and may not read the
      // shutdown for a while: the reap ends it at once.
      if (s_.child->heard_from && s_.child->alive()) {
        if (s_.child->channel) s_.child->channel->try_send_input(WorkerShutdown{});
        if (!s_.child->wait(1.5)) {
          s_.child->terminate();
          s_.child->wait(1.0);
        }
      }
      s_.child->reap();
      s_.child.reset();
    }
    s_.outbound.reset();
    std::lock_guard lock(s_.status_mutex);
    s_.running = false;
    s_.process_id.reset();
  }

 private:
  void stop_child_quickly() {
    if (!s_.child) return;
    if (s_.child->alive()) {
      if (s_.child->channel) s_.child->channel->try_send_input(WorkerShutdown{"clean-slate recycle"});
      if (!s_.child->wait(0.15)) {
        s_.child->terminate();
        s_.child->wait(0.5);
      }
    }
    s_.child->channel.reset();
    s_.child->reap();
  }

  void recycle() {
    stop_child_quickly();
    s_.child.reset();
    s_.sent_serial = -1;
    s_.failure_count = 0;
    s_.next_start = 0.0;
    s_.outbound.reset();
    {
      std::lock_guard lock(s_.status_mutex);
      s_.running = false;
      s_.process_id.reset();
      ++s_.restarts;
      ++s_.planned_recycles;
      s_.close_leases_locked();
      s_.processed_frame = false;
    }
    bridge_logger().info("AI worker clean-slate recycle requested");
  }

  void handle_exit(double now) {
    const int code = s_.child->exit_code.value_or(-1);
    s_.child->channel.reset();
    s_.child->reap();
    s_.child.reset();
    s_.outbound.reset();
    ++s_.failure_count;
    const double delay = AIWorkerSupervisor::RESTART_BACKOFF[std::min(s_.failure_count - 1, 3)];
    s_.next_start = now + delay;
    {
      std::lock_guard lock(s_.status_mutex);
      s_.running = false;
      s_.process_id.reset();
      ++s_.restarts;
      ++s_.crash_restarts;
      s_.close_leases_locked();
      s_.processed_frame = false;
    }
    bridge_logger().warning("AI worker exited code={}; restart in {:.1f}s", code, delay);
  }

  // Runs the test hook of a start step, then looks at the stop.
  bool stop_after(WorkerStartStep step, std::int64_t pid) {
    if (s_.options.start_hook) s_.options.start_hook(step, pid);
    return s_.stop;
  }

  // Starts a child, unless the stop has been asked before or during any step
  // of its start: false then, and no child is left.
  bool spawn(double now) {
    if (s_.stop) return false;
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    ends[0] = socket_above_standard_streams(ends[0]);
    ends[1] = socket_above_standard_streams(ends[1]);
    if (stop_after(WorkerStartStep::channel, -1)) {
      ::close(ends[0]);
      ::close(ends[1]);
      return false;
    }
    const std::filesystem::path program =
        s_.options.worker_program.empty() ? worker_program_path() : s_.options.worker_program;
    ChildSpawn request;
    request.argv = {program.string(),
                    "--seed",
                    std::to_string(s_.settings.seed),
                    "--decision-hz",
                    py_float_repr(s_.settings.decision_hz),
                    "--path-requests-per-second",
                    py_float_repr(s_.settings.path_requests_per_second),
                    "--input-capacity",
                    std::to_string(AIWorkerSupervisor::SERVER_TO_BRIDGE_LIMIT),
                    "--output-capacity",
                    std::to_string(AIWorkerSupervisor::BRIDGE_TO_SERVER_LIMIT),
                    "--parent-pid",
                    std::to_string(::getpid()),
                    "--name",
                    "TumbleforgeAI"};
    for (const std::string& extra : s_.options.extra_arguments) request.argv.push_back(extra);
    // Its output comes to the bridge, never to the console: a pipe whose
    // writing end does not block, so a worker whose lines find no room
    // drops them instead of waiting.
    int output[2] = {-1, -1};
    try {
      make_child_pipe(output);
    } catch (...) {
      ::close(ends[0]);
      ::close(ends[1]);
      throw;
    }
    for (const int end : output) ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
    request.stdin_fd = ends[1];
    request.stdout_fd = output[1];
    request.stderr_fd = output[1];
    request.group = ChildGroup::own_group;
    // A worker never outlives the server, even one killed outright. The
    // bridge thread starts it and ends only after it has reaped it.
    request.parent_death_signal = SIGKILL;
    pid_t pid = -1;
    const int error = spawn_child(request, pid);
    ::close(ends[1]);
    close_child_fd(output[1]);
    if (error != 0) {
      ::close(ends[0]);
      close_child_fd(output[0]);
      throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
    }
    auto relay = std::make_unique<WorkerLogRelay>(output[0], pid);
    if (stop_after(WorkerStartStep::spawned, pid) || !announce_started(pid) ||
        stop_after(WorkerStartStep::announced, pid)) {
      // It has had nothing to read yet: it goes at once.
      ::close(ends[0]);
      BridgeChild unwanted;
      unwanted.pid = pid;
      unwanted.output = std::move(relay);
      unwanted.reap();
      return false;
    }
    s_.child.emplace();
    s_.child->pid = pid;
    s_.child->output = std::move(relay);
    s_.child->channel = std::make_unique<WorkerChannel>(ends[0], AIWorkerSupervisor::SERVER_TO_BRIDGE_LIMIT,
                                                        AIWorkerSupervisor::BRIDGE_TO_SERVER_LIMIT);
    s_.sent_serial = -1;
    s_.sent_geometry = -1;
    s_.outbound.reset();
    {
      std::lock_guard lock(s_.status_mutex);
      s_.running = true;
      s_.process_id = pid;
      s_.child_started = now;
      s_.last_message = now;
      s_.close_leases_locked();
      s_.last_acknowledged = -1;
      s_.heartbeat_batch = -1;
      s_.heartbeat_frame = -1;
      s_.processed_frame = false;
    }
    return true;
  }

  // Logs the start unless the stop has been asked: under the lock that
  // raises the stop, so a worker the log calls started came before it.
  bool announce_started(pid_t pid) {
    std::lock_guard lock(s_.signal_mutex);
    if (s_.stop) return false;
    bridge_logger().info("AI worker started pid={}", pid);
    return true;
  }

  // Sends nothing once the stop has been asked.
  std::int64_t send_snapshot_if_needed(double now) {
    if (s_.stop) return s_.sent_serial;
    if (!s_.outbound) {
      std::int64_t serial = 0;
      SnapshotHandle latest;
      bool flag = false;
      std::vector<VoxelChange> overlay;
      BridgeTerrain pending_copy;
      std::int64_t version = 0;
      {
        std::lock_guard snapshot_lock(s_.snapshot_mutex);
        std::lock_guard terrain_lock(s_.terrain_mutex);
        serial = s_.serial;
        latest = s_.snapshot;
        flag = s_.snapshot_flag;
        if (latest && (serial != s_.sent_serial || flag)) {
          overlay.reserve(s_.overlay.size());
          for (const auto& [cell, change] : s_.overlay) overlay.push_back(change);
          pending_copy = s_.pending;
          version = s_.terrain_version;
        }
      }
      if (!latest || (serial == s_.sent_serial && !flag)) return s_.sent_serial;
      const SnapshotHandle to_send = bridge_snapshot_with_overlay(*latest, version, overlay);
      const std::int64_t transfer_id = s_.next_transfer_id++;
      OutboundSnapshotTransfer transfer;
      transfer.serial = serial;
      transfer.transfer_id = transfer_id;
      transfer.messages = encode_map_snapshot(*to_send, transfer_id).messages();
      transfer.captured_pending = std::move(pending_copy);
      s_.outbound = std::move(transfer);
    }
    // The encoding of a large map takes a while.
    if (s_.stop) return s_.sent_serial;
    OutboundSnapshotTransfer& transfer = *s_.outbound;
    WorkerChannel& channel = *s_.child->channel;
    while (transfer.next < transfer.messages.size()) {
      if (!channel.try_send_input(transfer.messages[transfer.next])) return s_.sent_serial;
      if (transfer.next == 0) {
        std::lock_guard lock(s_.status_mutex);
        s_.awaiting_transfer = transfer.transfer_id;
        s_.transfer_progress = now;
      }
      ++transfer.next;
    }
    {
      std::lock_guard lock(s_.terrain_mutex);
      // One pass over pending: erasing cell by cell from the ordered map
      // would cost a shift each, quadratic in a rebase's 65,536 cells.
      BridgeTerrain still_pending;
      still_pending.reserve(s_.pending.size());
      for (auto& [cell, change] : s_.pending) {
        auto captured = transfer.captured_pending.find(cell);
        if (captured == transfer.captured_pending.end() || !(captured->second == change))
          still_pending.insert({cell, change});
      }
      s_.pending = std::move(still_pending);
      s_.snapshot_flag =
          static_cast<std::int64_t>(s_.pending.size()) >= AIWorkerSupervisor::TERRAIN_SNAPSHOT_THRESHOLD;
    }
    const std::int64_t serial = transfer.serial;
    s_.outbound.reset();
    // The child's map now holds the snapshot's geometry: the host's follows.
    s_.sent_geometry = -1;
    return serial;
  }

  // Sends the geometry published on its own when the child lacks it; true
  // when nothing is left to send.
  bool send_geometry_if_needed() {
    PrefabGeometryHandle geometry;
    std::int64_t serial = 0;
    {
      std::lock_guard lock(s_.snapshot_mutex);
      geometry = s_.geometry;
      serial = s_.geometry_serial;
    }
    if (!geometry || serial == s_.sent_geometry) return true;
    if (!s_.child->channel->try_send_input(PrefabGeometryUpdate{*geometry})) return false;
    s_.sent_geometry = serial;
    return true;
  }

  bool snapshot_stream_ready() {
    if (s_.outbound) return false;
    std::lock_guard snapshot_lock(s_.snapshot_mutex);
    std::lock_guard terrain_lock(s_.terrain_mutex);
    return s_.snapshot && s_.sent_serial == s_.serial && !s_.snapshot_flag;
  }

  // Sends one delta; true when no terrain is pending afterwards.
  bool send_pending_terrain() {
    std::vector<VoxelChange> taken;
    std::int64_t epoch = 0;
    std::int64_t version = 0;
    {
      std::lock_guard lock(s_.terrain_mutex);
      if (s_.pending.empty()) return true;
      if (s_.snapshot_flag) return false;
      const std::size_t count = std::min(s_.pending.size(), AIWorkerSupervisor::TERRAIN_DELTA_BATCH_CELLS);
      taken.reserve(count);
      auto end = s_.pending.begin() + static_cast<std::ptrdiff_t>(count);
      for (auto it = s_.pending.begin(); it != end; ++it) taken.push_back(it->second);
      s_.pending.erase(s_.pending.begin(), end);
      epoch = s_.terrain_epoch;
      version = s_.terrain_version;
    }
    if (s_.child->channel->try_send_input(WorldDelta{epoch, version, taken})) {
      std::lock_guard lock(s_.terrain_mutex);
      return s_.pending.empty();
    }
    std::lock_guard lock(s_.terrain_mutex);
    if (s_.terrain_epoch != epoch) return false;
    std::size_t position = 0;
    for (const VoxelChange& change : taken) {
      if (s_.pending.count(change.coordinate()) != 0) continue;  // a newer change arrived
      s_.pending.insert_at_position(s_.pending.begin() + static_cast<std::ptrdiff_t>(position++),
                                    {change.coordinate(), change});
    }
    return false;
  }

  void send_frames(double now) {
    std::vector<PerceptionFrame> taken;
    {
      std::lock_guard lock(s_.frame_mutex);
      const std::size_t count = std::min<std::size_t>(s_.frames.size(), AIWorkerSupervisor::FRAMES_PER_PASS);
      auto end = s_.frames.begin() + static_cast<std::ptrdiff_t>(count);
      for (auto it = s_.frames.begin(); it != end; ++it) taken.push_back(std::move(it.value()));
      s_.frames.erase(s_.frames.begin(), end);
    }
    std::size_t sent = 0;
    for (; sent < taken.size(); ++sent) {
      if (!s_.child->channel->try_send_input(taken[sent])) break;
      note_frame_sent(taken[sent], now);
    }
    if (sent == taken.size()) return;
    std::int64_t dropped = 0;
    {
      std::lock_guard lock(s_.frame_mutex);
      std::size_t position = 0;
      for (std::size_t i = sent; i < taken.size(); ++i) {
        const BridgeFrameKey key{taken[i].observer_id, taken[i].observer_generation};
        if (s_.frames.count(key) != 0) continue;  // a newer frame replaced it
        // Bots that arrived meanwhile filled the queue: the unsent frame is the oldest.
        if (s_.frames.size() >= static_cast<std::size_t>(AIWorkerSupervisor::SERVER_TO_BRIDGE_LIMIT)) {
          ++dropped;
          continue;
        }
        s_.frames.insert_at_position(s_.frames.begin() + static_cast<std::ptrdiff_t>(position++),
                                     {key, std::move(taken[i])});
      }
    }
    if (dropped > 0) {
      std::lock_guard lock(s_.status_mutex);
      s_.dropped_frames += dropped;
    }
  }

  void note_frame_sent(const PerceptionFrame& frame, double now) {
    const PlayerSnapshot* observer = frame_observer(frame);
    if (observer == nullptr || !observer->alive || !observer->spawned) return;
    std::lock_guard lock(s_.status_mutex);
    if (s_.lease_started) return;
    s_.lease_started = now;
    s_.lease_frame = frame.frame_id;
  }

  void receive(double now) {
    if (s_.child->output) s_.child->output->pump();
    WorkerChannel& channel = *s_.child->channel;
    channel.pump();
    for (int i = 0; i < AIWorkerSupervisor::RESULTS_PER_PASS; ++i) {
      std::optional<Bytes> bytes = channel.take();
      if (!bytes) break;
      s_.child->heard_from = true;
      WorkerOutput output;
      try {
        output = decode_worker_output(*bytes);
      } catch (const RecordDecodeError& error) {
        bridge_logger().warning("AI worker pid={} sent an unreadable record ({}); terminating it",
                                s_.child->pid, error.what());
        s_.child->terminate();
        return;
      }
      if (const auto* heartbeat = std::get_if<WorkerHeartbeat>(&output)) {
        acknowledge(now, heartbeat->processed_frame_id, heartbeat);
      } else {
        BotIntent& intent = std::get<BotIntent>(output);
        acknowledge(now, intent.frame_id, nullptr);
        std::lock_guard lock(s_.result_mutex);
        if (s_.results.size() >= static_cast<std::size_t>(AIWorkerSupervisor::BRIDGE_TO_SERVER_LIMIT)) {
          s_.results.pop_front();
          std::lock_guard status_lock(s_.status_mutex);
          ++s_.dropped_intents;
        }
        s_.results.push_back(std::move(intent));
      }
    }
    channel.flush_credits();
    // A child that broke the channel's rules is treated like one that crashed.
    if (channel.broken() && !channel.peer_closed()) s_.child->terminate();
  }

  void acknowledge(double now, std::int64_t processed, const WorkerHeartbeat* heartbeat) {
    std::lock_guard lock(s_.status_mutex);
    s_.last_message = now;
    s_.last_acknowledged = std::max(s_.last_acknowledged, processed);
    if (heartbeat != nullptr) {
      s_.heartbeat_batch = heartbeat->batch_id;
      s_.heartbeat_frame = heartbeat->processed_frame_id;
      if (s_.awaiting_transfer) {
        s_.transfer_progress = now;
        if (heartbeat->snapshot_transfer_id >= *s_.awaiting_transfer) {
          s_.awaiting_transfer.reset();
          s_.transfer_progress.reset();
        }
      }
    }
    if (processed >= 0) s_.processed_frame = true;
    if (s_.lease_frame && processed >= *s_.lease_frame) {
      s_.lease_started.reset();
      s_.lease_frame.reset();
    }
  }

  bool worker_is_stalled(double now) {
    std::lock_guard lock(s_.status_mutex);
    if (s_.awaiting_transfer && s_.transfer_progress &&
        now - *s_.transfer_progress >= AIWorkerSupervisor::WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS)
      return true;
    if (!s_.lease_started) return false;
    const double limit = s_.processed_frame ? AIWorkerSupervisor::WORKER_STALL_TIMEOUT_SECONDS
                                            : AIWorkerSupervisor::WORKER_INITIAL_RESPONSE_TIMEOUT_SECONDS;
    return now - *s_.lease_started >= limit;
  }

  void terminate_wedged() {
    std::string details;
    {
      std::lock_guard lock(s_.status_mutex);
      details = "awaiting_frame=" + optional_text(s_.lease_frame) +
                " last_ack=" + std::to_string(s_.last_acknowledged) +
                " heartbeat_batch=" + std::to_string(s_.heartbeat_batch) +
                " heartbeat_frame=" + std::to_string(s_.heartbeat_frame) +
                " snapshot_transfer=" + optional_text(s_.awaiting_transfer);
    }
    bridge_logger().error("AI worker pid={} stopped returning intentions; terminating wedged process ({})",
                          s_.child->pid, details);
    s_.child->terminate();
    if (!s_.child->wait(0.5)) ::kill(s_.child->pid, SIGKILL);
    std::lock_guard lock(s_.status_mutex);
    ++s_.stalled_restarts;
    s_.close_leases_locked();
    s_.processed_frame = false;
  }

  BridgeState& s_;
  const Clock& clock_;
  std::int64_t passes_ = 0;
};

void bridge_main(std::shared_ptr<BridgeState> state, std::shared_ptr<std::atomic<bool>> finished) {
  ::pthread_setname_np(::pthread_self(), "BotAIBridge");
  Bridge bridge(*state);
  try {
    bridge.run();
  } catch (const std::exception& error) {
    // No respawns until recover_if_stopped or a later start brings a new bridge.
    bridge_logger().error("AI bridge failed: {}", error.what());
  }
  try {
    bridge.end();
  } catch (const std::exception& error) {
    bridge_logger().error("AI bridge failed while stopping its worker: {}", error.what());
  }
  {
    std::lock_guard lock(state->status_mutex);
    finished->store(true);
  }
  state->bridge_finished_signal.notify_all();
}

}  // namespace

AIWorkerSupervisor::AIWorkerSupervisor(const WorkerSettings& settings, Options options)
    : state_(std::make_shared<BridgeState>()) {
  state_->settings = settings;
  state_->settings.decision_hz = std::max(1.0, settings.decision_hz);
  state_->settings.path_requests_per_second = std::max(1.0, settings.path_requests_per_second);
  state_->clock = options.clock != nullptr ? options.clock : &system_clock();
  state_->options = std::move(options);
}

AIWorkerSupervisor::~AIWorkerSupervisor() {
  // A host already closed has had its wait: the server's stop pays it once.
  close(state_->stop ? 0.0 : 3.0);
  if (state_->bridge.joinable()) state_->bridge.detach();
}

void AIWorkerSupervisor::launch_bridge() {
  BridgeState& s = *state_;
  if (s.bridge.joinable()) s.bridge.join();
  {
    std::lock_guard lock(s.signal_mutex);
    s.stop = false;
  }
  s.restart_requested = false;
  s.ever_started = true;
  const auto collects = [&s](bool value) {
    std::lock_guard lock(s.snapshot_mutex);
    s.bridge_collects = value;
  };
  // Before the bridge runs: it may end before this returns.
  collects(true);
  s.bridge_finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // A bridge that would not end in time is let go at the close.
    s.bridge = start_outliving_thread("bot worker bridge", [state = state_, finished = s.bridge_finished] {
      bridge_main(state, finished);
    });
  } catch (...) {
    collects(false);
    throw;
  }
}

void AIWorkerSupervisor::start(SnapshotHandle snapshot) {
  BridgeState& s = *state_;
  const bool bridge_alive = s.bridge.joinable() && !s.bridge_finished->load();
  // A bridge told to stop ends whatever is published now, and only a new one
  // clears the stop: refused as the thread host refuses, so the caller tries
  // again once the old bridge has ended.
  if (bridge_alive && s.stop) throw std::runtime_error("previous AI bridge is still shutting down");
  publish_map(std::move(snapshot));
  if (bridge_alive) return;
  s.failure_count = 0;
  s.next_start = 0.0;
  launch_bridge();
}

void AIWorkerSupervisor::request_stop() {
  state_->raise_stop();
}

void AIWorkerSupervisor::close(double timeout) {
  BridgeState& s = *state_;
  s.raise_stop();
  {
    std::lock_guard lock(s.snapshot_mutex);
    s.geometry.reset();
  }
  if (!s.bridge.joinable()) return;
  {
    std::unique_lock lock(s.status_mutex);
    s.bridge_finished_signal.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout)),
                                      [&s] { return s.bridge_finished->load(); });
  }
  if (s.bridge_finished->load()) s.bridge.join();
}

// A swap: the snapshot's changed cells are not copied (every snapshot sent
// carries them with the overlay after them), and what it replaces is left for
// the bridge to free; the host keeps the newest snapshot only.
void AIWorkerSupervisor::publish_map(SnapshotHandle snapshot) {
  std::vector<std::shared_ptr<const void>> uncollected;
  {
    std::lock_guard snapshot_lock(state_->snapshot_mutex);
    std::lock_guard terrain_lock(state_->terrain_mutex);
    if (state_->snapshot) state_->retired.push_back(std::move(state_->snapshot));
    state_->snapshot = std::move(snapshot);
    ++state_->serial;
    for (BridgeTerrain* cells : {&state_->pending, &state_->overlay}) {
      if (cells->empty()) continue;
      auto old = std::make_shared<BridgeTerrain>();
      old->swap(*cells);
      state_->retired.push_back(std::move(old));
    }
    state_->terrain_epoch = state_->snapshot ? state_->snapshot->map_epoch : 0;
    state_->terrain_version = state_->snapshot ? state_->snapshot->topology_version : 0;
    state_->snapshot_flag = false;
    if (!state_->bridge_collects) uncollected.swap(state_->retired);
  }
  free_on_own_thread(std::move(uncollected));
  discard_timeline();
}

void AIWorkerSupervisor::publish_prefab_geometry(PrefabGeometryHandle geometry) {
  std::lock_guard lock(state_->snapshot_mutex);
  state_->geometry = std::move(geometry);
  ++state_->geometry_serial;
}

void AIWorkerSupervisor::discard_timeline() {
  {
    std::lock_guard lock(state_->frame_mutex);
    state_->frames.clear();
  }
  {
    std::lock_guard lock(state_->result_mutex);
    state_->results.clear();
  }
  std::lock_guard lock(state_->status_mutex);
  state_->lease_started.reset();
  state_->lease_frame.reset();
}

void AIWorkerSupervisor::request_restart() {
  discard_timeline();
  state_->restart_requested = true;
}

void AIWorkerSupervisor::publish_world_change(const VoxelChange& change, std::int64_t map_epoch,
                                              std::int64_t topology_version) {
  std::lock_guard lock(state_->terrain_mutex);
  state_->terrain_epoch = map_epoch;
  state_->terrain_version = std::max(state_->terrain_version, topology_version);
  state_->overlay.insert_or_assign(change.coordinate(), change);
  state_->pending.insert_or_assign(change.coordinate(), change);
  if (static_cast<std::int64_t>(state_->pending.size()) >= TERRAIN_SNAPSHOT_THRESHOLD)
    state_->snapshot_flag = true;
}

bool AIWorkerSupervisor::snapshot_required() const {
  std::lock_guard lock(state_->terrain_mutex);
  return state_->snapshot_flag;
}

bool AIWorkerSupervisor::submit_frame(PerceptionFrame frame) {
  bool dropped = false;
  std::optional<PerceptionFrame> replaced;  // freed after the lock is released
  {
    std::lock_guard lock(state_->frame_mutex);
    const BridgeFrameKey key{frame.observer_id, frame.observer_generation};
    auto held = state_->frames.find(key);
    if (held != state_->frames.end()) {
      replaced = std::move(held.value());
      state_->frames.erase(held);
    } else if (state_->frames.size() >= static_cast<std::size_t>(SERVER_TO_BRIDGE_LIMIT)) {
      replaced = std::move(state_->frames.begin().value());
      state_->frames.erase(state_->frames.begin());
      dropped = true;
    }
    state_->frames.insert({key, std::move(frame)});
  }
  if (dropped) {
    std::lock_guard lock(state_->status_mutex);
    ++state_->dropped_frames;
  }
  return true;
}

std::vector<BotIntent> AIWorkerSupervisor::drain_intents(int limit) {
  std::vector<BotIntent> out;
  std::lock_guard lock(state_->result_mutex);
  const std::size_t count = std::min(static_cast<std::size_t>(std::max(0, limit)), state_->results.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(std::move(state_->results.front()));
    state_->results.pop_front();
  }
  return out;
}

WorkerStatus AIWorkerSupervisor::status() const {
  const BridgeState& s = *state_;
  WorkerStatus status;
  {
    std::lock_guard lock(s.status_mutex);
    status.running = s.running;
    status.process_id = s.process_id;
    status.restarts = s.restarts;
    status.stalled_restarts = s.stalled_restarts;
    if (s.running && s.lease_started) {
      status.intent_silence_seconds =
          std::max(0.0, s.clock->monotonic() - std::max(s.last_message, *s.lease_started));
    }
    status.dropped_frames = s.dropped_frames;
    status.dropped_intents = s.dropped_intents;
    status.awaiting_frame_id = s.lease_frame;
    status.last_acknowledged_frame_id = s.last_acknowledged;
    status.last_heartbeat_batch_id = s.heartbeat_batch;
    status.last_heartbeat_frame_id = s.heartbeat_frame;
    status.awaiting_snapshot_transfer_id = s.awaiting_transfer;
    status.planned_recycles = s.planned_recycles;
    status.crash_restarts = s.crash_restarts;
  }
  {
    std::lock_guard lock(s.frame_mutex);
    status.queued_frames = static_cast<std::int64_t>(s.frames.size());
  }
  {
    std::lock_guard lock(s.result_mutex);
    status.queued_intents = static_cast<std::int64_t>(s.results.size());
  }
  std::lock_guard lock(s.terrain_mutex);
  status.pending_terrain_cells = static_cast<std::int64_t>(s.pending.size());
  status.snapshot_required = s.snapshot_flag;
  return status;
}

bool AIWorkerSupervisor::recover_if_stopped() {
  BridgeState& s = *state_;
  if (s.stop || !s.ever_started || !s.bridge.joinable() || !s.bridge_finished->load()) return false;
  {
    std::lock_guard lock(s.snapshot_mutex);
    if (!s.snapshot) return false;
  }
  // The failed bridge's end has been seen; its child is gone. The next one
  // respawns under the same back-off as a crashed child.
  s.bridge.join();
  ++s.failure_count;
  const double delay = RESTART_BACKOFF[std::min(s.failure_count - 1, 3)];
  s.next_start = s.clock->monotonic() + delay;
  {
    std::lock_guard lock(s.status_mutex);
    ++s.restarts;
    ++s.crash_restarts;
  }
  bridge_logger().warning("AI bridge stopped; restarting it, worker in {:.1f}s", delay);
  launch_bridge();
  return true;
}

}  // namespace tf::bots
