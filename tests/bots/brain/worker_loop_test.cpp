/*
 * Checks how the worker turns server messages into bot intents. The batch tests call
 * _process_worker_batch on a world and brain of their own: maps, deltas and geometry are applied,
 * frames are thinned to the newest for each bot, and the rest are decided in frame-id order. The
 * loop tests run run_worker on a second thread and talk to it through a socket pair, where a
 * sender first waits for credit. They read its heartbeats and intents and join the thread before
 * looking at its failure text. The last test starts the same loop with an input log whose path is
 * already taken.
 */
#include "bots/brain/worker_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "bots/records/snapshot_transport.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf::bots {
namespace {

// The observer is on team 2 with a living enemy of team 3 four blocks away along x. The enemy's id
// is the observer's plus 50, which keeps it apart from the small bot ids used here. created_at
// grows with the frame id, so a higher id is also a later frame.
PerceptionFrame loop_frame(std::int64_t id, std::int64_t observer, std::int64_t epoch) {
  PlayerSnapshot self;
  self.player_id = observer;
  self.generation = 1;
  self.team = 2;
  self.alive = true;
  self.spawned = true;
  self.position = self.eye = {100.5, 100.5, 197.75};
  PlayerSnapshot enemy = self;
  enemy.player_id = observer + 50;
  enemy.team = 3;
  enemy.position = enemy.eye = {104.5, 100.5, 197.75};
  PerceptionFrame frame;
  frame.frame_id = id;
  frame.map_epoch = epoch;
  frame.observer_id = observer;
  frame.observer_generation = 1;
  frame.players = {self, enemy};
  frame.created_at = 50.0 + static_cast<double>(id);
  return frame;
}

// Carries no terrain; the epoch and version are all that these tests need from a map.
MapSnapshot bare_map(std::int64_t epoch, std::int64_t version = 0) {
  MapSnapshot snapshot;
  snapshot.map_epoch = epoch;
  snapshot.topology_version = version;
  return snapshot;
}

// Keeps the order of the intents, so comparing the result checks the order of decisions as well as
// their content.
std::vector<std::pair<std::int64_t, std::int64_t>> bots_and_frames(const std::vector<BotIntent>& intents) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const BotIntent& intent : intents) out.emplace_back(intent.bot_id, intent.frame_id);
  return out;
}

// The brain is built on the world, and members are initialised in declaration order, so world has
// to stay first.
struct BatchWorker {
  SimpleVoxelWorld world{PlanningBudget(24.0, 8.0)};
  SimpleBotBrain brain{world, 8.0};
};

TEST(WorkerBatch, DecidesTheNewestFrameOfEachBotInFrameOrder) {
  BatchWorker worker;
  const std::vector<WorkerInput> batch = {bare_map(1), loop_frame(9, 1, 1), loop_frame(5, 1, 1),
                                          loop_frame(7, 2, 1)};
  // The highest id counts, not the last one read, which is 7.
  EXPECT_EQ(batch_processed_frame_id(batch), 9);
  const auto [shutdown, intents] = _process_worker_batch(worker.world, worker.brain, batch);
  EXPECT_FALSE(shutdown);
  // Bot 1 is answered for frame 9 although its frame 5 was read later: newest goes by id, not by
  // arrival. Bot 2 comes first because 7 is below 9.
  EXPECT_EQ(bots_and_frames(intents), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 7}, {1, 9}}));

  // Of two frames with one id the first read stays.
  PerceptionFrame twin = loop_frame(12, 1, 1);
  twin.created_at = 60.0;
  PerceptionFrame later_twin = twin;
  // The only difference between the two frames. The intent carries its frame's mode_epoch, so a 0
  // below shows that the first one was decided.
  later_twin.mode_epoch = 99;
  const auto [again, twins] = _process_worker_batch(worker.world, worker.brain, {twin, later_twin});
  ASSERT_EQ(twins.size(), 1u);
  EXPECT_EQ(twins.front().mode_epoch, 0);
}

