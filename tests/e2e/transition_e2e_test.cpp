// Match transitions driven from the operator console of the real executable:
// `map` pauses both clients' scenes and streams the new map into the one
// that answers, retiring the one that does not; `restart` keeps everyone in
// the scene and respawns them; a client that connects during a change waits
// for the new map and never takes the place of a player in the game.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "support/initial_info_head.h"
#include "testclient/test_client.h"

namespace tf {
namespace {

using namespace std::chrono_literals;
using testclient::ReceivedPacket;
using testclient::TestClient;

constexpr const char* TRANSITION_MAP_STEM = "StartHills";

// The map file name an InitialInfo body (id byte first) names.
std::string transition_info_map_name(const testclient::Bytes& body) {
  return test::read_initial_info_head(std::span<const std::uint8_t>(body).subspan(1)).filename;
}

class TransitionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    server_ =
        std::make_unique<test::E2eServer>(port_, test::E2eServer::Settings{.map_stem = TRANSITION_MAP_STEM,
                                                                           .server = server_lines(),
                                                                           .extra_maps = {"Other"},
                                                                           .control_stdin = true});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }

  // Lines of [server] for the test's server.
  virtual std::string server_lines() const { return {}; }

  // Joined and in game (its first ClientData sent).
  std::optional<int> enter(TestClient& client, const std::string& name) {
    const auto created = test::join_game(client, *server_, name);
    if (!created) return std::nullopt;
    std::vector<std::uint8_t> body(1 + 15, 0);
    body[0] = protocol::ClientData::ID;
    client.send_body(body);
    client.run_for(200ms);
    return created->player_id;
  }

  // Ann joins, the console changes the map to Other, and Bob connects half
  // a second into the change's grace pause. Answers where Ann's packets of
  // the change begin, or nothing when a step failed.
  std::optional<std::size_t> newcomer_inside_the_grace(TestClient& ann, TestClient& bob) {
    if (!enter(ann, "Ann")) return std::nullopt;
    const std::size_t from = ann.received().size();
    if (!server_->send_command("map Other")) return std::nullopt;
    if (ann.wait_for_packet(protocol::MapEnded::ID, 20s, from) == nullptr) return std::nullopt;
    ann.run_for(500ms);
    if (!bob.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) return std::nullopt;
    bob.send_ticket(std::vector<std::uint8_t>{});
    return from;
  }

  // Services both clients until `done` holds or the time is up.
  static bool serve_both(TestClient& a, TestClient& b, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      a.run_for(10ms);
      b.run_for(10ms);
    }
    return done();
  }

  static std::optional<std::size_t> index_of(const TestClient& client, int id, std::size_t from = 0) {
    for (std::size_t i = from; i < client.received().size(); ++i) {
      if (client.received()[i].id() == id) return i;
    }
    return std::nullopt;
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(TransitionE2E, ConsoleMapChangeReloadsTheAnsweringClientAndRetiresTheSilentOne) {
  TestClient ann;
  TestClient bob;
  ASSERT_TRUE(enter(ann, "Ann").has_value()) << server_->log();
  ASSERT_TRUE(enter(bob, "Bob").has_value()) << server_->log();
  const std::size_t ann_from = ann.received().size();
  const std::size_t bob_from = bob.received().size();

  ASSERT_TRUE(server_->send_command("map Other"));
  ASSERT_TRUE(server_->wait_for_log("Preparing map Other", 10s)) << server_->log();
  std::optional<std::size_t> info;
  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return (info = index_of(ann, protocol::InitialInfo::ID, ann_from)).has_value(); }, 20s))
      << server_->log();

  // The old scene ends: the notice, the silent flush, MapEnded; then the new map.
  std::vector<const ReceivedPacket*> ending;
  for (std::size_t i = ann_from; i < *info; ++i) ending.push_back(&ann.received()[i]);
  std::optional<std::size_t> notice;
  for (std::size_t i = 0; i < ending.size(); ++i) {
    const auto* chat = dynamic_cast<const protocol::ChatMessage*>(ending[i]->decoded.get());
    if (chat != nullptr && chat->value == "Loading Other (TDM)...") notice = i;
  }
  ASSERT_TRUE(notice.has_value()) << server_->log();
  ASSERT_GE(ending.size(), *notice + 3);
  const auto* flush = dynamic_cast<const protocol::PlaySound*>(ending[*notice + 1]->decoded.get());
  ASSERT_NE(flush, nullptr);
  EXPECT_EQ(flush->sound_id, 46);
  EXPECT_EQ(flush->volume, 0.0F);
  EXPECT_EQ(ending[*notice + 2]->id(), protocol::MapEnded::ID);
  EXPECT_EQ(transition_info_map_name(ann.received()[*info].body), "Other");
  EXPECT_TRUE(index_of(bob, protocol::MapEnded::ID, bob_from).has_value());

  // Ann answers and joins the new scene; Bob stays silent.
  protocol::MapDataValidation validation;
  validation.crc = 0;
  ann.send_packet(validation);
  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return index_of(ann, protocol::SkyboxData::ID, *info).has_value(); }, 30s))
      << server_->log();
  protocol::NewPlayerConnection hello;
  hello.team = 2;
  hello.name = "Ann";
  hello.local_language = "en";
  ann.send_packet(hello);
  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return index_of(ann, protocol::CreatePlayer::ID, *info).has_value(); }, 10s))
      << server_->log();

  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return bob.disconnected(); }, 20s))
      << server_->log();
  EXPECT_EQ(bob.disconnect_reason(), 18U);
  EXPECT_TRUE(server_->wait_for_log("; retiring incompatible peer", 5s)) << server_->log();
  EXPECT_TRUE(server_->wait_for_log("Session changed to Other (TDM)", 5s)) << server_->log();
  EXPECT_FALSE(ann.disconnected());
}

