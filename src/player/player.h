#pragma once

// One connected human or one bot: identity, class and loadout, tools and
// stock, life, body, flight, buffered input and the bookkeeping other
// services keep on a player. Fields with a leading underscore are internal;
// the services named beside them still touch them.
//
// Everything here belongs to the gameplay thread.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/log_limit.h"
#include "base/saturating.h"
#include "combat/action_cadence.h"
#include "combat/combat_scores_state.h"
#include "combat/conduct_state.h"
#include "combat/lag_compensation.h"
#include "combat/shot_stats_state.h"
#include "player/class_selection.h"
#include "player/client_input_buffer.h"
#include "player/label_timelines.h"
#include "player/world_update_row.h"

namespace tf {

class Connection;
class Team;
class TumbleforgeServer;

namespace protocol {
class Packet;
}  // namespace protocol

namespace voxel {
class Player;
struct CollisionBody;
class World;
}  // namespace voxel

struct WeaponProfile;
struct ProfileStats;

using Vec3d = std::array<double, 3>;

inline constexpr int PARACHUTE_ID = 72;
inline constexpr std::size_t PENDING_VELOCITY_IMPULSE_LIMIT = 64;
inline constexpr double ZERO_FALL_DAMAGE_AIR_TIME = 1.0 / 60.0;
inline constexpr double MAX_FALL_DAMAGE_AIR_TIME = 4.0 / 60.0;
inline constexpr double ROCKET_JUMP_FALL_DAMAGE_MULTIPLIER = 0.2;
inline constexpr double ROCKET_JUMP_TAKEOFF_WINDOW_SECONDS = 0.5;
inline constexpr double DISGUISE_MOVE_TOLERANCE = 0.5;
inline constexpr double PARACHUTE_MIN_DEPLOY_CLEARANCE = 6.0;
inline constexpr double PARACHUTE_MAX_OPEN_SECONDS = 30.0;
inline constexpr double PARACHUTE_MAX_RISE_VELOCITY = 0.05;
inline constexpr int PARACHUTE_OWNER_HANDOFF_FRAMES = 3;
// Pending canopy changes kept for a stock owner; each drains within the
// hand-off cap, so only a stalled clock could fill it.
inline constexpr std::size_t PARACHUTE_SCHEDULE_LIMIT = 64;
inline constexpr int DEFAULT_BLOCK_COLOR = 0x707070;
inline constexpr double ORIENTED_CADENCE_GRACE = 0.05;
inline constexpr int ROCKET_TURRET_INITIAL_STOCK = 2;
inline constexpr int ROCKET_TURRET_STOCK = 4;
inline constexpr int ROCKET_TURRET_RESTOCK_AMOUNT = 2;
inline constexpr int DISGUISE_INITIAL_STOCK = 2;
inline constexpr int DISGUISE_STOCK = 3;
inline constexpr int DISGUISE_RESTOCK_AMOUNT = 3;

// Restock packet types.
inline constexpr int RESTOCK_FULL = 0;
inline constexpr int RESTOCK_AMMO_CRATE = 3;
inline constexpr int RESTOCK_BLOCK_CRATE = 5;
inline constexpr int RESTOCK_JETPACK_CRATE = 6;

// The class figures one life runs with.
struct MovementProfile {
  int starting_blocks = 0;
  int max_blocks = 0;
  double accel_multiplier = 1.0;
  double sprint_multiplier = 1.0;
  double jump_multiplier = 1.0;
  double crouch_sneak_multiplier = 1.0;
  bool can_sprint_uphill = true;
  double water_friction = 0.0;
  double damage_multiplier = 1.0;
  double headshot_damage_multiplier = 1.0;
  double fall_on_water_damage_multiplier = 1.0;
  int falling_damage_min_distance = 0;
  int falling_damage_max_distance = 0;
  int falling_damage_max_damage = 0;
};

// The soldier's movement and damage rows for an unknown class; MAX_BLOCKS
// for both wallet bounds of a class without a wallet row.
MovementProfile get_movement_profile(int class_id);

struct InputState {
  // Movement flags.
  bool up = false;
  bool down = false;
  bool left = false;
  bool right = false;
  bool jump = false;
  bool crouch = false;
  bool sneak = false;
  bool sprint = false;
  // Action flags.
  bool primary_fire = false;
  bool secondary_fire = false;
  bool zoom = false;
  bool can_pickup = false;
  bool can_display_weapon = false;
  bool is_on_fire = false;
  bool is_weapon_deployed = false;
  bool hover = false;
  bool palette_enabled = false;
};

using BufferedInputFrame = ReceivedInputFrame;
using OwnerAnchor = OwnerTimeline::Anchor;

struct PendingExplosionImpulse {
  long long target_input_sequence = 0;
  Vec3d origin{};
  double blast_radius = 0.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
};

// The last opening or closing of the canopy, for diagnostics.
struct ParachuteEvent {
  bool active = false;
  std::string reason;
  std::optional<long long> loop;
  double z = 0.0;
  double vz = 0.0;
};

// What the last deferred blast push did, kept when movement capture is on.
struct ExplosionImpulseNote {
  long long input_sequence = 0;
  long long target_input_sequence = 0;
  Vec3d position{};
  Vec3d impulse{};
  Vec3d origin{};
};

// Input activity of one player over one health window of the tick; the
// server's tick statistics list and reset it every 600 ticks.
struct PlayerInputCounters {
  int applied = 0;
  int dropped = 0;
  int stale = 0;
  int overflow = 0;
  int starved_ticks = 0;
  int synthesized = 0;
  int position_reports = 0;
  int reordered = 0;
  int salvaged = 0;
  int latched_presses = 0;
};

// Tokens of one packet admission bucket and when it was last refilled, by
// the monotonic clock and by simulated time (seconds).
struct PacketRateBucket {
  double tokens = 0.0;
  double last = 0.0;
  double last_sim = 0.0;
};

// Stowed (clip, reserve) of one weapon.
struct AmmoPair {
  int clip = 0;
  int reserve = 0;
  friend bool operator==(const AmmoPair&, const AmmoPair&) = default;
};

// Rounds left in an oriented launcher and when it was last used.
struct LauncherRounds {
  int left = 0;
  double last_use = 0.0;
};

// The inferred clip timing of a reloading launcher.
struct LauncherTiming {
  int clip_size = 0;
  double reload_gap = 0.0;
};

// The block sucker's warm-up in one life: the death count that names the
// life, the monotonic start and the client frame label it started at.
struct BlockSuckerWarmUp {
  int life = 0;
  double started = 0.0;
  long long label = 0;
};

inline constexpr double RECENT_ATTACKER_SECONDS = 5.0;  // PLAYER_INTERACTION_EXPIRY_SECONDS
inline constexpr int SETHP_PLAIN = 0;
inline constexpr int SETHP_HIT = 1;
inline constexpr int SETHP_HEAL = 2;

class Player {
 public:
  Player(int player_id, std::string player_name, int player_team, int player_weapon = 6,
         Connection* player_connection = nullptr);
  Player(int player_id, std::string player_name, int player_team, Connection* player_connection);
  virtual ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // ---------------------------------------------------------------- identity and connection
  int id;
  std::string name;
  int team;
  // The client session or a bot's peerless connection; nullptr when detached.
  // A client's departure clears it before the session is freed, so a player
  // still held somewhere after leaving reaches no connection and no server.
  Connection* connection = nullptr;
  bool is_bot = false;
  bool admin = false;
  bool muted = false;
  bool god_mode = false;
  int replication_generation = 0;
  std::optional<std::vector<std::uint8_t>> last_kill_action_data;
  // The client's language as its join packet gave it; "" when none.
  std::string local_language;
  // Process-wide roster number, given on first use (session/roster_ledger.h).
  std::uint64_t _roster_identity = 0;
  // The community account bound at the join (discovery/join_tickets.h);
  // a player who joined under a typed name has none and is "legacy".
  std::vector<std::string> client_capabilities;
  std::optional<std::string> account_public_id;
  std::optional<std::string> account_legacy_id;
  std::optional<std::string> account_nickname;
  std::string identity_type = "legacy";
  bool ranked_eligible = false;

