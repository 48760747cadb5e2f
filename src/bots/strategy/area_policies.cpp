/*
 * Decides what one bot should do in the hill, territory and bomb modes, from a perception frame
 * and the observer's own snapshot. Each policy runs down a ladder of cases and returns at the
 * first match, so the order of the checks is the order of preference. Bots decide one at a time,
 * and rank and slot tests split the work between squad mates. A patrol policy takes over when the
 * frame holds no hill or territory, or when no bomb case applies. The bomb policy also keeps a
 * table of disposal points between decisions, guarded by a mutex.
 */
#include "bots/strategy/area_policies.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/mode_select.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using P = ModeBotPosture;

// Both states are 1 in the same field; the objective's kind tells which applies, contested for
// hills and territories, armed for bombs.
constexpr int AREA_CONTESTED = 1;
constexpr int BOMB_ARMED = 1;
constexpr double STRIKE_FLIGHT_MARGIN = 8.0;
constexpr double TERRITORY_RELIEF_REACH = 90.0;
constexpr double CARRIER_HUNT_REACH = 140.0;

bool squad_mate(const PlayerSnapshot& p, const PlayerSnapshot& observer) {
  return p.team == observer.team && p.alive && p.spawned;
}

ModeBotDecision area_push(const ObjectiveSnapshot& area, std::string_view contest, std::string_view take) {
  return make_mode_decision(area.position, std::string(area.state == AREA_CONTESTED ? contest : take),
                            P::ASSAULT, 0.92, true, 2.0, 72.0);
}

ModeBotDecision area_guard(const Vector3& post, std::string_view role, double priority, double arrival,
                           double engagement, bool fortify) {
  ModeBotDecision d =
      make_mode_decision(post, std::string(role), P::DEFEND, priority, false, arrival, engagement);
  if (fortify) d.directive = directives::FORTIFY;
  return d;
}

ModeBotDecision hunt_carrier(const ObjectiveSnapshot& bomb, double priority) {
  return make_mode_decision(bomb.position, std::string(roles::OCCUPATION_HUNT_CARRIER), P::ASSAULT, priority,
                            true, 2.5, 100.0);
}

// Takes the first match in frame order, not the nearest; null when no other team's bomb is
// carried.
const ObjectiveSnapshot* first_enemy_carried_bomb(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "oc_bomb" && o.carrier_id >= 0 && o.team != observer.team) return &o;
  }
  return nullptr;
}

}  // namespace

// The radius is read once, at the first call, and kept for the process; with the fallback of 6 the
// clearance is 5 + 6 + 5 = 16.
double _strike_clearance() {
  static const double clearance = 5.0 + constants().get_float_or("AIRSTRIKE_EXPLOSION_RADIUS", 6.0) + 5.0;
  return clearance;
}

bool _is_hill_guard(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& hill) {
  const auto squad = [&](const PlayerSnapshot& p) { return squad_mate(p, observer); };
  const std::size_t others =
      static_cast<std::size_t>(std::count_if(frame.players.begin(), frame.players.end(), [&](const auto& p) {
        return p.player_id != observer.player_id && squad(p);
      }));
  // Counting the observer, a squad of four posts one guard and a squad of five posts two.
  const int wanted = others + 1 < 5 ? 1 : 2;
  return _ranked_before(frame, observer, hill, squad) < wanted;
}

