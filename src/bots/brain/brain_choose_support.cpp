// Support and deployables of the classic behaviour: a medic drops medpacks at
// wounded teammates' feet, and a bot places its durable gadget where it
// serves the fight or the mode route.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/simple_bot_brain.h"
#include "gamedata/enums.h"

namespace tf::bots {

namespace {

// Decides when a bot drops a medpack for a teammate or places a gadget. Both paths check a wait
// time in the bot state first, and push it further out when they act or when a nearby or live
// deployable makes another one pointless. The medic path walks to a patient who is out of reach,
// while the gadget path only acts from where the bot stands.
constexpr int WOUNDED_HEALTH = 70;
// Compared with a squared distance: 900 is 30 blocks.
constexpr double WOUNDED_RANGE_SQUARED = 900.0;
constexpr double MEDPACK_NEARBY = 7.0;
constexpr double MEDPACK_PLACE_REACH = 4.25;
// Shorter than the placing reach of 4.25, so a medic who has arrived is already close enough to
// place the pack.
constexpr double MEDIC_ARRIVAL = 3.5;
constexpr double MEDPACK_PRESENT_WAIT = 3.0;
constexpr double MEDPACK_PLACED_WAIT = 10.0;
constexpr int DEPLOYABLE_FACE = 4;

constexpr double DEPLOY_LIMIT_WAIT = 8.0;
constexpr double DEPLOY_SPACING_WAIT = 6.0;
constexpr double DEPLOY_UNSAFE_WAIT = 4.0;
constexpr double FORTIFY_COVER_REACH = 14.0;
constexpr double LANDMINE_CONTACT_REACH = 20.0;

// The reach limits the distance from the bot to the point it serves, the cooldown follows a
// placement, and most_live counts the bot's own live ones.
struct Gadget {
  int tool;
  double reach;
  double cooldown;
  int most_live;
  double spacing;  // 0: no spacing
};

// In order of preference; only the first owned one is considered.
constexpr std::array<Gadget, 4> GADGETS = {{
    {ROCKET_TURRET_TOOL, 18.0, 24.0, 2, 12.0},
    {RADAR_STATION_TOOL, 22.0, 35.0, 1, 18.0},
    {LANDMINE_TOOL, 10.0, 14.0, 3, 7.0},
    {DISGUISE_TOOL, 45.0, 45.0, 1, 0.0},
}};

bool owns(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// A disguise only pays where some objective belongs to another team (or none).
bool disguise_useful(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  return std::any_of(frame.objectives.begin(), frame.objectives.end(), [&](const ObjectiveSnapshot& objective) {
    // An objective with a negative team does not count, so a map with only such objectives gives
    // no reason for a disguise.
    return objective.team >= 0 && objective.team != observer.team;
  });
}

}  // namespace

// Matches live entities by tool alone, whoever placed them, and includes those exactly at the
// radius.
bool SimpleBotBrain::_deployable_near(const PerceptionFrame& frame, int tool, const Vector3& position,
                                      double radius) {
  return std::any_of(frame.entities.begin(), frame.entities.end(), [&](const EntitySnapshot& entity) {
    return entity.alive && entity.tool_id == tool && brain_distance(entity.position, position) <= radius;
  });
}

// Chooses the living, spawned teammate with the lowest health, at 70 or less and within 30 blocks;
// on equal health the nearer one wins. It then waits, places a pack or returns a travel intent.
std::optional<BotIntent> SimpleBotBrain::_medic_support_intent(const PerceptionFrame& frame,
                                                               const PlayerSnapshot& observer, _BotState& state,
                                                               double now) {
  if (!owns(observer, MEDPACK_TOOL) || now < state.next_support_at) return std::nullopt;
  const PlayerSnapshot* patient = nullptr;
  double patient_distance = BRAIN_INF;
  for (const PlayerSnapshot& mate : frame.players) {
    if (mate.team != observer.team || !mate.alive || !mate.spawned || mate.health > WOUNDED_HEALTH) continue;
    // Id and generation together identify the bot itself, so it never becomes its own patient.
    if (mate.player_id == observer.player_id && mate.generation == observer.generation) continue;
    const double distance = brain_distance(mate.position, observer.position);
    if (!(distance * distance <= WOUNDED_RANGE_SQUARED)) continue;
    if (patient == nullptr || mate.health < patient->health ||
        (mate.health == patient->health && distance < patient_distance)) {
      patient = &mate;
      patient_distance = distance;
    }
  }
  if (patient == nullptr) return std::nullopt;
  // A pack already lies within 7 blocks of the patient, so the search rests for 3 seconds instead
  // of adding another.
  if (_deployable_near(frame, MEDPACK_TOOL, patient->position, MEDPACK_NEARBY)) {
    state.next_support_at = now + MEDPACK_PRESENT_WAIT;
    return std::nullopt;
  }
  if (patient_distance <= MEDPACK_PLACE_REACH && observer.grounded) {
    _set_goal(state, std::nullopt, observer.position, now);
    state.next_support_at = now + MEDPACK_PLACED_WAIT;
    IntentParts parts;
    parts.movement.crouch = true;
    parts.look = LookIntent{};
    parts.look->target = patient->position;
    parts.tool_id = MEDPACK_TOOL;
    parts.action.kind = BotActionKind::DEPLOY;
    parts.action.tool_id = MEDPACK_TOOL;
    parts.action.position = patient->position;
    parts.action.face = DEPLOYABLE_FACE;
    parts.debug_goal = patient->position;
    parts.debug_role = "medic_place_medpack";
    return _intent(frame, std::move(parts));
  }
  // The goal key carries the patient's generation, so the same player in a later generation makes
  // a different goal.
  const _Goal goal{{std::string("support"), patient->player_id, patient->generation},
                   patient->position,
                   "medic_support",
                   MEDIC_ARRIVAL,
                   true,
                   std::nullopt};
  return _travel_intent(frame, observer, state, goal, now);
}

// Tries a prefab wall first under a fortify directive, then a gadget. A recent contact takes
// precedence over the mode's position as the point to serve; with neither there is nothing to
// place.
std::optional<BotIntent> SimpleBotBrain::_strategic_deploy_intent(const PerceptionFrame& frame,
                                                                  const PlayerSnapshot& observer,
                                                                  _BotState& state, double now,
                                                                  std::optional<ModeBotDecision> decision) {
  if (now < state.next_deploy_at || !observer.grounded) return std::nullopt;
  if (!decision) decision = mode_policy.decide(frame, observer);
  if (decision && decision->directive == "fortify" &&
      brain_distance(observer.position, decision->position) <= FORTIFY_COVER_REACH) {
    // When no wall can be placed, control falls through to the gadget choice below.
    if (auto wall = _prefab_cover_intent(frame, observer, state, decision->position, now)) return wall;
  }

  Vector3 point;
  std::string point_role;
  const bool recent_contact = state.contact_position && now < state.contact_until;
  if (recent_contact) {
    point = *state.contact_position;
    point_role = "recent_contact";
  } else if (decision) {
    point = decision->position;
    point_role = decision->role;
  } else {
    return std::nullopt;
  }

  const Gadget* gadget = nullptr;
  // The search stops at the first gadget that fits. If a later limit blocks it, the next one in
  // the table is not tried.
  for (const Gadget& candidate : GADGETS) {
    if (!owns(observer, candidate.tool)) continue;
    if (candidate.tool == DISGUISE_TOOL && !disguise_useful(frame, observer)) continue;
    gadget = &candidate;
    break;
  }
  if (gadget == nullptr) return std::nullopt;
  // A landmine reaches for a fresh contact up to 20 blocks away instead of its usual 10.
  const double reach = gadget->tool == LANDMINE_TOOL && recent_contact ? LANDMINE_CONTACT_REACH : gadget->reach;
  if (!(brain_distance(observer.position, point) <= reach)) return std::nullopt;

  // The limit counts only this bot's gadgets, while the spacing test below counts those of other
  // owners too.
  const auto own_live = std::count_if(frame.entities.begin(), frame.entities.end(), [&](const EntitySnapshot& e) {
    return e.alive && e.tool_id == gadget->tool && e.owner_id == observer.player_id;
  });
  if (own_live >= gadget->most_live) {
    state.next_deploy_at = now + DEPLOY_LIMIT_WAIT;
    return std::nullopt;
  }
  if (gadget->spacing > 0.0 && _deployable_near(frame, gadget->tool, observer.position, gadget->spacing)) {
    state.next_deploy_at = now + DEPLOY_SPACING_WAIT;
    return std::nullopt;
  }
  // The mine goes down at the bot's own position, so the bot must be left out of the blast check,
  // or its zero distance would always refuse the spot.
  if (gadget->tool == LANDMINE_TOOL &&
      !_explosive_target_safe(frame, observer, observer.position, gadget->tool, true)) {
    state.next_deploy_at = now + DEPLOY_UNSAFE_WAIT;
    return std::nullopt;
  }

  state.next_deploy_at = now + gadget->cooldown;
  IntentParts parts;
  parts.movement.crouch = true;
  parts.look = LookIntent{};
  parts.look->target = point;
  parts.tool_id = gadget->tool;
  parts.action.kind = BotActionKind::DEPLOY;
  parts.action.tool_id = gadget->tool;
  // A disguise is not put on the ground, so its action carries no position.
  if (gadget->tool != DISGUISE_TOOL) parts.action.position = observer.position;
  parts.action.yaw = std::atan2(point.y - observer.position.y, point.x - observer.position.x);
  parts.debug_goal = point;
  parts.debug_role = "deploy_" + std::to_string(gadget->tool) + "_" + point_role;
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
