/*
 * Lights fire on voxels, ages it, spreads it and passes it on to players. ignite_impact picks the
 * voxels of a burst and hands each one to ignite_block, which places the registry entity and
 * records the fire in block_fires, _burning_blocks and its cluster. _remove_block_fire undoes
 * those records together, so a fire must enter and leave through this pair for the tables to
 * agree. update handles voxel fires first and burning players second, so both passes share one
 * time and a player lit by the first is already visited by the second.
 */
#include "entities/molotov_fire.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "protocol/teams.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int FIRE_INITIAL_SPREAD_RADIUS = 2;     // BLOCKFIRE_INITIAL_SPREAD_RADIUS
constexpr int FIRE_SPREAD_COUNT = 5;              // BLOCKFIRE_SPREAD_COUNT
constexpr double FIRE_MAX_LIFESPAN = 4.0;         // BLOCKFIRE_MAX_LIFESPAN
constexpr double FIRE_BLOCK_DAMAGE = 0.7;         // BLOCKFIRE_BLOCK_DAMAGE
constexpr double FIRE_BLOCK_DAMAGE_TIMER = 0.4;   // BLOCKFIRE_BLOCK_DAMAGE_TIMER
constexpr double FIRE_SPREAD_TIMER = 0.5;         // BLOCKFIRE_SPREAD_TIMER
constexpr int FIRE_SPREAD_CELLS = 2;              // BLOCKFIRE_SPREAD_RADIUS 2.0, rounded up
constexpr double FIRE_MAX_RANDOM_CHANCE = 0.3;    // BLOCKFIRE_MAX_RANDOM_CHANCE
constexpr int FIRE_FALLING_CELLS = 1;             // BLOCKFIRE_MAX_FALLING_DISTANCE 1.0, rounded down
constexpr double FIRE_CHARACTER_RANGE = 3.0;      // BLOCKFIRE_CHARACTER_SPREAD_RANGE
constexpr double FIRE_CHARACTER_DAMAGE = 2.5;     // BLOCKFIRE_CHARACTER_DAMAGE
constexpr double FIRE_CHARACTER_TIMER = 0.3;      // BLOCKFIRE_CHARACTER_DAMAGE_TIMER
constexpr double FIRE_CHARACTER_DURATION = 10.0;  // BLOCKFIRE_CHARACTER_DURATION
// Floor for a lifespan passed in by a caller, so a fire that drops with almost no time left still
// starts with a positive fuse.
constexpr double FIRE_MIN_LIFESPAN = 0.05;
constexpr int FIRE_NEUTRAL_TEAM = 1;

// z grows downward, so the upper bound on z is a depth limit: a voxel at z 238 passes and one at
// 239 does not.
bool fire_in_layers(const EntityCell& cell) {
  return cell[0] >= 0 && cell[0] < 512 && cell[1] >= 0 && cell[1] < 512 && cell[2] >= 0 &&
         cell[2] <= LINGERING_MAX_DAMAGEABLE_Z;
}

}  // namespace

double _contact_offset(const Player& player) {
  try {
    const GameConstants& c = game_constants();
    return player.hitbox_crouched() ? c.PLAYER_CROUCHING_POS_ABOVE_GROUND
                                    : c.PLAYER_STANDING_POS_ABOVE_GROUND;
  } catch (const std::exception&) {
    // If the constants cannot be obtained, both stances use 2.25, so the range test goes on
    // instead of throwing.
    return 2.25;
  }
}

bool lingering_voxel_exposed(const TumbleforgeServer& server, const EntityCell& block) {
  const WorldManager* world = server.world_manager.get();
  // With no world loaded there is nothing to cover a voxel, so it counts as exposed.
  if (world == nullptr) return true;
  const auto [x, y, z] = block;
  return !world->get_solid(x, y, z - 1) || !world->get_solid(x + 1, y, z) || !world->get_solid(x - 1, y, z) ||
         !world->get_solid(x, y + 1, z) || !world->get_solid(x, y - 1, z) || !world->get_solid(x, y, z + 1);
}

// The own generator is seeded even when rng is given, because set_rng(nullptr) may switch to it
// later.
FireController::FireController(TumbleforgeServer& server, RandomSource* rng)
    : server_(server), rng_(rng), own_rng_(static_cast<std::int64_t>(std::random_device{}())) {}