std::optional<ModeBotDecision> MultiHillBotPolicy::decide(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer) const {
  const auto all = _objectives_where(frame, "mh_hill", [](const ObjectiveSnapshot&) { return true; });
  if (all.empty()) return patrol_.decide(frame, observer);
  const auto distance = [&](const ObjectiveSnapshot& hill) {
    return _horizontal_distance(observer.position, hill.position);
  };
  const double clearance = _strike_clearance();

  // A hill with a negative expires_in is not doomed, and neither is one beyond the clearance,
  // which the bot need not flee.
  const auto doomed = _objectives_where(frame, "mh_hill", [&](const ObjectiveSnapshot& hill) {
    return hill.expires_in >= 0.0 && hill.expires_in <= _LEAVE_SECONDS && distance(hill) <= clearance;
  });
  if (const ObjectiveSnapshot* hill = _least(doomed, distance)) {
    // The flight shrinks by the distance the bot already has: with a clearance of 16 and the bot
    // 10 from the hill, it asks for 16 + 8 - 10 = 14.
    const Vector3 flight =
        _away_from(observer.position, hill->position, clearance + STRIKE_FLIGHT_MARGIN - distance(*hill));
    return make_mode_decision(flight, std::string(roles::MULTIHILL_EVADE_AIRSTRIKE), P::SURVIVE, 1.0, true,
                              3.0, 8.0);
  }
  // Hills about to expire drop out of both lists below, so no bot is sent to take or guard one
  // that is nearly gone.
  const auto live = [](const ObjectiveSnapshot& hill) {
    return !(hill.expires_in >= 0.0 && hill.expires_in <= _SKIP_SECONDS);
  };
  const auto owned = _objectives_where(frame, "mh_hill", [&](const ObjectiveSnapshot& hill) {
    return live(hill) && hill.team == observer.team && hill.state != AREA_CONTESTED;
  });
  // Together with owned this splits the live hills in two: a contested hill of the observer's own
  // team counts as a target, not as owned.
  const auto targets = _objectives_where(frame, "mh_hill", [&](const ObjectiveSnapshot& hill) {
    return live(hill) && (hill.team != observer.team || hill.state == AREA_CONTESTED);
  });
  if (owned.empty() && targets.empty()) {
    return make_mode_decision(observer.position, std::string(roles::MULTIHILL_AWAIT_ROTATION), P::BALANCED,
                              0.5, false, 3.0, 90.0);
  }
  // With nothing left to take, the whole squad guards; otherwise only bots within the guard quota
  // stay and the rest push.
  if (const ObjectiveSnapshot* hill = _least(owned, distance)) {
    if (targets.empty() || _is_hill_guard(frame, observer, hill->position)) {
      return area_guard(_formation_point(hill->position, observer.player_id, 4.0), roles::MULTIHILL_DEFEND,
                        0.9, 2.5, 34.0, floor_mod(observer.player_id, 3) == 0);
    }
  }
  // The list can't be empty here: having no live hill returned above, and owned hills without
  // targets ended in the guard branch.
  return area_push(*_least(targets, distance), roles::MULTIHILL_CONTEST, roles::MULTIHILL_CLAIM);
}

std::optional<ModeBotDecision> TerritoryControlBotPolicy::decide(const PerceptionFrame& frame,
                                                                 const PlayerSnapshot& observer) const {
  const auto all = _objectives_where(frame, "tc_territory", [](const ObjectiveSnapshot&) { return true; });
  if (all.empty()) return patrol_.decide(frame, observer);
  const int team = observer.team;
  const auto hostile =
      _objectives_where(frame, "tc_territory", [&](const ObjectiveSnapshot& t) { return t.team != team; });
  const auto friendly =
      _objectives_where(frame, "tc_territory", [&](const ObjectiveSnapshot& t) { return t.team == team; });
  const auto besieged = _objectives_where(frame, "tc_territory", [&](const ObjectiveSnapshot& t) {
    return t.team == team && t.attacker >= 0 && t.attacker != team;
  });

  if (const ObjectiveSnapshot* siege = _nearest_objective(besieged, observer.position)) {
    // Slots repeat in fours: 0 and 4 relieve at any distance, 1 and 5 only within 90, and the
    // others go on to the checks below.
    const int slot = _team_slot(frame, observer) % 4;
    if (slot == 0 || (slot == 1 && _distance(observer.position, siege->position) <= TERRITORY_RELIEF_REACH)) {
      return make_mode_decision(siege->position, std::string(roles::TERRITORY_RELIEVE_SIEGE), P::ASSAULT,
                                0.95, true, 2.0, 72.0);
    }
  }
  if (_passive_slot(frame, observer, 4)) {
    if (const ObjectiveSnapshot* own = _nearest_objective(friendly, observer.position)) {
      return area_guard(_guard_beat(frame, observer, own->position, 4.0), roles::TERRITORY_DEFEND, 0.86, 2.5,
                        34.0, own->state != AREA_CONTESTED);
    }
  }
  // Every territory is either hostile or friendly and there is at least one, so falling back to
  // the friendly list leaves something to push to.
  const ObjectiveSnapshot* push = _nearest_objective(hostile.empty() ? friendly : hostile, observer.position);
  return area_push(*push, roles::TERRITORY_CONTEST, roles::TERRITORY_CAPTURE);
}

