/*
 * Answers short-range questions about the voxels around a body: what blocks it, where it could
 * drop or climb out, where cover lies, and which cells could be built. Most probes first turn the
 * body into a column and a support level s, then test cells relative to s. Since z grows downward,
 * s - 1 and s - 2 are the two cells above the support, which must be open for a body to stand
 * there. The probes are const and change no voxels; they return a cell, line or direction for the
 * caller to act on, and an empty or zero result when nothing fits.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "bots/legacy/worker_voxel_world.h"
#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

constexpr double BLOCKING_PROBE_DISTANCE = 0.9;
constexpr double BRIDGE_PROBE_DISTANCE = 1.05;
constexpr int MAX_BRIDGE_LINE_CELLS = 8;
constexpr int MIN_WATER_BRIDGE_CELLS = 2;
constexpr int MIN_EMERGENCY_FALL = 5;
// Cardinal neighbours come first, so they win ties against diagonals in emergency_drop.
constexpr std::pair<int, int> DROP_NEIGHBOURS[] = {{1, 0}, {-1, 0}, {0, 1},  {0, -1},
                                                   {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
constexpr std::pair<int, int> AXIS_DIRECTIONS[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
constexpr double COVER_RADII[] = {3.0, 5.0};
constexpr double COVER_THREAT_WEIGHT = 0.05;
constexpr double COVER_CELL_DISTANCES[] = {1.35, 1.85};
constexpr double COVER_LINE_DISTANCES[] = {1.85, 1.35};
// Lengths must be odd, because a line reaches length / 2 cells to each side of its middle: 5 gives
// offsets -2 to 2.
constexpr int COVER_LINE_LENGTHS[] = {5, 3};

// The column under a body and the support level it expects.
struct BodyCell {
  int x;
  int y;
  int s;
};

// Yields nothing if a coordinate cannot be converted, so callers must test the result before using
// s.
std::optional<BodyCell> body_cell(const Vector3& body) {
  const std::optional<int> x = cell_floored(body.x);
  const std::optional<int> y = cell_floored(body.y);
  const std::optional<int> s = expected_support_z(body.z);
  if (!x || !y || !s) return std::nullopt;
  return BodyCell{*x, *y, *s};
}

// The column at `distance` along a planar direction from the body.
std::optional<std::pair<int, int>> column_ahead(const Vector3& body, const Vector3& direction,
                                                double distance) {
  const std::optional<int> x = cell_floored(body.x + direction.x * distance);
  const std::optional<int> y = cell_floored(body.y + direction.y * distance);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// The cardinal step along the direction's dominant axis.
std::pair<int, int> dominant_step(const Vector3& direction) {
  // Equal components go to the x axis. A zero direction would come out as {-1, 0}, so callers
  // reject it beforehand.
  if (std::fabs(direction.x) >= std::fabs(direction.y)) return {direction.x > 0 ? 1 : -1, 0};
  return {0, direction.y > 0 ? 1 : -1};
}

bool column_in_map(int x, int y) {
  return x >= 0 && y >= 0 && x < MAP_X && y < MAP_Y;
}

}  // namespace

std::optional<SurfaceSample> WorkerVoxelWorld::body_surface(const Vector3& body, int vertical_span) const {
  const std::optional<int> x = cell_floored(body.x);
  const std::optional<int> y = cell_floored(body.y);
  if (!x || !y) return std::nullopt;
  return terrain_.classify(*x, *y, body.z, false, vertical_span);
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::blocking_cell(const Vector3& body,
                                                               const Vector3& direction) const {
  if (is_zero_xy(direction)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  const auto column = column_ahead(body, direction, BLOCKING_PROBE_DISTANCE);
  if (!cell || !column) return std::nullopt;
  // The upper cell is tested first, so when both are solid the one at s - 2 is reported.
  for (int z : {cell->s - 2, cell->s - 1})
    if (solid(column->first, column->second, z)) return VoxelCoordinate{column->first, column->second, z};
  return std::nullopt;
}

// Finds the cell level with the body's support in the column just ahead, provided the body stands
// on solid ground and that column is open at s and in the two cells above.
std::optional<VoxelCoordinate> WorkerVoxelWorld::bridge_cell(const Vector3& body,
                                                             const Vector3& direction) const {
  if (is_zero_xy(direction)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  const auto column = column_ahead(body, direction, BRIDGE_PROBE_DISTANCE);
  if (!cell || !column || !solid(cell->x, cell->y, cell->s)) return std::nullopt;
  const auto [x, y] = *column;
  // A diagonal step of 1.05 moves about 0.74 per axis and may stay in the body's own column; its
  // solid support then ends the probe here.
  if (solid(x, y, cell->s) || solid(x, y, cell->s - 1) || solid(x, y, cell->s - 2)) return std::nullopt;
  return VoxelCoordinate{x, y, cell->s};
}

// Walks cell by cell along the dominant axis and returns the unbroken run of open cells at support
// level. It tests openness alone, not whether water lies below. From column 10 heading +x with
// column 14 solid, the run is 11 to 13. A max_cells of 1 can never reach the two-cell minimum and
// yields nothing.
std::optional<CellLine> WorkerVoxelWorld::water_bridge_line(const Vector3& body, const Vector3& direction,
                                                            int max_cells) const {
  if (is_zero_xy(direction)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  if (!cell || !solid(cell->x, cell->y, cell->s)) return std::nullopt;
  const auto [step_x, step_y] = dominant_step(direction);
  const int limit = std::clamp(max_cells, 1, MAX_BRIDGE_LINE_CELLS);
  int count = 0;
  for (int d = 1; d <= limit; ++d) {
    const int x = cell->x + step_x * d;
    const int y = cell->y + step_y * d;
    // The map bound is tested before the voxels, so a line ends at the map edge.
    if (!column_in_map(x, y) || solid(x, y, cell->s) || solid(x, y, cell->s - 1) || solid(x, y, cell->s - 2))
      break;
    count = d;
  }
  if (count < MIN_WATER_BRIDGE_CELLS) return std::nullopt;
  return CellLine{{cell->x + step_x, cell->y + step_y, cell->s},
                  {cell->x + step_x * count, cell->y + step_y * count, cell->s}};
}

// Looks for a run of open cells beside the lane the body is walking on, at the lane's own level,
// so that the lane could be widened. It tries the side the body leans toward first, then the
// other.
std::optional<CellLine> WorkerVoxelWorld::narrow_bridge_shoulder_line(const Vector3& body,
                                                                      const Vector3& direction,
                                                                      int max_cells) const {
  if (is_zero_xy(direction)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  if (!cell || !solid(cell->x, cell->y, cell->s)) return std::nullopt;
  const auto [step_x, step_y] = dominant_step(direction);
  // The direction turned by a quarter: heading (1, 0) gives side (0, 1).
  const int side_x = -step_y;
  const int side_y = step_x;
  // Signed distance from the column centre toward that side. Heading +x at y = 20.7, the offset is
  // 0.2, so row 21 is tried before row 19.
  const double offset = (body.x - (cell->x + 0.5)) * side_x + (body.y - (cell->y + 0.5)) * side_y;
  const int preferred = offset >= 0.0 ? 1 : -1;
  const int limit = std::clamp(max_cells, 1, MAX_BRIDGE_LINE_CELLS);
  for (int sign : {preferred, -preferred}) {
    std::vector<VoxelCoordinate> line;
    // Starts beside the body itself and allows limit + 1 positions, so one skipped cell at the
    // start still leaves room for a full line.
    for (int d = 0; d <= limit && static_cast<int>(line.size()) < limit; ++d) {
      const int lane_x = cell->x + step_x * d;
      const int lane_y = cell->y + step_y * d;
      const int x = lane_x + side_x * sign;
      const int y = lane_y + side_y * sign;
      // The lane must stay solid, since the shoulder runs alongside it; the first gap ends the
      // search on this side.
      if (!solid(lane_x, lane_y, cell->s) || !column_in_map(x, y)) break;
      if (solid(x, y, cell->s) || solid(x, y, cell->s - 1) || solid(x, y, cell->s - 2)) {
        // Occupied cells before the run are passed over, but one after it has begun ends it. This
        // keeps the line contiguous, so its two end points describe it fully.
        if (line.empty()) continue;
        break;
      }
      line.push_back({x, y, cell->s});
    }
    if (!line.empty()) return CellLine{line.front(), line.back()};
  }
  return std::nullopt;
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::overhead_block(const Vector3& body) const {
  const std::optional<BodyCell> cell = body_cell(body);
  if (!cell) return std::nullopt;
  // Scans upward from just above the two standing cells, so the nearest block is returned. With s
  // = 40 it tests 37 down to 34.
  for (int z = cell->s - 3; z >= cell->s - 6; --z)
    if (z >= 0 && solid(cell->x, cell->y, z)) return VoxelCoordinate{cell->x, cell->y, z};
  return std::nullopt;
}

// Picks the neighbouring column with the shortest landing at least MIN_EMERGENCY_FALL below the
// current support. A max_drop under 5 leaves no depth to scan and yields nothing.
std::optional<EmergencyDrop> WorkerVoxelWorld::emergency_drop(const Vector3& body, int max_drop) const {
  const std::optional<SurfaceSample> surface = body_surface(body, 5);
  if (!surface) return std::nullopt;
  const int s = surface->support_z;
  // Never onto the sea bed, never deeper than the map.
  const int deepest = std::min(WATERBED_SUPPORT_Z - 1, s + std::clamp(max_drop, 0, MAP_Z));
  std::optional<EmergencyDrop> best;
  int best_fall = 0;
  for (const auto& [dx, dy] : DROP_NEIGHBOURS) {
    const int x = surface->x + dx;
    const int y = surface->y + dy;
    if (x < 1 || y < 1 || x > MAP_X - 2 || y > MAP_Y - 2) continue;
    // Both cells beside the standing body must be open, or it could not step off in this
    // direction.
    if (solid(x, y, s - 1) || solid(x, y, s - 2)) continue;
    for (int z = s + MIN_EMERGENCY_FALL; z <= deepest; ++z) {
      // A landing needs a solid cell with two open cells above it. With s = 40 the scan starts at
      // 45, and the first match ends it for this column.
      if (!solid(x, y, z) || solid(x, y, z - 1) || solid(x, y, z - 2)) continue;
      const int fall = z - s;
      // The strict comparison keeps the earlier neighbour when two falls are equal.
      if (!best || fall < best_fall) {
        best_fall = fall;
        best = EmergencyDrop{normalized_xy(dx, dy), {x + 0.5, y + 0.5, z - PLAYER_STANDING_OFFSET}};
      }
      break;
    }
  }
  return best;
}

// Searches one and two columns out along the four axes for ground higher than the current support,
// and returns the cardinal direction with the lowest score together with the rise.
std::optional<HoleEscape> WorkerVoxelWorld::hole_escape(const Vector3& body,
                                                        const Vector3& preferred_direction) const {
  const std::optional<SurfaceSample> surface = body_surface(body, 5);
  if (!surface) return std::nullopt;
  const Vector3 preferred = normalized_xy(preferred_direction.x, preferred_direction.y);
  std::optional<HoleEscape> best;
  double best_score = 0.0;
  for (const auto& [dx, dy] : AXIS_DIRECTIONS) {
    const double alignment = dx * preferred.x + dy * preferred.y;
    for (int distance : {1, 2}) {
      const std::optional<SurfaceSample> sample =
          terrain_.classify(surface->x + dx * distance, surface->y + dy * distance, body.z, false, 16);
      if (!sample) continue;
      // Smaller z is higher, so a positive rise means the sampled ground lies above the body's
      // support.
      const int rise = surface->support_z - sample->support_z;
      if (rise <= 0) continue;
      // Near, low and well-aligned exits win. One column out with rise 2 straight along the
      // preferred direction scores 1 + 0.3 - 0.35 = 0.95; two columns out with rise 1 scores 1.8.
      const double score = distance + 0.15 * rise - 0.35 * alignment;
      if (best && !(score < best_score)) continue;
      best_score = score;
      best = HoleEscape{{static_cast<double>(dx), static_cast<double>(dy), 0.0}, rise};
    }
  }
  return best;
}

std::optional<VoxelCoordinate> WorkerVoxelWorld::jump_build_cell(const Vector3& body) const {
  const std::optional<BodyCell> cell = body_cell(body);
  // Requiring s above 2 keeps the returned z at 2 or more. The support must be solid and the cell
  // on top of it still open, so a new block would rest on the ground.
  if (!cell || cell->s <= 2 || !solid(cell->x, cell->y, cell->s) || solid(cell->x, cell->y, cell->s - 1))
    return std::nullopt;
  return VoxelCoordinate{cell->x, cell->y, cell->s - 1};
}

// Tries eight bearings at two radii and keeps standing places from which the threat is out of
// sight. The result points to the chosen place itself, not along the sampled bearing, and is the
// zero vector when no place hides the body.
Vector3 WorkerVoxelWorld::cover_direction(const Vector3& body, const Vector3& threat) const {
  std::optional<Vector3> best;
  double best_score = 0.0;
  for (double radius : COVER_RADII)
    for (int k = 0; k < 8; ++k) {
      const double bearing = k * std::numbers::pi / 4.0;
      const auto column = column_ahead(body, {std::cos(bearing), std::sin(bearing), 0.0}, radius);
      if (!column) continue;
      const std::optional<NavNode> node = standing_node(column->first, column->second, body.z, 2);
      if (!node) continue;
      const Vector3 anchor = node->position();
      if (has_line_of_sight(anchor, threat)) continue;
      // Lower is better: the walk counts in full, while distance from the threat earns a small
      // discount. A place 3 away and 40 from the threat scores 1.0; one 5 away and 44 from it
      // scores 2.8.
      const double score = std::hypot(anchor.x - body.x, anchor.y - body.y) -
                           COVER_THREAT_WEIGHT * std::hypot(anchor.x - threat.x, anchor.y - threat.y);
      // A NaN stored as the best score would make each later comparison false and lock in that
      // candidate, so it is dropped here.
      if (std::isnan(score) || (best && !(score < best_score))) continue;
      best_score = score;
      best = normalized_xy(anchor.x - body.x, anchor.y - body.y);
    }
  return best.value_or(Vector3{});
}

// Chooses one cell toward the threat that rests on a solid cell: the first layer at s - 1, or the
// second at s - 2 once the first is filled. If the nearer column has no ground or is already two
// high, the farther one is tried.
std::optional<VoxelCoordinate> WorkerVoxelWorld::cover_build_cell(const Vector3& body,
                                                                  const Vector3& threat) const {
  const Vector3 toward = normalized_xy(threat.x - body.x, threat.y - body.y);
  if (is_zero_xy(toward)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  if (!cell) return std::nullopt;
  const int s = cell->s;
  for (double distance : COVER_CELL_DISTANCES) {
    const auto column = column_ahead(body, toward, distance);
    if (!column) continue;
    const auto [x, y] = *column;
    if (!solid(x, y, s - 1) && solid(x, y, s)) return VoxelCoordinate{x, y, s - 1};
    if (solid(x, y, s - 1) && !solid(x, y, s - 2)) return VoxelCoordinate{x, y, s - 2};
  }
  return std::nullopt;
}

// Finds a straight row of open cells, each resting on a solid one, centred on the column toward
// the threat. The farther distance is tried first, then the lower layer, then the longer row, so
// three cells at s - 1 are preferred to five at s - 2.
std::optional<CellLine> WorkerVoxelWorld::cover_build_line(const Vector3& body, const Vector3& threat) const {
  const Vector3 toward = normalized_xy(threat.x - body.x, threat.y - body.y);
  if (is_zero_xy(toward)) return std::nullopt;
  const std::optional<BodyCell> cell = body_cell(body);
  if (!cell) return std::nullopt;
  // The wall stands across the line to the threat.
  const bool along_y = std::fabs(toward.x) >= std::fabs(toward.y);
  const int wall_x = along_y ? 0 : 1;
  const int wall_y = along_y ? 1 : 0;
  for (double distance : COVER_LINE_DISTANCES) {
    const auto column = column_ahead(body, toward, distance);
    if (!column) continue;
    for (int z : {cell->s - 1, cell->s - 2})
      for (int length : COVER_LINE_LENGTHS) {
        const int half = length / 2;
        bool fits = true;
        for (int offset = -half; offset <= half && fits; ++offset) {
          const int x = column->first + wall_x * offset;
          const int y = column->second + wall_y * offset;
          // The solid cell at z + 1 carries the block. At s - 2 the row therefore fits only over a
          // filled first layer, which lets a later call add the second course.
          fits = !solid(x, y, z) && solid(x, y, z + 1);
        }
        if (!fits) continue;
        return CellLine{{column->first - wall_x * half, column->second - wall_y * half, z},
                        {column->first + wall_x * half, column->second + wall_y * half, z}};
      }
  }
  return std::nullopt;
}

}  // namespace tf::bots
