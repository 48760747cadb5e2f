#pragma once

// The server-side state behind KillAction's kill_count, isDominationKill and
// isRevengeKill: each player's multikill chain and the domination relation
// between pairs of enemies. The client decides nothing by itself; it shows
// the banners these fields name.

#include <utility>

namespace tf {

class Player;
class TumbleforgeServer;

namespace kill_feed {

inline constexpr double MULTIKILL_MAX_TIME_GAP = 6.0;
inline constexpr int DOMINATION_KILLS = 4;
inline constexpr int MULTIKILL_MAX_COUNT = 255;

// Whether a death of this kill type drops all of the dead player's relations.
bool is_domination_reset_kill_type(int kill_type);

// Counts one credited kill into the killer's chain; answers its length (1..255).
int register_multikill(Player& killer, double now);
void reset_multikill(Player& player);
// Records one kill between enemies; answers (is_domination, is_revenge).
std::pair<bool, bool> register_domination(Player& killer, Player& victim);
bool is_dominating(const Player& killer, const Player& victim);
// Drops every relation that involves the player, both ways.
void clear_player(TumbleforgeServer* server, Player& player);
// clear_player and reset_multikill, for a departing id about to be reused.
void forget_player(TumbleforgeServer* server, Player& player);
// Relations and chains of every player, for a new round.
void reset_all(TumbleforgeServer& server);

}  // namespace kill_feed
}  // namespace tf
