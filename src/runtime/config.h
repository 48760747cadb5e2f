#pragma once

// The configuration of one server process, filled once at start from
// config.toml by load_config(). Defaults below are the shipped defaults; the
// key table in config_keys.cpp says how each key of the file fills a field.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/game_rules.h"
#include "runtime/config_value.h"

namespace tf {

class UGCProject;
struct RuntimePaths;

// A refusal of the configuration: its message is the one fixed sentence
// that names the key as "section.key". It never quotes a secret.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Rgb = std::array<int, 3>;

// Where the community service lives; a deployment setting.
inline constexpr std::string_view COMMUNITY_SERVICE_ORIGIN = "https://community.tumbleforge.example";

// [bots]
struct BotConfig {
  bool configured = false;  // a [bots] table was present
  bool enabled = false;
  std::string population_mode = "backfill";
  int fill_target = 12;
  int max_bots = 12;
  int reserve_human_slots = 2;
  std::string difficulty = "mixed";
  std::string worker = "thread";
  double perception_hz = 10.0;
  double decision_hz = 8.0;
  int path_requests_per_second = 24;
  double main_thread_budget_ms = 0.75;
  std::int64_t seed = 0;
  std::string behavior_version = "cooperative";
  bool friendly_mischief = true;
  bool chatter = false;
  std::string name_prefix = "[BOT]";
  bool debug_visualization = false;
  int clean_slate_games = 3;
  bool skill_balance = true;
  double skill_balance_max_shift = 0.35;
  double skill_balance_rate = 0.03;
  double skill_balance_deadband = 0.15;
  int skill_balance_min_events = 6;
};

// [anticheat]; the enforce_* switches start off because those checks can
// misfire on a legitimate client under packet loss.
struct AntiCheatConfig {
  bool enforce_shot_origin = false;
  double shot_origin_tolerance = 1.5;
  bool enforce_aim_direction = false;
  double aim_direction_tolerance_deg = 10.0;
  bool enforce_input_starvation = false;
  int starvation_airborne_ticks = 24;
  double starvation_timeout_seconds = 8.0;
  bool enforce_input_backlog = false;
  int backlog_max_frames = 6;
  bool enforce_block_interval = false;
  bool kick_on_protocol_violation = true;
  int admin_login_attempts = 3;
  double summary_interval_seconds = 60.0;
  bool report_enabled = true;
  std::string report_path = "logs/anticheat.jsonl";
  int report_max_bytes = 5000000;
  int report_backups = 3;
  double flag_min_score = 1.0;
  double headshot_kill_ratio = 0.6;
  int headshot_kill_min_kills = 30;
  double headshot_hit_ratio = 0.55;
  int headshot_hit_min_hits = 60;
  int accuracy_min_shots = 100;
  int accuracy_min_population = 20;
  double accuracy_percentile = 99.0;
  double accuracy_min_margin = 0.15;
  double snap_min_deg = 20.0;
  int snap_frames = 2;
  double snap_head_radius = 0.35;
  double snap_margin_deg = 0.75;
  int snap_min_events = 4;
  int snap_min_engaged = 20;
  double snap_ratio = 0.1;
  double reaction_acquire_deg = 10.0;
  int reaction_history_frames = 60;
  int reaction_min_samples = 15;
  double reaction_median_ms = 90.0;
  double reaction_reengage_seconds = 3.0;
  double engage_cone_deg = 4.0;
  int pellet_seed_min_shots = 64;
  double pellet_seed_top_share = 0.2;
  double sustained_min_minutes = 5.0;
  int sustained_min_count = 20;
  double sustained_per_minute = 3.0;
};

// [conduct]
struct ConductConfig {
  bool grief_kick_enabled = true;
  double grief_kick_points = 10.0;
  double grief_warn_points = 5.0;
  double grief_decay_seconds = 60.0;
  double grief_team_kill_points = 3.0;
  double grief_team_damage_points = 1.0;
  double grief_incident_seconds = 3.0;
  double grief_incident_max_points = 6.0;
  bool grief_exempt_admins = true;
  double afk_kick_seconds = 600.0;
  double afk_warn_seconds = 540.0;
  double afk_spectator_kick_seconds = 1800.0;
  bool afk_exempt_admins = true;
  bool announce_kicks = true;
  std::vector<std::string> reserved_names;
};

// [steam]; registration runs in a separate bridge process, so nothing here
// loads Steam libraries into the server.
struct SteamMasterConfig {
  static constexpr int RETAIL_APP_ID = 873211;