  // The server object, reached through the connection; nullptr without one
  // (a detached or departed player).
  TumbleforgeServer* server() const;
  // Whether a log line of `kind` that this player's packet set off may be
  // written now (LogLimiter): if so, how many such lines were held back
  // before it. Without a server every line is written.
  std::optional<long long> admit_client_log(std::string_view kind);
  // The team record of the player's team; nullptr for spectators and detached players.
  Team* team_record() const;

  // ---------------------------------------------------------------- class and loadout
  int class_id() const { return class_id_; }
  // Reloads the profile, clamps the wallet and re-tunes the mover.
  void set_class_id(int value);
  MovementProfile movement_profile;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  std::vector<int> ugc_tools;
  std::optional<ClassSelection> pending_selection;
  std::optional<int> pending_class_id;
  std::optional<std::vector<int>> pending_loadout;

  void stage_class_selection(const ClassSelection& selection);
  void apply_class_selection(const ClassSelection& selection);
  bool apply_pending_selection();

  // ---------------------------------------------------------------- tools, ammunition and stock
  int weapon;
  int tool;
  bool tool_is_raw = true;
  std::optional<int> _tool_before_mg;
  int block_color = DEFAULT_BLOCK_COLOR;
  int blocks = 0;
  int ammo_clip = 0;
  int ammo_reserve = 0;
  std::map<int, AmmoPair> _weapon_ammo;
  int grenades = 2;
  std::map<int, int> oriented_stock;
  std::map<int, double> _oriented_next_use;
  std::map<int, LauncherRounds> _launcher_rounds;
  int rocket_turret_stock = ROCKET_TURRET_INITIAL_STOCK;
  int disguise_stock = DISGUISE_INITIAL_STOCK;
  double _disguise_next_use = 0.0;
  std::map<int, int> deployable_stock;
  std::map<int, double> _deployable_next_use;
  double last_shot_time = 0.0;
  double next_shot_time = 0.0;
  double reload_end_time = 0.0;
  bool reloading = false;
  bool _reload_done_pending = false;
  std::optional<std::pair<int, long long>> _auto_reload_floor;

