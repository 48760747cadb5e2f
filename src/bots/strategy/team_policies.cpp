/*
 * Turns one perception frame and one bot into a goal, role, posture and priority, working from
 * team anchors and teammates. Each decide() is const and keeps nothing between frames, so a bot's
 * choice rests on its id, health, profile and the frame alone. The patrol, deathmatch and arena
 * attacks all end at enemy_side_assault_post, which spreads bots around the enemy anchor. Without
 * the data a branch needs, the result is nullopt and the caller gets no decision.
 */
#include "bots/strategy/team_policies.h"

#include <algorithm>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_roles.h"

namespace tf::bots {
namespace {

constexpr std::string_view TEAM_ANCHOR = "team_anchor";
constexpr double WOUNDED_WINDOW = 8.0;

ModeBotDecision assault_decision(const Vector3& enemy_anchor, const PlayerSnapshot& observer,
                                 ModeBotPosture posture, double priority) {
  return make_mode_decision(enemy_side_assault_post(enemy_anchor, observer),
                            std::string(roles::TEAM_ASSAULT_ENEMY_SIDE), posture, priority, true, 5.0, 160.0);
}

}  // namespace

// The id picks one of three rings, 8, 11 or 14 units: id 7 gives 7 mod 3 = 1 and so 11. Adding
// team * 31 to the formation seed gives equal ids on different teams different seeds.
Vector3 enemy_side_assault_post(const Vector3& enemy_anchor, const PlayerSnapshot& observer) {
  const std::int64_t id = observer.player_id;
  return _formation_point(enemy_anchor, id + observer.team * 31,
                          8.0 + static_cast<double>(floor_mod(id, 3)) * 3.0);
}

std::optional<ModeBotDecision> PatrolCombatPolicy::decide(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer) const {
  const ObjectiveSnapshot* enemy = _enemy_objective(frame, observer, TEAM_ANCHOR);
  if (enemy == nullptr) return std::nullopt;
  return assault_decision(enemy->position, observer, ModeBotPosture::BALANCED, 0.45);
}

// The branches run from most to least pressing and the first match wins, so a wounded bot regroups
// before its profile is considered. Id 12 fits both modulo tests and takes squad support if the
// teamwork test passes.
std::optional<ModeBotDecision> TeamDeathmatchBotPolicy::decide(const PerceptionFrame& frame,
                                                               const PlayerSnapshot& observer) const {
  const ObjectiveSnapshot* own = _objective(frame, observer, TEAM_ANCHOR);
  const ObjectiveSnapshot* enemy = _enemy_objective(frame, observer, TEAM_ANCHOR);
  if (enemy == nullptr) return std::nullopt;
  const PlayerSnapshot* mate = _nearest_teammate(frame, observer, observer.position, true);
  const double caution = frame.profile ? frame.profile->caution : 0.5;
  const double teamwork = frame.profile ? frame.profile->teamwork : 0.5;
  const double aggression = frame.profile ? frame.profile->aggression : 0.6;
  const std::int64_t id = observer.player_id;

  // Low health alone is not enough: without recent damage or a living choice of mate, the bot
  // carries on to the branches below.
  if (observer.health <= 45 && mate != nullptr && _recently_damaged(frame, observer, WOUNDED_WINDOW)) {
    return make_mode_decision(mate->position, std::string(roles::TDM_REGROUP_WOUNDED),
                              ModeBotPosture::SURVIVE, 0.78, true, 4.0, 10.0);
  }
  if (teamwork >= 0.7 && mate != nullptr && floor_mod(id, 3) == 0) {
    const Vector3 squad = _toward(mate->position, enemy->position, 18.0);
    return make_mode_decision(_formation_point(squad, id, 4.0), std::string(roles::TDM_SQUAD_SUPPORT),
                              ModeBotPosture::ESCORT, 0.58, true, 3.0, 34.0);
  }
  if (own != nullptr && caution > 0.75 && aggression < 0.55 && floor_mod(id, 4) == 0) {
    const Vector3 overwatch = _toward(own->position, enemy->position, 72.0);
    return make_mode_decision(_formation_point(overwatch, id, 8.0), std::string(roles::TDM_OVERWATCH_LANE),
                              ModeBotPosture::DEFEND, 0.52, false, 5.0, 48.0);
  }
  // Aggression adds at most 0.2: the default 0.6 gives 0.5 + 0.12 = 0.62, and the cap of 0.7 stays
  // below the 0.78 of a wounded regroup.
  return assault_decision(enemy->position, observer, ModeBotPosture::ASSAULT,
                          0.5 + std::min(0.2, aggression * 0.2));
}

std::optional<ModeBotDecision> ArenaBotPolicy::decide(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer) const {
  // A bot pushes unless it is both below 55 health and recently hit. The push borrows the patrol's
  // position and arrival radius but replaces its role, posture and priority.
  if (observer.health >= 55 || !_recently_damaged(frame, observer, WOUNDED_WINDOW)) {
    std::optional<ModeBotDecision> patrol = patrol_.decide(frame, observer);
    if (!patrol) return std::nullopt;
    return make_mode_decision(patrol->position, std::string(roles::ARENA_ELIMINATION_PUSH),
                              ModeBotPosture::ASSAULT, 0.62, true, patrol->arrival_radius, 120.0);
  }
  const PlayerSnapshot* mate = _nearest_teammate(frame, observer, observer.position, false);
  if (mate == nullptr) return std::nullopt;
  return make_mode_decision(mate->position, std::string(roles::ARENA_REGROUP), ModeBotPosture::SURVIVE, 0.86,
                            false, 3.0, 12.0);
}

std::optional<ModeBotDecision> PassiveIsolatedModePolicy::decide(const PerceptionFrame& frame,
                                                                 const PlayerSnapshot& observer) const {
  // The goal is the bot's own position, so the decision never sends it elsewhere.
  return make_mode_decision(observer.position,
                            canonical_mode_id(frame.mode_id) + std::string(roles::PASSIVE_SUFFIX),
                            ModeBotPosture::SURVIVE, 1.0, false, 1.0, 0.0);
}

}  // namespace tf::bots
