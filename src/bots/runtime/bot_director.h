#pragma once

// The one owner of the server's bots, on the gameplay thread. It joins bots
// as ordinary players through the same boundaries as a joining human, keeps
// their number, stamps everything it sends to the bot worker with epochs
// (map, mode, terrain version, frame id, bot generation) so that stale worker
// output is recognised and dropped, feeds committed terrain changes to the
// worker and publishes a map snapshot for every new map. It does no file or
// process I/O of its own: the worker host owns those.

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/log_limit.h"
#include "bots/profiles/bot_banter.h"
#include "bots/profiles/bot_random.h"
#include "bots/profiles/profile_factory.h"
#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "bots/records/perception_records.h"
#include "bots/runtime/bot_aim_motor.h"
#include "bots/runtime/bot_movement_motor.h"
#include "bots/runtime/bot_steering.h"
#include "bots/runtime/live_map_snapshot.h"
#include "bots/runtime/worker_host.h"
#include "world/terrain_ledger.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
class WorldManager;
class BotActionGateway;
class BotPerception;
class BotSoakMonitor;
struct BotConfig;

// One diagnostic row of /bots debug.
struct BotDebugRow {
  int id = 0;
  std::string name;
  std::string action = "idle";
  std::string affordance = "walk";
  std::optional<std::string> goal;
  std::string path;
  std::string role = "idle";
};

// The team argument of add_bot that leaves the choice to the director.
inline constexpr int BOT_TEAM_ANY = -1;


// The director's controller of one live bot, kept under its player id.
struct RuntimeBot {
  std::shared_ptr<Player> player;
  std::int64_t generation = 0;
  bots::BotProfile profile;
  BotAimMotor motor;
  bots::BotRandom rng;
  std::optional<bots::BotIntent> intent;
  std::int64_t last_intent_frame = -1;
  double last_motor_at = 0.0;
  bool motor_ran = false;
  double next_perception_at = 0.0;
  int class_lives_remaining = 3;
  bool was_alive = true;
  std::int64_t lock_player_id = -1;
  std::int64_t lock_generation = 0;
  double lock_confirmed_at = 0.0;
  double lock_started_at = 0.0;
  // The movement motor (bot_movement_motor.cpp) and the live-map steering
  // (bot_steering.cpp).
  std::optional<MovementKeys> movement_input;
  PlanarVector key_residual;
  int walk_drop_allowance = 1;
  std::int64_t last_jump_frame = -1;
  long long jump_until_loop = -1;
  long long jump_rearm_loop = -1;
  double water_landed_at = -std::numeric_limits<double>::infinity();
  std::optional<double> buried_since;
  std::optional<PlanarVector> buried_anchor;
  std::optional<bots::WaypointProbeKey> waypoint_probe_key;
  bool waypoint_probe_result = false;
  std::optional<bots::SteeringCacheKey> steering_cache_key;
  bots::Vector3 steering_cache_direction;
  std::optional<bots::Vector3> steering_cache_position;
  double steering_cache_until = 0.0;


  // The latched action (bot_action_latch.cpp); compared by identity, so a
  // re-latched equal request is a new one.
  std::shared_ptr<const bots::BotAction> pending_action;
  std::int64_t pending_action_life_id = -1;
  std::optional<bots::Vector3> pending_action_look;
  bool pending_action_visible = false;
  double pending_action_deadline = 0.0;
  bots::BotIntentPriority pending_action_priority = bots::BotIntentPriority::ROUTINE;
  bool pending_action_secondary = false;
  bool pending_action_zoom = false;
  double next_fire_at = 0.0;
  double next_wall_probe_at = 0.0;
  bool wall_probe_clear = true;
  int burst_remaining = 0;
  // The action buttons last written to the player.
  bool action_primary = false;
  bool action_secondary = false;
  bool action_zoom = false;
  bool action_hover = false;
  long long action_primary_until_loop = -1;
  bots::BotActionKind action_primary_kind = bots::BotActionKind::NONE;
  // The outcome of the last action, reported back in the bot's own snapshot.
  std::int64_t last_action_frame = -1;
  std::string feedback_action_kind;
  bool feedback_action_accepted = true;
  std::optional<bots::Vector3> feedback_action_position;
  std::int64_t feedback_action_frame = -1;
  double feedback_action_at = 0.0;
  std::int64_t feedback_request_id = 0;
  std::string feedback_reason;
  bool feedback_task_accepted = true;
  double feedback_task_at = 0.0;
  // Water contact seen by the physics step; the snapshot reports wading until then.
  double wade_observed_until = 0.0;
  // (life id, request id) -> answer, oldest first, at most COMMITTED_REQUEST_LIMIT.
  std::deque<std::pair<std::pair<std::int64_t, std::int64_t>, bool>> committed_requests;
  std::int64_t committed_request_life = -1;
  std::int64_t committed_request_high_water = 0;
};