  // ---------------------------------------------------------------- life, health and score
  int health = 100;
  int max_health = 100;
  bool alive = false;
  bool spawned = false;
  double spawned_at = 0.0;
  double death_time = 0.0;
  bool spawn_protection_cancelled = false;
  std::optional<double> spawn_protection_cap;
  std::optional<int> _grave_entity_id;
  int kills = 0;
  int deaths = 0;
  int captures = 0;
  int score = 0;
  int kill_streak = 0;
  // Every score change goes through here: the sum stops at the ends of the
  // wire's 32-bit score.
  void add_score(long long points) { score = saturating_add(score, points); }
  // (victim id, death time) pairs this life already teabagged, and the times
  // of its recent crouch presses.
  std::set<std::pair<int, double>> _teabagged_deaths;
  std::deque<double> _teabag_presses;
  double _last_damage_at = 0.0;
  double _last_combat_damage_at = 0.0;
  int _last_damage_source_id = -1;
  std::optional<Vec3d> _last_damage_source_position;
  bool died_reloading = false;
  int last_killed_by_id = -1;
  // Enemy health removed from this life, by attacker id (combat/combat_scores.h).
  std::map<int, DamageContribution> damage_contributions;
  std::optional<int> _scored_life;
  std::optional<RoundCombatStats> round_combat_stats;
  std::unique_ptr<ProfileStats> profile_stats;  // humans only, created on the first counted event
  // Kill-feed state behind KillAction's multikill, domination and revenge fields.
  std::map<int, int> _unanswered_kills;
  std::set<int> _dominating_ids;
  int _multikill_count = 0;
  std::optional<double> _multikill_last_at;
  // Monotonic twin of death_time: the respawn wait is measured on it, so a
  // wall-clock step neither stalls nor hurries a respawn.
  double death_monotonic = 0.0;
  std::map<int, std::pair<bool, bool>> kill_bonuses;  // victim id -> (revenge, payback)

