/*
 * Tests the worker side of the bots at three levels: one batch handed straight to
 * _process_worker_batch, the loop stepped over a socket pair, and the real worker program run as a
 * child process. Map snapshots, deltas, frames and shutdowns go in; a heartbeat and the intents
 * come out. Order matters throughout: a map has to arrive before the frames that refer to it, and
 * frames are matched against the terrain left at the end of the batch. The failure cases check
 * what is logged, which state is reset and how the worker ends.
 */
#include "bots/legacy/legacy_worker_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/child_spawn.h"
#include "brain_fixtures.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

using legacy::_process_worker_batch;
using legacy::LegacyWorkerLoop;
using test::brain_frame;
using test::field_bot;
using test::fixed_objective;

// A map without any voxels: these tests need only the epoch and version that frames are matched
// against.
MapSnapshot bare_map(std::int64_t epoch, std::int64_t version = 0) {
  MapSnapshot snapshot;
  snapshot.map_epoch = epoch;
  snapshot.topology_version = version;
  return snapshot;
}

// A frame of bot `observer` (team 2) alone on the map of `epoch`.
PerceptionFrame solo_frame(std::int64_t frame_id, std::int64_t observer, std::int64_t epoch = 1,
                           std::int64_t version = 0) {
  // The frame time grows with the frame id, for example 10.07 for frame 7, so newer frames are
  // also later ones. The version is filled in afterwards because brain_frame is given only the
  // epoch.
  PerceptionFrame frame =
      brain_frame(frame_id, observer, 10.0 + 0.01 * frame_id, {field_bot(observer, 2, 250.5, 250.5)}, epoch);
  frame.topology_version = version;
  return frame;
}

// Keeps the order of the intents, so comparisons against it check the order of the answers as well
// as which frames were chosen.
std::vector<std::int64_t> decided(const std::vector<BotIntent>& intents) {
  std::vector<std::int64_t> ids;
  for (const BotIntent& intent : intents) ids.push_back(intent.frame_id);
  return ids;
}

class LegacyBatchTest : public ::testing::Test {
 protected:
  // Runs one batch against the fixture's world and brain. Both live on between calls, so a later
  // batch in the same test meets the map left by the earlier one.
  legacy::BatchOutcome process(const std::vector<WorkerInput>& messages) {
    world.begin_batch();
    return _process_worker_batch(world, brain, messages);
  }

  ManualClock clock;
  WorkerVoxelWorld world;
  // Built from world and clock, so it has to be declared after them.
  BotBrain brain{world, 5, 8.0, 24.0, clock, fixed_objective()};
};

TEST_F(LegacyBatchTest, DecidesTheNewestFrameOfEachLifeInFrameOrder) {
  // Same player id but a new generation: this is another life, and its frame must not replace the
  // one of generation 1.
  PerceptionFrame other_generation = solo_frame(9, 1);
  other_generation.observer_generation = 2;
  other_generation.players[0].generation = 2;
  // Frame 5 arrives after frame 7 for the same life, so the choice must go by frame id and not by
  // arrival.
  const legacy::BatchOutcome outcome =
      process({bare_map(1), solo_frame(7, 1), solo_frame(5, 1), solo_frame(6, 2), other_generation});
  EXPECT_FALSE(outcome.shutdown);
  EXPECT_EQ(decided(outcome.intents), (std::vector<std::int64_t>{6, 7, 9}));
}

TEST_F(LegacyBatchTest, ASnapshotDropsTheFramesBeforeItAndStaleFramesAreNotDecided) {
  // Frame 5 fits map 1 but comes before the snapshot of map 2, so it is dropped; frame 6 names the
  // new epoch and version and is decided.
  EXPECT_EQ(decided(process({bare_map(1), solo_frame(5, 1), bare_map(2, 3), solo_frame(6, 2, 2, 3)}).intents),
            (std::vector<std::int64_t>{6}));
  EXPECT_EQ(brain.map_epoch(), 2);
  // Older terrain, an older map, and (once a delta lands) the version before it.
  EXPECT_TRUE(process({solo_frame(7, 1, 2, 2), solo_frame(8, 2, 1, 3)}).intents.empty());
  // The delta changes no cells and only raises the version from 3 to 4. Frame 9 was current when
  // it arrived but is stale once the whole batch has been applied.
  WorldDelta delta;
  delta.map_epoch = 2;
  delta.topology_version = 4;
  EXPECT_EQ(decided(process({solo_frame(9, 3, 2, 3), delta, solo_frame(10, 4, 2, 4)}).intents),
            (std::vector<std::int64_t>{10}));
}

