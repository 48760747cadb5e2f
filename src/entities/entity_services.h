#pragma once

// Entity, turret, fire and goo services and the deployable placement
// actions. Projectiles and oriented items live in src/projectiles.

#include <functional>
#include <vector>

#include "entities/attached_entities.h"
#include "entities/chemical_goo.h"
#include "entities/deployable_actions.h"
#include "entities/entity_registry.h"
#include "entities/map_resources.h"
#include "entities/molotov_fire.h"
#include "entities/rocket_turret.h"
