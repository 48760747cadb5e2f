/*
 * Owns the placed entities and drives them through a tick: capped behaviour hooks first, then
 * touches, then respawns under the same id. Members are held by shared pointer and the tick's
 * passes work on copies of those pointers, so a hook may remove entities, its own included. Beside
 * the member map stand lookups by support cell and by flare cell, updated on placing and removing,
 * and a sorted cell index built on demand. Generation and step counters tell when the cell index
 * and the flare snapshot are stale.
 */
#include "entities/entity_registry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "base/log.h"
#include "entities/entity_behaviors.h"
#include "player/player.h"
#include "protocol/conversions.h"
#include "protocol/packets_entity.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& entity_registry_log() {
  return get_logger("entities");
}

// Keeps the low eight bits, so -1 goes out as 255 and 300 as 44.
std::uint8_t entity_wire_byte(int value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}

// Clamps where entity_wire_byte wraps: 300 gives 255, not 44, and negatives give 0.
std::uint8_t entity_colour_channel(int value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

constexpr std::string_view FLARE_KIND = "flare_block";
constexpr std::string_view PROJECTILE_KIND = "projectile";

}  // namespace

protocol::Entity MapEntity::to_wire_entity() const {
  protocol::Entity wire;
  wire.entity_id = protocol::wire_entity_id(entity_id);
  wire.pos_x = static_cast<float>(x);
  wire.pos_y = static_cast<float>(y);
  wire.pos_z = static_cast<float>(z);
  wire.vel_x = static_cast<float>(vel[0]);
  wire.vel_y = static_cast<float>(vel[1]);
  wire.vel_z = static_cast<float>(vel[2]);
  wire.yaw = static_cast<float>(yaw);
  wire.radius = static_cast<float>(radius);
  wire.fuse = static_cast<float>(fuse);
  // An absent colour goes as black.
  if (color) {
    wire.color = protocol::Color{entity_colour_channel((*color)[0]), entity_colour_channel((*color)[1]),
                                 entity_colour_channel((*color)[2])};
  }
  wire.type = entity_wire_byte(type);
  wire.player_id = entity_wire_byte(player_id);
  wire.state = entity_wire_byte(state);
  wire.face = entity_wire_byte(face);
  wire.ugc_mode = entity_wire_byte(ugc_mode);
  wire.float_properties.clear();
  wire.int_properties.assign(int_properties.begin(), int_properties.end());
  return wire;
}

bool send_create_entity_to(Connection& connection, const MapEntity& entity) {
  if (!entity.alive || !entity.wire_visible) return false;
  // One create packet per id and connection: while the id stays in this set, a later create for it
  // is refused, even for a respawned entity.
  if (connection.known_entity_ids.contains(entity.entity_id)) return false;
  protocol::CreateEntity packet;
  packet.set_entity = entity.to_wire_entity();
  connection.send(packet.generate(), true);
  connection.known_entity_ids.insert(entity.entity_id);
  return true;
}

// ------------------------------------------------------------------ members

int EntityRegistry::allocate_id() {
  // A full space is known without a walk: a project load into a full
  // registry would otherwise walk every id once per refused entity.
  if (members_.size() >= static_cast<std::size_t>(ENTITY_ID_SPACE)) throw EntityIdExhausted();
  // The counter moves past each tried id, so a freed id is not handed out again until the counter
  // has gone round or been reset. With next_id_ at 5 and ids 5 and 6 taken, this gives 7 and
  // leaves 8.
  for (int attempt = 0; attempt < ENTITY_ID_SPACE; ++attempt) {
    const int candidate = next_id_;
    next_id_ = (next_id_ + 1) % ENTITY_ID_SPACE;
    if (!members_.contains(candidate)) return candidate;
  }
  throw EntityIdExhausted();
}

MapEntity& EntityRegistry::place(int type, double x, double y, double z, EntityPlacement options) {
  // Taken first: a full registry throws before any of the maps has been touched.
  const int id = allocate_id();
  auto entity = std::make_shared<MapEntity>();
  entity->entity_id = id;
  entity->type = type;
  entity->x = x;
  entity->y = y;
  entity->z = z;
  entity->yaw = options.yaw;
  entity->state = options.state;
  entity->color = options.color;
  entity->kind = std::move(options.kind);
  entity->player_id = options.player_id;
  entity->face = options.face;
  entity->home = {x, y, z};
  entity->vel = options.vel;
  entity->radius = options.radius;
  entity->fuse = options.fuse;
  entity->behavior = std::move(options.behavior);
  entity->wire_visible = options.wire_visible;
  entity->support_cell = options.support_cell;
  // The object stays owned by members_ after the pointer is moved, so this reference, which is
  // also the one returned, holds until the entity is removed and no other owner is left.
  MapEntity& placed = *entity;
  members_.insert({id, std::move(entity)});
  if (placed.support_cell) support_index_[*placed.support_cell].insert(id);
  // Projectiles come and go many times a second and are never in the cell index.
  if (placed.kind != PROJECTILE_KIND) ++members_generation_;
  if (placed.kind == FLARE_KIND) {
    const EntityCell cell = entity_cell(placed);
    flare_cells_[cell].push_back(id);
    // Remembers the cell as it was at placement, so remove finds the right list even if the
    // entity's position has changed since.
    flare_cell_of_[id] = cell;
    ++flare_generation_;
  }
  return placed;
}