  // ---------------------------------------------------------------- body
  double x = 0.0, y = 0.0, z = 0.0;
  double vx = 0.0, vy = 0.0, vz = 0.0;
  double o_x = 1.0, o_y = 0.0, o_z = 0.0;
  double side_x = 0.0, side_y = 1.0, side_z = 0.0;
  double head_x = 0.0, head_y = 0.0, head_z = 1.0;
  double eye_x = 0.0, eye_y = 0.0, eye_z = 0.0;
  bool grounded = true;
  bool airborne = false;
  bool wade = false;
  bool _wade_stale_after_teleport = false;
  std::unique_ptr<voxel::Player> _world_object;
  std::shared_ptr<const voxel::World> _world_parent;
  bool jump_held = false;
  int last_fall_result = 0;
  double _fall_air_time = 0.0;
  double _airborne_since = 0.0;
  std::optional<double> _rocket_jump_blast_at;
  std::optional<long long> last_retail_jump_loop;
  std::optional<int> mounted_entity_id;
  // The ids of this player's live remote charges and of its radar station.
  std::vector<int> _c4_entity_ids;
  std::optional<int> _radar_entity_id;
  bool on_fire = false;
  bool touching_goo = false;
  bool disguised = false;
  std::optional<int> pickup_id;
  std::optional<int> pickup_state;
  bool pickup_burdensome = false;

  Vec3d position() const { return {x, y, z}; }
  Vec3d orientation() const { return {o_x, o_y, o_z}; }
  Vec3d velocity() const { return {vx, vy, vz}; }
  Vec3d eye() const { return {eye_x, eye_y, eye_z}; }
  std::optional<long long> applied_loop() const { return last_applied_input_loop; }
  // Teleport; clears the per-fall movement state.
  void set_position(double px, double py, double pz);
  // Non-finite components are reported and ignored; a zero vector keeps the aim.
  void set_orientation_vector(double ox, double oy, double oz);
  void set_velocity(double nx, double ny, double nz);

  // ---------------------------------------------------------------- flight
  int jetpack_id = 0;
  double jetpack_fuel = 100.0;
  bool jetpack_active = false;
  bool _jetpack_physics_active = false;
  int _jetpack_activation_defer_remaining = 0;
  int _jetpack_exhaustion_tail_remaining = 0;
  bool _jetpack_requires_release = false;
  double _hover_since = 0.0;
  double _jetpack_idle_seconds = 0.0;
  // Diagnostic note of the last jetpack transition row queued to the owner.
  std::optional<JetpackTransitionNote> last_jetpack_transition_debug;
  int parachute_id = 0;
  bool parachute_active = false;
  bool _parachute_physics_active = false;
  std::deque<std::pair<long long, bool>> _parachute_physics_schedule;
  bool _parachute_owner_state = false;
  bool _parachute_deploy_pending = false;
  bool _parachute_used_this_fall = false;
  bool _parachute_fall_touched = false;
  bool _parachute_deploy_last_held = false;
  bool _parachute_jump_last_held = false;
  int _parachute_unsent_frames = 0;
  int _parachute_open_frames = 0;
  int _parachute_fallback_clock = 0;
  std::optional<ParachuteEvent> last_parachute_event;
  std::deque<PendingExplosionImpulse> _pending_explosion_impulses;
  std::optional<ExplosionImpulseNote> last_applied_explosion_impulse_debug;

  // ---------------------------------------------------------------- input
  InputState input;
  // The received frames not yet simulated, the refilled labels, the latched
  // buttons and presses, the arrival order and the queue delays live in the
  // buffer; last_applied_input_loop mirrors its cursor.
  ClientInputBuffer _input_buffer;
  InputBufferCounters _input_buffer_counted;  // buffer counts already added to input_counters
  std::optional<long long> last_applied_input_loop;
  bool last_applied_input_synthesized = false;
  std::optional<long long> _applied_input_source_loop;
  long long _current_input_receive_sequence = 0;
  std::optional<long long> _current_input_owner_sequence;
  bool _orientation_after_synth = false;
  bool last_input_arrival_fresh = true;
  bool _crouch_edge_held = false;
  bool _applying_buffered_frame = false;
  int _starved_streak = 0;
  std::optional<double> _last_client_data_at;
  double _starvation_baseline = 0.0;
  std::optional<double> _last_simulated_at;
  bool _starvation_timeout_flagged = false;
  int _backlog_over_ticks = 0;
  bool _backlog_catchup = false;

