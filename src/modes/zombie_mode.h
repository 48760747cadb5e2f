#pragma once

// Zombie infection. A map plays a fixed number of rounds; each starts with
// every playing player a survivor. Once enough players are present an
// outbreak countdown runs, and when it expires living survivors drawn at
// random become the patients zero. From then on every survivor death turns
// that player into a zombie for the rest of the round, and joiners join the
// zombies. The zombies win the round when no survivor is left, the survivors
// when one still stands as the round clock runs out. A round that is not the
// map's last ends with a short intermission and a reset in place (a few
// respawns per tick); the last hands over to the common end of the match.
//
// Roles are the mode's own: nobody picks a team, a survivor keeps his class
// through an outbreak, a zombie always has the zombie class, team mates
// never hurt each other, and the client scene is told that the two teams
// are asymmetric.

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline_timers.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"

namespace tf {

inline constexpr int ZOMBIE_TEAM = TEAM1;
inline constexpr int SURVIVOR_TEAM = TEAM2;

enum class ZombiePhase { WAITING, COUNTDOWN, ACTIVE, INTERMISSION, RESETTING };

class ZombieMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "zom";
  static constexpr double OUTBREAK_RETRY_SECONDS = 1.0;
  static constexpr double ZOM_SCORE_SURVIVE_INTERVAL = 10.0;
  static constexpr double ZOM_SCORE_LASTMAN_INTERVAL = 5.0;
  static constexpr int ZOM_SCORE_SURVIVE = 50;
  static constexpr int ZOM_SCORE_LASTMAN = 150;
  static constexpr int ZOM_SCORE_KILL_SURVIVOR = 100;
  static constexpr int ZOM_SCORE_LASTMAN_ZOMBIEKILL = 50;
  static constexpr int ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL = 200;
  static constexpr double FIRST_ZOMBIE_SPAWN_PROTECTION_TIME = 0.5;
  static constexpr int SND_ZOMBIE_BECOME = 28;
  static constexpr int SND_ZOMBIE_TIMER = 29;
  // A survivor death whose event never reached the mode (a full event queue)
  // is settled after this long, so the body does not stay down for the round.
  static constexpr double UNDELIVERED_DEATH_SECONDS = 2.0;

  static constexpr int DEFAULT_ROUNDS = 3;
  static constexpr double DEFAULT_ROUND_INTERMISSION = 5.0;
  static constexpr int DEFAULT_ROUND_RESPAWNS_PER_TICK = 4;
  static constexpr double DEFAULT_INFECTION_DELAY = 60.0;
  static constexpr int DEFAULT_FIRST_INFECTED = 2;
  static constexpr int DEFAULT_MINIMUM_PLAYERS = 2;

  explicit ZombieMode(TumbleforgeServer& server);
  ~ZombieMode() override;

  std::string description = "Survive the outbreak, or infect every remaining human.";

  // ---------------------------------------------------------------- settings (score_limit: rounds per map)
  double round_intermission = DEFAULT_ROUND_INTERMISSION;
  int round_respawns_per_tick = DEFAULT_ROUND_RESPAWNS_PER_TICK;
  double infection_delay = DEFAULT_INFECTION_DELAY;
  int first_infected_count = DEFAULT_FIRST_INFECTED;
  int minimum_players = DEFAULT_MINIMUM_PLAYERS;
  double zombie_respawn_time = 0.0;

  // ---------------------------------------------------------------- round state
  // (patient_zero_ids and last_survivor_id are the base's shared fields.)
  ZombiePhase phase = ZombiePhase::WAITING;
  std::optional<double> infection_deadline;  // wall-clock seconds
  int rounds_played = 0;
  std::optional<double> next_survival_score_time;
  std::optional<double> next_last_man_score_time;
  std::map<int, std::array<double, 3>> infection_sites;
  std::map<int, ClassSelection> remembered_selections;
  bool pick_sound_played = false;
  bool round_music_changed = false;

