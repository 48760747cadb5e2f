/*
 * Filters six kinds of client packet by runtime, rules and player state, then passes each accepted
 * one to a service held by the server. Painting, building, destroying and lines go to
 * `terrain_actions`, constructs to `prefab_actions`; either may be null, and the packet is then
 * ignored. A refused packet is dropped here without a reply, and a destroy request outside the
 * map-creator runtime is also reported.
 */
#include "session/block_handlers.h"

#include "combat/anticheat.h"
#include "constructs/prefab_actions.h"
#include "core/server.h"
#include "gamedata/game_rules.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/handler_registry.h"
#include "world/terrain_actions.h"

namespace tf {

bool ugc_capacity_full(const TumbleforgeServer& server) {
  if (!server.config.ugc_runtime || !server.mode) return false;
  // The hook has three outcomes: an empty optional counts as not full, true means there is room,
  // and an explicit false alone makes the map full.
  const std::optional<bool> space = server.mode->has_block_space();
  return space.has_value() && !*space;
}

void handle_paint_block(TumbleforgeServer& server, Player& player, const protocol::PaintBlockPacket& packet) {
  if (!server.terrain_actions) return;
  server.terrain_actions->handle_paint_packet(player, packet);
}

void handle_block_build(TumbleforgeServer& server, Player& player, const protocol::BlockBuild& packet) {
  if (ugc_capacity_full(server) || !player.alive || !server.terrain_actions) return;
  // The disguise falls only when the terrain system returns true, so a refused block leaves it on.
  if (server.terrain_actions->handle_block_build(player, packet)) player.break_disguise();
}

void handle_block_destroy(TumbleforgeServer& server, Player& player, const protocol::BlockLiberate& packet) {
  // The runtime test precedes the life test, so outside the runtime a dead player's packet is
  // reported as well.
  if (!server.config.ugc_runtime) {
    anticheat::protocol_violation(&server, &player, "block_liberate");
    return;
  }
  if (!player.alive || !server.terrain_actions) return;
  server.terrain_actions->handle_block_destroy(player, packet);
}

void handle_block_line(TumbleforgeServer& server, Player& player, const protocol::BlockLine& packet) {
  if (ugc_capacity_full(server) || !player.alive || !server.terrain_actions) return;
  if (server.terrain_actions->handle_block_line(player, packet)) player.break_disguise();
}

void handle_build_prefab(TumbleforgeServer& server, Player& player, const protocol::BuildPrefabAction& packet) {
  // A full map refuses new constructs as it refuses blocks and lines. Destroying and erasing skip
  // the capacity test, so room can still be made on a full map.
  if (!get_rules(server.config).enabled("RULE_ENABLE_PREFABS") || ugc_capacity_full(server)) return;
  if (server.prefab_actions) server.prefab_actions->place_packet(player, packet);
}

void handle_erase_prefab(TumbleforgeServer& server, Player& player, const protocol::ErasePrefabAction& packet) {
  if (!player.alive || !player.spawned || !get_rules(server.config).enabled("RULE_ENABLE_PREFABS")) return;
  if (!server.config.ugc_runtime || !server.prefab_actions) return;
  server.prefab_actions->erase_packet(player, packet);
}

void register_block_handlers(HandlerRegistry& registry) {
  register_handler<protocol::PaintBlockPacket>(PAINT_BLOCK_PACKET_ID, handle_paint_block, registry);
  register_handler<protocol::BlockBuild>(BLOCK_BUILD_PACKET_ID, handle_block_build, registry);
  register_handler<protocol::BlockLiberate>(BLOCK_LIBERATE_PACKET_ID, handle_block_destroy, registry);
  register_handler<protocol::BlockLine>(BLOCK_LINE_PACKET_ID, handle_block_line, registry);
  register_handler<protocol::BuildPrefabAction>(BUILD_PREFAB_PACKET_ID, handle_build_prefab, registry);
  register_handler<protocol::ErasePrefabAction>(ERASE_PREFAB_PACKET_ID, handle_erase_prefab, registry);
}

}  // namespace tf
