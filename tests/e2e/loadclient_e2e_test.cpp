// The load client against the real executable: several scripted players go
// through the whole join in one process, play for a few seconds at 60 frames
// a second, and none of them is disconnected or trips a packet-rate limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunResult {
  int exit_code = -1;
  std::string output;
};

// Runs the load client with these arguments; its own time bound ends it.
RunResult run_load_client(const std::vector<std::string>& args) {
  std::string command = "'" + (test::binary_dir() / "tools" / "loadclient" / "tf_loadclient").string() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

TEST(LoadClientE2E, FourPlayersJoinPlayAndStayForFiveSeconds) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, test::E2eServer::Settings{.map_stem = "LoadHills"});
  ASSERT_TRUE(server.wait_for_log("Server started: ", 30s)) << server.log();

  const RunResult run = run_load_client({"--port", std::to_string(port), "--clients", "4", "--seconds", "5"});
  EXPECT_EQ(run.exit_code, 0) << run.output << server.log();

  const std::regex client_line(
      R"(client name=(\S+) id=(\d+) stage=joined frames_sent=(\d+) world_updates=(\d+) )"
      R"(clock_sync=\d+/\d+ in_game=(\d+).* disconnected=no)");
  int clients = 0;
  for (const std::string& line : test::lines_of(run.output)) {
    std::smatch match;
    if (!std::regex_search(line, match, client_line)) continue;
    ++clients;
    EXPECT_GT(std::stoll(match[3]), 60) << line;  // it played for more than a second
    EXPECT_GT(std::stoll(match[4]), 0) << line;
    EXPECT_GT(std::stoll(match[5]), 0) << line;  // the clock is answered in game too
  }
  EXPECT_EQ(clients, 4) << run.output;
  EXPECT_NE(run.output.find("total clients=4 joined=4 disconnected=0 "), std::string::npos) << run.output;

  // A client pacing itself like the retail one never meets a packet-rate limit.
  const std::string log = server.log();
  EXPECT_EQ(log.find("anticheat rate:"), std::string::npos) << log;
  EXPECT_EQ(log.find("tool_rejected"), std::string::npos) << log;
}

TEST(LoadClientE2E, UnusableCommandLinesAreRefusedWithUsage) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--port", "0"},
      {"--port", "5000", "--clients", "0"},
      {"--port", "5000", "--seconds", "nan"},
      {"--port", "5000", "--seconds"},
      {"--port", "5000", "--bogus", "1"},
  };
  for (const auto& args : bad) {
    const RunResult run = run_load_client(args);
    EXPECT_EQ(run.exit_code, 2) << run.output;
    EXPECT_NE(run.output.find("usage: tf_loadclient"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace tf
