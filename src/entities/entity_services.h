#pragma once

// Entity, turret, fire and goo services. The registry, the map resources,
// fire and goo are real; turrets and the deployable actions are placeholders
// that keep the server's wiring and tick phases in place until their owners
// fill them in. Projectiles and oriented items live in src/projectiles.

#include <functional>
#include <vector>

#include "entities/attached_entities.h"
#include "entities/chemical_goo.h"
#include "entities/entity_registry.h"
#include "entities/map_resources.h"
#include "entities/molotov_fire.h"

namespace tf {

class TumbleforgeServer;
class Player;
class WorldManager;

// A live turret as every world update shows it: entity id and aim in degrees.
struct TurretAim {
  long long entity_id = 0;
  double yaw = 0.0;
  double pitch = 0.0;
};

class RocketTurretController {
 public:
  explicit RocketTurretController(TumbleforgeServer& server) : server_(server) {}
  void update(double dt, double now);
  // The live turrets' world-update rows in table order; none until turrets exist.
  std::vector<TurretAim> world_update_rows() const { return {}; }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class DeployableActionService {
 public:
  explicit DeployableActionService(TumbleforgeServer& server) : server_(server) {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
