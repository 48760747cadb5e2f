/*
 * Runs a match as a series of elimination rounds, with on_tick moving it from countdown to fight
 * to pause and back. A fight begins when the countdown runs out with a living, spawned player on
 * both teams, and those present then are listed in alive_players. Deaths, departures and the round
 * time limit lead to _end_round, which books the result and either ends the match or schedules the
 * next round. The flags round_started and round_ended mark the phase and also gate respawns and
 * damage.
 */
#include "modes/arena_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/scoreboard.h"

namespace tf {
namespace {

Logger& arena_log() {
  return get_logger("modes.arena");
}

bool arena_playable(int team) {
  return team == TEAM1 || team == TEAM2;
}

// Every team other than TEAM1 lands in slot 1, so callers must filter with arena_playable first.
int arena_slot(int team) {
  return team == TEAM1 ? 0 : 1;
}

bool arena_fighting(const Player& player) {
  return player.alive && player.spawned && arena_playable(player.team);
}

}  // namespace

ArenaMode::ArenaMode(TumbleforgeServer& owner) : BaseMode(owner, "Arena") {
  mode_code = std::string(MODE_CODE);
  const ServerConfig& config = server.config;
  // "rounds_to_win" takes precedence over "score_limit", which takes precedence over the built-in
  // default. The floor of 1 matters: with 0, even a drawn first round would pass the win test in
  // _end_round.
  rounds_to_win = std::max(
      1, mode_overlay_whole(config, MODE_CODE, "rounds_to_win",
                            mode_overlay_whole(config, MODE_CODE, "score_limit", DEFAULT_ROUNDS_TO_WIN)));
  round_time_limit =
      std::max(1.0, mode_overlay_number(config, MODE_CODE, "round_time_limit", DEFAULT_ROUND_TIME_LIMIT));
  // Catches infinity, which would leave a round without a time limit. A NaN has already become
  // 1.0, because std::max keeps its first argument when the comparison is false.
  if (!std::isfinite(round_time_limit)) round_time_limit = DEFAULT_ROUND_TIME_LIMIT;
  time_limit = std::max(0.0, mode_overlay_number(config, MODE_CODE, "time_limit", 0.0));
  if (!std::isfinite(time_limit)) time_limit = 0.0;
  score_limit = rounds_to_win;
}

int ArenaMode::round_wins_of(int team) const {
  return arena_playable(team) ? round_wins[arena_slot(team)] : 0;
}

void ArenaMode::on_mode_start() {
  BaseMode::on_mode_start();
  current_round = 0;
  round_wins = {0, 0};
  for (int team_id : {TEAM1, TEAM2}) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      team->second->score = 0;
  }
  // The in-place restart of the end sequence respawns everybody itself.
  _start_new_round(false);
  arena_log().info("Arena mode started");
}

void ArenaMode::_start_new_round(bool respawn) {
  ++current_round;
  round_started = false;
  round_ended = false;
  waiting_for_players = false;
  next_round_at.reset();
  alive_players.clear();
  broadcast_message("Round " + std::to_string(current_round) + " - Get ready!");
  if (respawn) {
    // The fighters are copied out first, so no respawn runs while server.players is being
    // iterated. The shared pointers keep each player alive, and _owns_slot is asked again just
    // before each respawn.
    std::vector<std::shared_ptr<Player>> fighters;
    for (const auto& [id, player] : server.players) {
      if (player && arena_playable(player->team)) fighters.push_back(player);
    }
    for (const auto& player : fighters) {
      if (!_owns_slot(player.get())) continue;
      try {
        server.respawn_player(*player);
      } catch (const std::exception& error) {
        arena_log().debug("arena respawn failed for {}: {}", escape_control(player->name), error.what());
      }
    }
  }
  countdown_started = true;
  // Set after the respawn loop, so time spent there does not shorten the countdown.
  countdown_end_time = server.clock.wall() + ROUND_START_DELAY;
}

