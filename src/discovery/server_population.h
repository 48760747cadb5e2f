#pragma once

// The one occupancy count every public report uses (A2S and LAN replies, the
// Steam master, the status file), and the two strings that describe the
// server to the legacy Steam server browser: its game tags and its map field.
// All three are pure reads of game state on the gameplay thread.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tf {

class TumbleforgeServer;
struct ServerConfig;

// players = humans + bots <= max_players, max_players in 1..255, nothing negative.
struct ServerPopulation {
  int players = 0;  // bots included, as browsers show it
  int humans = 0;
  int bots = 0;
  int max_players = 1;
  bool operator==(const ServerPopulation&) const = default;
};

inline constexpr int POPULATION_MAX_PLAYERS = 255;
// The legacy browser's game tag buffer holds 127 bytes and a NUL.
inline constexpr std::size_t STEAM_GAME_TAGS_LIMIT = 128;
inline constexpr std::size_t STEAM_MAP_NAME_LIMIT = 79;

// A human holds a slot from the reservation of its player id until its
// disconnect, and while a map change reloads its scene; humans keep their
// slots before bots.
ServerPopulation server_population(const TumbleforgeServer& server);

class SteamTagsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "v168;playlist=8[;region=..];mode=0001[;classic][;skin=..]" for the mode
// (the configured mode when none is given). Throws SteamTagsError when the
// string would reach 128 bytes.
std::string build_game_tags(const ServerConfig& config, std::optional<std::string_view> mode_code = std::nullopt);

// The upper-cased mode code, "_" and the map name with its blanks removed
// (each following word capitalised), cut to 79 characters.
std::string build_steam_map_name(std::string_view mode_code, std::string_view map_name);

}  // namespace tf
