/*
 * Tests headings against the live map and turns a walk around what blocks it. The entry point,
 * _live_movement_direction, reuses a recent answer when it may; otherwise it asks
 * _waypoint_is_live about the requested heading and, if that fails, lets steer_around try
 * substitutes through the same test. The heading test probes a centre point and two shoulder
 * points with probe_surface_is_live, then handles ledges and jumps separately. Both levels keep a
 * one-entry cache in the RuntimeBot, keyed by rounded inputs and the terrain version. z grows
 * downward, so climbing means a smaller support level.
 */
#include "bots/runtime/bot_steering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "gamedata/classes.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {
namespace bots {
namespace {

// Halves to even, as every cache key and support level is rounded; a value
// beyond any map coordinate saturates so that a corrupt body never traps.
long long round_even(double value) {
  // Infinities and NaN share one fixed value, so a key built from them still equals itself, which
  // a raw NaN would not.
  if (!std::isfinite(value)) return std::numeric_limits<long long>::min();
  return static_cast<long long>(std::nearbyint(std::clamp(value, -1e15, 1e15)));
}

// A cell index; a non-finite point lies outside the map.
int floor_cell(double value) {
  if (!std::isfinite(value)) return -1;
  // The clamp keeps the cast to int in range, and floor rather than truncation sends -0.3 to cell
  // -1 instead of 0.
  return static_cast<int>(std::floor(std::clamp(value, -1e6, 1e6)));
}

struct ClimbLimits {
  int climb;
  int drop;
};

ClimbLimits climb_limits(MovementAffordance affordance, int walk_drop) {
  if (affordance == MovementAffordance::JUMP) return {2, 3};
  if (affordance == MovementAffordance::DROP) return {1, 4};
  return {1, walk_drop};
}

bool jetpack_flight(MovementAffordance affordance) {
  return affordance == MovementAffordance::JETPACK || affordance == MovementAffordance::JETPACK_CLIMB;
}

bool body_clear(const WorldManager& world, double x, double y, double z) {
  return !world.clipbox(x, y, z) && !world.clipbox(x, y, z + 1.0);
}

double planar_speed(const Player& player) {
  const double speed = std::hypot(player.vx, player.vy);
  return std::isfinite(speed) ? speed : 0.0;
}

}  // namespace

bool ordinary_walk(MovementAffordance affordance) {
  return affordance == MovementAffordance::WALK || affordance == MovementAffordance::CROUCH;
}

bool probe_surface_is_live(const WorldManager& world, const Player& player, double x, double y,
                           MovementAffordance affordance, int walk_drop) {
  const int cx = floor_cell(x);
  const int cy = floor_cell(y);
  const double z = player.z;
  const bool wading = player.wade;
  // Flight needs no support. The bot must have a known jetpack, be out of the water and more than
  // a block above its plane, and have free space at its own height, one block above and one below.
  if (jetpack_flight(affordance)) {
    return jetpack_properties(player.jetpack_id) != nullptr && !wading && z < WATER_PLANE_Z - 1.0 &&
           !world.clipbox(x, y, z - 1.0) && !world.clipbox(x, y, z) && !world.clipbox(x, y, z + 1.0);
  }
  const bool water_column = world.is_water_column(cx, cy);
  // Water holds the body up, so only the water plane and the block above it must be free. A jump
  // that fails this goes on to the land test, so that a wading bot can leap onto a bank; other
  // affordances stop here.
  if ((wading || affordance == MovementAffordance::SWIM) &&
      (water_column || z >= WATER_PLANE_Z - EYE_TO_SUPPORT)) {
    if (!world.clipbox(x, y, WATER_PLANE_Z) && !world.clipbox(x, y, WATER_PLANE_Z - 1.0)) return true;
    if (affordance != MovementAffordance::JUMP) return false;
  }
  // A jump skips this test because a landing two levels up can fill the space at the present body
  // height.
  if (affordance != MovementAffordance::JUMP && !body_clear(world, x, y, z)) return false;
  if (!wading && water_column && affordance != MovementAffordance::SWIM) return false;

  // At z = 9.75 the support is expected at level 12. A walk with a drop of 1 then accepts levels
  // 11 to 13, and a jump 10 to 15.
  const long long expected = round_even(z + EYE_TO_SUPPORT);
  const ClimbLimits limits = climb_limits(affordance, walk_drop);
  if (world.map) {
    // Starting no higher up than level 2 keeps s - 1 and s - 2 from going negative in the loop.
    const long long low = std::max<long long>(2, expected - limits.climb);
    const long long high = std::min<long long>(SEA_BED_Z, expected + limits.drop);
    // Any standable level in the range will do; no order can change the answer.
    for (long long support = low; support <= high; ++support) {
      const int s = static_cast<int>(support);
      // Standable means a solid level with two free levels above it for the body.
      if (world.get_solid(cx, cy, s) && !world.get_solid(cx, cy, s - 1) && !world.get_solid(cx, cy, s - 2))
        return true;
    }
    return false;
  }
  const long long top = world.get_height(cx, cy);
  return top >= expected - limits.climb && top <= expected + limits.drop;
}

}  // namespace bots

