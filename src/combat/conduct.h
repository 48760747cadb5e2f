#pragma once

// Team grief and idle kicks. Grief points come from health removed from
// teammates and team kills (a blast is charged to the teammate who set it
// off), decay over time, warn privately and kick at their thresholds. The
// idle clock runs while a human in a live round shows no real input, warns
// once and kicks at its limit.

#include <optional>

#include "player/player.h"
#include "runtime/config.h"

namespace tf {

class TumbleforgeServer;

namespace conduct {

inline constexpr int ACTIVE_ACTION_INDICES[] = {0, 1, 2, 7};  // primary, secondary, zoom, hover
inline constexpr double ORIENTATION_EPSILON = 0.02;

inline constexpr const char* GRIEF_WARNING =
    "Warning: stop hurting your teammates or you will be kicked for griefing.";

// The [conduct] settings; the built-in defaults without a server.
const ConductConfig& setting(const TumbleforgeServer* server);

// Grief points added for one damage event (`amount` is the health actually
// removed). `now` defaults to the server's monotonic clock.
double record_team_harm(TumbleforgeServer* server, Player* victim, Player* source, double amount, bool killed,
                        int kill_type = 0, std::optional<double> now = std::nullopt);

// The player a blast's damage is charged to.
Player* attribute_damage_source(TumbleforgeServer* server, Player* victim, Player* source);

// While alive, explosions resolved on the server are charged to the
// outermost instigator of the chain.
class BlastInstigatorScope {
 public:
  BlastInstigatorScope(const TumbleforgeServer* server, Player* instigator);
  ~BlastInstigatorScope();
  BlastInstigatorScope(const BlastInstigatorScope&) = delete;
  BlastInstigatorScope& operator=(const BlastInstigatorScope&) = delete;
};
Player* current_blast_instigator(const TumbleforgeServer* server);

// The decayed points; advances the decay and re-arms the warning below half
// the warning threshold.
double grief_points(Player& player, std::optional<double> now = std::nullopt);

// Whether a received frame shows real input; resets the idle clock if so.
bool observe_input(Player& player, const MovementFlags& flags, const std::optional<Vec3d>& orientation,
                   const std::optional<ActionFlags>& action_flags = std::nullopt);
void note_activity(Player& player);

// The once-per-second pass: pending grief kicks, decay and idle accounting.
void tick(TumbleforgeServer& server, double dt = 1.0, std::optional<double> now = std::nullopt);

}  // namespace conduct
}  // namespace tf