TEST(WorkerBatch, ASnapshotMidBatchDropsTheFramesBeforeIt) {
  BatchWorker worker;
  const std::vector<WorkerInput> batch = {bare_map(1), loop_frame(3, 1, 1), loop_frame(4, 2, 1), bare_map(2),
                                          loop_frame(5, 2, 2)};
  const auto [shutdown, intents] = _process_worker_batch(worker.world, worker.brain, batch);
  // Bot 1 gets no intent at all: its only frame came before the second map, and nothing later
  // replaces it.
  EXPECT_EQ(bots_and_frames(intents), (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 5}}));
  EXPECT_EQ(worker.world.map_epoch(), 2);
  EXPECT_EQ(worker.brain.map_epoch(), 2);
}

TEST(WorkerBatch, GeometryOnItsOwnKeepsTheMapAndTheBots) {
  BatchWorker worker;
  _process_worker_batch(worker.world, worker.brain, {bare_map(3), loop_frame(1, 1, 3)});
  ASSERT_EQ(worker.brain.roster(), 1u);
  PrefabGeometry ladder;
  ladder.name = "prefab_ladder";
  ladder.block_count = 1;
  // A single cell at the origin is the same under each rotation, so one list serves all yaws and
  // agrees with block_count.
  for (auto& cells : ladder.cells_by_yaw) cells = {{0, 0, 0}};
  _process_worker_batch(worker.world, worker.brain, {PrefabGeometryUpdate{{ladder}}, loop_frame(2, 1, 3)});
  EXPECT_EQ(worker.world.prefab_geometry().count("prefab_ladder"), 1u);
  EXPECT_EQ(worker.world.map_epoch(), 3);
  EXPECT_EQ(worker.brain.roster(), 1u);
  // A later map without geometry of its own replaces it.
  _process_worker_batch(worker.world, worker.brain, {bare_map(4)});
  EXPECT_TRUE(worker.world.prefab_geometry().empty());
}

TEST(WorkerBatch, AShutdownMidBatchDecidesNothing) {
  BatchWorker worker;
  // Frame 1 stands before the shutdown and still goes unanswered, so no frame may be decided until
  // the whole batch has been looked through. Map 5 comes after the shutdown and is not applied.
  const std::vector<WorkerInput> batch = {bare_map(4), loop_frame(1, 1, 4), WorkerShutdown{},
                                          loop_frame(2, 2, 4), bare_map(5)};
  const auto [shutdown, intents] = _process_worker_batch(worker.world, worker.brain, batch);
  EXPECT_TRUE(shutdown);
  EXPECT_TRUE(intents.empty());
  EXPECT_EQ(worker.world.map_epoch(), 4);  // what came before it was applied
  EXPECT_EQ(worker.brain.roster(), 0u);
}

TEST(WorkerBatch, FramesAheadOfTheTerrainGetNothingAndOlderOnesTheWorldsVersion) {
  BatchWorker worker;
  PerceptionFrame ahead = loop_frame(3, 1, 1);
  ahead.topology_version = 3;
  PerceptionFrame behind = loop_frame(4, 2, 1);
  behind.topology_version = 1;
  const auto [shutdown, intents] = _process_worker_batch(
      worker.world, worker.brain, {bare_map(1, 2), ahead, behind, WorldDelta{1, 2, {}}});
  // The world ends the batch at version 2. The frame at 3 describes terrain the world does not
  // have yet and is passed over; the one at 1 is answered, and its intent is stamped 2, the
  // version it was decided on.
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents.front().bot_id, 2);
  EXPECT_EQ(intents.front().topology_version, 2);
}

TEST(WorkerBatch, DecisionTimingReportsMeanPercentileMaximumAndCount) {
  DecisionTiming timing;
  // With no samples the report is all zeros, so the mean must not divide by the count.
  EXPECT_EQ(timing.format(), "mean=0.000ms p99=0.000ms max=0.000ms n=0");
  // Samples are recorded in seconds and reported in milliseconds: 1 to 100 ms add up to 5050, a
  // mean of 50.5.
  for (int i = 1; i <= 100; ++i) timing.record(i / 1000.0);
  EXPECT_EQ(timing.format(), "mean=50.500ms p99=99.000ms max=100.000ms n=100");
  tf::test::LogCapture logs;
  log_worker_metrics(nullptr, {}, timing);
  EXPECT_TRUE(logs.contains("AI planning budget: {}"));
  EXPECT_TRUE(logs.contains("AI behavior: {}"));
  EXPECT_TRUE(logs.contains("AI decision timing: mean=50.500ms p99=99.000ms max=100.000ms n=100"));
  // Logging also clears the timing, so the next report starts from nothing.
  EXPECT_EQ(timing.count(), 0);
}

