/*
 * Supplies the behaviour hooks that the registry and the damage path call on placed entities.
 * Destruction goes through one removal that clears the alive flag, announces, then drops the
 * entity from the registry. Crates differ: a pickup marks them dead with a respawn time, the
 * registry revives them, and an optional air drop then falls tick by tick until a periodic terrain
 * check takes over. Flares stand while their face-contact group touches solid terrain, answered
 * from a snapshot stored in the registry. Heights grow downward, so a larger z is deeper.
 */
#include "entities/entity_behaviors.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include "core/server.h"
#include "player/player.h"
#include "session/audio_cues.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int CRATE_MAP_SIZE = 512;
// The column search ends at this voxel, and a crate with support only here counts as having no dry
// ground: landings are accepted up to 238 and refused at 239.
constexpr int CRATE_BED_Z = 239;
constexpr int CRATE_WATER_Z = 238;

bool crate_column_in_map(int x, int y) {
  return x >= 0 && x < CRATE_MAP_SIZE && y >= 0 && y < CRATE_MAP_SIZE;
}

// Rounds toward minus infinity: -0.5 becomes -1 and fails the map test, where a plain cast would
// make it column 0.
int floor_int(double value) {
  return static_cast<int>(std::floor(value));
}

EntityVec3 face_offset(int face) {
  switch (face) {
    case 0: return {0.0, 0.5, 0.5};
    case 1: return {1.0, 0.5, 0.5};
    case 2: return {0.5, 0.0, 0.5};
    case 3: return {0.5, 1.0, 0.5};
    case 4: return {0.5, 0.5, 0.0};
    case 5: return {0.5, 0.5, 1.0};
    default: return {0.5, 0.5, 0.5};
  }
}

constexpr std::array<EntityCell, 6> FLARE_NEIGHBORS = {
    EntityCell{-1, 0, 0}, EntityCell{1, 0, 0}, EntityCell{0, -1, 0},
    EntityCell{0, 1, 0},  EntityCell{0, 0, -1}, EntityCell{0, 0, 1}};

}  // namespace

// ------------------------------------------------------------------ base

void EntityBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  remove_entity_once(entity, ctx);
}

EntityVec3 EntityBehavior::get_hit_center(const MapEntity& entity) const {
  return {entity.x + hit_center_offset[0], entity.y + hit_center_offset[1], entity.z + hit_center_offset[2]};
}

void remove_entity_once(MapEntity& entity, const EntityContext& ctx) {
  if (!entity.alive) return;
  // Cleared before the callback and the registry call, so a destroy handler that comes back here
  // for the same entity returns at the test above.
  entity.alive = false;
  const int id = entity.entity_id;
  if (ctx.destroy) ctx.destroy(id);
  // The registry may hold the last owning pointer, so the reference can dangle after this; a
  // caller that still needs the entity must keep its own shared pointer, as the registry's tick
  // does.
  if (ctx.server != nullptr && ctx.server->entity_registry) ctx.server->entity_registry->remove(id);
}

EntityVec3 attached_face_center(const MapEntity& entity) {
  const EntityVec3 offset = face_offset(entity.face);
  return {entity.x + offset[0], entity.y + offset[1], entity.z + offset[2]};
}

DamageableEntityBehavior::DamageableEntityBehavior(double initial_health) : health(std::max(0.0, initial_health)) {
  takes_damage = true;
  hit_radius = 0.75;
  hit_center_offset = {0.0, 0.0, 0.5};
}

void DamageableEntityBehavior::on_damage(MapEntity& entity, double amount, Player* source,
                                         const EntityContext& ctx) {
  // Negative amounts become 0 and cannot heal. With 45 health, hits of 30 and 20 leave 15 and then
  // 0, and the second calls on_destroyed, which subclasses may override to explode.
  const double damage = std::max(0.0, amount);
  if (damage == 0.0 || !entity.alive) return;
  health = std::max(0.0, health - damage);
  if (health <= 0.0) on_destroyed(entity, source, ctx);
}

void DamageableEntityBehavior::on_destroyed(MapEntity& entity, Player*, const EntityContext& ctx) {
  remove_entity_once(entity, ctx);
}

// ------------------------------------------------------------------ crates

