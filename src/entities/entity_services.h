#pragma once

// Entity, turret, fire and goo services. The registry, the map resources,
// the rocket turrets, fire and goo are real; the deployable actions are a
// placeholder that keeps the server's wiring in place until its owner fills
// it in. Projectiles and oriented items live in src/projectiles.

#include <functional>
#include <vector>

#include "entities/attached_entities.h"
#include "entities/chemical_goo.h"
#include "entities/entity_registry.h"
#include "entities/map_resources.h"
#include "entities/molotov_fire.h"
#include "entities/rocket_turret.h"

namespace tf {

class TumbleforgeServer;
class Player;
class WorldManager;

class DeployableActionService {
 public:
  explicit DeployableActionService(TumbleforgeServer& server) : server_(server) {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
