/*
 * Chooses one bot's goal, role and posture in the two block modes. Both decide methods are ladders
 * of cases in which the first match returns, so the order of the cases is their priority. Nothing
 * is kept between calls: bots split the work by slot, distance and player id, all read from the
 * frame. Demolition settles the phase first, then repair, guard and assault; diamond mine goes
 * from cashing in down to mining, which needs no objective.
 */
#include "bots/strategy/block_mode_policies.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using P = ModeBotPosture;

constexpr std::string_view DEM_BASE = "dem_base";
constexpr std::string_view DIA_DROPOFF = "dia_dropoff";
constexpr std::string_view DIA_DIAMOND = "dia_diamond";
constexpr int BASE_DESTROYED = 100;

std::string lowered(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The objective nearest to `point`; the first in frame order wins a tie.
const ObjectiveSnapshot* nearest(const std::vector<const ObjectiveSnapshot*>& objectives,
                                 const Vector3& point) {
  const ObjectiveSnapshot* best = nullptr;
  double best_d = 0.0;
  for (const ObjectiveSnapshot* o : objectives) {
    const double d = _distance_squared(o->position, point);
    if (best == nullptr || d < best_d) {
      best = o;
      best_d = d;
    }
  }
  return best;
}

// The base the air strike is falling on: the first destroyed one, else the
// most damaged (the first of equals).
const ObjectiveSnapshot* doomed_base(const PerceptionFrame& frame) {
  const ObjectiveSnapshot* most = nullptr;
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind != DEM_BASE) continue;
    if (o.state >= BASE_DESTROYED) return &o;
    if (most == nullptr || o.state > most->state) most = &o;
  }
  return most;
}

bool can_build(const PlayerSnapshot& observer) {
  return observer.blocks > 0 && std::ranges::find(observer.loadout, BLOCK_TOOL) != observer.loadout.end();
}

// Leaves out the observer, whom _is_repairer counts separately, and human players, who neither
// enlarge the crew nor take up a repair place.
bool crew_member(const PlayerSnapshot& p, const PlayerSnapshot& observer) {
  return p.team == observer.team && p.alive && p.spawned && p.is_bot && p.player_id != observer.player_id;
}

}  // namespace

bool _is_repairer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                  const ObjectiveSnapshot& base) {
  // Slots 0, 4, 8 and so on repair whatever their distance from the base.
  if (_team_slot(frame, observer) % 4 == 0) return true;
  // The observer is always one of its own crew.
  std::int64_t crew = 1;
  int nearer = 0;
  // Comparing distance first and player id second gives a strict order, so two bots equally far
  // away do not both count the other as nearer.
  const std::pair mine{_distance(observer.position, base.position), observer.player_id};
  for (const PlayerSnapshot& p : frame.players) {
    if (!crew_member(p, observer)) continue;
    ++crew;
    if (std::pair{_distance(p.position, base.position), p.player_id} < mine) ++nearer;
  }
  const std::int64_t damage = std::clamp(base.state, 0, 100);
  // With a crew of 8, damage 30 asks for 2 bots; damage 90 asks for 7 but is cut to half the crew,
  // 4. Damage 5 rounds down to 0 and is raised to 1, which also covers a crew of one.
  const std::int64_t wanted = std::max<std::int64_t>(1, std::min(crew / 2, crew * damage / 100));
  return nearer < wanted;
}