  // Records one received client frame (player_input.cpp). The verdict on
  // arrival order is left in last_input_arrival_fresh.
  void record_input_frame(long long loop_count, const MovementFlags& flags, const Vec3d& orientation,
                          const std::optional<ActionFlags>& action_flags,
                          std::optional<long long> received_server_tick,
                          std::optional<long long> received_owner_sequence = std::nullopt);
  const InputQueue& input_history() const { return _input_buffer.queue(); }
  std::optional<long long> input_newest_label() const { return _input_buffer.newest_label(); }
  long long input_reorder_spread_frames(long long now_tick) {
    return _input_buffer.reorder_spread_frames(now_tick);
  }
  InputQueueDelayStats input_queue_delay_stats() const { return _input_buffer.queue_delay_stats(); }
  // Adds what the buffer counted since the last call to input_counters.
  void _sync_input_counters();

  // ---------------------------------------------------------------- label timelines and owner anchors
  // Eye and aim per simulated label (this life); zoom and first arrival per
  // received label (kept across lives).
  LabelTimelines label_timelines;
  // The owner sequence counter (never reset) and this life's owner anchors.
  OwnerTimeline owner_timeline;
  long long wu_ack_loop = 0;
  std::optional<Vec3d> _last_advertised_owner_position;
  std::optional<Vec3d> _spawn_owner_anchor;

  // ---------------------------------------------------------------- client position reports
  std::optional<Vec3d> last_reported_position;
  double last_position_update = 0.0;
  Vec3d last_position_drift_vector{};
  double last_position_drift = 0.0;

  // ---------------------------------------------------------------- movement and clock handler state
  // One admission bucket per kind of the movement handlers (client data,
  // clock sync, position data), created by the kind's first packet.
  std::array<std::optional<PacketRateBucket>, 3> _packet_rate_buckets{};
  bool ugc_paint_secondary_held = false;

  // ---------------------------------------------------------------- counters
  PlayerInputCounters input_counters;

  // ---------------------------------------------------------------- movement diagnostics
  bool last_trigger_jump = false;
  bool last_landed = false;
  double last_step_delta = 0.0;
  int last_collision_count = 0;
  std::vector<Vec3d> last_collision_preview;
  double last_native_update_dt = 0.0;
  int last_native_result = 0;
  std::map<std::string, std::string> last_native_pre_update;
  std::map<std::string, std::string> last_native_post_update;
  bool pending_jump = false;

  // ---------------------------------------------------------------- fields other services keep here
  tsl::ordered_map<std::string, long long> anticheat_counts;
  // Humans only, created by the combat system on first use.
  std::optional<AnticheatStats> anticheat_stats;
  std::optional<AnticheatAim> anticheat_aim;
  // Shot log lines, created by the combat system with its window on first use.
  std::optional<LogLimiter<>> _shot_log;
  // Anticheat lines by kind, created by the first report with its interval.
  std::optional<LogLimiter<>> _anticheat_log;
  // Every other log line this player's packets can set off, by kind of line.
  LogLimiter<> _client_log{CLIENT_LOG_INTERVAL_SECONDS, CLIENT_LOG_BURST};
  std::optional<AfkState> _conduct_afk;
  std::optional<GriefState> _conduct_grief;
  std::optional<double> _balance_moved_at;
  std::optional<Vec3d> _disguise_anchor;
  std::optional<std::pair<long long, double>> _disguise_pending_input;
  int bot_generation = 0;
  bool death_penalty_exempt = false;
  // Class, team, colour and chat handlers (session/*_handlers.cpp); times
  // are monotonic seconds.
  std::optional<double> _last_class_change_death_at;
  std::optional<double> _last_team_change_at;
  std::optional<double> _color_relay_at;
  std::optional<std::uint64_t> _color_flush_handle;
  std::optional<PacketRateBucket> _chat_bucket;
  std::optional<PacketRateBucket> _command_bucket;
  std::optional<double> _command_notice_at;
  // Block-sucker handler: this life's warm-up, the monotonic time before
  // which no pull is accepted, and the (life, state) last relayed.
  std::optional<BlockSuckerWarmUp> _block_sucker_warm;
  double _block_sucker_next_shot = 0.0;
  std::optional<std::pair<int, int>> _block_sucker_relayed_state;

