// The real executable on a loopback port, driven by the scripted client:
// the session ticket keys the inbound mask, a masked ClockSync before the
// join gets its echo, and a malformed LZF frame ends the connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "protocol/packets.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using test::free_udp_port;
using test::lines_of;
using namespace std::chrono_literals;

// The server in a fresh root, running in the background until the test ends.
class BackgroundServer {
 public:
  explicit BackgroundServer(int port) : port_(port) {
    fs::path built = test::binary_dir() / "apps" / "tumbleforge" / "Tumbleforge";
    binary_ = root_.path() / "Tumbleforge";
    std::error_code ec;
    fs::create_hard_link(built, binary_, ec);
    if (ec) fs::copy_file(built, binary_);
    root_.write("VERSION", "1.2.3\n");
    root_.write("config.toml", "[admin]\npassword = \"a-long-enough-secret\"\n");
    err_file_ = root_.path() / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(root_.path().c_str()) != 0) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(err, 1);
      ::dup2(err, 2);
      std::string program = binary_.string();
      std::string port_text = std::to_string(port_);
      char* argv[] = {program.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
      ::execv(program.c_str(), argv);
      ::_exit(127);
    }
  }

  ~BackgroundServer() {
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

  // Waits (bounded) until the log holds the text.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return log().find(text) != std::string::npos;
  }

 private:
  test::TempRoot root_;
  fs::path binary_;
  fs::path err_file_;
  int port_;
  pid_t pid_ = -1;
};

class SessionHandshakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<BackgroundServer>(port_);
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
    ASSERT_TRUE(client_.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
  }

  int port_ = 0;
  std::unique_ptr<BackgroundServer> server_;
  testclient::TestClient client_;
};

TEST_F(SessionHandshakeE2E, MaskedClockSyncAfterTheTicketIsEchoed) {
  const std::vector<std::uint8_t> ticket_frame = {0x30, 0x69, 0x04, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  client_.send_raw(ticket_frame);
  const std::vector<std::uint8_t> key = {0xDE, 0xAD, 0xBE, 0xEF};
  client_.set_mask_key(key);

  protocol::ClockSync sync;
  sync.client_time = 987654;
  client_.send_packet(sync, false);

  const testclient::ReceivedPacket* reply = client_.wait_for_packet(protocol::ClockSync::ID, 5000ms);
  ASSERT_NE(reply, nullptr) << server_->log();
  EXPECT_EQ(reply->prefix, 0x30);
  const auto* echoed = dynamic_cast<const protocol::ClockSync*>(reply->decoded.get());
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(echoed->client_time, 987654);
  EXPECT_GE(echoed->server_loop_count, 0);
  EXPECT_FALSE(client_.disconnected());
  EXPECT_EQ(server_->log().find("DE AD BE EF"), std::string::npos);
}

TEST_F(SessionHandshakeE2E, MalformedLzfFrameEndsTheConnectionWithDataError) {
  client_.send_raw(std::vector<std::uint8_t>{0x31, 0xE0});
  ASSERT_TRUE(client_.wait_for_disconnect(5000ms)) << server_->log();
  EXPECT_EQ(client_.disconnect_reason(), 13U);
  EXPECT_TRUE(server_->wait_for_log("Rejected malformed LZF packet from 127.0.0.1:", 5000ms))
      << server_->log();
}

}  // namespace
}  // namespace tf
