#pragma once

// Client entities that ride on something else. A sticky grenade flies as
// entity type 34; once it sticks, clients draw it as type 35, which plays the
// countdown and follows a player when given a target, so the server swaps the
// entity at the stick and later tells clients when it stops following. A riot
// shield's anchor (type 39) draws nothing: HitEntity is addressed to it so
// that clients play the shield's impact at the bearer. Anchors are made per
// connection on demand and always get their target before their first hit.
// Gameplay thread only; the registry entities are of kind "projectile", so a
// joiner's reveal never includes them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
struct MapEntity;
struct Projectile;

inline constexpr int ATTACHED_STICKY_ENTITY = 35;        // ATTACHED_STICKY_GRENADE_ENTITY
inline constexpr int STICKY_GRENADE_FLYING_ENTITY = 34;  // STICKY_GRENADE_ENTITY
inline constexpr double STICKY_GRENADE_STICK_FUSE = 5.0;

// One bearer's shield anchor: the entity and the player object it was made for.
struct RiotShieldRecord {
  std::shared_ptr<MapEntity> anchor;
  std::weak_ptr<Player> bearer;
};

namespace attached_entities {

inline constexpr int _SET_POSITION = 1;
inline constexpr int _SET_TARGET = 5;
inline constexpr int _NO_TARGET = -1;

// Applies the engine's queued sticky transitions; answers how many were drained
// (those of grenades that already left the engine included).
int publish_sticky_events(TumbleforgeServer& server);
// Swaps a stuck grenade's flying entity for the anchored one; the new entity or nullptr.
MapEntity* attach_sticky(TumbleforgeServer& server, Projectile& projectile,
                         std::optional<int> target_id = std::nullopt);
// Tells clients the grenade follows nobody and where it rests.
bool detach_sticky(TumbleforgeServer& server, const Projectile& projectile);

// Shows an absorbed hit at the bearer; true when some connection received it.
bool riot_shield_hit(TumbleforgeServer& server, Player& bearer, const std::array<double, 3>& position,
                     bool melee);
// Retires the anchors whose bearer died, despawned, changed team or was replaced.
void sweep_riot_shields(TumbleforgeServer& server);
// A player's new life or departure: stuck grenades let go where they are and
// the shield anchor goes.
void forget_player(TumbleforgeServer& server, int player_id);

std::vector<std::uint8_t> _target_packet(int entity_id, int target_id);
std::vector<std::uint8_t> _position_packet(int entity_id, const std::array<double, 3>& position);
bool _knows_entity(const Connection& connection, int entity_id);
bool _knows_player(const Connection& connection, int player_id);
void _send_target(TumbleforgeServer& server, int entity_id, int target_id);
void _release_shield(TumbleforgeServer& server, int player_id);

}  // namespace attached_entities
}  // namespace tf