// One converged action waiting for the fixed step's commit.
struct QueuedBotAction {
  int player_id = 0;
  std::int64_t generation = 0;
  std::shared_ptr<const bots::BotAction> action;
  double queued_at = 0.0;
};

class BotDirector {
 public:
  static constexpr int MAX_BOT_NAME_BYTES = 15;
  static constexpr int INTENTS_PER_TICK = 12;
  static constexpr double POPULATION_INTERVAL_SECONDS = 1.0;
  static constexpr int DEBUG_ROW_LIMIT = 32;
  static constexpr double BANTER_BUSY_SECONDS = 3.0;
  static constexpr double START_LINES_DELAY_SECONDS = 10.0;
  // Each bot's motor runs in one of this many ticks: the one whose phase
  // equals its player id modulo the count.
  static constexpr int MOTOR_PHASES = 6;
  static constexpr double MAX_MOTOR_INTERVAL_SECONDS = 0.25;

  // Builds everything and starts nothing. Without a supervisor one is built
  // from the settings: the process host for `worker` "process", else the
  // thread host.
  explicit BotDirector(TumbleforgeServer& server, std::unique_ptr<bots::WorkerHost> supervisor = nullptr);
  virtual ~BotDirector();
  BotDirector(const BotDirector&) = delete;
  BotDirector& operator=(const BotDirector&) = delete;

  // ------------------------------------------------------------ life cycle
  // Starts the worker with a map snapshot and joins the initial bots
  // (without a count: `fill_target` when backfilling, else `max_bots`).
  void start(std::optional<int> initial_count = std::nullopt);
  // Retires every bot, drops the terrain feed and stops the worker.
  void close();
  // The server's stop is coming: from now until the close the worker host
  // starts no worker and takes no map.
  void stop_asked();
  // Remembers how many bots there are and retires them all (no leave hook).
  void prepare_for_game_transition();
  // After a new mode (and maybe a new map) runs: rebinds the terrain feed,
  // refreshes the epochs and rejoins the remembered number of fresh bots.
  void rebind_after_match_transition();
  // After a same-map restart: a new mode epoch, the worker's queued work of
  // the old game dropped, fresh bots.
  void reset_after_round_restart();

  // ------------------------------------------------------------ per tick
  void update(double dt);
  // Commits at most `limit` converged bot actions; answers how many.
  int drain_actions(int limit = 1);
  // After a player's physics step: the water lease and the landing of a bot.
  void observe_player_physics(Player& player, double now);
  // A death that is not a team or class change; `killer` is the victim
  // when nobody killed it. Feeds the kill banter.
  void on_player_killed(Player& victim, Player& killer, int kill_type);
  // "start" or "end" banter lines, `delay` seconds from now.
  void on_match_phase(std::string_view kind, double delay = 0.0);

  // ------------------------------------------------------------ population
  // Joins one bot; nullptr when it cannot join (cap, no id, no such team).
  virtual Player* add_bot(int team = BOT_TEAM_ANY, std::string_view name = {},
                          std::optional<int> class_id = std::nullopt, std::string_view difficulty = {});
  // Retires one of the director's bots; unforced, a bot that is unsafe to
  // retire stays. `notify_mode` runs the mode's leave hook.
  virtual bool remove_bot(Player& bot, bool force = false, bool notify_mode = true);
  // Retires one bot (the safest, dead, lowest ranked and lowest id first)
  // so that a joining human gets its id; false only without bots.
  bool make_room_for_human();
  // A game transition is under way: the roster waits to rejoin the new game.
  bool transition_under_way() const { return _reconnect_count.has_value(); }
  // The bots there are, with those waiting to join the new game.
  int roster_size() const;
  // A bot asked for during a transition joins the new game with the roster
  // that rejoins it (joined now, it would stand in the retiring game and be
  // carried over without the new one's join); answers how many of `count`
  // will, within max_bots.
  int join_after_transition(int count, int team = BOT_TEAM_ANY);
  bool _safe_to_retire(const Player& bot) const;
  int _mode_retire_rank(const Player& bot) const;
  void _maintain_population(double now);
  int _balanced_team() const;
  bool _runtime_is_live(const RuntimeBot& runtime) const;
  void _retire_orphaned_runtimes();
  void _announce_bot_left(int player_id);