using bots::MovementAffordance;
using bots::Vector3;

namespace {

constexpr std::array<double, 3> LAND_STEERING_DEGREES = {20.0, 40.0, 60.0};
constexpr std::array<double, 4> WATER_STEERING_DEGREES = {20.0, 40.0, 60.0, 80.0};
constexpr double RADIANS_PER_DEGREE = 3.14159265358979323846 / 180.0;

struct ProbePoints {
  std::array<std::array<double, 2>, 3> points;  // centre, left shoulder, right shoulder
};

// The shoulders lie on the perpendicular (-dy, dx), so dx and dy must form a unit vector. From
// (10, 10) heading along +x at distance 0.65, the points are (10.65, 10), (10.65, 10.45) and
// (10.65, 9.55).
ProbePoints probe_points(const Player& body, double dx, double dy, double distance) {
  const double cx = body.x + dx * distance;
  const double cy = body.y + dy * distance;
  const double ox = -dy * bots::BODY_HALF_WIDTH;
  const double oy = dx * bots::BODY_HALF_WIDTH;
  return {{{{cx, cy}, {cx + ox, cy + oy}, {cx - ox, cy - oy}}}};
}

// Skips the centre at index 0, which both callers test with probe_surface_is_live.
bool shoulders_clear(const WorldManager& world, const Player& body, const ProbePoints& near) {
  for (int i = 1; i < 3; ++i) {
    const auto [x, y] = near.points[i];
    if (world.clipbox(x, y, body.z) || world.clipbox(x, y, body.z + 1.0)) return false;
  }
  return true;
}

bool surface_at_all(const WorldManager& world, const Player& body, const ProbePoints& probe,
                    MovementAffordance affordance, int drop) {
  return std::all_of(probe.points.begin(), probe.points.end(), [&](const auto& point) {
    return bots::probe_surface_is_live(world, body, point[0], point[1], affordance, drop);
  });
}

Vector3 rotated(const Vector3& v, double degrees) {
  const double angle = degrees * RADIANS_PER_DEGREE;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return {v.x * c - v.y * s, v.x * s + v.y * c, v.z};
}

bool same_heading(const Vector3& a, const Vector3& b) {
  return std::fabs(a.x - b.x) <= 1e-9 && std::fabs(a.y - b.y) <= 1e-9 && std::fabs(a.z - b.z) <= 1e-9;
}

double sign_of(double value) {
  return value > 0.0 ? 1.0 : (value < 0.0 ? -1.0 : 0.0);
}

// The candidates an obstacle leaves, first live one wins: for an ordinary
// walk the cell centre and the forward axes (a player sliding along a wall),
// then the request turned by growing angles, the bot's own side first.
template <class IsLive>
Vector3 steer_around(const Player& body, std::int64_t generation, const Vector3& request,
                     MovementAffordance affordance, IsLive&& is_live) {
  // The caller rejects lengths up to PLANAR_EPSILON, so the divisions below never meet zero.
  const double length = std::hypot(request.x, request.y);
  const double dx = request.x / length;
  const double dy = request.y / length;
  if (bots::ordinary_walk(affordance)) {
    // Steps along the stronger axis while pulling toward the middle of the cell on the other. At y
    // = 20.2 with request (1, 0) this gives (0.65, 0.3), which the rescaling below brings to about
    // (0.908, 0.419), the length requested.
    Vector3 centre =
        std::fabs(dx) >= std::fabs(dy)
            ? Vector3{bots::NEAR_PROBE_DISTANCE * sign_of(dx), std::floor(body.y) + 0.5 - body.y, request.z}
            : Vector3{std::floor(body.x) + 0.5 - body.x, bots::NEAR_PROBE_DISTANCE * sign_of(dy), request.z};
    // The stronger axis contributes 0.65 in size, so this length cannot be zero.
    const double centre_length = std::hypot(centre.x, centre.y);
    centre.x *= length / centre_length;
    centre.y *= length / centre_length;
    if (!same_heading(centre, request) && is_live(centre)) return centre;

    const Vector3 x_axis{length * sign_of(dx), 0.0, request.z};
    const Vector3 y_axis{0.0, length * sign_of(dy), request.z};
    // The stronger axis goes first: a request of (0.6, 0.8) tries (0, 1), then (1, 0).
    const bool y_first = std::fabs(dy) > std::fabs(dx);
    for (const Vector3& axis : {y_first ? y_axis : x_axis, y_first ? x_axis : y_axis}) {
      // An axis equal to the request has already failed, and one the request has no share in has
      // zero length.
      if (same_heading(axis, request) || axis.x * dx + axis.y * dy <= bots::PLANAR_EPSILON) continue;
      if (is_live(axis)) return axis;
    }
  }
  // Bots of opposite parity turn to opposite sides, so that two meeting at
  // an obstacle do not mirror each other.
  const double preferred = (body.id + generation) % 2 != 0 ? -1.0 : 1.0;
  // With a preferred side of 1 the land order is +20, -20, +40, -40, +60, -60 degrees, so a
  // smaller turn wins over a larger one.
  const auto try_angles = [&](const auto& angles) -> std::optional<Vector3> {
    for (const double angle : angles) {
      for (const double side : {preferred, -preferred}) {
        const Vector3 candidate = rotated(request, side * angle);
        if (is_live(candidate)) return candidate;
      }
    }
    return std::nullopt;
  };
  const std::optional<Vector3> turned =
      body.wade ? try_angles(WATER_STEERING_DEGREES) : try_angles(LAND_STEERING_DEGREES);
  // When no candidate is live, the zero vector makes the bot stand still.
  return turned.value_or(Vector3{});
}

}  // namespace

