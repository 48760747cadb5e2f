/*
 * Coats solid, exposed voxels round a burst point with goo patches and steps them until they
 * expire. splash chooses the voxels and coat_block makes each patch, recording it in goo by entity
 * id and in _goo_blocks by cell; _remove undoes both records and the entity, so the two tables
 * must change together. update steps the patches before the contacts, so players are tested
 * against goo that has already expired, moved down or vanished in that tick. Contact damage keeps
 * its schedule and fractions in contacts, and the touching_goo flag is cleared when that record
 * ends.
 */
#include "entities/chemical_goo.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "entities/molotov_fire.h"
#include "gamedata/constants.h"
#include "player/player.h"
#include "projectiles/projectile_specs.h"
#include "protocol/teams.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Lower bound for a lifespan handed to coat_block, so a patch made with almost no time left still
// expires after the moment it was made.
constexpr double GOO_MIN_LIFESPAN = 0.05;
constexpr double GOO_HULL_HALF_WIDTH = 0.45;  // _HULL_HALF_WIDTH
constexpr double GOO_HEAD_ABOVE_EYE = 0.5;    // _HEAD_ABOVE_EYE
constexpr double GOO_CONTACT_MARGIN = 0.1;    // _CONTACT_MARGIN
constexpr int GOO_NEUTRAL_TEAM = 1;

double goo_tuning(const char* name, double fallback) {
  return constants().get_float_or(name, fallback);
}

// Clamping comes first because casting a double outside the int range is undefined. Floor, not
// truncation, puts -0.5 in cell -1 instead of cell 0.
int goo_floor(double value) {
  return static_cast<int>(std::floor(std::clamp(value, -1e6, 1e6)));
}

}  // namespace

int goo_radius() {
  return static_cast<int>(std::lround(goo_tuning("CHEMICALBOMB_EXPLOSION_RADIUS", 3.0)));
}
double goo_lifespan() {
  return goo_tuning("BLOCKFIRE_MAX_LIFESPAN", 4.0);
}
double goo_block_damage() {
  return goo_tuning("BLOCKFIRE_BLOCK_DAMAGE", 0.7);
}
double goo_block_interval() {
  return goo_tuning("BLOCKFIRE_BLOCK_DAMAGE_TIMER", 0.4);
}
double goo_character_damage() {
  return goo_tuning("BLOCKFIRE_CHARACTER_DAMAGE", 2.5);
}
double goo_character_interval() {
  return goo_tuning("BLOCKFIRE_CHARACTER_DAMAGE_TIMER", 0.3);
}

Player* ChemicalGooController::player_by_id(int player_id) const {
  const auto found = server_.players.find(player_id);
  return found == server_.players.end() ? nullptr : found->second.get();
}

// Without a world manager nothing counts as solid, so no voxel can be coated and live patches are
// dropped at their next step.
bool ChemicalGooController::solid(const EntityCell& cell) const {
  return server_.world_manager && server_.world_manager->get_solid(cell[0], cell[1], cell[2]);
}

// ------------------------------------------------------------------ life cycle

void ChemicalGooController::clear() {
  // The flags are reset here because the contact records are dropped in bulk, without
  // _stop_contact. Only the tables are emptied: unlike _remove, this neither touches the registry
  // nor sends a destroy.
  for (const auto& [id, player] : server_.players) {
    if (player) player->touching_goo = false;
  }
  goo.clear();
  _goo_blocks.clear();
  contacts.clear();
}

void ChemicalGooController::forget_player(int player_id) {
  // Ids are gathered first because _remove erases from the map being walked.
  std::vector<int> owned;
  for (const auto& [id, patch] : goo) {
    if (patch.owner_id == player_id) owned.push_back(id);
  }
  for (int id : owned) _remove(id);
  // Ends the player's own contact and those of others that credit him. Someone still standing in
  // another thrower's goo gets a new contact at the next update.
  std::vector<int> ended;
  for (const auto& [id, contact] : contacts) {
    if (id == player_id || contact.owner_id == player_id) ended.push_back(id);
  }
  for (int id : ended) _stop_contact(id);
}

// ------------------------------------------------------------------ coating

bool ChemicalGooController::_exposed(const EntityCell& block) const {
  return lingering_voxel_exposed(server_, block);
}

