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
#include "e2e_server.h"
#include "support/harness.h"
#include "testclient/test_client.h"

namespace tf {
namespace {
namespace fs = std::filesystem;
using test::free_udp_port;
using test::lines_of;
using namespace std::chrono_literals;

// Each test gets its own server and a client that is connected with 168 but has not joined.
class SessionHandshakeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_udp_port();
    ASSERT_GT(port_, 0);
    server_ = std::make_unique<test::E2eServer>(port_, test::E2eServer::Settings{});
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
    ASSERT_TRUE(client_.connect(static_cast<std::uint16_t>(port_), 168, 5000ms)) << server_->log();
  }

  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
  // Declared after server_, so it is destroyed first, while the server object still exists.
  testclient::TestClient client_;
};

TEST_F(SessionHandshakeE2E, MaskedClockSyncAfterTheTicketIsEchoed) {
  // The last four bytes are the ones the client takes as its mask key below.
  const std::vector<std::uint8_t> ticket_frame = {0x30, 0x69, 0x04, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  client_.send_raw(ticket_frame);
  const std::vector<std::uint8_t> key = {0xDE, 0xAD, 0xBE, 0xEF};
  // Set once the ticket is out, so the ClockSync is the first packet sent under the key.
  client_.set_mask_key(key);

  protocol::ClockSync sync;
  sync.client_time = 987654;
  client_.send_packet(sync, false);

  const testclient::ReceivedPacket* reply = client_.wait_for_packet(protocol::ClockSync::ID, 5000ms);
  ASSERT_NE(reply, nullptr) << server_->log();
  EXPECT_EQ(reply->prefix, 0x30);
  // The cast gives null if the reply was not decoded or was decoded as another type.
  const auto* echoed = dynamic_cast<const protocol::ClockSync*>(reply->decoded.get());
  ASSERT_NE(echoed, nullptr);
  // The same number coming back shows that the server undid the mask with the right key.
  EXPECT_EQ(echoed->client_time, 987654);
  EXPECT_GE(echoed->server_loop_count, 0);
  EXPECT_FALSE(client_.disconnected());
  // The key must not appear in the log as spaced hex.
  EXPECT_EQ(server_->log().find("DE AD BE EF"), std::string::npos);
}

TEST_F(SessionHandshakeE2E, MalformedLzfFrameEndsTheConnectionWithDataError) {
  // As an LZF control byte, 0xE0 opens a back reference with length field 7 (0xE0 >> 5), which
  // needs two more bytes. The frame ends here, and no output exists yet to refer back to.
  client_.send_raw(std::vector<std::uint8_t>{0x31, 0xE0});
  ASSERT_TRUE(client_.wait_for_disconnect(5000ms)) << server_->log();
  EXPECT_EQ(client_.disconnect_reason(), 13U);
  // Waited for rather than read once, since the client may see the disconnect before the line is
  // in the log.
  EXPECT_TRUE(server_->wait_for_log("Rejected malformed LZF packet from 127.0.0.1:", 10000ms))
      << server_->log();
}

}  // namespace
}  // namespace tf