std::shared_ptr<MapEntity> EntityRegistry::remove(int entity_id) {
  auto found = members_.find(entity_id);
  if (found == members_.end()) return nullptr;
  // Copied before the erase so the entity outlives its map entry; the caller gets it back, or null
  // for an unknown id. The alive flag is not touched here.
  std::shared_ptr<MapEntity> entity = found->second;
  members_.erase(found);
  if (entity->kind != PROJECTILE_KIND) ++members_generation_;
  if (entity->support_cell) {
    auto cell = support_index_.find(*entity->support_cell);
    if (cell != support_index_.end()) {
      cell->second.erase(entity_id);
      if (cell->second.empty()) support_index_.erase(cell);
    }
  }
  if (auto flare = flare_cell_of_.find(entity_id); flare != flare_cell_of_.end()) {
    const EntityCell cell = flare->second;
    flare_cell_of_.erase(flare);
    if (auto ids = flare_cells_.find(cell); ids != flare_cells_.end()) {
      std::erase(ids->second, entity_id);
      if (ids->second.empty()) flare_cells_.erase(ids);
    }
    // A flare of a group that reaches no terrain holds nothing up: taking
    // it away leaves every other flare's answer as it was, so the many
    // removals of a group that lost its support cost one snapshot, not one each.
    bool unsupported = false;
    // The group comes from the last snapshot; without one, or for a cell it does not hold, the
    // removal counts as a change.
    if (flare_support_.valid) {
      const auto group = flare_support_.group.find(cell);
      unsupported = group != flare_support_.group.end() && !flare_support_.supported[group->second];
    }
    if (!unsupported) ++flare_generation_;
  }
  return entity;
}

MapEntity* EntityRegistry::get(std::optional<int> entity_id) const {
  if (!entity_id) return nullptr;
  auto found = members_.find(*entity_id);
  return found == members_.end() ? nullptr : found->second.get();
}

std::vector<std::shared_ptr<MapEntity>> EntityRegistry::all() const {
  std::vector<std::shared_ptr<MapEntity>> out;
  out.reserve(members_.size());
  for (const auto& [id, entity] : members_) out.push_back(entity);
  return out;
}

std::vector<std::shared_ptr<MapEntity>> EntityRegistry::static_entities() const {
  std::vector<std::shared_ptr<MapEntity>> out;
  for (const auto& [id, entity] : members_) {
    if (entity->alive && entity->wire_visible && entity->kind != "projectile") out.push_back(entity);
  }
  return out;
}

void EntityRegistry::clear() {
  members_.clear();
  support_index_.clear();
  flare_cells_.clear();
  flare_cell_of_.clear();
  // The counters go up and are not reset, so a cell index or flare snapshot made before the clear
  // no longer matches its key.
  ++flare_generation_;
  ++members_generation_;
  next_id_ = 0;
}

bool EntityRegistry::occupies_cell(const EntityCell& cell, std::optional<int> ignore_entity_id) const {
  const std::pair<std::uint64_t, std::uint64_t> key{members_generation_, step_};
  // A moved entity does not raise the members generation, so the step in the key is what brings it
  // to its new cell.
  if (cell_index_key_ != key) {
    cell_index_.clear();
    cell_index_.reserve(members_.size());
    for (const auto& [id, entity] : members_) {
      if (entity->kind != PROJECTILE_KIND) cell_index_.emplace_back(entity_cell(*entity), id);
    }
    std::sort(cell_index_.begin(), cell_index_.end());
    cell_index_key_ = key;
  }
  // Pairs sort by cell, then id, and INT_MIN comes before the real ids, so this lands on the
  // cell's first entry. With ids 12 and 30 in the cell and 12 ignored, the loop passes 12 and
  // tests 30.
  auto at =
      std::lower_bound(cell_index_.begin(), cell_index_.end(), std::pair<EntityCell, int>{cell, INT_MIN});
  for (; at != cell_index_.end() && at->first == cell; ++at) {
    if (ignore_entity_id && at->second == *ignore_entity_id) continue;
    const auto member = members_.find(at->second);
    if (member == members_.end()) continue;
    const MapEntity& entity = *member->second;
    // The index may be a step old: the entity must still be here.
    if (entity.alive && entity.kind != PROJECTILE_KIND && entity_cell(entity) == cell) return true;
  }
  return false;
}

