// A server process at its edges, as an operator meets them: a console whose
// reader goes away costs its own lines only, the server going on or
// stopping cleanly when asked; a child holds no descriptor of the server's
// but its streams and those it was given, so a plugin's background command
// keeps no game port past the server's end; a server started with its
// standard streams closed keeps its log files apart from them. Every wait
// is bounded.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../creator/env_guard.h"
#include "../creator/retail_tree.h"
#include "base/child_spawn.h"
#include "creator/tutorial_launcher.h"
#include "e2e_server.h"
#include "runtime/console_relay.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::first_missing_in_order;

// Wide, for a busy machine under the sanitizers; a clean stop takes a second.
constexpr std::chrono::seconds STOP_LIMIT{30};

struct Program {
  const char* name;
  std::function<void(test::E2eServer::Settings&)> prepare;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"Tumbleforge",
       [](test::E2eServer::Settings& settings) {
         settings.arguments = {"--status-file", "status.json"};
       }},
      {"TumbleforgeTutorial",
       [](test::E2eServer::Settings& settings) {
         settings.program_folder = "tumbleforge-tutorial";
         settings.map_stem = fs::path(TRAINING_MAP_NAME).stem().string();
         settings.map_kind = voxel::MapKind::training;
       }},
      {"TumbleforgeMapCreator",
       [](test::E2eServer::Settings& settings) {
         settings.program_folder = "tumbleforge-mapcreator";
         settings.prepare = [](const test::TempRoot& root) { test::write_retail_tree(root, "retail", 4); };
         settings.arguments = {"--retail-root", "retail"};
       }},
  };
  return all;
}

// Supervised, its console a pipe the test reads until it lets go.
test::E2eServer::Settings console_settings(const Program& program) {
  test::E2eServer::Settings settings;
  settings.program = program.name;
  settings.control_stdin = true;
  settings.console_pipe = true;
  program.prepare(settings);
  return settings;
}

// Whatever the console, the stop asked for after it was lost is clean: exit
// status 0, the stop's lines in the log file with the note of the lost
// console, clients told, the status file at "stopped".
TEST(ConsoleLossE2E, AServerWhoseConsoleLostItsReaderStopsCleanlyWhenAsked) {
  enum class Stop { stdin_end, sigterm };
  for (const Program& program : programs()) {
    if (std::string(program.name) == "TumbleforgeTutorial" && !TRAINING_MAP_IS_GENERATED) continue;
    for (const Stop stop : {Stop::stdin_end, Stop::sigterm}) {
      SCOPED_TRACE(std::string(program.name) + (stop == Stop::sigterm ? " SIGTERM" : " end of stdin"));
      const int port = test::free_udp_port();
      ASSERT_GT(port, 0);
      test::E2eServer server(port, console_settings(program));
      ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
      testclient::TestClient client;
      ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port), 168, 10000ms)) << server.log();
      // The server counts the client in once the client's answer to its welcome came.
      ASSERT_TRUE(test::wait_until(
          [&] {
            client.run_for(20ms);
            return server.log().find("New connection from") != std::string::npos;
          },
          STOP_LIMIT))
          << server.log();

      server.lose_console();
      if (stop == Stop::sigterm) {
        ::kill(server.pid(), SIGTERM);
      } else {
        server.close_control();
      }
      const std::optional<int> status = server.wait_exit(STOP_LIMIT);
      ASSERT_TRUE(status.has_value()) << "still running\n" << server.file_log();
      EXPECT_EQ(*status, 0) << server.file_log();
      const std::string reason =
          stop == Stop::sigterm ? ": Shutdown signal received..." : ": Parent stdin reached eof...";
      EXPECT_EQ(first_missing_in_order(server.file_log(), {reason, ": Server stopped\n",
                                                           ": Server stopped.\n", ": Logging shutdown:"}),
                "")
          << server.file_log();
      // The first line the console could not take was the stop's; the note comes in its time order.
      EXPECT_EQ(first_missing_in_order(server.file_log(),
                                       {reason, ": Console output lost (Broken pipe); the log file goes on"}),
                "")
          << server.file_log();
      EXPECT_TRUE(client.wait_for_disconnect(10000ms)) << "the client was not told";
      if (std::string(program.name) == "Tumbleforge") {
        EXPECT_NE(test::read_file(server.root() / "status.json").find("\"state\": \"stopped\""),
                  std::string::npos)
            << test::read_file(server.root() / "status.json");
      }
    }
  }
}

// Without a stop, the server goes on: the console's next line (here the
// echo of a console command) is lost, and the command's reply reaches the
// log file.
TEST(ConsoleLossE2E, AServerWhoseConsoleLostItsReaderGoesOn) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, console_settings(programs().front()));
  ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
  server.lose_console();
  ASSERT_TRUE(server.send_command("status"));
  ASSERT_TRUE(
      test::wait_until([&] { return server.file_log().find("| players ") != std::string::npos; }, STOP_LIMIT))
      << server.file_log();
  EXPECT_TRUE(test::process_running(server.pid()));
  server.close_control();
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << server.file_log();
  EXPECT_EQ(*status, 0) << server.file_log();
  EXPECT_NE(server.file_log().find(": Server stopped.\n"), std::string::npos) << server.file_log();
}

// A hang-up asks every server program for the same clean stop as SIGTERM:
// exit status 0, the stop's lines, the clients told, the status file at
// "stopped".
TEST(HangUpE2E, AHangUpStopsEveryServerProgramCleanly) {
  for (const Program& program : programs()) {
    if (std::string(program.name) == "TumbleforgeTutorial" && !TRAINING_MAP_IS_GENERATED) continue;
    SCOPED_TRACE(program.name);
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer server(port, console_settings(program));
    ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
    testclient::TestClient client;
    ASSERT_TRUE(client.connect(static_cast<std::uint16_t>(port), 168, 10000ms)) << server.log();
    ASSERT_TRUE(test::wait_until(
        [&] {
          client.run_for(20ms);
          return server.log().find("New connection from") != std::string::npos;
        },
        STOP_LIMIT))
        << server.log();
    ::kill(server.pid(), SIGHUP);
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << "still running\n" << server.file_log();
    EXPECT_EQ(*status, 0) << server.file_log();
    EXPECT_EQ(
        first_missing_in_order(server.file_log(), {": Shutdown signal received...", ": Server stopped\n",
                                                   ": Server stopped.\n", ": Logging shutdown:"}),
        "")
        << server.file_log();
    EXPECT_TRUE(client.wait_for_disconnect(10000ms)) << "the client was not told";
    if (std::string(program.name) == "Tumbleforge") {
      EXPECT_NE(test::read_file(server.root() / "status.json").find("\"state\": \"stopped\""),
                std::string::npos)
          << test::read_file(server.root() / "status.json");
    }
  }
}

