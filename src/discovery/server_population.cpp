/*
 * Derives what the server advertises about itself from live state and configuration: one clamped
 * occupancy count, a tag string and a map field. The count walks the player table first and the
 * connections second, so a human present in both is counted once. The two string builders do not
 * use the count and can be called on their own.
 */
#include "discovery/server_population.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/client_text.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "player/player.h"
#include "session/connection.h"

namespace tf {

ServerPopulation server_population(const TumbleforgeServer& server) {
  const int max_players = std::clamp(server.config.max_players, 1, POPULATION_MAX_PLAYERS);
  int humans = 0;
  int bots = 0;
  std::unordered_set<const Player*> counted;
  counted.reserve(server.players.size());
  for (const auto& [id, player] : server.players) {
    if (!player) continue;
    if (player->is_bot) {
      ++bots;
    } else {
      ++humans;
      counted.insert(player.get());
    }
  }
  for (const auto& [peer, connection] : server.connections) {
    if (!connection) continue;
    if (const Player* player = connection->player) {
      if (player->is_bot || counted.contains(player)) continue;
      ++humans;
      counted.insert(player);
    } else if (connection->reserved_player_id.has_value() || connection->scene_transition_armed) {
      // No player object exists yet, so there is no pointer to remember; each such connection adds
      // one human.
      ++humans;
    }
  }
  humans = std::min(humans, max_players);
  // Bots get only what the humans leave: with max_players 24, 20 humans and 10 bots, bots becomes
  // min(10, 4) = 4 and players 24.
  bots = std::min(bots, max_players - humans);
  return ServerPopulation{.players = humans + bots, .humans = humans, .bots = bots, .max_players = max_players};
}

std::string build_game_tags(const ServerConfig& config, std::optional<std::string_view> mode_code) {
  const ModeData& mode = mode_data::get(mode_code.value_or(std::string_view(config.game_mode())));
  const SteamMasterConfig& steam = config.steam;
  std::string tags = fmt::format("v{};playlist={}", steam.protocol_version, steam.playlist_id);
  if (!steam.region.empty()) tags += ";region=" + steam.region;
  tags += fmt::format(";mode={:04d}", SERVERMODE_PUBLIC);
  if (mode.classic) tags += ";classic";
  const std::string skin = !steam.texture_skin.empty() ? steam.texture_skin : (mode.mafia ? "mafia" : "");
  if (!skin.empty()) tags += ";skin=" + skin;
  if (tags.size() >= STEAM_GAME_TAGS_LIMIT) throw SteamTagsError("Steam game tags exceed the legacy 127-byte limit");
  return tags;
}

namespace {

// A fixed set of characters, where std::isspace would depend on the locale.
bool steam_map_is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view steam_map_trimmed(std::string_view text) {
  while (!text.empty() && steam_map_is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && steam_map_is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

char steam_map_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string build_steam_map_name(std::string_view mode_code, std::string_view map_name) {
  std::string raw;
  for (char c : mode_code) raw += steam_map_upper(c);
  raw += '_';
  raw += steam_map_trimmed(map_name);
  std::string joined;
  // The first piece keeps its case, since it starts with the mode code: "tdm" and "City of
  // Chicago" split into "TDM_City", "of" and "Chicago" and give "TDM_CityOfChicago". Two blanks in
  // a row yield an empty piece, which must be skipped because front() needs a character. Only the
  // blank splits, so an inner tab stays.
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = raw.find(' ', start);
    const std::string_view piece =
        std::string_view(raw).substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (first) {
      joined += piece;
      first = false;
    } else if (!piece.empty()) {
      joined += steam_map_upper(piece.front());
      joined += piece.substr(1);
    }
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return std::string(cut_code_points(joined, STEAM_MAP_NAME_LIMIT));
}

}  // namespace tf
