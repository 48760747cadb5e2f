#include "bots/brain/worker_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bots/brain/stand_in_brain.h"
#include "bots/records/snapshot_transport.h"

namespace tf::bots {

namespace {

constexpr double WORKER_METRICS_INTERVAL = 10.0;

Logger& worker_loop_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

std::string describe_worker_input(const WorkerInput& input) {
  return std::visit(
      [](const auto& record) -> std::string {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, MapSnapshotTransferStart>) {
          return "start transfer=" + std::to_string(record.transfer_id) +
                 " chunks=" + std::to_string(record.chunk_count);
        } else if constexpr (std::is_same_v<T, MapSnapshotTransferChunk>) {
          return "chunk transfer=" + std::to_string(record.transfer_id) +
                 " index=" + std::to_string(record.chunk_index);
        } else if constexpr (std::is_same_v<T, WorldDelta>) {
          std::string line = "delta epoch=" + std::to_string(record.map_epoch) +
                             " version=" + std::to_string(record.topology_version) + " cells=";
          for (const VoxelChange& change : record.changed_cells) {
            line += std::to_string(change.x) + "," + std::to_string(change.y) + "," +
                    std::to_string(change.z) + ":" + (change.solid ? "1" : "0") + ";";
          }
          return line;
        } else if constexpr (std::is_same_v<T, PerceptionFrame>) {
          return "frame id=" + std::to_string(record.frame_id) +
                 " observer=" + std::to_string(record.observer_id) + "/" +
                 std::to_string(record.observer_generation);
        } else if constexpr (std::is_same_v<T, MapSnapshot>) {
          return "snapshot epoch=" + std::to_string(record.map_epoch);
        } else {
          return "shutdown";
        }
      },
      input);
}

[[noreturn]] void wedge_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class WorkerState {
 public:
  WorkerState(double decision_hz, double path_requests_per_second)
      : decision_hz_(decision_hz),
        world_(PlanningBudget(path_requests_per_second, decision_hz)),
        brain_(world_, decision_hz) {}

  void apply_snapshot(const MapSnapshot& snapshot) {
    try {
      world_.load(snapshot);
    } catch (const std::exception& error) {
      worker_loop_logger().warning("AI worker could not load map snapshot {} of epoch {}: {}",
                                   snapshot.map_name, snapshot.map_epoch, error.what());
    }
    brain_.reset_for_map(snapshot.map_epoch);
    held_.clear();
  }
  void apply_delta(const WorldDelta& delta) { world_.apply(delta); }
  void hold(const PerceptionFrame& frame) {
    auto& slot = held_[{frame.observer_id, frame.observer_generation}];
    if (!slot || slot->frame_id <= frame.frame_id) slot = frame;
  }
  std::vector<BotIntent> decide_held() {
    std::vector<PerceptionFrame> frames;
    for (auto& [key, frame] : held_) frames.push_back(std::move(*frame));
    held_.clear();
    std::sort(frames.begin(), frames.end(),
              [](const PerceptionFrame& a, const PerceptionFrame& b) { return a.frame_id < b.frame_id; });
    refresh_planning_observers(world_, frames, brain_.roster());
    std::vector<BotIntent> intents;
    for (const PerceptionFrame& frame : frames) {
      if (auto intent = decide_current_frame(world_, brain_, frame)) intents.push_back(std::move(*intent));
    }
    return intents;
  }
  void log_metrics() const {
    const PlanningBudget* budget = world_.planning_budget();
    worker_loop_logger().info("AI planning budget: {}",
                              budget ? format_budget_snapshot(budget->snapshot()) : "");
    worker_loop_logger().info("AI behavior: {}", format_behavior_metrics(brain_.metrics()));
  }
  const SimpleVoxelWorld& world() const { return world_; }

 private:
  [[maybe_unused]] double decision_hz_;
  SimpleVoxelWorld world_;
  SimpleBotBrain brain_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::optional<PerceptionFrame>> held_;
};

void append_input_log(const std::string& path, const std::vector<WorkerInput>& batch) {
  if (path.empty()) return;
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  for (const WorkerInput& input : batch) {
    const std::string line = describe_worker_input(input) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
  }
  std::fclose(file);
}

}  // namespace

std::vector<WorkerInput> take_worker_batch(WorkerChannel& channel) {
  std::vector<WorkerInput> batch;
  while (batch.size() < WORKER_BATCH_LIMIT) {
    std::optional<Bytes> bytes = channel.take();
    if (!bytes) break;
    batch.push_back(decode_worker_input(*bytes));
  }
  channel.flush_credits();
  return batch;
}

void send_worker_answers(WorkerChannel& channel, const WorkerHeartbeat& heartbeat,
                         const std::vector<BotIntent>& intents) {
  channel.send_output_within(heartbeat, WORKER_HEARTBEAT_WAIT);
  for (const BotIntent& intent : intents) {
    if (!channel.try_send_output(intent)) break;
  }
}

void run_worker(WorkerChannel& channel, std::int64_t /*seed*/, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& switches) {
  WorkerState state(std::max(1.0, decision_hz), std::max(1.0, path_requests_per_second));
  MapSnapshotAssembler assembler;
  std::int64_t batch_number = 0;
  const Clock& clock = system_clock();
  double next_metrics = clock.monotonic() + WORKER_METRICS_INTERVAL;

  for (;;) {
    if (!channel.wait_for_record(WORKER_INPUT_WAIT)) {
      if (channel.broken()) return;  // the server is gone
      continue;
    }
    std::vector<WorkerInput> batch = take_worker_batch(channel);
    append_input_log(switches.input_log, batch);
    for (const WorkerInput& input : batch) {
      const auto* frame = std::get_if<PerceptionFrame>(&input);
      if (frame == nullptr) continue;
      if (switches.exit_on_frame && frame->frame_id >= *switches.exit_on_frame) std::_Exit(3);
      if (switches.wedge_on_frame && frame->frame_id >= *switches.wedge_on_frame) wedge_forever();
    }

    std::vector<WorkerInput> assembled;
    try {
      assembled = assembler.consume(std::move(batch));
    } catch (const SnapshotTransportError&) {
      worker_loop_logger().error("Simple AI worker rejected map snapshot transport");
      throw;
    }
    std::int64_t processed = -1;
    bool shutdown = false;
    for (const WorkerInput& input : assembled) {
      if (const auto* snapshot = std::get_if<MapSnapshot>(&input)) {
        state.apply_snapshot(*snapshot);
      } else if (const auto* delta = std::get_if<WorldDelta>(&input)) {
        state.apply_delta(*delta);
      } else if (const auto* frame = std::get_if<PerceptionFrame>(&input)) {
        processed = std::max(processed, frame->frame_id);
        state.hold(*frame);
      } else if (std::holds_alternative<WorkerShutdown>(input)) {
        shutdown = true;
        break;
      }
    }
    if (shutdown) return;
    std::vector<BotIntent> intents = state.decide_held();

    WorkerHeartbeat heartbeat;
    heartbeat.batch_id = ++batch_number;
    heartbeat.processed_frame_id = processed;
    heartbeat.map_epoch = state.world().map_epoch();
    heartbeat.topology_version = state.world().topology_version();
    heartbeat.snapshot_transfer_id = assembler.last_completed_transfer_id();
    send_worker_answers(channel, heartbeat, intents);
    if (channel.broken() && channel.peer_closed()) return;

    const double now = clock.monotonic();
    if (now >= next_metrics) {
      next_metrics = now + WORKER_METRICS_INTERVAL;
      state.log_metrics();
    }
  }
}

}  // namespace tf::bots