int EntityRegistry::support_removed(const EntityCell& cell, const EntityContext& ctx) {
  auto found = support_index_.find(cell);
  if (found == support_index_.end()) return 0;
  // Taken out first: a hook that removes more terrain here finds nothing.
  const std::set<int> detached = std::move(found->second);
  support_index_.erase(found);
  int ran = 0;
  for (int id : detached) {
    auto member = members_.find(id);
    if (member == members_.end()) continue;
    // Keeps the entity alive through its hook, which may take it out of the registry.
    std::shared_ptr<MapEntity> entity = member->second;
    if (!entity->alive || entity->support_cell != cell) continue;
    // Cleared before the hook, so a removal from inside it leaves the support index alone and the
    // loss is reported once.
    entity->support_cell.reset();
    if (!entity->behavior) continue;
    std::shared_ptr<EntityBehavior> behavior = entity->behavior;
    behavior->on_support_lost(*entity, ctx);
    ++ran;
  }
  return ran;
}

std::vector<std::shared_ptr<MapEntity>> EntityRegistry::due_respawns(double now) const {
  std::vector<std::shared_ptr<MapEntity>> out;
  for (const auto& [id, entity] : members_) {
    // A respawn time of 0 means none is planned. A crate taken at 100 with a 15 second delay is
    // due from 115 on.
    if (!entity->alive && entity->respawn_at > 0.0 && entity->respawn_at <= now) out.push_back(entity);
  }
  return out;
}

// ------------------------------------------------------------------ tick

void EntityRegistry::run_hook_guarded(const char* stage, const MapEntity& entity,
                                      const std::function<void()>& hook, double now) {
  try {
    hook();
    return;
  } catch (const std::exception& error) {
    ++hook_failures_;
    // One log line per interval for all entities and stages together. Further failures are
    // counted, and the next line that gets through reports them: three held back in the interval
    // show up there as 3 suppressed.
    if (last_failure_log_ && now - *last_failure_log_ < HOOK_FAILURE_LOG_INTERVAL_SECONDS) {
      ++suppressed_failures_;
      return;
    }
    entity_registry_log().error("Entity {} hook failed for entity {} (kind {}; {} similar failure(s) suppressed): {}",
                                stage, entity.entity_id, entity.kind, suppressed_failures_, error.what());
  } catch (...) {
    ++hook_failures_;
    if (last_failure_log_ && now - *last_failure_log_ < HOOK_FAILURE_LOG_INTERVAL_SECONDS) {
      ++suppressed_failures_;
      return;
    }
    entity_registry_log().error("Entity {} hook failed for entity {} (kind {}; {} similar failure(s) suppressed)",
                                stage, entity.entity_id, entity.kind, suppressed_failures_);
  }
  last_failure_log_ = now;
  suppressed_failures_ = 0;
}

