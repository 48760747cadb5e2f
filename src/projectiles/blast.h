#pragma once

// The one blast of the server: every explosion (projectiles, deployables,
// graves, corpses, destroyed guns and turrets, mode objectives) goes through
// it. It damages terrain with the client's own footprint, pushes and hurts
// players with fall-off and three-ray cover, and damages entities that take
// damage (whose own detonations run inside it). It sends no effect packet of
// its own: clients show explosions from the terrain packet, the removal of the
// projectile's entity or their own simulation of the launch.
//
// The server object runs it (TumbleforgeServer::_apply_blast); the request is
// a plain record so every caller names only what it sets.

#include <array>
#include <optional>

namespace tf {

class Player;
class TumbleforgeServer;

using BlastPoint = std::array<double, 3>;

struct BlastRequest {
  BlastPoint centre{};
  double damage = 0.0;        // player damage at the centre
  double block_damage = 0.0;  // terrain amount
  int kill_type = 0;
  Player* thrower = nullptr;  // the responsible player, if any
  int crater_radius = 1;
  bool force_destroy = true;  // accepted for callers' sake; it changes nothing
  double blast_radius = 16.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
  std::optional<double> self_knockback_min;
  std::optional<double> self_knockback_max;
  std::optional<int> prediction_frame_delay;
  std::optional<int> native_damage_type;  // deployables, with their entity as causer
  std::optional<int> causer_entity_id;
  bool ignore_player_los = false;
  std::optional<int> terrain_damage_type;  // projectiles
};

// Terrain types whose one native packet every client also takes as the
// blast's knockback prediction.
bool stock_explosion_damage_type(int damage_type);
inline constexpr int BLAST_PREDICTION_OBSERVED_FRAMES = 3;

void apply_blast(TumbleforgeServer& server, const BlastRequest& request);
// True when it broadcast one native terrain packet.
bool apply_blast_terrain(TumbleforgeServer& server, const BlastPoint& centre, double block_damage,
                         Player* thrower, int crater_radius = 1,
                         std::optional<int> damage_type = std::nullopt,
                         std::optional<int> causer_entity_id = std::nullopt);
// True when terrain blocks the segment between the two points.
bool blocked_los(const TumbleforgeServer& server, const BlastPoint& from, const BlastPoint& to);

}  // namespace tf
