/*
 * Keeps multikill chains and one-way kill counts on the players themselves, with opponents keyed
 * by id. A kill lengthens the killer's chain and raises its count against the victim, while wiping
 * the victim's count and dominance over the killer. Since ids are the only link, a departing id
 * must also be cleared from the other players, or its next holder would inherit the relations.
 */
#include "combat/kill_feed.h"

#include <algorithm>

#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"

namespace tf::kill_feed {

bool is_domination_reset_kill_type(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL;
}

int register_multikill(Player& killer, double now) {
  // A gap of exactly 6.0 still continues the chain.
  const bool restart = !killer._multikill_last_at || killer._multikill_count <= 0 ||
                       now - *killer._multikill_last_at > MULTIKILL_MAX_TIME_GAP;
  if (restart) killer._multikill_count = 0;
  killer._multikill_count = std::min(MULTIKILL_MAX_COUNT, killer._multikill_count + 1);
  killer._multikill_last_at = now;
  return killer._multikill_count;
}

void reset_multikill(Player& player) {
  player._multikill_count = 0;
  player._multikill_last_at.reset();
}

std::pair<bool, bool> register_domination(Player& killer, Player& victim) {
  // erase reports whether the victim was dominating, so one call both detects the revenge and ends
  // the dominance.
  const bool revenge = victim._dominating_ids.erase(killer.id) > 0;
  victim._unanswered_kills.erase(killer.id);
  const int count = ++killer._unanswered_kills[victim.id];
  // The count keeps rising past 4, so the set check makes the fourth unanswered kill announce
  // domination and the fifth stay silent.
  const bool domination = count >= DOMINATION_KILLS && !killer._dominating_ids.contains(victim.id);
  if (domination) killer._dominating_ids.insert(victim.id);
  return {domination, revenge};
}

bool is_dominating(const Player& killer, const Player& victim) {
  return killer._dominating_ids.contains(victim.id);
}

void clear_player(TumbleforgeServer* server, Player& player) {
  player._unanswered_kills.clear();
  player._dominating_ids.clear();
  if (server == nullptr) return;
  for (const auto& [id, other] : server->players) {
    if (!other || other.get() == &player) continue;
    other->_unanswered_kills.erase(player.id);
    other->_dominating_ids.erase(player.id);
  }
}

void forget_player(TumbleforgeServer* server, Player& player) {
  clear_player(server, player);
  reset_multikill(player);
}

void reset_all(TumbleforgeServer& server) {
  for (const auto& [id, player] : server.players) {
    if (!player) continue;
    player->_unanswered_kills.clear();
    player->_dominating_ids.clear();
    reset_multikill(*player);
  }
}

}  // namespace tf::kill_feed
