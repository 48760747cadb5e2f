#include "world/spawn_safety.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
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

namespace {

// The cells a flood has reached, by their packed coordinates, in an
// open-addressed table, so that asking costs the same however many there are.
class ReachedCells {
 public:
  ReachedCells() : slots_(256, EMPTY) {}

  // Adds an in-map cell; false when it was there already.
  bool insert(int x, int y, int z) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::uint32_t key = (static_cast<std::uint32_t>(x) << 17 | static_cast<std::uint32_t>(y) << 8 |
                               static_cast<std::uint32_t>(z)) +
                              1;
    if (!place(slots_, key)) return false;
    ++count_;
    return true;
  }

 private:
  static constexpr std::uint32_t EMPTY = 0;

  static bool place(std::vector<std::uint32_t>& slots, std::uint32_t key) {
    const std::size_t mask = slots.size() - 1;
    // The product's high bits: its low ones follow the key's low ones alone.
    const int shift = 32 - std::countr_zero(slots.size());
    for (std::size_t i = (key * 0x9E3779B1U) >> shift;; i = (i + 1) & mask) {
      if (slots[i] == key) return false;
      if (slots[i] == EMPTY) {
        slots[i] = key;
        return true;
      }
    }
  }

  void grow() {
    std::vector<std::uint32_t> bigger(slots_.size() * 2, EMPTY);
    for (std::uint32_t key : slots_)
      if (key != EMPTY) place(bigger, key);
    slots_.swap(bigger);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace

void AirMemo::Free::operator()(std::uint64_t* bits) const {
  std::free(bits);
}

void AirMemo::mark(Kind kind, int x, int y, int z) {
  static_assert(MAP_X <= 512 && MAP_Y <= 512 && MAP_Z <= 256);
  auto& bits = bits_[kind];
  if (!bits) {
    // calloc: fresh pages the system gives zeroed, only those touched.
    auto* fresh = static_cast<std::uint64_t*>(std::calloc(std::size_t{512} * 512 * 4, sizeof(std::uint64_t)));
    if (fresh == nullptr) throw std::bad_alloc();
    bits.reset(fresh);
  }
  bits[word(x, y, z)] |= std::uint64_t{1} << (z & 63);
}

bool _sealed_air_pocket(const WorldManager& world, int x, int y, int z, int limit, AirMemo* air) {
  // From an air cell every cell reached is air joined to it: once the walk
  // passes the limit or meets air known to be larger, all it reached is
  // open; once it ends, all it reached is the sealed pocket.
  if (air != nullptr && (limit != SEALED_POCKET_LIMIT || !voxel::in_map(x, y, z) || world.get_solid(x, y, z)))
    air = nullptr;
  if (air != nullptr) {
    if (air->known(AirMemo::OPEN, x, y, z)) return false;
    if (air->known(AirMemo::SEALED, x, y, z)) return true;
  }
  // Breadth first: the reached cells are also the queue. The answer is the
  // same in any order, since the walk only asks whether the air it can reach
  // exceeds the limit.
  ReachedCells seen;
  if (voxel::in_map(x, y, z)) seen.insert(x, y, z);
  std::vector<voxel::Cell> reached;
  reached.reserve(static_cast<std::size_t>(std::clamp(limit, 0, SEALED_POCKET_LIMIT)) + 8);
  reached.push_back({x, y, z});
  const auto found = [&](AirMemo::Kind kind) {
    if (air != nullptr)
      for (const voxel::Cell& c : reached) air->mark(kind, c.x, c.y, c.z);
    return kind == AirMemo::SEALED;
  };
  for (std::size_t next = 0; next < reached.size(); ++next) {
    const voxel::Cell c = reached[next];
    const voxel::Cell around[6] = {{c.x + 1, c.y, c.z}, {c.x - 1, c.y, c.z}, {c.x, c.y + 1, c.z},
                                   {c.x, c.y - 1, c.z}, {c.x, c.y, c.z - 1}, {c.x, c.y, c.z + 1}};
    for (const voxel::Cell& n : around) {
      if (!voxel::in_map(n.x, n.y, n.z) || world.get_solid(n.x, n.y, n.z)) continue;
      if (air != nullptr && air->known(AirMemo::OPEN, n.x, n.y, n.z)) return found(AirMemo::OPEN);
      if (!seen.insert(n.x, n.y, n.z)) continue;
      reached.push_back(n);
      if (static_cast<int>(reached.size()) > limit) return found(AirMemo::OPEN);
    }
  }
  return found(AirMemo::SEALED);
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

bool _spawn_floor_ground_is_safe(const WorldManager& world, int x, int y, int floor_z, AirMemo* air) {
  if (!in_columns(x, y) || floor_z <= 0 || floor_z >= MAP_Z || !world.get_solid(x, y, floor_z)) return false;
  // A body standing in the middle of the column, its start half a cell up,
  // stays inside the column's three cells above the floor: these three air
  // cells are its room, and its clearance needs no other test.
  static_assert(SPAWN_PLAYER_RADIUS < 0.5);
  static_assert(SPAWN_STANDING_EYE + SPAWN_DROP > 2.0 && SPAWN_STANDING_EYE + SPAWN_DROP <= 3.0);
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
  return floor_z == world.get_height(x, y) ||
         !_sealed_air_pocket(world, x, y, floor_z - 1, SEALED_POCKET_LIMIT, air);
}

}  // namespace tf
