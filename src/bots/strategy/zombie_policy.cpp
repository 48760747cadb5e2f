/*
 * Chooses a bot's goal, role and posture in a zombie match from one perception frame, without
 * state between calls. During preparation, bots fortify the refuge or their own anchor. After that
 * decide runs down a fixed ladder: horde orders for the infected, the hunt for an opposing last
 * survivor, the nearest survivor, the last survivor's own escape, the refuge, and finally a sweep
 * or regroup at an anchor. The first rung that yields a decision ends the search, so the order of
 * the branches is the priority between them.
 */
#include "bots/strategy/zombie_policy.h"

#include <array>
#include <string>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/mode_select.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using P = ModeBotPosture;

constexpr double LAST_SURVIVOR_REFUGE_REACH = 48.0;
// The refuge must be farther from the enemy than the survivor is, by more than this margin, before
// the survivor runs for it.
constexpr double LAST_SURVIVOR_REFUGE_MARGIN = 4.0;
constexpr double LAST_SURVIVOR_FLIGHT = 22.0;
constexpr double SURROUND_WALK_DISTANCE = 12.0;
constexpr double SIEGE_ENGAGEMENT = 4.5;

// One horde role of the coordinator's numbering.
struct HordeRole {
  std::string_view role;
  bool at_target;  // else at the order's goal
  std::string_view directive;
  double arrival;
  double priority;
  double engagement;
};

// Indexed by the state of a "zombie_order" objective, so the row order is part of that numbering
// and moving a row changes what an order means.
constexpr std::array<HordeRole, 6> HORDE_ROLES = {{
    {roles::ZOMBIE_HUNT_SURVIVOR, true, directives::NONE, 1.25, 0.98, 160.0},
    {roles::ZOMBIE_HUNT_FLANK, false, directives::NONE, 2.5, 0.97, 14.0},
    {roles::ZOMBIE_SIEGE_DIG, false, directives::SIEGE, 1.5, 0.99, SIEGE_ENGAGEMENT},
    {roles::ZOMBIE_SIEGE_CLIMB, true, directives::CLIMB, 1.5, 0.98, SIEGE_ENGAGEMENT},
    {roles::ZOMBIE_SIEGE_SURROUND, false, directives::NONE, 2.0, 0.96, SIEGE_ENGAGEMENT},
    {roles::ZOMBIE_HUNT_TUNNEL, false, directives::SIEGE, 1.5, 0.99, SIEGE_ENGAGEMENT},
}};
// These two indices must follow their rows in HORDE_ROLES.
constexpr int HORDE_HUNT = 0;
constexpr int HORDE_SURROUND = 4;

// An empty phase counts as preparation, so bots fortify when no phase is known.
bool is_preparation_phase(std::string_view phase) {
  return phase.empty() || phase == "waiting" || phase == "countdown";
}

bool live_enemy_of(const PlayerSnapshot& p, const PlayerSnapshot& observer) {
  return p.team != observer.team && p.alive && p.spawned;
}

ModeBotDecision zombie_refuge_decision(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       const ObjectiveSnapshot& refuge, const ObjectiveSnapshot* enemy_anchor,
                                       std::string_view role) {
  const std::int64_t id = observer.player_id;
  const Vector3 spot =
      _formation_point(refuge.position, id, 1.0 + static_cast<double>(floor_mod(id, 3)) * 0.75);
  ModeBotDecision d = make_mode_decision(spot, std::string(role), P::BUILD, 0.86, true, 2.0, 28.0);
  d.directive = directives::FORTIFY;
  const PlayerSnapshot* enemy = _nearest_player(
      frame, observer.position, [&](const PlayerSnapshot& p) { return live_enemy_of(p, observer); });
  if (enemy != nullptr) {
    d.watch_position = enemy->position;
  } else if (enemy_anchor != nullptr) {
    d.watch_position = enemy_anchor->position;
  }
  return d;
}

ModeBotDecision last_survivor_escape(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const ObjectiveSnapshot* refuge, const ObjectiveSnapshot* enemy_anchor) {
  const PlayerSnapshot* enemy = _nearest_player(
      frame, observer.position, [&](const PlayerSnapshot& p) { return live_enemy_of(p, observer); });
  const std::string role(roles::ZOMBIE_LAST_SURVIVOR_ESCAPE);
  // Runs for the refuge when it is less than 48 away and the enemy is not placed to cut the
  // survivor off. With the enemy 20 from the survivor, the refuge must be more than 24 from that
  // enemy; at exactly 24 the survivor flees instead. No live enemy means no such test.
  if (refuge != nullptr && _distance(observer.position, refuge->position) < LAST_SURVIVOR_REFUGE_REACH &&
      (enemy == nullptr || _distance(enemy->position, refuge->position) >
                               _distance(enemy->position, observer.position) + LAST_SURVIVOR_REFUGE_MARGIN)) {
    return make_mode_decision(refuge->position, role, P::EVASIVE, 1.0, true, 1.5, 7.0);
  }
  // A fixed fallback at the survivor's own height, so that _away_from has a point to flee from
  // when neither an enemy nor an enemy anchor is known.
  Vector3 threat{256.0, 256.0, observer.position.z};
  if (enemy != nullptr) {
    threat = enemy->position;
  } else if (enemy_anchor != nullptr) {
    threat = enemy_anchor->position;
  }
  return make_mode_decision(_away_from(observer.position, threat, LAST_SURVIVOR_FLIGHT), role, P::EVASIVE,
                            1.0, true, 4.0, 7.0);
}

}  // namespace

bool _is_infected_class(std::int64_t class_id) {
  return class_id == CLASS_ZOMBIE || class_id == CLASS_FAST_ZOMBIE || class_id == CLASS_JUMP_ZOMBIE;
}