  // ------------------------------------------------------------ motors (bot_movement_motor.cpp)
  // One motor pass of the live bots whose id matches this tick's phase, in
  // join order; advances the phase.
  void _run_motors(double now, double dt);
  // A bot's motor interval: `dt` x MOTOR_PHASES the first time, else the
  // time since its last pass within dt..MAX_MOTOR_INTERVAL_SECONDS.
  static double _motor_interval(const RuntimeBot& runtime, double now, double dt);
  // On the edge from alive to dead, counts a life of the bot's class and
  // every few lives stages a new class for its next spawn.
  void _update_class_lifetime(RuntimeBot& runtime);
  // One motor pass of one bot; `dt` is the time since its last pass.
  void _apply_motor(RuntimeBot& runtime, double now, double dt);
  void _set_movement_state(RuntimeBot& runtime, const MovementKeys& keys);
  void _brake_completed_water_movement(RuntimeBot& runtime, double now);
  void _recover_buried_bot(RuntimeBot& runtime, double now);
  bool _completed_water_movement(const RuntimeBot& runtime) const;
  // The cells just ahead of the team's walking bots, but `exclude_owner`'s:
  // construction keeps them free.
  std::set<bots::VoxelCoordinate> friendly_path_cells(int team, int exclude_owner = -1) const;

  // ------------------------------------------------------------ live-map steering (bot_steering.cpp)
  // The heading to walk now: the requested one, one steered around an
  // obstacle, or zero.
  bots::Vector3 _live_movement_direction(RuntimeBot& runtime, const bots::Vector3& direction,
                                         bots::MovementAffordance affordance = bots::MovementAffordance::WALK,
                                         std::optional<double> now = std::nullopt);
  // Whether one step along the heading is walkable on the live map.
  bool _waypoint_is_live(RuntimeBot& runtime, const bots::Vector3& direction,
                         bots::MovementAffordance affordance = bots::MovementAffordance::WALK);

  // ------------------------------------------------------------ diagnostics
  bots::WorkerStatus status() const;
  std::vector<BotDebugRow> debug_snapshot(std::string_view name = {}) const;
  // The next update runs a population pass.
  void request_population_refresh() { _next_population_at = 0.0; }
  // One timed section of the bot work, in milliseconds: into the metrics and
  // the tick scheduler's health line. "bots_intents", "bots_perception" and
  // "bots_motors" time parts of update() (the scheduler's "bots" phase);
  // "bots_gateway" times the gateway executing one committed action, inside
  // drain_actions() (the "bot_actions" phase), once per action.
  void _record_section(std::string_view name, double ms);
  // With `debug_visualization` on, every accepted intent feeds the soak
  // monitor, whose findings are logged at the end of each round.
  const BotSoakMonitor* soak_monitor() const { return soak_monitor_.get(); }

  // ------------------------------------------------------------ epochs, terrain and the map
  void _refresh_epochs(bool force = false);
  std::string _mode_id() const;
  void _bind_world_mutations();
  void _unbind_world_mutations();
  void _on_world_mutation(int x, int y, int z, bool solid, std::uint32_t color,
                          std::uint64_t topology_version);
  void _on_static_light(int x, int y, int z, std::uint32_t color);
  // The header of the worker's snapshot (epochs, mode, map name and folder,
  // construct geometry) with what the live map needs (gameplay thread, cheap).
  bots::LiveMapCapture _capture_live_map();
  // A snapshot of the live map, built at once: the file plus every cell
  // edited since the map loaded.
  bots::MapSnapshot _make_map_snapshot();
  // Hands the worker the live map: its first start, a new map or a rebase.
  // An edited map is built on a thread of its own, one build at a time (one
  // asked for while another runs starts when that one ends); until it is
  // handed over the terrain feed is held back, so that no change reaches the
  // worker before the snapshot it follows. Every capture carries the
  // restored map lights.
  void _publish_live_map();
  // Hands over a finished background snapshot (or one the worker host could
  // not take at the last try) and sends the changes held for it, at most
  // HELD_CHANGES_PER_TICK a call; called by every update.
  void _poll_live_map();
  // Whether a background snapshot is still being built.
  bool _live_map_pending() const { return live_map_build_ != nullptr; }
  // Waits for the background snapshots and hands them over with every held
  // change; for tests.
  void _finish_live_map();
  // Waits for the background snapshot under way, if any, to be built; hands
  // nothing over. For tests.
  void _await_live_map_build() const;
  // Runs on every snapshot build's thread before it builds; for tests that
  // hold builds up.
  std::function<void()> live_map_build_hook;
  // Runs on the construct loader's thread before it reads the models; for
  // tests that hold the loader up.
  std::function<void()> geometry_load_hook;
  // Changes held for a snapshot that are handed to the worker per update.
  static constexpr std::size_t HELD_CHANGES_PER_TICK = 2048;
  // Hand-overs of a snapshot that the worker host refused (a thread that
  // could not start, a host still shutting down); the snapshot is tried
  // again at the next update.
  std::int64_t failed_map_hand_overs = 0;
  // Accepts the worker's intents that still match their bot, life, map,
  // mode and terrain; at most INTENTS_PER_TICK per call.
  void _drain_intents(double now);