// Returns a point 0.01 outside the first open face, trying the top first, since z grows downward.
// Block (10, 20, 30) with air above gives (10.5, 20.5, 29.99). If all six neighbours are solid,
// the top point is used anyway.
EntityVec3 ChemicalGooController::_anchor(const EntityCell& block) const {
  const auto [x, y, z] = block;
  const struct {
    EntityCell neighbour;
    EntityVec3 point;
  } sides[] = {
      {{x, y, z - 1}, {x + 0.5, y + 0.5, z - 0.01}}, {{x + 1, y, z}, {x + 1.01, y + 0.5, z + 0.5}},
      {{x - 1, y, z}, {x - 0.01, y + 0.5, z + 0.5}}, {{x, y + 1, z}, {x + 0.5, y + 1.01, z + 0.5}},
      {{x, y - 1, z}, {x + 0.5, y - 0.01, z + 0.5}}, {{x, y, z + 1}, {x + 0.5, y + 0.5, z + 1.01}},
  };
  for (const auto& side : sides) {
    if (!solid(side.neighbour)) return side.point;
  }
  return sides[0].point;
}

std::vector<int> ChemicalGooController::splash(double x, double y, double z, Player* owner,
                                               std::optional<double> now) {
  std::vector<int> made;
  // Non-finite input must stop here: a NaN would pass through the clamp in goo_floor and reach the
  // integer cast.
  if (owner == nullptr || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return made;
  const double at = now.value_or(server_.clock.wall());
  const int cx = goo_floor(x), cy = goo_floor(y), cz = goo_floor(z);
  std::vector<std::pair<double, EntityCell>> candidates;
  for (const ProjectileCell& offset : radius_damage_offsets(goo_radius())) {
    const EntityCell cell{cx + offset[0], cy + offset[1], cz + offset[2]};
    if (cell[0] < 0 || cell[0] >= 512 || cell[1] < 0 || cell[1] >= 512 || cell[2] < 0 ||
        cell[2] > LINGERING_MAX_DAMAGEABLE_Z)
      continue;
    // Voxels already coated are passed over, so a second bomb on the same spot spreads to fresh
    // voxels and does not renew the old patches.
    if (_goo_blocks.contains(cell) || !solid(cell) || !_exposed(cell)) continue;
    // Measured from the voxel's centre. The squared distance orders the candidates just as well,
    // and equal distances fall back to comparing the cells.
    const double dx = cell[0] + 0.5 - x, dy = cell[1] + 0.5 - y, dz = cell[2] + 0.5 - z;
    candidates.emplace_back(dx * dx + dy * dy + dz * dz, cell);
  }
  // The nearest voxels win; the order is total, so a burst point always coats the same ones.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [d2, cell] : candidates) {
    // The limit counts patches made, not candidates tried, so a voxel that coat_block refuses uses
    // up no share.
    if (made.size() >= static_cast<size_t>(MAX_GOO_PER_BOMB)) break;
    if (const auto id = coat_block(cell, owner, at)) made.push_back(*id);
  }
  return made;
}

std::optional<int> ChemicalGooController::coat_block(const EntityCell& block, Player* owner,
                                                     std::optional<double> now,
                                                     std::optional<double> lifespan) {
  // Exposure is not tested here, only in splash, so goo that follows a column down may coat an
  // enclosed voxel. One patch per voxel is the rule that lets _goo_blocks map a cell to a single
  // id.
  if (_goo_blocks.contains(block) || !solid(block) || !server_.entity_registry) return std::nullopt;
  const double at = now.value_or(server_.clock.wall());
  // Four full bombs reach the cap, as 4 times 48 is 192; after that each new patch costs an old
  // one.
  if (goo.size() >= static_cast<size_t>(MAX_ACTIVE_GOO)) {
    // The patch that would dissolve away soonest makes room; ties to the lowest id.
    const auto oldest = std::min_element(goo.begin(), goo.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.expires_at, a.second.entity_id) <
             std::tie(b.second.expires_at, b.second.entity_id);
    });
    // _remove takes the id by value, so it may erase the very element this key belongs to.
    _remove(oldest->first);
  }
  const double life = lifespan ? std::max(GOO_MIN_LIFESPAN, *lifespan) : goo_lifespan();
  const EntityVec3 anchor = _anchor(block);
  EntityPlacement placement;
  placement.state = protocol::internal_team_to_wire(owner != nullptr ? owner->team : GOO_NEUTRAL_TEAM);
  placement.kind = "blockgoo";
  // An ownerless patch shows player 0 on the entity but keeps -1 in its own record, which is what
  // the owner lookups use.
  placement.player_id = owner != nullptr ? owner->id : 0;
  placement.fuse = life;
  placement.face = ENTITY_FACE_UP;
  MapEntity& entity =
      server_.entity_registry->place(GOO_ENTITY_TYPE, anchor[0], anchor[1], anchor[2], std::move(placement));
  server_.broadcast_create_entity(entity);
  // The first block damage falls one interval after the coating. With the fallback tuning, a patch
  // made at 100.0 bites from 100.4 and is gone at 104.0.
  _Goo patch{entity.entity_id, block, owner != nullptr ? owner->id : -1, at + life,
             at + goo_block_interval()};
  goo.insert_or_assign(patch.entity_id, patch);
  _goo_blocks[block] = patch.entity_id;
  return patch.entity_id;
}