TEST_F(LegacyBatchTest, AShutdownEndsTheBatchWithoutDecisions) {
  const legacy::BatchOutcome outcome =
      process({bare_map(1), solo_frame(5, 1), WorkerShutdown{}, solo_frame(6, 2), bare_map(9)});
  EXPECT_TRUE(outcome.shutdown);
  EXPECT_TRUE(outcome.intents.empty());
  // Frame 5 came before the shutdown, yet the brain holds no state at all: decisions wait until
  // the batch has been read, and the shutdown ends it first.
  EXPECT_TRUE(brain.states().empty());
  // Messages ahead of the shutdown still take effect, so map 1 is loaded, while map 9 behind it is
  // not.
  EXPECT_EQ(world.map_epoch(), 1);
}

TEST(LegacyBatchContainmentTest, AFailingDecisionResetsOnlyThatBot) {
  tf::test::LogCapture log;
  ManualClock clock;
  WorkerVoxelWorld world;
  BotBrain brain(world, 5, 0.0, 24.0, clock, [](const PerceptionFrame& frame, const PlayerSnapshot&) {
    // Only decisions for player 1 fail. Both players appear in both frames, so the failure must be
    // tied to the observer and not to who is in the scene.
    if (frame.observer_id == 1) throw std::runtime_error("broken mode table");
    return std::optional<ModeBotDecision>();
  });
  const std::vector<PlayerSnapshot> players{field_bot(1, 2, 250.5, 250.5), field_bot(2, 2, 260.5, 250.5)};
  PerceptionFrame first = brain_frame(5, 1, 10.0, players);
  PerceptionFrame second = brain_frame(6, 2, 10.0, players);
  first.map_epoch = second.map_epoch = -1;  // the world holds no map yet
  // Epoch and version must both match the empty world, or the frames would be discarded as stale
  // before the failing callback is reached.
  first.topology_version = second.topology_version = -1;
  const legacy::BatchOutcome outcome = _process_worker_batch(world, brain, {first, second});
  EXPECT_EQ(decided(outcome.intents), (std::vector<std::int64_t>{6}));
  EXPECT_TRUE(log.contains("Bot 1/1 decision failed; resetting its controller"));
  // The failed bot loses its state and would start anew on its next frame, while bot 2 keeps the
  // state from its own decision.
  EXPECT_EQ(brain.state_of(1, 1), nullptr);
  EXPECT_NE(brain.state_of(2, 1), nullptr);
}

// The loop over one end of a socket pair, stepped by the test without waiting.
class LegacyLoopTest : public ::testing::Test {
 protected:
  LegacyLoopTest() {
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    // The two ends have mirrored capacities: what the server may send is what the child may
    // receive, and the other way round.
    server = std::make_unique<WorkerChannel>(ends[0], WORKER_INPUT_CAPACITY, WORKER_OUTPUT_CAPACITY);
    child = std::make_unique<WorkerChannel>(ends[1], WORKER_OUTPUT_CAPACITY, WORKER_INPUT_CAPACITY);
    // The final 0.0 is the wait time, so a step with nothing queued returns at once instead of
    // blocking the test.
    loop = std::make_unique<LegacyWorkerLoop>(*child, 5, 8.0, 24.0, clock, fixed_objective(), 0.0);
  }

  void send(const WorkerInput& input) { ASSERT_TRUE(server->try_send_input(input)); }
  // Takes everything the loop has sent so far without waiting, and leaves the channel empty for
  // the next check.
  std::vector<WorkerOutput> received() {
    std::vector<WorkerOutput> outputs;
    while (server->wait_for_record(0.0)) {
      outputs.push_back(decode_worker_output(*server->take()));
      server->flush_credits();
    }
    return outputs;
  }

