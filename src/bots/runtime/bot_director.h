#pragma once

// The one owner of the server's bots, on the gameplay thread. It joins bots
// as ordinary players through the same boundaries as a joining human, keeps
// their number, stamps everything it sends to the bot worker with epochs
// (map, mode, terrain version, frame id, bot generation) so that stale worker
// output is recognised and dropped, feeds committed terrain changes to the
// worker and publishes a map snapshot for every new map. It does no file or
// process I/O of its own: the worker host owns those.

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bots/profiles/bot_banter.h"
#include "bots/profiles/bot_random.h"
#include "bots/profiles/profile_factory.h"
#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "bots/records/perception_records.h"
#include "bots/runtime/bot_movement_motor.h"
#include "bots/runtime/bot_steering.h"
#include "bots/runtime/worker_host.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
class WorldManager;
class BotActionGateway;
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

// The aim state of a bot's controller; the aim and gaze motor drives it.
struct BotAimMotor {
  double yaw = 0.0;
  double yaw_noise = 0.0;
};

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
  double wade_observed_until = 0.0;
  double water_landed_at = -std::numeric_limits<double>::infinity();
  std::optional<double> buried_since;
  std::optional<PlanarVector> buried_anchor;
  std::optional<bots::WaypointProbeKey> waypoint_probe_key;
  bool waypoint_probe_result = false;
  std::optional<bots::SteeringCacheKey> steering_cache_key;
  bots::Vector3 steering_cache_direction;
  std::optional<bots::Vector3> steering_cache_position;
  double steering_cache_until = 0.0;
  // The action latch and buttons the motor pass drives.
  std::int64_t last_action_frame = -1;
  std::optional<bots::BotAction> pending_action;
  std::int64_t pending_action_life_id = -1;
  double pending_action_deadline = 0.0;
  bool pending_action_secondary = false;
  bool pending_action_zoom = false;
  bool action_primary = false;
  bool action_secondary = false;
  bool action_zoom = false;
  bool action_hover = false;
  long long action_primary_until_loop = -1;
};

class BotDirector {
 public:
  static constexpr int MAX_BOT_NAME_BYTES = 15;
  static constexpr int INTENTS_PER_TICK = 12;
  static constexpr double POPULATION_INTERVAL_SECONDS = 1.0;
  static constexpr int DEBUG_ROW_LIMIT = 32;
  static constexpr double BANTER_BUSY_SECONDS = 3.0;
  static constexpr double START_LINES_DELAY_SECONDS = 10.0;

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
  // The action latch comes with the bots' actions; until then nothing is queued.
  int drain_actions(int limit);
  // After a player's physics step: the water lease and the landing of a bot.
  void observe_player_physics(Player& player, double now);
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
  bool _safe_to_retire(const Player& bot) const;
  int _mode_retire_rank(const Player& bot) const;
  void _maintain_population(double now);
  int _balanced_team() const;
  bool _runtime_is_live(const RuntimeBot& runtime) const;
  void _retire_orphaned_runtimes();
  void _announce_bot_left(int player_id);

  // ------------------------------------------------------------ motors (bot_movement_motor.cpp)
  // One motor pass of every live bot, in join order.
  void _run_motors(double now, double dt);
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

  // ------------------------------------------------------------ action latch and aim (bot_motor_actions.cpp)
  bool _enforce_weapon_capability(RuntimeBot& runtime);
  void _clear_pending_action(RuntimeBot& runtime);
  void _latch_action(RuntimeBot& runtime, const bots::BotIntent& intent);
  void _execute_task_action(RuntimeBot& runtime, const bots::BotAction& action, double now);
  std::optional<bots::Vector3> _pending_look_goal(const RuntimeBot& runtime) const;
  void _try_pending_action(RuntimeBot& runtime, double now);
  void _aim_for_intent(RuntimeBot& runtime, const bots::BotIntent& intent, const bots::Vector3& travel,
                       double now, double dt);
  void _update_aim(RuntimeBot& runtime, const bots::Vector3& target, double dt, double noise_factor = 1.0,
                   std::string_view purpose = "combat");
  void _hold_aim(RuntimeBot& runtime);
  void _set_action_state(RuntimeBot& runtime, bool primary, bool secondary, bool zoom, bool hover);

  // ------------------------------------------------------------ diagnostics
  bots::WorkerStatus status() const;
  std::vector<BotDebugRow> debug_snapshot(std::string_view name = {}) const;
  // The next update runs a population pass.
  void request_population_refresh() { _next_population_at = 0.0; }

  // ------------------------------------------------------------ epochs, terrain and the map
  void _refresh_epochs(bool force = false);
  std::string _mode_id() const;
  void _bind_world_mutations();
  void _unbind_world_mutations();
  void _on_world_mutation(int x, int y, int z, bool solid, std::uint32_t color,
                          std::uint64_t topology_version);
  void _on_static_light(int x, int y, int z, std::uint32_t color);
  void _publish_static_lights();
  bots::MapSnapshot _make_map_snapshot();
  // Accepts the worker's intents that still match their bot, life, map,
  // mode and terrain; at most INTENTS_PER_TICK per call.
  void _drain_intents(double now);
  void _clear_local_timeline();
  // Whether the construct geometry has come back from its loading thread.
  bool prefab_geometry_ready() const;

  // ------------------------------------------------------------ state
  TumbleforgeServer& server;
  std::unique_ptr<bots::WorkerHost> supervisor;
  std::unique_ptr<BotActionGateway> gateway;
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
  std::int64_t terrain_recoveries = 0;
  // Steering probes run in this tick's motor pass; the update resets it.
  int _movement_probes_this_tick = 0;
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
};

// The name plugins know the director by.
using BotManager = BotDirector;

}  // namespace tf
