/*
 * Runs the worker's cycle of receiving, assembling, applying, deciding and answering. Raw records
 * are decoded into a batch, the assembler turns finished map transfers into snapshots, and
 * _process_worker_batch brings the world up to date before any frame is decided. The heartbeat
 * goes out after that, so it describes the world the intents were decided in, and the intents
 * follow it. World, brain, assembler and timing live in run_worker and carry over from one batch
 * to the next.
 */
#include "bots/brain/worker_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/file_append.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/records/snapshot_transport.h"

namespace tf::bots {

namespace {

Logger& worker_loop_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

// A cell at 4, 5, 6 that became solid is written as "4,5,6:1;", and an emptied one ends in ":0;".
std::string describe_cells(const std::vector<VoxelChange>& cells) {
  std::string line;
  for (const VoxelChange& change : cells) {
    line += std::to_string(change.x) + "," + std::to_string(change.y) + "," + std::to_string(change.z) + ":" +
            (change.solid ? "1" : "0") + ";";
  }
  return line;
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
          return "delta epoch=" + std::to_string(record.map_epoch) +
                 " version=" + std::to_string(record.topology_version) + " cells=" +
                 describe_cells(record.changed_cells);
        } else if constexpr (std::is_same_v<T, PerceptionFrame>) {
          return "frame id=" + std::to_string(record.frame_id) +
                 " observer=" + std::to_string(record.observer_id) + "/" +
                 std::to_string(record.observer_generation);
        } else if constexpr (std::is_same_v<T, MapSnapshot>) {
          return "snapshot epoch=" + std::to_string(record.map_epoch) + " cells=" +
                 describe_cells(record.changed_cells);
        } else if constexpr (std::is_same_v<T, PrefabGeometryUpdate>) {
          // The last branch takes whatever the earlier ones do not name, so a new kind of input
          // record would be logged as "shutdown" until it gets a branch of its own.
          return "geometry prefabs=" + std::to_string(record.prefab_geometry.size());
        } else {
          return "shutdown";
        }
      },
      input);
}

// Sleeps in a loop so that the process stays alive without using up a processor.
[[noreturn]] void wedge_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// With `only_snapshots`, the snapshots that a batch's transfers completed.
void append_input_log(const std::string& path, const std::vector<WorkerInput>& batch,
                      bool only_snapshots = false) {
  if (path.empty()) return;
  // One batch's lines, written at once; the open never waits for a pipe,
  // and what is not a regular file at the path takes none of them.
  std::string lines;
  for (const WorkerInput& input : batch) {
    if (only_snapshots && !std::holds_alternative<MapSnapshot>(input)) continue;
    lines += describe_worker_input(input) + "\n";
  }
  std::error_code error;
  // Errors from opening and writing are dropped: a log that cannot be written does not stop the
  // worker.
  const int fd = open_for_appending(path, error);
  if (fd < 0) return;
  write_all(fd, lines, error);
  ::close(fd);
}

}  // namespace

WorkerReceive receive_worker_batch(WorkerChannel& channel, std::vector<WorkerInput>& batch, double wait) {
  batch.clear();
  // Only the first record is waited for; the loop below takes what is already there and stops at
  // the first empty take.
  if (!channel.wait_for_record(wait)) return channel.broken() ? WorkerReceive::CLOSED : WorkerReceive::IDLE;
  while (batch.size() < WORKER_BATCH_LIMIT) {
    std::optional<Bytes> bytes = channel.take();
    if (!bytes) break;
    batch.push_back(decode_worker_input(*bytes));
  }
  // Credits are flushed once for the whole batch, after its records have been taken. A record that
  // fails to decode throws before this point.
  channel.flush_credits();
  // Records read before the channel broke are still handed over as a batch; CLOSED is reported
  // once nothing is left to deliver.
  return batch.empty() && channel.broken() ? WorkerReceive::CLOSED : WorkerReceive::BATCH;
}

