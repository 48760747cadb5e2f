#pragma once

// Arena: round-based elimination. Each round opens with a short countdown,
// held while a team has no living fighter; at "FIGHT!" respawns stop, and
// the team with fighters left standing wins the round (equal losses draw,
// the round clock gives the round to the larger side). The first team to
// win the configured number of rounds wins the match, which ends through
// the base's end sequence and restarts. The round clock is the wall clock.

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "modes/base_mode.h"

namespace tf {

class ArenaMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "arena";
  static constexpr std::string_view DESCRIPTION = "Eliminate all enemies to win the round!";
  static constexpr int DEFAULT_ROUNDS_TO_WIN = 5;
  static constexpr double DEFAULT_ROUND_TIME_LIMIT = 180.0;
  static constexpr double ROUND_START_DELAY = 5.0;
  static constexpr double ROUND_END_DELAY = 5.0;
  // The wait advertised in a decided round with no next round scheduled.
  static constexpr double DECIDED_ROUND_RESPAWN_WAIT = 5.0;
  static constexpr double MAX_RESPAWN_WAIT = 255.0;

  explicit ArenaMode(TumbleforgeServer& server);

  // ---------------------------------------------------------------- settings
  int rounds_to_win = DEFAULT_ROUNDS_TO_WIN;
  double round_time_limit = DEFAULT_ROUND_TIME_LIMIT;

  // ---------------------------------------------------------------- round state
  int current_round = 0;
  std::array<int, 2> round_wins = {0, 0};  // TEAM1, TEAM2
  bool round_started = false;
  bool round_ended = false;
  double round_start_time = 0.0;
  bool countdown_started = false;
  double countdown_end_time = 0.0;
  std::optional<double> next_round_at;
  bool waiting_for_players = false;
  std::vector<std::shared_ptr<Player>> alive_players;

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void on_tick(long long loop_count) override;
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_leave(Player& player) override;
  bool bot_retire_safe(const Player& player) override;
  std::optional<bool> can_player_respawn(Player& player) override;
  std::optional<double> respawn_time_for(Player& player) override;
  std::optional<double> modify_incoming_damage(Player& player, double amount, Player* source,
                                               int kill_type) override;
  // Answers as modify_incoming_damage; the server never calls it.
  int on_player_damage(Player& player, Player* attacker, double damage, int kill_type);

  // ---------------------------------------------------------------- rounds
  void _start_new_round(bool respawn);
  void _begin_round();
  // Fighters still standing, for TEAM1 and TEAM2.
  std::array<int, 2> _alive_counts() const;
  void _check_elimination();
  void _end_round_by_time();
  void _end_round(std::optional<int> winner);
  void _end_match(int winner);
  int round_wins_of(int team) const;

 private:
  bool _live_round() const { return round_started && !round_ended && !ended; }
  bool _teams_ready() const;
  void _remove_fighter(const Player& player);
};

}  // namespace tf
