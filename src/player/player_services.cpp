/*
 * Keeps the process-wide movement setting and evens out the two playable teams during a match. The
 * periodic check notes when each player was first seen, waits until the teams have stayed uneven
 * for the grace time, then moves at most one player, trying bots before humans. The forced variant
 * repeats the same moves in a loop without waiting. Both paths share the vetoes on match state,
 * objective roles and the mode's own rules, and the uneven timer carries over from one check to
 * the next.
 */
#include "player/player_services.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets_chat.h"
#include "session/connection.h"
#include "session/match_transition.h"
#include "session/team_handlers.h"

namespace tf {
namespace {

Logger& balance_log() { return get_logger("team_balance"); }

bool balance_playable(int team) { return team == TEAM1 || team == TEAM2; }

// The function-local static is set up on first use, so the setting reads as "server" until someone
// changes it.
bool& client_authority() {
  static bool value = false;
  return value;
}

}  // namespace

void set_movement_authority(std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Checked before the store, so a rejected value leaves the old setting in place.
  if (lowered != "server" && lowered != "client") {
    throw std::invalid_argument("movement_authority must be 'server' or 'client', got " + py_repr(lowered));
  }
  client_authority() = lowered == "client";
}

std::string_view movement_authority() {
  return client_authority() ? "client" : "server";
}

std::map<int, int> team_counts(const TumbleforgeServer& server) {
  // Both teams start at zero, so callers can use at() even when a team is empty.
  std::map<int, int> counts{{TEAM1, 0}, {TEAM2, 0}};
  for (const auto& [id, player] : server.players)
    if (player && balance_playable(player->team)) ++counts[player->team];
  return counts;
}

bool TeamBalancer::enabled() const {
  return server_.config.auto_balance && server_.config.balance_mid_match;
}

int TeamBalancer::threshold() const {
  // A gap of 1 cannot be improved: moving one player from 5 v 4 only gives 4 v 5.
  return std::max(2, server_.config.balance_threshold);
}

// The pointer comparison rejects an entry left by an earlier player with the same id. An unknown
// player gets 0.0 and so ranks as the longest present.
double TeamBalancer::joined_at(const Player& player) const {
  const auto found = _first_seen.find(player.id);
  if (found == _first_seen.end() || found->second.first.lock().get() != &player) return 0.0;
  return found->second.second;
}

// A manual request skips only the config switch; the mode and transition checks still apply.
bool TeamBalancer::_applicable(bool manual) const {
  if (!manual && !enabled()) return false;
  const BaseMode* mode = server_.mode.get();
  if (mode == nullptr || !mode->started || mode->ended || mode->retiring) return false;
  if (mode->offered_hooks.prepare_join_team) return false;
  if (!mode->auto_balance_enabled) return false;
  if (server_.match_transition) {
    try {
      if (server_.match_transition->_transition_busy()) return false;
    } catch (const std::exception&) {
      // A transition state that cannot be read counts as busy.
      return false;
    }
  }
  return true;
}

// Players who carry something or hold a special role stay put. A mode that throws counts as a
// refusal, while having no mode at all raises no objection.
bool TeamBalancer::_objective_safe(const Player& player) const {
  if (player.pickup_id) return false;
  BaseMode* mode = server_.mode.get();
  if (mode == nullptr) return true;
  if (mode->vip_ids.contains(player.id) || mode->patient_zero_ids.contains(player.id)) return false;
  if (mode->last_survivor_id == player.id) return false;
  try {
    return mode->bot_retire_safe(player);
  } catch (const std::exception&) {
    return false;
  }
}

bool TeamBalancer::_mode_allows(Player& player, int new_team) const {
  if (!server_.mode) return true;
  try {
    return server_.mode->allows_team_change(player, new_team) != false;
  } catch (const std::exception&) {
    return false;
  }
}

// Only dead players change sides, and a human must also be connected and in the game.
bool TeamBalancer::_movable(Player& player, int new_team) const {
  if (player.alive) return false;
  if (!player.is_bot && (player.connection == nullptr || !player.connection->in_game)) return false;
  return _objective_safe(player) && _mode_allows(player, new_team);
}

bool TeamBalancer::_director_available() const {
  const BotDirector* director = server_.bots.get();
  return director != nullptr && director->_started && !director->_reconnect_count;
}

// Unlike _movable(), this also accepts living bots: one that may die soon is reason enough for
// tick() to hold off moving a human.
bool TeamBalancer::_has_movable_bot(int big, int small) const {
  if (!_director_available()) return false;
  for (const auto& bot : server_.bots->bots)
    if (bot && bot->team == big && _objective_safe(*bot) && _mode_allows(*bot, small)) return true;
  return false;
}

// First tries to switch a dead bot in id order. Only if that fails and retiring is allowed does it
// remove a bot, dead ones first, and add a new one to the small team.
bool TeamBalancer::_move_bot(int big, int small, bool allow_retire) {
  if (!_director_available()) return false;
  BotDirector& director = *server_.bots;
  // Shared copies let the loops run while the director's list changes, and keep a removed bot's
  // name readable for the log.
  std::vector<std::shared_ptr<Player>> bots;
  for (const auto& bot : director.bots)
    if (bot && bot->team == big) bots.push_back(bot);
  if (bots.empty()) return false;
  std::stable_sort(bots.begin(), bots.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (const auto& bot : bots) {
    if (!_movable(*bot, small)) continue;
    if (change_team(server_, *bot, small, false, true)) {
      balance_log().info("Auto-balance: bot {} switched to team {}", escape_control(bot->name), small);
      return true;
    }
  }
  if (!allow_retire) return false;
  std::stable_sort(bots.begin(), bots.end(), [](const auto& a, const auto& b) {
    if (a->alive != b->alive) return !a->alive;
    return a->id < b->id;
  });
  for (const auto& bot : bots) {
    if (!_objective_safe(*bot) || !_mode_allows(*bot, small)) continue;
    if (!director._safe_to_retire(*bot)) continue;
    if (!director.remove_bot(*bot)) continue;
    balance_log().info("Auto-balance: retired bot {} from team {}", escape_control(bot->name), big);
    try {
      director.add_bot(small);
    } catch (const std::exception& error) {
      balance_log().error("Auto-balance: replacement bot failed: {}", error.what());
    }
    // Still a success if the replacement failed, because the big team has already lost one.
    return true;
  }
  return false;
}

bool TeamBalancer::_move_human(int big, int small, double now, bool respect_cooldown) {
  // A zero cooldown blocks nobody, which is how the forced path ignores recent moves.
  const double cooldown = respect_cooldown ? std::max(0.0, server_.config.balance_player_cooldown) : 0.0;
  std::vector<std::shared_ptr<Player>> candidates;
  for (const auto& [id, player] : server_.players) {
    if (!player || player->is_bot || player->team != big) continue;
    if (player->_balance_moved_at && now - *player->_balance_moved_at < cooldown) continue;
    if (_movable(*player, small)) candidates.push_back(player);
  }
  // Prefers players without captures, then the lowest score, then the latest arrival, then the
  // highest id. With equal scores, one who joined at 250 goes before one who joined at 100.
  std::stable_sort(candidates.begin(), candidates.end(), [this](const auto& a, const auto& b) {
    const bool a_captured = a->captures > 0;
    const bool b_captured = b->captures > 0;
    if (a_captured != b_captured) return !a_captured;
    if (a->score != b->score) return a->score < b->score;
    const double a_joined = joined_at(*a);
    const double b_joined = joined_at(*b);
    if (a_joined != b_joined) return a_joined > b_joined;
    return a->id > b->id;
  });
  for (const auto& player : candidates) {
    if (!change_team(server_, *player, small, false, true)) continue;
    // Stamped only after a successful switch, so a refused candidate starts no cooldown.
    player->_balance_moved_at = now;
    balance_log().info("Auto-balance: moved {} from team {} to team {}", escape_control(player->name), big, small);
    _notify(*player);
    return true;
  }
  return false;
}

// The two messages are sent in separate try blocks, so one failing neither stops the other nor
// undoes the move.
void TeamBalancer::_notify(Player& player) {
  if (player.connection == nullptr) return;
  try {
    player.send(build_localised_overlay(BALANCE_STRING_ID), true);
  } catch (const std::exception&) {
    balance_log().debug("auto-balance overlay failed");
  }
  try {
    protocol::ChatMessage chat;
    chat.player_id = 255;
    chat.chat_type = CHAT_SYSTEM;
    chat.value = std::string(BALANCE_NOTICE);
    player.send(chat.generate(), true);
  } catch (const std::exception&) {
    balance_log().debug("auto-balance notice failed");
  }
}

bool TeamBalancer::tick(double now) {
  if (now < _next_check) return false;
  // The 0.1 s allowance absorbs uneven ticks: with an interval of 5, a call 4.95 s later still
  // runs the check.
  _next_check = now + std::max(0.0, server_.config.balance_check_interval - 0.1);

  for (auto it = _first_seen.begin(); it != _first_seen.end();) {
    const auto found = server_.players.find(it->first);
    it = found == server_.players.end() ? _first_seen.erase(it) : std::next(it);
  }
  for (const auto& [id, player] : server_.players) {
    auto found = _first_seen.find(id);
    // Refreshed before the applicability test, so join times stay right even while balancing is
    // off. A new player reusing an id gets a new time.
    if (found == _first_seen.end() || found->second.first.lock() != player) _first_seen[id] = {player, now};
  }

  if (!_applicable(false)) {
    _uneven_since.reset();
    return false;
  }
  const auto counts = team_counts(server_);
  const int big = counts.at(TEAM1) >= counts.at(TEAM2) ? TEAM1 : TEAM2;
  const int small = big == TEAM1 ? TEAM2 : TEAM1;
  if (counts.at(big) - counts.at(small) < threshold()) {
    _uneven_since.reset();
    return false;
  }
  if (!_uneven_since) _uneven_since = now;
  const double waited = now - *_uneven_since;
  if (waited < server_.config.balance_grace_seconds) return false;
  const bool bot_wait_over = waited >= server_.config.balance_bot_wait_seconds;
  if (_move_bot(big, small, bot_wait_over)) {
    ++bot_moves;
    // Restarting the timer spaces the moves out: 8 v 4 becomes 7 v 5, and if that is still uneven
    // the full grace time runs again.
    _uneven_since = now;
    return true;
  }
  // While a bot could still serve and its wait is not over, humans are left alone.
  if (_has_movable_bot(big, small) && !bot_wait_over) return false;
  if (_move_human(big, small, now, true)) {
    ++human_moves;
    _uneven_since = now;
    return true;
  }
  return false;
}

int TeamBalancer::force_balance() {
  if (!_applicable(true)) return 0;
  int moved = 0;
  for (int round = 0; round < BALANCE_FORCE_ROUNDS; ++round) {
    const auto counts = team_counts(server_);
    const int big = counts.at(TEAM1) >= counts.at(TEAM2) ? TEAM1 : TEAM2;
    const int small = big == TEAM1 ? TEAM2 : TEAM1;
    // Uses a fixed gap of 2 and not the configured threshold: 7 v 3 goes to 6 v 4, then 5 v 5, and
    // the result is 2.
    if (counts.at(big) - counts.at(small) < 2) break;
    if (_move_bot(big, small, true)) {
      ++bot_moves;
    } else if (_move_human(big, small, server_.clock.monotonic(), false)) {
      ++human_moves;
    } else {
      break;
    }
    ++moved;
  }
  return moved;
}

}  // namespace tf
