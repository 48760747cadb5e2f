/*
 * Turns a construct model into coloured world cells and answers the questions asked before they
 * are placed. Expansion rotates each model point, adds the truncated anchor and optionally mixes
 * in a base colour. The resulting cell list is what the world-contact and player-overlap tests
 * take as input, while the name check works separately from class lists and the player's own
 * selection. Nothing here keeps state or changes the map.
 */
#include "constructs/prefab_geometry.h"

#include <cctype>
#include <cmath>

#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF, which a signed char can hold.
std::string prefab_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Rounds toward zero, so 2.9 gives 2 and -0.5 gives 0. The value must be finite and fit an int, or
// the cast is undefined.
int prefab_truncated(double value) {
  return static_cast<int>(std::trunc(value));
}

}  // namespace

PrefabOffset rotate_z_axis(int x, int y, int z, int n) {
  switch (n & 3) {
    case 1:
      return {y, -x, z};
    case 2:
      return {-x, -y, z};
    case 3:
      return {-y, x, z};
    default:
      return {x, y, z};
  }
}

PrefabOffset rotate_x_axis(int x, int y, int z, int n) {
  switch (n & 3) {
    case 1:
      return {x, z, -y};
    case 2:
      return {x, -y, -z};
    case 3:
      return {x, -z, y};
    default:
      return {x, y, z};
  }
}

PrefabOffset rotate_y_axis(int x, int y, int z, int n) {
  switch (n & 3) {
    case 1:
      return {-z, y, x};
    case 2:
      return {-x, y, -z};
    case 3:
      return {z, y, -x};
    default:
      return {x, y, z};
  }
}

// Order changes the result: with one turn on each axis, (1, 0, 0) goes to (0, 0, 1), (0, 1, 0) and
// back to (1, 0, 0), while yaw first and roll last would give (-1, 0, 0).
PrefabOffset rotate_point(int x, int y, int z, int yaw, int pitch, int roll) {
  const PrefabOffset rolled = rotate_y_axis(x, y, z, roll);
  const PrefabOffset pitched = rotate_x_axis(rolled[0], rolled[1], rolled[2], pitch);
  return rotate_z_axis(pitched[0], pitched[1], pitched[2], yaw);
}

PrefabRgb blend_color(const PrefabRgb& a, const PrefabRgb& b, double factor) {
  PrefabRgb out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = prefab_truncated(a[i] * factor + b[i] * (1.0 - factor));
  return out;
}

std::vector<PrefabWorldCell> expand_prefab(const PrefabModel& model, const std::array<double, 3>& position,
                                           int yaw, int pitch, int roll,
                                           const std::optional<PrefabRgb>& base_color) {
  // The anchor is truncated before offsets are added, so the model keeps its shape across zero:
  // anchor 2.5 with offset -3 gives -1, whereas truncating the sum would give 0.
  const int ax = prefab_truncated(position[0]);
  const int ay = prefab_truncated(position[1]);
  const int az = prefab_truncated(position[2]);
  std::vector<PrefabWorldCell> cells;
  cells.reserve(model.block_count());
  for (const voxel::Kv6Point& p : model.get_points()) {
    const PrefabOffset d = rotate_point(p.x, p.y, p.z, yaw, pitch, roll);
    const PrefabRgb own{p.r, p.g, p.b};
    cells.push_back(
        {{ax + d[0], ay + d[1], az + d[2]}, base_color ? blend_color(*base_color, own, 0.5) : own});
  }
  return cells;
}

std::set<std::string> allowed_prefabs_for_class(int class_id) {
  std::set<std::string> names;
  const ClassItems* items = class_items(class_id);
  if (items == nullptr) return names;
  for (int list_id : items->slot(CLASS_PREFABS)) {
    for (const std::string& name : prefab_list(list_id)) names.insert(prefab_lowered(name));
  }
  return names;
}

bool prefab_allowed(const Player& player, std::string_view name) {
  const std::string key = prefab_lowered(name);
  if (allowed_prefabs_for_class(player.class_id()).contains(key)) return true;
  for (const std::string& own : player.prefabs) {
    if (prefab_lowered(own) == key) return true;
  }
  return false;
}

bool touches_world(const WorldManager* world, std::span<const PrefabWorldCell> cells) {
  if (world == nullptr) return false;
  static constexpr int FACES[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const PrefabWorldCell& c : cells) {
    for (const auto& d : FACES) {
      if (world->get_solid(c.cell.x + d[0], c.cell.y + d[1], c.cell.z + d[2])) return true;
    }
  }
  return false;
}

bool collides_with_player(std::span<const PrefabWorldCell> cells, std::span<const Player* const> players) {
  for (const Player* player : players) {
    if (player == nullptr || !player->alive || !player->spawned) continue;
    // A non-finite position counts as a collision, since the comparisons below would all fail on
    // NaN and let the construct through.
    if (!std::isfinite(player->x) || !std::isfinite(player->y) || !std::isfinite(player->z)) return true;
    const double px = std::trunc(player->x);
    const double py = std::trunc(player->y);
    const double pz = std::trunc(player->z);
    for (const PrefabWorldCell& c : cells) {
      // The z range extends only upward in value from the player's cell: a player at (10.7, 5.2,
      // 30.9) blocks x 9 to 11, y 4 to 6 and z 30 to 32.
      if (std::abs(c.cell.x - px) <= 1 && std::abs(c.cell.y - py) <= 1 && c.cell.z >= pz &&
          c.cell.z <= pz + 2)
        return true;
    }
  }
  return false;
}

}  // namespace tf
