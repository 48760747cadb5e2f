#include "bots/runtime/bot_services.h"

namespace tf {

void BotSkillBalancer::update(double) {}
void BotDirector::start(std::optional<int>) {}
void BotDirector::close() { bots.clear(); }
void BotDirector::update(double) {}
int BotDirector::drain_actions(int) { return 0; }
void BotDirector::observe_player_physics(Player&, double) {}

}  // namespace tf