std::vector<WorkerInput> assemble_worker_batch(MapSnapshotAssembler& assembler,
                                               std::vector<WorkerInput> batch) {
  try {
    return assembler.consume(std::move(batch));
  } catch (const SnapshotTransportError& error) {
    worker_loop_logger().error("Simple AI worker rejected map snapshot transport\n{}", error.what());
    throw;
  }
}

// Counts frames that a newer one of the same bot replaces, or that a snapshot discards: ids 5, 9
// and 7 give 9, whether or not frame 9 leads to an intent.
std::int64_t batch_processed_frame_id(const std::vector<WorkerInput>& batch) {
  std::int64_t processed = -1;
  for (const WorkerInput& input : batch) {
    if (const auto* frame = std::get_if<PerceptionFrame>(&input))
      processed = std::max(processed, frame->frame_id);
  }
  return processed;
}

bool send_worker_heartbeat(WorkerChannel& channel, const WorkerHeartbeat& heartbeat) {
  return channel.send_output_within(heartbeat, WORKER_HEARTBEAT_WAIT);
}

std::size_t send_worker_intents(WorkerChannel& channel, const std::vector<BotIntent>& intents) {
  std::size_t sent = 0;
  for (const BotIntent& intent : intents) {
    // Stopping at the first refusal keeps what was sent an unbroken beginning of the list, with no
    // later intent overtaking an earlier one.
    if (!channel.try_send_output(intent)) break;
    ++sent;
  }
  return sent;
}

std::pair<bool, std::vector<BotIntent>> _process_worker_batch(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                                              const std::vector<WorkerInput>& messages,
                                                              DecisionTiming* timing) {
  // Newest frame per bot life; of two with the same id the first read stays.
  std::map<std::pair<std::int64_t, std::int64_t>, const PerceptionFrame*> kept;
  for (const WorkerInput& input : messages) {
    // Records ahead of the shutdown have already been applied to the world by now, but their
    // frames are not decided.
    if (std::holds_alternative<WorkerShutdown>(input)) return {true, {}};
    if (const auto* snapshot = std::get_if<MapSnapshot>(&input)) {
      // A map that cannot be read leaves the world of that epoch without a
      // map, where every cell counts as solid; the bots still get answers, and
      // the next snapshot replaces it.
      try {
        world.load(*snapshot);
        worker_loop_logger().info("AI worker loaded map {} (epoch {}, {} cell(s) changed since it loaded)",
                                  escape_control(snapshot->map_name), snapshot->map_epoch,
                                  snapshot->changed_cells.size());
      } catch (const std::exception& error) {
        worker_loop_logger().warning("AI worker could not load map snapshot {} of epoch {}: {}",
                                     escape_control(snapshot->map_name), snapshot->map_epoch, error.what());
      }
      // Also runs after a failed load, so the bots do not carry state from the previous map into
      // the new epoch.
      brain.reset_for_map(snapshot->map_epoch);
      // Frames read before the snapshot belong to the state it replaces; only those that follow it
      // in the batch can be decided.
      kept.clear();
    } else if (const auto* delta = std::get_if<WorldDelta>(&input)) {
      // Frames are decided after the whole batch is applied, so one read before this delta may
      // carry an older terrain version; decide_current_frame then moves its copy up to the world's
      // version.
      world.apply(*delta);
    } else if (const auto* geometry = std::get_if<PrefabGeometryUpdate>(&input)) {
      // The map and the bots' state stay as they are.
      world.set_prefab_geometry(geometry->prefab_geometry);
    } else if (const auto* frame = std::get_if<PerceptionFrame>(&input)) {
      // A new key starts with a null pointer, which the next line fills. For one bot life, ids 5,
      // 7 and 6 leave frame 7.
      const PerceptionFrame*& slot = kept[{frame->observer_id, frame->observer_generation}];
      if (slot == nullptr || frame->frame_id > slot->frame_id) slot = frame;
    }
  }
  std::vector<PerceptionFrame> frames;
  frames.reserve(kept.size());
  // The map yields frames by observer id and generation. The stable sort in decide_batch_frames
  // keeps that order among equal frame ids.
  for (const auto& [key, frame] : kept) frames.push_back(*frame);
  return {false, decide_batch_frames(brain, frames, timing)};
}