TEST(WorkerBatch, DecisionTimingKeepsItsLatestSamplesUpToItsLimit) {
  // 100 slow decisions, then fast ones: only the latest samples make the percentile.
  for (const auto& [limit, p99] :
       {std::pair<std::size_t, double>{DecisionTiming::SAMPLE_LIMIT, 1.0}, {10000, 100.0}}) {
    DecisionTiming timing(limit);
    for (int i = 0; i < 100; ++i) timing.record(0.1);
    for (std::size_t i = 0; i < DecisionTiming::SAMPLE_LIMIT; ++i) timing.record(0.001);
    EXPECT_DOUBLE_EQ(timing.p99_ms(), p99) << limit;
    // The maximum and the count cover everything recorded, including samples that no longer count
    // towards the percentile.
    EXPECT_DOUBLE_EQ(timing.max_ms(), 100.0);
    EXPECT_EQ(timing.count(), 100 + static_cast<std::int64_t>(DecisionTiming::SAMPLE_LIMIT));
  }
}

// The worker loop on a thread of its own, over one end of a socket pair.
class WorkerLoopTest : public ::testing::Test {
 protected:
  WorkerLoopTest() {
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    // The capacities are swapped between the two ends, because what one end sends the other
    // receives.
    server_ = std::make_unique<WorkerChannel>(ends[0], WORKER_INPUT_CAPACITY, WORKER_OUTPUT_CAPACITY);
    child_ = std::make_unique<WorkerChannel>(ends[1], WORKER_OUTPUT_CAPACITY, WORKER_INPUT_CAPACITY);
    // Started last, since the thread uses child_ at once. An exception leaving a std::thread ends
    // the process, so its text is kept in failure_ for the test to compare.
    worker_ = std::thread([this] {
      try {
        run_worker(*child_, 0, 8.0, 24.0);
      } catch (const std::exception& error) {
        failure_ = error.what();
      }
    });
  }
  // The thread uses child_ and failure_, so it must be joined before the members go; destroying a
  // joinable std::thread would also end the process. The shutdown lets a test that stopped early
  // get its worker back.
  ~WorkerLoopTest() override {
    server_->try_send_input(WorkerShutdown{});
    if (worker_.joinable()) worker_.join();
  }

  void send(const WorkerInput& input) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(server_->wait_for_credit(2.0) && server_->try_send_input(input));
  }
  std::optional<WorkerOutput> receive() {
    if (!server_->wait_for_record(5.0)) return std::nullopt;
    auto bytes = server_->take();
    // Hands back the credit for the record just taken, so that the worker can keep sending.
    server_->flush_credits();
    return decode_worker_output(*bytes);
  }

  std::unique_ptr<WorkerChannel> server_;
  std::unique_ptr<WorkerChannel> child_;
  std::thread worker_;
  std::string failure_;
};

TEST_F(WorkerLoopTest, AppliesSnapshotsThenDecidesTheNewestFrameOfEachBot) {
  MapSnapshot snapshot;
  snapshot.map_epoch = 5;
  snapshot.topology_version = 2;
  for (const WorkerInput& message : encode_map_snapshot(snapshot, 3).messages()) send(message);
  send(loop_frame(10, 1, 5));
  send(loop_frame(12, 1, 5));  // supersedes frame 10
  send(loop_frame(11, 2, 5));
  send(loop_frame(13, 3, 4));  // another map: processed, not answered

  std::vector<WorkerHeartbeat> heartbeats;
  std::vector<BotIntent> intents;
  // Reads until a heartbeat covers frame 13, the last one sent. That frame belongs to map 4 and
  // brings no intent, so only the heartbeat can show that it was handled.
  while (heartbeats.empty() || heartbeats.back().processed_frame_id < 13) {
    std::optional<WorkerOutput> output = receive();
    ASSERT_TRUE(output.has_value());
    if (auto* heartbeat = std::get_if<WorkerHeartbeat>(&*output)) heartbeats.push_back(*heartbeat);
    if (auto* intent = std::get_if<BotIntent>(&*output)) intents.push_back(*intent);
  }
  // Intents may follow the heartbeat that covers their frames, so the missing ones are still to be
  // read.
  while (intents.size() < 2) {
    std::optional<WorkerOutput> output = receive();
    ASSERT_TRUE(output.has_value());
    if (auto* intent = std::get_if<BotIntent>(&*output)) intents.push_back(*intent);
  }
  EXPECT_EQ(heartbeats.front().batch_id, 1);
  EXPECT_EQ(heartbeats.back().map_epoch, 5);
  EXPECT_EQ(heartbeats.back().topology_version, 2);
  // The transfer id given to encode_map_snapshot above comes back once the snapshot is in place.
  EXPECT_EQ(heartbeats.back().snapshot_transfer_id, 3);
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].frame_id, 11);  // frame-id order
  EXPECT_EQ(intents[1].frame_id, 12);

  send(WorkerShutdown{});
  // The worker thread writes failure_, so it may be read only after the join.
  worker_.join();
  EXPECT_EQ(failure_, "");
}

