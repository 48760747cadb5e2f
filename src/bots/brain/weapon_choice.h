#pragma once

// What a bot's body lets it do, read from its player snapshot: the firearm to
// hold, a firearm's ammunition, the melee tool and its swing pace, the digging
// profile its loadout gives the route planner and the movement abilities it
// may plan with; plus the small direction helpers the decision stages share.
// Nothing here keeps state.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "bots/nav/route_plan.h"
#include "bots/records/perception_records.h"
#include "bots/strategy/mode_geometry.h"  // _distance_squared
#include "gamedata/enums.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

// Flight time (seconds) a planned jetpack edge must be able to pay for, by pack.
inline constexpr std::array<std::pair<std::int64_t, double>, 3> _PACK_FLIGHT_SECONDS = {{
    {JETPACK_NORMAL, 0.6},
    {JETPACK2, 2.3},
    {JETPACK_ENGINEER, 2.3},
}};
// Packs that may fly climbing edges.
inline constexpr std::array<std::int64_t, 2> _CLIMBING_PACKS = {JETPACK_NORMAL, JETPACK_ENGINEER};

// Fuel kept back beyond one planned flight.
inline constexpr double JETPACK_FUEL_MARGIN = 5.0;
// Melee swings are never planned faster than this (seconds).
inline constexpr double MIN_MELEE_SWING_INTERVAL = 0.35;
// A loaded sidearm replaces a primary with an empty clip below this distance.
inline constexpr double SIDEARM_EMPTY_PRIMARY_RANGE = 28.0;
// A sniper takes its sidearm below the first distance and keeps it below the second.
inline constexpr double SNIPER_SIDEARM_ENTER = 13.0;
inline constexpr double SNIPER_SIDEARM_KEEP = 22.0;

// The firearm to hold: a loaded weapon first, the sidearm up close
// (`distance` to the target in blocks, when there is one).
int _weapon_tool(const PlayerSnapshot& player, std::optional<double> distance = std::nullopt);

// (clip, reserve) of a firearm, held or stowed; the hand's figures when the
// snapshot has no entry for it.
std::pair<int, int> _weapon_wallet(const PlayerSnapshot& player, int tool_id);

// The first owned melee tool; nothing when the body may not use weapons.
std::optional<int> _melee_tool(const PlayerSnapshot& player);

// Seconds between swings: the catalogue's stock interval, never below 0.35.
double _melee_swing_interval(std::optional<int> tool_id);

// The fastest digger of the loadout; nothing when the body may not use
// weapons or owns no digging tool.
std::optional<DigProfile> _dig_profile(const PlayerSnapshot& player);

// The fuel a pack must hold before a flight is planned; nothing for a pack
// without properties or planned flight time.
std::optional<double> _jetpack_fuel_reserve(std::int64_t jetpack_id);

// JUMP always; JETPACK (and JETPACK_CLIMB for climbing packs) for a grounded,
// dry body with the fuel reserve; BREACH when the body can dig.
AffordanceSet _movement_abilities(const PlayerSnapshot& player);

// The horizontal unit vector of (dx, dy) with z 0; zero for a length of
// 1e-6 or less.
Vector3 _normalized_xy(double dx, double dy);

// A stable unit direction (x, y) for separating two bodies at one spot; the
// two members of a pair get exactly opposite directions.
std::pair<double, double> _deterministic_pair_axis(std::int64_t first_id, std::int64_t second_id);

}  // namespace tf::bots
