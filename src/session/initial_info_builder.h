#pragma once

// InitialInfo (114): the first large packet a joining client gets. Every
// field comes from the live configuration, game rules, mode data, map and
// Steam advertisement, so no join code writes packet fields by hand. The
// loader handshake builds it, lets the mode adjust it per connection, and
// sends its body with the flight-profile block of a capable client behind it.
//
// Wire form (our codec's grammar, fields in the order below): the Steam id
// is a u64 and the public address a u32 (neither fits the i32 of other
// numbers); ports, the checksum and sizes are i32; ids and switches u8;
// the draw distance and the two block multipliers f32; the speed list is u16
// values in 1/64 steps; lists carry a u8 count; a ground colour is four
// bytes r, g, b, a; texture_skin "" stands for none.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/packets.h"

namespace tf {

class Connection;
class TumbleforgeServer;

inline constexpr int INITIAL_INFO_MAX_DRAW_DISTANCE = 192;

using GroundColor = std::array<std::uint8_t, 4>;  // r, g, b, a
inline constexpr GroundColor DEFAULT_GROUND_COLOR_1 = {59, 58, 55, 238};
inline constexpr GroundColor DEFAULT_GROUND_COLOR_2 = {40, 54, 64, 239};

struct CustomGameRule {
  std::string key;
  float value = 0.0F;
  friend bool operator==(const CustomGameRule&, const CustomGameRule&) = default;
};

// The packet's fields before encoding; mode hooks may change any of them.
struct InitialInfoContent {
  std::uint64_t server_steam_id = 0;
  std::uint32_t server_ip = 0;
  int server_port = 0;
  int query_port = 0;
  std::string server_name;
  std::string mode_name;
  std::string mode_description;
  std::string mode_infographic_text1;
  std::string mode_infographic_text2;
  std::string mode_infographic_text3;
  int mode_key = 0;
  std::string map_name;
  std::string filename;
  std::int32_t checksum = 0;
  // The map-creator role: 0 none, 1 host, 2 client of a hosted editor.
  int map_is_ugc = 0;
  int ugc_mode = 0;
  bool classic = false;
  bool enable_minimap = false;
  bool same_team_collision = false;
  double max_draw_distance = INITIAL_INFO_MAX_DRAW_DISTANCE;
  bool enable_colour_picker = false;
  bool enable_colour_palette = false;
  bool enable_deathcam = false;
  bool enable_sniper_beam = false;
  bool enable_spectator = false;
  bool exposed_teams_always_on_minimap = false;
  bool enable_numeric_hp = true;
  std::string texture_skin;  // "" for none
  bool beach_z_modifiable = true;
  bool enable_minimap_height_icons = false;
  bool enable_fall_on_water_damage = false;
  double block_wallet_multiplier = 1.0;
  double block_health_multiplier = 1.0;
  bool enable_player_score = true;
  bool allow_shooting_holding_intel = false;
  bool friendly_fire = false;
  bool enable_corpse_explosion = false;
  std::vector<int> disabled_tools;
  std::vector<int> disabled_classes;
  std::vector<double> movement_speed_multipliers;  // indexed by class id
  std::vector<std::string> ugc_prefab_sets;
  std::vector<GroundColor> ground_colors;
  std::vector<CustomGameRule> custom_game_rules;
  std::map<int, std::vector<int>> loadout_overrides;  // class id -> tool ids

  // The body after the id byte.
  protocol::Bytes encode() const;
  // The packet, with `trailer` (a flight-profile block) appended to its body.
  protocol::InitialInfo to_packet(std::span<const std::uint8_t> trailer = {}) const;

  friend bool operator==(const InitialInfoContent&, const InitialInfoContent&) = default;
};

// What the Steam master service advertises; all zero while it is not running.
struct SteamAdvertisement {
  std::uint64_t steam_id = 0;   // registered id; 0 when none
  std::uint32_t public_ip = 0;  // 0 without one
  bool query_active = false;    // the service owns its query socket
};

// The Steam master service's current advertisement.
SteamAdvertisement steam_advertisement(const TumbleforgeServer& server);

InitialInfoContent build_initial_info(const TumbleforgeServer& server);
InitialInfoContent build_initial_info(const TumbleforgeServer& server, const SteamAdvertisement& steam);

// build_initial_info and the mode's adjustment for this connection. What
// send_info sends is `to_packet(initial_info_trailer(connection))` of it
// (player/flight_profile.h), so a capable client gets its block behind it.
InitialInfoContent initial_info_for(const TumbleforgeServer& server, Connection& connection);

// Whether the client has a stock level screenshot for the current map's
// display name (the end-of-match statistics screen needs one).
bool supports_game_stats_screen(const TumbleforgeServer& server);

// The builder's steps.
std::uint64_t _server_steam_id(const TumbleforgeServer& server, const SteamAdvertisement& steam);
std::string _map_filename(const TumbleforgeServer& server);
std::string _map_display_name(const TumbleforgeServer& server);
std::int32_t _map_checksum(const TumbleforgeServer& server);
std::vector<double> _movement_speed_multipliers(const TumbleforgeServer& server);
std::vector<int> _classes_disabled(const TumbleforgeServer& server);

// The name on a map's level screenshot: the stock table's entry, else the
// base name with a blank before every capital that follows a lower-case
// letter or a digit ("RiverFort" -> "River Fort").
std::string map_display_name(std::string_view base_name);

}  // namespace tf
