#pragma once

// The worker child's loop: reads its input in batches from the channel,
// reassembles snapshots, applies maps, terrain and frames in order, decides
// the newest frame of each bot and answers with one heartbeat per batch and
// the intents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/worker_channel.h"

namespace tf::bots {

inline constexpr int WORKER_INPUT_CAPACITY = 64;
inline constexpr int WORKER_OUTPUT_CAPACITY = 128;
inline constexpr int WORKER_BATCH_LIMIT = 64;
inline constexpr double WORKER_INPUT_WAIT = 0.25;
inline constexpr double WORKER_HEARTBEAT_WAIT = 0.05;

// Switches for tests only: the child writes one line per input record to a
// file, stops answering from a frame on, or exits from a frame on.
struct WorkerTestSwitches {
  std::string input_log;
  std::optional<std::int64_t> wedge_on_frame;
  std::optional<std::int64_t> exit_on_frame;
};

// Returns on a WorkerShutdown or when the server's end of the channel is
// gone. Throws SnapshotTransportError on a broken snapshot stream and
// RecordDecodeError on a record it cannot read. `seed` has no effect.
void run_worker(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                double path_requests_per_second, const WorkerTestSwitches& switches = {});

// The transport of one batch, shared by every worker loop. After a wait
// that found a record: takes the waiting records (at most
// WORKER_BATCH_LIMIT), decodes them and hands their credits back.
std::vector<WorkerInput> take_worker_batch(WorkerChannel& channel);
// The heartbeat, waiting up to WORKER_HEARTBEAT_WAIT for room and dropped
// without it, then the intents without waiting, up to the first that does
// not fit.
void send_worker_answers(WorkerChannel& channel, const WorkerHeartbeat& heartbeat,
                         const std::vector<BotIntent>& intents);

using WorkerLoop = void (*)(WorkerChannel& channel, std::int64_t seed, double decision_hz,
                            double path_requests_per_second, const WorkerTestSwitches& switches);

// The worker program: parses its command line, ties itself to the server's
// life and runs the loop (the live one unless told otherwise) over the socket
// on its standard input. An exit status.
int worker_program_main(int argc, char** argv, WorkerLoop loop = run_worker);

}  // namespace tf::bots