bool BotDirector::_waypoint_is_live(RuntimeBot& runtime, const Vector3& direction,
                                    MovementAffordance affordance) {
  const WorldManager* world = server.world_manager.get();
  if (world == nullptr || !runtime.player) return false;
  const Player& body = *runtime.player;
  const double length = std::hypot(direction.x, direction.y);
  // Written as a negation so that NaN also lands here; without planar movement there is no step to
  // test.
  if (!(length > bots::PLANAR_EPSILON)) return true;
  const double dx = direction.x / length;
  const double dy = direction.y / length;
  const bool ordinary = bots::ordinary_walk(affordance);
  // A dry walker looks farther the faster it moves: a speed of 0.2 gives 0.65 + 2.0 = 2.65, and
  // from 0.435 upward the cap of 5.0 holds.
  const double far =
      ordinary && !body.wade
          ? std::min(bots::FAR_PROBE_DISTANCE, bots::NEAR_PROBE_DISTANCE + 10.0 * bots::planar_speed(body))
          : bots::NEAR_PROBE_DISTANCE;
  const int drop = ordinary ? runtime.walk_drop_allowance : 1;

  // Anything new that the probes come to depend on has to join this key, or the comparison below
  // returns an outdated answer. The terrain version makes the entry miss after a map change.
  const bots::WaypointProbeKey key{bots::round_even(body.x * 8.0),
                                   bots::round_even(body.y * 8.0),
                                   bots::round_even(body.z * 8.0),
                                   bots::round_even(dx * 100.0),
                                   bots::round_even(dy * 100.0),
                                   world->topology_version,
                                   body.wade,
                                   body.grounded,
                                   bots::round_even(far * 100.0),
                                   affordance,
                                   drop};
  if (runtime.waypoint_probe_key == key) return runtime.waypoint_probe_result;

  const ProbePoints near = probe_points(body, dx, dy, bots::NEAR_PROBE_DISTANCE);
  bool live = surface_at_all(*world, body, near, affordance, drop);

  // A body standing where it cannot stand may step out toward a standable
  // cell even when a shoulder's support is missing.
  if (!live && ordinary && bots::planar_speed(body) < 0.1 && body.grounded &&
      bots::probe_surface_is_live(*world, body, near.points[0][0], near.points[0][1], affordance, 1) &&
      !bots::probe_surface_is_live(*world, body, body.x, body.y, affordance, 1)) {
    // Support under the shoulders is waived here, but they still may not be inside a block.
    live = shoulders_clear(*world, body, near);
  }

  // A fast walker never runs into open water.
  if (live && ordinary && !body.wade && far > bots::NEAR_PROBE_DISTANCE) {
    // For far = 2.65 this gives 6 steps, probing at 1.0, 1.5, 2.0, 2.5 and 2.65. The loop starts
    // at 2 because the first step, 0.5, lies inside the near probe at 0.65.
    const int steps = static_cast<int>(std::ceil(far / bots::FAR_PROBE_STEP));
    for (int k = 2; k <= steps && live; ++k) {
      const ProbePoints ahead = probe_points(body, dx, dy, std::min(far, k * bots::FAR_PROBE_STEP));
      for (const auto& [x, y] : ahead.points) {
        if (world->is_water_column(bots::floor_cell(x), bots::floor_cell(y))) {
          live = false;
          break;
        }
      }
    }
  }

  // At a ledge the shoulders may hang over the edge, so only the centre needs support within the
  // drop limit, while the shoulders just need free space.
  if (!live && (affordance == MovementAffordance::DROP || drop > 1)) {
    live =
        bots::probe_surface_is_live(*world, body, near.points[0][0], near.points[0][1], affordance, drop) &&
        shoulders_clear(*world, body, near);
  }

  // A gap can fail the near probe and still be jumped: the points at 0.65 must be free at body
  // height, and all three points at 2.05 must offer a landing.
  if (!live && affordance == MovementAffordance::JUMP) {
    const bool take_off_clear = std::all_of(near.points.begin(), near.points.end(), [&](const auto& point) {
      return !world->clipbox(point[0], point[1], body.z) && !world->clipbox(point[0], point[1], body.z + 1.0);
    });
    if (take_off_clear)
      live = surface_at_all(*world, body, probe_points(body, dx, dy, bots::JUMP_LANDING_DISTANCE),
                            MovementAffordance::JUMP, drop);
  }

  runtime.waypoint_probe_key = key;
  runtime.waypoint_probe_result = live;
  return live;
}

