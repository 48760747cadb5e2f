#pragma once

// The legacy worker's loop: the same arguments, records and transport as the
// live worker loop, with the legacy world and brain behind them. It can stand
// in for the live loop as the worker program's loop; the server never asks
// for it. Unlike the live loop it seeds its brain, has no planning budget (the
// brain's own token bucket spaces path queries), builds at most one native
// navigation tile per batch, recomputes the tactical map after each batch and
// while idle, and decides a frame only against the terrain version it was
// stamped with.

#include <cstdint>
#include <vector>

#include "base/clock.h"
#include "bots/brain/worker_loop.h"
#include "bots/legacy/bot_brain.h"
#include "bots/legacy/worker_voxel_world.h"
#include "bots/records/snapshot_transport.h"

namespace tf::bots::legacy {

inline constexpr int TACTICAL_CELLS_PER_PASS = 64;

struct BatchOutcome {
  bool shutdown = false;
  std::vector<BotIntent> intents;
};

// Applies one reassembled batch in order: a shutdown ends it at once, a map
// snapshot discards the frames gathered before it, and the newest frame of
// each bot life is decided in ascending frame id. A decision that fails
// resets that bot alone.
BatchOutcome _process_worker_batch(WorkerVoxelWorld& world, BotBrain& brain,
                                   const std::vector<WorkerInput>& messages);

class LegacyWorkerLoop {
 public:
  LegacyWorkerLoop(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                   double path_requests_per_second, const Clock& clock = system_clock(),
                   ObjectiveSource objectives = {}, double input_wait = WORKER_INPUT_WAIT);

  // One wait for input and, when records came, one batch with its answers.
  // False once the loop is over: a shutdown, or the server's end is gone.
  // Throws SnapshotTransportError on a broken snapshot stream.
  bool step();

  WorkerVoxelWorld& world() { return world_; }
  BotBrain& brain() { return brain_; }

 private:
  WorkerChannel* channel_;
  double input_wait_;
  WorkerVoxelWorld world_;
  BotBrain brain_;
  MapSnapshotAssembler assembler_;
  std::int64_t batch_number_ = 0;
};

// Runs until a WorkerShutdown arrives or the server's end is gone; throws
// on a broken snapshot stream. The test switches of the live loop have no
// effect here.
void run_worker(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& switches = {});

}  // namespace tf::bots::legacy
