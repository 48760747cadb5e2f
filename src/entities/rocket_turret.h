#pragma once

// Rocket turrets: the server picks each turret's target, turns the gun at a
// fixed angular rate and fires rockets that fly as ordinary visible rocket
// entities but carry the turret's own warhead. Clients get an entity to
// draw, the aim in every world update, and the target and ammunition as
// entity changes. Times here are monotonic seconds. Gameplay thread only.

#include <memory>
#include <optional>
#include <vector>

#include <tsl/ordered_map.h>

#include "entities/entity_behaviors.h"
#include "projectiles/projectile_specs.h"

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int ROCKET_TURRET_AMMO = 10;
inline constexpr double ROCKET_TURRET_HEALTH = 100.0;
inline constexpr double ROCKET_TURRET_DETECTION_RANGE = 30.0;
inline constexpr double ROCKET_TURRET_TRACKING_RANGE = 50.0;
inline constexpr double ROCKET_TURRET_AIMING_SPEED = 180.0;
inline constexpr double ROCKET_TURRET_TOLERANCE = 0.1;
inline constexpr double ROCKET_TURRET_SHOOT_INTERVAL = 1.5;
inline constexpr double ROCKET_TURRET_ROCKET_SPEED = 75.0;
inline constexpr double ROCKET_TURRET_MIN_PITCH = -30.0;
inline constexpr double ROCKET_TURRET_PIVOT_HEIGHT = 1.16;
inline constexpr double ROCKET_TURRET_FAILURE_LOG_INTERVAL_SECONDS = 10.0;

// The warhead and flight of a turret rocket.
const ProjectileSpec& rocket_turret_rocket_spec();

// A live turret as every world update shows it: entity id and aim in degrees.
struct TurretAim {
  long long entity_id = 0;
  double yaw = 0.0;
  double pitch = 0.0;
};

struct RocketTurret {
  int entity_id = 0;
  int owner_id = 0;
  int team = 0;  // the owner's internal team at placement; never updated
  double x = 0.0, y = 0.0, z = 0.0;
  double yaw = 0.0;    // degrees; 0 looks along +y, 90 along +x
  double pitch = 0.0;  // degrees; positive looks up
  double health = ROCKET_TURRET_HEALTH;
  int ammo = ROCKET_TURRET_AMMO;
  std::optional<int> target_id;
  double next_shot_at = 0.0;

  TurretAim world_update() const { return {entity_id, yaw, pitch}; }
};

// One step of at most `amount` degrees toward `target` the short way round;
// exactly `target` once within one step.
double _approach_angle(double current, double target, double amount);
double _approach(double current, double target, double amount);

class RocketTurretController;

// The turret's registry entry, through which shots and blasts damage it.
class RocketTurretBehavior : public EntityBehavior {
 public:
  explicit RocketTurretBehavior(RocketTurretController& owner);
  RocketTurretController& controller;

  void on_damage(MapEntity& entity, double amount, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
  void _destroy(MapEntity& entity, Player* source);
};

class RocketTurretController {
 public:
  explicit RocketTurretController(TumbleforgeServer& server);

  TumbleforgeServer& server;
  // Live turrets by entity id, in placement order (the order of the world-update rows).
  tsl::ordered_map<int, std::shared_ptr<RocketTurret>> rocket_turrets;

  // Nothing (and no change) when the player has no turret left in stock.
  std::shared_ptr<RocketTurret> place(Player& player, const EntityVec3& position, double yaw, double now = 0.0,
                                      std::optional<EntityCell> support_cell = std::nullopt);
  // One tick of targeting, aiming and firing for every turret. A turret that
  // fails is logged (rate-limited) and the others still run.
  void update(double dt, double now);
  // Removes, without a blast, every turret of that owner; answers their ids.
  std::vector<int> remove_by_owner(int owner_id);
  // Whether the registry held the entity; its DestroyEntity goes out if so.
  bool remove(int entity_id);
  // Forgets every turret (the round reset clears the registry itself).
  void clear() { rocket_turrets.clear(); }
  RocketTurret* find(int entity_id) const;

  // The live turrets' world-update rows in table order.
  std::vector<TurretAim> world_update_rows() const;

  Player* _target_for(const RocketTurret& turret) const;
  bool _valid_target(const RocketTurret& turret, const Player* player, double radius) const;
  void _fire(RocketTurret& turret, const Player& target, double now);
  static EntityVec3 _target_point(const Player& player);
  static EntityVec3 _aim_origin(const RocketTurret& turret);
  void _broadcast_properties(const RocketTurret& turret);

  long long update_failures() const { return update_failures_; }

 private:
  void update_one(RocketTurret& turret, double dt, double now);
  void note_update_failure(const RocketTurret& turret, const char* what, double now);

  long long update_failures_ = 0;
  long long suppressed_failures_ = 0;
  std::optional<double> last_failure_log_;
};

}  // namespace tf