  bool enabled = false;
  int app_id = RETAIL_APP_ID;
  std::string runtime_dir;
  std::string steamclient_dir;
  std::string helper_path;
  bool use_supplied_steamclient = false;
  int steam_port = 8766;
  int query_port = 0;     // 0: the game port + 1
  bool is_public = true;  // key `public`
  bool secure = false;
  std::string region;
  std::string game_version = "1.0.0.0";
  int protocol_version = 168;
  int playlist_id = 8;
  std::string texture_skin;
  bool require_registration = false;
  double startup_timeout_seconds = 8.0;
  double publish_interval_seconds = 1.0;

  int effective_query_port(int game_port) const { return query_port != 0 ? query_port : game_port + 1; }
};

// [renewal]: the community master. Its write credential is never a key of
// the file; it comes only from the environment (JOP_MASTER_WRITE_TOKEN).
struct RenewalMasterConfig {
  bool enabled = true;
  std::string base_url = std::string(COMMUNITY_SERVICE_ORIGIN);
  std::string public_host = "127.0.0.1";
  std::string server_id;
  std::string region = "europe";
  std::string results_path = "state/round-results.sqlite3";
  bool official = false;
  bool require_identity = false;
  double heartbeat_interval_seconds = 30.0;
  double request_timeout_seconds = 5.0;
};

// One value of [lobby] map_size_overrides: a size class or an area.
struct MapSizeOverride {
  std::string size_class;  // "small", "medium" or "large"; empty for an area
  int area = 0;            // 1..262144 when size_class is empty
  bool operator==(const MapSizeOverride&) const = default;
};

struct ServerConfig {
  static constexpr int MAX_SERVER_NAME_SIZE = 31;
  static constexpr std::string_view DEFAULT_ADMIN_PASSWORD = "quorvent";
  static constexpr int MIN_ADMIN_PASSWORD_LENGTH = 12;
  static constexpr std::array<std::string_view, 3> MAP_SIZE_CLASSES{"small", "medium", "large"};
  static constexpr int MAX_BOT_NAME_PREFIX = 6;
  static constexpr int MIN_CREATOR_TOKEN_LENGTH = 24;
  static constexpr int MAX_CREATOR_TOKEN_LENGTH = 128;
  static constexpr int MAX_JOIN_PASSWORD_BYTES = 64;
  // The most entries a queue of the server holds: one that grows with what
  // clients send stops there, and the log queue, allocated whole at start,
  // costs about 80 MiB at this size.
  static constexpr int MAX_QUEUE_ENTRIES = 1 << 20;

  // [server]
  std::string name = "Tumbleforge Server";
  int port = 27015;
  int max_players = 24;
  int tick_rate = 60;
  std::uint64_t steam_id = 90087911866072064ULL;
  std::string join_greeting = "Welcome, {player}! {release} | Build (UTC): {build_date}";
  std::vector<std::string> motd = {
      "Dig in. Build big. Server + client: an open JoP Renewal project | https://tf.example",
      "Chat with us on Discord: https://discord.example/tumbleforge",
      "Server source code is available in our Discord.",
  };
  std::string join_password;  // key `password`; empty: no password
  int password_max_attempts = 3;
  double password_timeout_seconds = 60.0;
  double password_lockout_seconds = 60.0;

  // [game]
  std::string default_mode = "tdm";
  std::string default_map = "hills";
  double respawn_time = 5.0;
  bool friendly_fire = false;
  bool fall_damage = true;
  bool build_damage = true;
  int score_limit = 10;
  double radar_station_lifetime_seconds = 45.0;
  bool same_team_collision = false;
  int bot_count = 0;  // legacy; only when the file has no [bots] table
  std::string movement_authority = "server";
  std::string map_sync_mode = "full";