  // ---------------------------------------------------------------- life cycle and hooks
  void on_mode_start() override;
  void on_mode_end(std::optional<int> winner) override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void _advance_round_clock();
  bool deliver_event(const ModeEvent& event) override;
  void on_player_join(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  void on_player_leave(Player& player) override;
  void on_player_spawn(Player& player) override;
  void limit_spawn_protection(Player& player, double window);
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  int end_message_id(std::optional<int> winner) override;
  void _end_by_time() override;
  bool mode_marks_player(const Player& player) override;

  // ---------------------------------------------------------------- role rules
  std::optional<int> prepare_join_team(int requested_team) override;
  std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection) override;
  std::optional<ClassSelection> prepare_bot_selection(int team, const ClassSelection& selection,
                                                      int player_id) override;
  std::optional<bool> allows_class_selection(Player& player, const ClassSelection& selection) override;
  std::optional<bool> allows_team_change(Player& player, int new_team) override;
  std::optional<bool> can_player_respawn(Player& player) override;
  std::optional<double> respawn_time_for(Player& player) override;
  std::optional<double> modify_incoming_damage(Player& player, double amount, Player* source,
                                               int kill_type) override;
  std::optional<int> death_kill_type_for(Player& player, Player* killer, int kill_type) override;
  std::optional<std::array<double, 3>> get_spawn_point(Player& player) override;
  void configure_state_data(StateDataContent& packet) override;
  // StateData shows the rounds per map.
  std::optional<int> state_data_score_limit() const override { return score_limit; }
  void configure_initial_info(InitialInfoContent& packet) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  void reveal_to(Connection& connection) override;
  std::optional<double> countdown_seconds_remaining(double now) override;
  bool escape_watch_objective_player(const Player& player) override;
  bool bot_retire_safe(const Player& bot) override;
  int bot_retire_rank(const Player& bot) override;

  // ---------------------------------------------------------------- round operations
  void _publish_team_locks();
  bool _arm_countdown_if_ready(double now);
  void _sound_pick_timer_if_due(double now);
  void _start_outbreak(double now);
  void _infect(Player& player, bool patient_zero);
  void _assign_survivor(Player& player);
  void _assign_zombie(Player& player);
  void _move_to_team(Player& player, int team);
  bool _is_playing(const Player& player) const;
  std::vector<Player*> _connected_players(const Player* exclude = nullptr) const;
  std::vector<Player*> _survivors(const Player* exclude = nullptr) const;
  std::vector<Player*> _living_survivors() const;
  std::vector<Player*> _zombies(const Player* exclude = nullptr) const;
  void _check_population(const Player* exclude = nullptr);
  // True when the round was aborted.
  bool _abort_if_underpopulated(const Player* exclude = nullptr);
  void _refresh_last_survivor_marker(const Player* exclude = nullptr);
  void _clear_last_survivor_marker();
  void _award_periodic_survival_score(double now);
  void _award_player(Player& player, int points, int reason);
  bool _is_final_round() const;
  void _finish_round(int winner, std::string_view string_id);
  void _cancel_round_task();
  void _begin_next_round();
  void _drain_round_reset(double now);
  void _reset_round_state();
  void _restore_gameplay_music();

  bool round_task_pending() const { return _round_task != 0; }
  std::size_t round_reset_queue_size() const { return _reset_queue.size(); }

 private:
  void _round_intermission_task();
  void _set_high_minimap_visibility(const Player& player, bool visible, Connection* connection = nullptr);
  void _return_everyone_to_survivors();
  void _settle_undelivered_deaths();
  std::shared_ptr<Player> _roster_entry(const Player& player) const;
  ClassSelection _zombie_selection() const;

  DeadlineTimers::Handle _round_task = 0;
  std::optional<int> _round_winner;
  std::deque<std::weak_ptr<Player>> _reset_queue;
  // Patients zero whose first zombie life gets the short protection window.
  std::map<int, std::weak_ptr<Player>> _pending_protection;
  // Survivors who died during the outbreak and wait in the body until the
  // mode phase turns them: no respawn may bring them back as survivors
  // first. The value is the death's monotonic time.
  std::map<const Player*, double> _awaiting_infection;
};

}  // namespace tf