// Whether the process ignores the signal, as its status tells.
bool ignores_signal(pid_t pid, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1) & 1) != 0;
  }
  return false;
}

// The terminal the server was started from hangs up (an ssh session that
// drops): the server, its controlling process, stops cleanly. Started with
// the hang-up ignored (nohup), it keeps it ignored and runs on, the loss of
// its console noted once in the file, until it is asked to stop.
TEST(HangUpE2E, ATerminalThatHangsUpStopsTheServerUnlessItWasStartedToRunOn) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started with the hang-up ignored" : "started from a terminal");
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer server(port,
                           test::E2eServer::Settings{
                               .control_stdin = true, .console_terminal = true, .hangup_ignored = ignored});
    ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
    EXPECT_EQ(ignores_signal(server.pid(), SIGHUP), ignored);
    server.lose_console();
    const std::string lost = ": Console output lost (Input/output error); the log file goes on\n";
    if (ignored) {
      // A command's answer shows the server ran on after the hang-up.
      ASSERT_TRUE(server.send_command("status"));
      ASSERT_TRUE(test::wait_until([&] { return server.file_log().find("| players ") != std::string::npos; },
                                   STOP_LIMIT))
          << server.file_log();
      EXPECT_TRUE(test::process_running(server.pid()));
      EXPECT_EQ(server.file_log().find("Shutdown signal received"), std::string::npos) << server.file_log();
      ::kill(server.pid(), SIGTERM);
    }
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << "still running\n" << server.file_log();
    EXPECT_EQ(*status, 0) << server.file_log();
    const std::string file = server.file_log();
    EXPECT_EQ(first_missing_in_order(
                  file, {": Shutdown signal received...", ": Server stopped.\n", ": Logging shutdown:"}),
              "")
        << file;
    EXPECT_NE(file.find(lost), std::string::npos) << file;
    EXPECT_EQ(file.find(lost), file.rfind(lost)) << "noted more than once\n" << file;
  }
}

// A console that takes one page every few seconds (a pager left on one
// screen) holds back neither the log file, which has every answer as it
// comes, nor the exit, which comes within the console's bounded drain of
// the stop instead of when the console has shown everything.
TEST(ConsoleLossE2E, AConsoleThatFallsBehindHoldsBackNeitherTheFileLogNorTheExit) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer::Settings settings = console_settings(programs().front());
  settings.console_page_every = 5000ms;
  test::E2eServer server(port, settings);
  ASSERT_TRUE(test::wait_until([&] { return server.file_log().find("Server started") != std::string::npos; },
                               STOP_LIMIT))
      << server.file_log();
  auto answers = [&] {
    const std::string file = server.file_log();
    std::size_t count = 0;
    for (std::size_t at = file.find("| players "); at != std::string::npos;
         at = file.find("| players ", at + 1))
      ++count;
    return count;
  };
  // Far more than the console shows in the time the test takes, in turns
  // the command queue takes whole.
  constexpr std::size_t TURNS = 10;
  constexpr std::size_t PER_TURN = 20;
  for (std::size_t turn = 1; turn <= TURNS; ++turn) {
    for (std::size_t i = 0; i < PER_TURN; ++i) ASSERT_TRUE(server.send_command("status"));
    ASSERT_TRUE(test::wait_until([&] { return answers() >= turn * PER_TURN; }, 10s))
        << answers() << " answers in the file";
  }
  const auto asked = std::chrono::steady_clock::now();
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  // The drain is two seconds; the rest is the stop's own work on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(first_missing_in_order(server.file_log(), {": Shutdown signal received...", ": Server stopped.\n",
                                                       ": Logging shutdown:"}),
            "");
  EXPECT_LT(server.log().size(), server.file_log().size()) << "the console showed everything";
}

// A console already full when the server starts (a pager an earlier run
// left on one screen, a log reader that hangs) holds neither the start nor
// the stop: the lines written before the log is set up wait for the
// console, not the server for it, and come first once it reads again. A
// start that fails with such a console ends with its status in bounded time.
TEST(ConsoleLossE2E, AConsoleFullFromTheStartHoldsNeitherTheStartNorTheStop) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  for (const Program& program : programs()) {
    if (std::string(program.name) == "TumbleforgeTutorial" && !TRAINING_MAP_IS_GENERATED) continue;
    SCOPED_TRACE(program.name);
    test::E2eServer::Settings settings = console_settings(program);
    settings.console_full = true;
    // Two lines the configuration's loader writes before the log is set up.
    settings.server = "early_one = 1\nearly_two = 2";
    test::E2eServer server(port, settings);
    ASSERT_TRUE(test::wait_until(
        [&] { return server.file_log().find("Server started") != std::string::npos; }, STOP_LIMIT))
        << "the start waited on the console\n"
        << server.file_log();
    if (std::string(program.name) == "Tumbleforge") {
      EXPECT_TRUE(test::wait_until(
          [&] {
            return test::read_file(server.root() / "status.json").find("\"state\": \"running\"") !=
                   std::string::npos;
          },
          STOP_LIMIT));
    }
    server.read_console();
    EXPECT_TRUE(test::wait_until([&] { return server.log().find("Server started") != std::string::npos; },
                                 STOP_LIMIT))
        << server.log();
    EXPECT_EQ(first_missing_in_order(server.log(), {"[server] early_one is not a known setting",
                                                    "[server] early_two is not a known setting",
                                                    ": Application root: ", ": Server started"}),
              "")
        << server.log();
    // The file has them too, in the same place.
    EXPECT_EQ(first_missing_in_order(server.file_log(),
                                     {"] server.config: [server] early_one is not a known setting",
                                      "] server.config: [server] early_two is not a known setting",
                                      ": Application root: ", ": Server started"}),
              "")
        << server.file_log();
    const auto asked = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_EQ(*status, 0) << server.file_log();
    EXPECT_EQ(
        first_missing_in_order(server.file_log(), {": Shutdown signal received...", ": Server stopped.\n"}),
        "");
  }

  struct Failure {
    const char* name;
    std::string extra;
    std::vector<std::string> arguments;
    int status;
  };
  const Failure failures[] = {{"a broken configuration", "[unclosed\n", {}, 1},
                              {"an unknown option", "", {"--unknown-option"}, 2}};
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.name);
    test::E2eServer::Settings broken = console_settings(programs().front());
    broken.console_full = true;
    broken.server = "early_one = 1";
    broken.extra = failure.extra;
    broken.arguments.insert(broken.arguments.end(), failure.arguments.begin(), failure.arguments.end());
    test::E2eServer failing(port, broken);
    const auto started = std::chrono::steady_clock::now();
    const std::optional<int> failed = failing.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(failed.has_value()) << "the failed start waited on the console";
    EXPECT_EQ(*failed, failure.status);
    // The console gets two seconds for the reason; the rest is a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

