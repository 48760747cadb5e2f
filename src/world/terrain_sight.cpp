/*
 * Decides whether a player can see or reach a map cell. A sight check gathers the player's
 * plausible eye positions, aims from each at sample points spread over the cell, and walks the
 * voxels along every such segment until one proves clear. If none does, the refusal is reported
 * with the caller's kind and the cell. The distance helpers work on eye positions alone and do not
 * look at the terrain.
 */
#include "world/terrain_sight.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "combat/anticheat.h"
#include "core/server.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf::terrain_sight {
namespace {

bool sight_finite_point(const Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Clamping first keeps the cast defined, since converting a double outside the range of int is
// undefined behaviour.
int sight_floor(double v) {
  constexpr double LIMIT = 1e9;
  return static_cast<int>(std::floor(std::clamp(v, -LIMIT, LIMIT)));
}

// The bounds check has to come before the ignore lookup: a coordinate outside the map would spill
// into its neighbours' bits in the key and could match another cell. Space outside the map never
// blocks sight.
bool solid_for_sight(const WorldManager& world, int x, int y, int z, const CellKeys* ignore) {
  if (!voxel::in_map(x, y, z)) return false;
  if (ignore != nullptr && ignore->contains(cell_key(x, y, z))) return false;
  return world.get_solid(x, y, z);
}

// Exact duplicates are dropped because each extra eye can cost a full set of segment walks;
// insertion order is kept.
void sight_add_eye(std::vector<Point>& eyes, const Point& eye) {
  if (!sight_finite_point(eye)) return;
  if (std::find(eyes.begin(), eyes.end(), eye) == eyes.end()) eyes.push_back(eye);
}

std::optional<Point> sight_recorded_eye(const Player& player, long long label) {
  const auto eye = player.eye_at_loop(label);
  if (!eye) return std::nullopt;
  const Point p{(*eye)[0], (*eye)[1], (*eye)[2]};
  if (!sight_finite_point(p)) return std::nullopt;
  return p;
}

}  // namespace

// Nine bits each for x and y, with z above them: (1, 2, 3) gives 1 + 1024 + 786432 = 787457. Only
// cells inside the map have a unique key.
std::uint32_t cell_key(int x, int y, int z) {
  return static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 9) |
         (static_cast<std::uint32_t>(z) << 18);
}

// Walks cell by cell from the shortened start to the shortened end, always crossing the nearest
// grid plane next. Both end cells are tested too, so a caller aiming into a solid cell must put
// that cell in the ignore set. Non-finite ends count as blocked.
bool segment_clear(const WorldManager& world, const Point& start, const Point& end, double shrink_start,
                   double shrink_end, const CellKeys* ignore) {
  if (!sight_finite_point(start) || !sight_finite_point(end)) return false;
  const double dx = end[0] - start[0];
  const double dy = end[1] - start[1];
  const double dz = end[2] - start[2];
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  const double usable = length - shrink_start - shrink_end;
  // A segment used up by the shrinking has nothing left to test. Returning here also keeps a zero
  // length out of the divisions below.
  if (!(usable > 1e-6)) return true;
  const Point dir{dx / length, dy / length, dz / length};
  const Point origin{start[0] + dir[0] * shrink_start, start[1] + dir[1] * shrink_start,
                     start[2] + dir[2] * shrink_start};
  std::array<int, 3> cell{sight_floor(origin[0]), sight_floor(origin[1]), sight_floor(origin[2])};
  const std::array<int, 3> last{sight_floor(origin[0] + dir[0] * usable),
                                sight_floor(origin[1] + dir[1] * usable),
                                sight_floor(origin[2] + dir[2] * usable)};
  constexpr double INF = std::numeric_limits<double>::infinity();
  std::array<int, 3> step{0, 0, 0};
  // An axis with almost no movement keeps an infinite distance, so it is not chosen as the next
  // plane to cross.
  std::array<double, 3> next{INF, INF, INF};
  std::array<double, 3> spacing{INF, INF, INF};
  for (int axis = 0; axis < 3; ++axis) {
    if (dir[axis] > 1e-12) {
      step[axis] = 1;
      // Distance along the ray to the first plane on this axis. From x = 2.25 with dir 0.5 it is
      // 0.75 / 0.5 = 1.5, and each further plane is 2 away.
      next[axis] = (cell[axis] + 1 - origin[axis]) / dir[axis];
      spacing[axis] = 1.0 / dir[axis];
    } else if (dir[axis] < -1e-12) {
      step[axis] = -1;
      next[axis] = (origin[axis] - cell[axis]) / -dir[axis];
      spacing[axis] = -1.0 / dir[axis];
    }
  }
  // A unit direction crosses at most about 1.74 planes per unit of length, so three per unit plus
  // a margin bounds the loop without cutting a walk short.
  const long long max_steps = static_cast<long long>(std::floor(usable * 3)) + 8;
  for (long long i = 0; i < max_steps; ++i) {
    if (solid_for_sight(world, cell[0], cell[1], cell[2], ignore)) return false;
    if (cell == last) return true;
    // On a tie the lower axis goes first, so a ray through an exact edge also tests one of the
    // cells beside it.
    int axis = 0;
    if (next[1] < next[axis]) axis = 1;
    if (next[2] < next[axis]) axis = 2;
    // The next plane lies beyond the end, so the walk is complete even if rounding kept it from
    // landing on the last cell.
    if (next[axis] > usable) return true;
    cell[axis] += step[axis];
    next[axis] += spacing[axis];
  }
  return true;
}

