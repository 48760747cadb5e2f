#pragma once

// Box-shaped objective areas (capture bases, hills, territories, drop-offs)
// and the three client packets that carry one. The client finds a zone it
// must clear again by its six bound numbers, so every mode builds the packets
// here from the one zone value it showed.

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "gamedata/enums.h"
#include "protocol/packets_hud.h"

namespace tf {

struct MapZone;

// (x0, x1, y0, y1, z0, z1) in voxel coordinates, each pair ordered, x and y
// within 0..511, z within 0..239 (z grows downward, so z0 is the top).
struct Bounds {
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
  std::array<int, 6> values() const { return {x0, x1, y0, y1, z0, z1}; }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

struct ObjectiveZone {
  int index = 0;
  Bounds bounds;
  // An authored zone's clamped midpoint, or the anchor a fallback box was built around.
  std::array<double, 3> center{};

  // Both ends included; a float against the integer bounds.
  bool contains(const std::array<double, 3>& position) const;
  friend bool operator==(const ObjectiveZone&, const ObjectiveZone&) = default;
};

// Exactly six numbers, else std::invalid_argument("objective bounds require six
// coordinates"); each pair is ordered, rounded half to even and clamped.
Bounds clamp_bounds(std::span<const double> values);
Bounds clamp_bounds(std::initializer_list<double> values);

// An authored map zone; `z_shift` is the vertical shift the map loader applied.
ObjectiveZone objective_zone_from_map_zone(int index, const MapZone& zone, int z_shift = 0);
// A fallback box `height_above` blocks above and `depth_below` below the anchor.
ObjectiveZone objective_zone_around(int index, const std::array<double, 3>& center, double radius_xy,
                                    double height_above = 8.0, double depth_below = 8.0);

// `visible_team` is the internal team that sees the zone (neutral: everyone).
protocol::MinimapZone minimap_zone_packet(const ObjectiveZone& zone, const std::array<int, 3>& color,
                                          int icon_id, int visible_team = TEAM_NEUTRAL,
                                          double icon_scale = 1.0, bool locked_in_zone = false);
protocol::MinimapZoneClear minimap_zone_clear_packet(const ObjectiveZone& zone);
protocol::LockToZone lock_to_zone_packet(const ObjectiveZone& zone);

}  // namespace tf
