#pragma once

// The mode policies whose bots work with blocks: demolition ("dem"), where
// sides break each other's base and repair their own, and diamond mine
// ("dia"), where bots mine, collect and cash in diamonds.

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

class DemolitionBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

// Never returns none.
class DiamondMineBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

// Whether the observer belongs to the crew repairing `base` (its own team's
// `dem_base`): the guard slot always, then the bots nearest the base, more of
// them as the damage grows but never more than half the crew.
bool _is_repairer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                  const ObjectiveSnapshot& base);

}  // namespace tf::bots
