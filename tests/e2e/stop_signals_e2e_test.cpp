// Stop signals at the edges of a server program's life end it as any other
// stop does, with exit status 0 and the lines of an ordinary stop in its
// log: one that reaches it at its very start, before its command line is
// even read, and more that keep coming while it stops, to its very end.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../creator/retail_tree.h"
#include "base/latest_file_writer.h"
#include "core/native_host_status.h"
#include "creator/tutorial_launcher.h"
#include "e2e_server.h"
#include "support/harness.h"
#include "support/held_device.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {

using test::first_missing_in_order;
using test::InstalledServer;
using test::ProcessResult;

struct Program {
  const char* folder;
  const char* name;
  // Writes what the program needs to come as far as its server; its arguments.
  std::function<std::vector<std::string>(const InstalledServer&, const std::string& port)> prepare;
};

// How often `text` appears in `log`.
std::size_t count_in(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The three server programs, each with what it needs to come as far as its server.
std::vector<Program> server_programs() {
  std::vector<Program> programs = {
      {"tumbleforge", "Tumbleforge",
       [](const InstalledServer&, const std::string& port) {
         return std::vector<std::string>{"--port", port};
       }},
      {"tumbleforge-tutorial", "TumbleforgeTutorial",
       [](const InstalledServer& host, const std::string& port) {
         const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::training);
         host.root().write("maps/" + std::string(TRAINING_MAP_NAME), std::string(map.begin(), map.end()));
         return std::vector<std::string>{"--port", port};
       }},
      {"tumbleforge-mapcreator", "TumbleforgeMapCreator",
       [](const InstalledServer& host, const std::string& port) {
         const std::filesystem::path retail = test::write_retail_tree(host.root(), "retail", 4);
         return std::vector<std::string>{"--retail-root", retail.string(), "--port", port};
       }},
  };
  if (!TRAINING_MAP_IS_GENERATED) {
    std::erase_if(programs,
                  [](const Program& program) { return std::string(program.name) == "TumbleforgeTutorial"; });
  }
  return programs;
}

TEST(StopSignals, AStopSignalBeforeAnythingIsSetUpEndsTheServerCleanly) {
  for (const Program& program : server_programs()) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(program.name) + (signal == SIGTERM ? " SIGTERM" : " SIGINT"));
      InstalledServer host(program.folder, program.name);
      host.root().write("VERSION", "1.2.3\n");
      const int port = test::free_udp_port();
      ASSERT_GT(port, 0);
      const ProcessResult result =
          host.run(program.prepare(host, std::to_string(port)), std::nullopt, signal);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(first_missing_in_order(result.err, {": Shutdown signal received...", ": Stopping server...",
                                                    ": Server stopped\n", ": Server stopped.\n",
                                                    ": Logging shutdown: dropped_records=0\n"}),
                "")
          << result.err;
    }
  }
}

