/*
 * Lets players take and leave placed guns and blows a gun up when it is destroyed. use_machine_gun
 * finds the gun in the registry and calls mount or unmount on its behaviour. Who is mounted is
 * held in three places, the behaviour's carrier_id, the entity's player_id and the player's
 * mounted_entity_id, so changes should go through those two methods, which also announce them.
 * Ticks release a carrier who no longer qualifies, while damage and lost support both lead to
 * _destroy.
 */
#include "entities/mounted_gun.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "core/server.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "projectiles/blast.h"
#include "protocol/conversions.h"
#include "protocol/packets_entity.h"

namespace tf {
namespace {

double mounted_gun_constant(std::string_view name, double fallback) {
  return constants().get_float_or(name, fallback);
}

// Returns the square, so callers compare it with a squared radius.
double mounted_gun_distance_sq(const Player& player, const MapEntity& entity) {
  const double dx = player.x - entity.x;
  const double dy = player.y - entity.y;
  const double dz = player.z - entity.z;
  return dx * dx + dy * dy + dz * dz;
}

}  // namespace

void _broadcast_player(TumbleforgeServer& server, int entity_id, int player_id) {
  protocol::ChangeEntity packet;
  packet.entity_id = protocol::wire_entity_id(entity_id);
  packet.action = protocol::CHANGE_ENTITY_SET_PLAYER;
  // The id travels in one byte, and UNMOUNTED_PLAYER_ID, 255, fits it unchanged.
  packet.player_id = static_cast<std::uint8_t>(player_id & 0xFF);
  server.broadcast(packet.generate(), nullptr, true, true, false);
}

MachineGunBehavior::MachineGunBehavior(int owner, int owner_team)
    : owner_id(owner),
      team(owner_team),
      health(mounted_gun_constant("MG_HEALTH", 100.0)),
      ammo(static_cast<int>(mounted_gun_constant("MG_AMMO", 999))) {
  takes_damage = true;
  hit_radius = 1.5;
  // A smaller z is higher, so this lifts the hit centre 0.75 above the entity's position.
  hit_center_offset = {0.0, 0.0, -0.75};
}

bool MachineGunBehavior::mount(MapEntity& entity, Player& player, TumbleforgeServer& server) {
  if (carrier_id) return false;
  carrier_id = player.id;
  // Starts the input grace. on_tick subtracts this from ctx.now, so both must come from the same
  // clock.
  _mounted_at = server.clock.wall();
  entity.player_id = player.id;
  player.mounted_entity_id = entity.entity_id;
  _broadcast_player(server, entity.entity_id, player.id);
  return true;
}

bool MachineGunBehavior::unmount(MapEntity& entity, TumbleforgeServer& server) {
  if (!carrier_id) return false;
  std::shared_ptr<Player> carrier;
  if (const auto found = server.players.find(*carrier_id); found != server.players.end()) carrier = found->second;
  // The carrier may have left or be on another gun by now. Their state is then left alone, but
  // this gun is still freed.
  const bool mounted_here = carrier && carrier->mounted_entity_id == entity.entity_id;
  if (mounted_here) carrier->mounted_entity_id.reset();
  carrier_id.reset();
  entity.player_id = UNMOUNTED_PLAYER_ID;
  _broadcast_player(server, entity.entity_id, UNMOUNTED_PLAYER_ID);
  // Called last, once the gun is free and the release has been announced.
  if (mounted_here) carrier->on_machine_gun_unmounted();
  return true;
}

void MachineGunBehavior::on_tick(MapEntity& entity, double, const EntityContext& ctx) {
  if (!carrier_id || ctx.server == nullptr) return;
  TumbleforgeServer& server = *ctx.server;
  const auto found = server.players.find(*carrier_id);
  const Player* carrier = found == server.players.end() ? nullptr : found->second.get();
  if (carrier == nullptr || !carrier->alive || !carrier->spawned) {
    unmount(entity, server);
    return;
  }
  // The break radius exceeds the mounting radius, so someone who mounts at the very edge is not
  // dropped at once. At 3.5 units the square is 12.25: below 16, so a carrier stays on, but above
  // 9, so nobody could mount from there.
  if (mounted_gun_distance_sq(*carrier, entity) > MOUNT_BREAK_RADIUS * MOUNT_BREAK_RADIUS) {
    unmount(entity, server);
    return;
  }
  // Keys still held from walking up to the gun are ignored at first: mounted at 100.0, a movement
  // key does nothing at 100.2 and releases at 100.25. Death and distance, tested above, get no
  // such grace.
  if (ctx.now - _mounted_at < MOUNT_INPUT_GRACE) return;
  const InputState& input = carrier->input;
  if (input.up || input.down || input.left || input.right || input.jump || input.crouch || input.sneak ||
      input.sprint)
    unmount(entity, server);
}

void MachineGunBehavior::on_damage(MapEntity& entity, double amount, Player* source, const EntityContext& ctx) {
  // A negative amount counts as zero, so damage cannot heal the gun.
  health -= std::max(0.0, amount);
  if (health > 0.0 || !entity.alive) return;
  _destroy(entity, source, ctx);
}

void MachineGunBehavior::on_support_lost(MapEntity& entity, const EntityContext& ctx) {
  _destroy(entity, nullptr, ctx);
}

void MachineGunBehavior::_destroy(MapEntity& entity, Player* source, const EntityContext& ctx) {
  if (!entity.alive) return;
  TumbleforgeServer* server = ctx.server;
  // Holds a share of this behaviour, because removing the entity below may release the other one
  // while this method is still running.
  const std::shared_ptr<EntityBehavior> keep = entity.behavior;
  if (server != nullptr) unmount(entity, *server);
  // Cleared before the blast, so if the explosion damages this same gun, on_damage and _destroy
  // return early and it explodes once.
  entity.alive = false;
  const int entity_id = entity.entity_id;
  // An exception from the blast is held until the clean-up is done and then thrown on to the
  // caller.
  std::exception_ptr failure;
  if (server != nullptr) {
    try {
      BlastRequest blast;
      blast.centre = {entity.x, entity.y, entity.z};
      blast.damage = mounted_gun_constant("MG_EXPLOSION_DAMAGE", 100.0);
      blast.block_damage = mounted_gun_constant("MG_EXPLOSION_BLOCK_DAMAGE", 5.0);
      blast.kill_type = ENTITY_KILL;
      blast.thrower = source;
      blast.crater_radius = 1;
      blast.force_destroy = true;
      blast.blast_radius = mounted_gun_constant("MG_EXPLOSION_RADIUS", 3.0);
      blast.knockback_min = mounted_gun_constant("MG_EXPLOSION_KNOCKBACK_MIN", 0.2);
      blast.knockback_max = mounted_gun_constant("MG_EXPLOSION_KNOCKBACK_MAX", 1.0);
      server->_apply_blast(blast);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A failed blast still takes the gun off the clients and out of the registry.
  if (ctx.destroy) ctx.destroy(entity_id);
  // Uses the copied id, since the entity itself may not outlive its removal.
  if (server != nullptr && server->entity_registry) server->entity_registry->remove(entity_id);
  if (failure) std::rethrow_exception(failure);
}

bool use_machine_gun(TumbleforgeServer& server, Player& player) {
  if (!player.alive || !player.spawned || !server.entity_registry) return false;
  const std::vector<std::shared_ptr<MapEntity>> members = server.entity_registry->all();
  if (player.mounted_entity_id) {
    // A mounted player leaves their gun and the search ends there. If the recorded entity is gone
    // or is no gun, control falls through and the player may mount another.
    for (const std::shared_ptr<MapEntity>& entity : members) {
      if (entity->entity_id != *player.mounted_entity_id) continue;
      const std::shared_ptr<EntityBehavior> behavior = entity->behavior;
      if (auto* gun = dynamic_cast<MachineGunBehavior*>(behavior.get())) return gun->unmount(*entity, server);
    }
  }
  std::shared_ptr<MapEntity> nearest;
  double best = 0.0;
  for (const std::shared_ptr<MapEntity>& entity : members) {
    if (!entity->alive) continue;
    const auto* gun = dynamic_cast<const MachineGunBehavior*>(entity->behavior.get());
    if (gun == nullptr || gun->carrier_id) continue;
    const double distance = mounted_gun_distance_sq(player, *entity);
    if (distance > MOUNT_RADIUS * MOUNT_RADIUS) continue;
    // On equal distance the lower id wins, so the result does not depend on the registry's order.
    if (!nearest || distance < best || (distance == best && entity->entity_id < nearest->entity_id)) {
      nearest = entity;
      best = distance;
    }
  }
  if (!nearest) return false;
  const std::shared_ptr<EntityBehavior> behavior = nearest->behavior;
  // The cast needs no check because nearest is set only after the dynamic_cast above has
  // succeeded.
  return static_cast<MachineGunBehavior*>(behavior.get())->mount(*nearest, player, server);
}

}  // namespace tf
