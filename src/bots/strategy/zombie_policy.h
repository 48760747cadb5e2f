#pragma once

// The policy of zombie infection ("zom"), played in phases around the refuge
// of the survivors, the horde orders of the infected and the last survivor.

#include <cstdint>

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

// Whether a class id is one of the infected classes.
bool _is_infected_class(std::int64_t class_id);

// Survivors gather on the published refuge and fortify it; the infected form
// up, then follow their horde orders or hunt the nearest survivor; the last
// survivor runs for the refuge or flees.
class ZombieBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

// The decision of the observer's horde order, or none.
std::optional<ModeBotDecision> _horde_order_decision(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer);

}  // namespace tf::bots
