/*
 * Runs placed explosives, radar stations and death graves from their first tick to their removal.
 * Deadlines start at an entity's first tick, not at its construction. Burnt fuses, enemies near a
 * mine, remote triggers and lost support lead to detonate_deployable, which marks the entity dead,
 * applies one blast and then unregisters it; a radar station, or a remote charge destroyed by
 * damage, goes without a blast. Players hold the ids of their charges and station, so code that
 * removes one must keep those ids in step with the registry.
 */
#include "entities/deployables.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "combat/conduct.h"
#include "core/server.h"
#include "entities/mounted_gun.h"
#include "entities/rocket_turret.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "projectiles/blast.h"
#include "protocol/teams.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& deployable_log() {
  return get_logger("Tumbleforge");
}

double deployable_constant(std::string_view name, double fallback) {
  return constants().get_float_or(name, fallback);
}

// The server's player of that id, if the roster still holds one.
std::shared_ptr<Player> deployable_roster_player(const TumbleforgeServer& server, int player_id) {
  const auto found = server.players.find(player_id);
  return found == server.players.end() ? nullptr : found->second;
}

}  // namespace

// ------------------------------------------------------------------ shared detonation

EntityVec3 ExplosiveDeployable::get_explosion_center(const MapEntity& entity) const {
  return {entity.x, entity.y, entity.z};
}

// Remembers who set the explosive off, to be named as the blast's instigator in place of its
// thrower. Call it before detonate_deployable, which reads triggered_by; a null source leaves the
// earlier value alone.
void ExplosiveDeployable::note_trigger(const EntityContext& ctx, Player* source) {
  if (source == nullptr || ctx.server == nullptr) return;
  // Only a player still in the roster can be held to a blast.
  const std::shared_ptr<Player> entry = deployable_roster_player(*ctx.server, source->id);
  // Pointers are compared, not just ids, so a Player object no longer in the roster is not
  // recorded even when its id is in use again.
  if (entry.get() == source) triggered_by = entry;
}

// Copies the behavior's settings into one blast request. Unset ones fall back to forced
// destruction, a radius of 16.0 and no knockback; a value set to 0.0 or false is kept. The thrower
// is null once that player has left the roster.
void apply_deployable_blast(const ExplosiveDeployable& behavior, const MapEntity& entity, TumbleforgeServer& server,
                            Player* thrower, const EntityVec3& centre) {
  BlastRequest blast;
  blast.centre = centre;
  blast.damage = behavior.damage;
  blast.block_damage = behavior.block_damage;
  blast.kill_type = behavior.kill_type;
  blast.thrower = thrower;
  blast.crater_radius = behavior.crater_radius;
  blast.force_destroy = behavior.force_destroy.value_or(true);
  blast.blast_radius = behavior.blast_radius.value_or(16.0);
  blast.knockback_min = behavior.knockback_min.value_or(0.0);
  blast.knockback_max = behavior.knockback_max.value_or(0.0);
  blast.native_damage_type = behavior.damage_type;
  blast.causer_entity_id = entity.entity_id;
  blast.ignore_player_los = behavior.ignore_player_los;
  server._apply_blast(blast);
}

// Blasts and removes the entity once; a call on a dead one does nothing. Without a server there is
// no blast, but ctx.destroy still runs. Afterwards the entity is out of the registry, so a caller
// must not go on using it unless it holds its own reference.
void detonate_deployable(ExplosiveDeployable& behavior, MapEntity& entity, const EntityContext& ctx) {
  if (!entity.alive) return;
  TumbleforgeServer* server = ctx.server;
  const std::shared_ptr<Player> thrower =
      server != nullptr ? deployable_roster_player(*server, behavior.thrower_id) : nullptr;
  // Dead before the blast: the blast cannot reach it again, nor can a chain reaction.
  entity.alive = false;
  // Read before the blast, so the removal below does not depend on the entity object still
  // existing.
  const int entity_id = entity.entity_id;
  std::exception_ptr failure;
  if (server != nullptr) {
    try {
      const EntityVec3 centre = behavior.get_explosion_center(entity);
      std::shared_ptr<Player> trigger = behavior.triggered_by.lock();
      // A trigger who has left, or whose id now belongs to another Player object, no longer
      // counts; the instigator is then the thrower, who can be null too.
      if (trigger && deployable_roster_player(*server, trigger->id) != trigger) trigger.reset();
      const conduct::BlastInstigatorScope scope(server, trigger ? trigger.get() : thrower.get());
      apply_deployable_blast(behavior, entity, *server, thrower.get(), centre);
    } catch (...) {
      // The exception is held back until the entity has been destroyed and unregistered, as a dead
      // entity would otherwise stay in the registry. It is then rethrown to the caller.
      failure = std::current_exception();
    }
  }
  // The destruction follows the blast's packets, which name this entity as their causer.
  if (ctx.destroy) ctx.destroy(entity_id);
  if (server != nullptr && server->entity_registry) server->entity_registry->remove(entity_id);
  if (failure) std::rethrow_exception(failure);
}

