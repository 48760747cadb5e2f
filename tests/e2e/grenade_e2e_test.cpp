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
#include "scripted_bodies.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "GrenadeHills";
constexpr float AIR_Z = 6.0F;  // high above the generated hills

using Thrower = test::ScriptedBody;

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
    body.tool = GRENADE_TOOL;
    return created.has_value();
  }

  void play_for(std::chrono::milliseconds duration) { frames_.play_for(bodies_, duration); }

  int port_ = 0;
  test::FrameStream frames_;
  std::vector<test::ScriptedBody*> bodies_;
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
  throw_packet.loop_count = frames_.last_sent_loop();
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
