// Operator plugins whose tick hook never returns, run by the real
// executable: each call is stopped at its time budget and logged, even where
// the loop hides inside a C call, a message handler or a finalizer, the
// plugin is disabled after three, the server keeps answering, and SIGTERM
// stops the server even while such a hook runs, and no plugin call starts
// after the stop is asked for; a plugin stuck where no hook reaches is ended
// by the stop watchdog. Every wait is bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A plugin whose on_tick runs `body` on every call.
std::string plugin_source(const std::string& name, const std::string& body) {
  return "local P = { name = '" + name + "' }\nfunction P:on_tick(loop_count)\n" + body + "\nend\nreturn { " +
         name + " = P }\n";
}

struct LoopCase {
  std::string name;
  std::string loop;
  std::string setup = {};  // runs before the call says it starts looping
};

// Loops that run inside C calls, where Lua cannot yield, or where Lua
// itself would run them with its hooks off.
const std::vector<LoopCase>& hidden_loops() {
  static const std::vector<LoopCase> loops = {
      {"Sorter", "table.sort({3, 2, 1}, function(a, b) while true do end end)"},
      {"GuardedSorter", "pcall(table.sort, {3, 2, 1}, function(a, b) while true do end end)"},
      {"Replacer", "string.gsub('abc', '%w', function() while true do end end)"},
      {"Unhooker", "pcall(debug.sethook) while true do end"},
      {"Handler", "xpcall(error, function(e) while true do end end)"},
      {"Collector", "setmetatable({}, { __gc = function() while true do end end }) collectgarbage()"},
      {"Backtracker", "local _ = string.rep('a', 4000):find('.-.-.-.-b')"},
  };
  return loops;
}

// SIGTERM, then the time until the process has ended and its exit status.
std::optional<int> terminate_within(test::E2eServer& server, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds& took, int signal = SIGTERM) {
  const auto sent = std::chrono::steady_clock::now();
  ::kill(server.pid(), signal);
  const std::optional<int> status = server.wait_exit(limit);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  return status;
}

constexpr auto STOP_LIMIT = 8s;

// Loops of C calls with no Lua instruction for seconds between them: a short
// loop of ours whose every element is a long C scan, and a stock loop of C
// metamethods (the __close handlers of a failed call).
const std::vector<LoopCase>& long_c_loops() {
  static const std::vector<LoopCase> loops = {
      {"Scanner", "while true do table.move(L, 1, 64, 1, {}) end",
       "local S = ('a'):rep(16 << 20) L = setmetatable({}, { __index = S }) "
       "getmetatable('').__index = utf8.len "},
      {"Closer", "while true do pcall(f, 5000) end",
       "local S = ('a'):rep(16 << 20) getmetatable('').__close = utf8.len "
       "function f(k) local x <close> = S if k > 0 then f(k - 1) else error(1) end end "},
  };
  return loops;
}

TEST(PluginLimitsE2E, SigtermStopsTheServerWhileAHookRuns) {
  // Each loops in its first call only; ten minutes of budget: only the signal can end it.
  std::vector<LoopCase> cases = {{"Looper", "while true do end"}};
  cases.push_back(hidden_loops().front());
  cases.push_back(hidden_loops().back());
  cases.push_back(long_c_loops().front());
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds back the signal that wakes the hook while stock Lua code runs.
  cases.push_back(long_c_loops().back());
#endif
  for (const LoopCase& loop : cases) {
    SCOPED_TRACE(loop.name);
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer server(
        port,
        test::E2eServer::Settings{
            .map_stem = "PluginHold",
            .extra = "[plugins]\nhook_budget_ms = 600000\n",
            .files = {{"plugins/held.lua",
                       plugin_source(loop.name, "if looped then return end looped = true\n" + loop.setup +
                                                    "server.log('info', 'starts looping') " + loop.loop)}},
        });
    ASSERT_TRUE(server.wait_for_log("starts looping", 30s)) << server.log();
    // Well into the loop: the Closer's handlers run after its first descent.
    std::this_thread::sleep_for(200ms);
    std::chrono::milliseconds took{};
    EXPECT_EQ(terminate_within(server, STOP_LIMIT, took), 0) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("Plugin " + loop.name + " error in on_tick: interrupted: the server is stopping"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("has not returned from"), std::string::npos) << log;
  }
}