std::optional<ModeBotDecision> DemolitionBotPolicy::decide(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer) const {
  const std::string phase = lowered(frame.mode_phase);
  const ObjectiveSnapshot* own = _objective(frame, observer, DEM_BASE);
  const ObjectiveSnapshot* enemy = _enemy_objective(frame, observer, DEM_BASE);

  if (phase == "waiting" || phase == "building") {
    if (own == nullptr) return std::nullopt;
    ModeBotDecision d =
        make_mode_decision(_formation_point(own->position, observer.player_id, 5.0),
                           std::string(roles::DEMOLITION_BUILD_DEFENCES), P::BUILD, 0.98, false, 3.0, 18.0);
    d.directive = directives::FORTIFY;
    return d;
  }
  // Without any base in the frame there is nothing to flee from, and the bot falls through to the
  // ordinary cases.
  if (phase == "airstrike") {
    if (const ObjectiveSnapshot* doomed = doomed_base(frame)) {
      return make_mode_decision(_away_from(observer.position, doomed->position, 28.0),
                                std::string(roles::DEMOLITION_ESCAPE_AIRSTRIKE), P::SURVIVE, 1.0, true, 5.0,
                                6.0);
    }
  }
  // The emptiness test also guards _nearest_cell below, which needs a cell to pick. Repair stands
  // before guarding, so a guard chosen as repairer mends the base first.
  if (own != nullptr && !own->repair_cells.empty() && can_build(observer) &&
      _is_repairer(frame, observer, *own)) {
    const VoxelCoordinate cell = _nearest_cell(observer.position, own->repair_cells);
    ModeBotDecision d =
        make_mode_decision(_standing_on(cell.x, cell.y, cell.z + 1),
                           std::string(roles::DEMOLITION_REPAIR_BASE), P::BUILD, 0.9, true, 3.0, 40.0);
    d.directive = directives::REPAIR;
    return d;
  }
  if (own != nullptr && _passive_slot(frame, observer, 4)) {
    ModeBotDecision d =
        make_mode_decision(_guard_beat(frame, observer, own->position, 6.0),
                           std::string(roles::DEMOLITION_DEFEND_BASE), P::DEFEND, 0.86, false, 3.0, 40.0);
    // The guard gets the fortify directive only once the base has taken damage; the coordinator
    // treats that directive as leave to start projects.
    if (own->state > 0) d.directive = directives::FORTIFY;
    return d;
  }
  if (enemy != nullptr) {
    Vector3 target = enemy->position;
    if (!enemy->cells.empty()) {
      const VoxelCoordinate cell = _nearest_cell(observer.position, enemy->cells);
      target = _standing_on(cell.x, cell.y, cell.z);
    }
    // Within 10 blocks of the chosen cell the last argument drops from 90 to 12, so a bot at the
    // enemy base no longer gets the long range of its approach.
    const double engagement = _distance(observer.position, target) <= 10.0 ? 12.0 : 90.0;
    ModeBotDecision d = make_mode_decision(target, std::string(roles::DEMOLITION_ASSAULT_BASE), P::ASSAULT,
                                           0.9, true, 2.0, engagement);
    d.directive = directives::DEMOLISH;
    return d;
  }
  return std::nullopt;
}

std::optional<ModeBotDecision> DiamondMineBotPolicy::decide(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer) const {
  std::vector<const ObjectiveSnapshot*> open_dropoffs, friendly_carriers, loose;
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == DIA_DROPOFF) {
      if ((o.team == TEAM_NEUTRAL || o.team == observer.team) && o.state > 0) open_dropoffs.push_back(&o);
    } else if (o.kind == DIA_DIAMOND) {
      // A negative carrier id means nobody holds the diamond. One held by the other side enters no
      // list, and the observer's own is left out so that it does not escort itself.
      if (o.carrier_id < 0) {
        loose.push_back(&o);
      } else if (o.team == observer.team && o.carrier_id != observer.player_id) {
        friendly_carriers.push_back(&o);
      }
    }
  }
  const ObjectiveSnapshot* dropoff = nearest(open_dropoffs, observer.position);

  // A carrier without an open dropoff falls through and may escort, collect or mine until one
  // opens.
  if (observer.carried_entity_id == DIAMOND_PICKUP && dropoff != nullptr) {
    return make_mode_decision(dropoff->position, std::string(roles::DIAMOND_CASH_IN), P::EVASIVE, 1.0, true,
                              2.0, 7.0);
  }
  if (!friendly_carriers.empty() && _passive_slot(frame, observer, 3)) {
    const ObjectiveSnapshot* carrier = nearest(friendly_carriers, observer.position);
    return make_mode_decision(_formation_point(carrier->position, observer.player_id, 4.0),
                              std::string(roles::DIAMOND_ESCORT), P::ESCORT, 0.92, true, 2.5, 32.0);
  }
  // nearest returns null for an empty list, so this test also covers the case of no loose diamond.
  if (const ObjectiveSnapshot* diamond = nearest(loose, observer.position)) {
    return make_mode_decision(diamond->position, std::string(roles::DIAMOND_COLLECT), P::BALANCED, 0.9, true,
                              1.75, 24.0);
  }
  if (dropoff != nullptr && _passive_slot(frame, observer, 4)) {
    ModeBotDecision d =
        make_mode_decision(_guard_beat(frame, observer, dropoff->position, 5.0),
                           std::string(roles::DIAMOND_GUARD_DROPOFF), P::DEFEND, 0.82, false, 3.0, 34.0);
    d.directive = directives::FORTIFY;
    return d;
  }
  // The unconditional last case: the bot mines where it stands, which is why this policy always
  // has a decision.
  ModeBotDecision d = make_mode_decision(observer.position, std::string(roles::DIAMOND_MINE_BLOCKS), P::MINE,
                                         0.88, false, 0.5, 14.0);
  d.directive = directives::MINE;
  return d;
}

}  // namespace tf::bots