void run_worker(WorkerChannel& channel, std::int64_t /*seed*/, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& switches) {
  // Rates below 1 are raised to 1, and a NaN or infinite rate takes the default, so 0.2 becomes 1
  // and NaN becomes 8.
  decision_hz = std::isfinite(decision_hz) ? std::max(1.0, decision_hz) : 8.0;
  path_requests_per_second =
      std::isfinite(path_requests_per_second) ? std::max(1.0, path_requests_per_second) : 24.0;
  // Declared before the brain that is built on it, and therefore destroyed after it.
  SimpleVoxelWorld world(PlanningBudget(path_requests_per_second, decision_hz));
  SimpleBotBrain brain(world, decision_hz);
  MapSnapshotAssembler assembler;
  DecisionTiming timing;
  std::int64_t batch_number = 0;
  const Clock& clock = system_clock();
  double next_metrics = clock.monotonic() + WORKER_METRICS_INTERVAL;

  std::vector<WorkerInput> batch;
  for (;;) {
    const WorkerReceive received = receive_worker_batch(channel, batch);
    if (received == WorkerReceive::CLOSED) return;  // the server is gone
    // An idle wait sends no heartbeat and writes no metrics; both depend on a batch having
    // arrived.
    if (received == WorkerReceive::IDLE) continue;
    // Logged before the switches below are checked, so the frame that triggers an exit or a wedge
    // is already in the file.
    append_input_log(switches.input_log, batch);
    for (const WorkerInput& input : batch) {
      const auto* frame = std::get_if<PerceptionFrame>(&input);
      if (frame == nullptr) continue;
      // Ends the process at once without running destructors, and before any record of this batch
      // is applied.
      if (switches.exit_on_frame && frame->frame_id >= *switches.exit_on_frame) std::_Exit(3);
      if (switches.wedge_on_frame && frame->frame_id >= *switches.wedge_on_frame) wedge_forever();
    }

    const std::vector<WorkerInput> assembled = assemble_worker_batch(assembler, std::move(batch));
    // Adds just the completed snapshots, because the other records were logged when they arrived.
    append_input_log(switches.input_log, assembled, true);
    const std::int64_t processed = batch_processed_frame_id(assembled);
    auto [shutdown, intents] = _process_worker_batch(world, brain, assembled, &timing);
    // A shutdown gets no heartbeat and no intents.
    if (shutdown) return;

    const double now = clock.monotonic();
    if (now >= next_metrics) {
      // Counted from now and not from the missed deadline, so a long gap yields one set of lines:
      // if 10 was due and the batch ends at 37, the next is due at 47.
      next_metrics = now + WORKER_METRICS_INTERVAL;
      log_worker_metrics(world.planning_budget(), behavior_metrics_snapshot(brain), timing);
    }
    WorkerHeartbeat heartbeat;
    // Rises even when the heartbeat is then dropped, so the receiver may see gaps in the batch
    // numbers.
    heartbeat.batch_id = ++batch_number;
    heartbeat.processed_frame_id = processed;
    heartbeat.map_epoch = world.map_epoch();
    heartbeat.topology_version = world.topology_version();
    heartbeat.snapshot_transfer_id = assembler.last_completed_transfer_id();
    // Sent ahead of the intents so that they cannot take the room it needs. Both results are
    // ignored: a dropped heartbeat or intent is not sent again.
    send_worker_heartbeat(channel, heartbeat);
    send_worker_intents(channel, intents);
    // A broken channel alone does not end the loop here; the next receive can still deliver queued
    // records before it reports CLOSED.
    if (channel.broken() && channel.peer_closed()) return;
    // The old vector was moved from, so a fresh one gives the next round a known state.
    batch = {};
  }
}

}  // namespace tf::bots
