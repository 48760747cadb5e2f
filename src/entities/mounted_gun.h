#pragma once

// The placed machine gun: one player at a time mounts and fires it. The gun
// announces who is mounted, releases its carrier when the carrier dies, walks
// away or moves after a short grace, and explodes when destroyed or when its
// support voxel goes.

#include <optional>

#include "entities/entity_behaviors.h"

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int UNMOUNTED_PLAYER_ID = 255;
inline constexpr double MOUNT_RADIUS = 3.0;
inline constexpr double MOUNT_BREAK_RADIUS = 4.0;
inline constexpr double MOUNT_INPUT_GRACE = 0.25;

class MachineGunBehavior : public EntityBehavior {
 public:
  MachineGunBehavior(int owner, int owner_team);

  int owner_id;
  int team;
  double health;
  int ammo;
  std::optional<int> carrier_id;
  double _mounted_at = 0.0;

  // False when the gun already has a carrier. Checks neither distance nor
  // the player's other mounts: the caller does.
  bool mount(MapEntity& entity, Player& player, TumbleforgeServer& server);
  // False when nobody is mounted.
  bool unmount(MapEntity& entity, TumbleforgeServer& server);

  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  void on_damage(MapEntity& entity, double amount, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
  // Releases the carrier and explodes the gun, once.
  void _destroy(MapEntity& entity, Player* source, const EntityContext& ctx);
};

// ChangeEntity "set player" for the gun to every in-game connection.
void _broadcast_player(TumbleforgeServer& server, int entity_id, int player_id);

// The use command of an alive, spawned player: leaves the gun the player is
// mounted on, or mounts the nearest free gun within MOUNT_RADIUS (the lower
// id on a tie). True when something changed.
bool use_machine_gun(TumbleforgeServer& server, Player& player);

}  // namespace tf