TEST(PluginLimitsE2E, LoopsInsideCCallsAreStoppedOnEveryCallAndTheServerStillAnswers) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer::Settings settings{.map_stem = "PluginHidden", .extra = "[plugins]\nhook_budget_ms = 50\n"};
  for (const LoopCase& loop : hidden_loops())
    settings.files.emplace_back("plugins/" + loop.name + ".lua", plugin_source(loop.name, loop.loop));
  test::E2eServer server(port, settings);
  // The tick's plugin budget skips the rest behind an overrun, so they take their turns.
  for (const LoopCase& loop : hidden_loops()) {
    SCOPED_TRACE(loop.name);
    EXPECT_TRUE(server.wait_for_log("Plugin " + loop.name + " disabled after 3 overruns", 30s))
        << server.log();
    EXPECT_EQ(count_of(server.log(),
                       "Plugin " + loop.name + " error in on_tick: exceeded its time budget of 50 ms"),
              3U);
  }
  EXPECT_EQ(test::ask_udp(port, {'H', 'E', 'L', 'L', 'O'}, 3000ms), (std::vector<std::uint8_t>{'H', 'I'}));
  testclient::TestClient client;
  EXPECT_TRUE(test::join_game(client, server, "Probe")) << server.log();

  std::chrono::milliseconds took{};
  EXPECT_EQ(terminate_within(server, STOP_LIMIT, took), 0) << server.log();
  EXPECT_NE(server.log().find("Server stopped"), std::string::npos) << server.log();
}

// After the stop is asked for, no plugin call starts: a hook that holds the
// loop for long on every tick (here a wait no hook can cut) delays the stop
// by the call running at the ask only, and the server stops cleanly within
// the grace. Ten minutes of budget: no call is ever cut for its time.
TEST(PluginLimitsE2E, TheStopEndsWithinItsGraceWhileOnTickWouldStartLongCalls) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(
      port, test::E2eServer::Settings{
                .map_stem = "PluginSleeper",
                .extra = "[plugins]\nhook_budget_ms = 600000\n",
                .files = {{"plugins/sleeper.lua",
                           plugin_source("Sleeper",
                                         "server.log('info', 'Sleeper sleeps') os.execute('sleep 1.2')")}},
            });
  // By the third call the loop is catching up on the steps the long calls cost it.
  ASSERT_TRUE(test::wait_until([&] { return count_of(server.log(), "Sleeper sleeps") >= 3; }, 30s))
      << server.log();
  const std::size_t asked_at = server.log().size();
  std::chrono::milliseconds took{};
  EXPECT_EQ(terminate_within(server, STOP_LIMIT, took), 0) << server.log();
  // The grace, and a wide margin for the exit on a busy machine.
  EXPECT_LT(took, 5s) << server.log();
  const std::string log = server.log();
  EXPECT_EQ(count_of(log.substr(std::min(asked_at, log.size())), "Sleeper sleeps"), 0U)
      << "a call started after the stop was asked for\n"
      << log;
  EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("has not returned from"), std::string::npos) << log;
}

// The pid the Blocker plugin's command announced for `what` on stderr; 0
// before it did.
pid_t announced_pid(const std::string& log, const std::string& what) {
  const std::string mark = "Blocker " + what + " ";
  const std::size_t at = log.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + at + mark.size()));
}

