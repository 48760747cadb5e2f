#pragma once

// Following a planned route the way people walk: aim at the farthest point of
// the straight stretch that can be reached, hold that aim for a while, treat
// cells behind as done, square up to jump and drop edges before leaving them,
// and rest the eyes some blocks ahead. Only uninterrupted walking and drop
// steps merge into one run; every other step is followed cell by cell.
//
// Pure functions of the route, the body position and a world. The world is
// anything with surface(x, y, player_z, SurfaceQuery) giving a node or
// nothing, and optionally solid(x, y, z); SimpleVoxelWorld is one.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

#include "bots/nav/cell_coordinates.h"
#include "bots/nav/route_plan.h"
#include "bots/nav/simple_navigation.h"

namespace tf::bots::path {

inline constexpr int MAX_LOOKAHEAD_STEPS = 16;
inline constexpr double MAX_LOOKAHEAD_DISTANCE = 12.0;
inline constexpr double BODY_HALF_WIDTH = 0.42;
inline constexpr double NEAR_DISTANCE = 3.5;
inline constexpr double NEAR_HALF_WIDTH = 0.25;
inline constexpr double SAMPLE_SPACING = 0.5;
inline constexpr double STEP_HEIGHT = 1.05;
inline constexpr int CANDIDATE_OFFSETS[] = {16, 11, 7, 4, 2, 1};
inline constexpr double RETARGET_DISTANCE = 6.5;
inline constexpr double TAKEOFF_TOLERANCE = 0.3;
inline constexpr int SAFE_DROP = 4;  // the drop the movement intent allows while a run descends
inline constexpr double GAZE_DISTANCE = 10.0;

using Route = std::span<const RouteStep>;

inline double planar_distance(const Vector3& a, const Vector3& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Last index of the plain-walking run that starts at `index`.
std::size_t run_end(Route route, std::size_t index);
// Unit direction (x, y, 0) of a cardinal entry edge, or nothing.
std::optional<Vector3> edge_axis(const RouteStep& step);
// The point to sidestep to before a jump or drop, or nothing.
std::optional<Vector3> takeoff_alignment(const RouteStep& step, const Vector3& position);
// The earlier steering waypoint's index while it is still on the run.
std::size_t held_index(Route route, std::size_t index, const std::optional<Vector3>& keep);
// The first index not yet walked past on the way to `target_index`.
std::size_t passed_index(Route route, std::size_t index, std::size_t target_index, const Vector3& position);
// A waypoint some blocks ahead for the eyes, or nothing.
std::optional<Vector3> gaze_waypoint(Route route, std::size_t index, const Vector3& position);
// Planar distance left along the route.
double remaining_distance(Route route, std::size_t index, const Vector3& position);

template <typename World>
concept SurfaceWorld = requires(const World& w, double v, SurfaceQuery q) {
  { w.surface(v, v, v, q) } -> std::same_as<std::optional<NavNode>>;
};
template <typename World>
concept SolidWorld = requires(const World& w, double v) {
  { w.solid(v, v, v) } -> std::same_as<bool>;
};

// The standing z after stepping onto the column under (x, y) from standing
// height `height`, or nothing.
template <typename World>
std::optional<double> ground(const World& world, double x, double y, double height) {
  if constexpr (!SurfaceWorld<World>) {
    return std::nullopt;
  } else {
    const std::optional<int> cx = cell_floored(x);
    const std::optional<int> cy = cell_floored(y);
    const std::optional<int> feet = expected_support_z(height);
    if (!cx || !cy || !feet) return std::nullopt;
    const auto level = world.surface(*cx, *cy, height, {1, 2, false});
    if (level && std::fabs(level->position().z - height) <= STEP_HEIGHT) {
      if constexpr (SolidWorld<World>) {
        for (int z = std::min(*feet, level->z) - 3; z <= level->z - 1; ++z)
          if (world.solid(*cx, *cy, z)) return std::nullopt;
      }
      return level->position().z;
    }
    if constexpr (!SolidWorld<World>) {
      return std::nullopt;
    } else {
      for (int z = *feet - 3; z <= *feet - 1; ++z)
        if (world.solid(*cx, *cy, z)) return std::nullopt;
      for (int z = *feet; z <= *feet + SAFE_DROP; ++z) {
        if (!world.solid(*cx, *cy, z)) continue;
        const auto landing = world.surface(*cx, *cy, z - 2.25, {0, 2, false});
        if (!landing) return std::nullopt;
        return landing->position().z;
      }
      return std::nullopt;
    }
  }
}

// Whether a body walks the straight line without wall, pit, ledge or water.
template <typename World>
bool straight_walkable(const World& world, const Vector3& origin, const Vector3& target,
                       double half_width = BODY_HALF_WIDTH) {
  const double dx = target.x - origin.x;
  const double dy = target.y - origin.y;
  const double length = std::hypot(dx, dy);
  if (!std::isfinite(length)) return false;
  if (length < 1e-6) return true;
  const double ux = dx / length;
  const double uy = dy / length;
  const double side_x = -uy * half_width;
  const double side_y = ux * half_width;
  double height = origin.z;
  const double probes = std::max(1.0, std::ceil(length / SAMPLE_SPACING));
  for (double n = 1.0; n <= probes; n += 1.0) {
    const double along = std::min(length, SAMPLE_SPACING * n);
    const double px = origin.x + ux * along;
    const double py = origin.y + uy * along;
    const auto centre = ground(world, px, py, height);
    if (!centre || !ground(world, px + side_x, py + side_y, height) ||
        !ground(world, px - side_x, py - side_y, height))
      return false;
    height = *centre;
  }
  return std::fabs(height - target.z) <= STEP_HEIGHT;
}

// Whether a planned drop is a ledge to simply walk off.
template <typename World>
bool runs_off(const World& world, const RouteStep& step, const Vector3& position) {
  if constexpr (!SurfaceWorld<World>) {
    return false;
  } else {
    return step.affordance == MovementAffordance::DROP && step.waypoint.z - position.z <= SAFE_DROP + 0.05 &&
           straight_walkable(world, position, step.waypoint, NEAR_HALF_WIDTH);
  }
}

// Index of the most distant waypoint of the run that a straight walk reaches.
template <typename World>
std::size_t lookahead(const World& world, Route route, std::size_t index, const Vector3& position,
                      const std::optional<Vector3>& keep = std::nullopt) {
  const std::size_t end = run_end(route, index);
  if (end <= index || !SurfaceWorld<World>) return index;
  if (keep) {
    for (std::size_t i = index + 1; i <= end; ++i) {
      if (!(route[i].waypoint == *keep)) continue;
      if ((planar_distance(position, route[i].waypoint) >= RETARGET_DISTANCE || i == end) &&
          straight_walkable(world, position, route[i].waypoint, BODY_HALF_WIDTH))
        return i;
      break;
    }
  }
  for (int offset : CANDIDATE_OFFSETS) {
    const std::size_t candidate = std::min(end, index + static_cast<std::size_t>(offset));
    if (candidate <= index) continue;
    const double distance = planar_distance(position, route[candidate].waypoint);
    if (distance > MAX_LOOKAHEAD_DISTANCE) continue;
    const double half_width = distance > NEAR_DISTANCE ? BODY_HALF_WIDTH : NEAR_HALF_WIDTH;
    if (straight_walkable(world, position, route[candidate].waypoint, half_width)) return candidate;
  }
  return index;
}

}  // namespace tf::bots::path