// Squad mates that carry something, and the excluded player, take up no place, so the count is
// filled by those free to go.
bool _nearest_few(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& position,
                  int count, std::int64_t exclude) {
  return _ranked_before(frame, observer, position, [&](const PlayerSnapshot& p) {
           return squad_mate(p, observer) && p.player_id != exclude && p.carried_entity_id < 0;
         }) < count;
}

std::size_t OccupationBotPolicy::disposal_points() const {
  const std::lock_guard lock(dispose_mutex_);
  return dispose_.size();
}

// The first call for a key fixes the point, and later calls ignore position and target while the
// entry lasts. Computed anew at each decision, the point would keep moving ahead of the bot, which
// would never arrive.
Vector3 OccupationBotPolicy::disposal_point(const LifeKey& key, const Vector3& position,
                                            const Vector3& target) const {
  const std::lock_guard lock(dispose_mutex_);
  if (auto it = dispose_.find(key); it != dispose_.end()) return it->second;
  // A full table is emptied whole; lives still carrying a bomb then get a new point from where
  // they stand.
  if (dispose_.size() >= DISPOSE_CAPACITY) dispose_.clear();
  const double here = _horizontal_distance(position, target);
  // Close to the target, the second term makes up the distance to _DISPOSE_MIN; farther out the
  // bot still moves on by _DISPOSE_EXTRA.
  const Vector3 point = _away_from(position, target, std::max(_DISPOSE_EXTRA, _DISPOSE_MIN - here));
  dispose_.emplace(key, point);
  return point;
}

void OccupationBotPolicy::drop_disposal_point(const LifeKey& key) const {
  const std::lock_guard lock(dispose_mutex_);
  dispose_.erase(key);
}