std::optional<int> find_crate_support(const WorldManager& world, int x, int y, int start_z) {
  // The first solid voxel met is the highest one at or below the start. A start under the bed runs
  // no step and gives nullopt.
  for (int z = std::max(0, start_z); z <= CRATE_BED_Z; ++z) {
    if (world.get_solid(x, y, z)) return z;
  }
  return std::nullopt;
}

PickupCrateBehavior::PickupCrateBehavior(Refill refill_action, double delay, std::optional<int> sound,
                                         bool use_airdrop, double start_z, DropCue cue)
    : refill(std::move(refill_action)),
      respawn_delay(delay),
      sound_id(sound),
      airdrop(use_airdrop),
      drop_start_z(start_z),
      drop_cue(std::move(cue)) {
  touch_radius = 2.5;
}

bool PickupCrateBehavior::on_touch(MapEntity& entity, Player& player, const EntityContext& ctx) {
  // Runs while the crate is still alive: if the refill throws, the crate stays in place and can be
  // touched again.
  if (refill) refill(player);
  if (sound_id) audio::play_sound_to(player, *sound_id);
  // The crate keeps its id and its place in the registry; the dead flag with a positive respawn
  // time is what due_respawns looks for. It also stops a second player from taking the crate in
  // the same tick.
  entity.alive = false;
  entity.respawn_at = ctx.now + respawn_delay;
  if (ctx.destroy) ctx.destroy(entity.entity_id);
  return true;
}

// Looks upward from just above the landing for a ceiling, so the drop does not begin above a roof.
// With landing 200 and a roof voxel at 150 the start is 152; with the roof at 198 it is 200, which
// on_respawn treats as already landed.
double PickupCrateBehavior::drop_start(const WorldManager& world, int x, int y, int landing) const {
  const int top = floor_int(drop_start_z);
  for (int z = landing - 1; z >= top; --z) {
    if (world.get_solid(x, y, z)) return std::min<double>(landing, z + 2);
  }
  return std::min<double>(landing, drop_start_z);
}

void PickupCrateBehavior::on_respawn(MapEntity& entity, const EntityContext& ctx) {
  if (!airdrop || ctx.world == nullptr) return;
  const WorldManager& world = *ctx.world;
  double hx = entity.home[0];
  double hy = entity.home[1];
  int cx = floor_int(hx);
  int cy = floor_int(hy);
  if (!crate_column_in_map(cx, cy)) return;
  std::optional<int> landing = find_crate_support(world, cx, cy, floor_int(entity.home[2]));
  // No support at or below home, or only the bed: look for dry ground nearby. Each failed test
  // returns before the entity is changed, so the crate reappears where it last was.
  if (!landing || *landing > CRATE_WATER_Z) {
    const auto anchor = world.spawn_search.dry_surface_anchor(hx, hy, DRY_SURFACE_SEARCH);
    hx = anchor[0];
    hy = anchor[1];
    cx = floor_int(hx);
    cy = floor_int(hy);
    if (!crate_column_in_map(cx, cy)) return;
    landing = find_crate_support(world, cx, cy, floor_int(anchor[2]));
    if (!landing || *landing > CRATE_WATER_Z) return;
  }
  // Home may now lie inside solid ground, so climb to the top of that solid run: with voxels 195
  // to 210 filled and home at 200, ground goes from 200 to 195.
  int ground = *landing;
  while (ground > 0 && world.get_solid(cx, cy, ground - 1)) --ground;
  const double start = drop_start(world, cx, cy, ground);
  entity.x = hx;
  entity.y = hy;
  entity.z = start;
  entity.vel = {0.0, 0.0, 0.0};
  entity.falling = start < ground;
  entity.fall_accumulator = 0.0;
  entity.fall_clock = ctx.now;
  entity.parachute_deployed = false;
  entity.parachute_removed = false;
  entity.terrain_support_z.reset();
  entity.terrain_offset_z = 0.0;
  if (!entity.falling) {
    entity.z = ground;
    entity.terrain_support_z = ground;
    return;
  }
  if (drop_cue) {
    try {
      drop_cue(entity);
    } catch (...) {
      // The fly-by is decoration; the drop goes on without it.
    }
  }
}