double FireController::draw() {
  return rng_ != nullptr ? rng_->random() : own_rng_.random();
}

// Fires and burns keep player ids rather than pointers; an owner who has left resolves to null
// here, and callers must expect that.
Player* FireController::player_by_id(int player_id) const {
  const auto found = server_.players.find(player_id);
  return found == server_.players.end() ? nullptr : found->second.get();
}

// Without a world no voxel is solid, so nothing can be lit and an existing fire is treated as
// having lost its voxel.
bool FireController::solid(const EntityCell& cell) const {
  return server_.world_manager && server_.world_manager->get_solid(cell[0], cell[1], cell[2]);
}

// ------------------------------------------------------------------ life cycle

void FireController::clear() {
  // Resets the controller's own records and the flags of the players. Registry entities and client
  // messages are left alone here; _remove_block_fire deals with those one fire at a time.
  for (const auto& [id, player] : server_.players) {
    if (player) player->on_fire = false;
  }
  block_fires.clear();
  burning_players.clear();
  _burning_blocks.clear();
  _clusters.clear();
}

void FireController::forget_player(int player_id) {
  // Ids are gathered first because each removal changes the table being walked.
  std::vector<int> owned;
  for (const auto& [id, fire] : block_fires) {
    if (fire.owner_id == player_id) owned.push_back(id);
  }
  for (int id : owned) _remove_block_fire(id);
  // Ends the player's own burn and also the burns credited to them on others, so no record keeps
  // an id that may later belong to someone else.
  std::vector<int> ended;
  for (const auto& [id, burn] : burning_players) {
    if (id == player_id || burn.owner_id == player_id) ended.push_back(id);
  }
  for (int id : ended) extinguish_player(id);
}

// ------------------------------------------------------------------ lighting

int FireController::_new_cluster() {
  const int id = _next_cluster_id++;
  // The allowance of five belongs to the cluster and not to each fire: five fires from one burst
  // share five spread attempts. Members starts at zero because ignite_block counts each fire in.
  _clusters[id] = _FireCluster{id, FIRE_SPREAD_COUNT, 0};
  return id;
}

// The order of the sides matters, since _surface_anchor takes the first open one and the top is
// listed first. Anchors lie 0.01 outside the voxel: for (10, 20, 30) the top anchor is (10.5,
// 20.5, 29.99).
std::vector<ExposedFace> FireController::_exposed_faces(const EntityCell& block) const {
  const auto [x, y, z] = block;
  const struct {
    int face;
    EntityCell neighbour;
    EntityVec3 anchor;
  } sides[] = {
      {4, {x, y, z - 1}, {x + 0.5, y + 0.5, z - 0.01}}, {0, {x + 1, y, z}, {x + 1.01, y + 0.5, z + 0.5}},
      {1, {x - 1, y, z}, {x - 0.01, y + 0.5, z + 0.5}}, {3, {x, y + 1, z}, {x + 0.5, y + 1.01, z + 0.5}},
      {2, {x, y - 1, z}, {x + 0.5, y - 0.01, z + 0.5}}, {5, {x, y, z + 1}, {x + 0.5, y + 0.5, z + 1.01}},
  };
  std::vector<ExposedFace> out;
  for (const auto& side : sides) {
    if (!solid(side.neighbour)) out.push_back({side.face, side.anchor});
  }
  return out;
}

EntityVec3 FireController::_surface_anchor(const EntityCell& block) const {
  const std::vector<ExposedFace> faces = _exposed_faces(block);
  if (!faces.empty()) return faces.front().anchor;
  // A fully enclosed voxel gets the same point its open top would have.
  return {block[0] + 0.5, block[1] + 0.5, block[2] - 0.01};
}