bool ArenaMode::_teams_ready() const {
  std::array<bool, 2> ready = {false, false};
  for (const auto& [id, player] : server.players) {
    if (player && arena_fighting(*player)) ready[arena_slot(player->team)] = true;
  }
  return ready[0] && ready[1];
}

void ArenaMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (ended) return;
  const double now = server.clock.wall();
  // While a next round is pending, nothing below runs. _start_new_round clears the time, which
  // lets the countdown branch take over on the next tick.
  if (next_round_at) {
    if (now >= *next_round_at) _start_new_round(true);
    return;
  }
  if (countdown_started && !round_started) {
    if (!_teams_ready()) {
      if (!waiting_for_players) {
        waiting_for_players = true;
        broadcast_message("Waiting for players on both teams...");
      }
      // Pushed forward on every tick spent waiting, so the full delay starts only when both teams
      // are ready. A team that drops out in mid-countdown restarts it too.
      countdown_end_time = now + ROUND_START_DELAY;
      return;
    }
    if (waiting_for_players) {
      waiting_for_players = false;
      countdown_end_time = now + ROUND_START_DELAY;
    }
    if (now >= countdown_end_time) {
      _begin_round();
    } else if (server.tick_rate > 0 && loop_count % server.tick_rate == 0) {
      // Truncated to whole seconds: 2.9 left announces "2...", and under one second nothing is
      // sent. The tick test above limits this to one message per tick_rate loops.
      const int seconds = static_cast<int>(countdown_end_time - now);
      if (seconds > 0) broadcast_message(std::to_string(seconds) + "...");
    }
    return;
  }
  if (_live_round() && now - round_start_time >= round_time_limit) _end_round_by_time();
}

void ArenaMode::_begin_round() {
  round_started = true;
  countdown_started = false;
  round_start_time = server.clock.wall();
  // The list is a snapshot: a player who spawns after this point is not added and does not count
  // toward the round.
  alive_players.clear();
  for (const auto& [id, player] : server.players) {
    if (player && arena_fighting(*player)) alive_players.push_back(player);
  }
  broadcast_message("FIGHT!");
  arena_log().info("Round {} started", current_round);
}

// Counts only listed fighters who still own their slot, are alive and are on a playable team, so a
// stale entry cannot keep a team in the round.
std::array<int, 2> ArenaMode::_alive_counts() const {
  std::array<int, 2> counts = {0, 0};
  for (const auto& fighter : alive_players) {
    if (!fighter || !_owns_slot(fighter.get()) || !fighter->alive || !arena_playable(fighter->team)) continue;
    ++counts[arena_slot(fighter->team)];
  }
  return counts;
}

void ArenaMode::_check_elimination() {
  if (!_live_round()) return;
  const auto counts = _alive_counts();
  if (counts[0] == 0 && counts[1] > 0) {
    _end_round(TEAM2);
  } else if (counts[1] == 0 && counts[0] > 0) {
    _end_round(TEAM1);
  } else if (counts[0] == 0 && counts[1] == 0) {
    // Nobody is left on either side, for example when the last two fighters are gone before the
    // check: the round is a draw.
    _end_round(std::nullopt);
  }
}

void ArenaMode::_end_round_by_time() {
  const auto counts = _alive_counts();
  // Stays empty on equal counts, which _end_round treats as a draw: 3 against 2 wins the round, 2
  // against 2 does not.
  std::optional<int> winner;
  if (counts[0] > counts[1]) winner = TEAM1;
  if (counts[1] > counts[0]) winner = TEAM2;
  broadcast_message("Time's up!");
  _end_round(winner);
}

