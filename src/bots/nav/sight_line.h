#pragma once

// The eye-ray test both bot workers share: samples at half-block steps
// strictly between two points, each floored to a cell, must all be air. The
// two ends are not tested, so a target standing inside a wall can be seen.

#include <algorithm>
#include <cmath>
#include <optional>

#include "bots/nav/cell_coordinates.h"
#include "bots/records/map_records.h"

namespace tf::bots {

// `solid(x, y, z)` answers for cells; `max_steps` bounds the ray's steps, so a
// long ray spreads its samples out. Coincident points see each other.
template <class SolidCell>
bool half_block_samples_clear(const Vector3& origin, const Vector3& target, int max_steps,
                              SolidCell&& solid) {
  const double dx = target.x - origin.x;
  const double dy = target.y - origin.y;
  const double dz = target.z - origin.z;
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!std::isfinite(length)) return false;
  if (length <= 1e-6) return true;
  const int steps =
      static_cast<int>(std::clamp(std::ceil(2.0 * length), 1.0, static_cast<double>(max_steps)));
  for (int i = 1; i < steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const std::optional<int> x = cell_floored(origin.x + dx * t);
    const std::optional<int> y = cell_floored(origin.y + dy * t);
    const std::optional<int> z = cell_floored(origin.z + dz * t);
    if (!x || !y || !z || solid(*x, *y, *z)) return false;
  }
  return true;
}

}  // namespace tf::bots
