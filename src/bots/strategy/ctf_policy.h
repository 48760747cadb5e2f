/*
 * Declares the capture-the-flag policy and the free functions with which it chooses recoverers,
 * defenders, guard posts and rally stops.
 */
#pragma once

// The capture-the-flag policy of "ctf" and its classic variant "cctf".

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

// Compared inclusively with the straight-line distance, height included, for drops of either
// team's intel.
inline constexpr double _CLASSIC_DROP_SIGHT = 160.0;

// Has no fields, so one const instance can serve different bots and frames.
class CTFBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
};

bool _is_recoverer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                   const ObjectiveSnapshot& intel);
bool _is_defender(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base);
Vector3 _guard_point(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base,
                     const ObjectiveSnapshot* enemy_intel);
bool _should_rally(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base,
                   const Vector3& goal);

}  // namespace tf::bots
