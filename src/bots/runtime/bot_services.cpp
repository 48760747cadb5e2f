/*
 * Defines an update that ignores its argument and changes nothing.
 */
#include "bots/runtime/bot_services.h"

namespace tf {

void BotSkillBalancer::update(double) {}

}  // namespace tf
