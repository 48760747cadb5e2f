// Targets, goals and team orders, support and deployables, and objective block work.

#include "bots/brain/simple_bot_brain.h"

#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"

namespace tf::bots {

namespace {

constexpr double MINING_SITE_ARRIVAL = 1.25;

}  // namespace

const PlayerSnapshot* SimpleBotBrain::_choose_target(const PerceptionFrame&, const PlayerSnapshot&,
                                                     _BotState&, double) {
  return nullptr;  // Stand-in until target selection lands: no enemy is engaged.
}

std::optional<BotIntent> SimpleBotBrain::_team_order(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer,
                                                     const PlayerSnapshot* target,
                                                     const std::optional<ModeBotDecision>& decision,
                                                     double now) {
  if (!cooperative) return std::nullopt;
  return cooperative->order_intent(frame, observer, target, decision, now);
}

std::optional<BotIntent> SimpleBotBrain::_mining_directive(const PerceptionFrame&, const PlayerSnapshot&,
                                                           _BotState&, ModeBotDecision& decision, double) {
  // Stand-in until objective mining lands: no swing, and the site is the decision's own position.
  decision.arrival_radius = MINING_SITE_ARRIVAL;
  return std::nullopt;
}

std::optional<BotIntent> SimpleBotBrain::_block_work_intent(const PerceptionFrame&, const PlayerSnapshot&,
                                                            _BotState&, const ModeBotDecision&, double) {
  return std::nullopt;  // Stand-in until demolition and repair land.
}

std::optional<BotIntent> SimpleBotBrain::_medic_support_intent(const PerceptionFrame&, const PlayerSnapshot&,
                                                               _BotState&, double) {
  return std::nullopt;  // Stand-in until support and deployables land.
}

std::optional<BotIntent> SimpleBotBrain::_deployable_intent(const PerceptionFrame&, const PlayerSnapshot&,
                                                            _BotState&, const std::optional<ModeBotDecision>&,
                                                            double) {
  return std::nullopt;  // Stand-in until support and deployables land.
}

std::optional<_Goal> SimpleBotBrain::_select_goal(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState&,
                                                  const std::optional<ModeBotDecision>& decision, double) {
  // Stand-in until goal selection lands: the nearest enemy, else the mode's post.
  if (const PlayerSnapshot* enemy = brain_nearest_enemy(frame, observer)) {
    return _Goal{
        {std::string("stand-in"), enemy->player_id}, enemy->position, "stand-in", 1.5, true, std::nullopt};
  }
  if (!decision) return std::nullopt;
  return _Goal{{decision->role},         decision->position, decision->role,
               decision->arrival_radius, decision->sprint,   decision->watch_position};
}

}  // namespace tf::bots
