#pragma once

// A server object on a manual clock, built without opening the network, with
// humans, bots and bare connections the discovery tests can add.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/server.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/harness.h"

namespace tf::test {

// Waits for a helper process to get somewhere: true once `done` holds, false
// after `seconds` of real time. Never an assertion on time itself.
inline bool wait_until(const std::function<bool()>& done, double seconds = 15.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Copies a python stand-in from the source tree beside `wrapper` (a path
// below the root) and makes `wrapper` an executable that runs it with a
// system interpreter directly: version managers' shims can take seconds to
// start one. Answers the wrapper's path.
inline std::filesystem::path install_python_helper(const TempRoot& root, const std::string& source,
                                                   const std::string& wrapper) {
  namespace fs = std::filesystem;
  const fs::path target = root.path() / wrapper;
  const fs::path script = fs::path(source).filename();
  fs::create_directories(target.parent_path());
  fs::copy_file(source_dir() / source, target.parent_path() / script, fs::copy_options::overwrite_existing);
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  root.write(wrapper,
             "#!/bin/sh\nexec " + python + " \"$(dirname \"$0\")/" + script.string() + "\" \"$@\"\n");
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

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
