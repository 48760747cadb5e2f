// The real executable with two player slots: a client that repeats its
// session ticket before and after its join must still leave the second slot
// to the next client.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

class JoinSequenceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(
        port_, test::E2eServer::Settings{
                   .map_stem = "SeqHills", .server = "max_players = 2", .game = "map_sync_mode = \"auto\""});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Answers the handshake's validation with the server's own map and waits
  // for the skybox that ends it.
  void finish_handshake(TestClient& client, std::size_t from) {
    protocol::MapDataValidation same;
    same.crc = static_cast<std::int32_t>(server_->map_crc());
    client.send_packet(same);
    ASSERT_NE(client.wait_for_packet(protocol::SkyboxData::ID, 15000ms, from), nullptr) << server_->log();
  }

  const protocol::CreatePlayer* join(TestClient& client, const std::string& name,
                                     std::chrono::milliseconds wait = 5000ms) {
    const std::size_t from = client.received().size();
    protocol::NewPlayerConnection packet;
    packet.team = 2;
    packet.name = name;
    client.send_packet(packet);
    const ReceivedPacket* created = client.wait_for_packet(protocol::CreatePlayer::ID, wait, from);
    return created != nullptr ? dynamic_cast<const protocol::CreatePlayer*>(created->decoded.get()) : nullptr;
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(JoinSequenceE2E, RepeatedTicketsBeforeAndAfterTheJoinLeaveTheSecondSlotFree) {
  TestClient first;
  ASSERT_TRUE(first.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
  first.send_ticket(std::vector<std::uint8_t>{});
  ASSERT_NE(first.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();
  finish_handshake(first, 0);

  // A repeated ticket starts the handshake over; a join sent while it waits
  // for the validation is not taken.
  first.run_for(600ms);
  std::size_t mark = first.received().size();
  first.send_ticket(std::vector<std::uint8_t>{});
  ASSERT_NE(first.wait_for_packet(protocol::InitialInfo::ID, 10000ms, mark), nullptr) << server_->log();
  EXPECT_EQ(join(first, "Alpha", 500ms), nullptr);
  finish_handshake(first, mark);
  const protocol::CreatePlayer* own = join(first, "Alpha");
  ASSERT_NE(own, nullptr) << server_->log();
  EXPECT_EQ(own->player_id, 0);

  // After the join a ticket is ignored.
  first.run_for(600ms);
  mark = first.received().size();
  first.send_ticket(std::vector<std::uint8_t>{});
  ASSERT_TRUE(server_->wait_for_log("Ignored SteamSessionTicket from ", 10000ms)) << server_->log();
  first.run_for(300ms);
  for (std::size_t i = mark; i < first.received().size(); ++i) {
    EXPECT_NE(first.received()[i].id(), protocol::InitialInfo::ID);
    EXPECT_NE(first.received()[i].id(), protocol::StateData::ID);
  }

  TestClient second;
  ASSERT_TRUE(second.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
  second.send_ticket(std::vector<std::uint8_t>{});
  ASSERT_NE(second.wait_for_packet(protocol::InitialInfo::ID, 10000ms), nullptr) << server_->log();
  finish_handshake(second, 0);
  const protocol::CreatePlayer* other = join(second, "Bravo");
  ASSERT_NE(other, nullptr) << server_->log();
  EXPECT_EQ(other->player_id, 1);
  EXPECT_FALSE(second.disconnected());
}

}  // namespace
}  // namespace tf
