#pragma once

// The objective airstrike: a siren on the target, the aircraft passing over
// and five shells falling straight down onto it. The strike belongs to the
// server: the shells have no thrower, so nobody gets credit for what they
// kill, and their kill type marks those deaths as objective deaths. Any mode
// that punishes a lost objective calls these two operations with the same
// target point (the modes use the zone's centre).

#include <array>
#include <set>
#include <span>

#include "projectiles/projectile_specs.h"

namespace tf {

class TumbleforgeServer;

inline constexpr int AIRSTRIKE_SHELL_COUNT = 5;
// Offsets (dx, dy) of the shells from the target, in launch order.
inline constexpr std::array<std::array<double, 2>, AIRSTRIKE_SHELL_COUNT> AIRSTRIKE_PATTERN = {{
    {0.0, 0.0},
    {-5.0, 0.0},
    {5.0, 0.0},
    {0.0, -5.0},
    {0.0, 5.0},
}};
inline constexpr double AIRSTRIKE_DROP_HEIGHT = 48.0;
// The highest start a shell gets (z grows downward).
inline constexpr double AIRSTRIKE_TOP_Z = 1.0;
inline constexpr double AIRSTRIKE_SHELL_SPEED = 100.0;
inline constexpr double AIRSTRIKE_SOUND_ATTENUATION = 0.25;
// The shells are shown as the neutral team's, with the system's player id.
inline constexpr int AIRSTRIKE_OWNER_PLAYER_ID = 255;

using AirstrikeTarget = std::array<double, 3>;

// The targets whose siren already sounded ahead of their strike.
struct AirstrikeWarnings {
  std::set<AirstrikeTarget> targets;
};

// The shell: a contact projectile that explodes as the airstrike.
const ProjectileSpec& airstrike_spec();

// The target is a sequence whose first three values are x, y and z (an entity
// anchor on the surface); fewer than three throw std::invalid_argument.
//
// Plays the siren on the target; `warn_ahead` also records the target, so
// that the strike that follows on the very same point skips its own siren.
void sound_airstrike_siren(TumbleforgeServer& server, std::span<const double> target,
                           bool warn_ahead = false);
// Sounds the siren (unless warned ahead) and the fly-by, then launches the
// five shells and answers how many were launched: 0 without a projectile
// engine (the sounds still went out). Sounds never fail the strike; a launch
// failure reaches the caller.
int trigger_airstrike(TumbleforgeServer& server, std::span<const double> target);

}  // namespace tf
