#include "bots/brain/worker_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "bots/records/snapshot_transport.h"

namespace tf::bots {
namespace {

PerceptionFrame loop_frame(std::int64_t id, std::int64_t observer, std::int64_t epoch) {
  PlayerSnapshot self;
  self.player_id = observer;
  self.generation = 1;
  self.team = 2;
  self.alive = true;
  self.spawned = true;
  PlayerSnapshot enemy = self;
  enemy.player_id = observer + 50;
  enemy.team = 3;
  enemy.position = enemy.eye = {4, 0, 0};
  PerceptionFrame frame;
  frame.frame_id = id;
  frame.map_epoch = epoch;
  frame.observer_id = observer;
  frame.observer_generation = 1;
  frame.players = {self, enemy};
  return frame;
}

// The worker loop on a thread of its own, over one end of a socket pair.
class WorkerLoopTest : public ::testing::Test {
 protected:
  WorkerLoopTest() {
    int ends[2];
    WorkerChannel::make_socket_pair(ends);
    server_ = std::make_unique<WorkerChannel>(ends[0], WORKER_INPUT_CAPACITY, WORKER_OUTPUT_CAPACITY);
    child_ = std::make_unique<WorkerChannel>(ends[1], WORKER_OUTPUT_CAPACITY, WORKER_INPUT_CAPACITY);
    worker_ = std::thread([this] {
      try {
        run_worker(*child_, 0, 8.0, 24.0);
      } catch (const std::exception& error) {
        failure_ = error.what();
      }
    });
  }
  ~WorkerLoopTest() override {
    server_->try_send_input(WorkerShutdown{});
    if (worker_.joinable()) worker_.join();
  }

  void send(const WorkerInput& input) {
    ASSERT_TRUE(server_->wait_for_credit(2.0) && server_->try_send_input(input));
  }
  std::optional<WorkerOutput> receive() {
    if (!server_->wait_for_record(5.0)) return std::nullopt;
    auto bytes = server_->take();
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
  while (heartbeats.empty() || heartbeats.back().processed_frame_id < 13) {
    std::optional<WorkerOutput> output = receive();
    ASSERT_TRUE(output.has_value());
    if (auto* heartbeat = std::get_if<WorkerHeartbeat>(&*output)) heartbeats.push_back(*heartbeat);
    if (auto* intent = std::get_if<BotIntent>(&*output)) intents.push_back(*intent);
  }
  while (intents.size() < 2) {
    std::optional<WorkerOutput> output = receive();
    ASSERT_TRUE(output.has_value());
    if (auto* intent = std::get_if<BotIntent>(&*output)) intents.push_back(*intent);
  }
  EXPECT_EQ(heartbeats.front().batch_id, 1);
  EXPECT_EQ(heartbeats.back().map_epoch, 5);
  EXPECT_EQ(heartbeats.back().topology_version, 2);
  EXPECT_EQ(heartbeats.back().snapshot_transfer_id, 3);
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0].frame_id, 11);  // frame-id order
  EXPECT_EQ(intents[1].frame_id, 12);

  send(WorkerShutdown{});
  worker_.join();
  EXPECT_EQ(failure_, "");
}

TEST_F(WorkerLoopTest, ABrokenSnapshotStreamEndsTheWorker) {
  MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  const std::vector<WorkerInput> messages = encode_map_snapshot(snapshot, 1).messages();
  send(messages.front());
  send(loop_frame(1, 1, 1));  // a frame inside the transfer
  worker_.join();
  EXPECT_EQ(failure_, "non-snapshot message arrived before transfer completed");
}

TEST_F(WorkerLoopTest, EndsWhenTheServerGoesAway) {
  server_.reset();
  worker_.join();
  EXPECT_EQ(failure_, "");
  server_ = std::make_unique<WorkerChannel>(-1, 0, 0);
}

}  // namespace
}  // namespace tf::bots