  // ------------------------------------------------------------ aim and gaze (bot_aim_motor.cpp)
  // Turns toward a world point and applies the orientation to the player.
  void _update_aim(RuntimeBot& runtime, const bots::Vector3& target, double dt, double noise_factor = 1.0,
                   std::string_view purpose = bots::AIM_COMBAT);
  void _hold_aim(RuntimeBot& runtime);
  void _update_purposeful_gaze(RuntimeBot& runtime, double yaw, double pitch, double dt,
                               std::string_view purpose);
  // The live locked player while the lease holds; nullptr otherwise.
  Player* _lock_target(const RuntimeBot& runtime, const bots::LookIntent& look, double now) const;
  // (aim point, settle 0..1).
  std::pair<bots::Vector3, double> _live_aim_point(const RuntimeBot& runtime, const bots::LookIntent& look,
                                                   double now) const;
  // Chooses the aim point and purpose of a motor pass and runs the aim motor.
  // `travel_direction` is the movement motor's heading; the intent's by default.
  void _aim_for_intent(RuntimeBot& runtime, double now, double dt,
                       std::optional<bots::Vector3> travel_direction = std::nullopt);
  // The muzzle climb of one accepted shot.
  void _apply_recoil(RuntimeBot& runtime);

  // ------------------------------------------------------------ action latch (bot_action_latch.cpp)
  static constexpr std::size_t COMMITTED_REQUEST_LIMIT = 64;
  static constexpr int FIRE_LANE_PROBES_PER_TICK = 4;
  void _latch_action(RuntimeBot& runtime, const bots::BotIntent& intent);
  void _clear_pending_action(RuntimeBot& runtime);
  std::optional<bots::Vector3> _pending_look_goal(const RuntimeBot& runtime) const;
  void _try_pending_action(RuntimeBot& runtime, double now);
  void _execute_pending(RuntimeBot& runtime, const std::shared_ptr<const bots::BotAction>& action,
                        double now);
  void _commit_pending_action(RuntimeBot& runtime, const std::shared_ptr<const bots::BotAction>& action,
                              double now);
  bool _execute_task_action(RuntimeBot& runtime, const bots::BotAction& action);
  void _record_action_result(RuntimeBot& runtime, const bots::BotAction& action, bool accepted, double now);
  bool _enforce_weapon_capability(RuntimeBot& runtime);
  void _set_action_state(RuntimeBot& runtime, bool primary, bool secondary, bool zoom, bool hover);
  // Releases the primary button an accepted action pressed once its hold has run out.
  void _release_primary_hold(RuntimeBot& runtime);
  double _facing_threshold(const RuntimeBot& runtime, const bots::BotAction& action, double distance) const;
  bool _breach_ray_hits_target(const RuntimeBot& runtime, const bots::BotAction& action) const;
  bool _fire_lane_clear(RuntimeBot& runtime, const bots::Vector3& delta, double distance, double now);
  // Takes the bot's entry out of the commit queue.
  void _drop_queued_action(int player_id);
  void _clear_local_timeline();
  // Whether the construct geometry has come back from its loading thread.
  bool prefab_geometry_ready() const;
  // Ready, with at least one construct model in it.
  bool prefab_geometry_loaded() const;
  // A player's generation as frames report it, without registering a new
  // human: -1 for a human object no frame has shown yet.
  std::int64_t _player_generation_readonly(const Player& player) const;

