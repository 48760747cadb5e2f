#pragma once

// The tests every life anchor passes before the server hands it out: dry,
// supported and not embedded in terrain. One position, one column's top
// surface, or one lower floor inside an authored zone. The searches and
// caches that use them live in spawn_search.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "world/map_metadata.h"

namespace tf {

class WorldManager;

// A player position: the eye of a standing body, 2.25 above its support.
using PlayerPosition = std::array<double, 3>;

inline constexpr double SPAWN_PLAYER_RADIUS = 0.45;
inline constexpr double SPAWN_STANDING_EYE = 2.25;  // eye above the top of the support cell
inline constexpr double SPAWN_DROP = 0.5;           // a spawn starts half a block above standing
inline constexpr int SEALED_POCKET_LIMIT = 64;

// Whether a proposed player position may be used as it is. Over open water
// only a team whose water-spawn zone covers the column may spawn, floating.
bool spawn_position_is_safe(const WorldManager& world, const PlayerPosition& position,
                            std::optional<int> team = std::nullopt);

bool _player_body_is_clear(const WorldManager& world, double x, double y, double z);
bool _player_has_support(const WorldManager& world, double x, double y, double z);

// Whether the top surface of a column is a safe spawn floor.
bool _safe_spawn_column(const WorldManager& world, int x, int y, const MapZone* authored_zone = nullptr,
                        bool reject_roofs = true);
// What pocket tests found of the air, on one terrain: air cells joined to
// more than SEALED_POCKET_LIMIT air cells, and air cells of a sealed pocket.
// A sweep over many floors (storeys that open into each other, or rooms
// that each hold several floors) would test the same air again and again;
// with the memory each pocket of air is walked about once. Each kind's bits
// are allocated at its first mark and zeroed by the system as they are
// touched.
class AirMemo {
 public:
  enum Kind { OPEN, SEALED };

  bool known(Kind kind, int x, int y, int z) const {
    const auto& bits = bits_[kind];
    return bits && (bits[word(x, y, z)] >> (z & 63) & 1U) != 0;
  }
  // (x, y, z) must lie in the map.
  void mark(Kind kind, int x, int y, int z);
  void forget() {
    for (auto& bits : bits_) bits.reset();
  }

 private:
  struct Free {
    void operator()(std::uint64_t* bits) const;
  };
  static std::size_t word(int x, int y, int z) {
    return (static_cast<std::size_t>(y) << 9 | static_cast<std::size_t>(x)) * 4 +
           static_cast<std::size_t>(z >> 6);
  }
  std::array<std::unique_ptr<std::uint64_t[], Free>, 2> bits_;
};

// Whether a lower floor of a column inside an authored zone is a safe spawn floor.
bool _safe_spawn_floor(const WorldManager& world, int x, int y, int floor_z, const MapZone& zone);
// The part of that test no zone changes: headroom, the neighbours, a clear
// body and no sealed pocket. A floor passes for a zone when it passes this
// and the zone reaches it.
// With `air`, the pocket test uses and adds to what it holds; the answer is
// the same.
bool _spawn_floor_ground_is_safe(const WorldManager& world, int x, int y, int floor_z,
                                 AirMemo* air = nullptr);

// (top, bottom) z of the cells a zone lets a body drop through.
std::pair<int, int> _zone_drop_range(const MapZone& zone);
// The floors of a column inside a zone, top to bottom.
std::vector<int> _zone_floor_levels(const WorldManager& world, int x, int y, const MapZone& zone);
// Whether the air around a cell is a closed void of at most `limit` cells.
// `air` serves only an air cell and the default limit.
bool _sealed_air_pocket(const WorldManager& world, int x, int y, int z, int limit = SEALED_POCKET_LIMIT,
                        AirMemo* air = nullptr);

bool _zone_allows_water(const MapZone* zone);
// The first spawn zone of the team that admits water spawns and holds the column.
const MapZone* _water_spawn_zone(const WorldManager& world, int team, int x, int y);

// Whether the zone's inclusive column rectangle holds (x, y).
bool zone_holds_column(const MapZone& zone, int x, int y);

}  // namespace tf
