#pragma once

// The server's one store of placed entities: 16-bit ids, the index of the
// entities attached to terrain voxels, the per-tick behaviour, touch and
// respawn stages, and the only conversion of an entity into the record that
// CreateEntity carries. The registry sends nothing itself except through
// send_create_entity_to; whoever places or removes an entity announces it.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "protocol/packet_records.h"

namespace tf {

class TumbleforgeServer;
class Player;
class WorldManager;
class Connection;
class EntityBehavior;

inline constexpr int ENTITY_FACE_UP = 4;
inline constexpr double ENTITY_TOUCH_BUCKET_SIZE = 8.0;
inline constexpr int ENTITY_ID_SPACE = 65536;

using EntityCell = std::array<int, 3>;
using EntityVec3 = std::array<double, 3>;
using EntityRgb = std::array<int, 3>;

// Raised when all 65536 ids are held.
class EntityIdExhausted : public std::runtime_error {
 public:
  EntityIdExhausted() : std::runtime_error("entity id space exhausted") {}
};

struct MapEntity {
  int entity_id = 0;
  int type = 0;
  double x = 0.0, y = 0.0, z = 0.0;
  double yaw = 0.0;
  int state = 1;  // team index sent to clients (TEAM_NEUTRAL by default)
  std::optional<EntityRgb> color;
  std::string kind = "crate";
  int player_id = 0;
  int face = ENTITY_FACE_UP;
  bool alive = true;
  double respawn_at = 0.0;  // wall-clock second of the return; 0 never
  EntityVec3 home{};
  EntityVec3 vel{};
  double radius = 0.0;
  double fuse = 0.0;
  std::shared_ptr<EntityBehavior> behavior;
  bool wire_visible = true;
  // Crate support tracking and air drop (one crate behaviour serves many crates).
  std::optional<int> terrain_support_z;
  double terrain_offset_z = 0.0;
  double terrain_check_at = 0.0;
  std::optional<EntityCell> support_cell;
  bool falling = false;
  double fall_accumulator = 0.0;
  double fall_clock = 0.0;
  bool parachute_deployed = false;
  bool parachute_removed = false;
  int ugc_mode = 0;
  std::vector<int> int_properties;

  protocol::Entity to_wire_entity() const;
};

// Hashing and comparing cells as three integers: the tables of flare cells
// are probed a dozen times per flare and tick.
struct EntityCellHash {
  std::size_t operator()(const EntityCell& cell) const noexcept {
    std::uint64_t key = static_cast<std::uint32_t>(cell[0]);
    key = key * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(cell[1]);
    key = key * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(cell[2]);
    return static_cast<std::size_t>(key ^ (key >> 29));
  }
};

struct EntityCellEqual {
  bool operator()(const EntityCell& a, const EntityCell& b) const noexcept {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
};

template <class Value>
using EntityCellMap = std::unordered_map<EntityCell, Value, EntityCellHash, EntityCellEqual>;

// The cell an entity sits in: the integer parts of its position.
inline EntityCell entity_cell(const MapEntity& entity) {
  return {static_cast<int>(entity.x), static_cast<int>(entity.y), static_cast<int>(entity.z)};
}

// Which flare cells reach terrain, worked out for one state of the map and
// of the flare set and kept while neither changes (entity_behaviors.cpp).
struct FlareSupportSnapshot {
  bool valid = false;
  const void* world = nullptr;
  const void* map = nullptr;
  std::uint64_t topology_version = 0;
  std::uint64_t flare_generation = 0;
  std::uint64_t step = 0;
  // Each alive flare's cell -> its group of face-connected flare cells.
  EntityCellMap<int> group;
  // Per group: some cell of it touches solid terrain.
  std::vector<char> supported;
};

// What behaviour hooks see; built by the server for each use.
struct EntityContext {
  double dt = 0.0;
  double now = 0.0;
  std::vector<Player*> players;  // alive and spawned, in table order
  WorldManager* world = nullptr;
  TumbleforgeServer* server = nullptr;
  std::function<void(MapEntity&)> create;   // announce to clients
  std::function<void(int)> destroy;         // announce a destruction by id
  std::function<void(MapEntity&)> move;     // announce a new position
};

// Reveals one entity to one connection, once: false (nothing sent) for a
// dead or server-only entity or an id the connection already holds.
bool send_create_entity_to(Connection& connection, const MapEntity& entity);

struct EntityPlacement {
  int state = 1;
  std::optional<EntityRgb> color;
  std::string kind = "crate";
  int player_id = 0;
  std::shared_ptr<EntityBehavior> behavior;
  EntityVec3 vel{};
  double radius = 0.0;
  int face = ENTITY_FACE_UP;
  double fuse = 0.0;
  double yaw = 0.0;
  bool wire_visible = true;
  std::optional<EntityCell> support_cell;
};

class EntityRegistry {
 public:
  // The minimum interval between two logs of failing hooks.
  static constexpr double HOOK_FAILURE_LOG_INTERVAL_SECONDS = 10.0;

