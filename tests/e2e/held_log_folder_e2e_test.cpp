// The log folder on a device that stops answering (a hung network mount, a
// FUSE daemon that was stopped) once the server runs, with the log and the
// crash-dump log opened there while it answered. The server's own work
// never waits on it: the console goes on, a stop ends within its one bound
// with "Server stopped." shown and the game port free, and a crash shows
// its frames and ends by its signal within the crash's bound. What the
// kernel then does with a process that still holds files on that device
// (it holds the exit until the device answers, or its connection is
// aborted) is the kernel's: so the tests look at the main thread, which
// has begun the process's exit, and at the status once the device lets go.
// Skipped where nothing can be mounted.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/latest_file_writer.h"
#include "core/launcher_fault_log.h"
#include "e2e_server.h"
#include "support/harness.h"
#include "support/held_device.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Room for a busy machine above each bound the server keeps.
constexpr double MARGIN_SECONDS = 2.0;

// Whether a socket of ours may take the port: the server has let it go.
bool udp_port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The process's main thread has begun the process's exit, or ended: its
// own work is over, whatever its other threads wait on in the kernel.
bool main_thread_exiting(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat.substr(name_end + 2));
  char state = '?';
  long skipped = 0;
  unsigned long flags = 0;
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
  constexpr unsigned long EXITING = 0x4;  // the kernel's PF_EXITING
  return state == 'Z' || state == 'X' || (flags & EXITING) != 0;
}

