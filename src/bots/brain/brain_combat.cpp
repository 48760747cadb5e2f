// Firefight tactics, combat footwork and the combat intent.

#include "bots/brain/simple_bot_brain.h"

#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"

namespace tf::bots {

std::optional<BotIntent> SimpleBotBrain::_explosive_escape(const PerceptionFrame&, const PlayerSnapshot&,
                                                           _BotState&, double) {
  return std::nullopt;  // Stand-in until the firefight's hazard test lands: no explosive is fled.
}

std::optional<BotIntent> SimpleBotBrain::_cover_reload(const PerceptionFrame&, const PlayerSnapshot&,
                                                       _BotState&, double) {
  return std::nullopt;  // Stand-in until the firefight's cover memory lands.
}

std::optional<BotIntent> SimpleBotBrain::_combat_intent(const PerceptionFrame&, const PlayerSnapshot&,
                                                        _BotState&, const PlayerSnapshot&,
                                                        const std::optional<ModeBotDecision>&, double) {
  return std::nullopt;  // Stand-in until combat intents land.
}

}  // namespace tf::bots
