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

#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server in a fresh root with a generated map, until the test ends.
class LoadTarget {
 public:
  explicit LoadTarget(int port) {
    const fs::path built = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
    const fs::path binary = root_.path() / "Tumbleforge";
    std::error_code ec;
    fs::create_hard_link(built, binary, ec);
    if (ec) fs::copy_file(built, binary);
    root_.write("VERSION", "1.2.3\n");
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills);
    fs::create_directories(root_.path() / "maps");
    root_.write("maps/LoadHills.vxl", std::string(map.begin(), map.end()));
    root_.write("config.toml",
                "[admin]\npassword = \"a-long-enough-secret\"\n[bots]\nenabled = false\n"
                "[game]\ndefault_map = \"LoadHills\"\n");
    err_file_ = root_.path() / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      std::string program = binary.string();
      std::string port_text = std::to_string(port);
      char* argv[] = {program.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
  }

  ~LoadTarget() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string log() const { return test::read_file(err_file_); }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  test::TempRoot root_;
  fs::path err_file_;
  pid_t pid_ = -1;
};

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
  LoadTarget server(port);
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