// ------------------------------------------------------------------ tick

void ChemicalGooController::update(std::optional<double> now) {
  // Contacts must still be stepped when no goo is left, or the last touching_goo flags would never
  // be cleared.
  if (goo.empty() && contacts.empty()) return;
  const double at = now.value_or(server_.clock.wall());
  _update_goo(at);
  _update_contacts(at);
}

void ChemicalGooController::_update_goo(double now) {
  // Steps erase and insert patches, so the ids are copied beforehand. A patch made during this
  // pass waits for the next update.
  std::vector<int> ids;
  ids.reserve(goo.size());
  for (const auto& [id, patch] : goo) ids.push_back(id);
  const double monotonic = server_.clock.monotonic();
  for (int id : ids) failures_.guard(monotonic, id, [&] { update_one_patch(id, now); });
}

void ChemicalGooController::update_one_patch(int entity_id, double now) {
  auto found = goo.find(entity_id);
  if (found == goo.end()) return;
  // Copied by value because _remove destroys the record while its block and expiry are still
  // needed below.
  const _Goo patch = found->second;
  Player* owner = player_by_id(patch.owner_id);
  // Expiry is tested before solidity, so goo whose time is up does not move down, and the
  // remaining time passed on below is positive.
  if (now >= patch.expires_at) {
    _remove(entity_id);
    return;
  }
  if (!solid(patch.block)) {
    // Removing first frees a slot, so at the cap the move down does not push out another patch.
    _remove(entity_id);
    // The goo follows a dissolving column down until its time runs out.
    const EntityCell below{patch.block[0], patch.block[1], patch.block[2] + 1};
    // The new patch inherits the time left: one expiring at 104.0 whose voxel goes at 101.5
    // continues for 2.5 seconds. It ends here if the owner is gone, or if the voxel below is not
    // solid or is already coated.
    if (owner != nullptr && below[2] <= LINGERING_MAX_DAMAGEABLE_Z)
      coat_block(below, owner, now, patch.expires_at - now);
    return;
  }
  if (MapEntity* entity = server_.entity_registry ? server_.entity_registry->get(entity_id) : nullptr)
    entity->fuse = std::max(0.0, patch.expires_at - now);
  if (now < patch.next_block_damage) return;
  // Counted from now, so a late tick delays later damage and never deals several steps at once. It
  // is written before the damage call, after which the iterator is not used again.
  found.value().next_block_damage = now + goo_block_interval();
  // Without a present owner the patch stays and can still touch players, but its voxel takes no
  // damage.
  if (owner != nullptr) {
    get_combat_system(server_)._apply_block_damage(
        owner, CombatCell{patch.block[0], patch.block[1], patch.block[2]}, goo_block_damage(),
        CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE, entity_id);
  }
}

