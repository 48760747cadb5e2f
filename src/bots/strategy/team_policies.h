#pragma once

// The mode policies steered by the two team anchors alone: patrol (the
// fallback of every mode without a policy), deathmatch, arena and the passive
// policy of tutorial and authoring modes.

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

// The post around the enemy anchor that patrol and deathmatch bots attack.
Vector3 enemy_side_assault_post(const Vector3& enemy_anchor, const PlayerSnapshot& observer);

class PatrolCombatPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

class TeamDeathmatchBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

class ArenaBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;

 private:
  PatrolCombatPolicy patrol_;
};

// Never returns none.
class PassiveIsolatedModePolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

}  // namespace tf::bots