void PickupCrateBehavior::advance_fall(MapEntity& entity, double dt, const EntityContext& ctx) const {
  const int cx = floor_int(entity.x);
  const int cy = floor_int(entity.y);
  // Looked up anew on each call, so digging or building under a falling crate moves its landing.
  // Without a world or a solid voxel the bed is used.
  const double landing = ctx.world != nullptr
                             ? find_crate_support(*ctx.world, cx, cy, std::max(0, floor_int(entity.z))).value_or(CRATE_BED_Z)
                             : CRATE_BED_Z;
  // The tick cap can skip this entity while dt covers one tick only, so elapsed time comes from
  // the clock; dt serves when the clock is unset or ahead of now.
  const double elapsed = (entity.fall_clock > 0.0 && entity.fall_clock <= ctx.now) ? ctx.now - entity.fall_clock : dt;
  entity.fall_clock = ctx.now;
  entity.fall_accumulator += std::max(0.0, elapsed);
  double z = entity.z;
  double vz = entity.vel[2];
  bool landed = false;
  int steps = 0;
  while (entity.fall_accumulator >= AIRDROP_STEP && steps < AIRDROP_MAX_STEPS_PER_TICK) {
    entity.fall_accumulator -= AIRDROP_STEP;
    ++steps;
    vz += AIRDROP_GRAVITY * AIRDROP_STEP;
    z += vz * AIRDROP_STEP;
    if (z >= landing) {
      landed = true;
      break;
    }
    const double distance = landing - z;
    if (distance < PARACHUTE_DEPLOYMENT_HEIGHT) entity.parachute_deployed = true;
    if (distance < PARACHUTE_REMOVAL_HEIGHT) entity.parachute_removed = true;
    // Each step adds 0.5 to the speed and the open parachute then keeps three quarters, so the
    // speed after a step settles at 1.5: (1.5 + 0.5) * 0.75. Under 2 blocks from the landing
    // gravity alone acts again.
    if (entity.parachute_deployed && !entity.parachute_removed) vz *= PARACHUTE_SLOWDOWN;
  }
  // Drops the backlog after a long gap: 2 seconds of elapsed time give 30 steps, half a second of
  // fall, and the rest is forgotten instead of being caught up later.
  if (!landed && steps >= AIRDROP_MAX_STEPS_PER_TICK) entity.fall_accumulator = 0.0;
  if (landed) {
    entity.z = landing;
    entity.vel = {0.0, 0.0, 0.0};
    entity.falling = false;
    entity.fall_accumulator = 0.0;
    entity.parachute_deployed = true;
    entity.parachute_removed = true;
    entity.terrain_support_z = static_cast<int>(landing);
    entity.terrain_offset_z = 0.0;
    entity.terrain_check_at = ctx.now;
    return;
  }
  entity.z = z;
  entity.vel = {0.0, 0.0, vz};
}

void PickupCrateBehavior::on_tick(MapEntity& entity, double dt, const EntityContext& ctx) {
  if (entity.falling) {
    advance_fall(entity, dt, ctx);
    return;
  }
  if (ctx.world == nullptr || ctx.now < entity.terrain_check_at) return;
  entity.terrain_check_at = ctx.now + SUPPORT_CHECK_INTERVAL;
  const WorldManager& world = *ctx.world;
  const int cx = floor_int(entity.x);
  const int cy = floor_int(entity.y);
  if (!crate_column_in_map(cx, cy)) return;
  // First check: remember the supporting voxel and the crate's height relative to it. At z 199.5
  // over voxel 200 the offset is -0.5, so if digging later moves the support to 205 the crate goes
  // to 204.5.
  if (!entity.terrain_support_z) {
    if (const auto support = find_crate_support(world, cx, cy, floor_int(entity.z))) {
      entity.terrain_support_z = *support;
      entity.terrain_offset_z = entity.z - *support;
    }
    return;
  }
  const int remembered = *entity.terrain_support_z;
  if (world.get_solid(cx, cy, remembered)) return;
  double nx = entity.x;
  double ny = entity.y;
  double nz = 0.0;
  int support = 0;
  const auto below = find_crate_support(world, cx, cy, remembered + 1);
  if (below && *below <= CRATE_WATER_Z) {
    support = *below;
    nz = support + entity.terrain_offset_z;
  } else {
    const auto anchor = world.spawn_search.dry_surface_anchor(entity.x, entity.y, DRY_SURFACE_SEARCH);
    // Nowhere dry to go: stay put and keep the old support, so the search repeats at the next
    // check.
    if (floor_int(anchor[2]) > CRATE_WATER_Z) return;
    nx = anchor[0];
    ny = anchor[1];
    support = floor_int(anchor[2]);
    entity.terrain_offset_z = anchor[2] - support;
    nz = anchor[2];
  }
  const bool moved = nx != entity.x || ny != entity.y || nz != entity.z;
  entity.x = nx;
  entity.y = ny;
  entity.z = nz;
  entity.terrain_support_z = support;
  // Home follows, so the next respawn looks for ground here and not over the hole.
  entity.home = {nx, ny, nz};
  if (moved && ctx.move) ctx.move(entity);
}

