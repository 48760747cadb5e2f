// The real executable with three scripted clients whose bodies stand where
// they report them (client movement authority): one rifleman fires at an
// enemy standing still 20 blocks away, then puts a head shot on a second one.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "scripted_bodies.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "ShotHills";
// High above the generated hills, so no block stands between the players.
constexpr float AIR_Z = 6.0F;

using Body = test::ScriptedBody;

class ShotE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(
        port_, test::E2eServer::Settings{.map_stem = MAP_STEM,
                                         .game = "default_mode = \"cctf\"\nmovement_authority = \"client\""});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Joins as the classic soldier: the class that carries the rifle.
  bool join(Body& body, const std::string& name, int team) {
    const auto created = test::join_game(body.client, *server_, name, team, CLASS_CLASSIC_SOLDIER);
    if (created) body.id = created->player_id;
    body.tool = RIFLE_TOOL;
    body.shows_weapon = true;
    return created.has_value();
  }

  void play_for(std::chrono::milliseconds duration) { frames_.play_for(bodies_, duration); }

  void aim_at(Body& shooter, const protocol::Vec3& point) {
    const float dx = point.x - shooter.eye.x;
    const float dy = point.y - shooter.eye.y;
    const float dz = point.z - shooter.eye.z;
    const float n = std::sqrt(dx * dx + dy * dy + dz * dz);
    shooter.aim = {dx / n, dy / n, dz / n};
  }

  void shoot(Body& shooter) {
    protocol::ShootPacket shot;
    shot.loop_count = frames_.last_sent_loop();
    shot.shooter_id = static_cast<std::uint8_t>(shooter.id);
    shot.x = shooter.eye.x;
    shot.y = shooter.eye.y;
    shot.z = shooter.eye.z;
    shot.ori_x = shooter.aim.x;
    shot.ori_y = shooter.aim.y;
    shot.ori_z = shooter.aim.z;
    shot.seed = 0;
    shooter.client.send_packet(shot);
  }

  void clear_all() {
    for (Body* body : bodies_) body->client.clear_received();
  }

  int port_ = 0;
  test::FrameStream frames_;
  std::vector<test::ScriptedBody*> bodies_;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(ShotE2E, RifleShotAtTwentyBlocksHurtsByTheTorsoFigureAndAHeadShotKills) {
  Body shooter;
  Body target;
  Body second;
  ASSERT_TRUE(join(shooter, "Harrow", TEAM1)) << server_->log();
  ASSERT_TRUE(join(target, "Quillon", TEAM2)) << server_->log();
  ASSERT_TRUE(join(second, "Tamsin", TEAM2)) << server_->log();
  shooter.eye = {200.5F, 256.5F, AIR_Z};
  target.eye = {220.5F, 256.5F, AIR_Z};
  second.eye = {200.5F, 276.5F, AIR_Z};
  target.aim = {-1.0F, 0.0F, 0.0F};
  bodies_ = {&shooter, &target, &second};

  // Long enough for every spawn protection to run out.
  aim_at(shooter, {target.eye.x, target.eye.y, target.eye.z + 0.7F});
  play_for(4000ms);
  clear_all();
  shoot(shooter);
  play_for(600ms);

  const int torso = static_cast<int>(rifle_profile().damage_for_part(PART_TORSO));
  const auto hp = test::received_packets<protocol::SetHP>(target.client);
  ASSERT_FALSE(hp.empty()) << server_->log();
  EXPECT_EQ(hp.back().hp, 100 - torso);
  EXPECT_EQ(test::received_packets<protocol::ShootFeedbackPacket>(target.client).size(), 1U);
  EXPECT_TRUE(test::received_packets<protocol::ShootFeedbackPacket>(shooter.client).empty());
  for (Body* body : {&shooter, &target}) {
    const auto responses = test::received_packets<protocol::ShootResponse>(body->client);
    ASSERT_EQ(responses.size(), 1U) << body->id;
    EXPECT_EQ(responses[0].damage_by, shooter.id);
  }

  // A head shot on the second enemy, at full health.
  aim_at(shooter, second.eye);
  play_for(300ms);
  clear_all();
  shoot(shooter);
  play_for(600ms);
  const auto kills = test::received_packets<protocol::KillAction>(second.client);
  ASSERT_EQ(kills.size(), 1U) << server_->log();
  EXPECT_EQ(kills[0].player_id, second.id);
  EXPECT_EQ(kills[0].killer_id, shooter.id);
  EXPECT_EQ(kills[0].kill_type, HEADSHOT_KILL);
}

}  // namespace
}  // namespace tf
