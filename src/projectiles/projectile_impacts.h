#pragma once

// The "projectiles" tick phase: advance the engine and turn each outcome into
// game effects. An explosion becomes a blast (a snowball first builds its
// block and sends its prediction packet), a drill contact one bore into the
// terrain, a mine deployment an armed mine. A failing outcome is logged and
// the rest still apply.

#include <optional>

namespace tf {

class TumbleforgeServer;
class Player;
struct Explosion;
struct DrillContact;
struct ProjectileDeployment;

inline constexpr double BLOCK_COLORED_HEALTH = 3.0;
inline constexpr int _SNOWBALL_PREDICTION_OBSERVED_FRAMES = 3;
inline constexpr double DRILL_DRILLING_BLOCK_DAMAGE = 20.0;
inline constexpr int DRILL_BORE_DAMAGE_TYPE = 10;  // DRILL_DAMAGE: the radius-3 client footprint
inline constexpr double PROJECTILE_FAILURE_LOG_INTERVAL_SECONDS = 10.0;

void update_grenades(TumbleforgeServer& server, double dt);
void explode_projectile(TumbleforgeServer& server, const Explosion& explosion);
// True when a block was built.
bool place_block_cannon_impact(TumbleforgeServer& server, const Explosion& explosion, Player* thrower);
void apply_drill_contact(TumbleforgeServer& server, const DrillContact& event);
void deploy_launched_mine(TumbleforgeServer& server, const ProjectileDeployment& event);

// What a departing id leaves behind: its stuck grenades let go, its shield
// anchor, fires and goo go, and its projectiles go with their entities, all
// before the id can be reused.
void forget_player_projectiles(TumbleforgeServer& server, int player_id);

}  // namespace tf