std::optional<ModeBotDecision> OccupationBotPolicy::decide(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer) const {
  const LifeKey key{observer.player_id, observer.generation, observer.life_id};
  const ObjectiveSnapshot* target = _first_objective(frame, "oc_target");
  const bool attacking = observer.team == TEAM1;
  if (observer.carried_entity_id == BOMB_PICKUP && target != nullptr) {
    if (attacking) {
      return make_mode_decision(target->position, std::string(roles::OCCUPATION_DELIVER_BOMB), P::EVASIVE,
                                1.0, true, 2.0, 7.0);
    }
    return make_mode_decision(disposal_point(key, observer.position, target->position),
                              std::string(roles::OCCUPATION_DISPOSE_BOMB), P::SURVIVE, 1.0, true, 4.0, 6.0);
  }
  // A decision without both a held bomb and a target forgets the point, so a second pickup in the
  // same life starts from the new position. Erasing an absent key does nothing.
  drop_disposal_point(key);

  const auto loose =
      _objectives_where(frame, "oc_bomb", [](const ObjectiveSnapshot& b) { return b.carrier_id < 0; });
  if (attacking) {
    for (const ObjectiveSnapshot& b : frame.objectives) {
      if (b.kind != "oc_bomb" || b.carrier_id < 0 || b.team != observer.team ||
          b.carrier_id == observer.player_id) {
        continue;
      }
      // Two free squad mates escort, and the carrier is excluded so that it can't use up a place.
      // The rest fall through to the loose bombs.
      if (_nearest_few(frame, observer, b.position, 2, b.carrier_id)) {
        return make_mode_decision(_formation_point(b.position, observer.player_id, 4.5),
                                  std::string(roles::OCCUPATION_ESCORT_CARRIER), P::ESCORT, 0.92, true, 2.5,
                                  36.0);
      }
      break;  // only the first friendly carrier is escorted
    }
    if (const ObjectiveSnapshot* bomb = _nearest_objective(loose, observer.position)) {
      return make_mode_decision(bomb->position, std::string(roles::OCCUPATION_RETRIEVE_BOMB), P::ASSAULT,
                                0.96, true, 1.75, 56.0);
    }
    if (const ObjectiveSnapshot* carried = first_enemy_carried_bomb(frame, observer)) {
      return hunt_carrier(*carried, 0.92);
    }
  } else {
    if (target != nullptr) {
      std::vector<const ObjectiveSnapshot*> live;
      for (const ObjectiveSnapshot* b : loose) {
        if (b->state == BOMB_ARMED && _distance(b->position, target->position) <= _INTERCEPT_RADIUS) {
          live.push_back(b);
        }
      }
      if (const ObjectiveSnapshot* bomb = _nearest_objective(live, observer.position)) {
        return make_mode_decision(bomb->position, std::string(roles::OCCUPATION_INTERCEPT_LIVE_BOMB),
                                  P::SURVIVE, 0.96, true, 1.75, 10.0);
      }
    }
    if (const ObjectiveSnapshot* carried = first_enemy_carried_bomb(frame, observer)) {
      // Slots 0, 3, 6 and so on skip the hunt, which leaves every third slot for the loose bombs
      // and the base.
      if (_team_slot(frame, observer) % 3 != 0 &&
          _distance(observer.position, carried->position) <= CARRIER_HUNT_REACH) {
        return hunt_carrier(*carried, 0.94);
      }
    }
    std::vector<const ObjectiveSnapshot*> contested;
    for (const ObjectiveSnapshot* b : loose) {
      if (b->state == BOMB_ARMED) continue;
      const bool threatened =
          std::any_of(frame.players.begin(), frame.players.end(), [&](const PlayerSnapshot& p) {
            return p.team != observer.team && p.alive && p.spawned &&
                   _distance(p.position, b->position) <= _DENY_RADIUS;
          });
      // A count of 1 keeps the squad from crowding one bomb; a bot that ranks first for several
      // goes to the nearest of them.
      if (threatened && _nearest_few(frame, observer, b->position, 1)) contested.push_back(b);
    }
    if (const ObjectiveSnapshot* bomb = _nearest_objective(contested, observer.position)) {
      return make_mode_decision(bomb->position, std::string(roles::OCCUPATION_DENY_BOMB), P::ASSAULT, 0.94,
                                true, 1.75, 56.0);
    }
    if (target != nullptr) {
      return area_guard(_formation_point(target->position, observer.player_id, 6.0),
                        roles::OCCUPATION_DEFEND_BASE, 0.9, 3.0, 40.0, floor_mod(observer.player_id, 3) == 0);
    }
  }
  std::optional<ModeBotDecision> patrol = patrol_.decide(frame, observer);
  if (!patrol) return std::nullopt;
  // Only the position and arrival radius come from the patrol; its role, posture, priority and
  // engagement are replaced. Attackers with no bomb to escort, fetch or hunt end here, as do
  // defenders without a target.
  return make_mode_decision(patrol->position, std::string(roles::OCCUPATION_PRESSURE_ENEMY_SIDE), P::ASSAULT,
                            0.62, true, patrol->arrival_radius, 120.0);
}

}  // namespace tf::bots