Vector3 BotDirector::_live_movement_direction(RuntimeBot& runtime, const Vector3& direction,
                                              MovementAffordance affordance, std::optional<double> when) {
  const double at = when.value_or(now());
  const WorldManager* world = server.world_manager.get();
  if (!runtime.player) return {};
  const Player& body = *runtime.player;
  const bool ordinary = bots::ordinary_walk(affordance);
  // A wading body may also be turned while swimming or jumping; other special edges are taken as
  // asked or not at all.
  const bool water_steering =
      body.wade && (affordance == MovementAffordance::SWIM || affordance == MovementAffordance::JUMP);
  const bool steering = ordinary || water_steering;

  // The body position is left out of this key because the travel distance below accounts for it.
  const bots::SteeringCacheKey key{bots::round_even(direction.x * 100.0),
                                   bots::round_even(direction.y * 100.0),
                                   bots::round_even(direction.z * 100.0),
                                   affordance,
                                   world != nullptr ? static_cast<std::int64_t>(world->topology_version) : -1,
                                   body.wade,
                                   runtime.walk_drop_allowance};
  double travel = std::numeric_limits<double>::infinity();
  if (runtime.steering_cache_position) {
    const Vector3& p = *runtime.steering_cache_position;
    travel = std::sqrt((body.x - p.x) * (body.x - p.x) + (body.y - p.y) * (body.y - p.y) +
                       (body.z - p.z) * (body.z - p.z));
  }
  if (ordinary && runtime.steering_cache_key == key) {
    if (at < runtime.steering_cache_until && travel <= bots::STEERING_REUSE_TRAVEL)
      return runtime.steering_cache_direction;
    // Another bot already spent this tick's probe: a compatible answer waits.
    if (travel <= bots::STEERING_DEFER_TRAVEL && _movement_probes_this_tick >= bots::STEERING_PROBES_PER_TICK)
      return runtime.steering_cache_direction;
  }
  // Counts calls that get past the cache, whatever their affordance. Only a walk with a matching
  // cached answer is deferred by the count, so it can exceed STEERING_PROBES_PER_TICK.
  ++_movement_probes_this_tick;

  Vector3 answer;
  const double length = std::hypot(direction.x, direction.y);
  if (_waypoint_is_live(runtime, direction, affordance)) {
    answer = direction;
  } else if (steering && length > bots::PLANAR_EPSILON) {
    answer = steer_around(body, runtime.generation, direction, affordance, [&](const Vector3& candidate) {
      return _waypoint_is_live(runtime, candidate, affordance);
    });
  }
  // A blocked walk stores its zero answer too, so the search is not repeated until the entry
  // lapses or its key changes.
  if (ordinary) {
    runtime.steering_cache_key = key;
    runtime.steering_cache_direction = answer;
    runtime.steering_cache_position = Vector3{body.x, body.y, body.z};
    runtime.steering_cache_until = at + bots::STEERING_CACHE_SECONDS;
  }
  return answer;
}

}  // namespace tf
