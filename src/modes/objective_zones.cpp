/*
 * Turns authored map zones and fallback anchors into boxes with ordered, clamped integer bounds,
 * and copies those bounds into the client packets. Both zone builders go through clamp_bounds, so
 * the numbers they produce fit the packets' 16-bit fields. Nothing is stored or sent here: the
 * caller keeps the zone it showed and passes the same one again to clear it.
 */
#include "modes/objective_zones.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "world/map_metadata.h"

namespace tf {
namespace {

// Highest allowed coordinates, both inclusive, not sizes.
constexpr int ZONE_MAX_XY = 511;
constexpr int ZONE_MAX_Z = 239;

// Rounds half to even (10.5 gives 10, 11.5 gives 12) and clamps.
int zone_coordinate(double value, int high) {
  const double rounded = std::nearbyint(value);
  return static_cast<int>(std::clamp(rounded, 0.0, static_cast<double>(high)));
}

// Any packet with these six field names fits. The names do not match what they carry: bounds (10,
// 20, 30, 40, 50, 60) are written as x1=10, y1=20, z1=30, x2=40, y2=50, z2=60.
template <class Packet>
void fill_zone_bounds(Packet& packet, const Bounds& bounds) {
  // The codec's six bound fields take x0, x1, y0, y1, z0, z1 in field order.
  packet.x1 = static_cast<std::int16_t>(bounds.x0);
  packet.y1 = static_cast<std::int16_t>(bounds.x1);
  packet.z1 = static_cast<std::int16_t>(bounds.y0);
  packet.x2 = static_cast<std::int16_t>(bounds.y1);
  packet.y2 = static_cast<std::int16_t>(bounds.z0);
  packet.z2 = static_cast<std::int16_t>(bounds.z1);
}

}  // namespace

// Positions are not floored first: a box with x1 = 20 holds x = 20.0 but not 20.4.
bool ObjectiveZone::contains(const std::array<double, 3>& position) const {
  return bounds.x0 <= position[0] && position[0] <= bounds.x1 && bounds.y0 <= position[1] &&
         position[1] <= bounds.y1 && bounds.z0 <= position[2] && position[2] <= bounds.z1;
}

Bounds clamp_bounds(std::span<const double> values) {
  // Checked first because the axis lambda below reads up to index 5 without a test of its own.
  if (values.size() != 6) throw std::invalid_argument("objective bounds require six coordinates");
  for (double value : values) {
    // A NaN or infinite extent has no box; it never reaches a packet.
    if (!std::isfinite(value)) throw std::invalid_argument("objective bounds require finite coordinates");
  }
  // Ordering comes first; rounding and clamping cannot reverse a pair afterwards. On x, the pair
  // (600, 500) becomes 500 and 511.
  auto axis = [&](size_t first, int high) {
    const double low = std::min(values[first], values[first + 1]);
    const double top = std::max(values[first], values[first + 1]);
    return std::pair{zone_coordinate(low, high), zone_coordinate(top, high)};
  };
  const auto [x0, x1] = axis(0, ZONE_MAX_XY);
  const auto [y0, y1] = axis(2, ZONE_MAX_XY);
  const auto [z0, z1] = axis(4, ZONE_MAX_Z);
  return Bounds{x0, x1, y0, y1, z0, z1};
}

Bounds clamp_bounds(std::initializer_list<double> values) {
  return clamp_bounds(std::span<const double>(values.begin(), values.size()));
}

// Extents are offsets from the zone's origin. The shift goes to both z ends, moving the box
// without changing its height. The centre comes from the clamped bounds, so x 500..511 gives
// 505.5.
ObjectiveZone objective_zone_from_map_zone(int index, const MapZone& zone, int z_shift) {
  const ZoneExtents& e = zone.extents;
  const Bounds bounds = clamp_bounds({zone.x + e[0], zone.x + e[1], zone.y + e[2], zone.y + e[3],
                                      zone.z + e[4] + z_shift, zone.z + e[5] + z_shift});
  return ObjectiveZone{index, bounds,
                       {(bounds.x0 + bounds.x1) / 2.0, (bounds.y0 + bounds.y1) / 2.0,
                        (bounds.z0 + bounds.z1) / 2.0}};
}

// z grows downward, so the height is subtracted: an anchor at z 58 with 12 above and 16 below
// spans 46..74. The centre stays as given, so near a map edge it need not be the clamped box's
// midpoint.
ObjectiveZone objective_zone_around(int index, const std::array<double, 3>& center, double radius_xy,
                                    double height_above, double depth_below) {
  const auto [x, y, z] = center;
  return ObjectiveZone{
      index,
      clamp_bounds({x - radius_xy, x + radius_xy, y - radius_xy, y + radius_xy, z - height_above, z + depth_below}),
      center};
}

protocol::MinimapZone minimap_zone_packet(const ObjectiveZone& zone, const std::array<int, 3>& color, int icon_id,
                                          int visible_team, double icon_scale, bool locked_in_zone) {
  protocol::MinimapZone packet;
  packet.key = static_cast<std::uint8_t>(visible_team);
  // Only the low byte of each channel is kept, so 300 would become 44; callers should pass 0..255.
  packet.color = protocol::Color{static_cast<std::uint8_t>(color[0] & 0xFF), static_cast<std::uint8_t>(color[1] & 0xFF),
                                 static_cast<std::uint8_t>(color[2] & 0xFF)};
  fill_zone_bounds(packet, zone.bounds);
  packet.icon_scale = static_cast<float>(icon_scale);
  packet.icon_id = static_cast<std::uint8_t>(icon_id);
  packet.locked_in_zone = locked_in_zone;
  return packet;
}

protocol::MinimapZoneClear minimap_zone_clear_packet(const ObjectiveZone& zone) {
  protocol::MinimapZoneClear packet;
  fill_zone_bounds(packet, zone.bounds);
  return packet;
}

protocol::LockToZone lock_to_zone_packet(const ObjectiveZone& zone) {
  protocol::LockToZone packet;
  fill_zone_bounds(packet, zone.bounds);
  return packet;
}

}  // namespace tf