// Seconds from `since` until `done` holds, polled; nothing past `limit`.
std::optional<double> seconds_until(std::chrono::steady_clock::time_point since, double limit,
                                    const std::function<bool()>& done) {
  while (true) {
    const double taken = Seconds(std::chrono::steady_clock::now() - since).count();
    if (done()) return taken;
    if (taken > limit) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The real server with its log folder on a device that answers until
// hold(). The device goes before the server: the server's end, and so the
// fixture's reaping of it, may wait on the device until it lets go.
struct HeldLogFolder {
  explicit HeldLogFolder(int port) {
    test::E2eServer::Settings settings;
    settings.control_stdin = true;
    settings.prepare = [this](const test::TempRoot& root) {
      fs::create_directories(root.path() / "logs");
      device = std::make_unique<test::HeldDevice>(root.path() / "logs", test::HeldDevice::Start::answering);
    };
    server.emplace(port, settings);
  }

  // Started, its log and crash-dump log opened on the device, which then holds.
  ::testing::AssertionResult started_and_held() {
    if (!server->wait_for_log("Server started", 30s))
      return ::testing::AssertionFailure() << "not started\n" << server->log();
    // The file writes at its own pace, a moment after the console.
    if (!test::wait_until(
            [&] {
              return device->content("server.log").value_or("").find("Server started") != std::string::npos;
            },
            10s))
      return ::testing::AssertionFailure() << "the log file is not on the device";
    if (!device->content("server.fault.log")) return ::testing::AssertionFailure() << "no crash-dump log";
    if (!device->hold()) return ::testing::AssertionFailure() << "the device did not stop answering";
    // Lines go on reaching the console while the log file's next write waits on the device.
    for (int i = 0; i < 3; ++i) {
      const std::string text = "held " + std::to_string(i);
      if (!server->send_command("say " + text) || !server->wait_for_log("> /say " + text + "\n", 10s))
        return ::testing::AssertionFailure() << "the console is held\n" << server->log();
      std::this_thread::sleep_for(300ms);
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<test::E2eServer> server;
  std::unique_ptr<test::HeldDevice> device;
};

// SIGTERM with the log folder held: the port is free at once, "Server
// stopped." and the line that the log file is left unwritten are on the
// console, and the server's own work ends, all within the stop's one bound;
// once the device lets go, the process ends with status 0.
TEST(HeldLogFolderE2E, TheStopEndsWithinItsBoundWhateverTheLogFoldersDeviceDoes) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  HeldLogFolder held(port);
  if (!held.device->held()) GTEST_SKIP() << "no device to hold here (" << held.device->refusal() << ")";
  ASSERT_TRUE(held.started_and_held());
  test::E2eServer& server = *held.server;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const double bound = FILE_WRITE_STOP_SECONDS + MARGIN_SECONDS;
  const std::optional<double> port_free = seconds_until(began, bound, [&] { return udp_port_free(port); });
  const std::optional<double> stopped = seconds_until(
      began, bound, [&] { return server.log().find(": Server stopped.\n") != std::string::npos; });
  const std::optional<double> ended =
      seconds_until(began, bound, [&] { return main_thread_exiting(server.pid()); });
  const std::string console = server.log();
  held.device->answer();
  const std::optional<int> status = server.wait_exit(30s);
  ASSERT_TRUE(port_free.has_value()) << "the port is still held";
  EXPECT_LT(*port_free, 1.0);
  EXPECT_TRUE(stopped.has_value()) << console;
  EXPECT_TRUE(ended.has_value()) << "the server's own work waits on the device\n" << console;
  EXPECT_NE(console.find("Stopping with the log file unwritten: its device has taken nothing for "),
            std::string::npos)
      << console;
  ASSERT_TRUE(status.has_value()) << "still running once the device let go";
  EXPECT_EQ(*status, 0) << console;
}

// A crash with the log folder held, while running and during a stop: the
// frames are on standard error, and the main thread has begun the exit,
// within the crash's bound, the handler's write to the crash-dump log cut
// there; once the device lets go, the exit status tells the signal.
TEST(HeldLogFolderE2E, ACrashShowsItsFramesAndEndsByItsSignalWithinItsBound) {
  struct Case {
    const char* name;
    int signal;
    const char* description;
    bool during_the_stop;
  };
  const Case cases[] = {{"SIGSEGV", SIGSEGV, "Segmentation fault", false},
                        {"SIGABRT", SIGABRT, "Aborted", false},
                        {"SIGBUS", SIGBUS, "Bus error", false},
                        {"SIGSEGV during the stop", SIGSEGV, "Segmentation fault", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = test::free_udp_port();
    ASSERT_GT(port, 0);
    HeldLogFolder held(port);
    if (!held.device->held()) GTEST_SKIP() << "no device to hold here (" << held.device->refusal() << ")";
    ASSERT_TRUE(held.started_and_held());
    test::E2eServer& server = *held.server;
    if (c.during_the_stop) {
      ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
      // The log's stop waits on the held file now, the crash-dump log still open.
      ASSERT_TRUE(server.wait_for_log(": Logging shutdown: dropped_records=", 10s)) << server.log();
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), c.signal), 0);
    const std::string frames = std::string("Fatal error: ") + c.description +
                               "\nStack of the failing thread (most recent call first):\n";
    const double bound = CRASH_WRITE_SECONDS + MARGIN_SECONDS;
    const std::optional<double> shown = seconds_until(began, bound, [&] {
      const std::string console = server.log();
      const std::size_t at = console.find(frames);
      return at != std::string::npos && console.find("[0x", at) != std::string::npos;
    });
    const std::optional<double> ended =
        seconds_until(began, bound, [&] { return main_thread_exiting(server.pid()); });
    const std::string console = server.log();
    held.device->answer();
    const std::optional<int> status = server.wait_exit(30s);
    EXPECT_TRUE(shown.has_value()) << console;
    EXPECT_TRUE(ended.has_value()) << "the handler waits on the device\n" << console;
    if (ended) {
      EXPECT_GE(*ended, CRASH_WRITE_SECONDS - 0.5) << "the crash-dump log was not held";
    }
    ASSERT_TRUE(status.has_value()) << "still running once the device let go";
    EXPECT_EQ(*status, 128 + c.signal) << console;
  }
}

}  // namespace
}  // namespace tf