int EntityRegistry::tick(const EntityContext& ctx, std::optional<int> max_on_tick) {
  // The step goes up on entry and again on every way out, so cell and flare answers cached before
  // the tick are not reused in it, nor those made in it afterwards.
  ++step_;
  struct StepEnd {
    std::uint64_t& step;
    ~StepEnd() { ++step; }
  } step_end{step_};
  // 1. Behaviour ticks under the rotating cap.
  std::vector<std::shared_ptr<MapEntity>> tickers;
  for (const auto& [id, entity] : members_) {
    if (entity->alive && entity->behavior && entity->behavior->has_tick()) tickers.push_back(entity);
  }
  int deferred = 0;
  std::vector<std::shared_ptr<MapEntity>> selected;
  const int count = static_cast<int>(tickers.size());
  // Over the cap, a window of tickers runs and the next tick starts after it. With 10 tickers, a
  // cap of 4 and the cursor at 8, entries 8, 9, 0 and 1 run, the cursor becomes 2 and 6 are
  // deferred. A negative cap counts as 0.
  if (max_on_tick && count > std::max(0, *max_on_tick)) {
    const int cap = std::max(0, *max_on_tick);
    deferred = count - cap;
    const int start = cursor_ % count;
    for (int i = 0; i < cap; ++i) selected.push_back(tickers[static_cast<size_t>((start + i) % count)]);
    cursor_ = (start + cap) % count;
  } else {
    selected = std::move(tickers);
    cursor_ = 0;
  }
  for (const std::shared_ptr<MapEntity>& entity : selected) {
    // A hook run earlier in this pass may have killed this entity, as a chain of explosions can.
    if (!entity->alive || !entity->behavior) continue;
    std::shared_ptr<EntityBehavior> behavior = entity->behavior;
    // The dt passed is this tick's length even for an entity deferred before, so a behaviour that
    // needs true elapsed time must keep its own clock, as falling crates do.
    run_hook_guarded("tick", *entity, [&] { behavior->on_tick(*entity, ctx.dt, ctx); }, ctx.now);
  }

  // 2. Touches, through a small bucket index rebuilt each tick.
  std::vector<std::shared_ptr<MapEntity>> touchers;
  double largest_radius = 0.0;
  for (const auto& [id, entity] : members_) {
    if (entity->alive && entity->behavior && entity->behavior->touch_radius > 0.0) {
      touchers.push_back(entity);
      largest_radius = std::max(largest_radius, entity->behavior->touch_radius);
    }
  }
  if (!touchers.empty() && !ctx.players.empty()) {
    std::map<std::pair<long long, long long>, std::vector<std::shared_ptr<MapEntity>>> buckets;
    for (const auto& entity : touchers) {
      buckets[{static_cast<long long>(std::floor(entity->x / ENTITY_TOUCH_BUCKET_SIZE)),
               static_cast<long long>(std::floor(entity->y / ENTITY_TOUCH_BUCKET_SIZE))}]
          .push_back(entity);
    }
    // Enough rings to cover the largest touch radius: a radius of two and a half buckets gives 3.
    // Buckets split x and y only; height is settled by the distance test.
    const long long range =
        std::max<long long>(1, static_cast<long long>(std::ceil(largest_radius / ENTITY_TOUCH_BUCKET_SIZE)));
    for (Player* player : ctx.players) {
      if (player == nullptr) continue;
      const long long bx = static_cast<long long>(std::floor(player->x / ENTITY_TOUCH_BUCKET_SIZE));
      const long long by = static_cast<long long>(std::floor(player->y / ENTITY_TOUCH_BUCKET_SIZE));
      for (long long ox = -range; ox <= range; ++ox) {
        for (long long oy = -range; oy <= range; ++oy) {
          auto bucket = buckets.find({bx + ox, by + oy});
          if (bucket == buckets.end()) continue;
          for (const std::shared_ptr<MapEntity>& entity : bucket->second) {
            // A player checked earlier in this pass may have taken it, so one crate serves one
            // player.
            if (!entity->alive || !entity->behavior) continue;
            const double radius = entity->behavior->touch_radius;
            const double dx = player->x - entity->x;
            const double dy = player->y - entity->y;
            const double dz = player->z - entity->z;
            if (dx * dx + dy * dy + dz * dz > radius * radius) continue;
            std::shared_ptr<EntityBehavior> behavior = entity->behavior;
            run_hook_guarded("touch", *entity, [&] { behavior->on_touch(*entity, *player, ctx); }, ctx.now);
          }
        }
      }
    }
  }

  // 3. Respawns under the same id.
  for (const std::shared_ptr<MapEntity>& entity : due_respawns(ctx.now)) {
    // Both fields are set before the hook runs, so a failing on_respawn cannot leave the entity
    // due again each tick.
    entity->alive = true;
    entity->respawn_at = 0.0;
    run_hook_guarded(
        "respawn", *entity,
        [&] {
          if (entity->behavior) {
            std::shared_ptr<EntityBehavior> behavior = entity->behavior;
            behavior->on_respawn(*entity, ctx);
          }
        },
        ctx.now);
    // Guarded apart from the hook, so the entity is announced even if on_respawn failed, and
    // placed after it, so the callback sees the position the hook chose.
    if (ctx.create) run_hook_guarded("respawn announce", *entity, [&] { ctx.create(*entity); }, ctx.now);
  }
  return deferred;
}

// Unknown, dead and undamageable entities are ignored; the behaviour decides what the amount does.
void EntityRegistry::damage_entity(int entity_id, double amount, Player* source, const EntityContext& ctx) {
  auto found = members_.find(entity_id);
  if (found == members_.end()) return;
  std::shared_ptr<MapEntity> entity = found->second;  // the hook may remove it
  if (!entity->alive || !entity->behavior || !entity->behavior->takes_damage) return;
  std::shared_ptr<EntityBehavior> behavior = entity->behavior;
  behavior->on_damage(*entity, amount, source, ctx);
}

}  // namespace tf
