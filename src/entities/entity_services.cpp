#include "entities/entity_services.h"

namespace tf {

void RocketTurretController::update(double, double) {}
void FireController::update(double) {}
void ChemicalGooController::update(double) {}

}  // namespace tf