  // [game_rules]
  GameRules game_rules = GameRules::server_defaults();

  // [lobby]
  std::optional<int> match_length_minutes;
  std::vector<std::string> map_rotation;
  bool map_rotation_shuffle = true;
  bool map_vote_retail_max_players = true;
  double end_screen_seconds = 12.0;
  bool end_round_scoreboard = true;
  bool end_round_headline = true;
  bool map_vote_size_fit = true;
  double map_vote_area_per_player = 8000.0;
  double map_vote_min_area = 24000.0;
  int map_vote_recent_exclude = 2;
  double map_vote_bot_weight = 1.0;
  double votekick_cooldown_seconds = 300.0;
  double votekick_cancelled_cooldown_seconds = 45.0;
  int votekick_min_team_players = 3;
  // Map name as written -> override, in file order.
  std::vector<std::pair<std::string, MapSizeOverride>> map_size_overrides;
  // Map name -> construct names, in file order; unset when the key is absent.
  std::optional<std::vector<std::pair<std::string, std::vector<std::string>>>> map_prefabs;

  // [teams]
  std::string team1_name = "TEAM1_COLOR";
  std::string team2_name = "TEAM2_COLOR";
  Rgb team1_color{44, 117, 179};
  Rgb team2_color{137, 179, 44};
  bool auto_balance = true;
  int balance_threshold = 2;
  bool balance_mid_match = true;
  double balance_grace_seconds = 5.0;
  double balance_player_cooldown = 600.0;
  double balance_bot_wait_seconds = 10.0;
  double balance_check_interval = 1.0;

  // [objectives]
  bool escape_watch_enabled = true;
  bool objective_pickup_requires_los = true;
  bool objective_pickup_ends_spawn_protection = true;
  double escape_watch_interval = 1.0;
  double escape_watch_sky_seconds = 5.0;
  double escape_watch_embedded_seconds = 3.0;
  double escape_watch_entomb_seconds = 5.0;
  double objective_entomb_seconds = 5.0;
  double objective_afk_seconds = 60.0;
  double ctf_base_pit_depth = 24.0;

  // [audio]
  bool mode_start_music = true;

  // [updates]
  bool update_check_enabled = true;
  std::string update_manifest_url = std::string(COMMUNITY_SERVICE_ORIGIN) + "/updates/stable.json";

  // [world]
  int map_size_x = 512;
  int map_size_y = 512;
  int map_size_z = 240;
  int water_level = 238;
  bool water_damage = true;
  std::string default_skybox = "default_skybox.txt";
  std::string maps_path = "maps";
  std::string prefabs_path = "prefabs";
  bool entities_wire_ready = true;
  Rgb fog_color_rgb{12, 13, 11};

  // [weapons]: read by nothing; damage comes from the weapon tables.
  int rifle_damage = 49;
  int smg_damage = 29;
  int shotgun_damage = 27;
  int spade_damage = 50;
  int grenade_damage = 100;

  // [plugins]
  bool plugins_enabled = true;
  std::string plugins_path = "plugins";
  std::vector<std::string> plugin_allowlist;
  std::vector<std::string> plugin_denylist;
  double plugin_hook_budget_ms = 100.0;
  int plugin_memory_limit_mb = 64;

  // [admin]
  std::string admin_password = std::string(DEFAULT_ADMIN_PASSWORD);
  bool log_commands = true;
  std::string bans_path = "bans.json";
  std::string admin_creator_token;
  std::vector<std::string> admin_auto_ids;

  // [logging]
  std::string log_level = "INFO";
  std::string log_file = "server.log";
  bool log_console = true;
  bool packet_trace = false;
  int log_queue_capacity = 8192;
  long long log_max_bytes = 16777216;
  int log_backup_count = 3;
  std::vector<int> log_suppress_packets{2, 4, 11};

