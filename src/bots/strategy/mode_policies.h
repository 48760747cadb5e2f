#pragma once

// The registry of mode policies and mode strategies, and the dispatch of one
// frame to its mode's policy.

#include <optional>
#include <span>
#include <string_view>

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

inline constexpr std::string_view REGISTRY_MISMATCH =
    "bot policy and strategy registries must cover exactly the same modes";

// Throws std::logic_error(REGISTRY_MISMATCH) unless both lists hold the same
// codes; the registry runs it when it is built.
void check_mode_registries(std::span<const std::string_view> policy_codes,
                           std::span<const std::string_view> strategy_codes);

// The strategy of a canonical code, or that of "nor" for any other code.
const ModeBotStrategy& mode_strategy_for(std::string_view mode_id);

// The shared policy of a canonical code, or the patrol fallback.
const ModeBotPolicy& mode_policy_for(std::string_view code);

// The frame's mode policy decides; guarding postures get the enemy anchor (or
// the enemy VIP) as the point to watch.
std::optional<ModeBotDecision> objective_decision_for(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer);
std::optional<Vector3> objective_goal_for(const PerceptionFrame& frame, const PlayerSnapshot& observer);

// Fills in the watch point of a guarding decision that has none.
std::optional<ModeBotDecision> _watch_approach(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                               std::optional<ModeBotDecision> decision);

}  // namespace tf::bots
