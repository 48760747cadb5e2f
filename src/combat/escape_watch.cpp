/*
 * Classifies a player's position as outside the map, below the floor, in the sky, inside solid
 * cells or shut in a closed pocket, and returns nothing when no case applies. Coordinate checks
 * come first, so the solidity tests see only finite positions within the map's sides. Heights grow
 * downward: z 0 is the top layer.
 */
#include "combat/escape_watch.h"

#include <cmath>
#include <exception>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "gamedata/world.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& escape_log() { return get_logger("escape_watch"); }

// Beyond the map, the sides and bottom count as solid and the space above as open, so get_solid is
// asked only about cells in range.
bool escape_solid(const WorldManager& world, int x, int y, int z) {
  if (x < 0 || x >= MAP_X || y < 0 || y >= MAP_Y) return true;
  if (z < 0) return false;
  if (z >= MAP_Z) return true;
  return world.get_solid(x, y, z);
}

int escape_column_top(const WorldManager& world, int x, int y) {
  if (world.map) return world.map->surface_z(x, y);
  return MAP_Z - 1;
}

}  // namespace

bool body_embedded(const WorldManager& world, const std::array<double, 3>& position) {
  const int cx = static_cast<int>(std::floor(position[0]));
  const int cy = static_cast<int>(std::floor(position[1]));
  return escape_solid(world, cx, cy, static_cast<int>(std::floor(position[2]))) &&
         escape_solid(world, cx, cy, static_cast<int>(std::floor(position[2] + 1.0)));
}

// Flood fill through open cells that share a face. Reaching the top layer or a cell above its
// column's surface proves a way out; running out of cells means sealed. Exceeding the budget
// counts as open, which bounds the cost.
bool pocket_sealed(const WorldManager& world, const std::array<double, 3>& position, int budget) {
  const int cx = static_cast<int>(std::floor(position[0]));
  const int cy = static_cast<int>(std::floor(position[1]));
  std::optional<std::array<int, 3>> start;
  for (int dz = 0; dz <= 2 && !start; ++dz) {
    // Starts from the first free cell at the position or up to two below it.
    const int z = static_cast<int>(std::floor(position[2] + dz));
    if (!escape_solid(world, cx, cy, z)) start = std::array<int, 3>{cx, cy, z};
  }
  if (!start) return true;
  std::set<std::array<int, 3>> seen{*start};
  std::vector<std::array<int, 3>> stack{*start};
  std::unordered_map<int, int> tops;
  static constexpr int STEPS[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  while (!stack.empty()) {
    if (static_cast<int>(seen.size()) > budget) return false;
    const auto [x, y, z] = stack.back();
    stack.pop_back();
    if (z <= 0) return false;
    const int column = x * MAP_Y + y;
    auto top = tops.find(column);
    if (top == tops.end()) top = tops.emplace(column, escape_column_top(world, x, y)).first;
    // Smaller z is higher: with a surface at 40, a cell at 39 is under open sky.
    if (z < top->second) return false;
    for (const auto& step : STEPS) {
      const std::array<int, 3> next{x + step[0], y + step[1], z + step[2]};
      if (seen.contains(next)) continue;
      if (next[0] < 0 || next[0] >= MAP_X || next[1] < 0 || next[1] >= MAP_Y || next[2] >= MAP_Z - 1) continue;
      if (next[2] < 0) return false;
      if (escape_solid(world, next[0], next[1], next[2])) continue;
      // Marked when pushed, so no cell is stacked twice.
      seen.insert(next);
      stack.push_back(next);
    }
  }
  return true;
}

std::optional<std::string_view> classify(const WorldManager* world, const Player& player, bool objective) {
  const std::array<double, 3> p{player.x, player.y, player.z};
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return ESCAPE_OUT_OF_BOUNDS;
  if (p[0] < 0 || p[0] >= MAP_X || p[1] < 0 || p[1] >= MAP_Y) return ESCAPE_OUT_OF_BOUNDS;
  const double contact = player.input.crouch ? ESCAPE_CROUCHING_CONTACT : ESCAPE_STANDING_CONTACT;
  if (p[2] + contact > MAP_Z + ESCAPE_BELOW_FLOOR_TOLERANCE) return ESCAPE_BELOW_FLOOR;
  if (p[2] < 0) return ESCAPE_SKY;
  if (world == nullptr || !world->map) return std::nullopt;
  try {
    if (body_embedded(*world, p)) return ESCAPE_EMBEDDED;
    // The fill is the costliest test, so it runs last and only on request.
    if (objective && pocket_sealed(*world, p)) return ESCAPE_ENTOMBED;
  } catch (const std::exception& error) {
    escape_log().debug("escape classification failed: {}", error.what());
  }
  return std::nullopt;
}

}  // namespace tf
