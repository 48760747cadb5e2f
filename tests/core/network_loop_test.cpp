// The network loop against a real ENet client on loopback, in one thread:
// the test pumps the server's pass and the client's host in turn.

#include <arpa/inet.h>
#include <enet/enet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.h"
#include "core/network_thread.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/enet_raw.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::free_udp_port;

// Plugins are off so that a server under test starts with the built-in behaviour alone.
ServerConfig config_on(int port) {
  ServerConfig config;
  config.port = port;
  config.plugins_enabled = false;
  return config;
}

// Creating a client just queues the connect request. The handshake moves on when both this host
// and the server are serviced, which is what pump does.
struct Client {
  explicit Client(int port, std::uint32_t data) {
    // A null address makes a host that accepts no connections itself: one peer, one channel and no
    // bandwidth limits.
    host = enet_host_create(nullptr, 1, 1, 0, 0);
    // ENet can unpack compressed datagrams only with a matching compressor, so the client must use
    // the same coder as the server.
    enet_host_compress_with_range_coder(host);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    peer = enet_host_connect(host, &address, 1, data);
  }
  // The peer lives inside the host's own memory and goes with it.
  ~Client() { enet_host_destroy(host); }

  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false;
  // Optional because 0 is a valid disconnect value: a client that is still connected must be
  // distinguishable from one disconnected with 0.
  std::optional<std::uint32_t> disconnect_data;
};

// Pumps both sides for at most `seconds` or until the client was disconnected.
void pump(TumbleforgeServer& server, Client& client, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && !client.disconnect_data) {
    server._net_update();
    ENetEvent event{};
    // The wait of up to 2 ms for an event keeps the loop from spinning. Once one arrives, the
    // inner loop goes on until the client has no more, and then the server gets its next pass.
    while (enet_host_service(client.host, &event, 2) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) client.connected = true;
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) client.disconnect_data = event.data;
      // ENet hands ownership of a received packet to the caller, so it has to be destroyed here
      // even though its content is ignored.
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  }
}

// Gives each test a started server on its own free port. The tests never advance the manual clock,
// so the waiting loops measure their deadlines with the steady clock. The clock is declared before
// the server that uses it and therefore outlives it.
class NetworkLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_udp_port();
    server = std::make_unique<TumbleforgeServer>(config_on(port), clock);
    server->start();
  }
  // Also runs after a test that has already stopped the server, which relies on a second stop
  // doing nothing.
  void TearDown() override { server->stop(); }

  ManualClock clock;
  int port = 0;
  std::unique_ptr<TumbleforgeServer> server;
};

// The number sent with the connect request picks the refusal: 167 gets the reason for an outdated
// client, 169 the one for an outdated server. In both cases the server must be left without a
// connection object.
TEST_F(NetworkLoop, ConnectDataDecidesTheProtocolRefusal) {
  struct Case {
    std::uint32_t data;
    std::optional<std::uint32_t> reason;
  };
  for (const Case& c : {Case{167, ERROR_CLIENT_OUT_OF_DATE}, Case{169, ERROR_SERVER_OUT_OF_DATE}}) {
    test::LogCapture capture;
    Client client(port, c.data);
    // Returns as soon as the refusal arrives. The five seconds are just the upper bound.
    pump(*server, client, 5.0);
    EXPECT_EQ(client.disconnect_data, c.reason) << "data " << c.data;
    EXPECT_TRUE(server->connections.empty());
    // The server's end of the connection is told with its reason, once the
    // client's answer has come back.
    const std::string name(*enum_name(static_cast<DISCONNECT>(*c.reason)));
    const std::string line = fmt::format("ended by the server with reason {} ({})", *c.reason, name);
    // Sends whatever the client still has queued, because the loop below services the server
    // alone.
    enet_host_flush(client.host);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!capture.contains(line) && std::chrono::steady_clock::now() < deadline) server->_net_update();
    EXPECT_TRUE(capture.contains(line)) << "data " << c.data;
  }
}