// The pid the log announced for the console relay of plugin commands; 0
// before it did.
pid_t relay_pid(const std::string& log) {
  const std::string mark = "Console relay of plugin commands started pid=";
  const std::size_t at = log.find(mark);
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + at + mark.size()));
}

// Counts a text's appearances in `log` after `from`.
std::size_t count_after(const std::string& log, std::size_t from, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Once at its first second: a command that prints far more than a pipe
// holds on both its streams, and as much of the plugin's own output
// (print, io.write, io.stderr). A call cut for its time would not show the
// command's end; the budget never cuts it.
constexpr const char* FLOOD_PLUGIN = R"lua(
local Flood = { name = "Flood" }
local flooded = false
function Flood:on_tick(loop_count)
  if loop_count % 60 == 0 then server.log("info", "Flood tick " .. loop_count) end
  if flooded or loop_count < 60 then return end
  flooded = true
  server.log("info", "Flood prints")
  os.execute("seq 1 100000; seq 1 100000 >&2")
  for i = 1, 100000 do
    print("printed", i)
    io.write("written ", i, "\n")
    io.stderr:write("error ", i, "\n")
  end
  server.log("info", "Flood printed")
end
return { Flood = Flood }
)lua";

// With the console a pipe nobody reads (a pager left on one screen), a
// plugin's command that prints more than a pipe holds returns at once, as
// does the plugin's own printing, and the server keeps stepping; their
// lines are dropped. Stopped, the
// server ends cleanly and the relay ends after it.
TEST(ConsoleLossE2E, APluginsCommandNeverWaitsOnAFullConsole) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer::Settings settings = console_settings(programs().front());
  settings.console_page_every = std::chrono::hours(1);
  settings.map_stem = "FloodHills";
  settings.extra = "[plugins]\nhook_budget_ms = 600000\n";
  settings.files = {{"plugins/flood.lua", FLOOD_PLUGIN}};
  test::E2eServer server(port, settings);
  ASSERT_TRUE(test::wait_until([&] { return server.file_log().find(": Flood printed") != std::string::npos; },
                               STOP_LIMIT))
      << "the command waited on the console\n"
      << server.file_log();
  const std::size_t printed = server.file_log().find(": Flood printed");
  EXPECT_TRUE(test::wait_until([&] { return count_after(server.file_log(), printed, ": Flood tick ") >= 3; },
                               STOP_LIMIT))
      << server.file_log();
  const pid_t relay = relay_pid(server.file_log());
  ASSERT_GT(relay, 0) << server.file_log();
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << server.file_log();
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(relay); }, STOP_LIMIT))
      << "the relay outlived the server and its commands";
}

// About 2 KB of the plugin's own output every tick, and a line of the log
// once a second that shows the tick goes on.
constexpr const char* CHATTY_PLUGIN = R"lua(
local Chatty = { name = "Chatty" }
local filler = string.rep("x", 64)
function Chatty:on_tick(loop_count)
  if loop_count % 60 == 0 then server.log("info", "Chatty tick " .. loop_count) end
  for i = 1, 24 do print("chatty", loop_count, i, filler) end
  io.stderr:write("chatty error ", loop_count, "\n")
end
return { Chatty = Chatty }
)lua";

// A relay that stops reading (a debugger, a frozen group, a starved CPU)
// holds neither the plugin nor the tick: the ticks go on while it is stopped,
// and once it reads again the console hears how many lines the plugin lost
// in a line of its own, and then the plugin's lines again.
TEST(ConsoleLossE2E, AStoppedRelayNeverHoldsTheTick) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer::Settings settings = console_settings(programs().front());
  settings.map_stem = "ChattyHills";
  settings.files = {{"plugins/chatty.lua", CHATTY_PLUGIN}};
  test::E2eServer server(port, settings);
  ASSERT_TRUE(test::wait_until([&] { return relay_pid(server.file_log()) > 0; }, STOP_LIMIT))
      << server.file_log();
  const pid_t relay = relay_pid(server.file_log());
  ASSERT_TRUE(
      test::wait_until([&] { return server.log().find("chatty\t") != std::string::npos; }, STOP_LIMIT))
      << server.log();
  ASSERT_EQ(::kill(relay, SIGSTOP), 0);
  // Whatever fails below, the relay is not left stopped.
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(
      &relay, [](const pid_t* pid) { ::kill(*pid, SIGCONT); });
  const std::size_t stopped = server.file_log().size();
  EXPECT_TRUE(test::wait_until([&] { return count_after(server.file_log(), stopped, ": Chatty tick ") >= 4; },
                               STOP_LIMIT))
      << "the tick waited on the stopped relay\n"
      << server.file_log().substr(stopped);
  ASSERT_EQ(::kill(relay, SIGCONT), 0);
  static const std::regex note(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] Tumbleforge: Plugin output dropped [1-9]\d* line\(s\) )"
      R"(while the console relay took none)");
  // The note on a line of its own, and the plugin's lines after it.
  const auto told = [&](std::string& log) {
    log = server.log();
    const std::size_t at = log.find("Plugin output dropped ");
    if (at == std::string::npos) return false;
    const std::size_t start = log.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    const std::size_t end = log.find('\n', at);
    if (end == std::string::npos) return false;
    return std::regex_match(log.substr(begin, end - begin), note) &&
           log.find("chatty\t", end) != std::string::npos;
  };
  std::string log;
  EXPECT_TRUE(test::wait_until([&] { return told(log); }, STOP_LIMIT))
      << "no count of the lost lines, or no line after it\n"
      << log.substr(log.size() - std::min<std::size_t>(log.size(), 4096));
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << server.file_log();
}

