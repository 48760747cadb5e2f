#include "world/spawn_safety.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "gamedata/world.h"
#include "world/world_manager.h"

namespace tf {

namespace {

constexpr int BED = MAP_Z - 1;
constexpr int WATERPLANE = Z_ABOVE_WATERPLANE;  // 238: the lowest dry surface

bool in_columns(int x, int y) {
  return x >= 1 && x < MAP_X - 1 && y >= 1 && y < MAP_Y - 1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool zone_holds_column(const MapZone& zone, int x, int y) {
  const auto [x0, x1, y0, y1] = zone.xy_bounds();
  return x0 <= x && x <= x1 && y0 <= y && y <= y1;
}

bool _player_body_is_clear(const WorldManager& world, double x, double y, double z) {
  constexpr double r = SPAWN_PLAYER_RADIUS;
  static constexpr double OFFSETS[9][2] = {{0, 0}, {r, 0},  {-r, 0}, {0, r},  {0, -r},
                                           {r, r}, {r, -r}, {-r, r}, {-r, -r}};
  for (const auto& o : OFFSETS)
    for (double dz : {0.0, 1.0, 2.0})
      if (world.clipbox(x + o[0], y + o[1], z + dz)) return false;
  return true;
}

bool _player_has_support(const WorldManager& world, double x, double y, double z) {
  constexpr double r = SPAWN_PLAYER_RADIUS * 0.75;
  static constexpr double OFFSETS[5][2] = {{0, 0}, {r, 0}, {-r, 0}, {0, r}, {0, -r}};
  const double foot = z + SPAWN_STANDING_EYE;
  for (const auto& o : OFFSETS)
    for (double dz : {0.0, 0.25, 0.5, 0.75})
      if (world.clipbox(x + o[0], y + o[1], foot + dz)) return true;
  return false;
}

bool _zone_allows_water(const MapZone* zone) {
  return zone != nullptr && zone->item == "zombie_spawn_area";
}

const MapZone* _water_spawn_zone(const WorldManager& world, int team, int x, int y) {
  for (const MapZone& zone : world.map_metadata.team_spawn_zones(team))
    if (_zone_allows_water(&zone) && zone_holds_column(zone, x, y)) return &zone;
  return nullptr;
}

bool spawn_position_is_safe(const WorldManager& world, const PlayerPosition& position,
                            std::optional<int> team) {
  const auto [x, y, z] = position;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
  if (!(x >= 0 && x < MAP_X && y >= 0 && y < MAP_Y && z >= -MAP_Z && z < MAP_Z)) return false;
  if (!world.map) return false;
  const int cx = static_cast<int>(std::floor(x));
  const int cy = static_cast<int>(std::floor(y));
  if (world.is_water_column(cx, cy)) {
    if (!team || _water_spawn_zone(world, *team, cx, cy) == nullptr) return false;
    // A floating spawn over water must not start below the surface.
    return _player_body_is_clear(world, x, y, z) && z + SPAWN_STANDING_EYE >= WATERPLANE - 0.75;
  }
  return _player_body_is_clear(world, x, y, z) && _player_has_support(world, x, y, z);
}

bool _safe_spawn_column(const WorldManager& world, int x, int y, const MapZone* authored_zone,
                        bool reject_roofs) {
  if (!in_columns(x, y)) return false;
  const int s = world.get_height(x, y);
  if (s > WATERPLANE) return false;
  if (authored_zone != nullptr && !authored_zone->contains_surface_z(s)) return false;
  int highest = s;
  int lowest = s;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      const int h = world.get_height(x + dx, y + dy);
      if (h > WATERPLANE) return false;
      highest = std::min(highest, h);
      lowest = std::max(lowest, h);
    }
  if (lowest - highest > 2) return false;
  for (int z = s + 1; z <= std::min(s + 8, BED); ++z)
    if (!world.get_solid(x, y, z)) return false;
  if (reject_roofs) {
    std::vector<int> around;
    for (int r : {8, 16}) {
      const int probes[8][2] = {{-r, 0}, {r, 0}, {0, -r}, {0, r}, {-r, -r}, {-r, r}, {r, -r}, {r, r}};
      for (const auto& p : probes) {
        const int px = x + p[0];
        const int py = y + p[1];
        if (px < 0 || px >= MAP_X || py < 0 || py >= MAP_Y) continue;
        const int h = world.get_height(px, py);
        if (h <= WATERPLANE) around.push_back(h);
      }
    }
    if (!around.empty()) {
      std::sort(around.begin(), around.end());
      const int reference = around[around.size() * 3 / 4];
      if (reference - s > 4) return false;  // a roof standing over its surroundings
    }
  }
  return _player_body_is_clear(world, x + 0.5, y + 0.5, s - SPAWN_STANDING_EYE - SPAWN_DROP);
}

std::pair<int, int> _zone_drop_range(const MapZone& zone) {
  const double z0 = zone.extents[4];
  const double z1 = zone.extents[5];
  const int top = static_cast<int>(std::clamp(std::floor(zone.z + z0), -1e6, 1e6));
  double bottom = zone.z + z1;
  // Spawn areas reach down to the bed; for the drop range only the mirror of
  // their top counts.
  if (ends_with(zone.item, "spawn_area") && z1 > -z0) bottom = zone.z - z0;
  return {top, static_cast<int>(std::clamp(std::ceil(bottom), -1e6, static_cast<double>(BED)))};
}

std::vector<int> _zone_floor_levels(const WorldManager& world, int x, int y, const MapZone& zone) {
  const auto [top, bottom] = _zone_drop_range(zone);
  std::vector<int> floors;
  std::optional<int> run_start;
  for (int z = std::max(0, top); z <= BED; ++z) {
    if (!world.get_solid(x, y, z)) {
      if (!run_start) run_start = z;
      continue;
    }
    if (run_start && *run_start <= bottom) floors.push_back(z);
    run_start.reset();
    if (z >= bottom) break;
  }
  return floors;
}

bool _sealed_air_pocket(const WorldManager& world, int x, int y, int z, int limit) {
  std::vector<voxel::Cell> reached{{x, y, z}};
  std::vector<voxel::Cell> stack{{x, y, z}};
  while (!stack.empty()) {
    const voxel::Cell c = stack.back();
    stack.pop_back();
    const voxel::Cell next[6] = {{c.x + 1, c.y, c.z}, {c.x - 1, c.y, c.z}, {c.x, c.y + 1, c.z},
                                 {c.x, c.y - 1, c.z}, {c.x, c.y, c.z - 1}, {c.x, c.y, c.z + 1}};
    for (const voxel::Cell& n : next) {
      if (!voxel::in_map(n.x, n.y, n.z) || world.get_solid(n.x, n.y, n.z)) continue;
      if (std::find(reached.begin(), reached.end(), n) != reached.end()) continue;
      reached.push_back(n);
      if (static_cast<int>(reached.size()) > limit) return false;
      stack.push_back(n);
    }
  }
  return true;
}

bool _safe_spawn_floor(const WorldManager& world, int x, int y, int floor_z, const MapZone& zone) {
  if (!in_columns(x, y) || floor_z <= 0 || floor_z >= MAP_Z || !world.get_solid(x, y, floor_z)) return false;
  if (floor_z == BED && !_zone_allows_water(&zone)) return false;
  const auto [top, bottom] = _zone_drop_range(zone);
  int air = floor_z - 1;
  if (world.get_solid(x, y, air) || air < top) return false;
  while (air - 1 >= std::max(top, 0) && !world.get_solid(x, y, air - 1)) --air;
  // Above the map is open air: a run reaching the top goes on up to the
  // zone's top, however far above it lies, without walking there.
  if (air == 0 && top < 0) air = top;
  if (air > bottom) return false;  // not reachable from inside the zone
  return _spawn_floor_ground_is_safe(world, x, y, floor_z);
}

bool _spawn_floor_ground_is_safe(const WorldManager& world, int x, int y, int floor_z) {
  if (!in_columns(x, y) || floor_z <= 0 || floor_z >= MAP_Z || !world.get_solid(x, y, floor_z)) return false;
  for (int z = floor_z - 3; z < floor_z; ++z)
    if (world.get_solid(x, y, z)) return false;
  for (int dx = -1; dx <= 1; ++dx)
    for (int dy = -1; dy <= 1; ++dy) {
      if (dx == 0 && dy == 0) continue;
      bool solid = false;
      for (int z = floor_z - 3; z <= std::min(floor_z + 2, BED) && !solid; ++z)
        solid = world.get_solid(x + dx, y + dy, z);
      if (!solid) return false;  // a pillar edge over a pit
    }
  if (!_player_body_is_clear(world, x + 0.5, y + 0.5, floor_z - SPAWN_STANDING_EYE - SPAWN_DROP))
    return false;
  return floor_z == world.get_height(x, y) || !_sealed_air_pocket(world, x, y, floor_z - 1);
}

}  // namespace tf