  // ------------------------------------------------------------ state
  TumbleforgeServer& server;
  std::unique_ptr<bots::WorkerHost> supervisor;
  std::unique_ptr<BotActionGateway> gateway;
  // Perception frames, their shared snapshots and the objectives (bot_perception.h).
  std::unique_ptr<BotPerception> perception;
  bots::ProfileFactory profile_factory;
  bots::BotBanter banter;
  bots::BotRandom _rng;
  // In join order; read by the team balance, /bots and the start log.
  std::vector<std::shared_ptr<Player>> bots;
  std::map<int, RuntimeBot> _runtime;
  // The last bot generation handed out per player id; never cleared.
  std::map<int, std::int64_t> _generation_counter;
  std::int64_t _frame_id = 0;
  std::int64_t _map_epoch = 0;
  std::int64_t _mode_epoch = 0;
  std::int64_t _topology_version = 0;
  std::int64_t _games_since_deep_reset = 0;
  std::int64_t _clean_slate_resets = 0;
  // Set while a game transition is under way: the number of bots to rejoin.
  std::optional<int> _reconnect_count;
  // Teams of the bots asked for during the transition, in request order.
  std::vector<int> _joins_after_transition;
  std::int64_t terrain_recoveries = 0;
  // At most one entry per bot, oldest first.
  std::deque<QueuedBotAction> _pending_gateway_actions;
  int _wall_probes_this_tick = 0;
  // Steering probes run in this tick's motor pass; the update resets it.
  int _movement_probes_this_tick = 0;
  // The id residue (mod MOTOR_PHASES) whose motors run in the next motor step.
  int _motor_phase = 0;
  double _next_population_at = 0.0;
  bool _started = false;

 private:
  struct Anchor;
  struct MapSignature;
  struct GeometryLoad;

  const BotConfig& settings() const;
  double now() const;
  void _reconnect_roster();
  void _record_game_boundary();
  void _release_banter(double now);
  void start_geometry_load();
  void join_until(int count);
  int choose_class(int team, const bots::BotProfile& profile);

  // Read once at construction.
  std::int64_t seed_;
  std::string name_prefix_;
  std::shared_ptr<Anchor> anchor_;
  std::unique_ptr<MapSignature> map_signature_;
  std::optional<std::uint64_t> mode_signature_;
  std::optional<int> mutation_subscription_;
  // Counts up whenever the subscription changes; a listener forwards only
  // while it belongs to the current one.
  std::uint64_t subscription_serial_ = 0;
  WorldManager* mutation_world_ = nullptr;
  std::shared_ptr<GeometryLoad> geometry_;

  // The worker host has been started (and not closed since).
  bool worker_started_ = false;
  // The server's stop is coming (until the close).
  bool stop_asked_ = false;
  // Whether the last map captured for the worker carried the construct
  // geometry, which loads on a thread of its own after the start.
  bool geometry_in_map_ = false;
  // The background snapshot being built, and whether it is out of date (a
  // new map or a rebase came while it ran): then its result is dropped and
  // a fresh capture taken when it ends.
  std::unique_ptr<bots::LiveMapSnapshotBuild> live_map_build_;
  bool live_map_stale_ = false;
  // Terrain changes held while a snapshot is built and until they are sent
  // after it: one entry per cell not yet sent, in the order cells first
  // changed; those before held_next_ are sent.
  struct HeldChange {
    bots::VoxelChange change;
    std::int64_t map_epoch = 0;
    std::int64_t topology_version = 0;
  };
  std::vector<HeldChange> held_changes_;
  CellKeyMap held_index_;
  std::size_t held_next_ = 0;
  void _start_live_map_build(std::shared_ptr<const void> discard);
  void _drop_held_changes();
  void _send_held_changes(std::size_t limit);
  void _send_world_change(const bots::VoxelChange& change);
  void _observe_soak(const RuntimeBot& runtime, double now);
  void _report_soak();
  std::unique_ptr<BotSoakMonitor> soak_monitor_;
  // Hands `snapshot` to the worker host, or keeps it for the next update
  // when the host cannot take it yet.
  void _deliver_map(std::shared_ptr<const bots::MapSnapshot> snapshot);
  // Tries the kept snapshot once; true when nothing is left to hand over.
  bool _hand_over_map();
  // The director closes: no snapshot it is building is handed over.
  void _leave_live_map();
  // A snapshot finished but not yet taken by the worker host; the terrain
  // feed is held while it waits. Out of date at the next capture, which
  // frees it on the build's thread.
  std::shared_ptr<const bots::MapSnapshot> undelivered_map_;
  static constexpr double HAND_OVER_LOG_INTERVAL_SECONDS = 10.0;
  LogLimiter<int> hand_over_log_{HAND_OVER_LOG_INTERVAL_SECONDS};
};

// The name plugins know the director by.
using BotManager = BotDirector;

}  // namespace tf