// At load: a background command that prints a line once the server has
// ended, and writes how its echo ended.
constexpr const char* LATE_PLUGIN = R"lua(
local Late = { name = "Late" }
function Late:on_load()
  os.execute("server=$PPID; (while kill -0 $server 2>/dev/null; do sleep 0.1; done; " ..
             "echo late line of a command; echo $? > late.status) &")
  server.log("info", "Late started its command")
end
return { Late = Late }
)lua";

// A plugin's background command that prints after the server has ended
// gets its line to the console, and to one that is gone (a pipe without
// reader, a terminal that hung up) it writes as to any: the loss costs it
// neither SIGPIPE nor a failed write. The relay ends after it.
TEST(ConsoleLossE2E, APluginsCommandThatOutlivesTheServerStillWrites) {
  enum class Console { kept, reader_gone, terminal_hung_up };
  for (const Console console : {Console::kept, Console::reader_gone, Console::terminal_hung_up}) {
    SCOPED_TRACE(console == Console::kept          ? "kept"
                 : console == Console::reader_gone ? "reader gone"
                                                   : "hung up");
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer::Settings settings = console_settings(programs().front());
    settings.console_pipe = console != Console::terminal_hung_up;
    settings.console_terminal = console == Console::terminal_hung_up;
    settings.files = {{"plugins/late.lua", LATE_PLUGIN}};
    test::E2eServer server(port, settings);
    ASSERT_TRUE(test::wait_until(
        [&] { return server.file_log().find("Late started its command") != std::string::npos; }, STOP_LIMIT))
        << server.file_log();
    const pid_t relay = relay_pid(server.file_log());
    ASSERT_GT(relay, 0) << server.file_log();
    if (console != Console::kept) server.lose_console();
    // A hung-up terminal stops its server.
    if (console != Console::terminal_hung_up) ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << server.file_log();
    const fs::path late_status = server.root() / "late.status";
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(late_status).ends_with("\n"); }, STOP_LIMIT))
        << "the command did not live to say how its echo ended";
    EXPECT_EQ(test::read_file(late_status), "0\n");
    if (console == Console::kept) {
      EXPECT_TRUE(test::wait_until(
          [&] { return server.log().find("\nlate line of a command\n") != std::string::npos; }, STOP_LIMIT))
          << server.log();
    }
    EXPECT_TRUE(test::wait_until([&] { return !test::process_running(relay); }, STOP_LIMIT))
        << "the relay outlived the server and its commands";
  }
}

// Each server program, started with the relay's argument and its two
// pipes as its server starts it, relays them to its own output and error
// before it reads its command line, and ends at their end; without the
// pipes it refuses the mode.
TEST(ConsoleRelayE2E, EachServerProgramServesAsItsOwnConsoleRelay) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    test::E2eServer::Settings settings;
    program.prepare(settings);
    const fs::path binary = test::binary_dir() / "apps" / settings.program_folder / program.name;
    test::TempRoot root;
    for (const bool with_pipes : {true, false}) {
      SCOPED_TRACE(with_pipes ? "with its pipes" : "without them");
      int out_pipe[2] = {-1, -1};
      int err_pipe[2] = {-1, -1};
      make_child_pipe(out_pipe);
      make_child_pipe(err_pipe);
      const int out_file = ::open((root / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err_file = ::open((root / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ChildSpawn request;
      request.argv = {binary.string(), std::string(CONSOLE_RELAY_ARGUMENT)};
      request.stdout_fd = out_file;
      request.stderr_fd = err_file;
      if (with_pipes) request.further_fds = {out_pipe[0], err_pipe[0]};
      pid_t pid = -1;
      const int error = spawn_child(request, pid);
      for (int* ends : {out_pipe, err_pipe}) close_child_fd(ends[0]);
      ::close(out_file);
      ::close(err_file);
      if (error == 0 && with_pipes) {
        EXPECT_EQ(::write(out_pipe[1], "to the output\n", 14), 14);
        EXPECT_EQ(::write(err_pipe[1], "to the error\n", 13), 13);
      }
      for (int* ends : {out_pipe, err_pipe}) close_child_fd(ends[1]);
      ASSERT_EQ(error, 0) << std::strerror(error);
      int status = 0;
      const bool ended =
          test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, STOP_LIMIT);
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      ASSERT_TRUE(ended);
      EXPECT_EQ(child_exit_code(status), with_pipes ? 0 : 2);
      if (with_pipes) {
        EXPECT_EQ(test::read_file(root / "out.txt"), "to the output\n");
        EXPECT_EQ(test::read_file(root / "err.txt"), "to the error\n");
      } else {
        EXPECT_NE(test::read_file(root / "err.txt").find(": the server starts this mode itself"),
                  std::string::npos)
            << test::read_file(root / "err.txt");
      }
    }
  }
}

// A log file that takes nothing (a full disk: its folder on a small
// filesystem, full before the start) is said once on the console; the
// server runs and stops as ever.
TEST(FileLogE2E, ALogFileThatCannotBeWrittenIsSaidOnceOnTheConsole) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  {
    const test::TempRoot probe;
    if (test::SmallFilesystem(probe.path() / "small", "64k").empty())
      GTEST_SKIP() << "no filesystem can be mounted here";
  }
  auto full = std::make_shared<std::optional<test::SmallFilesystem>>();
  test::E2eServer server(port, test::E2eServer::Settings{.prepare = [full](const test::TempRoot& root) {
                           full->emplace(root.path() / "logs", "64k");
                           (*full)->fill();
                         }});
  // Unmounted before the root is removed, however the test ends.
  struct Unmount {
    std::shared_ptr<std::optional<test::SmallFilesystem>> full;
    ~Unmount() { full->reset(); }
  } const unmount{full};
  ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << server.log();
  EXPECT_EQ(*status, 0) << server.log();
  const std::string console = server.log();
  const std::string failed =
      "[WARNING] Tumbleforge: Log file output failed (No space left on device); its lines are lost until it "
      "can "
      "write again\n";
  EXPECT_NE(console.find(failed), std::string::npos) << console;
  EXPECT_EQ(console.find(failed), console.rfind(failed)) << console;
  EXPECT_NE(console.find(": Server stopped.\n"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(server.root() / "logs" / "server.log.1"));
}

// A log file taken from under the server is followed at its path: an
// operator's own rotation (the file moved aside) and a log folder removed
// each get a new file there, which begins with why; where none can be made
// (a file where the folder was, the old file gone with its folder) the
// lines are lost, said once on the console, until one can, and the new
// file then begins with how many. The stop's lines end the file at the
// path.
TEST(FileLogE2E, ALogFileMovedOrRemovedIsBegunAgainAtItsPath) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, console_settings(programs().front()));
  ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
  const fs::path logs = server.root() / "logs";
  const std::string begun = "logs/server.log was removed or moved; a new one begins here\n";
  const std::string cannot = "logs/server.log was removed or moved and cannot be made again (" +
                             logs.string() + " is a regular file, not a folder)";
  // Commands until `done`: the file is looked at about once a second, on a line.
  auto say_until = [&](const std::string& word, const std::function<bool()>& done) {
    return test::wait_until(
        [&] {
          server.send_command("say " + word);
          std::this_thread::sleep_for(200ms);
          return done();
        },
        STOP_LIMIT);
  };
  auto file_has = [&](const std::vector<std::string>& texts) {
    return [&server, texts] { return first_missing_in_order(server.file_log(), texts).empty(); };
  };

  fs::rename(logs / "server.log", logs / "server.log.old");
  EXPECT_TRUE(say_until("moved", file_has({begun, "> /say moved"}))) << server.file_log();
  EXPECT_NE(test::read_file(logs / "server.log.old").find("Server started"), std::string::npos);

  fs::remove_all(logs);
  std::ofstream(logs) << "a file where the folder was";
  EXPECT_TRUE(say_until("blocked", [&] { return server.log().find(cannot) != std::string::npos; }))
      << server.log();
  fs::remove(logs);
  EXPECT_TRUE(say_until("back", file_has({"Log file output lost ", begun, "> /say back"}))) << server.file_log();

  server.close_control();
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(first_missing_in_order(server.file_log(),
                                   {begun, "> /say back", ": Server stopped.\n", ": Logging shutdown:"}),
            "")
      << server.file_log();
  const std::string console = server.log();
  EXPECT_EQ(console.find(cannot), console.rfind(cannot)) << console;
}