void ArenaMode::_end_round(std::optional<int> winner) {
  // A round is booked once; a second call before the next round starts changes nothing.
  if (round_ended || ended) return;
  round_ended = true;
  if (winner && arena_playable(*winner)) {
    ++round_wins[arena_slot(*winner)];
    broadcast_message(team_name(*winner) + " wins the round!");
    arena_log().info("Round {} won by team {}", current_round, *winner);
  } else {
    winner.reset();
    broadcast_message("Round draw!");
    arena_log().info("Round {} was a draw", current_round);
  }
  for (int team_id : {TEAM1, TEAM2}) {
    auto team = server.teams.find(team_id);
    if (team == server.teams.end() || !team->second) continue;
    // Team scores are overwritten with the round wins, so points added elsewhere during the round
    // do not survive here.
    team->second->score = round_wins_of(team_id);
    scoreboard::send_team_score(server, *team->second);
  }
  broadcast_message("Score - " + team_name(TEAM1) + ": " + std::to_string(round_wins[0]) + " | " +
                    team_name(TEAM2) + ": " + std::to_string(round_wins[1]));
  for (int team_id : {TEAM1, TEAM2}) {
    if (round_wins_of(team_id) >= rounds_to_win) {
      _end_match(team_id);
      return;
    }
  }
  // round_started stays true through this pause, which keeps respawns closed until
  // _start_new_round clears it.
  if (!ended) next_round_at = server.clock.wall() + ROUND_END_DELAY;
}

void ArenaMode::_end_match(int winner) {
  next_round_at.reset();
  _end_by_score(winner);
}

void ArenaMode::_remove_fighter(const Player& player) {
  std::erase_if(alive_players, [&](const std::shared_ptr<Player>& fighter) { return fighter.get() == &player; });
}

void ArenaMode::on_player_death(Player* player, Player* killer, int kill_type) {
  BaseMode::on_player_death(player, killer, kill_type);
  if (player == nullptr || !_live_round()) return;
  // Removing the victim before counting makes the result independent of whether the alive flag has
  // been cleared yet.
  _remove_fighter(*player);
  _check_elimination();
}

void ArenaMode::on_player_leave(Player& player) {
  BaseMode::on_player_leave(player);
  // Done in every phase, so the list does not keep a departed player; the elimination check
  // returns by itself when no round is live.
  _remove_fighter(player);
  _check_elimination();
}

// A bot may go whenever its leaving cannot change a live round: no fight is on, it is dead, or it
// was never listed as a fighter.
bool ArenaMode::bot_retire_safe(const Player& player) {
  if (!_live_round()) return true;
  if (!player.alive) return true;
  return std::none_of(alive_players.begin(), alive_players.end(),
                      [&](const std::shared_ptr<Player>& fighter) { return fighter.get() == &player; });
}

std::optional<bool> ArenaMode::can_player_respawn(Player&) {
  return !round_started;
}

std::optional<double> ArenaMode::respawn_time_for(Player&) {
  const double now = server.clock.wall();
  double wait = DECIDED_ROUND_RESPAWN_WAIT;
  if (!round_started) {
    wait = server.config.respawn_time;
  } else if (next_round_at) {
    wait = *next_round_at - now;
  } else if (!round_ended) {
    // Time left in the round plus the extra wait: with a limit of 120 and 50 seconds played, that
    // is 70 plus DECIDED_ROUND_RESPAWN_WAIT. Once the round is over and no next one is set, the
    // extra wait alone applies.
    wait = round_time_limit - (now - round_start_time) + DECIDED_ROUND_RESPAWN_WAIT;
  }
  // Must come before the clamp, which would let a NaN through.
  if (!std::isfinite(wait)) wait = MAX_RESPAWN_WAIT;
  return std::clamp(wait, 0.0, MAX_RESPAWN_WAIT);
}

std::optional<double> ArenaMode::modify_incoming_damage(Player&, double amount, Player*, int) {
  if (!round_started || round_ended) return 0.0;
  // Fractions are dropped toward zero, so 12.9 becomes 12 and 0.9 does no damage; a non-finite
  // amount counts as 0.
  return std::isfinite(amount) ? std::trunc(amount) : 0.0;
}

int ArenaMode::on_player_damage(Player& player, Player* attacker, double damage, int kill_type) {
  const double amount = modify_incoming_damage(player, damage, attacker, kill_type).value_or(0.0);
  // The bounds fit a 32-bit int; converting a double beyond the int range would be undefined
  // behaviour.
  return static_cast<int>(std::clamp(amount, -1e9, 1e9));
}

}  // namespace tf
