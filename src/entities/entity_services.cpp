#include "entities/entity_services.h"

namespace tf {

int EntityRegistry::tick(const EntityContext&, int) { return 0; }
void RocketTurretController::update(double, double) {}
void FireController::update(double) {}
void ChemicalGooController::update(double) {}

}  // namespace tf
