#pragma once

// The bounded footwork of one bot life in a fight: it keeps the enemy inside
// the weapon's distance band without flapping at the band's edges, and
// instead of orbiting on every frame it commits to a short sideways stride,
// settles for a moment to shoot, then strides again, flipping sides now and
// then. Variation comes from a hash, never from a random generator. The
// directions are wishes; the director's motor validates the movement.

#include <optional>
#include <string>

#include "bots/brain/brain_combat_tactics.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

struct CombatFootwork {
  std::optional<CombatTargetKey> target;
  std::string phase;  // empty, "stride", "settle" or "recovery"
  double until = 0.0;
  double started_at = 0.0;
  Vector3 origin;
  Vector3 heading;
  double stride_length = 0.0;
  int sequence = 0;
  double side = 1.0;
  std::string range_mode = "hold";  // "hold", "approach" or "retreat"
  double last_pressure_at = 0.0;
  bool was_reloading = false;

  // "approach", "hold" or "retreat" for a horizontal distance to the enemy,
  // with separate entry and exit distances at both edges of the band.
  const std::string& spacing(double distance, double ideal_min, double ideal_max);
  // A horizontal unit vector to move along, or zero for a firing pause;
  // a non-zero stall stage answers the pure sideways vector.
  Vector3 direction(const PlayerSnapshot& observer, const PlayerSnapshot& enemy, const BotProfile& profile,
                    double now, int blocked_stage = 0);
  // A repeatable value in [0, 1] for the current stride.
  double _variation(const PlayerSnapshot& observer, const BotProfile& profile) const;
};

}  // namespace tf::bots