// Either stop signal: os.execute waits for its shell without ignoring
// SIGINT, as the C library's system() would. The command does not outlive
// the server: the watchdog ends its whole process group, as it does the
// command of an io.popen handle whose close waits for it.
TEST(PluginLimitsE2E, APluginStuckWhereNoHookReachesIsEndedByTheWatchdogAfterTheStop) {
  // The shell's child outlives the call's grace; the instruction hook never runs meanwhile.
  const std::string blocking = "echo Blocker shell $$ >&2; sleep 600 & echo Blocker sleep $! >&2; wait";
  const std::pair<const char*, std::string> waits[] = {
      {"os.execute", "os.execute('" + blocking + "')"},
      {"io.popen", "io.popen('" + blocking + "'):close()"},
  };
  for (const auto& [way, wait] : waits) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(way) + (signal == SIGTERM ? " SIGTERM" : " SIGINT"));
      const int port = test::free_udp_port();
      ASSERT_GT(port, 0);
      test::E2eServer server(
          port, test::E2eServer::Settings{
                    .map_stem = "PluginStuck",
                    .files = {{"plugins/blocker.lua",
                               plugin_source("Blocker", "server.log('info', 'Blocker waits') " + wait)}},
                });
      ASSERT_TRUE(server.wait_for_log("Blocker sleep ", 30s)) << server.log();
      const std::vector<pid_t> command = {announced_pid(server.log(), "shell"),
                                          announced_pid(server.log(), "sleep")};
      ASSERT_GT(command[0], 0) << server.log();
      ASSERT_GT(command[1], 0) << server.log();
      const auto command_alive = [&] {
        return test::process_running(command[0]) || test::process_running(command[1]);
      };
      std::chrono::milliseconds took{};
      const std::optional<int> status = terminate_within(server, STOP_LIMIT, took, signal);
      ASSERT_TRUE(status) << "still running " << STOP_LIMIT.count() << " s after the signal\n"
                          << server.log();
      EXPECT_EQ(*status, 1) << server.log();
      EXPECT_GE(took, 3s) << "the call had its grace";
      const std::string log = server.log();
      EXPECT_NE(
          log.find(
              "Plugin Blocker has not returned from on_tick 3 s after the stop was asked for; ending the "
              "process"),
          std::string::npos)
          << log;
      EXPECT_EQ(log.find("Server stopped"), std::string::npos) << log;
      EXPECT_TRUE(test::wait_until([&] { return !command_alive(); }, 5s))
          << "the command outlived the server";
      for (const pid_t pid : command) {
        if (test::process_running(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
}

// A plugin that breaks its own globals at load: the start goes on, and the
// plugin still reaches the host API through its instance.
TEST(PluginLimitsE2E, APluginThatBreaksItsGlobalsDoesNotAbortTheStart) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(
      port,
      test::E2eServer::Settings{
          .map_stem = "PluginStrict",
          .files = {{"plugins/strict.lua",
                     "server = nil\n"
                     "setmetatable(_G, { __index = function(t, k) error('undeclared global ' .. "
                     "tostring(k), 2) end })\n"
                     "local Strict = { name = 'Strict' }\n"
                     "function Strict:on_tick(n) if n % 60 == 0 then self.server.log('info', 'Strict ticks') "
                     "end end\n"
                     "return { Strict = Strict }\n"}},
      });
  ASSERT_TRUE(server.wait_for_log("Strict ticks", 30s)) << server.log();
  std::chrono::milliseconds took{};
  EXPECT_EQ(terminate_within(server, STOP_LIMIT, took), 0) << server.log();
  EXPECT_NE(server.log().find("Server stopped"), std::string::npos) << server.log();
}

// A plugin's finalizers run as its own code, never where Lua's hooks are
// off; one still waiting when the plugin's state closes after the server
// stopped never runs, so a finalizer that would never return cannot hold the
// stop.
TEST(PluginLimitsE2E, AFinalizerWaitingWhenTheServerStopsNeverRuns) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(
      port,
      test::E2eServer::Settings{
          .map_stem = "PluginFinalKeeper",
          .files = {{"plugins/final.lua",
                     "KEEP = setmetatable({}, { __gc = function() while true do end end })\n"
                     "local Keeper, said = { name = 'Keeper' }, false\n"
                     "function Keeper:on_tick() if not said then said = true server.log('info', 'Keeper "
                     "keeps') end end\n"
                     "return { Keeper = Keeper }\n"}},
      });
  ASSERT_TRUE(server.wait_for_log("Keeper keeps", 30s)) << server.log();
  std::chrono::milliseconds took{};
  EXPECT_EQ(terminate_within(server, STOP_LIMIT, took), 0) << server.log();
  // Well inside the watchdog's grace, with a wide margin for a busy machine.
  EXPECT_LT(took, 3s) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find("has not returned from"), std::string::npos) << log;
}

}  // namespace
}  // namespace tf