TEST_F(WorkerLoopTest, ABrokenSnapshotStreamEndsTheWorker) {
  MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  const std::vector<WorkerInput> messages = encode_map_snapshot(snapshot, 1).messages();
  // Only the first message of the transfer goes out, which leaves the snapshot incomplete when the
  // frame arrives.
  send(messages.front());
  send(loop_frame(1, 1, 1));  // a frame inside the transfer
  // No shutdown is sent: the exception alone has to end the loop, or this join would never return.
  worker_.join();
  EXPECT_EQ(failure_, "non-snapshot message arrived before transfer completed");
}

TEST_F(WorkerLoopTest, EndsWhenTheServerGoesAway) {
  // Closes the server's end of the socket. The loop must take that as a normal end, without an
  // exception.
  server_.reset();
  worker_.join();
  EXPECT_EQ(failure_, "");
  // The fixture's destructor calls through server_, which must not be null by then.
  server_ = std::make_unique<WorkerChannel>(-1, 0, 0);
}

// The test-only input log: a pipe, a device, a folder or a link of another
// user's at its path takes no line and holds no batch; through the
// operator's link the lines are appended, as to any log, and the link
// stays.
TEST(WorkerInputLog, WhatIsPlantedAtItsPathHoldsNoBatch) {
  // Writing to a pipe or socket that nobody reads raises SIGPIPE, which by default ends the
  // process. The setting is process-wide, so the old handler is put back at the end.
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  std::vector<tf::test::Plant> plants(std::begin(tf::test::PLANTS), std::end(tf::test::PLANTS));
  // The operator's own link is added as the one case where lines are expected to pass through to
  // the target.
  plants.push_back(tf::test::Plant::operator_link);
  for (const tf::test::Plant plant : plants) {
    SCOPED_TRACE(tf::test::plant_name(plant));
    tf::test::TempRoot root;
    const std::filesystem::path log = root / "inputs.txt";
    const std::filesystem::path canary = root.write("outside/canary.txt", tf::test::CANARY_TEXT);
    if (!tf::test::plant_at(log, plant, canary)) continue;
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    WorkerChannel server(ends[0], WORKER_INPUT_CAPACITY, WORKER_OUTPUT_CAPACITY);
    WorkerChannel child(ends[1], WORKER_OUTPUT_CAPACITY, WORKER_INPUT_CAPACITY);
    WorkerTestSwitches switches;
    switches.input_log = log.string();
    std::thread worker([&] { run_worker(child, 0, 8.0, 24.0, switches); });
    ASSERT_TRUE(server.wait_for_credit(2.0) && server.try_send_input(WorkerShutdown{}));
    // Opening a pipe for writing can block until a reader appears, so the join gets five seconds
    // instead of hanging the test.
    EXPECT_TRUE(tf::test::ends_within(5.0, [&] { worker.join(); }, {log})) << "the batch waited for its log";
    const std::string outside = tf::test::read_file(canary);
    if (plant == tf::test::Plant::operator_link) {
      // The one input sent is logged as one line after the text already there, which shows that
      // the log is appended to and not truncated.
      EXPECT_EQ(outside, std::string(tf::test::CANARY_TEXT) + "shutdown\n");
      EXPECT_TRUE(std::filesystem::is_symlink(log));
    } else {
      EXPECT_EQ(outside, tf::test::CANARY_TEXT);
      std::string why;
      EXPECT_TRUE(tf::test::plant_untouched(log, plant, canary, &why)) << why;
    }
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

}  // namespace
}  // namespace tf::bots
