/*
 * Builds the list of entities that one perception frame carries. snapshot_entities walks the
 * registry and then the projectile engine, turns both into the same EntitySnapshot record, and
 * returns the list as it is while it fits MAX_FRAME_ENTITIES. A longer list goes to
 * select_perception_entities, which splits it into urgent and ordinary records, places the urgent
 * ones first and fills the remaining room in the order held by EntityRankCache. That cache is the
 * state kept between calls, so the ranking is reused only if the caller passes the same object
 * again.
 */
#include "bots/runtime/bot_entity_selection.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <tuple>

#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "entities/rocket_turret.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "projectiles/projectile_engine.h"
#include "projectiles/projectile_specs.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

constexpr std::string_view DECORATIVE_KINDS[] = {"map_flare", "static_flare", "flare_block"};

// The match is exact and case-sensitive, unlike rank_class, which lowers the kind first.
bool decorative_kind(std::string_view kind) {
  return std::find(std::begin(DECORATIVE_KINDS), std::end(DECORATIVE_KINDS), kind) != std::end(DECORATIVE_KINDS);
}

bool explosive_type(int type) {
  return type == DYNAMITE_ENTITY || type == LANDMINE_ENTITY || type == C4_ENTITY;
}

// The team a behaviour was placed for, when its kind keeps one.
std::optional<int> behavior_team(const EntityBehavior* behavior) {
  // A null behaviour passes through each cast as null and ends at nullopt, so callers need no
  // check of their own.
  if (const auto* mine = dynamic_cast<const ProximityMineBehavior*>(behavior)) return mine->team;
  if (const auto* radar = dynamic_cast<const RadarStationBehavior*>(behavior)) return radar->team;
  if (const auto* medpack = dynamic_cast<const MedpackBehavior*>(behavior)) return medpack->team;
  if (const auto* gun = dynamic_cast<const MachineGunBehavior*>(behavior)) return gun->team;
  return std::nullopt;
}

// Gives nullopt for a behaviour without a timer; snapshot_map_entity stores that as 0.0.
std::optional<double> behavior_detonate_at(const EntityBehavior* behavior) {
  if (const auto* timed = dynamic_cast<const TimedExplosiveBehavior*>(behavior)) return timed->_detonate_at;
  if (const auto* grave = dynamic_cast<const GraveBehavior*>(behavior)) return grave->_detonate_at;
  return std::nullopt;
}

// Skips the square root because the results are only compared with each other: offsets of 3, 4 and
// 0 give 25, not 5. Do not mix the result with plain distances.
double squared_distance(const bots::Vector3& a, const bots::Vector3& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

double nearest_live(const bots::Vector3& position, const std::vector<bots::Vector3>& live) {
  // With nobody alive every entity gets the same distance, so the sorts fall through to the entity
  // id and stay deterministic.
  if (live.empty()) return 0.0;
  double best = squared_distance(position, live.front());
  for (const bots::Vector3& p : live) best = std::min(best, squared_distance(position, p));
  return best;
}

// A lower class is kept first when room runs out. Only ordinary records are ranked here; hazards
// and carried items are placed before them whatever their kind.
int rank_class(std::string_view kind) {
  std::string lowered(kind);
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "base" || lowered == "intel" || lowered == "objective") return 2;
  if (lowered == "projectile") return 3;
  if (lowered == "crate" || lowered == "pickup" || lowered == "resource") return 4;
  return 5;
}

}  // namespace

int entity_type_tool(int entity_type) {
  switch (entity_type) {
    case DYNAMITE_ENTITY: return DYNAMITE_TOOL;
    case LANDMINE_ENTITY: return LANDMINE_TOOL;
    case C4_ENTITY: return C4_TOOL;
    case MEDPACK_ENTITY: return MEDPACK_TOOL;
    case RADAR_STATION_ENTITY: return RADAR_STATION_TOOL;
    case ROCKET_TURRET_ENTITY: return ROCKET_TURRET_TOOL;
    case MACHINE_GUN: return MG_TOOL;
    default: return -1;
  }
}

