// The real executable on a loopback port with a map of our own and two
// scripted clients in game: observer snapshots arrive at 30 Hz, unsequenced
// and never with the recipient's own row; owner rows come one at a time on
// the ordered stream with the tool byte masked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/packets.h"
#include "e2e_server.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "ReplicaHills";
constexpr std::uint32_t ENET_RELIABLE = 1;
constexpr std::uint32_t ENET_UNSEQUENCED = 2;

struct WorldUpdateSeen {
  int loop = 0;
  std::vector<int> ids;
  int tool_of_first = 0;
  std::uint32_t flags = 0;
};

std::optional<WorldUpdateSeen> world_update(const ReceivedPacket& packet) {
  const auto& body = packet.body;
  if (packet.id() != protocol::WorldUpdate::ID || body.size() < protocol::WORLD_UPDATE_HEADER_SIZE)
    return std::nullopt;
  WorldUpdateSeen seen;
  seen.loop = static_cast<int>(body[1] | (body[2] << 8) | (body[3] << 16) | (body[4] << 24));
  const int rows = body[5] | (body[6] << 8);
  if (body.size() < protocol::WORLD_UPDATE_HEADER_SIZE + rows * protocol::WORLD_UPDATE_PLAYER_ROW_SIZE) {
    return std::nullopt;
  }
  for (int i = 0; i < rows; ++i) {
    const std::size_t at = protocol::WORLD_UPDATE_HEADER_SIZE + i * protocol::WORLD_UPDATE_PLAYER_ROW_SIZE;
    seen.ids.push_back(body[at]);
    if (i == 0) seen.tool_of_first = body[at + protocol::WORLD_UPDATE_PLAYER_TOOL_OFFSET];
  }
  seen.flags = packet.flags;
  return seen;
}

class ReplicationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(port_, test::E2eServer::Settings{.map_stem = MAP_STEM});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Connects, loads the map and joins; answers the player id the server gave.
  std::optional<int> join(TestClient& client, const std::string& name) {
    const auto created = test::join_game(client, *server_, name);
    if (!created) return std::nullopt;
    return created->player_id;
  }

  static void send_input(TestClient& client, int id, int loop) {
    protocol::ClientData data;
    data.loop_count = loop;
    data.player_id = id;
    data.o_x = 1.0F;
    client.send_packet(data, false);
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

// Disabled until a client can get through the join to its first ClientData
// in this tree (the join end-to-end test fails the same way); then enable it.
TEST_F(ReplicationE2E, ObserverSnapshotsAtThirtyHertzAndOwnerRowsOnTheOrderedStream) {
  TestClient first;
  TestClient second;
  const std::optional<int> first_id = join(first, "Ridgeback");
  ASSERT_TRUE(first_id.has_value()) << server_->log();
  const std::optional<int> second_id = join(second, "Stonecrop");
  ASSERT_TRUE(second_id.has_value()) << server_->log();

  // Both send input every frame; the first ClientData reveals the world.
  int loop = 1;
  const auto play_for = [&](std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      send_input(first, *first_id, loop);
      send_input(second, *second_id, loop);
      ++loop;
      first.run_for(8ms);
      second.run_for(8ms);
    }
  };
  play_for(1500ms);
  first.clear_received();
  second.clear_received();
  play_for(5000ms);

  std::set<int> observer_loops;
  for (const ReceivedPacket& packet : second.received()) {
    const auto update = world_update(packet);
    if (!update || update->flags != ENET_UNSEQUENCED) continue;
    observer_loops.insert(update->loop);
    EXPECT_EQ(update->ids, std::vector<int>{*first_id}) << "only the other player's row, never its own";
  }
  EXPECT_NEAR(static_cast<double>(observer_loops.size()), 150.0, 5.0) << server_->log();

  int owner_packets = 0;
  for (const ReceivedPacket& packet : first.received()) {
    const auto update = world_update(packet);
    if (!update || update->flags == ENET_UNSEQUENCED) continue;
    EXPECT_EQ(update->ids, std::vector<int>{*first_id});
    EXPECT_EQ(update->tool_of_first, 255);
    EXPECT_EQ(update->flags & ENET_RELIABLE, 0U) << "no flight transition happened";
    ++owner_packets;
  }
  EXPECT_GT(owner_packets, 100) << server_->log();
}

}  // namespace
}  // namespace tf
