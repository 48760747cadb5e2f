// The real executable with server-owned bots: bots join as ordinary players
// that clients see through CreatePlayer, a full server hands a joining
// human one bot's slot, and the isolated worker program survives being
// killed without the bots leaving.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "gamedata/enums.h"
#include "protocol/packet_records.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"
#include "voxel/map_generator.h"
#include "voxel/vxl.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using testclient::TestClient;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(BotsE2E, LegacyBotCountJoinsAFixedPopulationThatClientsSee) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, {.map_stem = "BotHills", .game = "bot_count = 4", .bots = std::nullopt});
  ASSERT_TRUE(server.wait_for_log("Bot runtime started with 4 bot(s)", 60s)) << server.log();
  const std::string log = server.log();
  EXPECT_EQ(count_of(log, "Bot joined: [BOT]"), 4u) << log;
  EXPECT_NE(log.find("generation=1 team="), std::string::npos);

  TestClient client;
  const auto me = test::join_game(client, server, "Watcher");
  ASSERT_TRUE(me) << server.log();
  test::send_client_data(client);
  std::set<std::string> bots;
  client.wait_for(
      [&] {
        bots.clear();
        for (const auto& created : test::received_packets<protocol::CreatePlayer>(client)) {
          if (created.name.starts_with("[BOT]")) bots.insert(created.name);
        }
        return bots.size() >= 4;
      },
      10000ms);
  ASSERT_EQ(bots.size(), 4u) << server.log();
  for (const std::string& name : bots) EXPECT_LE(name.size(), 15u) << name;
}

TEST(BotsE2E, AFullServerRetiresABotForAJoiningHuman) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, {.map_stem = "BotHills",
                                .server = "max_players = 3",
                                .bots = "enabled = true\npopulation_mode = \"admin\"\nmax_bots = 3"});
  ASSERT_TRUE(server.wait_for_log("Bot runtime started with 3 bot(s)", 60s)) << server.log();
  TestClient client;
  const auto me = test::join_game(client, server, "Latecomer");
  ASSERT_TRUE(me) << server.log();
  EXPECT_TRUE(server.wait_for_log(" made room for a joining player", 5s)) << server.log();
  EXPECT_EQ(count_of(server.log(), "Bot retired: "), 1u);
}

TEST(BotsE2E, AKilledWorkerProcessRespawnsAndTheBotsStay) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  std::vector<int> pids;
  {
    test::E2eServer server(
        port, {.map_stem = "BotHills",
               .bots = "enabled = true\nworker = \"process\"\npopulation_mode = \"fixed\"\nmax_bots = 4"});
    ASSERT_TRUE(server.wait_for_log("Bot runtime started with 4 bot(s)", 60s)) << server.log();
    ASSERT_TRUE(test::wait_until([&] { return !test::worker_pids(server.log()).empty(); }, 30s)) << server.log();
    const int first = test::worker_pids(server.log()).front();
    ASSERT_TRUE(test::process_running(first));
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(test::wait_until([&] { return test::worker_pids(server.log()).size() >= 2; }, 60s)) << server.log();
    pids = test::worker_pids(server.log());
    EXPECT_NE(pids.back(), first);
    EXPECT_TRUE(test::process_running(pids.back()));
    const std::string log = server.log();
    EXPECT_NE(log.find("AI worker exited"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Bot retired: "), 0u) << "the bots stay joined";
    EXPECT_EQ(count_of(log, "Bot joined: "), 4u);
  }
  // The server has stopped: no worker of it runs on.
  for (const int pid : pids) EXPECT_TRUE(test::wait_until([&] { return !test::process_running(pid); }, 10s)) << pid;
}

// A pillar built before the first /bots starts a director: the worker thread
// loads the map file with the five blocks on it, so the bots plan on the map
// the players see. The same server's tick line shows what the bots cost.
TEST(BotsE2E, BotsStartedAfterABuildPlanOnTheLiveMap) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, {.map_stem = "BotHills", .control_stdin = true});
  ASSERT_TRUE(server.wait_for_log("Server started: ", 30s)) << server.log();
  TestClient builder;
  const auto me = test::join_game(builder, server, "Mason");
  ASSERT_TRUE(me) << server.log();

  int loop = 1;
  const auto play_for = [&](std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      protocol::ClientData data;
      data.loop_count = loop++;
      data.player_id = me->player_id;
      data.tool_id = BLOCK_TOOL;
      data.o_x = 1.0F;
      builder.send_packet(data, false);
      builder.run_for(8ms);
    }
  };
  play_for(1500ms);
  double px = me->x;
  double py = me->y;
  for (const auto& created : test::received_packets<protocol::CreatePlayer>(builder)) {
    if (created.player_id != me->player_id) continue;
    px = created.x;
    py = created.y;
  }
  // The server loads the same generated map, so its surface is ours too.
  const voxel::VXL map = voxel::VXL::from_bytes(voxel::generate_map_file(voxel::MapKind::hills));
  const int cx = static_cast<int>(std::floor(px)) + 2;
  const int cy = static_cast<int>(std::floor(py));
  const int top = map.surface_z(cx, cy);
  protocol::BlockLine line;
  line.loop_count = loop;
  line.player_id = static_cast<std::uint8_t>(me->player_id);
  line.x1 = line.x2 = static_cast<std::uint16_t>(cx);
  line.y1 = line.y2 = static_cast<std::uint16_t>(cy);
  line.z1 = static_cast<std::uint16_t>(top - 1);
  line.z2 = static_cast<std::uint16_t>(top - 5);
  builder.clear_received();
  builder.send_packet(line);
  // The line is applied at its loop of the builder's input: keep playing.
  const auto echoed = [&] { return !test::received_packets<protocol::BlockLine>(builder).empty(); };
  for (int i = 0; i < 50 && !echoed(); ++i) play_for(100ms);
  ASSERT_TRUE(echoed()) << server.log();

  ASSERT_TRUE(server.send_command("bots add 2"));
  EXPECT_TRUE(server.wait_for_log("AI thread loaded map BotHills (epoch 1, 5 cell(s) changed since it loaded)", 30s))
      << server.log();

  // The tick line of a server with bots names the bot work's sections.
  std::string tick_line;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string log = server.log();
        const std::size_t at = log.find("tick stats:", log.find("AI thread loaded map"));
        const std::size_t end = at == std::string::npos ? at : log.find('\n', at);
        if (end == std::string::npos) return false;
        tick_line = log.substr(at, end - at);
        return true;
      },
      30s))
      << server.log();
  for (const char* section : {"bots", "bots_intents", "bots_perception", "bots_motors"})
    EXPECT_TRUE(std::regex_search(tick_line, std::regex(std::string(" ") + section + R"(=\d+\.\d\d/\d+\.\d\dms)")))
        << section << " in " << tick_line;
}