  // [network]
  int timeout_ms = 10000;
  int max_connections = 64;
  int bandwidth_limit = 0;
  bool require_protocol_version = true;
  // A peer that has not sent its session ticket this long after its connect is dropped.
  double ticket_timeout_seconds = 5.0;
  // Connections one client address may have that have not joined yet.
  int max_pre_join_per_address = 8;
  int network_event_budget = 512;  // key `event_budget`
  int max_pending_packets = 4096;
  int packet_drain_budget = 4096;
  double plugin_event_budget_ms = 2.0;
  int max_map_mutation_journal = 8192;
  int map_air_catchup_batch_limit = 256;
  bool map_air_catchup_enabled = false;
  int unreliable_throttle_deceleration = 0;
  int entity_tick_batch_limit = 8192;
  int mode_event_queue_limit = 8192;
  int mode_event_drain_budget = 512;
  int world_mutation_queue_limit = 2048;
  int world_mutation_batch_limit = 256;
  int world_mutation_cell_budget = 4096;
  int world_mutation_timeout_ticks = 180;
  int prefab_queue_limit = 32;
  int prefab_cell_batch_limit = 16;
  int prefab_competitive_cell_budget = 2048;
  int prefab_validation_batch_limit = 1024;
  int prefab_health_state_batch = 128;
  bool lag_compensation_enabled = true;
  double lag_compensation_max_ms = 250.0;
  double lag_compensation_extra_ms = 50.0;
  double lag_compensation_view_delay_ms = 0.0;
  double lag_compensation_late_shot_ms = 400.0;
  std::string worldupdate_delivery = "split";
  bool worldupdate_reorder_guard = true;
  bool terrain_repair_enabled = true;
  int terrain_repair_queue_limit = 8192;
  int terrain_repair_batch_limit = 8;
  int terrain_repair_interval_ticks = 3;
  int terrain_repair_delay_ticks = 120;
  int terrain_collapse_repair_batch_limit = 8;
  int terrain_collapse_repair_delay_ticks = 18;
  double transition_grace_seconds = 1.25;

  // [debug]
  bool debug_parity = false;
  std::string debug_parity_host = "127.0.0.1";
  int debug_parity_port = 32895;
  int debug_parity_queue_capacity = 256;
  double debug_parity_sample_hz = 10.0;
  double debug_parity_flush_interval = 1.0;
  int debug_parity_flush_batch = 128;
  bool broadcast_world_updates = true;
  int worldupdate_broadcast_interval = 2;
  bool worldupdate_include_self = true;
  int worldupdate_loop_offset = 0;
  int worldupdate_self_row_interval = 2;
  int worldupdate_airborne_self_row_interval = 6;
  int worldupdate_retail_airborne_self_row_interval = 2;
  int jetpack_owner_handoff_input_frames = 30;
  int jetpack_owner_release_handoff_input_frames = 600;
  int jetpack_activation_defer_frames = 2;
  int jetpack_exhaustion_tail_frames = 3;
  bool jetpack_handoff_latency_aware = true;
  bool debug_selfrow = false;
  bool movement_debug_capture = false;
  int movement_input_latch_frames = 1;
  int input_gap_fill_limit = 8;
  int clock_sync_loop_bias = 0;

  // [modes.<code>]: canonical mode code -> overlay table (keys in file order).
  std::map<std::string, ConfigValue> mode_settings;

  // Section records.
  BotConfig bots;
  AntiCheatConfig anticheat;
  ConductConfig conduct;
  SteamMasterConfig steam;
  RenewalMasterConfig renewal;

  // Set only by the command line.
  bool steam_p2p_enabled = false;
  std::optional<std::filesystem::path> steam_p2p_bridge;
  int steam_p2p_port = 168;
  bool steam_p2p_private = false;

  // Set in memory only by the tutorial and map-creator hosts; no key fills them.
  bool tutorial_runtime = false;
  bool ugc_runtime = false;
  std::vector<std::filesystem::path> prefab_search_dirs;
  std::shared_ptr<UGCProject> ugc_project;
  std::string ugc_target_mode;
  std::string ugc_vxl_path;
  std::string ugc_metadata_path;
  std::string ugc_sidecar_path;
  std::string ugc_preview_path;
  std::vector<std::string> ugc_prefabs;
  std::string ugc_owner_legacy_id;  // ASCII digits, or empty

