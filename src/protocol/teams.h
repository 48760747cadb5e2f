#pragma once

// Team ids are the same numbers inside the server and on the wire
// (spectator 0, neutral 1, the playable teams 2 and 3); what differs is
// which of them a client may ask for and which a packet may carry.

#include <optional>

namespace tf::protocol {

inline constexpr int DEFAULT_WIRE_TEAM = 2;  // TEAM1

// The team a client asked for, or nullopt when it is not one a player may hold.
std::optional<int> wire_team_to_internal(int wire_team);
// Every packet field that carries a team goes through this: the neutral team
// and anything unknown go out as TEAM1.
int internal_team_to_wire(int internal_team);
bool is_non_playable_wire_team(int wire_team);

}  // namespace tf::protocol
