#pragma once

// The base of every game mode. The server holds one mode object for the
// running match and drives it in two ways: direct calls (start, shutdown,
// joins, departures, spawn resolution, the world reveal) and queued mode
// events, which the tick's mode phase hands to deliver_event one tick after
// synchronous game code queued them, before the plugins see them.
//
// The base keeps the round clock with its countdown cues, the generic kill
// score and death penalties, the announcement helpers, the end of the round
// by score or time and the end-of-round sequence, which runs as a task that
// the mode phase advances every tick on the server's clocks.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
struct ModeEvent;
struct ClassSelection;
struct InitialInfoContent;
struct StateDataContent;

class BaseMode {
 public:
  struct CountdownCue {
    double threshold;  // seconds remaining
    std::string_view string_id;
    std::string_view parameter;  // empty: none
  };
  static constexpr std::array<CountdownCue, 5> COUNTDOWN_CUES = {{
      {300.0, "COUNTDOWN_MINUTES", "5"},
      {120.0, "COUNTDOWN_MINUTES", "2"},
      {60.0, "ONE_MINUTE_LEFT", ""},
      {30.0, "COUNTDOWN_SECONDS", "30"},
      {10.0, "COUNTDOWN_SECONDS", "10"},
  }};
  // The last seconds, announced one by one as "COUNTDOWN_FROM_TEN".
  static constexpr int FINAL_COUNTDOWN_FROM = 9;
  // A cue crossed longer ago than this (a late join, a clock set below it) stays silent.
  static constexpr double COUNTDOWN_CUE_GRACE_SECONDS = 5.0;
  static constexpr double SCORES_SCREEN_SECONDS = 12.0;
  static constexpr double END_SCREEN_SECONDS_MAX = 120.0;
  static constexpr double TIME_AFTER_WIN_BEFORE_SCORES = 5.0;
  static constexpr double MAP_VOTE_LEAD_SECONDS = 10.0;
  // The game's player-interaction expiry, shared with assists.
  static constexpr double TEAMPLAY_WINDOW_SECONDS = 5.0;

  static constexpr int GENERIC_KILL_SCORE = 100;
  static constexpr int GENERIC_SPECIAL_KILL_SCORE = 150;  // headshot or melee
  static constexpr int GENERIC_BONUS_SCORE = 50;          // revenge, payback and team-play events
  static constexpr int GENERIC_PENALTY = -100;            // suicide or team kill

  BaseMode(TumbleforgeServer& server, std::string name = "Base Mode");
  virtual ~BaseMode();
  BaseMode(const BaseMode&) = delete;
  BaseMode& operator=(const BaseMode&) = delete;

  // ---------------------------------------------------------------- attributes (a mode class sets them)
  TumbleforgeServer& server;
  // Different for every mode object of the process, even when a new one
  // takes the memory of an old one: the bot runtime tells games apart by it.
  const std::uint64_t instance_serial;
  std::string name;
  // The retail short code; none for modes without one, whose readers fall
  // back to the configured mode code.
  std::optional<std::string> mode_code;
  // "grave", or "classic_corpse" for classic corpses.
  std::string death_representation = "grave";
  int score_limit = 10;     // 0 or less: none
  double time_limit = 0.0;  // seconds; 0 or less: no clock
  bool generic_scoring_enabled = true;
  std::set<int> SELF_INFLICTED_WORLD_KILL_TYPES;
  std::set<int> OBJECTIVE_KILL_TYPES;
  bool GENERIC_TEAMPLAY_AWARDS = false;
  bool escape_watch_enabled = true;
  bool smart_spawns = true;
  bool grief_exempt = false;
  bool auto_balance_enabled = true;
  // Players whose role the team balance must not disturb: the protected VIPs,
  // infection's first carriers and the last one standing.
  std::set<int> vip_ids;
  std::set<int> patient_zero_ids;
  std::optional<int> last_survivor_id;
  bool shoot_with_intel = false;
  std::vector<std::string> stock_maps;

  // ---------------------------------------------------------------- round state
  bool started = false;
  bool ended = false;
  bool retiring = false;
  double start_time = 0.0;  // wall-clock seconds
  double elapsed_time = 0.0;
  bool _timeout_music_played = false;
  std::set<double> _countdown_fired;
  double _countdown_last_remaining = std::numeric_limits<double>::infinity();
  // Set once the clock ran out: the queued events still owed before the end.
  std::optional<long long> _timeout_events_remaining;
  bool _end_sequence_running = false;

  // The end-of-round sequence: one step function the mode phase calls every
  // tick, with its waits on the monotonic clock.
  // The change to a voted map, run by the match transition service; the
  // end task waits for its result.
  struct VotedMapChange;
  struct EndTask {
    enum class Stage { awards, map_vote, dwell, voted_map, done };
    Stage stage = Stage::awards;
    std::optional<int> winner;
    double wake_at = 0.0;
    std::shared_ptr<VotedMapChange> voted_map_change;
  };
  std::optional<EndTask> _end_task;

