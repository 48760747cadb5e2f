/*
 * Brings what a connection has been told about players in line with the server's player table. A
 * token of roster identity and replication generation names one life, and the maps on the
 * connection hold the last token recorded under each player id. The catch-up compares these maps
 * with the table in two passes: departures first, then a create or a death wherever the tokens
 * differ. That order matters because an id may have passed to another player object, and the old
 * entries must be gone before the new holder is judged.
 */
#include "session/roster_ledger.h"

#include <atomic>
#include <vector>

#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/player_services.h"
#include "protocol/teams.h"
#include "session/connection.h"

namespace tf {
namespace {

// Starts at 1 because 0 in a player's field means that no number has been given yet.
std::atomic<std::uint64_t> next_roster_identity{1};

// A spectator counts as shown without being alive and spawned, so catch-up sends a create for it
// and never a death.
bool shown_alive(const Player& player) {
  return (player.alive && player.spawned) || player.team == TEAM_SPECTATOR;
}

}  // namespace

std::uint64_t roster_identity(Player& player) {
  if (player._roster_identity == 0) player._roster_identity = next_roster_identity.fetch_add(1);
  return player._roster_identity;
}

PlayerLifeToken player_life_token(Player& player) {
  return PlayerLifeToken{roster_identity(player), player.replication_generation};
}

RosterLedger& known_player_lives(Connection& connection) {
  return connection.known_player_lives;
}
RosterLedger& known_player_deaths(Connection& connection) {
  return connection.known_player_deaths;
}
RosterLedger& known_corpse_cleanups(Connection& connection) {
  return connection.known_corpse_cleanups;
}

bool knows_player(const Connection& connection, int player_id) {
  return connection.known_player_lives.contains(player_id);
}

// Only updates the ledgers. The caller sends the create packet itself, as catch_up_roster does
// just before this call.
void remember_player_life(Connection& connection, Player& player) {
  connection.known_player_lives[player.id] = player_life_token(player);
  connection.known_player_deaths.erase(player.id);
  connection.known_corpse_cleanups.erase(player.id);
}

protocol::CreatePlayer build_create_player(const Player& player, std::optional<protocol::Vec3> position) {
  protocol::CreatePlayer packet;
  packet.player_id = static_cast<std::uint8_t>(player.id);
  packet.demo_player = 0;
  packet.class_id = static_cast<std::uint8_t>(player.class_id());
  packet.team = static_cast<std::uint8_t>(protocol::internal_team_to_wire(player.team));
  // Always 0, since a death is told by a separate packet from send_player_death.
  packet.dead = 0;
  packet.local_language = player.local_language;
  const protocol::Vec3 at = position.value_or(protocol::Vec3{
      static_cast<float>(player.x), static_cast<float>(player.y), static_cast<float>(player.z)});
  packet.x = at.x;
  packet.y = at.y;
  packet.z = at.z;
  packet.ori_x = static_cast<float>(player.o_x);
  packet.ori_y = static_cast<float>(player.o_y);
  packet.ori_z = static_cast<float>(player.o_z);
  packet.name = player.name;
  packet.loadout.reserve(player.loadout.size());
  for (int tool : player.loadout) packet.loadout.push_back(static_cast<std::uint8_t>(tool));
  packet.prefabs = player.prefabs;
  return packet;
}

void send_player_death(Connection& connection, Player& player, TumbleforgeServer* server) {
  // A stored packet that is empty counts as none. The fallback names the player as its own killer.
  if (player.last_kill_action_data && !player.last_kill_action_data->empty()) {
    connection.send(*player.last_kill_action_data, true);
  } else {
    protocol::KillAction kill;
    kill.player_id = static_cast<std::uint8_t>(player.id);
    kill.killer_id = static_cast<std::uint8_t>(player.id);
    connection.send(kill.generate(), true);
  }
  connection.known_player_deaths[player.id] = player_life_token(player);
  TumbleforgeServer& owner = server != nullptr ? *server : connection.server;
  if (owner.corpse_lifecycle) owner.corpse_lifecycle->send_catchup_state(connection, player);
}

void catch_up_roster(TumbleforgeServer& server, Connection& connection) {
  // The connection's own player id, or -1 (never a player id) without one.
  const int local = connection.player != nullptr ? connection.player->id : -1;
  RosterLedger& lives = connection.known_player_lives;
  RosterLedger& deaths = connection.known_player_deaths;

  // Departures: ids that are gone or now belong to another player object.
  std::vector<int> departed;
  // Ids are collected here and erased in a second loop, because erasing an entry inside this
  // range-for would invalidate the iterator it stands on.
  for (auto& [id, token] : lives) {
    if (id == local) continue;
    const auto holder = server.players.find(id);
    // An empty slot counts as gone. If id 4 was recorded with identity 7 and now holds identity 9,
    // PlayerLeft goes out for 4 and the pass below can create the newcomer.
    if (holder != server.players.end() && holder->second &&
        roster_identity(*holder->second) == token.identity) {
      continue;
    }
    departed.push_back(id);
  }
  for (int id : departed) {
    protocol::PlayerLeft left;
    left.player_id = static_cast<std::uint8_t>(id);
    connection.send(left.generate(), true);
    lives.erase(id);
    deaths.erase(id);
    connection.known_corpse_cleanups.erase(id);
  }

  // Lives, in player-table order.
  for (const auto& [id, held] : server.players) {
    if (!held) continue;
    Player& player = *held;
    const PlayerLifeToken token = player_life_token(player);
    if (player.id == local) {
      // The connection's own life is recorded without a packet, so knows_player also holds for its
      // own id.
      lives[player.id] = token;
      continue;
    }
    if (shown_alive(player)) {
      const auto known = lives.find(player.id);
      // Equal tokens mean this life was already sent. Known generation 3 against current
      // generation 4 is a respawn and gets a new create.
      if (known != lives.end() && known->second == token) continue;
      connection.send(build_create_player(player).generate(), true);
      remember_player_life(connection, player);
      continue;
    }
    if (!lives.contains(player.id)) continue;  // a dead player it never heard of
    const auto death = deaths.find(player.id);
    // This very death was already sent, so the KillAction is not repeated and only the corpse
    // state is caught up.
    if (death != deaths.end() && death->second == token) {
      if (server.corpse_lifecycle) server.corpse_lifecycle->send_catchup_state(connection, player);
      continue;
    }
    send_player_death(connection, player, &server);
    // Moves the known life up to the one that ended. A player known at generation 3 who respawned
    // and died unseen at 4 ends with 4 in both ledgers.
    lives[player.id] = token;
  }
}

}  // namespace tf