// The tick p99 of every loop report in the log, in milliseconds.
std::vector<double> tick_p99s(const std::string& log) {
  static const std::regex report("tick_p99=([0-9.]+)ms");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), report); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1].str()));
  return out;
}

// Twelve bots on the process worker play team deathmatch for two minutes
// beside a scripted client: every bot walks, nothing logs an error and a clean
// stop leaves no worker behind. The tick p99 of the loop reports is printed
// for the record; its 16.7 ms budget is a load-run figure, not a test verdict,
// since a busy test machine stretches every tick.
TEST(BotsE2E, TwelveProcessWorkerBotsPlayTwoMinutesOfTeamDeathmatch) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  constexpr auto RUN = 120s;
  std::vector<int> pids;
  std::string log;
  {
    test::E2eServer server(
        port, {.map_stem = "BotHills",
               .game = "default_mode = \"tdm\"",
               .bots = "enabled = true\nworker = \"process\"\npopulation_mode = \"fixed\"\nmax_bots = 12"});
    ASSERT_TRUE(server.wait_for_log("Bot runtime started with 12 bot(s)", 60s)) << server.log();
    TestClient client;
    const auto me = test::join_game(client, server, "Scripted");
    ASSERT_TRUE(me) << server.log();
    test::send_client_data(client);

    std::map<int, std::string> bot_names;  // by player id
    std::map<int, std::array<float, 3>> last;
    std::map<int, double> walked;  // planar blocks, respawn jumps left out
    const auto end = std::chrono::steady_clock::now() + RUN;
    while (std::chrono::steady_clock::now() < end) {
      client.run_for(500ms);
      test::send_client_data(client);
      for (const testclient::ReceivedPacket& packet : client.received()) {
        if (const auto* created = dynamic_cast<const protocol::CreatePlayer*>(packet.decoded.get())) {
          if (created->player_id != me->player_id) bot_names[created->player_id] = created->name;
          last.erase(created->player_id);  // a spawn is no step
          continue;
        }
        for (const auto& [id, position, ack_loop, input_flags] : test::world_update_rows(packet)) {
          if (!bot_names.contains(id)) continue;
          if (const auto before = last.find(id); before != last.end()) {
            const double step = std::hypot(position[0] - before->second[0], position[1] - before->second[1]);
            if (step < 4.0) walked[id] += step;
          }
          last[id] = position;
        }
      }
      client.clear_received();
      ASSERT_FALSE(client.disconnected()) << server.log();
    }
    log = server.log();
    pids = test::worker_pids(log);
    ASSERT_FALSE(pids.empty()) << log;

    EXPECT_EQ(bot_names.size(), 12u) << log;
    for (const auto& [id, name] : bot_names) EXPECT_GE(walked[id], 4.0) << name << " hardly moved";
    const std::vector<double> p99s = tick_p99s(log);
    ASSERT_FALSE(p99s.empty()) << "a loop report every minute";
    for (const double p99 : p99s) std::printf("tick p99 with 12 process-worker bots: %.2f ms\n", p99);
  }
  // A clean stop: the worker program ends with the server.
  for (const int pid : pids) EXPECT_TRUE(test::wait_until([&] { return !test::process_running(pid); }, 10s)) << pid;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[CRITICAL]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tf