std::optional<int> ChemicalGooController::touching_owner(const Player& player) const {
  if (goo.empty()) return std::nullopt;
  // Tests the cells the body's box overlaps, widened by the margin. The reach is 0.55, so x = 10.5
  // covers cells 9 to 11. Since z grows downward, an eye at 40.2 and feet at 42.0 cover 39 to 42,
  // which includes the voxel stood on.
  const double reach = GOO_HULL_HALF_WIDTH + GOO_CONTACT_MARGIN;
  const double feet = player.z + _contact_offset(player);
  const int x0 = goo_floor(player.x - reach), x1 = goo_floor(player.x + reach);
  const int y0 = goo_floor(player.y - reach), y1 = goo_floor(player.y + reach);
  const int z0 = goo_floor(player.z - GOO_HEAD_ABOVE_EYE), z1 = goo_floor(feet + GOO_CONTACT_MARGIN);
  for (int x = x0; x <= x1; ++x) {
    for (int y = y0; y <= y1; ++y) {
      for (int z = z0; z <= z1; ++z) {
        const auto mark = _goo_blocks.find(EntityCell{x, y, z});
        if (mark == _goo_blocks.end()) continue;
        const auto patch = goo.find(mark->second);
        // The first match settles it, so touching several patches hurts no more than touching one.
        if (patch != goo.end()) return patch->second.owner_id;
      }
    }
  }
  return std::nullopt;
}

bool ChemicalGooController::_friendly_protected(const Player& player, int owner_id) const {
  // A thrower is hurt by his own goo.
  if (player.id == owner_id || server_.config.friendly_fire) return false;
  // With the owner gone there is no team to compare, so nobody is protected from that goo.
  const Player* owner = player_by_id(owner_id);
  return owner != nullptr && owner->team == player.team;
}

void ChemicalGooController::_update_contacts(double now) {
  std::vector<int> ids;
  ids.reserve(server_.players.size());
  for (const auto& [id, player] : server_.players) {
    if (player) ids.push_back(id);
  }
  const double monotonic = server_.clock.monotonic();
  for (int id : ids) failures_.guard(monotonic, id, [&] { update_one_contact(id, now); });
}

void ChemicalGooController::update_one_contact(int player_id, double now) {
  Player* player = player_by_id(player_id);
  if (player == nullptr) return;
  std::optional<int> owner_id;
  // Dead, unspawned, untouched and protected players all end up without an owner id and so lose
  // their contact in one place.
  if (player->alive && player->spawned) owner_id = touching_owner(*player);
  if (owner_id && _friendly_protected(*player, *owner_id)) owner_id.reset();
  if (!owner_id) {
    _stop_contact(player_id);
    return;
  }
  auto found = contacts.find(player_id);
  // A new contact is due at once, so the first damage lands on the tick of first touch.
  if (found == contacts.end()) found = contacts.insert({player_id, _GooContact{*owner_id, now, 0.0}}).first;
  found.value().owner_id = *owner_id;
  player->touching_goo = true;
  // Catches up on missed intervals after a late tick. With 2.5 damage per step, the first step
  // deals 2 and keeps 0.5, and the second deals 3. The contact is looked up afresh each round
  // because the damage call may have ended it.
  while (player->alive) {
    auto contact = contacts.find(player_id);
    if (contact == contacts.end() || now < contact->second.next_damage) break;
    _GooContact& state = contact.value();
    // Schedule and fraction are stored before the damage call, since the reference might not
    // outlive it.
    state.next_damage += goo_character_interval();
    state.fractional_damage += goo_character_damage();
    const double whole = std::floor(state.fractional_damage);
    state.fractional_damage -= whole;
    if (whole != 0.0) player->damage(whole, player_by_id(state.owner_id), GOO_DEATH_KILL, GOO_HP_DAMAGE_TYPE);
  }
  if (!player->alive) _stop_contact(player_id);
}

void ChemicalGooController::_stop_contact(int player_id) {
  // The flag follows the contact record; players never in goo keep theirs untouched.
  if (contacts.erase(player_id) == 0) return;
  if (Player* player = player_by_id(player_id)) player->touching_goo = false;
}

void ChemicalGooController::_remove(int entity_id) {
  const auto found = goo.find(entity_id);
  if (found == goo.end()) return;
  const _Goo patch = found->second;
  goo.erase(found);
  const auto mark = _goo_blocks.find(patch.block);
  // The cell's mark is erased only if it still names this patch, so a newer patch there keeps its
  // entry.
  if (mark != _goo_blocks.end() && mark->second == entity_id) _goo_blocks.erase(mark);
  if (server_.entity_registry) {
    // The destroy goes out only if the registry still held the entity. Clearing alive tells any
    // other holder of the shared pointer that it is gone.
    if (const std::shared_ptr<MapEntity> entity = server_.entity_registry->remove(entity_id)) {
      entity->alive = false;
      server_.broadcast_destroy_entity(entity_id);
    }
  }
}

}  // namespace tf
