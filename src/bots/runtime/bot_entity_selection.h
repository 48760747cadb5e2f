#pragma once

// The entities a perception build reports: the map entities and the flying
// projectiles as EntitySnapshot records, and, when there are more than a
// frame may carry, the bounded selection that keeps every hazard and carried
// item and fills the rest from a ranking reused for half a second.

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf {

class TumbleforgeServer;
class RocketTurretController;
class Player;
struct MapEntity;
struct Projectile;

// The ranking of ordinary entities, kept between builds.
struct EntityRankCache {
  static constexpr double SECONDS = 0.5;
  std::vector<std::int64_t> order;
  std::unordered_set<std::int64_t> ids;
  double until = 0.0;
  void clear() {
    order.clear();
    ids.clear();
    until = 0.0;
  }
};

// The tool an entity type stands for; -1 for any other type.
int entity_type_tool(int entity_type);

bots::EntitySnapshot snapshot_map_entity(const MapEntity& entity, const RocketTurretController* turrets);
// `index` is the projectile's place in the engine's list; `thrower` the
// current player under its thrower id, if any.
bots::EntitySnapshot snapshot_projectile(const Projectile& projectile, std::size_t index, const Player* thrower);

// At most MAX_FRAME_ENTITIES of `all`: urgent ones (hazards, then carried
// items, nearest first) and then ordinary ones in the cached rank order.
// Adds the number left out to `overflow`.
std::vector<bots::EntitySnapshot> select_perception_entities(std::vector<bots::EntitySnapshot> all,
                                                             const std::vector<bots::Vector3>& live_positions,
                                                             const std::unordered_set<std::int64_t>& carried_ids,
                                                             EntityRankCache& cache, double now,
                                                             std::int64_t& overflow);

// The snapshots of one build: registry entities in order (decorative,
// projectile-kind and dead ones skipped), then projectiles; bounded.
std::vector<bots::EntitySnapshot> snapshot_entities(TumbleforgeServer& server, EntityRankCache& cache, double now);

}  // namespace tf