  ManualClock clock;
  std::unique_ptr<WorkerChannel> server;
  std::unique_ptr<WorkerChannel> child;
  // Declared last so that it is destroyed first, while the channel it works on still exists.
  std::unique_ptr<LegacyWorkerLoop> loop;
};

TEST_F(LegacyLoopTest, AnswersEachBatchWithAHeartbeatThenItsIntents) {
  // The map travels as an encoded transfer with id 3, the same id that the heartbeat must report
  // back.
  for (const WorkerInput& message : encode_map_snapshot(bare_map(4, 2), 3).messages()) send(message);
  send(solo_frame(10, 1, 4, 2));
  // Frame 12 replaces frame 10 of the same bot, so three frames lead to a single intent.
  send(solo_frame(12, 1, 4, 2));
  send(solo_frame(11, 2, 4, 1));  // older terrain: counted, not answered
  ASSERT_TRUE(loop->step());
  const std::vector<WorkerOutput> outputs = received();
  ASSERT_EQ(outputs.size(), 2u);
  const auto& heartbeat = std::get<WorkerHeartbeat>(outputs[0]);
  EXPECT_EQ(heartbeat.batch_id, 1);
  EXPECT_EQ(heartbeat.processed_frame_id, 12);
  EXPECT_EQ(heartbeat.map_epoch, 4);
  EXPECT_EQ(heartbeat.topology_version, 2);
  EXPECT_EQ(heartbeat.snapshot_transfer_id, 3);
  EXPECT_EQ(std::get<BotIntent>(outputs[1]).frame_id, 12);

  // Frame 13 would be answered by itself, but the shutdown in the same batch suppresses both the
  // heartbeat and the intent.
  send(solo_frame(13, 1, 4, 2));
  send(WorkerShutdown{});
  send(solo_frame(14, 2, 4, 2));
  EXPECT_FALSE(loop->step());
  EXPECT_TRUE(received().empty());
}

TEST_F(LegacyLoopTest, AThrowingDecisionStillLetsTheNextBotsIntentOut) {
  tf::test::LogCapture log;
  // Replaces the fixture's loop on the same channel, because the decision callback is handed over
  // in the constructor.
  loop = std::make_unique<LegacyWorkerLoop>(
      *child, 5, 8.0, 24.0, clock,
      [](const PerceptionFrame& frame, const PlayerSnapshot&) -> std::optional<ModeBotDecision> {
        if (frame.observer_id == 1) throw std::runtime_error("broken mode table");
        return std::nullopt;
      },
      0.0);
  send(bare_map(1));
  send(solo_frame(5, 1));
  send(solo_frame(6, 2));
  ASSERT_TRUE(loop->step());
  const std::vector<WorkerOutput> outputs = received();
  // One heartbeat and one intent: the failed bot sends nothing, and the batch still reports in as
  // usual.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(std::get<BotIntent>(outputs[1]).bot_id, 2);
  EXPECT_EQ(log.count("Bot 1/1 decision failed; resetting its controller"), 1u);
}

TEST_F(LegacyLoopTest, AnOutOfOrderChunkIsRejected) {
  tf::test::LogCapture log;
  EncodedMapSnapshot encoded = encode_map_snapshot(bare_map(1), 1);
  MapSnapshotTransferChunk chunk = encoded.chunks.front();
  // A transfer begins with chunk 0, so a first chunk numbered 1 breaks the sequence.
  chunk.chunk_index = 1;
  send(encoded.start);
  send(chunk);
  // The error is logged and then leaves step(), so the caller decides how the process ends.
  EXPECT_THROW(loop->step(), SnapshotTransportError);
  EXPECT_TRUE(log.contains("AI worker rejected map snapshot transport"));
}