// Commands that the supervised stdin brings in the same read as `shutdown`
// run before the stop, each answered before its last line, and nothing is
// answered after that line, in each program (a fleet's instances share the
// channel).
TEST(StopSignals, CommandsReadWithTheShutdownLineRunBeforeTheStop) {
  for (const Program& program : server_programs()) {
    SCOPED_TRACE(program.name);
    InstalledServer host(program.folder, program.name);
    host.root().write("VERSION", "1.2.3\n");
    const voxel::Bytes other = voxel::generate_map_file(voxel::MapKind::small);
    host.root().write("maps/Other.vxl", std::string(other.begin(), other.end()));
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    std::vector<std::string> args = program.prepare(host, std::to_string(port));
    args.push_back("--control-stdin");
    const ProcessResult result = host.run(
        args, std::nullopt, 0,
        InstalledServer::StdinWrite{"Server started: ", "command status\ncommand map Other\nshutdown\n"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(first_missing_in_order(
                  result.err,
                  {"Tumbleforge.console: > /status", "Tumbleforge.console: > /map Other",
                   ": Parent requested shutdown on stdin...", ": Stopping server...", ": Server stopped\n"}),
              "")
        << result.err;
    const std::size_t stopped = result.err.find(": Server stopped\n");
    ASSERT_NE(stopped, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Tumbleforge.console", stopped), std::string::npos)
        << "an answer after the stop's last line\n"
        << result.err.substr(stopped);
  }
}

TEST(StopSignals, StopSignalsThatKeepComingWhileTheServerStopsChangeNothing) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, {});
  ASSERT_TRUE(server.wait_for_log("Server started", std::chrono::seconds(30))) << server.log();
  const pid_t pid = server.pid();
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(status = server.wait_exit(std::chrono::milliseconds(0))) &&
         std::chrono::steady_clock::now() < deadline) {
    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_TRUE(status.has_value()) << "the server did not end";
  EXPECT_EQ(*status, 0) << server.log();
  EXPECT_EQ(
      first_missing_in_order(server.log(), {": Shutdown signal received...", ": Server stopped\n",
                                            ": Server stopped.\n", ": Logging shutdown: dropped_records="}),
      "")
      << server.log();
}

// The files a stop still writes, on one device that stops answering (a hung
// mount) once the server runs: the ban list and the lifecycle file of a
// player-hosted room, with the status file, or with the map creator's
// project, whose last write the stop makes first. The stop gives them one
// bound together, not one each, so SIGTERM ends the server within it and a
// margin, each file said once unwritten.
TEST(StopSignals, TheStopWithEveryWriterHeldEndsWithinOneBound) {
  struct Case {
    const char* program_folder;
    const char* program;
    bool status_file;
    bool project;
  };
  const Case cases[] = {{"tumbleforge", "Tumbleforge", true, false},
                        {"tumbleforge-mapcreator", "TumbleforgeMapCreator", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const test::TempRoot outside;
    const std::filesystem::path session = outside.path() / "session-1a2b";
    outside.write("session-1a2b/bans.json",
                  R"({"1.2.3.4": {"name": "someone", "reason": "held", "until": 0}})");
    const std::filesystem::path status_file = session / "status.json";
    const std::filesystem::path host_file = session / "host-status.json";
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    test::E2eServer::Settings settings;
    settings.program_folder = c.program_folder;
    settings.program = c.program;
    settings.control_stdin = true;
    settings.admin = "bans_path = \"" + (session / "bans.json").string() + "\"";
    if (c.status_file) settings.arguments = {"--status-file", status_file.string()};
    if (c.project) {
      settings.prepare = [](const test::TempRoot& root) { test::write_retail_tree(root, "retail", 4); };
      settings.arguments = {"--retail-root", "retail", "--output-dir", session.string()};
    }
    settings.environment = {{std::string(NATIVE_HOST_STATUS_ENV), host_file.string()},
                            {std::string(NATIVE_HOST_SESSION_ENV), "session-1a2b"}};
    test::E2eServer server(port, settings);
    ASSERT_TRUE(server.wait_for_log("Server started", std::chrono::seconds(30))) << server.log();
    ASSERT_TRUE(test::wait_until(
        [&] {
          return test::read_file(host_file).find("\"ready\"") != std::string::npos &&
                 (!c.status_file || std::filesystem::exists(status_file));
        },
        std::chrono::seconds(30)))
        << server.log();

    test::HeldDevice device(session);
    if (!device.held()) GTEST_SKIP() << "no device to hold here (" << device.refusal() << ")";
    // A ban list write, which the device holds, as it holds the others' next ones.
    ASSERT_TRUE(server.send_command("unban 1.2.3.4"));
    ASSERT_TRUE(server.wait_for_log("Unbanned 1.2.3.4", std::chrono::seconds(30))) << server.log();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    const std::optional<int> status = server.wait_exit(std::chrono::seconds(30));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    device.answer();
    ASSERT_TRUE(status.has_value()) << "the stop waited for the held device";
    EXPECT_EQ(*status, 0) << server.log();
    // One bound and a margin for a busy machine; a bound for each group of
    // files is twice the bound or more.
    EXPECT_LT(took.count(), FILE_WRITE_STOP_SECONDS + 2.0) << server.log();
    const std::string log = server.file_log();
    std::vector<std::filesystem::path> files = {session / "bans.json", host_file};
    if (c.status_file) files.push_back(status_file);
    for (const std::filesystem::path& file : files) {
      EXPECT_EQ(
          count_in(log, "Stopping with " + file.string() + " unwritten: its device has taken nothing for"),
          1U)
          << file << "\n"
          << log;
    }
    if (c.project) {
      EXPECT_EQ(count_in(log, " unwritten: their device has taken nothing for"), 1U) << log;
    }
  }
}

}  // namespace
}  // namespace tf
