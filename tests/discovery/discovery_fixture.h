#pragma once

// A server object on a manual clock, built without opening the network, with
// humans, bots and bare connections the discovery tests can add.

#include <deque>
#include <memory>
#include <string>

#include "base/clock.h"
#include "core/server.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/harness.h"

namespace tf::test {

class SilentLink final : public PeerLink {
 public:
  void send(const Bytes&, std::uint32_t, ReliableRelease* release) override {
    if (release != nullptr) release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:5000"; }
  void disconnect(int) override {}
  bool supports_release_notification() const override { return false; }
};

struct DiscoveryServer {
  explicit DiscoveryServer(ServerConfig config = ServerConfig{}) {
    config.bans_path = (root / "bans.json").string();
    config.maps_path = (root / "maps").string();
    server = std::make_unique<TumbleforgeServer>(std::move(config), clock);
  }

  Player& add_player(int id, const std::string& name, bool bot = false) {
    auto player = std::make_shared<Player>(id, name, 2);
    player->is_bot = bot;
    server->players.emplace(id, player);
    return *player;
  }

  // A connection without a player yet; the caller sets what it holds.
  Connection& add_connection() {
    const auto id = static_cast<std::uint32_t>(keys.size() + 1);
    auto connection = std::make_shared<Connection>(*server, std::make_unique<SilentLink>(), id, 1U);
    int& key = keys.emplace_back();
    server->connections.emplace(reinterpret_cast<_ENetPeer*>(&key), connection);
    return *connection;
  }

  TempRoot root;
  ManualClock clock;
  std::unique_ptr<TumbleforgeServer> server;
  std::deque<int> keys;
};

}  // namespace tf::test
