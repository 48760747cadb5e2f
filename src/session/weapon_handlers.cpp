/*
 * Hands shots and reload requests of living players to the combat system; register_weapon_handlers
 * ties each handler to its packet id, so it must run before such packets can be dispatched.
 */
#include "session/weapon_handlers.h"

#include "combat/combat_system.h"
#include "core/server.h"
#include "player/player.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_player.h"
#include "session/handler_registry.h"

namespace tf {

void handle_shoot(TumbleforgeServer& server, Player& player, const protocol::ShootPacket& packet) {
  if (!player.alive) return;
  get_combat_system(server).handle_shot(player, packet);
}

void handle_weapon_reload(TumbleforgeServer& server, Player& player, const protocol::WeaponReload& packet) {
  // Only an unfinished reload counts as a request to start one.
  if (packet.is_done || !player.alive) return;
  get_combat_system(server).handle_weapon_reload(player);
}

void register_weapon_handlers(HandlerRegistry& registry) {
  register_handler<protocol::ShootPacket>(SHOOT_PACKET_ID, handle_shoot, registry);
  register_handler<protocol::WeaponReload>(WEAPON_RELOAD_PACKET_ID, handle_weapon_reload, registry);
}

}  // namespace tf
