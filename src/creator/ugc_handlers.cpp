// The editor packets: placement and removal (97), target mode (12), skybox
// (51), ground colours (118), preview upload (102), refresh (99) and control
// messages (100). Each finds the map-creator mode or does nothing; every
// refusal is silent towards the client.

#include <optional>

#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "creator/ugc_mode.h"
#include "gamedata/enums.h"
#include "gamedata/map_creator.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/connection.h"
#include "session/handler_registry.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& ugc_handler_log() { return get_logger("server.ugc"); }

// Gives null when the UGC runtime is off, no mode is set or the mode is of another type, so each
// caller must test the result before using it.
UGCMode* active_ugc_mode(TumbleforgeServer& server) {
  if (!server.config.ugc_runtime || !server.mode) return nullptr;
  return dynamic_cast<UGCMode*>(server.mode.get());
}

void handle_set_ugc_edit_mode(TumbleforgeServer& server, Player& player, const protocol::SetUGCEditMode& packet) {
  UGCMode* mode = active_ugc_mode(server);
  if (mode == nullptr) return;
  if (!mode->set_target_mode(player, static_cast<int>(packet.mode))) {
    // The refusal is logged only when admit_client_log returns a value, and that value supplies
    // the note at the end of the line. The player's name goes through escape_control before it
    // reaches the log.
    if (const auto held = player.admit_client_log("Rejected UGC mode change"))
      ugc_handler_log().debug("Rejected UGC mode change from {}{}", escape_control(player.name),
                              held_back_note(*held));
  }
}

void handle_ugc_skybox(TumbleforgeServer& server, Player& player, const protocol::SkyboxData& packet) {
  if (UGCMode* mode = active_ugc_mode(server)) mode->set_skybox(player, packet.value);
}

void handle_ugc_ground_colors(TumbleforgeServer& server, Player& player, const protocol::SetGroundColors& packet) {
  UGCMode* mode = active_ugc_mode(server);
  if (mode == nullptr) return;
  // Rewrites the colours as plain rows of four numbers in the order r, g, b, a, keeping the
  // packet's row order. An empty list is passed on as well.
  std::vector<std::vector<long long>> rows;
  rows.reserve(packet.ground_colors.size());
  for (const protocol::GroundColorRow& color : packet.ground_colors)
    rows.push_back({color.r, color.g, color.b, color.a});
  mode->set_ground_colors(player, rows);
}

void handle_ugc_map_info(TumbleforgeServer& server, Player& player, const protocol::UGCMapInfo& packet) {
  if (UGCMode* mode = active_ugc_mode(server)) mode->receive_preview(player, packet.png_data);
}

// Handles placement and removal alike. The checks run from the player's rights and held tool
// through the packet's fields and ranges to reach, and the world is asked about cells only once
// the coordinates are known to be in range.
void handle_place_ugc(TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceEntity& packet) {
  UGCMode* mode = active_ugc_mode(server);
  if (mode == nullptr || !mode->is_host(player)) return;
  if (player.tool != UGC_TOOL || !player.tool_is_raw || !active_tool_authorized(player, UGC_TOOL)) return;
  // Tests only that both optional fields are present, which the dereferences below rely on. A
  // placing value of 0 passes, since it means removal.
  if (!packet.ugc_item_id || !packet.placing) return;
  const int x = packet.x;
  const int y = packet.y;
  const int z = packet.z;
  const int item = *packet.ugc_item_id;
  if (x < 0 || x >= UGC_WORLD_XY || y < 0 || y >= UGC_WORLD_XY || z < 0 || z >= UGC_WORLD_Z) return;
  if (item < 0 || item >= UGC_ITEM_COUNT) return;
  const double dx = player.x - x;
  const double dy = player.y - y;
  const double dz = player.z - z;
  // Compares squared distances, which avoids a square root. The negated form also refuses a NaN
  // position, because every ordered comparison with NaN is false.
  if (!(dx * dx + dy * dy + dz * dz <= UGC_EDIT_REACH_SQUARED)) return;
  const bool placing = *packet.placing != 0;
  // Removal skips the support test, so an object can still be taken away after the ground below it
  // has changed.
  if (placing && server.world_manager) {
    // Top-face support: solid below, free here; outside the map is never solid.
    const WorldManager& world = *server.world_manager;
    // At z = 239 there is no level below inside the grid, so placement is refused; z = 238 is the
    // deepest level that can pass, resting on a solid cell at 239.
    const bool below = z + 1 < 240 && world.get_solid(x, y, z + 1);
    const bool here = z < 240 && world.get_solid(x, y, z);
    if (!below || here) return;
  }
  mode->place_object(player, x, y, z, item, placing);
}

// Answers only a player whose connection is already in the game; earlier requests are dropped, not
// kept for later.
void handle_request_ugc_entities(TumbleforgeServer& server, Player& player, const protocol::RequestUGCEntities&) {
  UGCMode* mode = active_ugc_mode(server);
  if (mode == nullptr || player.connection == nullptr || !player.connection->in_game) return;
  mode->answer_refresh_request(player);
}

void handle_ugc_message(TumbleforgeServer& server, Player& player, const protocol::UGCMessage& packet) {
  UGCMode* mode = active_ugc_mode(server);
  if (mode == nullptr || player.connection == nullptr) return;
  switch (packet.message_id) {
    case UGC_REQUEST_MAPINFO:
      mode->answer_preview_request(player);
      return;
    // Both messages share one branch that leaves the map as it is and at most writes a debug line.
    case UGC_REQUEST_VXL:
    case UGC_NO_VXL_USE_BASEPLATE:
      if (const auto held = player.admit_client_log("Ignored late UGC source-map request")) {
        ugc_handler_log().debug("Ignored late UGC source-map request {} from {}{}", int(packet.message_id),
                                escape_control(player.name), held_back_note(*held));
      }
      return;
    // Host only. The objectives are sent to the host's connection before the save is requested.
    case UGC_CONVERT_TO_GAME:
      if (!mode->is_host(player)) return;
      mode->send_objectives(player.connection);
      mode->request_save(player);
      return;
    // Takes the same host test and sends the objectives as the conversion branch does, but then
    // requests a checkpoint, which is not tied to the player.
    case UGC_REQUEST_MAP_VALIDATION:
      if (!mode->is_host(player)) return;
      mode->send_objectives(player.connection);
      mode->request_checkpoint();
      return;
    // Unlisted message numbers are ignored without a log line.
    default:
      return;
  }
}

}  // namespace

// Ties each packet number to the handler for its packet type; the type argument must match the
// handler's third parameter. No mode has to exist yet, because the handlers look up the current
// mode for each packet, so a mode change needs no new registration.
void register_ugc_handlers() {
  register_handler<protocol::SetUGCEditMode>(12, handle_set_ugc_edit_mode);
  register_handler<protocol::SkyboxData>(51, handle_ugc_skybox);
  register_handler<protocol::SetGroundColors>(118, handle_ugc_ground_colors);
  register_handler<protocol::UGCMapInfo>(102, handle_ugc_map_info);
  register_handler<protocol::RuntimePlaceEntity>(97, handle_place_ugc);
  register_handler<protocol::RequestUGCEntities>(99, handle_request_ugc_entities);
  register_handler<protocol::UGCMessage>(100, handle_ugc_message);
}

}  // namespace tf
