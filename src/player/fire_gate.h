#pragma once

// Figures of the fire gate: how close to the end of a reload a shot may
// finish it, and the tolerance of the fire lane.

namespace tf {

inline constexpr double FIRE_RATE_GRACE = 1.0 / 60.0;
// A shot within 0.1 s + 10 % of the reload time of the cycle's end completes the cycle.
inline constexpr double RELOAD_FIRE_GRACE_SECONDS = 0.1;
inline constexpr double RELOAD_FIRE_GRACE_FRACTION = 0.1;
inline constexpr const char* FIRE_LANE = "fire";

inline double reload_fire_grace(double reload_time) {
  return RELOAD_FIRE_GRACE_SECONDS + RELOAD_FIRE_GRACE_FRACTION * reload_time;
}

}  // namespace tf
