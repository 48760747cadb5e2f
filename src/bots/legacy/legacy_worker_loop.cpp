/*
 * Runs the legacy AI worker: it takes batches of records from a channel, applies map changes to
 * the world and asks the brain for decisions on the perception frames that remain. A step receives
 * input, reassembles snapshots, processes the batch, rebuilds part of the tactical map, then sends
 * a heartbeat followed by the intents. The brain is built on the same world object that the
 * batches change, so those changes must land before it decides.
 */
#include "bots/legacy/legacy_worker_loop.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>
#include <variant>

#include "base/log.h"

namespace tf::bots::legacy {

BatchOutcome _process_worker_batch(WorkerVoxelWorld& world, BotBrain& brain,
                                   const std::vector<WorkerInput>& messages) {
  // The pointers refer into messages, so that vector must stay unchanged until the decisions are
  // made. Keying by id and generation keeps two lives of one bot id apart.
  std::map<std::pair<std::int64_t, std::int64_t>, const PerceptionFrame*> kept;
  for (const WorkerInput& message : messages) {
    // Frames gathered so far are dropped undecided, but world changes applied earlier in the batch
    // stay applied.
    if (std::holds_alternative<WorkerShutdown>(message)) return {true, {}};
    if (const auto* snapshot = std::get_if<MapSnapshot>(&message)) {
      world.load(*snapshot);
      brain.reset_for_map(snapshot->map_epoch);
      kept.clear();
    } else if (const auto* delta = std::get_if<WorldDelta>(&message)) {
      world.apply(*delta);
    } else if (const auto* frame = std::get_if<PerceptionFrame>(&message)) {
      const PerceptionFrame*& slot = kept[{frame->observer_id, frame->observer_generation}];
      // A null slot means the key was just inserted. On equal frame ids the earlier message wins.
      if (slot == nullptr || frame->frame_id > slot->frame_id) slot = frame;
    }
  }
  std::vector<const PerceptionFrame*> frames;
  for (const auto& [key, frame] : kept) frames.push_back(frame);
  std::ranges::sort(frames, {}, &PerceptionFrame::frame_id);

  BatchOutcome outcome;
  for (const PerceptionFrame* frame : frames) {
    // The whole batch's deltas are applied by now, so a frame stamped with version 7 is skipped if
    // a later delta moved the world to version 8.
    if (frame->map_epoch != world.map_epoch() || frame->topology_version != world.topology_version())
      continue;
    try {
      if (std::optional<BotIntent> intent = brain.decide(*frame))
        outcome.intents.push_back(std::move(*intent));
    } catch (const std::exception& error) {
      legacy_worker_log().error("Bot {}/{} decision failed; resetting its controller\n{}", frame->observer_id,
                                frame->observer_generation, error.what());
      brain.reset_bot(frame->observer_id, frame->observer_generation);
    }
  }
  return outcome;
}

LegacyWorkerLoop::LegacyWorkerLoop(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                                   double path_requests_per_second, const Clock& clock,
                                   ObjectiveSource objectives, double input_wait)
    : channel_(&channel),
      input_wait_(input_wait),
      brain_(world_, seed, decision_hz, path_requests_per_second, clock, std::move(objectives)) {}

bool LegacyWorkerLoop::step() {
  std::vector<WorkerInput> batch;
  const WorkerReceive received = receive_worker_batch(*channel_, batch, input_wait_);
  if (received == WorkerReceive::CLOSED) return false;  // the server is gone
  if (received == WorkerReceive::IDLE) {
    world_.tactical.rebuild(TACTICAL_CELLS_PER_PASS);
    return true;
  }
  std::vector<WorkerInput> assembled;
  try {
    assembled = assembler_.consume(std::move(batch));
  } catch (const SnapshotTransportError& error) {
    legacy_worker_log().error("AI worker rejected map snapshot transport\n{}", error.what());
    throw;
  }
  const std::int64_t processed = batch_processed_frame_id(assembled);

  world_.begin_batch();
  BatchOutcome outcome = _process_worker_batch(world_, brain_, assembled);
  if (outcome.shutdown) return false;
  world_.tactical.rebuild(TACTICAL_CELLS_PER_PASS);

  WorkerHeartbeat heartbeat;
  // Numbering starts at 1; idle passes and shutdowns return earlier and use up no number.
  heartbeat.batch_id = ++batch_number_;
  heartbeat.processed_frame_id = processed;
  heartbeat.map_epoch = world_.map_epoch();
  heartbeat.topology_version = world_.topology_version();
  heartbeat.snapshot_transfer_id = assembler_.last_completed_transfer_id();
  send_worker_heartbeat(*channel_, heartbeat);
  send_worker_intents(*channel_, outcome.intents);
  // A broken channel alone does not end the loop here; the peer must be closed as well.
  return !(channel_->broken() && channel_->peer_closed());
}

void run_worker(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& /*switches*/) {
  LegacyWorkerLoop loop(channel, seed, decision_hz, path_requests_per_second);
  while (loop.step()) {
  }
}

}  // namespace tf::bots::legacy
