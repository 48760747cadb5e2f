/*
 * Gives the fire and goo controllers updates that do nothing.
 */
#include "entities/entity_services.h"

namespace tf {

void FireController::update(double) {}
void ChemicalGooController::update(double) {}

}  // namespace tf