// What an operator names for the log besides a file: standard output, as
// a container runs a server (`[logging] file = "/dev/stdout"`, standard
// output a pipe to the container's log), and /dev/null through a link at
// `logs/server.log`, to keep no log file. The server starts, writes
// through, stops cleanly, and leaves what is there as it is.
TEST(FileLogE2E, ALogToStandardOutputOrToDevNullStartsAndWritesThrough) {
  struct Case {
    const char* name;
    bool to_standard_output;  // else a link to /dev/null
  };
  const Case cases[] = {{"[logging] file = \"/dev/stdout\"", true},
                        {"logs/server.log a link to /dev/null", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer::Settings settings;
    settings.console_pipe = true;
    if (c.to_standard_output) {
      // The console is off: every line on the pipe came through the log file's output.
      settings.logging = "file = \"/dev/stdout\"\nconsole = false";
    } else {
      settings.prepare = [](const test::TempRoot& root) {
        fs::create_directories(root.path() / "logs");
        fs::create_symlink("/dev/null", root.path() / "logs" / "server.log");
      };
    }
    test::E2eServer server(port, settings);
    ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
    ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << server.log();
    EXPECT_EQ(*status, 0) << server.log();
    EXPECT_TRUE(server.wait_for_log(": Logging shutdown:", STOP_LIMIT)) << server.log();
    EXPECT_EQ(first_missing_in_order(server.log(), {"] Tumbleforge: Server started", ": Server stopped.\n"}), "")
        << server.log();
    const fs::path logs = server.root() / "logs";
    if (c.to_standard_output) {
      EXPECT_FALSE(fs::exists(logs / "server.log")) << "the log went to a file of its own";
    } else {
      ASSERT_TRUE(fs::is_symlink(logs / "server.log"));
      EXPECT_EQ(fs::read_symlink(logs / "server.log"), "/dev/null");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / "server.log.1")));
  }
}

// The crash-dump log follows its path as the log file does: with the log
// folder removed under a running server, it is begun again there within
// about a second, and a crash after that lands in it.
TEST(FileLogE2E, ACrashAfterTheLogFolderWasRemovedLandsInTheCrashDumpLogAtItsPath) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, test::E2eServer::Settings{});
  ASSERT_TRUE(server.wait_for_log("Server started", STOP_LIMIT)) << server.log();
  const fs::path logs = server.root() / "logs";
  const fs::path fault_log = logs / "server.fault.log";
  fs::remove_all(logs);
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(fault_log); }, STOP_LIMIT))
      << "the crash-dump log was not begun again at its path";
  ::kill(server.pid(), SIGSEGV);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 128 + SIGSEGV);
  EXPECT_TRUE(test::read_file(fault_log).starts_with(
      "Fatal error: Segmentation fault\nStack of the failing thread (most recent call "
      "first):\n"))
      << test::read_file(fault_log);
}

// What each descriptor of a process refers to, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec) found[std::stoi(entry.path().filename().string())] = target.string();
  }
  return found;
}

// The sockets bound to the UDP port, as /proc names them.
std::set<std::string> udp_sockets_on(int port) {
  std::set<std::string> found;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      found.insert("socket:[" + inode + "]");
  }
  return found;
}

pid_t pid_in(const fs::path& file) {
  return static_cast<pid_t>(std::atoi(test::read_file(file).c_str()));
}

// Each of them at load: a background command of os.execute, one of
// io.popen (whose standard output is the pipe it was given), each writing
// its pid.
constexpr const char* BACKGROUND_PLUGIN = R"lua(
local Starter = { name = "Starter" }
function Starter:on_load()
  os.execute("sleep 60 & echo $! > execute.pid")
  local command = io.popen("sleep 60 & echo $!")
  local pid = command:read("l")
  command:close()
  local out = io.open("popen.pid", "w")
  out:write(pid)
  out:close()
  server.log("info", "Starter started its commands")
end
return { Starter = Starter }
)lua";

// The environment entries of a process.
std::vector<std::string> environment_of(pid_t pid) {
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\0', from), text.size());
    entries.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return entries;
}

