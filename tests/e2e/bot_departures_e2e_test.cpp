// The real executable with a full bot roster while players leave: sixteen
// scripted players join a server where thirty-two bots play, play a few
// seconds and leave together, so that their departures land in one pass of
// the network loop, between two ticks of the bots' perception work. The
// server keeps running, logs every departure and still takes a newcomer,
// who leaves in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "loadclient/load_client.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using loadclient::ScriptedPlayer;
using Players = std::vector<std::unique_ptr<ScriptedPlayer>>;

constexpr int LEAVERS = 16;
// As the load client does: one thread falls behind when many players take
// their map streams at once.
constexpr int PLAYERS_PER_THREAD = 8;

// Plays the group until every player has played its time from its own join
// (or failed); nobody leaves here.
void play(Players& group, const loadclient::LoadOptions& options) {
  for (auto& player : group) player->start(options);
  const auto all_done = [&] {
    const auto now = std::chrono::steady_clock::now();
    return std::all_of(group.begin(), group.end(), [&](const auto& player) { return player->done(now, options); });
  };
  while (!all_done()) {
    for (auto& player : group) player->pump();
    const auto now = std::chrono::steady_clock::now();
    for (auto& player : group) player->tick(now);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& player : group) player->pump();
}

TEST(BotDeparturesE2E, SixteenPlayersLeavingTogetherAmongThirtyTwoBotsLeaveTheServerRunning) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  // Frames as often as allowed keep a build spread over ticks under way most
  // of the time, so the departures land in the middle of one.
  test::E2eServer server(port, {.map_stem = "DepartureHills",
                                .server = "max_players = 64",
                                .bots = "enabled = true\npopulation_mode = \"fixed\"\nmax_bots = 32\n"
                                        "reserve_human_slots = 0\nperception_hz = 30"});
  ASSERT_TRUE(server.wait_for_log("Bot runtime started with 32 bot(s)", 60s)) << server.log();

  loadclient::LoadOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.clients = LEAVERS;
  options.seconds = 3.0;
  options.join_seconds = 60.0;
  options.name_prefix = "leaver";
  const auto started = std::chrono::steady_clock::now();
  std::vector<Players> groups(LEAVERS / PLAYERS_PER_THREAD);
  for (int i = 0; i < LEAVERS; ++i) {
    groups[static_cast<std::size_t>(i) % groups.size()].push_back(std::make_unique<ScriptedPlayer>(
        i, "leaver" + std::to_string(i), started, loadclient::loopback_source_for(i, options.host)));
  }
  {
    std::vector<std::jthread> threads;
    for (Players& group : groups) threads.emplace_back([&group, &options] { play(group, options); });
  }
  int joined = 0;
  for (const Players& group : groups) {
    for (const auto& player : group) {
      if (player->report().stage == loadclient::Stage::joined) ++joined;
    }
  }
  ASSERT_EQ(joined, LEAVERS) << server.log();

  // Every leave goes out before any is waited for.
  for (Players& group : groups) {
    for (auto& player : group) player->begin_finish();
  }
  for (Players& group : groups) {
    for (auto& player : group) player->finish();
  }

  // Each departure is logged, and the bots play on over many perception builds.
  const auto departed = [&] {
    const std::string log = server.log();
    for (int i = 0; i < LEAVERS; ++i) {
      if (log.find("Player leaver" + std::to_string(i) + " disconnected") == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(test::wait_until(departed, 10s)) << server.log();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(test::process_running(server.pid())) << server.log();

  // A newcomer comes and goes as well; nothing else holds his player, so his
  // departure frees it.
  testclient::TestClient late;
  EXPECT_TRUE(test::join_game(late, server, "Latecomer")) << server.log();
  late.disconnect();
  EXPECT_TRUE(server.wait_for_log("Player Latecomer disconnected", 10s)) << server.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(test::process_running(server.pid())) << server.log();
}

}  // namespace
}  // namespace tf
