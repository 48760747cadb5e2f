/*
 * Turns two client packets into server actions: the launch of an oriented item and the drop of a
 * carried pickup. Each handler returns silently when a check fails and otherwise hands the work on
 * to the action service, the game mode or the pickup code. A registry routes these packets here
 * once register_oriented_item_handlers has run on it.
 */
#include "session/oriented_item_handlers.h"

#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "projectiles/oriented_actions.h"
#include "projectiles/pickups.h"
#include "protocol/packets_player.h"
#include "session/block_handlers.h"
#include "session/handler_registry.h"

namespace tf {
namespace {

std::array<double, 3> handler_vec(const protocol::Vec3& v) {
  return {v.x, v.y, v.z};
}

}  // namespace

void handle_oriented_item(TumbleforgeServer& server, Player& player,
                          const protocol::UseOrientedItem& packet) {
  const int tool = packet.tool;
  // The capacity check concerns these two tools alone; other tools go straight on to the service.
  if ((tool == SNOWBLOWER_TOOL || tool == UGC_SNOWBLOWER_TOOL) && ugc_capacity_full(server)) return;
  if (!server.oriented_actions) return;
  server.oriented_actions->use(player, tool, handler_vec(packet.position), handler_vec(packet.velocity),
                               packet.value, packet.loop_count);
}

void handle_drop_pickup(TumbleforgeServer& server, Player& player, const protocol::DropPickup& packet) {
  if (!player.alive || !player.spawned) return;
  // A packet naming a pickup other than the carried one has no effect.
  if (!player.pickup_id || *player.pickup_id != packet.pickup_id) return;
  const std::array<double, 3> position = handler_vec(packet.position);
  const std::array<double, 3> velocity = handler_vec(packet.velocity);
  // A mode that returns true has dealt with the drop itself, so nothing is broadcast or placed
  // here.
  if (server.mode && server.mode->handle_drop_pickup(player, position, velocity) == true) return;
  const std::optional<PickupDrop> drop = broadcast_drop(server, player, position, velocity);
  if (!drop || !server.entity_registry) return;
  // Clients learn of the drop from the DropPickup broadcast; no CreateEntity here.
  EntityPlacement placement;
  // State, position and velocity come from what broadcast_drop returned, not from the packet, so
  // the entity agrees with the drop already announced.
  placement.state = drop->state;
  placement.kind = "pickup";
  placement.vel = drop->velocity;
  placement.radius = 0.5;
  server.entity_registry->place(drop->pickup_id, drop->position[0], drop->position[1], drop->position[2],
                                std::move(placement));
}

void register_oriented_item_handlers(HandlerRegistry& registry) {
  register_handler<protocol::UseOrientedItem>(USE_ORIENTED_ITEM_PACKET_ID, handle_oriented_item, registry);
  register_handler<protocol::DropPickup>(DROP_PICKUP_PACKET_ID, handle_drop_pickup, registry);
}

}  // namespace tf