// Expects a living entity: alive is set without looking at the entity, since snapshot_entities has
// already skipped the dead ones.
bots::EntitySnapshot snapshot_map_entity(const MapEntity& entity, const RocketTurretController* turrets) {
  bots::EntitySnapshot s;
  const EntityBehavior* behavior = entity.behavior.get();
  s.entity_id = entity.entity_id;
  s.entity_type = entity.type;
  // The team comes from the most specific source: the turret controller's record, then the
  // behaviour, and the entity's own state only when neither knows it.
  if (const RocketTurret* turret = turrets != nullptr ? turrets->find(entity.entity_id) : nullptr)
    s.team = turret->team;
  else if (const std::optional<int> team = behavior_team(behavior))
    s.team = *team;
  else
    s.team = entity.state;
  s.owner_id = entity.player_id;
  s.position = {entity.x, entity.y, entity.z};
  s.alive = true;
  s.kind = entity.kind;
  s.tool_id = entity_type_tool(entity.type);
  s.velocity = {entity.vel[0], entity.vel[1], entity.vel[2]};
  if (const auto* explosive = dynamic_cast<const ExplosiveDeployable*>(behavior))
    s.blast_radius = explosive->blast_radius.value_or(0.0);
  if (const auto* medpack = dynamic_cast<const MedpackBehavior*>(behavior)) s.uses_remaining = medpack->uses;
  if (behavior != nullptr) {
    // The hit centre is computed by the behaviour, so an entity without one keeps the record's
    // default hit fields.
    const EntityVec3 centre = behavior->get_hit_center(entity);
    s.hit_position = bots::Vector3{centre[0], centre[1], centre[2]};
    s.hit_radius = behavior->hit_radius;
  }
  s.detonate_at = behavior_detonate_at(behavior).value_or(0.0);
  // Must follow the blast radius assignment above. An explosive type whose radius is unset or zero
  // is not a hazard and competes as an ordinary entity.
  s.hazardous = s.alive && explosive_type(entity.type) && s.blast_radius > 0.0;
  return s;
}

bots::EntitySnapshot snapshot_projectile(const Projectile& projectile, std::size_t index, const Player* thrower) {
  bots::EntitySnapshot s;
  // A projectile without an id gets a negative one from its list position: index 0 becomes -1,
  // index 3 becomes -4. Such an id can pass to another projectile when the list changes.
  s.entity_id = projectile.entity_id ? *projectile.entity_id : -1 - static_cast<std::int64_t>(index);
  s.entity_type = projectile.spec.entity_type != 0 ? projectile.spec.entity_type : -1;
  s.team = thrower != nullptr ? thrower->team : -1;
  s.owner_id = projectile.thrower_id;
  s.position = {projectile.x, projectile.y, projectile.z};
  s.velocity = {projectile.vx, projectile.vy, projectile.vz};
  s.alive = true;
  s.kind = "projectile";
  s.tool_id = projectile.tool;
  s.blast_radius = projectile.spec.blast_radius;
  // Without a set explosion time, the end of the projectile's lifespan is reported instead.
  s.detonate_at = projectile.explode_at ? *projectile.explode_at : projectile.lifespan_at;
  s.hazardous = projectile.spec.damage > 0.0 && projectile.spec.blast_radius > 0.0;
  s.uses_remaining = -1;
  s.hit_radius = 0.0;
  return s;
}

