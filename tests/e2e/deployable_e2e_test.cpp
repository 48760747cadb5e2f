// The real executable with two scripted clients, bodies standing where they
// report them (client movement authority): a Miner sticks dynamite to the
// ground beside him. The other client is shown the charge and hears it
// placed; seven seconds later both see the blast's terrain damage and then
// the charge's removal.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "scripted_bodies.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"
#include "world/server_map.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* MAP_STEM = "DynamiteHills";
constexpr float STANDING_EYE_HEIGHT = 2.25F;

using Body = test::ScriptedBody;

class DeployableE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(
        port_, test::E2eServer::Settings{.map_stem = MAP_STEM, .game = "movement_authority = \"client\""});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  bool join(Body& body, const std::string& name, int team, int class_id) {
    const auto created = test::join_game(body.client, *server_, name, team, class_id);
    if (created) body.id = created->player_id;
    return created.has_value();
  }

  void play_for(std::chrono::milliseconds duration) { frames_.play_for(bodies_, duration); }

  int port_ = 0;
  test::FrameStream frames_;
  std::vector<test::ScriptedBody*> bodies_;
  std::unique_ptr<test::E2eServer> server_;
};

// The index of the first received packet of that kind matching `accept`, or -1.
template <class Packet, class Accept>
int first_index(const TestClient& client, Accept accept) {
  const std::vector<ReceivedPacket>& received = client.received();
  for (size_t i = 0; i < received.size(); ++i) {
    const auto* packet = dynamic_cast<const Packet*>(received[i].decoded.get());
    if (packet != nullptr && accept(*packet)) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(DeployableE2E, PlacedDynamiteIsShownHeardAndBlowsSevenSecondsLater) {
  Body miner;
  Body watcher;
  ASSERT_TRUE(join(miner, "Delver", TEAM1, CLASS_MINER)) << server_->log();
  ASSERT_TRUE(join(watcher, "Lookout", TEAM2, CLASS_SOLDIER)) << server_->log();

  // The server loads the same generated map: stand on a column whose
  // neighbour's top is within a step, and stick the charge to that top.
  const ServerVXL map = ServerVXL::from_bytes(voxel::generate_map_file(voxel::MapKind::hills));
  int cx = 200;
  const int cy = 256;
  while (cx < 300 && std::abs(map.surface_z(cx, cy) - map.surface_z(cx + 1, cy)) > 1) ++cx;
  ASSERT_LT(cx, 300);
  const int top = map.surface_z(cx, cy);
  const int target_top = map.surface_z(cx + 1, cy);
  miner.eye = {cx + 0.5F, cy + 0.5F, static_cast<float>(top) - STANDING_EYE_HEIGHT};
  miner.tool = DYNAMITE_TOOL;
  watcher.eye = {cx + 0.5F, cy + 20.5F, static_cast<float>(map.surface_z(cx, cy + 20)) - STANDING_EYE_HEIGHT};
  watcher.tool = RIFLE_TOOL;
  bodies_ = {&miner, &watcher};
  play_for(1500ms);
  for (Body* body : bodies_) body->client.clear_received();

  protocol::PlaceDynamite place;
  place.loop_count = frames_.last_sent_loop();
  place.x = cx + 1;
  place.y = cy;
  place.z = target_top;
  place.face = 4;
  miner.client.send_packet(place);
  play_for(1000ms);

  ASSERT_TRUE(server_->wait_for_log("DYNAMITE id=", 2s)) << server_->log();
  int entity_id = -1;
  const int shown =
      first_index<protocol::CreateEntity>(watcher.client, [&](const protocol::CreateEntity& created) {
        if (created.set_entity.type != DYNAMITE_ENTITY) return false;
        entity_id = created.set_entity.entity_id;
        return true;
      });
  ASSERT_GE(shown, 0) << server_->log();
  EXPECT_GE(first_index<protocol::PlaySound>(
                watcher.client, [](const protocol::PlaySound& cue) { return cue.sound_id == 21; }),
            0);
  EXPECT_LT(first_index<protocol::Damage>(watcher.client, [](const protocol::Damage&) { return true; }), 0)
      << "nothing blows before the fuse";

  play_for(8500ms);  // the seven-second fuse and some slack for a loaded machine
  for (Body* body : bodies_) {
    const int damage =
        first_index<protocol::Damage>(body->client, [](const protocol::Damage&) { return true; });
    const int gone = first_index<protocol::DestroyEntity>(
        body->client,
        [&](const protocol::DestroyEntity& destroyed) { return destroyed.entity_id == entity_id; });
    EXPECT_GE(damage, 0) << body->id << server_->log();
    EXPECT_GT(gone, damage) << body->id;
  }
}

}  // namespace
}  // namespace tf
