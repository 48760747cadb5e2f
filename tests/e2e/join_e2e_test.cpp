// The real executable on a loopback port and a map of our own: scripted
// clients load the map, join with NewPlayerConnection, enter the game on
// their first ClientData and leave again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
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

constexpr const char* MAP_STEM = "JoinHills";
const std::string KAPPA_KELO = "\xCE\x9A" "elo";

template <class P>
const P* as(const ReceivedPacket& packet) {
  return dynamic_cast<const P*>(packet.decoded.get());
}

class JoinE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    // Map sync in auto mode, so that a client holding the same map gets an empty delta.
    server_ = std::make_unique<test::E2eServer>(
        port_, test::E2eServer::Settings{.map_stem = MAP_STEM, .game = "map_sync_mode = \"auto\""});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Ticket, server info, map validation with the server's own map, then the
  // state and the skybox: the client sits in its team menu.
  void load(TestClient& client) {
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
    client.send_ticket(std::vector<std::uint8_t>{});
    ASSERT_NE(client.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();
    protocol::MapDataValidation same;
    same.crc = static_cast<std::int32_t>(server_->map_crc());
    client.send_packet(same);
    ASSERT_NE(client.wait_for_packet(protocol::SkyboxData::ID, 15000ms), nullptr) << server_->log();
    client.run_for(100ms);
  }

  static void join(TestClient& client, int team, int class_id, const std::string& name) {
    protocol::NewPlayerConnection packet;
    packet.team = static_cast<std::uint8_t>(team);
    packet.class_id = static_cast<std::uint8_t>(class_id);
    packet.name = name;
    client.send_packet(packet);
  }

  // The first ClientData frame: the smallest body the decoder takes.
  static void client_data(TestClient& client) {
    std::vector<std::uint8_t> body(1 + 15, 0);
    body[0] = protocol::ClientData::ID;
    client.send_body(body);
  }

  // Ids from index `from` on.
  static std::vector<int> ids_from(const TestClient& client, std::size_t from) {
    std::vector<int> out;
    for (std::size_t i = from; i < client.received().size(); ++i) out.push_back(client.received()[i].id());
    return out;
  }

  static const ReceivedPacket* greeting(TestClient& client, std::size_t from) {
    return client.wait_for_packet(protocol::ChatMessage::ID, 5000ms, from);
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(JoinE2E, JoinRevealGreetingLeaveAndReuse) {
  // The first client joins: its own character, colour, health and stock.
  TestClient first;
  load(first);
  std::size_t mark = first.received().size();
  join(first, 2, 0, "Kelo");
  ASSERT_NE(first.wait_for_packet(protocol::Restock::ID, 5000ms, mark), nullptr) << server_->log();
  EXPECT_EQ(ids_from(first, mark), (std::vector<int>{protocol::CreatePlayer::ID, protocol::SetColor::ID,
                                                     protocol::SetHP::ID, protocol::Restock::ID}));
  const auto* create = as<protocol::CreatePlayer>(first.received()[mark]);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->player_id, 0);
  EXPECT_EQ(create->name, "Kelo");
  EXPECT_EQ(create->team, 2);
  const auto* hp = first.last<protocol::SetHP>();
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->hp, 100);
  EXPECT_EQ(hp->damage_type, 2);
  EXPECT_EQ(first.last<protocol::Restock>()->type, 0);
  EXPECT_TRUE(server_->wait_for_log("Player Kelo (ID 0, identity=legacy) joined wire team 2 as internal team 2",
                                    2000ms))
      << server_->log();

  mark = first.received().size();
  client_data(first);
  ASSERT_NE(greeting(first, mark), nullptr) << server_->log();

  // A look-alike name is made unique; the first client sees the newcomer.
  TestClient second;
  load(second);
  const std::size_t first_mark = first.received().size();
  mark = second.received().size();
  join(second, 2, 0, KAPPA_KELO);
  ASSERT_NE(second.wait_for_packet(protocol::Restock::ID, 5000ms, mark), nullptr) << server_->log();
  EXPECT_TRUE(server_->wait_for_log("Renamed duplicate/unsafe player '" + KAPPA_KELO + "' to '" + KAPPA_KELO + "~2'",
                                    2000ms))
      << server_->log();
  const ReceivedPacket* seen = first.wait_for_packet(protocol::CreatePlayer::ID, 5000ms, first_mark);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(as<protocol::CreatePlayer>(*seen)->player_id, 1);
  EXPECT_EQ(as<protocol::CreatePlayer>(*seen)->name, KAPPA_KELO + "~2");

  // Its first ClientData: ambience and music first, the first player's colour, a roster
  // snapshot without its own row, then one greeting and the message of the day.
  mark = second.received().size();
  client_data(second);
  ASSERT_NE(greeting(second, mark), nullptr) << server_->log();
  second.run_for(500ms);
  std::vector<const ReceivedPacket*> reveal;
  for (std::size_t i = mark; i < second.received().size(); ++i) reveal.push_back(&second.received()[i]);
  ASSERT_GE(reveal.size(), 9U);
  const std::vector<int> audio = {protocol::PlaySound::ID, protocol::CreateAmbientSound::ID,
                                  protocol::PlayAmbientSound::ID, protocol::PlaySound::ID,
                                  protocol::StopMusic::ID, protocol::PlayMusic::ID};
  for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(reveal[i]->id(), audio[i]) << i;
  std::size_t color_at = 0;
  std::size_t update_at = 0;
  std::vector<std::string> chat;
  for (std::size_t i = 0; i < reveal.size(); ++i) {
    if (const auto* color = as<protocol::SetColor>(*reveal[i]); color != nullptr && color_at == 0) {
      EXPECT_EQ(color->player_id, 0);
      color_at = i;
    }
    if (const auto* update = as<protocol::WorldUpdate>(*reveal[i]); update != nullptr && update_at == 0) {
      for (const auto& row : update->players) EXPECT_NE(row.player_id, 1);
      update_at = i;
    }
    if (const auto* line = as<protocol::ChatMessage>(*reveal[i])) {
      EXPECT_EQ(line->player_id, 255);
      EXPECT_EQ(line->chat_type, 2);
      EXPECT_LE(line->value.size(), 90U);
      chat.push_back(line->value);
    }
  }
  EXPECT_GT(color_at, audio.size() - 1);
  EXPECT_GT(update_at, color_at);
  ASSERT_FALSE(chat.empty());
  EXPECT_LE(chat.size(), 8U);
  EXPECT_EQ(chat[0].rfind("Welcome, " + KAPPA_KELO + "~2! Tumbleforge Beta 0.2 | Build (UTC): ", 0), 0U) << chat[0];
  EXPECT_GT(chat.size(), 1U) << "the message of the day follows the greeting";

  // Greeted exactly once, however many frames follow.
  const std::size_t greeted = second.count(protocol::ChatMessage::ID);
  client_data(second);
  client_data(second);
  second.run_for(500ms);
  EXPECT_EQ(second.count(protocol::ChatMessage::ID), greeted);

  // The second client leaves: PLAYER_LEFT, then PlayerLeft, on the first.
  const std::size_t before_leave = first.received().size();
  second.disconnect();
  ASSERT_NE(first.wait_for_packet(protocol::PlayerLeft::ID, 5000ms, before_leave), nullptr) << server_->log();
  std::vector<int> after_leave;
  for (std::size_t i = before_leave; i < first.received().size(); ++i) {
    const int id = first.received()[i].id();
    if (id == protocol::LocalisedMessage::ID || id == protocol::PlayerLeft::ID) after_leave.push_back(id);
  }
  EXPECT_EQ(after_leave, (std::vector<int>{protocol::LocalisedMessage::ID, protocol::PlayerLeft::ID}));
  const auto* left_notice = first.last<protocol::LocalisedMessage>();
  ASSERT_NE(left_notice, nullptr);
  EXPECT_EQ(left_notice->string_id, "PLAYER_LEFT");
  EXPECT_EQ(first.last<protocol::PlayerLeft>()->player_id, 1);

  // The next joiner reuses the freed id.
  TestClient third;
  load(third);
  mark = third.received().size();
  join(third, 3, 0, "Third");
  const ReceivedPacket* own = third.wait_for_packet(protocol::CreatePlayer::ID, 5000ms, mark);
  ASSERT_NE(own, nullptr) << server_->log();
  EXPECT_EQ(as<protocol::CreatePlayer>(*own)->player_id, 1);
  EXPECT_EQ(as<protocol::CreatePlayer>(*own)->team, 3);
}

}  // namespace
}  // namespace tf