TEST_F(LegacyLoopTest, IdleWaitsFinishTheTacticalMap) {
  // The field is loaded directly and not sent, so every step below finds an empty channel and
  // counts as idle.
  loop->world().load(test::field_snapshot());
  ASSERT_EQ(loop->world().tactical.pending_cells(), TacticalMap::CELL_COUNT);
  for (int wait = 0; wait < 15; ++wait) ASSERT_TRUE(loop->step());
  // The work is spread over the idle steps: after fifteen of them 64 cells are left, and the
  // sixteenth finishes those.
  EXPECT_EQ(loop->world().tactical.pending_cells(), 64);
  ASSERT_TRUE(loop->step());
  EXPECT_EQ(loop->world().tactical.pending_cells(), 0);
  EXPECT_TRUE(received().empty());  // idle waits answer nothing
}

TEST_F(LegacyLoopTest, EndsWhenTheServerGoesAway) {
  // Destroying the server's channel closes its end; the loop must take this as a normal end and
  // return false, not throw.
  server.reset();
  EXPECT_FALSE(loop->step());
}

// The worker program with "--brain legacy", its input queued before it starts
// so that it all arrives as one batch.
struct ChildRun {
  int exit_code = -1;
  std::vector<WorkerOutput> outputs;
  std::string errors;
};

// Runs the worker program once and collects its exit code, its output records and its error text.
// All input must fit into the channel up front, since nothing more is sent after the start.
ChildRun run_legacy_child(const std::vector<WorkerInput>& inputs) {
  tf::test::TempRoot root;
  const std::filesystem::path error_path = root.path() / "stderr.txt";
  int ends[2];
  WorkerChannel::make_socket_pair(ends);
  WorkerChannel server(ends[0], WORKER_INPUT_CAPACITY, WORKER_OUTPUT_CAPACITY);
  for (const WorkerInput& input : inputs) EXPECT_TRUE(server.try_send_input(input));
  // The error text goes to a file, so nobody has to read it while the child runs. O_CLOEXEC keeps
  // this extra descriptor from staying open in the child.
  int error_fd = ::open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ChildSpawn spawn;
  spawn.argv = {TF_WORKER_PROGRAM, "--brain", "legacy", "--decision-hz", "8"};
  // The child's end of the socket pair becomes its standard input. The parent closes its own copy
  // after the spawn, so that the child alone holds that end.
  spawn.stdin_fd = ends[1];
  spawn.stderr_fd = error_fd;
  pid_t pid = -1;
  EXPECT_EQ(spawn_child(spawn, pid), 0);
  ::close(ends[1]);
  ::close(error_fd);

  ChildRun run;
  int status = 0;
  // The steady clock is not affected by changes to the system time, so the limit is a true 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // WNOHANG makes waitpid return 0 while the child still runs. A child that hangs past the
  // deadline is killed and then waited for, so it does not remain as a zombie.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Records are read after the child has ended; what it wrote to the socket before that can still
  // be taken from the server's end.
  run.exit_code = child_exit_code(status);
  while (server.wait_for_record(0.0)) run.outputs.push_back(decode_worker_output(*server.take()));
  run.errors = tf::test::read_file(error_path);
  return run;
}

TEST(LegacyWorkerProgramTest, AShutdownInTheBatchEndsTheWorkerInOrderWithoutAHeartbeat) {
  // Frame 5 alone would bring a heartbeat and an intent, so the empty output shows that the
  // shutdown took effect before anything was sent.
  const ChildRun run = run_legacy_child({bare_map(1), solo_frame(5, 1), WorkerShutdown{}, solo_frame(6, 1)});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.outputs.empty());
}

TEST(LegacyWorkerProgramTest, ABrokenTransferEndsTheWorkerWithItsLogLine) {
  EncodedMapSnapshot encoded = encode_map_snapshot(bare_map(1), 1);
  MapSnapshotTransferChunk chunk = encoded.chunks.front();
  chunk.chunk_index = 1;
  const ChildRun run = run_legacy_child({encoded.start, chunk, solo_frame(5, 1)});
  // A rejected transfer ends the process with 1, unlike the ordered shutdown, which gives 0.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.outputs.empty());
  // On a mismatch the child's whole error text is printed, as it is gone with the temporary
  // directory afterwards.
  EXPECT_NE(run.errors.find("AI worker rejected map snapshot transport"), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace tf::bots
