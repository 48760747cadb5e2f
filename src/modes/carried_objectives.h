#pragma once

// Pieces the carried-objective modes share (capture the flag, diamond mine,
// occupation): the ground entity of an objective, personal awards, a
// carrier's burden forgotten without a drop packet, periodic pay that
// catches up after a stall, the resting point under a drop, and packets that
// go either to one joiner or to everyone.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "entities/entity_registry.h"
#include "modes/objective_guard.h"

namespace tf {

class BaseMode;
struct ServerConfig;
class Connection;
class Player;
class TumbleforgeServer;

// A numeric mode setting: the overlay key of the mode's table, else the game
// rule, else `fallback`. An off value (false or 0) is passed over, unless
// `off_is_zero` makes it 0; an unusable value falls back the same way.
double configured_mode_number(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                              std::string_view rule, double fallback, bool off_is_zero = false);
// A whole number clamped to low..high (`low` for a value that is not finite).
int clamped_whole(double value, int low, int high);

// Where an objective rests when the world cannot say (entity space).
inline constexpr double OBJECTIVE_FALLBACK_SURFACE_Z = 60.0;

// Places an objective entity and shows it to every in-game peer; nothing
// without a registry.
std::optional<int> place_objective_entity(TumbleforgeServer& server, int type, const ObjectivePoint& at,
                                          EntityPlacement placement);
// Takes it out of the registry and tells the peers that know it.
void remove_objective_entity(TumbleforgeServer& server, std::optional<int> entity_id);

// Personal points outside the kill events: nothing for 0 or less, for a
// player that no longer owns its id, or while the mode is retiring.
void award_personal_score(BaseMode& mode, Player& player, int amount, int reason);

// The player no longer carries anything, without any packet (a refused or
// impossible drop that must still end the carry).
void release_carried_pickup(Player& player);

// Whole periods due at `now`, advancing `next_at` past them: a late tick pays
// every missed period at once. 0 before `next_at`.
int due_periods(double now, double& next_at, double interval);

// The dry surface under (x, y), within 24 columns (entity space).
ObjectivePoint objective_rest_point(const TumbleforgeServer& server, double x, double y);

// Reliable packet to one connection, or to every in-game one without it.
void send_or_broadcast(TumbleforgeServer& server, const std::vector<std::uint8_t>& data,
                       Connection* connection);

}  // namespace tf