std::vector<bots::EntitySnapshot> select_perception_entities(std::vector<bots::EntitySnapshot> all,
                                                             const std::vector<bots::Vector3>& live_positions,
                                                             const std::unordered_set<std::int64_t>& carried_ids,
                                                             EntityRankCache& cache, double now,
                                                             std::int64_t& overflow) {
  struct Ranked {
    std::size_t index;
    double distance;
  };
  std::vector<Ranked> urgent;
  std::vector<Ranked> ordinary;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bots::EntitySnapshot& s = all[i];
    // Each record lands in exactly one of the two lists, so nothing can be moved out of `all`
    // twice.
    const bool urgent_one = s.hazardous || carried_ids.contains(s.entity_id);
    (urgent_one ? urgent : ordinary).push_back(Ranked{i, nearest_live(s.position, live_positions)});
  }
  std::sort(urgent.begin(), urgent.end(), [&](const Ranked& a, const Ranked& b) {
    // false sorts before true, so negating hazardous puts hazards ahead of carried items. The id
    // breaks equal distances.
    return std::make_tuple(!all[a.index].hazardous, a.distance, all[a.index].entity_id) <
           std::make_tuple(!all[b.index].hazardous, b.distance, all[b.index].entity_id);
  });
  std::sort(ordinary.begin(), ordinary.end(),
            [&](const Ranked& a, const Ranked& b) { return all[a.index].entity_id < all[b.index].entity_id; });

  // An ordinary entity the cache has not ranked forces a rebuild at once; otherwise it could not
  // be chosen until the cache ran out. Vanished entities do not force one.
  const bool missing = std::any_of(ordinary.begin(), ordinary.end(),
                                   [&](const Ranked& r) { return !cache.ids.contains(all[r.index].entity_id); });
  if (now >= cache.until || missing) {
    std::vector<Ranked> ranked = ordinary;
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
      // Class outranks distance: an intel far away still comes before a crate next to a player.
      return std::make_tuple(rank_class(all[a.index].kind), a.distance, all[a.index].entity_id) <
             std::make_tuple(rank_class(all[b.index].kind), b.distance, all[b.index].entity_id);
    });
    cache.order.clear();
    cache.ids.clear();
    for (const Ranked& r : ranked) {
      cache.order.push_back(all[r.index].entity_id);
      cache.ids.insert(all[r.index].entity_id);
    }
    // Until then distances may change without changing the order. A ranking made at 10.0 is reused
    // until 10.5 unless a new id appears.
    cache.until = now + EntityRankCache::SECONDS;
  }

  std::vector<bots::EntitySnapshot> out;
  const auto limit = static_cast<std::size_t>(bots::MAX_FRAME_ENTITIES);
  // Urgent records can fill the whole frame, and even they are cut at the limit, with the farthest
  // carried items going first.
  for (const Ranked& r : urgent) {
    if (out.size() >= limit) break;
    out.push_back(std::move(all[r.index]));
  }
  if (out.size() < limit) {
    std::unordered_map<std::int64_t, std::size_t> by_id;
    // Only ids are read here, and only from ordinary records, which the urgent loop has not moved
    // from.
    for (const Ranked& r : ordinary) by_id.emplace(all[r.index].entity_id, r.index);
    for (const std::int64_t id : cache.order) {
      if (out.size() >= limit) break;
      const auto found = by_id.find(id);
      // A cached id may belong to an entity that is gone or has become urgent since the ranking.
      if (found == by_id.end()) continue;
      out.push_back(std::move(all[found->second]));
      // Erasing the entry keeps a repeated id in the cached order from picking the moved-from
      // record again.
      by_id.erase(found);
    }
  }
  // Moving elements out leaves the size of `all` unchanged, so the difference is the number
  // dropped: 70 in and 64 out adds 6.
  overflow += static_cast<std::int64_t>(all.size() - out.size());
  return out;
}

std::vector<bots::EntitySnapshot> snapshot_entities(TumbleforgeServer& server, EntityRankCache& cache, double now) {
  std::vector<bots::EntitySnapshot> result;
  if (!server.entity_registry) return result;
  const RocketTurretController* turrets = server.rocket_turret_controller.get();
  for (const std::shared_ptr<MapEntity>& entity : server.entity_registry->all()) {
    // Projectile kinds are skipped here because flying projectiles are added from the engine
    // below.
    if (!entity || !entity->alive || entity->kind == "projectile" || decorative_kind(entity->kind) ||
        entity->type == FLARE_BLOCK)
      continue;
    result.push_back(snapshot_map_entity(*entity, turrets));
  }
  if (server.projectile_engine) {
    const std::vector<Projectile>& projectiles = server.projectile_engine->projectiles;
    for (std::size_t i = 0; i < projectiles.size(); ++i) {
      // The thrower may have left; a null thrower gives the record team -1.
      const auto thrower = server.players.find(projectiles[i].thrower_id);
      result.push_back(
          snapshot_projectile(projectiles[i], i, thrower != server.players.end() ? thrower->second.get() : nullptr));
    }
  }
  // The usual exit when everything fits: the cache and the overflow metric stay untouched.
  if (result.size() <= static_cast<std::size_t>(bots::MAX_FRAME_ENTITIES)) return result;

  std::unordered_set<std::int64_t> carried;
  std::vector<bots::Vector3> live;
  for (const auto& [id, player] : server.players) {
    if (!player) continue;
    // Carried ids are gathered from dead or unspawned players too, while only living, spawned ones
    // count for distance.
    if (player->pickup_id) carried.insert(*player->pickup_id);
    if (player->alive && player->spawned) live.push_back({player->x, player->y, player->z});
  }
  std::int64_t overflow = 0;
  result = select_perception_entities(std::move(result), live, carried, cache, now, overflow);
  if (server.metrics != nullptr) server.metrics->bot_perception_entity_overflow += overflow;
  return result;
}

}  // namespace tf