// Children started each way (a plugin's os.execute and io.popen, the bot
// worker's ending with its parent, the console relay of the commands) hold
// no descriptor of the server's but the streams and the socket they were
// given: not the game socket, not the log file. The commands get SIGPIPE at
// its default action back; the relay ignores it, and the terminal's
// interrupt and hang-up. None of them inherits a credential of the
// server's: the community master's write token from its environment, nor an
// entry holding its admin password. So the port is free for the next
// server once this one has stopped, while the plugin's background commands
// still run, and the relay with them until they end. The worker's log lines
// reach the server's log file under its mark.
TEST(ChildDescriptorsE2E, AChildHoldsOnlyWhatItWasGivenAndTheNextServerGetsThePort) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  std::vector<pid_t> commands;
  pid_t relay = 0;
  {
    test::E2eServer server(
        port, test::E2eServer::Settings{
                  .map_stem = "ChildHills",
                  .bots = "enabled = true\nworker = \"process\"\npopulation_mode = \"fixed\"\nmax_bots = 1",
                  // Starting the commands may take long on a busy machine; it is never cut.
                  .extra = "[plugins]\nhook_budget_ms = 600000\n[renewal]\nenabled = false\n",
                  .files = {{"plugins/starter.lua", BACKGROUND_PLUGIN}},
                  .environment = {{"JOP_MASTER_WRITE_TOKEN", "write-token-of-the-server"},
                                  {"TF_ADMIN_PASSWORD_COPY", "a-long-enough-secret"},
                                  {"TF_HARMLESS", "kept"}},
              });
    ASSERT_TRUE(server.wait_for_log("Starter started its commands", STOP_LIMIT)) << server.log();
    ASSERT_TRUE(test::wait_until([&] { return !test::worker_pids(server.log()).empty(); }, STOP_LIMIT))
        << server.log();
    commands = {pid_in(server.root() / "execute.pid"), pid_in(server.root() / "popen.pid")};
    relay = relay_pid(server.file_log());
    const std::map<std::string, pid_t> children = {{"os.execute", commands[0]},
                                                   {"io.popen", commands[1]},
                                                   {"bot worker", test::worker_pids(server.log()).front()},
                                                   {"console relay", relay}};
    const std::set<std::string> game_sockets = udp_sockets_on(port);
    ASSERT_FALSE(game_sockets.empty());
    std::set<std::string> servers;
    for (const auto& [number, target] : descriptors_of(server.pid())) servers.insert(target);
    for (const std::string& socket : game_sockets) ASSERT_TRUE(servers.contains(socket)) << socket;
    for (const auto& [name, pid] : children) {
      SCOPED_TRACE(name);
      ASSERT_GT(pid, 0);
      // The server ignores SIGPIPE; a command it starts has the default back.
      if (name == "console relay") {
        // Once its program has come as far as its main: a sanitized one takes a while.
        EXPECT_TRUE(test::wait_until(
            [&] {
              return ignores_signal(pid, SIGPIPE) && ignores_signal(pid, SIGINT) &&
                     ignores_signal(pid, SIGHUP);
            },
            STOP_LIMIT));
      } else if (name != "bot worker") {
        EXPECT_FALSE(ignores_signal(pid, SIGPIPE));
      }
      const std::vector<std::string> environment = environment_of(pid);
      EXPECT_THAT(environment, ::testing::Contains("TF_HARMLESS=kept"));
      for (const std::string& entry : environment) {
        EXPECT_FALSE(entry.starts_with("JOP_MASTER_WRITE_TOKEN=")) << entry;
        EXPECT_EQ(entry.find("a-long-enough-secret"), std::string::npos) << entry;
      }
      const std::map<int, std::string> held = descriptors_of(pid);
      ASSERT_TRUE(held.contains(0) && held.contains(1) && held.contains(2));
      std::set<std::string> given = {held.at(0), held.at(1), held.at(2)};
      if (name == "console relay") {
        // Its input is nothing; its output the server's console; 3 and 4 the commands' pipes.
        EXPECT_EQ(held.at(0), "/dev/null");
        EXPECT_EQ(held.at(1), descriptors_of(server.pid()).at(1));
        EXPECT_EQ(held.at(2), descriptors_of(server.pid()).at(2));
        ASSERT_EQ(held.size(), 5u);
        for (const int number : {3, 4}) {
          EXPECT_TRUE(held.at(number).starts_with("pipe:")) << held.at(number);
          given.insert(held.at(number));
        }
      }
      for (const auto& [number, target] : held) {
        EXPECT_FALSE(game_sockets.contains(target)) << "fd " << number << " is the game socket " << target;
        EXPECT_TRUE(!servers.contains(target) || given.contains(target))
            << "fd " << number << " is the server's " << target;
      }
    }
    const std::string worker_mark =
        "TumbleforgeAI[" + std::to_string(children.at("bot worker")) + "].bots.worker: ";
    EXPECT_TRUE(test::wait_until(
        [&] { return server.file_log().find(worker_mark + "AI worker loaded map") != std::string::npos; },
        STOP_LIMIT))
        << server.file_log();
    ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.wait_exit(STOP_LIMIT);
    ASSERT_TRUE(status.has_value()) << server.log();
    EXPECT_EQ(*status, 0) << server.log();
  }
  for (const pid_t pid : commands)
    EXPECT_TRUE(test::process_running(pid)) << "the background command lives on";
  EXPECT_TRUE(test::process_running(relay)) << "the relay lives on with the commands";

  test::E2eServer next(port, {});
  test::wait_until(
      [&] {
        const std::string log = next.log();
        return log.find("Server started") != std::string::npos ||
               log.find("already in use") != std::string::npos;
      },
      STOP_LIMIT);
  EXPECT_NE(next.log().find("Server started"), std::string::npos) << next.log();
  EXPECT_EQ(next.log().find("already in use"), std::string::npos) << next.log();
  for (const pid_t pid : commands) ::kill(pid, SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return !test::process_running(relay); }, STOP_LIMIT))
      << "the relay outlived the last command";
}

// Secrets of a configuration, each also exported under a name of its own.
struct ExportedSecret {
  const char* table;
  const char* key;
  const char* value;
  const char* exported_as;
};
constexpr ExportedSecret EXPORTED_SECRETS[] = {
    {"admin", "password", "admin-secret-of-the-check", "TF_ADMIN_PASSWORD_COPY"},
    {"admin", "creator_token", "creator-token-secret-of-the-check", "TF_CREATOR_TOKEN_COPY"},
    {"server", "password", "join-secret-of-the-check", "TF_JOIN_PASSWORD_COPY"},
};
constexpr const char* CHECK_WRITE_TOKEN = "write-token-of-the-check";