TEST_F(NetworkLoop, CurrentProtocolStaysConnectedAndIsRetiredAtStop) {
  test::LogCapture capture;
  Client client(port, CLIENT_PROTOCOL_VERSION);
  // Nothing should end this connection, so the pump runs its full half second.
  pump(*server, client, 0.5);
  EXPECT_TRUE(client.connected);
  EXPECT_FALSE(client.disconnect_data);
  ASSERT_EQ(server->connections.size(), 1u);
  EXPECT_TRUE(capture.contains("New connection from 127.0.0.1:"));
  Connection* connection = server->connections.begin()->second.get();
  ASSERT_TRUE(server->connection_ref(*connection));
  // Taken by value, so it can still be looked up after the connection object is gone.
  const ConnectionRef ref = *server->connection_ref(*connection);
  EXPECT_EQ(server->find_connection(ref), connection);
  // The id alone is not enough: with a generation one higher the lookup finds nothing, which keeps
  // an old reference from reaching a later user of the same id.
  EXPECT_EQ(server->find_connection(ref.id, ref.generation + 1), nullptr);

  // Reliable packets still unacknowledged when the host goes: ENet frees them
  // (and calls their release notification) after the connection is gone.
  const std::vector<std::uint8_t> body = {14, 0, 100, 0};
  // No pump runs between these sends and the stop, so the packets are still outstanding when the
  // host is torn down.
  for (int i = 0; i < 20; ++i) connection->send(body, true);
  EXPECT_EQ(connection->reliable_send_index, 20);

  server->stop();
  EXPECT_EQ(server->host, nullptr);
  EXPECT_EQ(server->find_connection(ref), nullptr);
  EXPECT_TRUE(server->connections.empty());
  // The queued disconnect was flushed before the host went.
  ENetEvent event{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server no longer runs, so just the client is serviced. It may meet other events before the
  // disconnect that was sent during the stop.
  while (!client.disconnect_data && std::chrono::steady_clock::now() < deadline) {
    if (enet_host_service(client.host, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT) {
      client.disconnect_data = event.data;
    }
  }
  EXPECT_TRUE(client.disconnect_data);
}

TEST_F(NetworkLoop, ClientDisconnectRemovesTheConnection) {
  Client client(port, CLIENT_PROTOCOL_VERSION);
  pump(*server, client, 0.3);
  ASSERT_EQ(server->connections.size(), 1u);
  // Read while the connection still exists, to show afterwards that the reference no longer
  // resolves.
  const ConnectionRef ref = *server->connection_ref(*server->connections.begin()->second);
  // Started after the handshake, so the captured lines belong to the disconnect.
  test::LogCapture capture;
  // Queues a polite disconnect. The pump below delivers it and ends when the server's
  // acknowledgement is back.
  enet_peer_disconnect(client.peer, 0);
  pump(*server, client, 1.0);
  EXPECT_TRUE(server->connections.empty());
  EXPECT_EQ(server->find_connection(ref), nullptr);
  // A client that leaves by itself gets no line of cause.
  EXPECT_TRUE(capture.contains("ENET DISCONNECT from 127.0.0.1:"));
  EXPECT_FALSE(capture.contains("ended by the server"));
  EXPECT_FALSE(capture.contains("timed out"));
}

TEST_F(NetworkLoop, ConnectBurstFromOneAddressLeavesRoomForARealClient) {
  // The burst comes from 200 source ports of 127.0.0.2.
  ASSERT_TRUE(test::send_enet_connect_burst(port, 200, 0x7F000002));
  // Generous deadlines: the loops end as soon as the counts arrive, and a busy
  // machine may take a while to deliver 200 datagrams.
  const auto burst_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Four unfinished connects from one address are admitted, so 200 attempts leave 196 dropped. The
  // equality check after the loop also fails if more than that are dropped.
  while (server->network()->counters().dropped_half_open_connects < 196 &&
         std::chrono::steady_clock::now() < burst_deadline) {
    server->_net_update();
  }
  EXPECT_EQ(server->network()->counters().dropped_half_open_connects, 196);

  Client client(port, CLIENT_PROTOCOL_VERSION);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The server counts the peer only once the client's acknowledgement of the
  // connect arrives, which may be a pump after the client sees itself connected.
  while ((!client.connected || server->connections.empty()) && std::chrono::steady_clock::now() < deadline)
    pump(*server, client, 0.01);
  EXPECT_TRUE(client.connected);
  EXPECT_EQ(server->connections.size(), 1u);
}

// The fixture's server already holds the port. The message has to name it and suggest the next one
// up as an alternative.
TEST_F(NetworkLoop, SecondServerOnTheSamePortIsRefusedWithTheOperatorText) {
  TumbleforgeServer second(config_on(port), clock);
  try {
    second.start();
    FAIL() << "the second start should be refused";
  } catch (const ServerBindError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "Cannot start Tumbleforge: UDP port " + std::to_string(port) +
            " is already in use or reserved. Stop the other server using that port, change server.port in "
            "config.toml, or launch with --port " +
            std::to_string(port + 1) + ".");
  }
  EXPECT_EQ(second.host, nullptr);
  // Stopping is also called on a server whose start failed and which has no host.
  second.stop();
}

// Two stops log their lines once, and a start after them throws instead of binding again.
TEST(ServerLifecycle, StopIsIdempotentAndAStoppedServerCannotStartAgain) {
  test::LogCapture capture;
  ManualClock clock;
  TumbleforgeServer server(config_on(free_udp_port()), clock);
  server.start();
  EXPECT_TRUE(server.running);
  EXPECT_TRUE(capture.contains("A2S/LAN intercept registered"));
  server.stop();
  server.stop();
  EXPECT_EQ(capture.count("Stopping server..."), 1u);
  EXPECT_EQ(capture.count("Server stopped"), 1u);
  EXPECT_FALSE(server.running);
  try {
    server.start();
    FAIL() << "restart should be refused";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "a stopped TumbleforgeServer cannot be restarted");
  }
}

TEST(ServerLifecycle, UnknownModeIsRefusedBeforeAnythingIsBound) {
  ManualClock clock;
  ServerConfig config = config_on(free_udp_port());
  // The error text must quote the configured value as it was written, surrounding spaces included.
  config.default_mode = "  Bogus ";
  TumbleforgeServer server(config, clock);
  try {
    server.start();
    FAIL() << "an unknown mode should be refused";
  } catch (const std::invalid_argument& error) {
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("game.default_mode '  Bogus ' is not a registered game mode; "
                                 "expected one of: "))
        << error.what();
  }
  // No host exists, so the mode is checked before the port is taken.
  EXPECT_EQ(server.host, nullptr);
}

// Relies on config_on, which turns plugins off.
TEST(ServerLifecycle, PluginsSwitchedOffAreNotLoaded) {
  test::LogCapture capture;
  ManualClock clock;
  TumbleforgeServer server(config_on(free_udp_port()), clock);
  server.start();
  EXPECT_TRUE(capture.contains("Plugin loading disabled by configuration"));
  server.stop();
}

}  // namespace
}  // namespace tf