  // ---------------------------------------------------------------- life cycle
  virtual void on_mode_start();
  virtual void on_mode_end(std::optional<int> winner);
  // Cancels a pending end task (not one that is finished or is the caller); sends nothing.
  virtual void cancel_end_sequence();
  void begin_retirement(bool end_round = true);
  // Retires without any victory presentation.
  virtual void deactivate();
  virtual void on_tick(long long loop_count);
  // The round clock of one tick: the escape watch pass, the timeout music,
  // the countdown cues, the map-vote lead when `open_map_vote`, and the
  // time-out end once the events queued at the expiry were delivered.
  void _advance_match_clock(bool open_map_vote);
  // Advances the end task; the mode phase calls it after on_tick.
  void advance_end_sequence();
  // The same-map restart of the whole match.
  void _restart_round();

  // ---------------------------------------------------------------- hooks
  virtual void on_player_join(Player& player);
  virtual void on_player_leave(Player& player);
  virtual void on_player_spawn(Player& player);
  // Queued only for cross-team kills; pays the generic kill score.
  virtual void on_player_kill(Player* killer, Player* victim, int kill_type);
  // Queued for every death before its kill event; the generic penalty.
  virtual void on_player_death(Player* player, Player* killer, int kill_type);
  virtual void on_player_team_change(Player& player, int old_team, int new_team);
  virtual void on_blocks_destroyed(Player* player, const std::vector<voxel::Cell>& positions, bool mined);
  // False: the mode does not take this event (only the plugins get it).
  virtual bool on_blocks_built(Player* player, const std::vector<voxel::Cell>& positions);
  // Runs the hook named by the event; false when the mode has none.
  virtual bool deliver_event(const ModeEvent& event);

  // The round state a joiner needs; modes call the base first.
  virtual void reveal_to(Connection& connection);
  void reveal_round_state_to(Connection& connection);
  // A game-ending track for a joiner on the end screen or in the last
  // minute; none, and the caller plays the bed.
  virtual std::optional<std::string> join_music_track();
  virtual bool mode_marks_player(const Player&) { return false; }
  virtual bool escape_watch_objective_player(const Player&) { return false; }
  virtual bool objective_presence_eligible(const Player& player);
  virtual bool bot_retire_safe(const Player&) { return true; }
  virtual int bot_retire_rank(const Player&) { return 0; }
  // Whether the player still owns its compact id: ids are reused at once,
  // and a queued event must never pay or name a newcomer.
  bool _owns_slot(const Player* player) const;

  // ---------------------------------------------------------------- generic scoring
  int award_generic_kill_score(Player* killer, Player* victim, int kill_type);
  int apply_generic_death_penalty(Player* player, Player* killer, int kill_type);
  bool award_objective_event(Player* player, int amount, int reason, std::optional<int> award = std::nullopt);
  bool _generic_scoring_blocked(std::initializer_list<const Player*> players, int kill_type) const;
  int _award_teamplay_kill_events(Player& killer, Player& victim);
  void _add_generic_score(Player& player, int amount, int reason);

  // ---------------------------------------------------------------- announcements
  // The broadcast and one-connection forms throw std::invalid_argument for a
  // refused text; the others log it at debug level and send nothing.
  void broadcast_localised_message(std::string_view string_id,
                                   const std::vector<std::string>& parameters = {},
                                   bool localise_parameters = false, bool override_previous = false);
  void announce_localised(std::string_view string_id, const std::vector<std::string>& parameters = {},
                          bool localise_parameters = false, bool override_previous = false);
  void announce_localised_to_team(int team, std::string_view string_id,
                                  const std::vector<std::string>& parameters = {},
                                  const Player* exclude = nullptr, bool localise_parameters = false,
                                  bool override_previous = false);
  void announce_localised_to_player(Player& player, std::string_view string_id,
                                    const std::vector<std::string>& parameters = {},
                                    bool localise_parameters = false, bool override_previous = false);
  void send_localised_message_to(Connection& connection, std::string_view string_id,
                                 const std::vector<std::string>& parameters = {},
                                 bool localise_parameters = false, bool override_previous = false);
  void broadcast_message(std::string_view message);
  virtual std::optional<std::string> start_cue_for(const Player* player);
  bool send_start_cue_to(Connection& connection, const Player* player = nullptr);
  void broadcast_start_cue();