// Centre, six points near the face centres and eight near the corners, 15 in all. An inset between
// 0 and 0.5 keeps them inside the cell; 0.1 places them at 0.1 and 0.9.
std::vector<Point> cell_sample_points(const voxel::Cell& cell, double inset) {
  const double x = cell.x, y = cell.y, z = cell.z;
  const double lo = inset, hi = 1.0 - inset;
  std::vector<Point> points;
  points.reserve(15);
  points.push_back({x + 0.5, y + 0.5, z + 0.5});
  points.push_back({x + lo, y + 0.5, z + 0.5});
  points.push_back({x + hi, y + 0.5, z + 0.5});
  points.push_back({x + 0.5, y + lo, z + 0.5});
  points.push_back({x + 0.5, y + hi, z + 0.5});
  points.push_back({x + 0.5, y + 0.5, z + lo});
  points.push_back({x + 0.5, y + 0.5, z + hi});
  for (double ox : {lo, hi}) {
    for (double oy : {lo, hi}) {
      for (double oz : {lo, hi}) points.push_back({x + ox, y + oy, z + oz});
    }
  }
  return points;
}

// One clear segment from any eye to any sample point is enough, so a partly covered cell still
// counts as visible. Without eyes the answer is false.
bool cell_visible(const WorldManager& world, std::span<const Point> eyes, const voxel::Cell& cell,
                  const CellKeys* ignore) {
  CellKeys air;
  if (ignore != nullptr) air = *ignore;
  // The target counts as air, since otherwise a solid target would block every segment that ends
  // inside it.
  if (voxel::in_map(cell.x, cell.y, cell.z)) air.insert(cell_key(cell.x, cell.y, cell.z));
  for (const Point& point : cell_sample_points(cell)) {
    for (const Point& eye : eyes) {
      if (segment_clear(world, eye, point, LOS_SHRINK, 0.0, &air)) return true;
    }
  }
  return false;
}

// The eye recorded at the label comes first, then the current eye, then recorded eyes at fixed
// steps back from the last applied input. at_label stays empty when no label is given or no finite
// eye was recorded for it.
ReferenceEyes reference_eyes(const Player& player, std::optional<long long> label) {
  ReferenceEyes out;
  if (label) out.at_label = sight_recorded_eye(player, *label);
  if (out.at_label) sight_add_eye(out.candidates, *out.at_label);
  sight_add_eye(out.candidates, player.eye());
  if (player.last_applied_input_loop) {
    for (long long back : HISTORY_LOOKBACK) {
      if (auto eye = sight_recorded_eye(player, *player.last_applied_input_loop - back))
        sight_add_eye(out.candidates, *eye);
    }
  }
  return out;
}

double eye_distance(const Player& player, const voxel::Cell& cell) {
  const Point eye = player.eye();
  // Infinity makes a broken eye position fail any comparison against a maximum reach.
  if (!sight_finite_point(eye)) return std::numeric_limits<double>::infinity();
  const double dx = cell.x + 0.5 - eye[0];
  const double dy = cell.y + 0.5 - eye[1];
  const double dz = cell.z + 0.5 - eye[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Absent eyes mean that the caller wants no check, so the point passes; a list that is present but
// empty fails.
bool within_eye_reach(const std::optional<std::vector<Point>>& eyes, const Point& point, double reach) {
  if (!eyes) return true;
  if (!sight_finite_point(point) || eyes->empty()) return false;
  for (const Point& eye : *eyes) {
    const double dx = point[0] - eye[0];
    const double dy = point[1] - eye[1];
    const double dz = point[2] - eye[2];
    if (std::sqrt(dx * dx + dy * dy + dz * dz) <= reach) return true;
  }
  return false;
}

void reject(TumbleforgeServer& server, Player& player, std::string_view kind, const voxel::Cell& cell) {
  anticheat::report(&server, &player, kind, true, {{"cell", std::array<int, 3>{cell.x, cell.y, cell.z}}});
}

// Bots pass without a check or a report. For others, a missing world is treated like a blocked
// view: it is reported and refused.
bool cell_in_sight(TumbleforgeServer& server, Player& player, const voxel::Cell& cell,
                   std::optional<long long> label, std::string_view kind) {
  if (player.is_bot) return true;
  const ReferenceEyes eyes = reference_eyes(player, label);
  if (!eyes.candidates.empty() && server.world_manager &&
      cell_visible(*server.world_manager, eyes.candidates, cell))
    return true;
  reject(server, player, kind, cell);
  return false;
}

}  // namespace tf::terrain_sight
