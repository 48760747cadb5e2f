/*
 * Runs the test client against a small ENet server in the same process. The client connects, sends
 * its ticket unmasked, then sends packets masked with that ticket; the server thread removes
 * framing and mask, records the frames and replies. The test reads the server's state from its own
 * thread through atomics and a locked copy. Further tests cover a connect that gets no answer and
 * the framing helpers without a network.
 */
#include "testclient/test_client.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/framing.h"
#include "protocol/packets.h"
#include "protocol/session_ticket.h"

namespace tf::testclient {
namespace {

using namespace std::chrono_literals;

// A scripted loopback peer on its own thread: it records the connect data and
// every frame, answers the first masked ClockSync with a ClockSync and a
// StateData, and disconnects with reason 13 when a ChatMessage arrives.
class FakeServer {
 public:
  FakeServer() {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    // Port 0 lets the system pick a free port, which is read back from the socket below, so
    // parallel runs do not collide.
    address.port = 0;
    host_ = enet_host_create(&address, 4, 1, 0, 0);
    // Leaves port_ at 0, which the test checks before it connects.
    if (host_ == nullptr) return;
    enet_host_compress_with_range_coder(host_);
    ENetAddress bound{};
    enet_socket_get_address(host_->socket, &bound);
    port_ = bound.port;
    // Started last, because the loop uses host_ at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeServer() {
    // The thread must have ended before the host is destroyed, since the loop is still servicing
    // it. It is only joinable if the host could be created.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (host_ != nullptr) enet_host_destroy(host_);
  }

  std::uint16_t port() const { return port_; }
  std::uint32_t connect_data() const { return connect_data_; }
  std::vector<Bytes> frames() const {
    // Returns a copy made under the lock, so the caller can go through it while the thread adds
    // more.
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void loop() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      ENetEvent event;
      // Waits at most 5 ms, so a stop request is noticed quickly. Both a timeout and an error go
      // round again until the deadline.
      if (enet_host_service(host_, &event, 5) <= 0) continue;
      if (event.type == ENET_EVENT_TYPE_CONNECT) connect_data_ = event.data;
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      // Copied first, because the bytes belong to the ENet packet that is destroyed next.
      Bytes frame(event.packet->data, event.packet->data + event.packet->dataLength);
      enet_packet_destroy(event.packet);
      {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
      }
      Bytes body = protocol::unframe_packet(frame);
      // Tested before the mask is removed, because the ticket arrives unmasked and brings the key
      // for what follows.
      if (!body.empty() && body[0] == protocol::SESSION_TICKET_ID) {
        key_ = protocol::parse_session_ticket(body).ticket;
        continue;
      }
      protocol::apply_mask(body, key_);
      if (body.empty()) continue;
      if (body[0] == protocol::ClockSync::ID) {
        protocol::ClockSync reply = protocol::ClockSync::from_body(std::span(body).subspan(1));
        reply.server_loop_count = 77;
        send(reply.generate());
        protocol::StateData state;
        state.body = {1, 2, 3};
        // Sent after the ClockSync on the same reliable channel, so a client that has the
        // StateData already has the reply too.
        send(state.generate());
      } else if (body[0] == protocol::ChatMessage::ID) {
        enet_peer_disconnect(event.peer, 13);
      }
    }
  }
  void send(const Bytes& body) {
    const Bytes frame = protocol::frame_packet(body, protocol::outbound_prefix_for(body[0]));
    ENetPacket* packet = enet_packet_create(frame.data(), frame.size(), ENET_PACKET_FLAG_RELIABLE);
    // ENet takes over the packet here, so it is not destroyed in this class. Broadcasting reaches
    // the one client without keeping its peer.
    enet_host_broadcast(host_, 0, packet);
  }

  ENetHost* host_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> connect_data_{0};
  mutable std::mutex mutex_;
  std::vector<Bytes> frames_;
  // Used only by the loop's thread, so it needs no lock.
  Bytes key_;
};

TEST(TestClient, FramesMasksAndRecordsTheDisconnectReason) {
  TestClient client;  // initialises ENet before the fake server uses it
  FakeServer server;
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(client.connect(server.port(), 168, 5s));
  // The fake server sees its CONNECT event on its own thread, a moment later
  // (or much later on a busy machine).
  client.wait_for([&] { return server.connect_data() != 0; }, 10s);
  EXPECT_EQ(server.connect_data(), 168U);

  const Bytes ticket{0xDE, 0xAD, 0xBE, 0xEF};
  client.send_ticket(ticket);
  protocol::ClockSync sync;
  sync.client_time = 1234;
  client.send_packet(sync, true, true);

  // StateData is the last thing the server sends in answer, so waiting for it also covers the
  // ClockSync checked below.
  const ReceivedPacket* reply = client.wait_for_packet(protocol::StateData::ID, 5s);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->prefix, protocol::PREFIX_LZF);
  const auto* echoed = client.last<protocol::ClockSync>();
  ASSERT_NE(echoed, nullptr);
  EXPECT_EQ(echoed->client_time, 1234);
  EXPECT_EQ(echoed->server_loop_count, 77);
  EXPECT_EQ(client.count(protocol::ClockSync::ID), 1U);

  const auto frames = server.frames();
  ASSERT_EQ(frames.size(), 2U);
  // The prefix 48, the id 105, the length 4 and the plain ticket bytes.
  EXPECT_EQ(frames[0], (Bytes{48, 105, 4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(frames[1][0], protocol::PREFIX_LZF);
  // The frame is unpacked before the mask comes off, so the client must mask first and compress
  // afterwards.
  EXPECT_EQ(protocol::masked(protocol::unframe_packet(frames[1]), ticket), sync.generate());

  protocol::ChatMessage bye;
  bye.value = "bye";
  client.send_packet(bye);
  ASSERT_TRUE(client.wait_for_disconnect(5s));
  EXPECT_EQ(client.disconnect_reason(), 13U);
}

TEST(TestClient, ConnectFailsWithinItsTimeout) {
  TestClient client;
  // A bound but silent UDP port: nothing answers the handshake.
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = 0;
  // The host is bound but never serviced, so it sends no handshake reply.
  ENetHost* silent = enet_host_create(&address, 1, 1, 0, 0);
  ASSERT_NE(silent, nullptr);
  ENetAddress bound{};
  enet_socket_get_address(silent->socket, &bound);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.connect(bound.port, 168, 300ms));
  // Ten times the timeout, to allow for a slow machine while still catching a connect that ignores
  // its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  enet_host_destroy(silent);
}

TEST(TestClient, ServerFramesDecodeAndBadOnesAreKept) {
  EXPECT_EQ(unframe_server_packet(protocol::frame_packet(Bytes{52}, 48)), Bytes{52});
  // 0x20 0x00 is an LZF back reference with no earlier output to copy from, so unpacking must
  // fail.
  EXPECT_THROW(unframe_server_packet(Bytes{48, 0x20, 0x00}), protocol::LzfError);
  EXPECT_EQ(frame_client_packet(Bytes{1, 2}, Bytes{0xFF}, false), (Bytes{48, 0xFE, 0xFD}));
  // With compression the prefix is 49, and the following 1 is the LZF control byte for a run of
  // two literal bytes.
  EXPECT_EQ(frame_client_packet(Bytes{1, 2}, Bytes{}, true), (Bytes{49, 1, 1, 2}));
}

}  // namespace
}  // namespace tf::testclient
