/*
 * Snaps gravity to a grid and walks map cells in two ways. The hitscan steps a ray from one cell
 * boundary to the next in floating point and asks the map about the cells it enters, while the
 * cube line uses integers alone and never consults the map. Both advance along one axis at a time,
 * so consecutive cells share a face.
 */
#include "voxel/physics_world.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/pyfmt.h"

namespace tf::voxel {

void World::set_gravity(double g) {
  if (!std::isfinite(g)) return;
  // For example 0.3 becomes 19/64 = 0.296875, since 0.3 * 64 = 19.2.
  gravity_ = py_round(g * 64.0) / 64.0;
}

std::optional<HitscanHit> World::hitscan_accurate(const Vec3& origin, const Vec3& direction, double max_distance,
                                                  bool /*allow_outside*/) const {
  const double o[3] = {origin.x, origin.y, origin.z};
  const double d[3] = {direction.x, direction.y, direction.z};
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(o[a]) || !std::isfinite(d[a])) return std::nullopt;
  if (!std::isfinite(max_distance) || max_distance < 0.0) return std::nullopt;
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (length < 1e-12) return std::nullopt;
  max_distance = std::min(max_distance, MAX_TRACE_DISTANCE);
  // Far-away origins cannot reach the map within the trace limit.
  for (int a = 0; a < 3; ++a)
    if (std::abs(o[a]) > 1e6) return std::nullopt;

  const VXL& map = *map_;
  int cell[3];
  int step[3];
  double t_max[3];
  double t_delta[3];
  const double inf = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    const double u = d[a] / length;
    // The origin bound above keeps this cast within int; floor, unlike truncation, puts -0.5 in
    // cell -1.
    cell[a] = static_cast<int>(std::floor(o[a]));
    if (u > 0) {
      step[a] = 1;
      t_delta[a] = 1.0 / u;
      // Distance along the ray to the first boundary, as t_delta is the distance between
      // boundaries: o = 2.25 and u = 0.5 give 1.5 and 2.
      t_max[a] = (cell[a] + 1 - o[a]) / u;
    } else if (u < 0) {
      step[a] = -1;
      t_delta[a] = -1.0 / u;
      t_max[a] = (o[a] - cell[a]) / -u;
    } else {
      step[a] = 0;
      t_delta[a] = inf;
      t_max[a] = inf;
    }
  }
  if (map.get_solid(cell[0], cell[1], cell[2])) return HitscanHit{0.0, Cell{cell[0], cell[1], cell[2]}, -1};
  const int limits[3] = {MAP_EDGE, MAP_EDGE, MAP_HEIGHT};
  for (;;) {
    int axis = 0;
    if (t_max[1] < t_max[axis]) axis = 1;
    if (t_max[2] < t_max[axis]) axis = 2;
    const double t = t_max[axis];
    if (t > max_distance) return std::nullopt;
    cell[axis] += step[axis];
    t_max[axis] += t_delta[axis];
    // Leaving the map on the far side of any axis ends the trace; above the
    // map (z < 0) a ray may still come down into it.
    for (int a = 0; a < 3; ++a) {
      if (cell[a] >= limits[a] && step[a] >= 0) return std::nullopt;
      if (a < 2 && cell[a] < 0 && step[a] <= 0) return std::nullopt;
    }
    if (cell[2] < 0 && step[2] <= 0) return std::nullopt;
    // Moving up an axis enters by the low face: a +y step gives face 2, a -y step face 3.
    if (map.get_solid(cell[0], cell[1], cell[2]))
      return HitscanHit{t, Cell{cell[0], cell[1], cell[2]}, axis * 2 + (step[axis] > 0 ? 0 : 1)};
  }
}

std::vector<Cell> cube_line(int x1, int y1, int z1, int x2, int y2, int z2) {
  // Widened first, so subtracting two extreme ints cannot overflow.
  const std::int64_t delta[3] = {std::int64_t{x2} - x1, std::int64_t{y2} - y1, std::int64_t{z2} - z1};
  const std::int64_t span[3] = {std::llabs(delta[0]), std::llabs(delta[1]), std::llabs(delta[2])};
  const std::int64_t total = span[0] + span[1] + span[2];
  std::vector<Cell> cells;
  if (total + 1 > MAX_CUBE_LINE_CELLS) return cells;
  cells.reserve(static_cast<std::size_t>(total + 1));
  int c[3] = {x1, y1, z1};
  cells.push_back({c[0], c[1], c[2]});
  std::int64_t k[3] = {0, 0, 0};
  // The k-th crossing of axis a happens at t = (2k + 1) / (2 span[a]); the
  // comparisons below are those fractions cross-multiplied, so exact.
  for (std::int64_t i = 0; i < total; ++i) {
    int best = -1;
    for (int a = 0; a < 3; ++a) {
      if (k[a] >= span[a]) continue;
      // With spans 3 and 1, x crosses at 1/6, 1/2 and 5/6 and y at 1/2; the strict comparison
      // gives the tie to x, so the order is x, x, y, x.
      if (best < 0 || (2 * k[a] + 1) * span[best] < (2 * k[best] + 1) * span[a]) best = a;
    }
    c[best] += delta[best] > 0 ? 1 : -1;
    ++k[best];
    cells.push_back({c[0], c[1], c[2]});
  }
  return cells;
}

}  // namespace tf::voxel
