// The load client against the real executable: several scripted players go
// through the whole join in one process, play for a few seconds at 60 frames
// a second, and none of them is disconnected or trips a packet-rate limit or
// an input-timing check. Also the frame pacing on its own, against a
// simulated server clock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"
#include "loadclient/load_client.h"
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

  // Five seconds of play from each player's own join, however long joining takes.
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
    // Frames follow the server's ticks, which a sanitizer build slows down;
    // more than a second's worth still shows the player played after joining.
    EXPECT_GT(std::stoll(match[3]), 60) << line;
    EXPECT_GT(std::stoll(match[4]), 0) << line;
    EXPECT_GT(std::stoll(match[5]), 0) << line;  // the clock is answered in game too
  }
  EXPECT_EQ(clients, 4) << run.output;
  EXPECT_NE(run.output.find("total clients=4 joined=4 disconnected=0 "), std::string::npos) << run.output;

  // A client pacing itself like the retail one never meets a packet-rate limit.
  const std::string log = server.log();
  EXPECT_EQ(log.find("anticheat rate:"), std::string::npos) << log;
  EXPECT_EQ(log.find("tool_rejected"), std::string::npos) << log;
  // Nor does it run ahead of the server's clock.
  EXPECT_EQ(log.find("anticheat input_backlog"), std::string::npos) << log;
  EXPECT_EQ(log.find("anticheat input_label_ahead"), std::string::npos) << log;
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

// A server whose tick counter runs at `rate` from tick 1000, answering a
// ClockSync every second, and a client polling its pacer every millisecond.
struct PacedRun {
  using Clock = std::chrono::steady_clock;
  // By then two answers two seconds apart have shown the server's rate.
  static constexpr int SETTLED_MS = 3000;
  explicit PacedRun(double ticks_per_second) : rate(ticks_per_second) {}
  double rate;
  Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  loadclient::FramePacer pacer;
  std::vector<std::int32_t> labels;
  int most_ahead = 0;      // largest label minus the server's tick when it was sent
  int most_in_a_tick = 0;  // most frames sent within one server tick

  std::int32_t server_tick(Clock::time_point t) const {
    return 1000 + static_cast<std::int32_t>(std::chrono::duration<double>(t - start).count() * rate);
  }
  // Polls from `from_ms` to `to_ms`, skipping polls inside [stall_from, stall_to).
  void run(int from_ms, int to_ms, int stall_from = -1, int stall_to = -1) {
    std::map<std::int32_t, int> per_tick;
    for (int ms = from_ms; ms < to_ms; ++ms) {
      if (ms >= stall_from && ms < stall_to) continue;
      const Clock::time_point t = start + std::chrono::milliseconds(ms);
      if (ms % 1000 == 0) pacer.observe_server_loop(server_tick(t), t);
      const std::optional<std::int32_t> label = pacer.next_frame(t);
      if (!label) continue;
      labels.push_back(*label);
      if (ms >= SETTLED_MS) most_ahead = std::max(most_ahead, *label - server_tick(t));
      most_in_a_tick = std::max(most_in_a_tick, ++per_tick[server_tick(t)]);
    }
  }
};

TEST(LoadClientPacing, FramesFollowTheServersTickRateWithConsecutiveLabels) {
  for (const double rate : {60.0, 48.0, 30.0, 66.0}) {
    PacedRun paced(rate);
    paced.run(0, 30000);
    ASSERT_FALSE(paced.labels.empty()) << rate;
    for (std::size_t i = 1; i < paced.labels.size(); ++i)
      ASSERT_EQ(paced.labels[i], paced.labels[i - 1] + 1) << rate;
    // As many frames as the server ticked, give or take the first measuring stretch.
    EXPECT_NEAR(static_cast<double>(paced.labels.size()), rate * 30.0, 2.0 * rate * 0.2 + 3.0) << rate;
    // Never more than a frame or two ahead of the server's clock: the server
    // steps one frame per tick, so anything further ahead queues.
    EXPECT_LE(paced.most_ahead, 2) << rate;
  }
}

TEST(LoadClientPacing, NoFrameBeforeTheFirstAnswerAndNoBurstAfterAStall) {
  PacedRun paced(60.0);
  EXPECT_FALSE(paced.pacer.next_frame(paced.start));
  paced.run(0, 5000, 2000, 2600);  // the client's thread stalls for 600 ms
  for (std::size_t i = 1; i < paced.labels.size(); ++i) ASSERT_EQ(paced.labels[i], paced.labels[i - 1] + 1);
  EXPECT_LE(paced.most_in_a_tick, 2);
  // The frames missed in the stall are skipped, not sent late.
  EXPECT_NEAR(static_cast<double>(paced.labels.size()), 60.0 * 4.4, 4.0);
  EXPECT_LE(paced.most_ahead, 2);
}

TEST(LoadClientPacing, AServerQueueLeftBehindByAStallDrainsBackToItsCap) {
  // The server ticks at 60 and steps one queued frame per tick, but for 30
  // ticks it steps none (its own stall); its own rows echo the last stepped
  // label at once. Frames arrive the moment they are sent.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  loadclient::FramePacer pacer;
  std::deque<std::int32_t> queue;
  std::size_t deepest_late = 0;  // deepest queue once the stall is well behind
  for (int ms = 0; ms < 20000; ++ms) {
    const Clock::time_point t = start + std::chrono::milliseconds(ms);
    const int tick = ms * 60 / 1000;
    if (ms % 500 == 0) pacer.observe_server_loop(1000 + tick, t);
    if (const std::optional<std::int32_t> label = pacer.next_frame(t)) queue.push_back(*label);
    const bool tick_now = (ms + 1) * 60 / 1000 != tick;
    const bool stalled = tick >= 300 && tick < 330;
    if (tick_now && !stalled && !queue.empty()) {
      pacer.observe_applied_label(queue.front());
      queue.pop_front();
    }
    if (ms > 10000) deepest_late = std::max(deepest_late, queue.size());
  }
  EXPECT_LE(deepest_late, 6U);
}

}  // namespace
}  // namespace tf
