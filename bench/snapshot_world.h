/*
 * Connects 32 peers to one server, swaps each connection's link for a counting one and puts a
 * spawned, armed player behind it, marked in game. full_server() builds this on its first call and
 * returns the same instance afterwards, so whatever one benchmark changes in it is still there for
 * the next.
 */
#pragma once

// A full server for snapshot benchmarks: 32 live players, each a recipient
// on a counting transport, built once per program.

#include <enet/enet.h>

#include <array>
#include <memory>
#include <string>

#include "base/clock.h"
#include "bench_support.h"
#include "runtime/config.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "session/connection.h"

namespace tf::bench {

struct FullServer {
  static constexpr int PLAYERS = 32;

  FullServer() {
    ServerConfig config;
    config.bans_path = "/nonexistent/bans.json";
    server = std::make_unique<TumbleforgeServer>(config, clock);
    for (int id = 0; id < PLAYERS; ++id) {
      server->_on_connect_sync(&peers[id], 168);
      Connection* connection = server->get_connection(&peers[id]);
      auto link = std::make_unique<CountingLink>();
      // The raw pointer is taken before the move empties the unique_ptr; it dangles once the link
      // is destroyed.
      links[id] = link.get();
      connection->use_link(std::move(link));
      auto player = std::make_shared<Player>(id, "Player" + std::to_string(id), 2 + id % 2, connection);
      player->alive = true;
      player->spawned = true;
      player->loadout = {BLOCK_TOOL, RIFLE_TOOL};
      player->tool = RIFLE_TOOL;
      player->x = 100.0 + id;
      player->last_applied_input_loop = 1000;
      server->players.insert({id, player});
      connection->player = player.get();
      connection->in_game = true;
    }
  }
  // Declared ahead of the server, the clock and peers outlive it, since members are destroyed in
  // reverse order.
  ManualClock clock;
  std::array<ENetPeer, PLAYERS> peers{};
  std::array<CountingLink*, PLAYERS> links{};
  std::unique_ptr<TumbleforgeServer> server;
};

inline FullServer& full_server() {
  static FullServer instance;
  return instance;
}

}  // namespace tf::bench
