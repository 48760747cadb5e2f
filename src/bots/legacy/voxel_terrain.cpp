/*
 * Answers where a body can stand and whether it can move a short way, reading the map through one
 * occupancy callback. solid() guards that callback, classify() scans a column for a body-clear
 * support, and the movement checks run classify() under the body's centre line and both shoulders.
 * Heights are compared as support cells, so a negative difference is a climb and a positive one a
 * drop. Nothing is stored between calls.
 */
#include "bots/legacy/voxel_terrain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

// Largest change of support, in cells, that one step may make upward and downward. With {2, 3} a
// step from support 100 may end on supports 98 to 103.
struct StepLimits {
  int climb;
  int drop;
};

StepLimits step_limits(MovementAffordance kind) {
  switch (kind) {
    case MovementAffordance::JUMP:
      return {2, 3};
    case MovementAffordance::DROP:
      return {1, 4};
    case MovementAffordance::JETPACK:
      return {8, 8};
    default:
      return {1, 1};
  }
}

constexpr double SHOULDER_OFFSET = 0.45;
constexpr double STEP_PROBE_DISTANCE = 0.65;
constexpr double JUMP_PROBE_DISTANCE = 2.05;

bool finite_point(const Vector3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

}  // namespace

Vector3 normalized_xy(double dx, double dy) {
  const double length = std::hypot(dx, dy);
  // The negated comparison also catches NaN, and an infinite length is refused too, so bad input
  // gives zero instead of a NaN direction.
  if (!(length > 1e-6) || !std::isfinite(length)) return {};
  return {dx / length, dy / length, 0.0};
}

bool is_zero_xy(const Vector3& direction) {
  return !(std::hypot(direction.x, direction.y) > 1e-6);
}

