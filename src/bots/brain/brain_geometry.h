/*
 * Pure helpers for matching roles, measuring distance and heading, and picking the closest living
 * opponent in a frame; they hold no state and may be called in any order.
 */
#pragma once

// Small geometry and role tests the brain's stages share.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "bots/brain/brain_state.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

inline bool brain_role_has_prefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline bool brain_is_hunt_role(std::string_view role) {
  return std::find(_HUNT_ROLES.begin(), _HUNT_ROLES.end(), role) != _HUNT_ROLES.end();
}

inline double brain_distance(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The negated test also catches NaN, so coincident points or bad coordinates give the empty vector
// instead of a division by almost zero.
inline Vector3 brain_planar_heading(const Vector3& from, const Vector3& to) {
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double length = std::hypot(dx, dy);
  if (!(length > 1e-6) || !std::isfinite(length)) return {};
  return {dx / length, dy / length, 0.0};
}

// The result points into frame.players, so it must not outlive the frame, and it is null when no
// enemy qualifies.
inline const PlayerSnapshot* brain_nearest_enemy(const PerceptionFrame& frame, const PlayerSnapshot& self) {
  const PlayerSnapshot* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const PlayerSnapshot& other : frame.players) {
    if (other.player_id == self.player_id || other.team == self.team) continue;
    if (!other.alive || !other.spawned) continue;
    const double distance = brain_distance(other.position, self.position);
    // Non-finite distances are skipped, and of equal ones the earlier player wins.
    if (std::isfinite(distance) && distance < best_distance) {
      best_distance = distance;
      best = &other;
    }
  }
  return best;
}

}  // namespace tf::bots
