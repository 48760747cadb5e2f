// A kick ballot over the wire against the real executable: packet 48 opens
// it, every client sees it open, count and close as packet 47, and the
// kicked loopback client is let back in at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {

using namespace std::chrono_literals;
using testclient::TestClient;

// Gives each test a server of its own. The clients live on the test's stack and are listed by
// pointer in clients_, so that list must not be used once the test body has returned.
class VoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    // The text passed as logging opens a [lobby] table of its own, which is how the votekick
    // setting gets into the configuration.
    server_ = std::make_unique<test::E2eServer>(port_, test::E2eServer::Settings{
        .map_stem = "VoteHills", .logging = "[lobby]\nvotekick_min_team_players = 0"});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Joins, then sends one ClientData of an id byte and 15 zero bytes, and services the client for
  // 200ms so the server can take it in. Answers the player id, or nothing when the join failed.
  std::optional<int> enter(TestClient& client, const std::string& name, int team) {
    const auto created = test::join_game(client, *server_, name, team);
    if (!created) return std::nullopt;
    std::vector<std::uint8_t> body(1 + 15, 0);
    body[0] = protocol::ClientData::ID;
    client.send_body(body);
    client.run_for(200ms);
    return created->player_id;
  }

  // Services the listed clients in turn, about 5ms each, so four clients make a pass of some 20ms.
  // The last check after the deadline catches a condition met during the final pass.
  bool serve_all(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      for (TestClient* client : clients_) client->run_for(5ms);
    }
    return done();
  }

  // Lists the ballot message types in order of arrival, leaving out packets that could not be
  // decoded.
  static std::vector<int> vote_types(const TestClient& client) {
    std::vector<int> out;
    for (const auto& packet : client.received()) {
      if (packet.id() != protocol::GenericVoteMessage::ID || !packet.decoded) continue;
      out.push_back(dynamic_cast<const protocol::GenericVoteMessage&>(*packet.decoded).message_type);
    }
    return out;
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
  std::vector<TestClient*> clients_;
};

TEST_F(VoteE2E, AKickBallotFromPacket48ReachesEveryClientAsPacket47) {
  TestClient starter, second, third, target;
  clients_ = {&starter, &second, &third, &target};
  const auto starter_id = enter(starter, "Starter", 2);
  ASSERT_TRUE(enter(second, "Second", 2)) << server_->log();
  ASSERT_TRUE(enter(third, "Third", 2)) << server_->log();
  const auto target_id = enter(target, "Target", 3);
  ASSERT_TRUE(starter_id && target_id) << server_->log();
  // The condition never holds, so this simply services all four clients for 300ms before the
  // ballot starts.
  serve_all([] { return false; }, 300ms);

  protocol::InitiateKickMessage kick;
  kick.reason = 0;
  kick.target_id = static_cast<std::uint8_t>(*target_id);
  starter.send_packet(kick);
  ASSERT_TRUE(serve_all(
      [&] {
        // The target has to see the ballot as well, so a single client without a vote message
        // keeps the wait going.
        for (TestClient* client : clients_) {
          if (vote_types(*client).empty()) return false;
        }
        return true;
      },
      5000ms))
      << server_->log();
  const auto* opened = target.last<protocol::GenericVoteMessage>();
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->message_type, 0);
  EXPECT_EQ(opened->player_id, *starter_id);
  ASSERT_EQ(opened->candidates.size(), 2U);

  // Four in game need two yes votes: the starter's and one more.
  protocol::GenericVoteMessage yes;
  yes.message_type = 1;
  // A yes vote sends back the first candidate of the opening message, so that message must have
  // arrived before the vote can be built.
  yes.candidates.push_back(opened->candidates[0]);
  second.send_packet(yes);
  // The closing message and the disconnect reach different clients and may arrive in different
  // passes, so both are awaited together.
  ASSERT_TRUE(serve_all([&] { return vote_types(third).size() >= 3 && target.disconnected(); }, 5000ms))
      << server_->log();
  // Type 0 opens the ballot, 2 carries the count and 3 closes it. One count is expected, for the
  // second player's vote; the type 1 message that cast it is not passed on to the others.
  EXPECT_EQ(vote_types(third), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(target.disconnect_reason(), 23U);
  EXPECT_FALSE(starter.disconnected());
  EXPECT_TRUE(server_->wait_for_log("VOTE-KICK PASSED - kicking Target", 2000ms)) << server_->log();

  // Loopback keys are shared by every local and relayed client: nobody is barred.
  TestClient again;
  clients_.push_back(&again);
  EXPECT_TRUE(enter(again, "Again", 3)) << server_->log();
}

}  // namespace
}  // namespace tf
