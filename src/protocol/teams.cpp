/*
 * Converts team numbers between wire and internal form, passing 0, 2 and 3 through unchanged.
 * Neutral, 1, becomes nullopt inbound and DEFAULT_WIRE_TEAM outbound.
 */
#include "protocol/teams.h"

namespace tf::protocol {

namespace {

constexpr int TEAM_SPECTATOR = 0;
constexpr int TEAM_NEUTRAL = 1;
constexpr int TEAM1 = 2;
constexpr int TEAM2 = 3;

// Spectators count here too, although is_non_playable_wire_team also accepts them.
bool is_player_team(int team) {
  return team == TEAM1 || team == TEAM2 || team == TEAM_SPECTATOR;
}

}  // namespace

std::optional<int> wire_team_to_internal(int wire_team) {
  if (is_player_team(wire_team)) return wire_team;
  return std::nullopt;
}

int internal_team_to_wire(int internal_team) {
  return is_player_team(internal_team) ? internal_team : DEFAULT_WIRE_TEAM;
}

bool is_non_playable_wire_team(int wire_team) {
  return wire_team == TEAM_SPECTATOR || wire_team == TEAM_NEUTRAL;
}

}  // namespace tf::protocol