// Finds the first order whose carrier_id is this bot and turns its state into a row of
// HORDE_ROLES. An empty result is normal and lets decide go on to its other branches.
std::optional<ModeBotDecision> _horde_order_decision(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer) {
  const ObjectiveSnapshot* order = nullptr;
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "zombie_order" && o.carrier_id == observer.player_id) {
      order = &o;
      break;
    }
  }
  // Rejects states outside 0 to 5 before they are used as an index.
  if (order == nullptr || order->state < 0 || order->state >= static_cast<int>(HORDE_ROLES.size())) {
    return std::nullopt;
  }
  const HordeRole& horde = HORDE_ROLES[static_cast<std::size_t>(order->state)];
  // The order's own position stands in when its attacker is not in the frame alive and spawned, so
  // target is usable either way.
  Vector3 target = order->position;
  for (const PlayerSnapshot& p : frame.players) {
    if (p.player_id == order->attacker && p.alive && p.spawned) {
      target = p.position;
      break;
    }
  }
  // Only the surround role may walk, and only within 12 of its goal; the other roles sprint at any
  // distance.
  const bool sprint = order->state != HORDE_SURROUND ||
                      _distance(observer.position, order->position) > SURROUND_WALK_DISTANCE;
  ModeBotDecision d = make_mode_decision(horde.at_target ? target : order->position, std::string(horde.role),
                                         P::ASSAULT, horde.priority, sprint, horde.arrival, horde.engagement);
  d.directive = horde.directive;
  // Roles other than the hunt may stand away from their target, so they are told to watch it. The
  // hunt already moves to the target itself.
  if (order->state != HORDE_HUNT) d.watch_position = target;
  return d;
}

std::optional<ModeBotDecision> ZombieBotPolicy::decide(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer) const {
  const std::string phase = _phase_of(frame);
  const bool infected = _is_infected_class(observer.class_id);
  const std::int64_t id = observer.player_id;
  const ObjectiveSnapshot* own_anchor = _objective(frame, observer, "team_anchor");
  const ObjectiveSnapshot* enemy_anchor = _enemy_objective(frame, observer, "team_anchor");
  const ObjectiveSnapshot* refuge = _objective(frame, observer, "zombie_refuge");
  const ObjectiveSnapshot* last_survivor = _first_objective(frame, "last_survivor");

  // Infected bots, and survivors without a refuge, take a post at their own anchor instead. The
  // remainder of the id by 4 gives 10, 13, 16 or 19, so id 6 gets 16.
  if (is_preparation_phase(phase)) {
    if (!infected && refuge != nullptr) {
      return zombie_refuge_decision(frame, observer, *refuge, enemy_anchor, roles::ZOMBIE_PREPARE_REFUGE);
    }
    if (own_anchor == nullptr) return std::nullopt;
    const Vector3 post =
        _formation_point(own_anchor->position, id, 10.0 + static_cast<double>(floor_mod(id, 4)) * 3.0);
    ModeBotDecision d = make_mode_decision(post, std::string(roles::ZOMBIE_PREPARE_FORTIFY), P::BUILD, 0.92,
                                           false, 5.0, 18.0);
    d.directive = directives::FORTIFY;
    return d;
  }
  // Orders count only in the active phase and outrank even the hunt for the last survivor.
  if (infected && phase == "active") {
    if (std::optional<ModeBotDecision> order = _horde_order_decision(frame, observer)) return order;
  }
  // The team test leaves out the last survivor's own side, so that bot passes on to its escape
  // below.
  if (last_survivor != nullptr && last_survivor->team != observer.team) {
    return make_mode_decision(last_survivor->position, std::string(roles::ZOMBIE_HUNT_LAST_SURVIVOR),
                              P::ASSAULT, 1.0, true, 1.5, 160.0);
  }
  if (infected) {
    // Enemies of an infected class are skipped. When no survivor is left to chase, the bot falls
    // through to the sweep at the end.
    const PlayerSnapshot* survivor = _nearest_player(frame, observer.position, [&](const PlayerSnapshot& p) {
      return live_enemy_of(p, observer) && !_is_infected_class(p.class_id);
    });
    if (survivor != nullptr) {
      return make_mode_decision(survivor->position, std::string(roles::ZOMBIE_HUNT_SURVIVOR), P::ASSAULT,
                                0.98, true, 1.25, 160.0);
    }
  }
  // Tested before the refuge branch, which would otherwise have the last survivor settle and build
  // there regardless of the enemy's position.
  if (last_survivor != nullptr && last_survivor->carrier_id == id) {
    return last_survivor_escape(frame, observer, refuge, enemy_anchor);
  }
  if (!infected && refuge != nullptr) {
    return zombie_refuge_decision(frame, observer, *refuge, enemy_anchor, roles::ZOMBIE_SURVIVOR_REFUGE);
  }
  // Infected bots sweep the enemy anchor and fall back to their own; survivors use only their own.
  const ObjectiveSnapshot* sweep = infected && enemy_anchor != nullptr ? enemy_anchor : own_anchor;
  if (sweep == nullptr) return std::nullopt;
  const Vector3 post = _formation_point(sweep->position, id, 12.0);
  if (infected) {
    return make_mode_decision(post, std::string(roles::ZOMBIE_INFECTED_BREACH), P::ASSAULT, 0.86, true, 5.0,
                              160.0);
  }
  ModeBotDecision d =
      make_mode_decision(post, std::string(roles::ZOMBIE_SURVIVOR_REGROUP), P::BUILD, 0.86, false, 5.0, 28.0);
  d.directive = directives::FORTIFY;
  return d;
}

}  // namespace tf::bots
