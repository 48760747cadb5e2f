#pragma once

// The model side of constructs: quarter-turn rotations, the expansion of a
// model into coloured world cells, which names a class may build, and the two
// geometric rules of competitive placement (touch the world, entomb nobody).
// Pure functions of their arguments and the current map.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constructs/prefab_registry.h"
#include "voxel/vxl.h"

namespace tf {

class Player;
class WorldManager;

using PrefabRgb = std::array<int, 3>;
using PrefabOffset = std::array<int, 3>;

// The initial health of every cell of a competitive construct, unscaled.
inline constexpr double DEFAULT_PREFAB_HEALTH = 9.0;

struct PrefabWorldCell {
  voxel::Cell cell;
  PrefabRgb color{};
  friend bool operator==(const PrefabWorldCell&, const PrefabWorldCell&) = default;
};

// n quarter turns, n kept to its two lowest bits (so -1 acts as 3).
PrefabOffset rotate_z_axis(int x, int y, int z, int n);
PrefabOffset rotate_x_axis(int x, int y, int z, int n);
PrefabOffset rotate_y_axis(int x, int y, int z, int n);
// Roll about Y, then pitch about X, then yaw about Z; clients expand in the
// same order, so it must never change.
PrefabOffset rotate_point(int x, int y, int z, int yaw, int pitch, int roll);

// Per channel the whole part of a x factor + b x (1 - factor).
PrefabRgb blend_color(const PrefabRgb& a, const PrefabRgb& b, double factor = 0.5);

// Every model voxel in model order, rotated and moved to the anchor (each
// component truncated; callers make sure they are finite), blended with the
// base colour when one is given. Cells outside the map are kept.
std::vector<PrefabWorldCell> expand_prefab(const PrefabModel& model, const std::array<double, 3>& position,
                                           int yaw, int pitch, int roll,
                                           const std::optional<PrefabRgb>& base_color = std::nullopt);

// The lower-cased names of the class's construct lists; empty for an unknown class.
std::set<std::string> allowed_prefabs_for_class(int class_id);
// The class may build the name, or the player selected it (map constructs,
// the map creator's set); letter case ignored.
bool prefab_allowed(const Player& player, std::string_view name);

// Some cell has a solid face neighbour in the current map (the cells of the
// footprint do not support one another).
bool touches_world(const WorldManager* world, std::span<const PrefabWorldCell> cells);
// Some cell lies in the 3 x 3 x 3 block around a living, spawned player.
bool collides_with_player(std::span<const PrefabWorldCell> cells, std::span<const Player* const> players);

}  // namespace tf
