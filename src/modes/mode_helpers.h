#pragma once

// Small pieces every mode shares: reading whole numbers and numbers from a
// mode's settings, the packet of the through-wall player marker, and the two
// playing teams.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gamedata/enums.h"
#include "gamedata/game_rules.h"

namespace tf {

struct ServerConfig;

// A whole number from a setting, truncated toward zero and held to the int
// range; a value that is not finite keeps the fallback.
int mode_whole_number(const RuleValue& value, int fallback);
// A number from a setting; a truth value counts as 1 or 0, anything not
// finite keeps the fallback.
double mode_number(const RuleValue& value, double fallback);
// The key of the mode's overlay table as a whole number or a number; an
// absent key or a value of another kind keeps the fallback.
int mode_overlay_whole(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                       int fallback);
double mode_overlay_number(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                           double fallback);

// The playing team facing `team` (team 1 for anything but team 1).
inline int enemy_team(int team) {
  return team == TEAM1 ? TEAM2 : TEAM1;
}
// Team 1 or team 2: not the spectators, not the neutral team.
inline bool playable_team(int team) {
  return team == TEAM1 || team == TEAM2;
}
// Straight-line distance between two points.
double point_distance(const std::array<double, 3>& a, const std::array<double, 3>& b);

// ChangePlayer type 8: the player's high-minimap marker on or off.
std::vector<std::uint8_t> minimap_marker_packet(int player_id, bool visible);

}  // namespace tf
