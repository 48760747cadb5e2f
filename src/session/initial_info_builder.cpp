/*
 * Gathers what a client is told about the server, map, mode and rules, and encodes it as one
 * packet. build_initial_info collects values from the config, the game rules, the mode data and
 * the loaded world, then lets the active mode adjust them; initial_info_for adds a step for one
 * connection. encode turns the result into bytes in a fixed field order, and to_packet appends the
 * caller's trailer. The file name, caption and screenshot test share one map lookup, so they agree
 * on the map.
 */
#include "session/initial_info_builder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/server.h"
#include "discovery/steam_master.h"
#include "gamedata/classes.h"
#include "gamedata/game_rules.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "protocol/byte_writer.h"
#include "protocol/conversions.h"
#include "runtime/config.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Stock map base names whose screenshot caption is not simply the spaced
// form of the file name, and the captions the client carries a level
// screenshot for. Both hold names of the stock catalogue only; while they
// are empty every map is shown by its spaced name and the end-of-match
// statistics screen is skipped.
constexpr std::array<std::pair<std::string_view, std::string_view>, 0> STOCK_MAP_DISPLAY_NAMES{};
constexpr std::array<std::string_view, 0> SCREENSHOT_MAP_NAMES{};

// Taken from a default-built config instead of being repeated here, so the two cannot drift apart;
// built once and kept.
const std::string& built_in_default_map() {
  static const std::string name = ServerConfig().default_map;
  return name;
}

bool is_zombie_code(std::string_view code) {
  std::string lower(code);
  // The unsigned char parameter matters: std::tolower is undefined for most negative values, which
  // a plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "zom" || lower == "zombie";
}

bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void write_flag(protocol::ByteWriter& w, bool value) {
  w.write_byte(value ? 1 : 0);
}

// Saturates instead of wrapping: 300 is written as 255 and -5 as 0.
void write_small(protocol::ByteWriter& w, int value) {
  w.write_byte(static_cast<std::uint8_t>(std::clamp(value, 0, 255)));
}

// Writes one count byte, then the items. Lists are cut to 255 entries so that the count matches
// what follows: 300 items give count 255 and the first 255 items, where a plain cast would
// announce 44.
template <class T, class WriteItem>
void write_list(protocol::ByteWriter& w, const std::vector<T>& items, WriteItem write_item) {
  const std::size_t n = std::min<std::size_t>(items.size(), 255);
  w.write_byte(static_cast<std::uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) write_item(items[i]);
}

void write_id_list(protocol::ByteWriter& w, const std::vector<int>& ids) {
  write_list(w, ids, [&](int id) { write_small(w, id); });
}

}  // namespace

// The order of these writes is the wire layout. No field tags are written, so moving, adding or
// dropping one shifts everything after it for the reader.
protocol::Bytes InitialInfoContent::encode() const {
  protocol::ByteWriter w(512);
  // The 64-bit id goes out as two 32-bit halves, low half first: 0x0000000200000001 is written as
  // 1, then 2.
  w.write_uint32(static_cast<std::uint32_t>(server_steam_id & 0xFFFFFFFFU));
  w.write_uint32(static_cast<std::uint32_t>(server_steam_id >> 32));
  w.write_uint32(server_ip);
  w.write_int(server_port);
  w.write_int(query_port);
  w.write_string(server_name);
  w.write_string(mode_name);
  w.write_string(mode_description);
  w.write_string(mode_infographic_text1);
  w.write_string(mode_infographic_text2);
  w.write_string(mode_infographic_text3);
  write_small(w, mode_key);
  w.write_string(map_name);
  w.write_string(filename);
  w.write_int(checksum);
  w.write_byte(static_cast<std::uint8_t>(map_is_ugc));
  write_small(w, ugc_mode);
  write_flag(w, classic);
  write_flag(w, enable_minimap);
  write_flag(w, same_team_collision);
  w.write_float(static_cast<float>(max_draw_distance));
  write_flag(w, enable_colour_picker);
  write_flag(w, enable_colour_palette);
  write_flag(w, enable_deathcam);
  write_flag(w, enable_sniper_beam);
  write_flag(w, enable_spectator);
  write_flag(w, exposed_teams_always_on_minimap);
  write_flag(w, enable_numeric_hp);
  w.write_string(texture_skin);
  write_flag(w, beach_z_modifiable);
  write_flag(w, enable_minimap_height_icons);
  write_flag(w, enable_fall_on_water_damage);
  w.write_float(static_cast<float>(block_wallet_multiplier));
  w.write_float(static_cast<float>(block_health_multiplier));
  write_flag(w, enable_player_score);
  write_flag(w, allow_shooting_holding_intel);
  write_flag(w, friendly_fire);
  write_flag(w, enable_corpse_explosion);
  write_id_list(w, disabled_tools);
  write_id_list(w, disabled_classes);
  write_list(w, movement_speed_multipliers,
             [&](double scale) { w.write_uint16(protocol::to_sixty_fourths_unsigned(scale)); });
  write_list(w, ugc_prefab_sets, [&](const std::string& name) { w.write_string(name); });
  write_list(w, ground_colors, [&](const GroundColor& rgba) { w.write(rgba); });
  write_list(w, custom_game_rules, [&](const CustomGameRule& rule) {
    w.write_string(rule.key);
    w.write_float(rule.value);
  });
  // Copied into a vector because write_list takes one. Each entry is its key followed by a nested
  // list with its own count byte, so the 255 limit holds at both levels.
  const std::vector<std::pair<int, std::vector<int>>> overrides(loadout_overrides.begin(),
                                                                loadout_overrides.end());
  write_list(w, overrides, [&](const std::pair<int, std::vector<int>>& entry) {
    write_small(w, entry.first);
    write_id_list(w, entry.second);
  });
  // The writer is given up here, so w must not be used afterwards.
  return std::move(w).get_data();
}

