#pragma once

// Minimap billboards, the camera focus and the two team rule flags, with the
// record that lets a late joiner see the same HUD. Every operation refuses
// bad input by sending nothing and answering false (or 0); deliveries are
// reliable and go to in-game connections, except the late-joiner replays.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tf {

class Connection;
class Player;
class Team;
class TumbleforgeServer;

namespace hud {

inline constexpr double LARGEST_HUD_COORDINATE = 511.984375;
inline constexpr int BILLBOARD_ID_BASE = 28672;
inline constexpr std::size_t LONGEST_ICON_NAME = 64;
inline constexpr bool PROGRESS_BAR_SUPPORTED = false;
// The icons the client has; it fails on any other name.
inline constexpr std::array<std::string_view, 68> BILLBOARD_ICONS = {
    "base_icon", "bomb_icon_256x256", "ctf_capture_point", "ctf_secure_base", "diamond_dropoff",
    "diamond_icon_256x256", "grenade_icon", "health_icon", "heart_icon_256x256", "intel_icon_256x256",
    "map_base_16", "map_bomb_16", "map_diamond_16", "map_grave_16", "map_intel_16", "map_pickup_16",
    "map_player_16", "map_vip_player_16", "marker_attack_16", "marker_bg_16", "marker_build_16", "marker_c4_16",
    "marker_defend_16", "marker_dynamite_16", "marker_land_mine_16", "marker_machinegun_16",
    "marker_medpack_16", "marker_radar_station_16", "marker_rally_point_16", "marker_satchel_charge_16",
    "marker_tunnel_entrance_16", "marker_turret_16", "minimap_ammocrate", "minimap_base", "minimap_blockcrate",
    "minimap_bomb", "minimap_ctf_capture_point", "minimap_ctf_secure_base", "minimap_diamond",
    "minimap_diamond_dropoff", "minimap_healthcrate", "minimap_intel", "minimap_multihill",
    "minimap_occupation_target", "minimap_spawn", "Minimap_Zombie", "MultiHill", "OccupationTarget",
    "pointer_icon", "spawn_icon", "tc_base_icon", "tc_billboard_a", "tc_billboard_b", "tc_billboard_c",
    "tc_billboard_d", "tc_billboard_e", "tc_billboard_f", "tc_billboard_g", "tc_minimap_a", "tc_minimap_b",
    "tc_minimap_base", "tc_minimap_c", "tc_minimap_d", "tc_minimap_e", "tc_minimap_f", "tc_minimap_g",
    "vip_icon", "vip_icon_256x256"};

using HudPosition = std::array<double, 3>;

// A tint given as a packed 0xRRGGBB number or as a triple (each value cut to
// its low 8 bits); absent gives white.
struct HudColor {
  std::uint8_t r = 255;
  std::uint8_t g = 255;
  std::uint8_t b = 255;
  static HudColor packed(std::uint32_t rgb);
  static HudColor triple(long long r, long long g, long long b);
  bool operator==(const HudColor&) const = default;
};

// One recipient: a connection, or a player reached through its connection.
using HudTarget = std::variant<Connection*, Player*>;
// Absent means every in-game connection; otherwise taken item by item.
using HudRecipients = std::optional<std::vector<HudTarget>>;

struct BillboardRecord {
  int entity_id = 0;
  int key = 0;
  std::string icon_name;
  HudPosition position{};
  bool tracking = false;
  HudColor color;
  std::optional<std::set<int>> player_ids;  // none: everyone in game
};

struct HudState {
  std::map<int, BillboardRecord> billboards;
  std::map<int, bool> lock_score;       // internal team id -> flag
  std::map<int, bool> infinite_blocks;  // internal team id -> flag
};

bool is_billboard_icon(std::string_view name);

bool add_billboard(TumbleforgeServer& server, long long entity_id, long long key, std::string_view icon_name,
                   const HudPosition& position, bool tracking = false, std::optional<HudColor> color = std::nullopt,
                   const HudRecipients& recipients = std::nullopt);
bool remove_billboard(TumbleforgeServer& server, long long entity_id, const HudRecipients& recipients = std::nullopt);
// Billboards for a joiner whose world reveal is under way; the number sent.
int reveal_billboards(TumbleforgeServer& server, const HudTarget& joiner);
void clear_all_billboards(TumbleforgeServer& server);
void reset_state(TumbleforgeServer& server);
bool poi_focus(TumbleforgeServer& server, const HudPosition& position, const HudRecipients& recipients = std::nullopt);
// The stock client crashes drawing a progress bar: these never send.
bool set_progress(TumbleforgeServer& server, const HudRecipients& recipients, double progress, double rate,
                  std::optional<HudColor> color = std::nullopt);
bool clear_progress(TumbleforgeServer& server, const HudRecipients& recipients);

bool team_score_locked(const TumbleforgeServer& server, int team_id);
bool team_score_locked(const TumbleforgeServer& server, const Team& team);
bool team_infinite_blocks(const TumbleforgeServer& server, int team_id);
bool team_infinite_blocks(const TumbleforgeServer& server, const Team& team);
bool set_team_lock_score(TumbleforgeServer& server, int team_id, bool locked);
bool set_team_lock_score(TumbleforgeServer& server, const Team& team, bool locked);
bool set_team_infinite_blocks(TumbleforgeServer& server, int team_id, bool enabled);
bool set_team_infinite_blocks(TumbleforgeServer& server, const Team& team, bool enabled);
// The recorded rule flags for a joiner; the number of packets sent.
int reveal_team_rules(TumbleforgeServer& server, const HudTarget& joiner);
// The world reveal's one HUD hook: team rules, then billboards.
int reveal_hud_state(TumbleforgeServer& server, const HudTarget& joiner);

}  // namespace hud
}  // namespace tf
