#include "entities/entity_services.h"

namespace tf {

void RocketTurretController::update(double, double) {}

}  // namespace tf
