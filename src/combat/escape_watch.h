#pragma once

// The voxel tests of the escape watch, which marks players outside the
// playable volume or shut inside solid terrain: which condition a player is
// in, whether a body sits inside solid cells, and whether the air around it
// is a small sealed pocket. The throttled pass that reveals flagged players
// runs from the mode's tick (modes/escape_watch_pass.h).

#include <array>
#include <optional>
#include <string_view>

namespace tf {

class Player;
class WorldManager;

inline constexpr int ESCAPE_ENTOMB_FILL_BUDGET = 256;
inline constexpr double ESCAPE_BELOW_FLOOR_TOLERANCE = 1.0;
inline constexpr double ESCAPE_STANDING_CONTACT = 2.25;
inline constexpr double ESCAPE_CROUCHING_CONTACT = 1.35;

inline constexpr std::string_view ESCAPE_OUT_OF_BOUNDS = "out_of_bounds";
inline constexpr std::string_view ESCAPE_BELOW_FLOOR = "below_floor";
inline constexpr std::string_view ESCAPE_SKY = "sky";
inline constexpr std::string_view ESCAPE_EMBEDDED = "embedded";
inline constexpr std::string_view ESCAPE_ENTOMBED = "entombed";

// Head and torso cells both solid.
bool body_embedded(const WorldManager& world, const std::array<double, 3>& position);
// Whether the air the body stands in is closed within `budget` cells and
// touches no cell above its column's top voxel.
bool pocket_sealed(const WorldManager& world, const std::array<double, 3>& position,
                   int budget = ESCAPE_ENTOMB_FILL_BUDGET);
// The player's current condition, or none; `world` may be null.
std::optional<std::string_view> classify(const WorldManager* world, const Player& player, bool objective);

}  // namespace tf
