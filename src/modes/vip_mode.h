#pragma once

// VIP: one match played as a fixed number of sub-rounds on the gangster
// classes. In every sub-round one member of each team is promoted to the
// team's boss class and crowned with the through-wall marker for everyone.
// A team respawns freely while its VIP lives; once it dies the team enters
// sudden death (no respawns, health worn down over time) and is wiped out
// when nobody of it is left alive. With sudden death off a VIP's death ends
// the sub-round at once. The team with more sub-round wins takes the match.
//
// A live VIP takes half damage and remembers its attackers; the mode pays
// its own score events on top of the generic kill scores: kills by a VIP,
// defending one's VIP, assaulting the enemy VIP's guards, killing the enemy
// VIP, helping to kill it, and timed survival and escort awards.
//
// Sub-round timers, readiness, the audit and sudden death run on the
// monotonic clock; the match clock is the base mode's.

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"

namespace tf {

enum class VIPPhase { WAITING, RESETTING, SELECTING, ACTIVE, INTERMISSION };

// The lower-cased member name, as the bot runtime reads the phase.
std::string_view vip_phase_name(VIPPhase phase);

class VIPMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "vip";
  static constexpr std::array<int, 2> _PLAYABLE_TEAMS = {TEAM1, TEAM2};
  static constexpr std::array<int, 4> _ORDINARY_GANGSTERS = {CLASS_GANGSTER_1, CLASS_GANGSTER_2,
                                                             CLASS_GANGSTER_3, CLASS_GANGSTER_4};

  static constexpr int DEFAULT_ROUNDS = 3;
  static constexpr double VIP_SELECTION_DELAY = 10.0;
  static constexpr double DEFAULT_ROUND_INTERMISSION = 7.0;
  static constexpr int DEFAULT_ROUND_RESPAWNS_PER_TICK = 4;
  static constexpr int VIP_MINIMUM_TEAM_SIZE_TO_START = 1;
  static constexpr double ROSTER_AUDIT_INTERVAL = 0.25;
  static constexpr int NEVER_RESPAWN_TIME = 255;

  static constexpr double VIP_DAMAGE_MULTIPLIER = 0.5;
  static constexpr int VIP_SCORE_KILL_AS_VIP = 100;
  static constexpr double VIP_THREAT_RADIUS = 20.0;
  static constexpr int VIP_SCORE_DEFEND = 150;
  static constexpr int VIP_SCORE_DISTRACT = 50;
  static constexpr int VIP_SCORE_ASSAULT = 50;
  static constexpr int VIP_SCORE_VIP_KILL_CONSTANT = 0;
  static constexpr int VIP_SCORE_VIP_KILL_PERCENT = 10;
  static constexpr int VIP_SCORE_OWN_VIP_KILL = 0;
  static constexpr int VIP_SCORE_ASSAULT_ENEMY = 50;
  static constexpr double VIP_ASSAULT_ENEMY_WINDOW = 10.0;
  static constexpr int VIP_SCORE_LIVEVIP_SCORE = 50;
  static constexpr double VIP_SCORE_LIVEVIP_INTERVAL = 10.0;
  static constexpr int VIP_SCORE_ESCORT_SCORE = 10;
  static constexpr double VIP_SCORE_ESCORT_INTERVAL = 5.0;
  static constexpr double VIP_ESCORT_RADIUS = 15.0;
  static constexpr double VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL = 5.0;
  static constexpr double VIP_SUDDEN_DEATH_TIME = 60.0;
  static constexpr int VIP_SUDDEN_DEATH_DAMAGE = 1;
  static constexpr double VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY = 1.0;
  static constexpr double SUDDEN_DEATH_SHORTEST_STEP = 0.05;
  static constexpr int SUDDEN_DEATH_DAMAGE_TYPE = 4;

  using PlayerRef = std::shared_ptr<Player>;
  struct Attack {
    PlayerRef player;
    double at = 0.0;
  };

  explicit VIPMode(TumbleforgeServer& server);

  // ---------------------------------------------------------------- settings
  double selection_delay = VIP_SELECTION_DELAY;
  double round_intermission = DEFAULT_ROUND_INTERMISSION;
  int round_respawns_per_tick = DEFAULT_ROUND_RESPAWNS_PER_TICK;
  int minimum_team_size = VIP_MINIMUM_TEAM_SIZE_TO_START;
  bool sudden_death_enabled = true;
  double vip_health_multiplier = 1.0;
  std::string leave_policy = "reassign";

