#pragma once

// Entity, turret, fire and goo services. The registry, the map resources and
// the rocket turrets are real; fire, goo and the deployable actions are
// placeholders that keep the server's wiring and tick phases in place until
// their owners fill them in. Projectiles and oriented items live in
// src/projectiles.

#include <functional>
#include <vector>

#include "entities/entity_registry.h"
#include "entities/map_resources.h"
#include "entities/rocket_turret.h"

namespace tf {

class TumbleforgeServer;
class Player;
class WorldManager;

class FireController {
 public:
  explicit FireController(TumbleforgeServer& server) : server_(server) {}
  void update(double now);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class ChemicalGooController {
 public:
  explicit ChemicalGooController(TumbleforgeServer& server) : server_(server) {}
  void update(double now);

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
