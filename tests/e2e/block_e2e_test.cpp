// The real executable with two scripted clients in game: a line of blocks
// built by one reaches the other cell by cell, and BlockLiberate, which the
// retail client never sends outside the map creator, gets its sender kicked.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_server.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"
#include "world/server_map.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* BLOCK_MAP_STEM = "BuildHills";

struct Joined {
  int id = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

class BlockE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(port_, test::E2eServer::Settings{.map_stem = BLOCK_MAP_STEM});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  std::optional<Joined> join(TestClient& client, const std::string& name) {
    const auto created = test::join_game(client, *server_, name);
    if (!created) return std::nullopt;
    return Joined{created->player_id, created->x, created->y, created->z};
  }

  // Sends one input for the given loop number. The caller owns the counter and must advance it
  // between calls.
  static void send_input(TestClient& client, int id, int loop, int tool) {
    protocol::ClientData data;
    data.loop_count = loop;
    data.player_id = id;
    data.tool_id = tool;
    data.o_x = 1.0F;
    client.send_packet(data, false);
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(BlockE2E, ALineOfFiveReachesTheOtherClientAndBlockLiberateKicks) {
  TestClient builder;
  TestClient watcher;
  const auto me = join(builder, "Mason");
  ASSERT_TRUE(me.has_value()) << server_->log();
  const auto other = join(watcher, "Watcher");
  ASSERT_TRUE(other.has_value()) << server_->log();

  // One counter numbers the inputs of both clients and also stamps the block packets, so it runs
  // on through the whole test.
  int loop = 1;
  // Serves both clients in turn on one thread, about 16 ms a pass, so 1500 ms is roughly 90 loops.
  // Neither connection is left unattended while the other plays.
  const auto play_for = [&](std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      send_input(builder, me->id, loop, BLOCK_TOOL);
      send_input(watcher, other->id, loop, BLOCK_TOOL);
      ++loop;
      builder.run_for(8ms);
      watcher.run_for(8ms);
    }
  };
  play_for(1500ms);
  // Where the builder stands now: its latest CreatePlayer (a spawn after the
  // join announces the new place).
  double px = me->x;
  double py = me->y;
  for (const ReceivedPacket& packet : builder.received()) {
    const auto* created = dynamic_cast<const protocol::CreatePlayer*>(packet.decoded.get());
    // The builder also receives CreatePlayer for others. Of its own, the last one in the list
    // wins.
    if (created == nullptr || created->player_id != me->id) continue;
    px = created->x;
    py = created->y;
  }

  // A pillar of five on the ground two columns beside the builder; the
  // server loads the same generated map, so its surface is ours too.
  const voxel::Bytes bytes = voxel::generate_map_file(voxel::MapKind::hills);
  const ServerVXL map = ServerVXL::from_bytes(bytes);
  // For px = 100.7 the column is 102, clear of the one the builder stands in.
  const int cx = static_cast<int>(std::floor(px)) + 2;
  const int cy = static_cast<int>(std::floor(py));
  const int top = map.surface_z(cx, cy);
  protocol::BlockLine line;
  line.loop_count = loop;
  line.player_id = static_cast<std::uint8_t>(me->id);
  line.x1 = line.x2 = static_cast<std::uint16_t>(cx);
  line.y1 = line.y2 = static_cast<std::uint16_t>(cy);
  // z grows downwards, so top - 1 is the cell resting on the ground. With top = 60 the line runs
  // from 59 up to 55.
  line.z1 = static_cast<std::uint16_t>(top - 1);
  line.z2 = static_cast<std::uint16_t>(top - 5);
  // Both lists are emptied just before the line goes out, so the cells and the echo found later
  // can only have arrived after this point.
  watcher.clear_received();
  builder.clear_received();
  builder.send_packet(line);
  // The line carries the number of the builder's next input, so the inputs have to go on for the
  // server to reach it.
  play_for(1500ms);

  // A set ignores the order of arrival and repeated cells. Comparing it whole with the expected
  // one fails on a stray cell as well as on a missing one.
  std::set<std::tuple<int, int, int>> seen;
  for (const ReceivedPacket& packet : watcher.received()) {
    const auto* colored = dynamic_cast<const protocol::BlockBuildColored*>(packet.decoded.get());
    if (colored != nullptr && colored->player_id == me->id) seen.insert({colored->x, colored->y, colored->z});
  }
  std::set<std::tuple<int, int, int>> expected;
  for (int z = top - 5; z <= top - 1; ++z) expected.insert({cx, cy, z});
  EXPECT_EQ(seen, expected) << server_->log();
  // The echo had the whole of play_for to arrive, so a token wait is enough.
  EXPECT_NE(builder.wait_for_packet(protocol::BlockLine::ID, 10ms), nullptr) << "the builder's own echo";

  protocol::BlockLiberate liberate;
  liberate.loop_count = loop;
  liberate.x = static_cast<std::uint16_t>(cx);
  liberate.y = static_cast<std::uint16_t>(cy);
  liberate.z = static_cast<std::uint16_t>(top - 1);
  // The watcher sends this one, so the kick must hit its id and name while the builder plays on.
  watcher.send_packet(liberate);
  // Up to 200 passes of about 20 ms give the kick some four seconds, and the loop ends as soon as
  // it lands.
  for (int i = 0; i < 200 && !watcher.disconnected(); ++i) {
    send_input(builder, me->id, loop++, BLOCK_TOOL);
    builder.run_for(10ms);
    watcher.run_for(10ms);
  }
  ASSERT_TRUE(watcher.disconnected()) << server_->log();
  // The reason tells a kick from a plain lost connection, which would also count as disconnected.
  EXPECT_EQ(watcher.disconnect_reason(), std::optional<std::uint32_t>(ERROR_KICK_HACKING));
  EXPECT_TRUE(server_->wait_for_log(
      "anticheat kick player=" + std::to_string(other->id) + " name='Watcher' reason=block_liberate", 2000ms))
      << server_->log();
}

}  // namespace
}  // namespace tf
