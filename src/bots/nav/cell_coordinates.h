#pragma once

// Float-to-cell conversion for coordinates that arrive in frames from another
// thread or process. A non-finite value, or one beyond 2^30 in magnitude, has
// no cell: callers treat it as outside the map instead of converting it (which
// would be undefined behaviour).

#include <cmath>
#include <limits>
#include <optional>

namespace tf::bots {

inline constexpr double MAX_CELL_COORDINATE = 1073741824.0;  // 2^30

// A cell that lies outside every map, standing for a coordinate without one.
inline constexpr int OUTSIDE_CELL = std::numeric_limits<int>::min();

inline bool has_cell(double value) { return std::fabs(value) <= MAX_CELL_COORDINATE; }

// The cell of a coordinate truncated toward zero, or OUTSIDE_CELL; branch-free
// for the hottest point queries.
inline int cell_truncated_or_outside(double value) {
  return has_cell(value) ? static_cast<int>(value) : OUTSIDE_CELL;
}

// The cell of a coordinate truncated toward zero, or nothing.
inline std::optional<int> cell_truncated(double value) {
  if (!has_cell(value)) return std::nullopt;
  return static_cast<int>(value);
}

// The cell of a coordinate floored toward minus infinity, or nothing.
inline std::optional<int> cell_floored(double value) {
  if (!has_cell(value)) return std::nullopt;
  return static_cast<int>(std::floor(value));
}

// The support z under a body whose position is at `player_z`: player_z + 2.25
// rounded half to even, or nothing.
inline std::optional<int> expected_support_z(double player_z) {
  const double feet = player_z + 2.25;
  if (!(std::fabs(feet) <= MAX_CELL_COORDINATE)) return std::nullopt;
  return static_cast<int>(std::nearbyint(feet));
}

}  // namespace tf::bots