// The trailer is appended as raw bytes straight after the encoded fields, with no length or
// marker; an empty one leaves the body as encode made it.
protocol::InitialInfo InitialInfoContent::to_packet(std::span<const std::uint8_t> trailer) const {
  protocol::InitialInfo packet;
  packet.body = encode();
  packet.body.insert(packet.body.end(), trailer.begin(), trailer.end());
  return packet;
}

SteamAdvertisement steam_advertisement(const TumbleforgeServer& server) {
  if (!server.steam_master) return {};
  const SteamMasterService& steam = *server.steam_master;
  return SteamAdvertisement{
      .steam_id = steam.steam_id(), .public_ip = steam.public_ip(), .query_active = steam.query_active()};
}

// Zero counts as no id, and the configured one is used instead.
std::uint64_t _server_steam_id(const TumbleforgeServer& server, const SteamAdvertisement& steam) {
  return steam.steam_id != 0 ? steam.steam_id : server.config.steam_id;
}

// The first non-empty name wins: loaded map, configured map, configured default, built-in default.
// The loaded map comes first so that clients are told what is actually running.
std::string _map_filename(const TumbleforgeServer& server) {
  if (server.world_manager != nullptr && !server.world_manager->map_name.empty()) {
    return server.world_manager->map_name;
  }
  if (!server.config.map_name().empty()) return server.config.map_name();
  if (!server.config.default_map.empty()) return server.config.default_map;
  return built_in_default_map();
}

// The stock table is tried first. Otherwise a space goes in where a capital follows a lowercase
// letter or digit: CastleWars becomes "Castle Wars" and Map2Big becomes "Map2 Big". A run of
// capitals is not split, so ABTest stays whole.
std::string map_display_name(std::string_view base_name) {
  for (const auto& [file, display] : STOCK_MAP_DISPLAY_NAMES) {
    if (file == base_name) return std::string(display);
  }
  std::string out;
  out.reserve(base_name.size() + 4);
  for (std::size_t i = 0; i < base_name.size(); ++i) {
    if (i > 0 && is_upper(base_name[i]) && is_lower_or_digit(base_name[i - 1])) out.push_back(' ');
    out.push_back(base_name[i]);
  }
  return out;
}

std::string _map_display_name(const TumbleforgeServer& server) {
  return map_display_name(_map_filename(server));
}

std::int32_t _map_checksum(const TumbleforgeServer& server) {
  if (server.world_manager == nullptr) return 0;
  // The client compares a signed value with its own CRC-32 of the file.
  return static_cast<std::int32_t>(server.world_manager->map_file_crc);
}

// The position in the result is the class id, so the list runs from 0 without gaps. In zombie mode
// the two rules multiply: a character speed of 1.5 and a class speed of 0.5 hand speed_scale 0.75.
std::vector<double> _movement_speed_multipliers(const TumbleforgeServer& server) {
  const GameRules& rules = get_rules(server.config);
  double multiplier = rules.get_number("RULE_CHARACTER_SPEED");
  if (is_zombie_code(server.config.game_mode())) multiplier *= rules.get_number("RULE_CLASS_SPEED");
  const std::size_t count = initial_info_movement_multipliers().size();
  std::vector<double> scales;
  scales.reserve(count);
  for (std::size_t class_id = 0; class_id < count; ++class_id) {
    scales.push_back(speed_scale(static_cast<int>(class_id), multiplier));
  }
  return scales;
}

std::vector<int> _classes_disabled(const TumbleforgeServer& server) {
  const ModeData& mode = mode_data::get(server.config.game_mode());
  if (mode.allowed_classes.empty()) return {};
  // The set merges classes the mode does not allow with those the rules disable, so one named by
  // both is listed once, and the ids come out ascending.
  std::set<int> disabled;
  for (const int class_id : CLASS_IDS) {
    if (std::find(mode.allowed_classes.begin(), mode.allowed_classes.end(), class_id) ==
        mode.allowed_classes.end()) {
      disabled.insert(class_id);
    }
  }
  for (const int class_id : get_rules(server.config).disabled_classes()) disabled.insert(class_id);
  return {disabled.begin(), disabled.end()};
}

