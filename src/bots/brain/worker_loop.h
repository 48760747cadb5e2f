#pragma once

// The worker child's loop: reads its input in batches from the channel,
// reassembles snapshots, applies maps, terrain and frames in order, decides
// the newest frame of each bot and answers with one heartbeat per batch and
// the intents. The transport steps are functions of their own so that every
// worker loop speaks the channel the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bots/brain/worker_decisions.h"
#include "bots/records/snapshot_transport.h"
#include "bots/records/worker_channel.h"

namespace tf::bots {

inline constexpr int WORKER_INPUT_CAPACITY = 64;
inline constexpr int WORKER_OUTPUT_CAPACITY = 128;
inline constexpr std::size_t WORKER_BATCH_LIMIT = 64;
inline constexpr double WORKER_INPUT_WAIT = 0.25;
inline constexpr double WORKER_HEARTBEAT_WAIT = 0.05;
inline constexpr double WORKER_METRICS_INTERVAL = 10.0;

// Switches for tests only: the child writes one line per input record to a
// file, stops answering from a frame on, or exits from a frame on.
struct WorkerTestSwitches {
  std::string input_log;
  std::optional<std::int64_t> wedge_on_frame;
  std::optional<std::int64_t> exit_on_frame;
};

enum class WorkerReceive { BATCH, IDLE, CLOSED };

// Waits at most `wait` seconds for one record, then takes up to 63 more that
// are already queued. IDLE on a time-out, CLOSED when the server is gone.
// Throws RecordDecodeError on a record it cannot read.
WorkerReceive receive_worker_batch(WorkerChannel& channel, std::vector<WorkerInput>& batch,
                                   double wait = WORKER_INPUT_WAIT);
// The batch with transfer records replaced by the snapshots they complete. A
// broken transfer is logged and its SnapshotTransportError thrown again.
std::vector<WorkerInput> assemble_worker_batch(MapSnapshotAssembler& assembler,
                                               std::vector<WorkerInput> batch);
// The largest frame id of the batch's perception frames, -1 without any.
std::int64_t batch_processed_frame_id(const std::vector<WorkerInput>& batch);
// Waits at most WORKER_HEARTBEAT_WAIT for room; false when it was dropped.
bool send_worker_heartbeat(WorkerChannel& channel, const WorkerHeartbeat& heartbeat);
// Sends without waiting, in order, up to the first that does not fit; the
// number sent.
std::size_t send_worker_intents(WorkerChannel& channel, const std::vector<BotIntent>& intents);

// Applies one decoded batch in order and decides it: (shutdown requested,
// intents in decision order). A shutdown stops at once and decides nothing.
std::pair<bool, std::vector<BotIntent>> _process_worker_batch(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                                              const std::vector<WorkerInput>& messages,
                                                              DecisionTiming* timing = nullptr);

// Returns on a WorkerShutdown or when the server's end of the channel is
// gone. Throws SnapshotTransportError on a broken snapshot stream,
// RecordDecodeError on a record it cannot read; a map that fails to load is
// logged and leaves the world without a map. `seed` has no effect: the worker draws no random numbers.
void run_worker(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& switches = {});

using WorkerLoop = void (*)(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                            double path_requests_per_second, const WorkerTestSwitches& switches);

// The worker program: parses its command line, ties itself to the server's
// life and runs the loop (the live one unless told otherwise) over the socket
// on its standard input. An exit status.
int worker_program_main(int argc, char** argv, WorkerLoop loop = run_worker);

}  // namespace tf::bots