// ------------------------------------------------------------------ medpack

MedpackBehavior::MedpackBehavior(int owner_team, double heal, int charges, double initial_health)
    : DamageableEntityBehavior(initial_health), team(owner_team), heal_amount(heal), uses(charges) {
  touch_radius = 3.0;
  hit_radius = 0.75;
  hit_center_offset = {0.0, 0.0, 0.5};
}

bool MedpackBehavior::on_touch(MapEntity& entity, Player& player, const EntityContext& ctx) {
  // The registry calls this each tick for a player in reach, so this test keeps charges from
  // draining on healthy players or the other team.
  if (player.team != team || player.health >= player.max_health) return false;
  player.heal(heal_amount);
  --uses;
  if (uses <= 0) remove_entity_once(entity, ctx);
  return true;
}

// ------------------------------------------------------------------ flare blocks

EntityCell flare_cell(const MapEntity& entity) {
  return entity_cell(entity);
}

bool entity_occupies_cell(const EntityRegistry& registry, const EntityCell& cell, std::optional<int> ignore_entity_id) {
  return registry.occupies_cell(cell, ignore_entity_id);
}

namespace {

EntityCell flare_neighbor(const EntityCell& cell, const EntityCell& step) {
  return {cell[0] + step[0], cell[1] + step[1], cell[2] + step[2]};
}

bool holds_alive_flare(const EntityRegistry& registry, const std::vector<int>& ids,
                       std::optional<int> ignore_entity_id) {
  for (int id : ids) {
    if (ignore_entity_id && id == *ignore_entity_id) continue;
    const MapEntity* entity = registry.get(id);
    if (entity != nullptr && entity->alive) return true;
  }
  return false;
}

// The walk from one cell over the flares face to face, stopping at the first
// solid neighbour; used only when the flare to leave out is not the cell's own.
bool walk_to_terrain(const WorldManager& world, const EntityRegistry& registry, const EntityCell& cell,
                     std::optional<int> ignore_entity_id) {
  const auto& flares = registry.flare_cells();
  std::vector<EntityCell> stack{cell};
  std::unordered_set<EntityCell, EntityCellHash, EntityCellEqual> visited;
  while (!stack.empty()) {
    const EntityCell current = stack.back();
    stack.pop_back();
    // Several neighbours can push the same cell before it is popped; only the first visit counts.
    if (!visited.insert(current).second) continue;
    for (const EntityCell& step : FLARE_NEIGHBORS) {
      const EntityCell next = flare_neighbor(current, step);
      if (world.get_solid(next[0], next[1], next[2])) return true;
      if (visited.contains(next)) continue;
      const auto ids = flares.find(next);
      if (ids != flares.end() && holds_alive_flare(registry, ids->second, ignore_entity_id))
        stack.push_back(next);
    }
  }
  return false;
}

// Groups the alive flares by face contact and marks each group that touches
// terrain anywhere. A walk from any cell ends at terrain exactly when its
// own group does, or, for a cell without a flare, a neighbouring group
// does: so one pass over the flares answers every flare of the step.
const FlareSupportSnapshot& flare_support(const WorldManager& world, const EntityRegistry& registry) {
  FlareSupportSnapshot& snapshot = registry.flare_support_cache();
  if (snapshot.valid && snapshot.world == &world && snapshot.map == world.map.get() &&
      snapshot.topology_version == world.topology_version &&
      snapshot.flare_generation == registry.flare_generation() && snapshot.step == registry.step()) {
    return snapshot;
  }
  // Invalid until fully rebuilt, so an exception midway cannot leave a half-filled snapshot in
  // use.
  snapshot.valid = false;
  snapshot.group.clear();
  snapshot.supported.clear();
  const auto& flares = registry.flare_cells();
  snapshot.group.reserve(flares.size());
  // A group of -1 marks a cell not yet claimed. No cells are added after this loop, so the walk
  // below may set group numbers while iterating the map.
  for (const auto& [cell, ids] : flares) {
    if (holds_alive_flare(registry, ids, std::nullopt)) snapshot.group.emplace(cell, -1);
  }
  std::vector<EntityCell> frontier;
  for (auto& [start, start_group] : snapshot.group) {
    if (start_group >= 0) continue;
    // A group's number is its index in supported. Flares at (10,10,5) and (11,10,5) with solid at
    // (12,10,5) form one group marked 1; a lone flare in the air forms another marked 0.
    const int group = static_cast<int>(snapshot.supported.size());
    bool touches = false;
    start_group = group;
    frontier.assign(1, start);
    while (!frontier.empty()) {
      const EntityCell current = frontier.back();
      frontier.pop_back();
      for (const EntityCell& step : FLARE_NEIGHBORS) {
        const EntityCell next = flare_neighbor(current, step);
        // Once terrain is found the lookups stop, but the walk goes on so that the whole group
        // gets its number.
        if (!touches && world.get_solid(next[0], next[1], next[2])) touches = true;
        const auto member = snapshot.group.find(next);
        if (member == snapshot.group.end() || member->second >= 0) continue;
        member->second = group;
        frontier.push_back(next);
      }
    }
    snapshot.supported.push_back(touches ? 1 : 0);
  }
  snapshot.world = &world;
  snapshot.map = world.map.get();
  snapshot.topology_version = world.topology_version;
  snapshot.flare_generation = registry.flare_generation();
  snapshot.step = registry.step();
  snapshot.valid = true;
  return snapshot;
}

}  // namespace