  // ---------------------------------------------------------------- connection operations
  // Each does nothing without a connection.
  // Virtual so that a player without a client (the operator console) can
  // take what would go to one.
  virtual void send(std::span<const std::uint8_t> data, bool reliable = true);
  void send_packet(const protocol::Packet& packet, bool reliable = true);
  virtual void disconnect(int reason = 0);
  // True for a player without a client that still takes system chat (the console operator).
  virtual bool takes_replies_without_connection() const { return false; }

  // "Player(id=3, name='Deckard', team=2)".
  std::string repr() const;

  // ---------------------------------------------------------------- spawning and equipment
  void spawn(double sx, double sy, double sz);
  // Raw absent: the tool counts as raw when it is a block, melee, throwable or weapon tool.
  void set_tool(int new_tool, std::optional<bool> raw = std::nullopt);
  std::optional<int> ensure_legal_tool();
  std::optional<int> on_machine_gun_unmounted();
  int reset_block_color_for_spawn();
  void set_color(long long color);
  bool is_spade_tool() const;
  bool is_block_tool() const;
  bool is_weapon_tool() const;
  int get_combat_weapon_type() const;

  // ---------------------------------------------------------------- block wallet and oriented stock
  void add_blocks(int count = 1);
  bool remove_block();
  void restock_ammo(int restock_type = RESTOCK_FULL);
  void restock_blocks();
  void restock_jetpack();
  bool can_use_oriented_item(int item, std::optional<double> now = std::nullopt,
                             bool report_violation = true);
  bool consume_oriented_item(int item, std::optional<double> now = std::nullopt);
  int _block_wallet_max() const;
  int _block_wallet_start() const;
  void _reset_equipment_state();
  void _restock_oriented_crate(double now);

  // ---------------------------------------------------------------- gun ammunition
  void _reset_ammo();
  void _restock_ammo_crate();
  static std::optional<LauncherTiming> _launcher_timing(int launcher);
  std::optional<int> _launcher_clip_left(int launcher, double now) const;

  // The fire gate (fire_gate.cpp). `loop` is the action packet's client frame
  // label, absent for bots and server-side callers; times are monotonic.
  const WeaponProfile& get_weapon_profile() const;
  bool can_fire(std::optional<double> now = std::nullopt, std::optional<double> fire_interval = std::nullopt,
                std::optional<long long> loop = std::nullopt);
  bool consume_shot(std::optional<double> now = std::nullopt,
                    std::optional<double> fire_interval = std::nullopt,
                    std::optional<long long> loop = std::nullopt);
  bool start_reload(std::optional<double> now = std::nullopt);
  bool launcher_reload_relayable(std::optional<double> now = std::nullopt);
  // Loads every cycle that came due; true when the reload ended on its own.
  bool _advance_reload(double now);
  void _advance_reload_and_announce(std::optional<double> now = std::nullopt);
  void _broadcast_reload_state(bool is_done);
  void _note_auto_reload_floor(std::optional<long long> loop, double interval);

  // ---------------------------------------------------------------- action cadence and lag compensation
  ActionCadence _action_lanes;
  // What the action clock reads: the newest client-data label, the cursor and the link stall.
  CadenceClientView cadence_view() const;
  bool label_plausible(std::optional<long long> label) const;
  std::optional<TargetHistory> _lag_history;
  double last_lag_rewind_ms = 0.0;
  // The hitbox as lag compensation samples it.
  HitboxState lag_hitbox_state() const;
  // Stores this tick's hitbox sample under `tick` (default: the server tick
  // counter minus 1); never throws.
  void record_lag_sample(std::optional<long long> tick = std::nullopt);