// ------------------------------------------------------------------ grave

namespace {

// A fuse lit at the first tick; the charge goes off once it has burnt down.
void burn_deployable_fuse(ExplosiveDeployable& behavior, std::optional<double>& detonate_at, double fuse,
                          MapEntity& entity, const EntityContext& ctx) {
  // With a fuse of 5 s and a first tick at 100.0 the deadline is 105.0, and the first tick at or
  // after it detonates. Even a zero fuse waits for the second tick, since the first only sets the
  // deadline.
  if (!detonate_at) {
    detonate_at = ctx.now + fuse;
    return;
  }
  if (ctx.now >= *detonate_at) detonate_deployable(behavior, entity, ctx);
}

}  // namespace

GraveBehavior::GraveBehavior(int thrower, double fuse_seconds, double damage_amount, double block_amount,
                             double radius, int kill, std::optional<EntityVec3> centre)
    : fuse(fuse_seconds), explosion_center(centre) {
  thrower_id = thrower;
  damage = damage_amount;
  block_damage = block_amount;
  blast_radius = radius;
  kill_type = kill;
  crater_radius = 1;
  // Set to false explicitly, because an unset value would become true in the blast request.
  force_destroy = false;
  knockback_min = deployable_constant("GRAVE_EXPLOSION_KNOCKBACK_MIN", 0.5);
  knockback_max = deployable_constant("GRAVE_EXPLOSION_KNOCKBACK_MAX", 1.0);
}

void GraveBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  burn_deployable_fuse(*this, _detonate_at, fuse, entity, ctx);
}

EntityVec3 GraveBehavior::get_explosion_center(const MapEntity& entity) const {
  // The centre given at construction wins, so the blast can sit at the surface while the entity
  // stands at the player's position.
  return explosion_center.value_or(EntityVec3{entity.x, entity.y, entity.z});
}

// ------------------------------------------------------------------ dynamite

TimedExplosiveBehavior::TimedExplosiveBehavior(int thrower, double fuse_seconds, double damage_amount,
                                               double block_amount, int crater, int kill, double radius, bool force,
                                               std::optional<double> push_min, std::optional<double> push_max,
                                               std::optional<double> initial_health)
    : DamageableEntityBehavior(initial_health.value_or(deployable_constant("DYNAMITE_HEALTH", 1.0))),
      fuse(fuse_seconds) {
  hit_radius = DYNAMITE_HIT_RADIUS;
  thrower_id = thrower;
  damage = damage_amount;
  block_damage = block_amount;
  crater_radius = crater;
  kill_type = kill;
  blast_radius = radius;
  force_destroy = force;
  knockback_min = push_min.value_or(deployable_constant("DYNAMITE_EXPLOSION_KNOCKBACK_MIN", 0.1));
  knockback_max = push_max.value_or(deployable_constant("DYNAMITE_EXPLOSION_KNOCKBACK_MAX", 0.15));
  damage_type = DYNAMITE_DAMAGE;
}

void TimedExplosiveBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  burn_deployable_fuse(*this, _detonate_at, fuse, entity, ctx);
}

EntityVec3 TimedExplosiveBehavior::get_explosion_center(const MapEntity& entity) const {
  return attached_face_center(entity);
}

EntityVec3 TimedExplosiveBehavior::get_hit_center(const MapEntity& entity) const {
  return attached_face_center(entity);
}

// Destroying dynamite sets it off at once, whatever its fuse has left. The source must be noted
// first, because the detonation looks up the instigator.
void TimedExplosiveBehavior::on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) {
  note_trigger(ctx, source);
  detonate_deployable(*this, entity, ctx);
}

void TimedExplosiveBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  detonate_deployable(*this, entity, ctx);
}

// ------------------------------------------------------------------ landmine

ProximityMineBehavior::ProximityMineBehavior(int thrower, int owner_team, double damage_amount, double block_amount,
                                             int crater, int kill, double trigger, double arming, double radius,
                                             bool force, double layers, std::optional<double> push_min,
                                             std::optional<double> push_max, std::optional<double> initial_health,
                                             std::optional<double> offset, std::optional<int> terrain_type)
    : DamageableEntityBehavior(initial_health.value_or(deployable_constant("LANDMINE_HEALTH", 1.0))),
      team(owner_team),
      trigger_radius(trigger),
      arm_delay(arming),
      detection_layers(layers),
      vertical_offset(
          offset.value_or(deployable_constant("LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET", -0.5))) {
  hit_radius = LANDMINE_HIT_RADIUS;
  thrower_id = thrower;
  damage = damage_amount;
  block_damage = block_amount;
  crater_radius = crater;
  kill_type = kill;
  blast_radius = radius;
  force_destroy = force;
  knockback_min = push_min.value_or(deployable_constant("LANDMINE_EXPLOSION_KNOCKBACK_MIN", 0.75));
  knockback_max = push_max.value_or(deployable_constant("LANDMINE_EXPLOSION_KNOCKBACK_MAX", 0.75));
  damage_type = terrain_type.value_or(LANDMINE_DAMAGE);
  ignore_player_los = true;
}

// x and y gain 0.5 to reach the middle of the cell, and z is shifted by vertical_offset. A mine at
// (10, 20, 40) with an offset of -0.5 has its centre at (10.5, 20.5, 39.5), used for detection,
// hits and the blast alike.
EntityVec3 ProximityMineBehavior::_mine_center(const MapEntity& entity) const {
  return {entity.x + 0.5, entity.y + 0.5, entity.z + vertical_offset};
}

EntityVec3 ProximityMineBehavior::get_explosion_center(const MapEntity& entity) const {
  return _mine_center(entity);
}

EntityVec3 ProximityMineBehavior::get_hit_center(const MapEntity& entity) const {
  return _mine_center(entity);
}

// The first tick only starts the arming delay. Once armed, each tick looks for a player of another
// team inside an upright cylinder around the mine's centre. The mine's team is the one given at
// construction, and its members do not set it off.
void ProximityMineBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  if (!_armed_at) {
    _armed_at = ctx.now + arm_delay;
    return;
  }
  if (ctx.now < *_armed_at) return;
  const EntityVec3 centre = _mine_center(entity);
  const double standing = deployable_constant("PLAYER_STANDING_POS_ABOVE_GROUND", 2.25);
  const double crouching = deployable_constant("PLAYER_CROUCHING_POS_ABOVE_GROUND", 1.35);
  for (Player* player : ctx.players) {
    if (player == nullptr || player->team == team) continue;
    const double dx = player->x - centre[0];
    const double dy = player->y - centre[1];
    // z grows downwards, so the feet lie at a larger z than the position. For a centre at z 39.5
    // and detection_layers of 1, a standing player at z 37.25 has feet at 39.5 and is in reach; at
    // 36.0 the feet are at 38.25, which is 1.25 away and out of reach.
    const double feet = player->z + (player->input.crouch ? crouching : standing);
    if (dx * dx + dy * dy <= trigger_radius * trigger_radius && std::abs(feet - centre[2]) <= detection_layers) {
      // The one who steps on it sets it off; its owner is held to the blast.
      detonate_deployable(*this, entity, ctx);
      return;
    }
  }
}

void ProximityMineBehavior::on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) {
  note_trigger(ctx, source);
  detonate_deployable(*this, entity, ctx);
}

void ProximityMineBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  detonate_deployable(*this, entity, ctx);
}

// ------------------------------------------------------------------ remote charge

