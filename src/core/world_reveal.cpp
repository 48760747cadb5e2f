// The world reveal: a joined client has received the map, the state data and
// its own player, but no gameplay traffic, since the plain broadcast skips it
// until it is in game. On its first client data frame this brings it up to
// date, audio first, and only then does the caller let it into the gameplay
// stream, so no broadcast can interleave with the catch-up. Afterwards the
// client is greeted once.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_services.h"
#include "base/log.h"
#include "constructs/prefab_actions.h"
#include "core/map_journal.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "runtime/build_info.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/hud_packets.h"
#include "session/join_greeting.h"
#include "session/roster_ledger.h"
#include "session/scoreboard.h"
#include "session/world_update_replication.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("Tumbleforge");
}

}  // namespace

bool TumbleforgeServer::reveal_world_to(Connection& connection) {
  // Audio before the burst of terrain and roster packets.
  _send_join_audio(connection);

  const std::optional<int> own =
      connection.player != nullptr ? std::optional<int>(connection.player->id) : std::nullopt;

  // Cells destroyed before the snapshot, one batch per client frame.
  if (map_journal && !map_journal->replay_map_air_overrides(connection.connection_id(), own)) return false;

  // Lives, deaths and departures the join snapshot lacked.
  catch_up_roster(*this, connection);

  // A joiner kept dead that respawned while gated.
  _repair_dead_join_respawn(connection);

  // Everyone else's block colour.
  for (const auto& [id, player] : players) {
    if (!player || player.get() == connection.player) continue;
    protocol::SetColor color;
    color.player_id = static_cast<std::uint8_t>(player->id);
    color.value = protocol::unpack_color(static_cast<std::uint32_t>(player->block_color) & 0xFFFFFF);
    connection.send(color.generate(), true);
  }

  // Where everyone else is now.
  connection.send(replication->build_world_update_data(own, loop_count), true);

  // Terrain changed since the snapshot; a gap disconnects and throws.
  if (map_journal) map_journal->replay_map_mutations(connection.connection_id(), own);

  // Block health and shades, scores, carriers, static entities, mode and
  // HUD state and an open vote, in that order.
  if (prefab_actions) prefab_actions->reveal_to(connection);
  scoreboard::reveal_to(*this, connection);
  for (const auto& [id, player] : players) {
    if (!player || !player->pickup_id) continue;
    protocol::PickPickup pick;
    pick.player_id = static_cast<std::uint8_t>(player->id);
    pick.pickup_id = static_cast<std::uint8_t>(*player->pickup_id);
    pick.burdensome = player->pickup_burdensome;
    connection.send(pick.generate(), true);
  }
  if (config.entities_wire_ready && entity_registry) {
    for (const auto& entity : entity_registry->static_entities()) {
      try {
        send_create_entity_to(connection, *entity);
      } catch (const std::exception& error) {
        log().debug("reveal entity send failed: {}", error.what());
      }
    }
  }
  if (mode) {
    try {
      mode->reveal_to(connection);
    } catch (const std::exception& error) {
      log().debug("mode reveal send failed: {}", error.what());
    }
  }
  try {
    hud::reveal_hud_state(*this, &connection);
  } catch (const std::exception& error) {
    log().debug("hud reveal failed: {}", error.what());
  }
  if (vote_manager) vote_manager->reveal_to(connection);

  // The connection stops holding journal records; the caller lets it in.
  if (map_journal) map_journal->connection_entered_game(connection.connection_id());
  return true;
}

void TumbleforgeServer::_send_join_audio(Connection& connection) {
  if (connection.join_audio_sent) return;
  try {
    if (connection.player != nullptr) audio::send_map_ambient(*this, *connection.player);
    std::optional<std::string> track = mode ? mode->join_music_track() : std::nullopt;
    if (!track) track = audio::gameplay_bed_track(*this);
    if (track) audio::play_music_to(connection, *track);
    connection.join_audio_sent = true;
  } catch (const std::exception& error) {
    log().debug("reveal ambient/music send failed: {}", error.what());
  }
}

void TumbleforgeServer::_repair_dead_join_respawn(Connection& connection) {
  if (!connection.join_death_token || connection.player == nullptr) return;
  const PlayerLifeToken remembered = *connection.join_death_token;
  connection.join_death_token.reset();
  Player& player = *connection.player;
  if (!(player.alive && player.spawned)) return;
  if (player_life_token(player) == remembered) return;
  connection.send(build_create_player(player).generate(), true);
  connection._send_spawn_hp();
}

void TumbleforgeServer::send_join_greeting(Connection& connection) {
  if (!connection.in_game || connection.player == nullptr || connection._join_greeting_sent) return;
  connection._join_greeting_sent = true;
  for (const std::string& line : join_message_lines(config, connection.player->name, runtime_build_info())) {
    protocol::ChatMessage chat;
    chat.player_id = 255;
    chat.chat_type = CHAT_SYSTEM;
    chat.value = line;
    connection.send(chat.generate(), true);
  }
}

void TumbleforgeServer::send_team_full_notice(Connection& connection) {
  connection._send_join_rebalance_notice();
}

}  // namespace tf
