// The real executable with two scripted clients on opposing teams, bodies
// standing where they report them (client movement authority): one throws a
// grenade at the other's feet; both see the blast, and the kill feed credits
// the thrower.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "GrenadeHills";
constexpr float AIR_Z = 6.0F;  // high above the generated hills

struct Thrower {
  TestClient client;
  int id = -1;
  protocol::Vec3 eye{};
};

class GrenadeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(
        port_, test::E2eServer::Settings{.map_stem = MAP_STEM, .game = "movement_authority = \"client\""});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  bool join(Thrower& body, const std::string& name, int team) {
    const auto created = test::join_game(body.client, *server_, name, team, CLASS_SOLDIER);
    if (created) body.id = created->player_id;
    return created.has_value();
  }

  // One frame of input and position per client frame, holding the grenade.
  void play_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    auto next_frame = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      for (Thrower* body : bodies_) {
        protocol::ClientData data;
        data.loop_count = loop_;
        data.player_id = body->id;
        data.tool_id = GRENADE_TOOL;
        data.o_x = 1.0F;
        body->client.send_packet(data, false);
        protocol::PositionData where;
        where.x = body->eye.x;
        where.y = body->eye.y;
        where.z = body->eye.z;
        body->client.send_packet(where, false);
      }
      last_sent_loop_ = loop_++;
      next_frame += std::chrono::microseconds(16667);
      while (std::chrono::steady_clock::now() < next_frame) {
        for (Thrower* body : bodies_) body->client.run_for(1ms);
      }
    }
  }

  int port_ = 0;
  int loop_ = 1;
  int last_sent_loop_ = 0;
  std::vector<Thrower*> bodies_;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(GrenadeE2E, GrenadeAtAnEnemysFeetKillsItAndTheFeedCreditsTheThrower) {
  Thrower a;
  Thrower b;
  ASSERT_TRUE(join(a, "Brannock", TEAM1)) << server_->log();
  ASSERT_TRUE(join(b, "Ysolde", TEAM2)) << server_->log();
  a.eye = {200.5F, 256.5F, AIR_Z};
  b.eye = {202.5F, 256.5F, AIR_Z};
  bodies_ = {&a, &b};
  play_for(4000ms);  // spawn protection runs out
  for (Thrower* body : bodies_) body->client.clear_received();

  // A zero fuse: the grenade goes off where it leaves the hand, at b's body point.
  protocol::UseOrientedItem throw_packet;
  throw_packet.loop_count = last_sent_loop_;
  throw_packet.player_id = static_cast<std::uint8_t>(a.id);
  throw_packet.tool = GRENADE_TOOL;
  throw_packet.position = {b.eye.x, b.eye.y, b.eye.z + 0.75F};
  throw_packet.velocity = {1.0F, 0.0F, 0.0F};
  throw_packet.value = 0.0F;
  a.client.send_packet(throw_packet);
  play_for(800ms);

  EXPECT_EQ(test::received_packets<protocol::UseOrientedItem>(b.client).size(), 1U) << server_->log();
  EXPECT_TRUE(test::received_packets<protocol::UseOrientedItem>(a.client).empty());
  for (Thrower* body : bodies_) {
    bool terrain = false;
    for (const auto& damage : test::received_packets<protocol::Damage>(body->client))
      terrain = terrain || damage.type == 7;
    EXPECT_TRUE(terrain) << body->id;
  }
  const auto kills = test::received_packets<protocol::KillAction>(b.client);
  ASSERT_EQ(kills.size(), 1U) << server_->log();
  EXPECT_EQ(kills[0].player_id, b.id);
  EXPECT_EQ(kills[0].killer_id, a.id);
  EXPECT_EQ(kills[0].kill_type, GRENADE_KILL);
  EXPECT_TRUE(server_->wait_for_log("GRENADE explode at (", 5s)) << server_->log();
}

}  // namespace
}  // namespace tf