  // ---------------------------------------------------------------- mover
  // The mover of the server's physics world; remade on `reset` or a world change.
  voxel::Player* _ensure_world_object(bool reset = false);
  void _apply_class_profile_to_world();
  void _push_input_to_world();
  void _refresh_from_world();

  // One fixed step (player_tick.cpp): a human consumes at most one buffered
  // client frame (two only while working off a backlog), a bot steps once.
  virtual void simulate_tick(double dt);

  // ---------------------------------------------------------------- body step (body_step.cpp)
  // One physics step of dt seconds through the mover; nothing unless the
  // player is alive and spawned and a mover exists.
  void update(double dt);
  // One row per other live, spawned player (teammates only with same-team
  // collision on) into `rows`, which is cleared first.
  void _build_player_collision_positions(std::vector<voxel::CollisionBody>& rows) const;
  // Pushes the buttons, flight inputs and crouch with the given collision list.
  void _push_input_to_world(const std::vector<voxel::CollisionBody>& rows);
  // The simulated body is crouched: the mover's crouch and not hovering, or
  // the crouch button without a mover.
  bool hitbox_crouched() const;
  // Any jetpack or parachute activity, advertised, applied or pending.
  bool _flight_activity() const;
  // Client movement authority: pins the body to a fresh reported position.
  void _apply_client_authority_pin();
  // Reported minus simulated position; zero without a report.
  void _measure_position_drift();
  // ---------------------------------------------------------------- jetpack (player_jetpack.cpp)
  enum class JetpackBoundary { ignition, exhaustion };
  // One jetpack step for one simulated input frame; first of the flight steps.
  void _update_jetpack(double dt);
  // The frames of one boundary before latency: fixed for a flight-capable
  // client, configured (0 to 30) for the others.
  int _jetpack_boundary_frames(JetpackBoundary boundary) const;
  // The hand-off of one boundary in accepted input frames.
  int _jetpack_handoff_frames(JetpackBoundary boundary) const;
  void _clear_jetpack_thrust();
  void _refill_jetpack(double max_fuel, double refill, double refill_delay, double dt);
  void _note_jetpack_physics_started();

  // ---------------------------------------------------------------- parachute (player_parachute.cpp)
  // The canopy rules for one simulated input frame, right after the jetpack step.
  void _update_parachute(double dt);
  // After the mover moved the body: closes the canopy on landing and answers
  // the landing damage to use (a canopy never erases the fall).
  int _parachute_after_move(double dt, bool was_airborne, double pre_vz, bool physics_active,
                            int native_result);
  // An owner row was queued to the player's own client.
  void _note_parachute_owner_row();
  // Closes the canopy on both views with no hand-off and clears its state.
  void _reset_parachute_state();
  bool _can_hold_parachute() const;
  void _set_parachute_advertised(bool active, const char* reason);
  std::optional<double> _parachute_ground_clearance() const;
  // Owners that predict their own canopy, bots and players without a
  // connection fly under the advertised canopy at once.
  bool _parachute_immediate_owner() const;
  long long _parachute_clock() const;
  void _advance_parachute_physics();
  void _schedule_parachute_state(bool state);
  int _parachute_handoff_frames() const;
  int _parachute_speed_damage(double dt, double pre_vz, bool physics_active) const;
  // The highest label waiting in the input buffer.
  std::optional<long long> _newest_buffered_label() const;

  // ---------------------------------------------------------------- impulses, landings and disguise
  // (player_impulses.cpp) Schedules a blast push for the client frame at which the owner's client applies it;
  // the target receive sequence, or absent when applied at once.
  std::optional<long long> queue_explosion_impulse(int after_input_frames, const Vec3d& origin,
                                                   double blast_radius, double knockback_min,
                                                   double knockback_max);
  // Applies every pending push due at or before this receive sequence.
  void _apply_explosion_impulses_through(long long input_sequence);
  void _apply_pending_explosion_impulse(const PendingExplosionImpulse& pending, long long input_sequence);
  // The thrower's own blast pushed it; rocket pushes soften the landing.
  void note_own_blast_push(int kill_type);
  // The hit points one landing of `raw` mover damage after `air_time` costs.
  double scaled_fall_damage(double raw, double air_time) const;
  // Turns last_fall_result into hit points after a mover step: nothing with
  // fall damage off, in the water layer only under the water rule.
  void _apply_landing_rule();
  // Fall damage, the one place a landing hurts the player.
  void _apply_fall_damage(double amount);
  // Ends an active disguise; true when one was active.
  bool break_disguise();
  // After each mover step of a disguised player: moving breaks the disguise.
  void _check_disguise_stationary();
  std::vector<voxel::CollisionBody> _collision_rows;  // reused by every step
  // The movement diagnostics (parity telemetry): the last pre- and post-step
  // mover records, the step's outcome and the input and jetpack bookkeeping,
  // each value as text.
  std::map<std::string, std::string> get_debug_movement_state() const;