// Stands in for the bot worker beside the program: records the environment
// it was given beside itself, then runs the real worker, so the check goes
// on as ever.
void install_recording_worker(const test::InstalledServer& host) {
  const fs::path worker = host.root() / "TumbleforgeAI";
  // A link to the built worker, which the script must not overwrite.
  fs::remove(worker);
  const fs::path real = test::binary_dir() / "apps" / "tumbleforge" / "TumbleforgeAI";
  host.root().write("TumbleforgeAI", "#!/bin/sh\ncat /proc/$$/environ > \"$0.environ\"\nexec '" +
                                         real.string() + "' \"$@\"\n");
  fs::permissions(worker, fs::perms::owner_all);
}

// Every server program's --check reads the configuration (the root's, or
// the one --config selects) and then starts a bot worker child: the worker
// gets the environment without the community master's write token and
// without any entry holding one of the configuration's secrets, as the
// running server's worker does; the rest comes as ever.
TEST(ChildEnvironmentE2E, TheChecksWorkerHoldsNoCredentialInAnyProgram) {
  std::deque<test::EnvGuard> exported;
  exported.emplace_back("JOP_MASTER_WRITE_TOKEN", CHECK_WRITE_TOKEN);
  exported.emplace_back("TF_HARMLESS", "kept");
  std::string config = "[game]\ndefault_map = \"hills\"\n";
  for (const std::string_view table : {"admin", "server"}) {
    config += "[" + std::string(table) + "]\n";
    for (const ExportedSecret& secret : EXPORTED_SECRETS) {
      if (secret.table == table) config += std::string(secret.key) + " = \"" + secret.value + "\"\n";
    }
  }
  for (const ExportedSecret& secret : EXPORTED_SECRETS)
    exported.emplace_back(secret.exported_as, secret.value);
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
  for (const Program& program : programs()) {
    for (const bool selected : {false, true}) {
      SCOPED_TRACE(std::string(program.name) + (selected ? " --config chosen.toml" : " config.toml"));
      test::E2eServer::Settings settings;
      program.prepare(settings);
      const test::InstalledServer host(settings.program_folder, program.name);
      host.root().write("VERSION", "1.2.3\n");
      host.root().write("maps/hills.vxl", std::string(map.begin(), map.end()));
      host.root().write(selected ? "chosen.toml" : "config.toml", config);
      install_recording_worker(host);
      std::vector<std::string> arguments = {"--check"};
      if (selected) arguments.insert(arguments.end(), {"--config", "chosen.toml"});
      const test::ProcessResult result = host.run(arguments);
      const std::string recorded = test::read_file(host.root() / "TumbleforgeAI.environ");
      ASSERT_FALSE(recorded.empty()) << "no worker was started\n" << result.out << result.err;
      std::vector<std::string> environment;
      for (std::size_t from = 0; from < recorded.size();) {
        const std::size_t end = std::min(recorded.find('\0', from), recorded.size());
        environment.push_back(recorded.substr(from, end - from));
        from = end + 1;
      }
      EXPECT_THAT(environment, ::testing::Contains("TF_HARMLESS=kept"));
      for (const std::string& entry : environment) {
        EXPECT_FALSE(entry.starts_with("JOP_MASTER_WRITE_TOKEN=")) << entry;
        for (const ExportedSecret& secret : EXPORTED_SECRETS)
          EXPECT_EQ(entry.find(secret.value), std::string::npos) << entry;
      }
      EXPECT_NE((result.out + result.err).find("OK worker spawn: "), std::string::npos)
          << result.out << result.err;
    }
  }
}

// At load: a command that starts the relay of plugin commands; and a line
// each second after.
constexpr const char* RELAY_PLUGIN = R"lua(
local Relay = { name = "Relay" }
function Relay:on_load()
  os.execute("true")
  server.log("info", "Relay started its command")
end
function Relay:on_tick(loop_count)
  if loop_count % 60 == 0 then server.log("info", "Relay tick " .. loop_count) end
end
return { Relay = Relay }
)lua";

// A relay killed while no plugin writes or starts a command is reaped soon
// after, not left a zombie until the next command, and the log says once
// that it ended, with its pid and how. The server runs on and stops cleanly.
TEST(ConsoleRelayE2E, ARelayThatEndsBeforeTheServerIsReapedAndSaidOnce) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, test::E2eServer::Settings{.extra = "[plugins]\nhook_budget_ms = 600000\n",
                                                         .files = {{"plugins/relay.lua", RELAY_PLUGIN}}});
  ASSERT_TRUE(server.wait_for_log("Relay started its command", STOP_LIMIT)) << server.log();
  const pid_t relay = relay_pid(server.file_log());
  ASSERT_GT(relay, 0) << server.file_log();
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  const fs::path entry = "/proc/" + std::to_string(relay);
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(entry); }, STOP_LIMIT))
      << "the relay was left a zombie\n"
      << test::read_file(entry / "stat");
  const std::string said =
      "[WARNING] plugins: Console relay of plugin commands pid=" + std::to_string(relay) +
      " ended before the server (signal 9 (SIGKILL)); the next command starts another";
  ASSERT_TRUE(test::wait_until([&] { return server.file_log().find(said) != std::string::npos; }, STOP_LIMIT))
      << server.file_log();
  // Three more looks find nothing more to say.
  const std::size_t at = server.file_log().find(said);
  EXPECT_TRUE(
      test::wait_until([&] { return count_after(server.file_log(), at, ": Relay tick ") >= 3; }, STOP_LIMIT))
      << server.file_log();
  EXPECT_EQ(count_after(server.file_log(), 0, said), 1u) << server.file_log();
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << server.file_log();
}

// At load a line, which starts the relay of the plugin's output; once a
// file is put in the root, lines of about 1 KB, far more than the relay's
// pipe holds.
constexpr int BURST_LINES = 200;
constexpr const char* BURST_PLUGIN = R"lua(
local Burst = { name = "Burst" }
local burst = false
local filler = string.rep("x", 1000)
function Burst:on_load()
  print("burst ready")
end
function Burst:on_tick(loop_count)
  if burst then return end
  local go = io.open("burst.go", "r")
  if go == nil then return end
  go:close()
  burst = true
  for i = 1, 200 do print("burst", i, filler) end
  server.log("info", "Burst printed")
end
return { Burst = Burst }
)lua";