  // ---------------------------------------------------------------- countdown and ends
  void _announce_countdown(double remaining);
  void _end_by_score(int winner);
  virtual void _end_by_time();
  // Ends the match for the team with the larger standing, or drawn when equal.
  void _end_by_standing(double first, double second);
  int _team_score(int team_id) const;
  virtual int end_message_id(std::optional<int> winner);
  void _run_end_sequence(std::optional<int> winner);
  void _recover_failed_end_sequence();
  // A sub-round mode whose own intermission reset failed: the in-place
  // restart, and if even that fails, the ordinary end of the match.
  void _recover_failed_round_restart(std::optional<int> winner);
  // The configured end-screen dwell, clamped to 0..120 seconds.
  double _end_screen_seconds() const;

  // ---------------------------------------------------------------- optional hooks
  // Asked by the damage, death, join, respawn, class, team, handshake and
  // pickup paths; nothing (or false) means the mode does not offer the hook
  // and the caller's default applies.
  //
  // A few hooks change behaviour by being offered at all, whatever they
  // answer. A mode that overrides one of them also sets its flag here, and
  // callers read the flag, never the type of the mode.
  struct OfferedHooks {
    // Turns off join-time balancing and the balance refusal of team switches.
    bool prepare_join_team = false;
    // Its answer takes the place of the mode data's class list in the class picker.
    bool allows_class_selection = false;
    // Forces a full map transfer (never the changed-columns form).
    bool send_pre_validation_map_data = false;
  };
  OfferedHooks offered_hooks;

  virtual std::optional<double> modify_incoming_damage(Player&, double, Player*, int) { return std::nullopt; }
  virtual std::optional<int> death_kill_type_for(Player&, Player*, int) { return std::nullopt; }
  virtual std::optional<double> respawn_time_for(Player&) { return std::nullopt; }
  virtual std::optional<bool> can_player_respawn(Player&) { return std::nullopt; }
  // With `smart_spawns` the threat-scored team spawn; nothing lets the
  // caller take the world's spawn point for the player's team.
  virtual std::optional<std::array<double, 3>> get_spawn_point(Player& player);
  virtual std::optional<std::array<double, 3>> get_spawn_orientation(Player&) { return std::nullopt; }
  virtual void prepare_player_spawn(Player&) {}
  virtual std::optional<int> prepare_join_team(int) { return std::nullopt; }
  virtual std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection);
  virtual std::optional<ClassSelection> prepare_bot_selection(int team, const ClassSelection& selection,
                                                              int player_id);
  virtual std::optional<bool> allows_class_selection(Player&, const ClassSelection&) { return std::nullopt; }
  virtual std::optional<bool> allows_equipped_tool(const Player&, int) { return std::nullopt; }
  virtual std::optional<bool> allows_team_change(Player&, int) { return std::nullopt; }
  // Packet editors: every InitialInfo after the builder filled it, then the
  // one copy for a connection just before it is sent.
  virtual void configure_initial_info(InitialInfoContent&) {}
  virtual void configure_initial_info_for(Connection&, InitialInfoContent&) {}
  // Every StateData after the builder filled it, before the class filter;
  // also a probe whose team locks tell which team the client shows locked.
  virtual void configure_state_data(StateDataContent&) {}
  // The score limit StateData shows, for a mode that keeps its own.
  virtual std::optional<int> state_data_score_limit() const { return std::nullopt; }
  virtual void send_post_state_data(Connection&) {}
  // Offered together with `offered_hooks.send_pre_validation_map_data`.
  virtual void send_pre_validation_map_data(Connection&) {}
  virtual std::optional<double> countdown_seconds_remaining(double) { return std::nullopt; }
  virtual std::optional<bool> handle_drop_pickup(Player&, const std::array<double, 3>&,
                                                 const std::array<double, 3>&) {
    return std::nullopt;
  }
  // The map-creator mode: who owns the editor, and where the project title a
  // local map-creator client hands over goes (the mode bounds what it keeps).
  virtual bool is_host(Player&) { return false; }
  virtual void set_ugc_title(Player&, std::string_view) {}
  // The map-creator mode's voxel capacity: false once the editor's map is full.
  virtual std::optional<bool> has_block_space() const { return std::nullopt; }
  // One cell the editor's paintbrush painted by hand: the mode's paint cue.
  virtual bool on_single_paint(Player&, int, int, int) { return false; }

 protected:
  // The end task's current step; answers whether it moved on.
  bool _step_end_task(EndTask& task);
  void _start_end_task(std::optional<int> winner);
  // Hands the voted map to the match transition service; false when it cannot take it.
  bool _start_voted_map_change(EndTask& task, const std::string& map_name);
  // The same-map restart at the end of a round, through the match transition
  // service when there is one; throws with its message when refused.
  void _restart_after_end_screen();
  std::string team_name(int team_id) const;

 private:
  bool _stepping_end_task = false;
  bool _end_task_cancelled = false;
};

}  // namespace tf
