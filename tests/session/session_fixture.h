#pragma once

// A real server object without a network, one registered connection on a
// zeroed ENet peer, and a fake transport that records what would be sent.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "core/server.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/harness.h"

namespace tf::test {

struct FakeSend {
  Bytes framed;
  std::uint32_t flags = 0;
  ReliableRelease* release = nullptr;
};

struct FakePeerState {
  std::vector<FakeSend> sent;
  std::vector<int> disconnects;
  int mtu = 1400;
  bool release_notification = true;
  std::optional<std::uint32_t> host = 0x0100007FU;  // 127.0.0.1 in network byte order
  // The ENet peer the link answers as its identity; none unless a test sets it.
  _ENetPeer* enet_peer = nullptr;

  // Runs and forgets every release notification still held.
  void release_all() {
    for (FakeSend& send : sent) {
      release_reliable_packet(send.release);
      send.release = nullptr;
    }
  }
};

class FakeLink final : public PeerLink {
 public:
  explicit FakeLink(FakePeerState& state) : state_(state) {}
  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override {
    state_.sent.push_back(FakeSend{framed, flags, release});
  }
  int mtu() const override { return state_.mtu; }
  std::string address() const override { return "127.0.0.1:50000"; }
  void disconnect(int reason) override { state_.disconnects.push_back(reason); }
  bool supports_release_notification() const override { return state_.release_notification; }
  std::optional<std::uint32_t> peer_host() const override { return state_.host; }
  _ENetPeer* enet_peer() const override { return state_.enet_peer; }

 private:
  FakePeerState& state_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.bans_path = (root / "bans.json").string();
    config.maps_path = (root / "maps").string();
    configure(config);
    server = std::make_unique<TumbleforgeServer>(config, clock);
    connect();
  }

  void TearDown() override {
    link.release_all();
    server.reset();
  }

  virtual void configure(ServerConfig&) {}

  // Registers a connection for the peer through the network loop's connect path.
  void connect() {
    server->_on_connect_sync(&peer, 168);
    connection = server->get_connection(&peer);
    ASSERT_NE(connection, nullptr);
    connection->use_link(std::make_unique<FakeLink>(link));
  }

  // A joined player bound to the connection.
  Player& join(int id = 3, const std::string& name = "Deckard") {
    auto player = std::make_shared<Player>(id, name, 2, connection);
    server->players.insert({id, player});
    connection->player = player.get();
    return *player;
  }

  static Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
  }

  TempRoot root;
  ManualClock clock;
  std::unique_ptr<TumbleforgeServer> server;
  ENetPeer peer{};
  FakePeerState link;
  Connection* connection = nullptr;
};

}  // namespace tf::test
