// An operator plugin whose tick hook never returns, run by the real
// executable: each call is stopped at its time budget and logged, the plugin
// is disabled after three, the server keeps answering, and SIGTERM stops the
// server even while such a hook runs. Every wait is bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "e2e_server.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

constexpr const char* LOOPING_PLUGIN = R"lua(
local Looper = { name = "Looper" }
function Looper:on_tick(loop_count)
  server.log("info", "Looper starts looping")
  while true do end
end
return { Looper = Looper }
)lua";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

test::E2eServer::Settings looping_plugin_settings(const std::string& map_stem, int budget_ms) {
  return test::E2eServer::Settings{
      .map_stem = map_stem,
      .extra = "[plugins]\nhook_budget_ms = " + std::to_string(budget_ms) + "\n",
      .files = {{"plugins/looper.lua", LOOPING_PLUGIN}},
  };
}

bool stops_on_sigterm(const test::E2eServer& server) {
  ::kill(server.pid(), SIGTERM);
  return test::wait_until([&] { return !test::process_running(server.pid()); }, 15s);
}

TEST(PluginLimitsE2E, AHookThatNeverReturnsIsStoppedEachTimeThenDisabled) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, looping_plugin_settings("PluginHills", 100));
  ASSERT_TRUE(server.wait_for_log("Plugin Looper disabled after 3 overruns", 30s)) << server.log();
  std::string log = server.log();
  EXPECT_EQ(count_of(log, "Plugin Looper error in on_tick: exceeded its time budget of 100 ms"), 3U) << log;
  EXPECT_EQ(count_of(log, "Looper starts looping"), 3U) << "a disabled plugin gets no more ticks";

  // The loop goes on: a player still joins.
  testclient::TestClient client;
  EXPECT_TRUE(test::join_game(client, server, "Probe")) << server.log();
  log = server.log();
  EXPECT_EQ(count_of(log, "Looper starts looping"), 3U);
  EXPECT_EQ(count_of(log, "disabled after"), 1U);

  EXPECT_TRUE(stops_on_sigterm(server)) << server.log();
  EXPECT_TRUE(server.wait_for_log("Server stopped", 1s)) << server.log();
}

TEST(PluginLimitsE2E, SigtermStopsTheServerWhileAHookRuns) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  // Ten minutes: only the signal can end this hook within the test.
  test::E2eServer server(port, looping_plugin_settings("PluginHold", 600000));
  ASSERT_TRUE(server.wait_for_log("Looper starts looping", 30s)) << server.log();
  EXPECT_TRUE(stops_on_sigterm(server)) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("Plugin Looper error in on_tick: interrupted: the server is stopping"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
}

}  // namespace
}  // namespace tf
