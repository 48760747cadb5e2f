#pragma once

// The policy of VIP escort and assassination ("vip").

#include <array>
#include <string_view>

#include "bots/strategy/mode_decision.h"
#include "bots/strategy/mode_roles.h"

namespace tf::bots {

inline constexpr double _VIP_STRIKE_ARRIVAL = 1.0;
inline constexpr std::array<std::string_view, 3> _VIP_STRIKE_ROLES = {
    roles::VIP_LONE_HUNT, roles::VIP_FLANK_ATTACK, roles::VIP_SUDDEN_DEATH_ASSAULT};

// One guard on the own VIP, the VIP retreating or rallying, the rest striking
// the enemy VIP and then mopping up its side.
class VIPBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override {
    return decide(frame, observer, {});
  }
  // A bot whose `retained_role` is the mop-up or the flank attack is not
  // turned into the guard.
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        std::string_view retained_role) const;
};

}  // namespace tf::bots
