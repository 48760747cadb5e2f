#include "modes/escape_watch_pass.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/escape_watch.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& watch_log() { return get_logger("escape_watch"); }

bool holds_slot(const TumbleforgeServer& server, const Player* player) {
  if (player == nullptr) return false;
  auto found = server.players.find(player->id);
  return found != server.players.end() && found->second.get() == player;
}

void broadcast_marker(TumbleforgeServer& server, const Player* player, bool visible) {
  if (!holds_slot(server, player)) return;
  server.broadcast(minimap_marker_packet(player->id, visible), nullptr, true);
}

double hold_seconds(const ServerConfig& config, std::string_view condition) {
  if (condition == ESCAPE_SKY) return config.escape_watch_sky_seconds;
  if (condition == ESCAPE_EMBEDDED) return config.escape_watch_embedded_seconds;
  if (condition == ESCAPE_ENTOMBED) return config.escape_watch_entomb_seconds;
  return 0.0;  // out of bounds and below the floor: at once
}

// A hook that throws counts as false.
template <class Hook>
bool ask_mode(Hook&& hook) {
  try {
    return hook();
  } catch (const std::exception& error) {
    watch_log().debug("escape watch mode hook failed: {}", error.what());
    return false;
  }
}

bool is_live(const Player& player) {
  return player.alive && player.spawned && (player.team == TEAM1 || player.team == TEAM2);
}

}  // namespace

namespace escape_watch {

void tick(TumbleforgeServer& server, BaseMode* mode, std::optional<double> now, bool force) {
  if (mode == nullptr) mode = server.mode.get();
  if (!server.config.escape_watch_enabled || mode == nullptr || !mode->escape_watch_enabled) return;
  const double t = now ? *now : server.clock.monotonic();

  if (!server.escape_watch || server.escape_watch->mode != mode) {
    if (server.escape_watch) {
      for (const auto& [id, track] : server.escape_watch->tracks)
        if (track.flagged) broadcast_marker(server, track.player, false);
    }
    server.escape_watch = std::make_unique<EscapeWatchState>();
    server.escape_watch->mode = mode;
  }
  EscapeWatchState& state = *server.escape_watch;
  if (!force && t < state.next_check) return;
  state.next_check = t + std::max(0.1, server.config.escape_watch_interval);

  std::erase_if(state.tracks, [&](const auto& entry) {
    auto found = server.players.find(entry.first);
    return found == server.players.end() || found->second.get() != entry.second.player;
  });

  // The roster may not change under the pass, but keep the records alive anyway.
  std::vector<std::shared_ptr<Player>> roster;
  roster.reserve(server.players.size());
  for (const auto& [id, player] : server.players)
    if (player) roster.push_back(player);

  for (const auto& holder : roster) {
    Player& player = *holder;
    auto existing = state.tracks.find(player.id);
    if (!is_live(player)) {
      if (existing == state.tracks.end()) continue;
      if (existing->second.flagged && !ask_mode([&] { return mode->mode_marks_player(player); }))
        broadcast_marker(server, &player, false);
      state.tracks.erase(existing);
      continue;
    }
    EscapeWatchTrack& track = existing != state.tracks.end() ? existing->second : state.tracks[player.id];
    track.player = &player;
    const bool objective = ask_mode([&] { return mode->escape_watch_objective_player(player); });
    const std::optional<std::string_view> condition = classify(server.world_manager.get(), player, objective);
    const bool marked = ask_mode([&] { return mode->mode_marks_player(player); });

    if (!condition) {
      track.condition.reset();
      if (track.flagged && ++track.clean_checks >= ESCAPE_CLEAR_AFTER_CHECKS) {
        watch_log().info("escape watch: {} no longer {}", escape_control(player.name), *track.flagged);
        track.flagged.reset();
        track.clean_checks = 0;
        if (!marked) broadcast_marker(server, &player, false);
      }
      track.mode_marked = marked;
      continue;
    }
    track.clean_checks = 0;
    if (track.condition != condition) {
      track.condition = condition;
      track.since = t;
    }
    if (!track.flagged) {
      if (t - track.since >= hold_seconds(server.config, *condition)) {
        track.flagged = condition;
        watch_log().info("escape watch: revealing {} ({})", escape_control(player.name), *condition);
        if (!marked) broadcast_marker(server, &player, true);
      }
    } else if (track.mode_marked && !marked) {
      // The mode cleared its own marker while the player is still flagged.
      broadcast_marker(server, &player, true);
    } else {
      track.flagged = condition;
    }
    track.mode_marked = marked;
  }
}

void reveal_to(TumbleforgeServer& server, Connection& connection) {
  if (!server.escape_watch) return;
  for (const auto& [id, track] : server.escape_watch->tracks) {
    if (!track.flagged || !holds_slot(server, track.player)) continue;
    connection.send(minimap_marker_packet(id, true), true);
  }
}

std::optional<std::string_view> is_flagged(const TumbleforgeServer& server, const Player& player) {
  if (!server.escape_watch) return std::nullopt;
  auto found = server.escape_watch->tracks.find(player.id);
  if (found == server.escape_watch->tracks.end() || found->second.player != &player) return std::nullopt;
  return found->second.flagged;
}

}  // namespace escape_watch
}  // namespace tf