  // Derived, read-only.
  const std::string& map_name() const { return default_map; }
  const std::string& game_mode() const { return default_mode; }
  // `name` cut to MAX_SERVER_NAME_SIZE characters: what every client and
  // browser is shown.
  std::string server_name() const;
  const Rgb& fog_color() const { return fog_color_rgb; }

  // Round clock of a mode in seconds: the overlay's time_limit, else the
  // lobby match length, else `fallback`; never negative.
  double configured_time_limit(std::string_view mode_code, double fallback) const;
  // The overlay value under `overlay_key` when the mode's overlay has it,
  // else the game rule `rule_key`.
  RuleValue mode_rule(std::string_view mode_code, std::string_view overlay_key,
                      std::string_view rule_key) const;
  // One overlay value of a mode, or nullptr.
  const ConfigValue* mode_setting(std::string_view mode_code, std::string_view key) const;
};

// Reads one TOML file into a ServerConfig. A missing file gives the defaults;
// any unusable value, or a file that cannot be read or parsed, throws
// ConfigError with one sentence and nothing is returned.
ServerConfig load_config(const std::filesystem::path& path = "config.toml");
// What one load_config() call logged at WARNING or above, in order, and what
// it wrote to standard output, for a caller that shows them itself (the
// desktop host checks a configuration with the loader before saving it).
// The loader itself reports through the log only and prints nothing.
struct ConfigLoadReport {
  std::vector<std::string> warnings;
  std::string printed;
};
// load_config() that hands its warnings to `report` instead of the log.
ServerConfig load_config(const std::filesystem::path& path, ConfigLoadReport& report);
// The same, from TOML text; `path` is only named in messages.
ServerConfig load_config_text(std::string_view text, const std::filesystem::path& path = "config.toml");
// load_config() of the configuration `paths` selected: the text the
// selection kept of a pipe, else its file.
ServerConfig load_selected_config(const RuntimePaths& paths);
ServerConfig load_selected_config(const RuntimePaths& paths, ConfigLoadReport& report);
// Reads and parses one TOML file without applying it; a file that cannot be
// read or parsed throws the ConfigError load_config() would.
void check_config_syntax(const std::filesystem::path& path);
// The same for the configuration `paths` selected (the text kept of a pipe).
void check_config_syntax(const RuntimePaths& paths);
// What a TOML reader's error says, cut before it would quote any of the file
// (a line may hold a password).
std::string toml_error_reason(std::string_view description);

// Re-checks the game port against the Steam ports; the launcher calls it
// after --port has replaced `port`. Throws ConfigError.
void validate_network_ports(const ServerConfig& config);

// Why this password cannot enable the in-game admin login, or nullopt when it can.
std::optional<std::string> admin_password_problem(std::string_view password);
bool valid_creator_token(std::string_view token);
// "steam:<SteamID64>" or "jopplay:<account id>", or nullopt for anything else.
std::optional<std::string> normalize_admin_identity(const ConfigValue& value);
std::optional<std::string> normalize_admin_identity(std::string_view value);
// Each entry normalised in order; unusable entries warn and are dropped, and
// repeats are dropped.
std::vector<std::string> normalize_admin_identities(const std::vector<ConfigValue>& values);
std::vector<std::string> normalize_admin_identities(const std::vector<std::string>& values);
// The canonical mode code of a registered mode name or alias; throws the
// game.default_mode refusal for anything else.
std::string resolve_mode_code(std::string_view value);

// The mode registry as the loader sees it. The registry lives with the modes,
// above this library, so it is installed here at start (before load_config);
// until then the mode data's aliases collapse onto their codes, any other name
// counts as its own code, and the server checks the mode again when it starts.
struct ConfigModeRegistry {
  std::optional<std::string> (*canonical_mode_code)(std::string_view name) = nullptr;
  std::vector<std::string> (*registered_mode_codes)() = nullptr;
};
void install_config_mode_registry(ConfigModeRegistry registry);
ConfigModeRegistry installed_config_mode_registry();

}  // namespace tf