RemoteChargeBehavior::RemoteChargeBehavior(int thrower, double damage_amount, double block_amount, int crater, int kill,
                                           double radius, double initial_health)
    : DamageableEntityBehavior(initial_health) {
  hit_radius = REMOTE_CHARGE_HIT_RADIUS;
  thrower_id = thrower;
  damage = damage_amount;
  block_damage = block_amount;
  crater_radius = crater;
  kill_type = kill;
  blast_radius = radius;
  force_destroy = true;
  damage_type = C4_DAMAGE;
  knockback_min = deployable_constant("C4_EXPLOSION_KNOCKBACK_MIN", 0.1);
  knockback_max = deployable_constant("C4_EXPLOSION_KNOCKBACK_MAX", 0.15);
}

void RemoteChargeBehavior::detonate(MapEntity& entity, const EntityContext& ctx) {
  if (entity.alive) detonate_deployable(*this, entity, ctx);
}

void RemoteChargeBehavior::_forget_owner(const MapEntity& entity, const EntityContext& ctx) const {
  if (ctx.server == nullptr) return;
  const std::shared_ptr<Player> owner = deployable_roster_player(*ctx.server, entity.player_id);
  if (owner) std::erase(owner->_c4_entity_ids, entity.entity_id);
}

EntityVec3 RemoteChargeBehavior::get_explosion_center(const MapEntity& entity) const {
  return attached_face_center(entity);
}

EntityVec3 RemoteChargeBehavior::get_hit_center(const MapEntity& entity) const {
  return attached_face_center(entity);
}

// Damage removes the charge without a blast, unlike dynamite and mines, which detonate here.
void RemoteChargeBehavior::on_destroyed(MapEntity& entity, Player*, const EntityContext& ctx) {
  _forget_owner(entity, ctx);
  remove_entity_once(entity, ctx);
}

void RemoteChargeBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  // The id is dropped first, since detonate does not touch the owner's list and takes the entity
  // out of the registry.
  _forget_owner(entity, ctx);
  detonate(entity, ctx);
}

int detonate_remote_charges(TumbleforgeServer& server, Player& owner) {
  // The ids are moved out before the first blast, so the owner's list is already empty while the
  // charges explode, and it is emptied even when there is no registry. clear() is needed because a
  // moved-from vector's content is unspecified.
  const std::vector<int> ids = std::move(owner._c4_entity_ids);
  owner._c4_entity_ids.clear();
  if (!server.entity_registry || ids.empty()) return 0;
  int fired = 0;
  // Held while they explode: each detonation takes its entity out of the registry.
  for (const std::shared_ptr<MapEntity>& entity : server.entity_registry->all()) {
    if (std::find(ids.begin(), ids.end(), entity->entity_id) == ids.end()) continue;
    // A listed id is not enough: an earlier blast in this loop may have destroyed the charge, and
    // the entity must belong to this owner.
    if (!entity->alive || entity->player_id != owner.id) continue;
    const std::shared_ptr<EntityBehavior> behavior = entity->behavior;
    auto* charge = dynamic_cast<RemoteChargeBehavior*>(behavior.get());
    if (charge == nullptr) continue;
    charge->detonate(*entity, server._build_entity_ctx());
    ++fired;
  }
  return fired;
}

// ------------------------------------------------------------------ radar station

RadarStationBehavior::RadarStationBehavior(int owner_team, double lifetime_seconds, double initial_health)
    : DamageableEntityBehavior(initial_health), team(owner_team), lifetime(lifetime_seconds) {
  hit_radius = RADAR_STATION_HIT_RADIUS;
  hit_center_offset = {0.5, 0.5, 0.55};
}

// With a lifetime of 60 s and a first tick at 100.0, fuse reads 30 at 130.0 and the station goes
// at 160.0. The first tick goes on to the comparison, so a lifetime of zero ends at once.
void RadarStationBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  if (!_expires_at) _expires_at = ctx.now + lifetime;
  if (ctx.now < *_expires_at) {
    // No packet: a later reveal carries the remaining lifetime, which the client counts down.
    entity.fuse = std::max(0.0, *_expires_at - ctx.now);
    return;
  }
  on_destroyed(entity, nullptr, ctx);
}

void RadarStationBehavior::on_destroyed(MapEntity& entity, Player*, const EntityContext& ctx) {
  if (!entity.alive) return;
  if (ctx.server != nullptr) {
    ctx.server->_radar_station_removed(team);
    const std::shared_ptr<Player> owner = deployable_roster_player(*ctx.server, entity.player_id);
    // The owner may already have another station, whose id must survive the removal of this one.
    if (owner && owner->_radar_entity_id == entity.entity_id) owner->_radar_entity_id.reset();
  }
  remove_entity_once(entity, ctx);
}

void RadarStationBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  on_destroyed(entity, nullptr, ctx);
}

// ------------------------------------------------------------------ graves of the dead

MapEntity* spawn_death_grave(TumbleforgeServer& server, Player& player) {
  if (!server.entity_registry || !server.config.entities_wire_ready) return nullptr;
  try {
    // One live grave per player at a time: a death while the last grave still stands gets none.
    if (const MapEntity* previous = server.entity_registry->get(player._grave_entity_id);
        previous != nullptr && previous->alive)
      return nullptr;
    const EntityVec3 position{player.x, player.y, player.z};
    EntityVec3 centre = position;
    if (server.world_manager && server.world_manager->map)
      centre = server.world_manager->spawn_search.dry_surface_anchor(player.x, player.y, 0);
    // With the rule off the grave still appears and burns its fuse, but its damage, block damage
    // and radius are 0.0. That radius counts as set, so the blast's 16.0 default does not apply.
    const bool effect = server.config.game_rules.enabled("RULE_ENABLE_CORPSE_EXPLOSION");
    auto behavior = std::make_shared<GraveBehavior>(
        player.id, deployable_constant("GRAVE_EXPLOSION_FUSE", GRAVE_FUSE_SECONDS),
        effect ? deployable_constant("GRAVE_EXPLOSION_DAMAGE", GRAVE_PLAYER_DAMAGE) : 0.0,
        effect ? deployable_constant("GRAVE_EXPLOSION_BLOCK_DAMAGE", GRAVE_BLOCK_DAMAGE) : 0.0,
        effect ? deployable_constant("GRAVE_EXPLOSION_RADIUS", GRAVE_BLAST_RADIUS) : 0.0, GRAVE_KILL, centre);
    EntityPlacement placement;
    placement.state = player.team;
    if (const Team* team = player.team_record()) placement.color = team->color;
    placement.kind = "grave";
    placement.player_id = player.id;
    placement.vel = {player.vx, player.vy, player.vz};
    placement.behavior = std::move(behavior);
    MapEntity& grave = server.entity_registry->place(GRAVE_ENTITY, position[0], position[1], position[2],
                                                     std::move(placement));
    player._grave_entity_id = grave.entity_id;
    server.broadcast_create_entity(grave);
    return &grave;
  } catch (const std::exception& error) {
    deployable_log().debug("grave spawn failed: {}", error.what());
  }
  return nullptr;
}

// ------------------------------------------------------------------ owners leaving

void remove_owned_deployables(TumbleforgeServer& server, Player& player) {
  if (server.rocket_turret_controller) server.rocket_turret_controller->remove_by_owner(player.id);
  if (server.entity_registry) {
    // Nothing explodes in this pass: entities are marked dead and unregistered directly, without
    // on_destroyed or on_support_lost.
    for (const std::shared_ptr<MapEntity>& entity : server.entity_registry->all()) {
      if (!entity->alive) continue;
      if (auto* gun = dynamic_cast<MachineGunBehavior*>(entity->behavior.get())) {
        const std::shared_ptr<EntityBehavior> keep = entity->behavior;
        const bool owned = gun->owner_id == player.id;
        // The leaver is taken off any gun they man, and whoever mans the leaver's own gun is taken
        // off it. Another player's gun then stays in place.
        if (gun->carrier_id == player.id || (owned && gun->carrier_id)) gun->unmount(*entity, server);
        if (!owned) continue;
      } else if (entity->player_id != player.id ||
                 (entity->kind != "grave" && entity->kind != "medpack" && entity->kind != "deployable")) {
        continue;
      }
      // on_destroyed is bypassed here, so the team has to be told separately that its station is
      // gone.
      if (auto* radar = dynamic_cast<RadarStationBehavior*>(entity->behavior.get()))
        server._radar_station_removed(radar->team);
      entity->alive = false;
      server.entity_registry->remove(entity->entity_id);
      server.broadcast_destroy_entity(entity->entity_id);
    }
  }
  player.mounted_entity_id.reset();
  player._c4_entity_ids.clear();
  player._radar_entity_id.reset();
}

}  // namespace tf
