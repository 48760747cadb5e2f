#pragma once

// Live-map probes behind a bot's movement keys. The worker plans its route on
// a copy of the map that may be behind the game; before the movement motor
// presses keys toward a heading it asks these probes whether the next step is
// still walkable, and an ordinary walk is steered around what has appeared,
// as a player slides along a wall. Special edges (jump, drop, jetpack) are
// never rotated: a rotated jump can miss the landing the worker chose, so
// they fail closed to standing still. The director's steering and heading
// tests (_live_movement_direction, _waypoint_is_live) live in bot_steering.cpp.

#include <cstdint>
#include <optional>

#include "bots/records/intent_records.h"

namespace tf {

class WorldManager;
class Player;

namespace bots {

inline constexpr double STEERING_CACHE_SECONDS = 0.05;
inline constexpr double STEERING_REUSE_TRAVEL = 1.25;
inline constexpr double STEERING_DEFER_TRAVEL = 1.75;
inline constexpr int STEERING_PROBES_PER_TICK = 1;
inline constexpr double BODY_HALF_WIDTH = 0.45;
inline constexpr double NEAR_PROBE_DISTANCE = 0.65;
inline constexpr double FAR_PROBE_DISTANCE = 5.0;
inline constexpr double FAR_PROBE_STEP = 0.5;
inline constexpr double JUMP_LANDING_DISTANCE = 2.05;
inline constexpr double EYE_TO_SUPPORT = 2.25;
inline constexpr double WATER_PLANE_Z = 238.0;
inline constexpr int SEA_BED_Z = 239;
inline constexpr double PLANAR_EPSILON = 1e-6;

// Walk and crouch: the only affordances the steering may turn.
bool ordinary_walk(MovementAffordance affordance);

// Whether the bot's body could stand at the planar point (x, y) on the live
// map, with the climb and drop limits of the affordance (`walk_drop` for an
// ordinary walk).
bool probe_surface_is_live(const WorldManager& world, const Player& player, double x, double y,
                           MovementAffordance affordance, int walk_drop = 1);

// The one-entry cache key of the heading test: the body in eighths of a
// block and the heading in hundredths, so that a bot standing still or
// repeating itself costs nothing.
struct WaypointProbeKey {
  long long x = 0, y = 0, z = 0;
  long long dx = 0, dy = 0;
  std::uint64_t terrain_version = 0;
  bool wading = false;
  bool grounded = false;
  long long far = 0;
  MovementAffordance affordance = MovementAffordance::WALK;
  int drop = 1;
  bool operator==(const WaypointProbeKey&) const = default;
};

// The one-entry cache key of the last steering answer.
struct SteeringCacheKey {
  long long x = 0, y = 0, z = 0;
  MovementAffordance affordance = MovementAffordance::WALK;
  std::int64_t terrain_version = -1;
  bool wading = false;
  int drop = 1;
  bool operator==(const SteeringCacheKey&) const = default;
};

}  // namespace bots
}  // namespace tf