  int allocate_id();
  MapEntity& place(int type, double x, double y, double z, EntityPlacement options = {});
  std::shared_ptr<MapEntity> remove(int entity_id);
  MapEntity* get(std::optional<int> entity_id) const;
  // The member itself, for holders that must tell it from a later one under the same id.
  std::shared_ptr<MapEntity> shared(int entity_id) const {
    const auto found = members_.find(entity_id);
    return found == members_.end() ? nullptr : found->second;
  }
  // Every member in insertion order, dead ones included; safe to change the
  // registry while walking it.
  std::vector<std::shared_ptr<MapEntity>> all() const;
  // Alive, wire-visible and not a projectile: what a joiner is shown.
  std::vector<std::shared_ptr<MapEntity>> static_entities() const;
  void clear();
  size_t size() const { return members_.size(); }

  // A terrain voxel stopped being solid; answers how many hooks ran.
  int support_removed(const EntityCell& cell, const EntityContext& ctx);
  bool has_support_at(const EntityCell& cell) const { return support_index_.contains(cell); }
  std::vector<std::shared_ptr<MapEntity>> due_respawns(double now) const;

  // Behaviour ticks (at most `max_on_tick` when given), touches, respawns;
  // answers the number of behaviour ticks the cap deferred. A hook that
  // throws is logged (rate-limited) and skipped; the rest still run.
  int tick(const EntityContext& ctx, std::optional<int> max_on_tick = std::nullopt);
  void damage_entity(int entity_id, double amount, Player* source, const EntityContext& ctx);

  // Hook failures seen so far (the log is rate-limited).
  long long hook_failures() const { return hook_failures_; }

  // Some alive member other than `ignore_entity_id` and not a projectile
  // sits in the cell. A lookup in a cell index built at most once a step:
  // placements and removals are seen at once, and positions as they stood
  // when the index was built (entities move in the tick's later phases).
  bool occupies_cell(const EntityCell& cell, std::optional<int> ignore_entity_id = std::nullopt) const;

  // Members of kind "flare_block" by cell, kept as they are placed and removed.
  const EntityCellMap<std::vector<int>>& flare_cells() const {
    return flare_cells_;
  }
  // Advances when a flare is placed, or removed in a way that may change
  // whether another flare is supported.
  std::uint64_t flare_generation() const { return flare_generation_; }
  // Advances around every tick: a cache of positions lasts a step at most.
  std::uint64_t step() const { return step_; }
  FlareSupportSnapshot& flare_support_cache() const { return flare_support_; }

 private:
  void run_hook_guarded(const char* stage, const MapEntity& entity, const std::function<void()>& hook,
                        double now);

  tsl::ordered_map<int, std::shared_ptr<MapEntity>> members_;
  std::map<EntityCell, std::set<int>> support_index_;
  EntityCellMap<std::vector<int>> flare_cells_;
  std::unordered_map<int, EntityCell> flare_cell_of_;
  std::uint64_t flare_generation_ = 0;
  std::uint64_t members_generation_ = 0;
  std::uint64_t step_ = 0;
  mutable FlareSupportSnapshot flare_support_;
  // Sorted (cell, id) of every non-projectile member, for occupies_cell.
  mutable std::vector<std::pair<EntityCell, int>> cell_index_;
  mutable std::optional<std::pair<std::uint64_t, std::uint64_t>> cell_index_key_;  // (members, step)
  int next_id_ = 0;
  int cursor_ = 0;
  long long hook_failures_ = 0;
  long long suppressed_failures_ = 0;
  std::optional<double> last_failure_log_;
};

}  // namespace tf
