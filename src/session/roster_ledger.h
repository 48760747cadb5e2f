#pragma once

// Roster catch-up. A joining client is told about the players already there
// during its handshake, long before it enters the game; players join, die,
// respawn and leave meanwhile. Each connection keeps ledgers of the concrete
// character lives (and deaths) it was told about, and at its entry into the
// game catch_up_roster() sends only the transitions it missed. The retail
// client must never get two CreatePlayer records for one live character, and
// a repeated death could reset a corpse, so nothing is ever sent twice.
//
// The lives ledger is also the record of which players a connection knows:
// player-specific broadcasts go only to connections that hold the id.
// Gameplay thread only.

#include <cstdint>
#include <map>
#include <optional>

#include "protocol/packets.h"

namespace tf {

class Connection;
class Player;
class TumbleforgeServer;

// One concrete life of one player object: (roster identity, replication
// generation). The generation grows at every spawn.
struct PlayerLifeToken {
  std::uint64_t identity = 0;
  int generation = 0;
  friend bool operator==(const PlayerLifeToken&, const PlayerLifeToken&) = default;
};

// player id -> the token of the life (or death, or corpse cleanup) sent.
using RosterLedger = std::map<int, PlayerLifeToken>;

// The player's process-wide roster number, given on first use (from 1).
// Unlike the object's address it is never handed to a later player object.
std::uint64_t roster_identity(Player& player);
PlayerLifeToken player_life_token(Player& player);

RosterLedger& known_player_lives(Connection& connection);
RosterLedger& known_player_deaths(Connection& connection);
RosterLedger& known_corpse_cleanups(Connection& connection);
// Whether the connection was told about the player under this id.
bool knows_player(const Connection& connection, int player_id);

// The connection was sent this player's current life: the life is recorded
// and any death or corpse cleanup remembered under the id is forgotten.
void remember_player_life(Connection& connection, Player& player);

// The canonical CreatePlayer of a live character, at `position` when given.
protocol::CreatePlayer build_create_player(const Player& player,
                                           std::optional<protocol::Vec3> position = std::nullopt);

// One death transition: the stored KillAction of the current death (or a
// plain self-kill when none is stored), recorded in the deaths ledger, then
// the corpse life cycle's catch-up for the body; the two always go together.
// `server` defaults to the connection's.
void send_player_death(Connection& connection, Player& player, TumbleforgeServer* server = nullptr);

// Reconciles a connection entering the game with the current roster:
// PlayerLeft for ids that are gone or now belong to another player object,
// CreatePlayer for lives it does not know, a death for known lives that died.
void catch_up_roster(TumbleforgeServer& server, Connection& connection);

}  // namespace tf