  // ---------------------------------------------------------------- state of one match
  VIPPhase phase = VIPPhase::WAITING;
  std::map<int, PlayerRef> vips;
  std::map<int, bool> vip_alive;
  std::map<int, bool> respawn_enabled;
  std::optional<double> selection_deadline;
  int rounds_played = 0;
  // When the pending intermission ends (monotonic); none without one.
  std::optional<double> _round_task;
  std::deque<PlayerRef> _round_reset_queue;
  double _next_roster_audit = 0.0;
  std::set<int> _promotion_deaths;
  std::set<int> _last_man_announced;

  double _next_vip_survival_score = std::numeric_limits<double>::infinity();
  double _next_escort_score = std::numeric_limits<double>::infinity();
  std::map<int, std::optional<double>> _sudden_death_activate_at;
  std::map<int, std::optional<double>> _sudden_death_damage_at;
  std::map<int, std::map<int, Attack>> _vip_attackers;

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void on_player_join(Player& player) override;
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  void on_player_leave(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection) override;
  std::optional<bool> allows_class_selection(Player& player, const ClassSelection& selection) override;
  std::optional<bool> allows_team_change(Player& player, int new_team) override;
  std::optional<bool> can_player_respawn(Player& player) override;
  std::optional<double> respawn_time_for(Player& player) override;
  std::optional<int> death_kill_type_for(Player& player, Player* killer, int kill_type) override;
  std::optional<double> modify_incoming_damage(Player& player, double amount, Player* source,
                                               int kill_type) override;
  void reveal_to(Connection& connection) override;
  int end_message_id(std::optional<int> winner) override;
  bool bot_retire_safe(const Player& player) override;
  bool mode_marks_player(const Player& player) override;
  bool escape_watch_objective_player(const Player& player) override;

  // ---------------------------------------------------------------- sub-rounds
  bool _locked_out(const Player* player) const;
  bool _tell_locked_out(Connection& connection, Player* player = nullptr);
  void _begin_round(bool reset_players);
  void _drain_round_reset(double now);
  ClassSelection _ordinary_selection(const Player& player);
  std::vector<PlayerRef> _team_candidates(int team, const Player* exclude = nullptr) const;
  bool _teams_ready(const Player* exclude = nullptr) const;
  void _arm_selection_if_ready(double now, const Player* exclude = nullptr);
  void _select_vips();
  void _promote_vip(int team, const PlayerRef& vip);
  bool _reassign_vip(int team, const PlayerRef& departed);
  void _resolve_vip_departure(int team, const PlayerRef& vip);
  void _audit_vips();
  void _kill_vip(int team, const PlayerRef& vip, Player* killer);
  void _check_team_elimination(const Player* exclude = nullptr);
  void _finish_round(std::optional<int> winner);
  void _round_intermission_task();
  void _cancel_round_task();
  void _clear_vip_markers();
  bool _is_connected(const Player* player) const { return _owns_slot(player); }
  void _set_vip_marker(Player& player, bool visible, Connection* connection = nullptr);

  // ---------------------------------------------------------------- damage, scoring and sudden death
  void _award_periodic_scores(double now);
  Player* _live_vip(int team) const;
  static bool _within(const Player& first, const Player& second, double radius);
  void _award_vip_assault_enemy(int team, Player* killer, const std::map<int, Attack>& attackers);
  void _clear_sudden_death();
  void _advance_sudden_death(double now);
  void _apply_sudden_death_damage(Player& player);
  void _award_player_score(Player* player, int amount, int reason);

  // The team's recorded VIP while its vip_alive is set (alive or not).
  bool _is_flagged_vip(const Player& player) const;
  // The effective minimum of candidates per team: never below one.
  int _minimum_candidates() const;

 private:
  bool _match_running() const { return started && !ended; }
  PlayerRef _roster_handle(const Player* player) const;
  void _record_vip(int team, PlayerRef vip);
  void _pay_vip_kill_bonus(int team, Player& vip, Player& killer, const std::map<int, Attack>& attackers);
};

}  // namespace tf
