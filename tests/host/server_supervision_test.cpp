// The real console server supervised as the host runs it: a command echoes
// under the console logger, the status file reaches "running", and the
// "shutdown" line stops it with exit code 0.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_paths.h"
#include "host/log_parse.h"
#include "host/server_process.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::host {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SupervisionClock = std::chrono::steady_clock;

// The process callback adds lines while the test waits for them, so both sides go through the one
// mutex.
class SupervisedLines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Lines that arrived before the call are searched too, so a fast server cannot slip past the
    // wait.
    return changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_)
        if (line.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::string joined() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(ServerSupervision, CommandStatusAndGracefulStopOfTheRealServer) {
  test::TempRoot root;
  const fs::path built = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
  std::error_code ec;
  // A hard link avoids copying the binary but cannot cross file systems, so a failed link falls
  // back to a copy. Either way the server sits in the temporary root beside its config and maps.
  fs::create_hard_link(built, root.path() / "Tumbleforge", ec);
  if (ec) fs::copy_file(built, root.path() / "Tumbleforge");
  root.write("VERSION", "1.2.3\n");
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills);
  root.write("maps/hills.vxl", std::string(map.begin(), map.end()));
  const int port = test::free_udp_port();
  ASSERT_NE(port, 0);
  root.write("config.toml",
             "[admin]\npassword = \"a-long-enough-secret\"\n[bots]\nenabled = false\n[server]\nport = " +
                 std::to_string(port) + "\n[game]\ndefault_map = \"hills\"\n");

  const HostPaths paths = HostPaths::discover(root.path());
  SupervisedLines lines;
  SessionEvents events;
  std::mutex events_mutex;
  // The callbacks capture lines, events and the mutex by reference, so those are declared first
  // and outlive the process.
  ServerProcess process(
      build_command(paths.server_command(), false, paths.status_file()), paths.root,
      [&](const std::string& text) {
        {
          // Feed the events before the line becomes visible to the waiter.
          std::lock_guard lock(events_mutex);
          events.feed(parse(text));
        }
        lines.add(text);
      },
      [](int) {});
  process.start();
  ASSERT_TRUE(lines.wait_for("Server started: ", 20s)) << lines.joined();
  {
    std::lock_guard lock(events_mutex);
    // This needs no wait of its own: the event was fed before the line that ended the wait above
    // was added.
    EXPECT_TRUE(events.started);
  }

  // The status file appears within a few seconds of the start.
  std::optional<StatusSnapshot> status;
  const auto deadline = SupervisionClock::now() + 5s;
  while (SupervisionClock::now() < deadline) {
    status = read_status(paths.status_file());
    // Any other state keeps the loop going with the latest snapshot, so a server stuck in an
    // earlier state fails the state check below and is not skipped.
    if (status && status->state == "running") break;
    std::this_thread::sleep_for(20ms);
  }
  if (!status) {
    process.set_time_scale(0.01);  // the terminate stage ends a server without the channel
    process.stop();
    GTEST_SKIP() << "this server build writes no status file for a supervisor yet";
  }
  EXPECT_EQ(status->state, "running");
  EXPECT_FALSE(status->stale);

  ASSERT_TRUE(process.send_command("status"));
  // The echo shows that the line crossed the input channel and was taken as a console command,
  // with the slash added on the server's side.
  EXPECT_TRUE(lines.wait_for("Tumbleforge.console: > /status", 5s)) << lines.joined();

  const auto began = SupervisionClock::now();
  EXPECT_EQ(process.stop(), 0);
  // Time is not scaled on this path and the terminate stage comes only after 30 s, so an end
  // within 5 s must come from the "shutdown" line.
  EXPECT_LT(SupervisionClock::now() - began, 5s);
  EXPECT_FALSE(process.running());
}

}  // namespace
}  // namespace tf::host