std::vector<int> FireController::ignite_impact(double x, double y, double z, Player* owner,
                                               std::optional<double> now) {
  std::vector<int> lit;
  // Converting NaN or infinity to int is undefined, so such a burst lights nothing.
  if (owner == nullptr || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return lit;
  const double at = now.value_or(server_.clock.wall());
  // The clamp keeps the conversion within the range of int. A coordinate of 1e9 becomes 1e6, and
  // its cells then fail the layer test.
  const int bx = static_cast<int>(std::floor(std::clamp(x, -1e6, 1e6)));
  const int by = static_cast<int>(std::floor(std::clamp(y, -1e6, 1e6)));
  const int bz = static_cast<int>(std::floor(std::clamp(z, -1e6, 1e6)));
  // Squared reach of three units, 9. A burst centred over a voxel top reaches a corner cell one
  // layer away at 4 + 4 + 1 = 9, which still counts; shifted 0.4 outward on both axes, the far
  // corner in its own layer gives 5.76 + 5.76 = 11.52 and is left out.
  const double reach = (FIRE_INITIAL_SPREAD_RADIUS + 1.0) * (FIRE_INITIAL_SPREAD_RADIUS + 1.0);
  std::vector<std::pair<double, EntityCell>> candidates;
  for (int cx = bx - FIRE_INITIAL_SPREAD_RADIUS; cx <= bx + FIRE_INITIAL_SPREAD_RADIUS; ++cx) {
    for (int cy = by - FIRE_INITIAL_SPREAD_RADIUS; cy <= by + FIRE_INITIAL_SPREAD_RADIUS; ++cy) {
      for (int cz = bz - 1; cz <= bz + 1; ++cz) {
        const EntityCell cell{cx, cy, cz};
        if (!fire_in_layers(cell) || !solid(cell) || !lingering_voxel_exposed(server_, cell)) continue;
        // The vertical term measures to the voxel's top face.
        const double d2 =
            (cx + 0.5 - x) * (cx + 0.5 - x) + (cy + 0.5 - y) * (cy + 0.5 - y) + (cz - z) * (cz - z);
        if (d2 <= reach) candidates.emplace_back(d2, cell);
      }
    }
  }
  // Pairs sort by distance first and by cell second, so equal distances resolve the same way each
  // time.
  std::sort(candidates.begin(), candidates.end());
  const int cluster = _new_cluster();
  // The five nearest candidates are tried, not five successes: if one is already burning, the
  // sixth does not take its place.
  const size_t tries = std::min<size_t>(candidates.size(), FIRE_SPREAD_COUNT);
  for (size_t i = 0; i < tries; ++i) {
    if (const auto id = ignite_block(candidates[i].second, owner, at, cluster, true)) lit.push_back(*id);
  }
  // A cluster is otherwise erased when its last member leaves, so one that never gained a member
  // has to be dropped here.
  if (lit.empty()) _clusters.erase(cluster);
  return lit;
}

std::optional<int> FireController::ignite_block(const EntityCell& block, Player* owner,
                                                std::optional<double> now, std::optional<int> cluster_id,
                                                bool replace_oldest, std::optional<double> lifespan,
                                                bool spread_pending) {
  // One voxel holds at most one fire, since _burning_blocks maps a cell to a single id. This test
  // comes before room is made, so a call refused here does not cost another fire its place.
  if (_burning_blocks.contains(block) || !solid(block) || !server_.entity_registry) return std::nullopt;
  const double at = now.value_or(server_.clock.wall());
  if (block_fires.size() >= static_cast<size_t>(MAX_ACTIVE_BLOCK_FIRES)) {
    if (!replace_oldest) return std::nullopt;
    // The fire that would go out soonest makes room; ties to the lowest id.
    const auto oldest =
        std::min_element(block_fires.begin(), block_fires.end(), [](const auto& a, const auto& b) {
          return std::tie(a.second.expires_at, a.second.entity_id) <
                 std::tie(b.second.expires_at, b.second.entity_id);
        });
    _remove_block_fire(oldest->first);
  }
  int cluster = 0;
  if (!cluster_id) {
    cluster = _new_cluster();
  } else {
    cluster = *cluster_id;
    if (!_clusters.contains(cluster)) {
      if (!replace_oldest) return std::nullopt;
      // The eviction above may have removed the last member of this very cluster, and with it the
      // cluster. A burst may then open it again with a full allowance; spreading and falling fires
      // pass replace_oldest as false and are refused instead.
      _clusters[cluster] = _FireCluster{cluster, FIRE_SPREAD_COUNT, 0};
    }
  }
  // A given lifespan of 0.02 becomes 0.05, and none at all means the full 4 seconds.
  const double life = lifespan ? std::max(FIRE_MIN_LIFESPAN, *lifespan) : FIRE_MAX_LIFESPAN;
  const EntityVec3 anchor = _surface_anchor(block);
  EntityPlacement placement;
  placement.state = protocol::internal_team_to_wire(owner != nullptr ? owner->team : FIRE_NEUTRAL_TEAM);
  placement.kind = "blockfire";
  placement.player_id = owner != nullptr ? owner->id : 0;
  placement.fuse = life;
  placement.face = ENTITY_FACE_UP;
  MapEntity& entity = server_.entity_registry->place(BLOCKFIRE_ENTITY_TYPE, anchor[0], anchor[1], anchor[2],
                                                     std::move(placement));
  server_.broadcast_create_entity(entity);
  _BlockFire fire;
  fire.entity_id = entity.entity_id;
  fire.block = block;
  // The record marks a missing owner with -1, while the placement above uses 0.
  fire.owner_id = owner != nullptr ? owner->id : -1;
  fire.expires_at = at + life;
  // Players are checked on the first update, whereas terrain damage waits 0.4 seconds and the
  // spread attempt 0.5.
  fire.next_character_damage = at;
  fire.next_block_damage = at + FIRE_BLOCK_DAMAGE_TIMER;
  fire.next_spread = at + FIRE_SPREAD_TIMER;
  fire.cluster_id = cluster;
  fire.spread_pending = spread_pending;
  block_fires.insert_or_assign(fire.entity_id, fire);
  // Balanced by the decrement in _remove_block_fire, which frees the cluster when the count
  // reaches zero.
  ++_clusters[cluster].members;
  _burning_blocks[block] = fire.entity_id;
  return fire.entity_id;
}

// ------------------------------------------------------------------ burning players

bool FireController::_friendly_protected(const Player& player, int owner_id) const {
  // The order decides the special cases: owners burn in their own fire even with friendly fire
  // off, and an owner who has left protects nobody because their team can no longer be looked up.
  if (player.id == owner_id) return false;
  if (server_.config.friendly_fire) return false;
  const Player* owner = player_by_id(owner_id);
  return owner != nullptr && owner->team == player.team;
}

void FireController::ignite_player(Player& player, int owner_id, std::optional<double> now) {
  if (!player.alive || !player.spawned || _friendly_protected(player, owner_id)) return;
  const double at = now.value_or(server_.clock.wall());
  auto found = burning_players.find(player.id);
  if (found == burning_players.end()) {
    // The first damage comes 0.3 seconds after ignition, not at once.
    burning_players.insert(
        {player.id, _BurningPlayer{owner_id, at + FIRE_CHARACTER_DURATION, at + FIRE_CHARACTER_TIMER, 0.0}});
  } else {
    // The latest igniter takes the credit.
    _BurningPlayer& burn = found.value();
    burn.owner_id = owner_id;
    // The damage timer and the carried fraction stay untouched. A nearby fire lights the player
    // again every 0.3 seconds or so, and restarting the timer each time could put the damage off
    // for as long as they stand there.
    burn.expires_at = std::max(burn.expires_at, at + FIRE_CHARACTER_DURATION);
  }
  player.on_fire = true;
}

// Works without a burn record as well, and clears the flag if the player is still present.
void FireController::extinguish_player(int player_id) {
  burning_players.erase(player_id);
  if (Player* player = player_by_id(player_id)) player->on_fire = false;
}

// ------------------------------------------------------------------ tick

void FireController::update(std::optional<double> now) {
  if (block_fires.empty() && burning_players.empty()) return;
  const double at = now.value_or(server_.clock.wall());
  _update_block_fires(at);
  _update_burning_players(at);
}

void FireController::_update_block_fires(double now) {
  // Works on a copy of the ids because fires come and go during the pass. One lit now gets its
  // first turn in the next update, and one removed meanwhile is skipped by the lookup in
  // update_one_fire.
  std::vector<int> ids;
  ids.reserve(block_fires.size());
  for (const auto& [id, fire] : block_fires) ids.push_back(id);
  const double monotonic = server_.clock.monotonic();
  for (int id : ids) failures_.guard(monotonic, id, [&] { update_one_fire(id, now); });
}

void FireController::update_one_fire(int entity_id, double now) {
  const auto found = block_fires.find(entity_id);
  if (found == block_fires.end()) return;
  // A copy, because the calls below can change the table and invalidate iterators. New timer
  // values therefore have to be written to block_fires, not to this copy.
  _BlockFire fire = found->second;
  Player* owner = player_by_id(fire.owner_id);
  if (now >= fire.expires_at) {
    _remove_block_fire(entity_id);
    return;
  }
  if (!solid(fire.block)) {
    // Dropping comes before removal: if this is the last fire of its cluster, removing it first
    // would erase the cluster, and ignite_block would then refuse the dropped fire.
    _drop_fire(fire, owner, now);
    _remove_block_fire(entity_id);
    return;
  }
  if (MapEntity* entity = server_.entity_registry ? server_.entity_registry->get(entity_id) : nullptr)
    entity->fuse = std::max(0.0, fire.expires_at - now);
  if (now >= fire.next_character_damage) {
    // Counted from now and not from the old deadline, so a late tick does not cause several checks
    // in a row. Burning players work the other way and catch up.
    block_fires[entity_id].next_character_damage = now + FIRE_CHARACTER_TIMER;
    const double ex = fire.block[0] + 0.5, ey = fire.block[1] + 0.5, ez = fire.block[2] + 0.5;
    std::vector<std::shared_ptr<Player>> players;
    for (const auto& [id, player] : server_.players) {
      if (player && player->alive && player->spawned) players.push_back(player);
    }
    for (const std::shared_ptr<Player>& player : players) {
      // The player's z is the eye and the feet lie at a larger z. The voxel centre is clamped to
      // that span: with the eye at 20, the feet at 22.25 and a fire centre at 23.5, the vertical
      // gap is 1.25, so at a horizontal distance of 2 the sum is 4 + 1.5625, within the limit of
      // 9.
      const double top = player->z;
      const double feet = top + _contact_offset(*player);
      const double nearest_z = std::min(std::max(ez, top), feet);
      const double d2 = (player->x - ex) * (player->x - ex) + (player->y - ey) * (player->y - ey) +
                        (nearest_z - ez) * (nearest_z - ez);
      if (d2 <= FIRE_CHARACTER_RANGE * FIRE_CHARACTER_RANGE) ignite_player(*player, fire.owner_id, now);
    }
  }
  if (now >= fire.next_block_damage) {
    block_fires[entity_id].next_block_damage = now + FIRE_BLOCK_DAMAGE_TIMER;
    // Terrain damage needs an owner to credit; without one the timer still advances but the voxel
    // is left intact.
    if (owner != nullptr) {
      get_combat_system(server_)._apply_block_damage(owner,
                                                     CombatCell{fire.block[0], fire.block[1], fire.block[2]},
                                                     FIRE_BLOCK_DAMAGE, BLOCKFIRE_TERRAIN_DAMAGE, entity_id);
    }
  }
  // Looked up again because the damage calls above may have removed this fire or moved the table's
  // storage.
  auto record = block_fires.find(entity_id);
  if (record == block_fires.end() || !record->second.spread_pending || now < record->second.next_spread)
    return;
  const auto cluster = _clusters.find(record->second.cluster_id);
  if (cluster == _clusters.end() || cluster->second.spreads_left <= 0) return;
  // The attempt is spent whatever it lights.
  record.value().spread_pending = false;
  --cluster->second.spreads_left;
  if (owner != nullptr) _spread_one(record->second, owner, now);
}

void FireController::_drop_fire(const _BlockFire& fire, Player* owner, double now) {
  if (owner == nullptr) return;
  const EntityCell below{fire.block[0], fire.block[1], fire.block[2] + FIRE_FALLING_CELLS};
  // The fire falls a single layer: if the voxel at z 40 is gone, the one at 41 must be solid, or
  // the fire simply ends.
  if (below[2] > LINGERING_MAX_DAMAGEABLE_Z || !solid(below)) return;
  // The dropped fire inherits the time left and the cluster but gets no spread attempt, so falling
  // does not prolong a fire or give it another spread.
  ignite_block(below, owner, now, fire.cluster_id, false, std::max(FIRE_MIN_LIFESPAN, fire.expires_at - now),
               false);
}

void FireController::_spread_one(const _BlockFire& fire, Player* owner, double now) {
  std::vector<EntityCell> candidates;
  for (int dx = -FIRE_SPREAD_CELLS; dx <= FIRE_SPREAD_CELLS; ++dx) {
    for (int dy = -FIRE_SPREAD_CELLS; dy <= FIRE_SPREAD_CELLS; ++dy) {
      // Keeps a disc in the fire's own layer: offsets such as (2, 0) and (1, 1) pass, (2, 1) gives
      // 5 and fails, which leaves 12 cells around the centre.
      if ((dx == 0 && dy == 0) || dx * dx + dy * dy > FIRE_SPREAD_CELLS * FIRE_SPREAD_CELLS) continue;
      const EntityCell cell{fire.block[0] + dx, fire.block[1] + dy, fire.block[2]};
      if (_burning_blocks.contains(cell) || !solid(cell) || !lingering_voxel_exposed(server_, cell)) continue;
      candidates.push_back(cell);
    }
  }
  // The candidate test comes first, so an attempt with nowhere to go uses no random number. This
  // matters when the draws are scripted.
  if (candidates.empty() || draw() > FIRE_MAX_RANDOM_CHANCE) return;
  // With four candidates a draw of 0.6 gives floor(2.4), index 2. The cap keeps a draw of exactly
  // 1.0 from indexing past the end.
  const size_t pick =
      std::min(candidates.size() - 1,
               static_cast<size_t>(std::floor(draw() * static_cast<double>(candidates.size()))));
  // The cluster id is copied for the call before the insert can move the storage that fire refers
  // to, so fire must not be read after this line.
  ignite_block(candidates[pick], owner, now, fire.cluster_id, false, std::nullopt, true);
}

void FireController::_update_burning_players(double now) {
  std::vector<int> ids;
  ids.reserve(burning_players.size());
  for (const auto& [id, burn] : burning_players) ids.push_back(id);
  const double monotonic = server_.clock.monotonic();
  for (int id : ids) failures_.guard(monotonic, id, [&] { burn_one_player(id, now); });
}

void FireController::burn_one_player(int player_id, double now) {
  const auto found = burning_players.find(player_id);
  if (found == burning_players.end()) return;
  Player* player = player_by_id(player_id);
  // The end conditions are tested before any damage, so steps still due when the deadline has
  // passed are dropped. Wading puts the fire out at once.
  if (player == nullptr || !player->alive || !player->spawned || player->wade ||
      now >= found->second.expires_at) {
    extinguish_player(player_id);
    return;
  }
  // A late tick catches up every due step at once.
  while (player->alive) {
    // Found anew each round, since the damage below may end the burn or alter its record.
    auto burn = burning_players.find(player_id);
    if (burn == burning_players.end() || now < burn->second.next_damage) return;
    _BurningPlayer& state = burn.value();
    // Advances from the due time, not from now: with a step due at 10.3 and a tick at 10.95, the
    // steps at 10.3, 10.6 and 10.9 all run.
    state.next_damage += FIRE_CHARACTER_TIMER;
    // Damage is dealt in whole points and the rest is carried, so steps of 2.5 come out as 2, 3,
    // 2, 3. The record is fully updated before damage() runs.
    state.fractional_damage += FIRE_CHARACTER_DAMAGE;
    const double whole = std::floor(state.fractional_damage);
    state.fractional_damage -= whole;
    if (whole != 0.0)
      player->damage(whole, player_by_id(state.owner_id), BLOCKFIRE_BURN_KILL, BURN_HP_DAMAGE_TYPE);
  }
}

void FireController::_remove_block_fire(int entity_id) {
  const auto found = block_fires.find(entity_id);
  if (found == block_fires.end()) return;
  // Copied before the erase, which invalidates the iterator.
  const _BlockFire fire = found->second;
  block_fires.erase(found);
  const auto mark = _burning_blocks.find(fire.block);
  // The mark is cleared only if it still names this fire, so a newer fire on the same voxel would
  // keep its own.
  if (mark != _burning_blocks.end() && mark->second == entity_id) _burning_blocks.erase(mark);
  const auto cluster = _clusters.find(fire.cluster_id);
  if (cluster != _clusters.end() && --cluster->second.members <= 0) _clusters.erase(cluster);
  if (server_.entity_registry) {
    // Clients are told only if the registry still held the entity.
    if (const std::shared_ptr<MapEntity> entity = server_.entity_registry->remove(entity_id)) {
      entity->alive = false;
      server_.broadcast_destroy_entity(entity_id);
    }
  }
}

}  // namespace tf