InitialInfoContent build_initial_info(const TumbleforgeServer& server) {
  return build_initial_info(server, steam_advertisement(server));
}

InitialInfoContent build_initial_info(const TumbleforgeServer& server, const SteamAdvertisement& steam) {
  const ServerConfig& config = server.config;
  const GameRules& rules = get_rules(config);
  const ModeData& mode = mode_data::get(config.game_mode());
  const auto on = [&](std::string_view rule) { return rules.enabled(rule); };

  InitialInfoContent info;
  info.server_steam_id = _server_steam_id(server, steam);
  info.server_ip = steam.public_ip;
  info.server_port = config.port;
  // The separate query port is announced only while the query service is active; otherwise the
  // game port stands in.
  info.query_port = steam.query_active ? config.steam.effective_query_port(config.port) : config.port;
  info.server_name = config.server_name();
  info.mode_name = mode.title_string;
  info.mode_description = mode.description_string;
  info.mode_infographic_text1 = mode.infographic1;
  info.mode_infographic_text2 = mode.infographic2;
  info.mode_infographic_text3 = mode.infographic3;
  info.mode_key = mode.mode_id;
  info.map_name = _map_display_name(server);
  info.filename = _map_filename(server);
  info.checksum = _map_checksum(server);
  info.map_is_ugc = 0;
  info.ugc_mode = mode.mode_id;
  info.classic = mode.classic;
  // Classic modes lose the minimap even with the rule on.
  info.enable_minimap = on("RULE_ENABLE_MINI_MAP") && !mode.classic;
  info.same_team_collision = config.same_team_collision;
  info.max_draw_distance = INITIAL_INFO_MAX_DRAW_DISTANCE;
  info.enable_colour_picker = on("RULE_ENABLE_COLOUR_PICKER");
  info.enable_colour_palette = info.enable_colour_picker;
  info.enable_deathcam = on("RULE_ENABLE_DEATH_CAM");
  info.enable_sniper_beam = on("RULE_ENABLE_SNIPER_BEAM");
  info.enable_spectator = on("RULE_ENABLE_SPECTATORS");
  info.exposed_teams_always_on_minimap = false;
  info.enable_numeric_hp = true;
  info.texture_skin = mode.mafia ? "mafia" : "";
  info.beach_z_modifiable = true;
  info.enable_minimap_height_icons = false;
  info.enable_fall_on_water_damage = on("RULE_ENABLE_FALL_ON_WATER_DAMAGE");
  info.block_wallet_multiplier = rules.get_number("RULE_CHARACTER_BLOCK_WALLETS");
  info.block_health_multiplier = rules.get_number("RULE_BLOCK_HEALTH");
  info.enable_player_score = true;
  info.allow_shooting_holding_intel = on("RULE_CTF_ENABLE_SHOOT_WITH_INTEL");
  info.friendly_fire = config.friendly_fire;
  info.enable_corpse_explosion = on("RULE_ENABLE_CORPSE_EXPLOSION");
  info.disabled_tools = rules.selection_disabled_tools();
  info.disabled_classes = _classes_disabled(server);
  info.movement_speed_multipliers = _movement_speed_multipliers(server);
  info.ugc_prefab_sets.clear();
  // With no loaded world, or a map without colours of its own, the two defaults are used, so the
  // list is not empty when the mode hook sees it.
  if (server.world_manager != nullptr && !server.world_manager->map_metadata.ground_colors.empty()) {
    info.ground_colors = server.world_manager->map_metadata.ground_colors;
  } else {
    info.ground_colors = {DEFAULT_GROUND_COLOR_1, DEFAULT_GROUND_COLOR_2};
  }
  info.custom_game_rules.clear();
  info.loadout_overrides.clear();

  // Runs last so that the mode's changes stand over the values set above; filling a field after
  // this call could undo them.
  if (server.mode) server.mode->configure_initial_info(info);
  return info;
}

// The shared content comes first, then the per-connection hook, which can therefore override what
// configure_initial_info set. The result belongs to this connection and should not be reused for
// another.
InitialInfoContent initial_info_for(const TumbleforgeServer& server, Connection& connection) {
  InitialInfoContent info = build_initial_info(server);
  if (server.mode) server.mode->configure_initial_info_for(connection, info);
  return info;
}

// Compares the display name, not the file name, so entries in SCREENSHOT_MAP_NAMES must be spelled
// as map_display_name returns them, spaces included.
bool supports_game_stats_screen(const TumbleforgeServer& server) {
  const std::string display = _map_display_name(server);
  return std::find(SCREENSHOT_MAP_NAMES.begin(), SCREENSHOT_MAP_NAMES.end(), display) !=
         SCREENSHOT_MAP_NAMES.end();
}

}  // namespace tf
