#pragma once

// The status file a supervising dashboard reads: a small JSON snapshot of
// state, population, map, mode, uptime and the player list, replaced
// atomically about once a second. It never holds a password, a credential
// or a player's network address.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class OncePerCause;
class TumbleforgeServer;

inline constexpr int STATUS_SCHEMA = 1;
inline constexpr double STATUS_INTERVAL_SECONDS = 1.0;
inline constexpr std::size_t STATUS_MAX_LISTED_PLAYERS = 64;

struct StatusPlayer {
  int id = 0;
  std::string name;
  int team = -1;
  bool bot = false;
  int kills = 0;
};

struct StatusSnapshot {
  std::string state;
  long long pid = 0;
  double updated_at = 0.0;
  double uptime_seconds = 0.0;
  std::string name;
  int port = 0;
  int max_players = 0;
  int players = 0;
  int humans = 0;
  int bots = 0;
  std::string map;
  std::string mode;
  std::string mode_name;
  bool password = false;
  bool steam_p2p_enabled = false;
  bool steam_p2p_hosted = false;
  bool steam_master_enabled = false;
  bool renewal_enabled = false;
  bool renewal_registering = false;
  std::vector<StatusPlayer> player_list;  // at most STATUS_MAX_LISTED_PLAYERS
};

// `started_at` (wall seconds) defaults to server.status_started_at, or now
// when none was recorded (the uptime is then 0).
StatusSnapshot build_status(const TumbleforgeServer& server, std::string_view state,
                            std::optional<double> started_at = std::nullopt);

// One JSON object in schema key order, separators ", " and ": ", non-ASCII as \u escapes.
std::string status_json(const StatusSnapshot& status);

// Writes a fresh "<path>.tmp" (replace_file) and renames it over `path`, or
// over the file an operator's link at `path` leads to. False on any
// file-system error, `why` then set to words naming what is in the way;
// status output never stops the game.
bool write_status(const std::filesystem::path& path, const StatusSnapshot& status,
                  std::string* why = nullptr);

// write_status, whose failure is said in the log as a warning naming what
// is in the way, once per cause: `refusals` is the file's own, kept from one
// snapshot to the next.
bool write_status_said_once(const std::filesystem::path& path, const StatusSnapshot& status,
                            OncePerCause& refusals);

// The one-line summary the console's `status` command prints.
std::string status_line(const StatusSnapshot& status);

}  // namespace tf
