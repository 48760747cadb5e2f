// The real executable on a loopback port: start-up and shutdown log lines in
// order, the tick health line, and the refusal of a second instance on the
// same port. Every wait is bounded.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using test::free_udp_port;
using test::lines_of;
using Clock = std::chrono::steady_clock;

// The message part of a console log line ("... [LEVEL] logger: message").
std::string message_of(const std::string& line) {
  // Only the first separator is cut, so a message holding its own ": " stays whole: "... logger:
  // Logging shutdown: dropped_records=0" gives "Logging shutdown: dropped_records=0". A line
  // without a separator comes back unchanged.
  const size_t at = line.find(": ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

// One server process in its own temporary root; stdout and stderr go to files.
class ServerProcess {
 public:
  // Returns as soon as the fork is done, without knowing whether the program started. A child that
  // fails to change directory or to exec ends with status 127, which shows up only through wait().
  ServerProcess(const test::TempRoot& root, const std::vector<std::string>& args, const std::string& name)
      : err_file_(root.path() / (name + ".err")) {
    const fs::path binary = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
    const fs::path out_file = root.path() / (name + ".out");
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves with _exit, so it never runs the exit handlers or flushes the buffers it
      // inherited from the test process.
      if (::chdir(root.path().c_str()) != 0) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // execv wants writable char pointers ended by a null one. These copies and the program
      // string own that storage and must outlive the call, as argv only points into them.
      std::vector<std::string> copies = args;
      std::string program = binary.string();
      std::vector<char*> argv{program.data()};
      for (auto& arg : copies) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }

  ~ServerProcess() {
    // An empty status_ means the child has not been reaped, so it is killed and collected here and
    // no server or zombie outlives the test. After wait() has reaped it, the pid may belong to
    // another process and must not be signalled.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  std::string err() const { return test::read_file(err_file_); }

  bool wait_for_line(const std::regex& pattern, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // The whole file is read again on each pass, so a line written before the call counts too.
      // The pattern may match anywhere in a line.
      for (const std::string& line : lines_of(err())) {
        if (std::regex_search(line, pattern)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or nullopt when the process did not end in time (then it is killed).
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int wait_status = 0;
    while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
      // status_ stays empty on this path, which leaves the kill and the reaping to the destructor.
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Death by a signal is reported the way a shell does, 128 plus its number: SIGTERM (15) gives
    // 143, so it can't pass for a clean exit of 0.
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return status_;
  }

 private:
  fs::path err_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Gives back the matched entries of `wanted` in log order, with repeats. Comparing the result with
// `wanted` itself therefore checks that each line is present, in order and not repeated. An entry
// ending in "*" matches by prefix, and the entry, not the log text, is what is returned.
std::vector<std::string> messages_matching(const std::string& text, const std::vector<std::string>& wanted) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    const std::string message = message_of(line);
    for (const std::string& w : wanted) {
      if (message == w || (w.ends_with("*") && message.starts_with(w.substr(0, w.size() - 1)))) found.push_back(w);
    }
  }
  return found;
}

TEST(ServerLifecycleEndToEnd, StartsTicksRefusesASecondInstanceAndStopsOnSigterm) {
  test::TempRoot root;
  root.write("VERSION", "1.0.0\n");
  const int port = free_udp_port();
  ASSERT_NE(port, 0);
  const std::string port_text = std::to_string(port);

  ServerProcess first(root, {"--port", port_text}, "first");
  ASSERT_TRUE(first.wait_for_line(std::regex("Server started: Tumbleforge Server"), std::chrono::seconds(20)))
      << first.err();
  // The figures may be anything with two decimals, but the "/600" at the end is fixed.
  EXPECT_TRUE(first.wait_for_line(
      std::regex(R"(tick stats: avg=\d+\.\d\dms max=\d+\.\d\dms slow\(>10ms\)=\d+/600)"), std::chrono::seconds(12)))
      << first.err();

  // Started while the first instance still runs and holds the port; it has to end by itself with
  // status 1, not through a signal.
  ServerProcess second(root, {"--port", port_text}, "second");
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 1);
  // The suggested port is the next one up: a refusal on 40000 proposes --port 40001.
  EXPECT_NE(second.err().find("Cannot start Tumbleforge: UDP port " + port_text +
                              " is already in use or reserved. Stop the other server using that port, change "
                              "server.port in config.toml, or launch with --port " +
                              std::to_string(port + 1) + "."),
            std::string::npos)
      << second.err();

  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(std::chrono::seconds(20)), 0) << first.err();
  // Read only after the process has ended, so the last shutdown lines are in the file.
  const std::string log = first.err();
  const std::vector<std::string> order = {"Starting Tumbleforge server on port " + port_text,
                                          "A2S/LAN intercept registered",
                                          "Server started: Tumbleforge Server",
                                          "Shutdown signal received...",
                                          "Stopping server...",
                                          "Server stopped"};
  EXPECT_EQ(messages_matching(log, order), order) << log;
  const std::vector<std::string> lines = lines_of(log);
  // back() on an empty vector is undefined, hence the fatal check first.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(message_of(lines.back()), "Logging shutdown: dropped_records=0") << log;
}

TEST(ServerLifecycleEndToEnd, SecondSignalDuringShutdownIsIgnored) {
  test::TempRoot root;
  root.write("VERSION", "1.0.0\n");
  const std::string port_text = std::to_string(free_udp_port());
  ServerProcess server(root, {"--port", port_text}, "server");
  ASSERT_TRUE(server.wait_for_line(std::regex("Server started: "), std::chrono::seconds(20))) << server.err();
  server.signal(SIGTERM);
  // A different signal from the first one: two pending SIGTERMs could merge into a single
  // delivery, and the handling of a second signal would go untested.
  server.signal(SIGINT);
  ASSERT_EQ(server.wait(std::chrono::seconds(20)), 0) << server.err();
  const std::string log = server.err();
  EXPECT_EQ(messages_matching(log, {"Shutdown signal received..."}).size(), 1u) << log;
  EXPECT_EQ(messages_matching(log, {"Stopping server..."}).size(), 1u) << log;
  EXPECT_EQ(messages_matching(log, {"Server stopped"}).size(), 1u) << log;
}

// What a libenet client with the range coder sees after connecting with `data`:
// the disconnect reason, or nullopt when it stayed connected for `hold` seconds.
std::optional<std::uint32_t> connect_outcome(int port, std::uint32_t data, double hold) {
  ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
  enet_host_compress_with_range_coder(client);
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = static_cast<enet_uint16>(port);
  enet_host_connect(client, &address, 1, data);
  std::optional<std::uint32_t> reason;
  bool connected = false;
  // Five seconds to get any answer. Once connected, the deadline is set anew to `hold` seconds
  // from that moment, because a refusal may still come as a disconnect after the connect event.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && !reason) {
    ENetEvent event{};
    // Covers both a timeout (0) and an error (negative); either way the loop tries again until the
    // deadline.
    if (enet_host_service(client, &event, 10) <= 0) continue;
    if (event.type == ENET_EVENT_TYPE_CONNECT && !connected) {
      connected = true;
      deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) reason = event.data;
    // ENet hands a received packet over to the caller, who has to free it.
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
  }
  enet_host_destroy(client);
  // Without this, total silence would return nullopt and look like a connection that held.
  if (!connected && !reason) ADD_FAILURE() << "no answer to a connect with data " << data;
  return reason;
}

TEST(ServerLifecycleEndToEnd, ConnectDataIsCheckedAgainstTheProtocolVersion) {
  // ENet must be initialised before connect_outcome creates its hosts, and is shut down after the
  // last one.
  ASSERT_EQ(enet_initialize(), 0);
  test::TempRoot root;
  root.write("VERSION", "1.0.0\n");
  const int port = free_udp_port();
  ServerProcess server(root, {"--port", std::to_string(port)}, "server");
  ASSERT_TRUE(server.wait_for_line(std::regex("Server started: "), std::chrono::seconds(20))) << server.err();

  // One below and one above the accepted 168 get different reasons, 10 and 3, while 168 itself
  // must stay connected for a full second.
  EXPECT_EQ(connect_outcome(port, 167, 3.0), 10u);
  EXPECT_EQ(connect_outcome(port, 169, 3.0), 3u);
  EXPECT_EQ(connect_outcome(port, 168, 1.0), std::nullopt);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(std::chrono::seconds(20)), 0) << server.err();
  EXPECT_NE(server.err().find("Rejected client 127.0.0.1:"), std::string::npos);
  enet_deinitialize();
}

}  // namespace
}  // namespace tf