bool flare_is_supported(const WorldManager& world, const EntityRegistry& registry, const EntityCell& cell,
                        std::optional<int> ignore_entity_id) {
  if (ignore_entity_id) {
    // Leaving out a flare elsewhere changes the groups: walk as asked.
    const auto own = registry.flare_cells().find(cell);
    // Leaving out a flare in the asked cell itself changes nothing, since a walk starts from that
    // cell anyway, so the shared snapshot can answer. The same holds for an ignored entity that is
    // not a flare, as it belongs to no group.
    const bool own_flare =
        own != registry.flare_cells().end() &&
        std::find(own->second.begin(), own->second.end(), *ignore_entity_id) != own->second.end();
    const MapEntity* ignored = registry.get(*ignore_entity_id);
    if (!own_flare && ignored != nullptr && ignored->kind == "flare_block")
      return walk_to_terrain(world, registry, cell, ignore_entity_id);
  }
  const FlareSupportSnapshot& snapshot = flare_support(world, registry);
  if (const auto own = snapshot.group.find(cell); own != snapshot.group.end())
    return snapshot.supported[static_cast<std::size_t>(own->second)] != 0;
  // No alive flare in the cell, as when testing an empty spot: it holds if a neighbour is solid or
  // belongs to a supported group.
  for (const EntityCell& step : FLARE_NEIGHBORS) {
    const EntityCell next = flare_neighbor(cell, step);
    if (world.get_solid(next[0], next[1], next[2])) return true;
    const auto group = snapshot.group.find(next);
    if (group != snapshot.group.end() && snapshot.supported[static_cast<std::size_t>(group->second)] != 0)
      return true;
  }
  return false;
}

FlareBlockBehavior::FlareBlockBehavior() : DamageableEntityBehavior(WorldManager::DEFAULT_BLOCK_HEALTH) {
  hit_radius = 0.75;
  hit_center_offset = {0.5, 0.5, 0.5};
}

void FlareBlockBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  if (ctx.world == nullptr || ctx.server == nullptr || !ctx.server->entity_registry) return;
  // Flares of an unsupported group go one by one as each is ticked. Their removals leave the flare
  // generation alone, so one snapshot can serve the whole group within a step.
  if (!flare_is_supported(*ctx.world, *ctx.server->entity_registry, flare_cell(entity), entity.entity_id))
    on_destroyed(entity, nullptr, ctx);
}

}  // namespace tf
