// The real executable against peers that connect and then do not go on: a
// burst of forged connects that never finish, and connections that finish
// ENet's handshake but never send their session ticket. Neither may keep a
// real player out for more than a few seconds, from another address or from
// the same one. Loopback addresses stand for the machines.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "protocol/packets.h"
#include "protocol/session_ticket.h"
#include "support/enet_raw.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::TestClient;
using Clock = std::chrono::steady_clock;

constexpr const char* MAP_STEM = "PreJoinHills";
constexpr std::uint32_t STALLING_HOST = 0x7F000002;  // 127.0.0.2

std::unique_ptr<test::E2eServer> start_server(int port, const std::string& network) {
  test::E2eServer::Settings settings;
  settings.map_stem = MAP_STEM;
  settings.extra = "[network]\n" + network + "\n";
  auto server = std::make_unique<test::E2eServer>(port, settings);
  if (!server->wait_for_log("Server started: ", 30s)) ADD_FAILURE() << server->log();
  return server;
}

// Services every client for `span`.
void pump(std::vector<std::unique_ptr<TestClient>>& clients, std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  do {
    for (auto& client : clients) client->run_for(0ms);
  } while (Clock::now() < until);
}

// Connects, sends the ticket and waits for the server's InitialInfo while
// the `others` stay serviced; the time that took, or nothing.
std::optional<std::chrono::milliseconds> time_to_info(TestClient& player, int port,
                                                      std::vector<std::unique_ptr<TestClient>>& others,
                                                      std::chrono::milliseconds limit) {
  const auto started = Clock::now();
  if (!player.begin_connect(static_cast<std::uint16_t>(port))) return std::nullopt;
  bool ticket_sent = false;
  while (Clock::now() - started < limit) {
    player.run_for(1ms);
    for (auto& other : others) other->run_for(0ms);
    if (player.disconnected()) return std::nullopt;
    if (player.connected() && !ticket_sent) {
      player.send_ticket(std::vector<std::uint8_t>{});
      ticket_sent = true;
    }
    if (player.count(protocol::InitialInfo::ID) > 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }
  }
  return std::nullopt;
}

// Twelve connections from one address that never send their ticket, on a
// server with twelve connection slots: the address's share of connections
// that have not joined is eight, the oldest making room for the newest, so
// a real player from another address and one from the same address both
// get in within 5 s, and the stalled ones go at their ticket deadline. The
// limit's line is written once for all its drops.
TEST(PreJoinE2E, StalledConnectionsLeaveRoomForPlayersOfEveryAddress) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  auto server = start_server(port, "max_connections = 12");
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(std::make_unique<TestClient>("127.0.0.2"));
    ASSERT_TRUE(stalled.back()->begin_connect(static_cast<std::uint16_t>(port)));
    // One after another, so that the oldest is well defined.
    const auto until = Clock::now() + 2s;
    while (!stalled.back()->connected() && !stalled.back()->disconnected() && Clock::now() < until) pump(stalled, 1ms);
  }
  pump(stalled, 300ms);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_EQ(stalled[i]->disconnected(), i < 4) << i << "\n" << server->log();
    if (i < 4) {
      EXPECT_EQ(stalled[i]->disconnect_reason(), 4U) << i;
    }
  }

  TestClient elsewhere("127.0.0.3");
  const auto other_time = time_to_info(elsewhere, port, stalled, 5000ms);
  ASSERT_TRUE(other_time) << server->log();
  TestClient neighbour("127.0.0.2");
  const auto same_time = time_to_info(neighbour, port, stalled, 5000ms);
  ASSERT_TRUE(same_time) << server->log();
  EXPECT_FALSE(elsewhere.disconnected());
  EXPECT_FALSE(neighbour.disconnected());

  // The stalled ones that are left go at their ticket deadline, told why.
  pump(stalled, 100ms);
  const auto deadline = Clock::now() + 8s;
  const auto all_gone = [&] {
    for (const auto& client : stalled) {
      if (!client->disconnected()) return false;
    }
    return true;
  };
  while (!all_gone() && Clock::now() < deadline) pump(stalled, 10ms);
  EXPECT_TRUE(all_gone()) << server->log();
  // The one from the same address made room too, unless the deadline was first.
  int full = 0;
  int timed_out = 0;
  for (const auto& client : stalled) {
    full += client->disconnect_reason() == 4U ? 1 : 0;
    timed_out += client->disconnect_reason() == 11U ? 1 : 0;
  }
  EXPECT_GE(full, 4);
  EXPECT_LE(full, 5);
  EXPECT_EQ(full + timed_out, 12);
  EXPECT_TRUE(server->wait_for_log("no session ticket within 5 s, reason 11", 5000ms)) << server->log();
  const std::string log = server->log();
  std::size_t limit_lines = 0;
  for (std::size_t at = log.find("connections that have not joined, its limit"); at != std::string::npos;
       at = log.find("connections that have not joined, its limit", at + 1)) {
    ++limit_lines;
  }
  EXPECT_EQ(limit_lines, 1U) << log;
  EXPECT_FALSE(neighbour.disconnected()) << "a player that sent its ticket is never taken for a stalled one";
}

// Eight connections from one address that send a session ticket of one byte,
// which does not parse, and then only keep ENet alive: the broken ticket
// does not count as a ticket, so its deadline still drops each of them, and
// a real client from that address then joins.
TEST(PreJoinE2E, ConnectionsWithAnUnreadableTicketGoAtTheTicketDeadline) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  auto server = start_server(port, "");
  std::vector<std::unique_ptr<TestClient>> broken;
  for (int i = 0; i < 8; ++i) {
    broken.push_back(std::make_unique<TestClient>("127.0.0.2"));
    ASSERT_TRUE(broken.back()->begin_connect(static_cast<std::uint16_t>(port)));
    const auto until = Clock::now() + 2s;
    while (!broken.back()->connected() && !broken.back()->disconnected() && Clock::now() < until)
      pump(broken, 1ms);
    ASSERT_TRUE(broken.back()->connected()) << i << "\n" << server->log();
    const std::uint8_t one_byte_ticket[] = {protocol::SESSION_TICKET_ID};
    broken.back()->send_body(one_byte_ticket);
  }
  const auto all_gone = [&] {
    for (const auto& client : broken) {
      if (!client->disconnected()) return false;
    }
    return true;
  };
  const auto deadline = Clock::now() + 15s;
  while (!all_gone() && Clock::now() < deadline) pump(broken, 10ms);
  ASSERT_TRUE(all_gone()) << server->log();
  for (const auto& client : broken) EXPECT_EQ(client->disconnect_reason(), 11U);
  EXPECT_TRUE(server->wait_for_log("Error parsing SteamSessionTicket: ", 1000ms)) << server->log();

  TestClient neighbour("127.0.0.2");
  const auto joined = test::join_game(neighbour, *server, "Neighbour");
  ASSERT_TRUE(joined) << server->log();
  EXPECT_FALSE(neighbour.disconnected());
}

// 200 connect requests from one address that never finish: the address's
// share of unfinished connects is free again within seconds, so a real
// client from that address gets in within 5 s.
TEST(PreJoinE2E, BurstOfUnfinishedConnectsCostsItsAddressSeconds) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  auto server = start_server(port, "");
  ASSERT_TRUE(test::send_enet_connect_burst(port, 200, STALLING_HOST));
  std::vector<std::unique_ptr<TestClient>> none;
  TestClient player("127.0.0.2");
  const auto took = time_to_info(player, port, none, 5000ms);
  ASSERT_TRUE(took) << server->log();
}

}  // namespace
}  // namespace tf