TEST_F(TransitionE2E, ConsoleRestartKeepsTheSceneAndRefusalsAnswerAtOnce) {
  TestClient ann;
  TestClient bob;
  const auto ann_id = enter(ann, "Ann");
  ASSERT_TRUE(ann_id.has_value()) << server_->log();
  ASSERT_TRUE(enter(bob, "Bob").has_value()) << server_->log();
  const std::size_t from = ann.received().size();

  ASSERT_TRUE(server_->send_command("restart"));
  ASSERT_TRUE(server_->wait_for_log("Match restarted", 10s)) << server_->log();
  ASSERT_TRUE(serve_both(
      ann, bob,
      [&] {
        for (std::size_t i = from; i < ann.received().size(); ++i) {
          const auto* created = dynamic_cast<const protocol::CreatePlayer*>(ann.received()[i].decoded.get());
          if (created != nullptr && created->player_id == *ann_id) return true;
        }
        return false;
      },
      10s))
      << "Ann respawns\n"
      << server_->log();
  EXPECT_FALSE(index_of(ann, protocol::MapEnded::ID, from).has_value());
  EXPECT_FALSE(index_of(ann, protocol::InitialInfo::ID, from).has_value());

  ASSERT_TRUE(server_->send_command("map ../x"));
  EXPECT_TRUE(server_->wait_for_log("Invalid or empty map name", 10s)) << server_->log();
  ASSERT_TRUE(server_->send_command("map starthills.VXL"));
  EXPECT_TRUE(server_->wait_for_log("Map starthills is already loaded", 10s)) << server_->log();
  ASSERT_TRUE(server_->send_command("map Missing"));
  EXPECT_TRUE(server_->wait_for_log("Map not found: Missing", 10s)) << server_->log();
  EXPECT_FALSE(ann.disconnected());
}

// A client that connects half a second into a map change's grace pause
// waits for the new scene: the first InitialInfo it gets names the new map.
TEST_F(TransitionE2E, ANewcomerInsideTheGraceIsSentTheNewMap) {
  TestClient ann;
  TestClient bob;
  ASSERT_TRUE(newcomer_inside_the_grace(ann, bob).has_value()) << server_->log();
  std::optional<std::size_t> info;
  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return (info = index_of(bob, protocol::InitialInfo::ID)).has_value(); }, 20s))
      << server_->log();
  EXPECT_EQ(transition_info_map_name(bob.received()[*info].body), "Other") << server_->log();
}

// A server of one slot.
class OneSlotTransitionE2E : public TransitionE2E {
 protected:
  std::string server_lines() const override { return "max_players = 1\n"; }
};

// The only player leaves inside the map change's grace pause: the change goes
// on without waiting for its map check, and the slot is free for the next
// client on the new map.
TEST_F(OneSlotTransitionE2E, APlayerLeavingInsideAMapChangeLeavesItsSlotFree) {
  TestClient ann;
  ASSERT_TRUE(enter(ann, "Ann").has_value()) << server_->log();
  const std::size_t from = ann.received().size();
  ASSERT_TRUE(server_->send_command("map Other"));
  ASSERT_NE(ann.wait_for_packet(protocol::MapEnded::ID, 20s, from), nullptr) << server_->log();
  ann.disconnect();

  ASSERT_TRUE(server_->wait_for_log("Session changed to Other (TDM)", 20s)) << server_->log();
  TestClient bob;
  EXPECT_TRUE(test::join_game(bob, *server_, "Bob").has_value()) << server_->log();
  EXPECT_FALSE(server_->log().find("retiring incompatible peer") != std::string::npos) << server_->log();
  EXPECT_FALSE(server_->log().find("Server full") != std::string::npos) << server_->log();
}

// A client that connects inside the grace pause of a one-slot server finds
// the slot still held by the player in the game: it is refused before any
// scene is sent, and the player reloads onto the new map.
TEST_F(OneSlotTransitionE2E, ANewcomerInsideTheGraceIsRefusedAndThePlayerKeepsItsPlace) {
  TestClient ann;
  TestClient bob;
  const std::optional<std::size_t> change = newcomer_inside_the_grace(ann, bob);
  ASSERT_TRUE(change.has_value()) << server_->log();
  const std::size_t from = *change;
  std::optional<std::size_t> info;
  ASSERT_TRUE(serve_both(
      ann, bob, [&] { return (info = index_of(ann, protocol::InitialInfo::ID, from)).has_value(); }, 20s))
      << server_->log();
  protocol::MapDataValidation validation;
  validation.crc = 0;
  ann.send_packet(validation);
  ASSERT_TRUE(serve_both(
      ann, bob,
      [&] { return bob.disconnected() && index_of(ann, protocol::SkyboxData::ID, *info).has_value(); }, 20s))
      << server_->log();
  EXPECT_EQ(bob.disconnect_reason(), 4U);
  EXPECT_FALSE(index_of(bob, protocol::InitialInfo::ID).has_value());
  EXPECT_FALSE(ann.disconnected());
  EXPECT_TRUE(server_->wait_for_log("Session changed to Other (TDM)", 10s)) << server_->log();
}

}  // namespace
}  // namespace tf