  // ---------------------------------------------------------------- movement input (player_movement.cpp)
  // The eight movement buttons; jump_held follows the jump button. A fresh
  // crouch press outside a replayed frame goes to the crouch-press rule.
  void update_input(bool up, bool down, bool left, bool right, bool jump, bool crouch, bool sneak,
                    bool sprint);
  // The nine action states; hover reaches the mover only with the builder's pack.
  void update_action_input(bool primary, bool secondary, bool zoom, bool can_pickup, bool can_display_weapon,
                           bool is_on_fire, bool is_weapon_deployed, bool hover, bool palette_enabled);
  // Hook of the crouch-press scoring rule; does nothing yet.
  void _award_teabag_point();

  // ---------------------------------------------------------------- label timelines and rows
  // (world_update_row.cpp)
  std::optional<Vec3f> eye_at_loop(std::optional<long long> label) const;
  std::optional<Vec3f> orientation_at_loop(std::optional<long long> label) const;
  bool zoom_for_action(std::optional<long long> label) const;
  std::optional<long long> label_arrival_tick(std::optional<long long> label) const;
  // Replication queued a row carrying this player's own body to its client.
  // The server tick defaults to the server's tick counter when there is one.
  void record_owner_anchor(long long stamp, const Vec3d& anchor_position, const Vec3d& anchor_velocity = {},
                           std::optional<long long> queued_server_tick = std::nullopt,
                           std::optional<long long> queued_owner_sequence = std::nullopt);
  const OwnerTimeline::Anchors& owner_anchors() const { return owner_timeline.anchors(); }
  void note_jetpack_transition_sent(bool active, long long stamp);
  std::uint8_t pack_input_flags() const;
  std::uint8_t pack_action_flags() const;
  std::uint8_t pack_state_flags() const;
  WorldUpdateRow world_update_snapshot() const;
  // Seconds of spawn protection left; 0 when dead, cancelled or without a configuration.
  double spawn_protection_remaining() const;

  // ---------------------------------------------------------------- damage, death and healing
  // (player_damage.cpp) True exactly when this damage killed the player. `source` is the player charged with
  // it (nullptr for world damage).
  bool damage(double amount, Player* source = nullptr, int kill_type = 0,
              std::optional<int> hp_damage_type = std::nullopt);
  void die(Player* killer = nullptr, int kill_type = 0);
  void heal(double amount);
  // Cancels what is left of the spawn protection; false when nothing was left.
  bool end_spawn_protection();

 private:
  int class_id_ = 0;
  double _monotonic() const;
  bool _team_infinite_blocks() const;
  void _clear_life_motion();
  void _credit_kill(Player& killer, int& kill_count, bool& domination, bool& revenge);
  void _announce_death(Player* killer, int kill_type, int kill_count, bool domination, bool revenge);
};

// The enemy who damaged this life within the last 5 seconds and is still on
// the server; nullptr otherwise. `now` defaults to the monotonic clock.
Player* recent_enemy_attacker(TumbleforgeServer* server, Player& player,
                              std::optional<double> now = std::nullopt);

// The respawn wait of a KillAction: ceil(seconds - 1e-6) clamped to 0..255.
int kill_action_respawn_time(double seconds);

// The respawn delay of a dead player: the mode's, else the configured one.
double respawn_delay_for(TumbleforgeServer& server, Player& player);

}  // namespace tf