bool VoxelTerrain::solid(int x, int y, int z) const {
  if (x < 0 || y < 0 || z < 0 || x >= MAP_X || y >= MAP_Y || z >= MAP_Z || !query_) return true;
  try {
    return query_(x, y, z);
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<SurfaceSample> VoxelTerrain::classify(int x, int y, double body_height, bool allow_water,
                                                    int vertical_span, int clearance) const {
  if (x < 0 || y < 0 || x >= MAP_X || y >= MAP_Y) return std::nullopt;
  const std::optional<int> expected_or = expected_support_z(body_height);
  if (!expected_or) return std::nullopt;
  // 64-bit so that a far-off expected support or a wide span cannot overflow.
  const std::int64_t expected = *expected_or;
  const std::int64_t span = std::max(0, vertical_span);
  const std::int64_t head = std::max(0, clearance);
  // Keeps the head cells inside the map: with clearance 2 the highest candidate is z 2, whose head
  // cells are 1 and 0.
  const std::int64_t low = std::max(head, expected - span);
  const std::int64_t high = std::min<std::int64_t>(WATERBED_SUPPORT_Z, expected + span);
  if (low > high) return std::nullopt;
  const auto usable = [&](std::int64_t z) {
    if (z < low || z > high) return false;
    if (z >= WATERBED_SUPPORT_Z && !allow_water) return false;
    const int cell = static_cast<int>(z);
    if (!solid(x, y, cell)) return false;
    for (int above = cell - 1; above >= cell - head; --above)
      if (solid(x, y, above)) return false;
    return true;
  };
  // Nearest to the expected support first, the higher (smaller z) on a tie.
  const std::int64_t first = expected < low ? low - expected : (expected > high ? expected - high : 0);
  const std::int64_t last = std::max(expected - low, high - expected);
  for (std::int64_t distance = first; distance <= last; ++distance) {
    for (std::int64_t z : {expected - distance, expected + distance}) {
      if (usable(z)) {
        const int support = static_cast<int>(z);
        return SurfaceSample{x, y, support, support >= WATERBED_SUPPORT_Z, true};
      }
      // At distance 0 both candidates are the same cell.
      if (distance == 0) break;
    }
  }
  return std::nullopt;
}

std::optional<NavNode> VoxelTerrain::standing_node(int x, int y, double body_height, bool allow_water,
                                                   int vertical_span, int clearance) const {
  const std::optional<SurfaceSample> sample =
      classify(x, y, body_height, allow_water, vertical_span, clearance);
  if (!sample) return std::nullopt;
  return sample->node();
}

// Requires a support under the centre and both shoulders at `distance`, each within the climb and
// drop limits measured from `expected`. One failing probe refuses the whole step, so a ledge
// narrower than the body does not count.
bool VoxelTerrain::probes_supported(const Vector3& start, const Vector3& direction, const Vector3& shoulder,
                                    double distance, int expected, int climb, int drop,
                                    bool allow_water) const {
  const double cx = start.x + direction.x * distance;
  const double cy = start.y + direction.y * distance;
  for (double side : {0.0, 1.0, -1.0}) {
    const std::optional<int> x = cell_floored(cx + shoulder.x * side);
    const std::optional<int> y = cell_floored(cy + shoulder.y * side);
    if (!x || !y) return false;
    // classify() has one span for both directions, so the larger limit widens the search and the
    // exact limits are applied afterwards. With climb 1 and drop 4, a nearest support 3 cells
    // higher is found and then refused; no further one is tried.
    const std::optional<SurfaceSample> surface =
        classify(*x, *y, start.z, allow_water, std::max(climb, drop), 2);
    if (!surface) return false;
    const int delta = surface->support_z - expected;
    if (delta < -climb || delta > drop) return false;
  }
  return true;
}

bool VoxelTerrain::direction_is_traversable(const Vector3& start, const Vector3& direction,
                                            MovementAffordance edge_kind, bool allow_water) const {
  const Vector3 unit = normalized_xy(direction.x, direction.y);
  // Standing still needs no ground ahead, so this comes before the checks on the start point.
  if (is_zero_xy(unit)) return true;
  if (!finite_point(start)) return false;
  const std::optional<int> expected = expected_support_z(start.z);
  if (!expected) return false;
  const Vector3 shoulder{-unit.y * SHOULDER_OFFSET, unit.x * SHOULDER_OFFSET, 0.0};
  const StepLimits limits = step_limits(edge_kind);
  if (probes_supported(start, unit, shoulder, STEP_PROBE_DISTANCE, *expected, limits.climb, limits.drop,
                       allow_water))
    return true;
  if (edge_kind != MovementAffordance::JUMP) return false;

  // A jump needs head room right ahead, then a landing past the gap.
  const std::optional<int> head = cell_floored(start.z);
  if (!head) return false;
  for (double side : {0.0, 1.0, -1.0}) {
    const std::optional<int> x = cell_floored(start.x + unit.x * STEP_PROBE_DISTANCE + shoulder.x * side);
    const std::optional<int> y = cell_floored(start.y + unit.y * STEP_PROBE_DISTANCE + shoulder.y * side);
    // For a body at 97.75 over support 100 these are cells 97 and 98. Cell 99, just above the
    // support, is not tested, so a block one cell high does not stop the jump.
    if (!x || !y || solid(*x, *y, *head) || solid(*x, *y, *head + 1)) return false;
  }
  return probes_supported(start, unit, shoulder, JUMP_PROBE_DISTANCE, *expected, limits.climb, limits.drop,
                          allow_water);
}

bool VoxelTerrain::dry_corridor_is_traversable(const Vector3& start, const Vector3& direction,
                                               double distance) const {
  const Vector3 unit = normalized_xy(direction.x, direction.y);
  if (is_zero_xy(unit)) return true;
  if (!finite_point(start) || std::isnan(distance)) return false;
  const Vector3 shoulder{-unit.y * SHOULDER_OFFSET, unit.x * SHOULDER_OFFSET, 0.0};
  // The look-ahead is short by design; a caller's huge distance is cut to the
  // map's width so that the probe count stays bounded.
  const double limit = std::min(std::max(0.5, distance), static_cast<double>(MAP_X));
  // Probes are 0.5 apart and the last one is cut to the limit: a distance of 1.2 gives three, at
  // 0.5, 1.0 and 1.2.
  const int count = std::max(1, static_cast<int>(std::ceil(limit / 0.5)));
  for (int i = 1; i <= count; ++i) {
    const double d = std::min(limit, 0.5 * i);
    for (double side : {0.0, 1.0, -1.0}) {
      const std::optional<int> x = cell_floored(start.x + unit.x * d + shoulder.x * side);
      const std::optional<int> y = cell_floored(start.y + unit.y * d + shoulder.y * side);
      if (!x || !y) return false;
      // Water is allowed here so that a sea bed nearest to the body is returned and fails the
      // corridor, instead of being passed over for a dry support further up the column.
      const std::optional<SurfaceSample> surface = classify(*x, *y, start.z, true, 8, 2);
      if (!surface || surface->water) return false;
    }
  }
  return true;
}

}  // namespace tf::bots