// A relay killed while it was stopped, with its pipe full of the plugin's
// lines: they never reach the console, and the count of the lines the
// plugin lost takes them in with those that found no room in the pipe, so
// every line of the burst is accounted for, none twice.
TEST(ConsoleRelayE2E, ARelayKilledWhileStoppedHasTheLinesLeftInItsPipeCounted) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, test::E2eServer::Settings{.extra = "[plugins]\nhook_budget_ms = 600000\n",
                                                         .files = {{"plugins/burst.lua", BURST_PLUGIN}}});
  ASSERT_TRUE(test::wait_until(
      [&] {
        return server.log().find("burst ready\n") != std::string::npos && relay_pid(server.file_log()) > 0;
      },
      STOP_LIMIT))
      << server.log();
  const pid_t relay = relay_pid(server.file_log());
  // It has shown all it read: it holds nothing of its own when it stops.
  ASSERT_EQ(::kill(relay, SIGSTOP), 0);
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> resume(
      &relay, [](const pid_t* pid) { ::kill(*pid, SIGCONT); });
  const fs::path stat = "/proc/" + std::to_string(relay) + "/stat";
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string fields = test::read_file(stat);
        const std::size_t name_end = fields.rfind(')');
        return name_end != std::string::npos && fields.compare(name_end, 3, ") T") == 0;
      },
      STOP_LIMIT))
      << test::read_file(stat);
  std::ofstream(server.root() / "burst.go") << "go\n";
  ASSERT_TRUE(server.wait_for_log(": Burst printed", STOP_LIMIT)) << server.file_log();
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  ASSERT_TRUE(test::wait_until(
      [&] {
        return server.file_log().find("Console relay of plugin commands pid=" + std::to_string(relay) +
                                      " ended before the server (signal 9 (SIGKILL))") != std::string::npos;
      },
      STOP_LIMIT))
      << server.file_log();
  static const std::regex note(
      R"(Plugin output dropped (\d+) line\(s\) while the console(?: relay)? took none)");
  const auto counted = [&] {
    const std::string console = server.log();
    long long lines = 0;
    for (std::sregex_iterator it(console.begin(), console.end(), note), end; it != end; ++it)
      lines += std::stoll((*it)[1].str());
    return lines;
  };
  ASSERT_TRUE(test::wait_until([&] { return counted() > 0; }, STOP_LIMIT)) << server.log();
  EXPECT_EQ(server.log().find("burst\t"), std::string::npos) << "the stopped relay showed a line";
  EXPECT_EQ(counted(), BURST_LINES) << server.log();
  ::kill(server.pid(), SIGTERM);
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << server.file_log();
}

// At load: what each kind of command has as its standard input, by
// readlink: os.execute's, io.popen's for reading, and io.popen's for
// writing, whose input is the pipe the plugin writes.
constexpr const char* INPUT_PLUGIN = R"lua(
local Input = { name = "Input" }
function Input:on_load()
  os.execute("readlink /proc/self/fd/0 > execute.input")
  local reading = io.popen("readlink /proc/self/fd/0")
  local read_input = reading:read("l")
  reading:close()
  local out = io.open("popen-read.input", "w")
  out:write(read_input, "\n")
  out:close()
  local writing = io.popen("readlink /proc/self/fd/0 > popen-write.input; cat > popen-write.text", "w")
  writing:write("fed through the pipe\n")
  writing:close()
  server.log("info", "Input looked at its commands")
end
return { Input = Input }
)lua";

// Under supervision the server's standard input is its supervisor's control
// pipe: a plugin's command never has it (a command that reads would take
// the supervisor's lines). os.execute's and io.popen's commands read
// nothing; one of io.popen(..., "w") reads the plugin's pipe.
TEST(ChildInputE2E, APluginsCommandNeverReadsTheServersInput) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  // Starting the commands may take long on a busy machine; it is never cut.
  test::E2eServer server(port, test::E2eServer::Settings{.control_stdin = true,
                                                         .extra = "[plugins]\nhook_budget_ms = 600000\n",
                                                         .files = {{"plugins/input.lua", INPUT_PLUGIN}}});
  ASSERT_TRUE(server.wait_for_log("Input looked at its commands", STOP_LIMIT)) << server.log();
  const std::string servers = descriptors_of(server.pid()).at(0);
  ASSERT_TRUE(servers.starts_with("pipe:")) << servers;
  EXPECT_EQ(test::read_file(server.root() / "execute.input"), "/dev/null\n");
  EXPECT_EQ(test::read_file(server.root() / "popen-read.input"), "/dev/null\n");
  const std::string fed = test::read_file(server.root() / "popen-write.input");
  EXPECT_TRUE(fed.starts_with("pipe:")) << fed;
  EXPECT_NE(fed, servers + "\n");
  EXPECT_EQ(test::read_file(server.root() / "popen-write.text"), "fed through the pipe\n");
  server.close_control();
  const std::optional<int> status = server.wait_exit(STOP_LIMIT);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << server.log();
}

// Started with standard output and error closed, the server opens them on
// /dev/null first: its log file and crash-dump log get numbers of their
// own, and no console line lands in either.
TEST(StandardStreamsE2E, AServerStartedWithItsConsoleClosedKeepsItsLogFilesApart) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::InstalledServer host;
  host.root().write("VERSION", "1.2.3\n");
  host.root().write("config.toml", "[updates]\nupdate_check_enabled = false\n[bots]\nenabled = false\n");
  const fs::path root = host.root_path();
  const std::string program = (root / "Tumbleforge").string();
  const std::string port_text = std::to_string(port);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) ::_exit(127);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::close(1);
    ::close(2);
    ::execl(program.c_str(), program.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const fs::path log_file = root / "logs" / "server.log";
  const bool started = test::wait_until(
      [&] { return test::read_file(log_file).find("Server started") != std::string::npos; }, STOP_LIMIT);
  const std::map<int, std::string> held = descriptors_of(pid);
  ::kill(pid, SIGTERM);
  int wait_status = 0;
  const bool ended =
      test::wait_until([&] { return ::waitpid(pid, &wait_status, WNOHANG) == pid; }, STOP_LIMIT);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
  }
  ASSERT_TRUE(started) << test::read_file(log_file);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
  EXPECT_EQ(held.count(1) != 0 ? held.at(1) : "", "/dev/null");
  EXPECT_EQ(held.count(2) != 0 ? held.at(2) : "", "/dev/null");
  const std::string fault_log = test::read_file(root / "logs" / "server.fault.log");
  EXPECT_EQ(fault_log.find("Server started"), std::string::npos) << fault_log;
  EXPECT_NE(test::read_file(log_file).find(": Server stopped.\n"), std::string::npos);
}

}  // namespace
}  // namespace tf
