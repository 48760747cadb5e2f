/*
 * Copies the live server into a plain StatusSnapshot, then renders that copy as one JSON object or
 * as a console line. build_status is the step that reads the server; the rendering and writing
 * functions work from the snapshot alone. The JSON is assembled by hand, so key order is the order
 * of the appends and each string value has to pass through the escaper. A failed write comes back
 * as a result plus a text, and the caller's OncePerCause decides whether that text is logged.
 */
#include "core/status_file.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/client_text.h"
#include "base/file_kind.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/once_per_cause.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "discovery/discovery_services.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/config.h"
#include "world/world_manager.h"

namespace tf {
namespace {

void status_append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    // The loop has no step of its own: next_code_point has to move `at` past what it decoded.
    const char32_t c = next_code_point(text, at);
    switch (c) {
      // `continue` here belongs to the while loop, not the switch, so a short escape skips the
      // generic output below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      const char32_t v = c - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                         static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

// A float as a dashboard reads it: shortest round trip, always with a fraction or exponent.
std::string status_float(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number printed as 12 becomes 12.0, while 0.5 and 1e+20 already read as floats and stay
  // as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

const char* status_bool(bool value) { return value ? "true" : "false"; }

}  // namespace

// Can be called while the server is only partly built: world manager, mode, Steam relay and
// renewal master are each tested for null and fall back to a default.
StatusSnapshot build_status(const TumbleforgeServer& server, std::string_view state,
                            std::optional<double> started_at) {
  const ServerConfig& config = server.config;
  const double now = server.clock.wall();
  const double start = started_at.value_or(server.status_started_at.value_or(now));

  StatusSnapshot status;
  status.state = std::string(state);
  status.pid = static_cast<long long>(::getpid());
  status.updated_at = now;
  // Wall time can be set back below the start, so the difference is held at zero or more.
  status.uptime_seconds = std::max(0.0, now - start);
  status.name = config.server_name();
  status.port = config.port;

  for (const auto& [id, player] : server.players) {
    // The cap shortens only the list. The totals below come from server_population, so `players`
    // need not match the list's length, and bots use up list places as humans do.
    if (status.player_list.size() < STATUS_MAX_LISTED_PLAYERS) {
      status.player_list.push_back(
          StatusPlayer{.id = id, .name = player->name, .team = player->team, .bot = player->is_bot,
                       .kills = player->kills});
    }
  }
  const ServerPopulation population = server_population(server);
  status.humans = population.humans;
  status.bots = population.bots;
  status.players = population.players;
  status.max_players = population.max_players;

  // Without a world manager, or before it names a map, the configured default map is reported.
  const std::string loaded = server.world_manager ? server.world_manager->map_name : std::string();
  status.map = loaded.empty() ? config.default_map : loaded;
  status.mode = config.game_mode();
  status.mode_name = server.mode ? server.mode->name : std::string();
  status.password = !config.join_password.empty();
  status.steam_p2p_enabled = config.steam_p2p_enabled;
  status.steam_p2p_hosted = server.steam_p2p && server.steam_p2p->hosted;
  status.steam_master_enabled = config.steam.enabled;
  status.renewal_enabled = config.renewal.enabled;
  status.renewal_registering = server.renewal_master && server.renewal_master->registering();
  return status;
}

std::string status_json(const StatusSnapshot& s) {
  std::string out = "{";
  out += fmt::format("\"schema\": {}, \"state\": ", STATUS_SCHEMA);
  status_append_string(out, s.state);
  out += fmt::format(", \"pid\": {}, \"updated_at\": {}, \"uptime_seconds\": {}, \"name\": ", s.pid,
                     status_float(s.updated_at), status_float(s.uptime_seconds));
  status_append_string(out, s.name);
  out += fmt::format(", \"port\": {}, \"max_players\": {}, \"players\": {}, \"humans\": {}, \"bots\": {}, \"map\": ",
                     s.port, s.max_players, s.players, s.humans, s.bots);
  status_append_string(out, s.map);
  out += ", \"mode\": ";
  status_append_string(out, s.mode);
  out += ", \"mode_name\": ";
  status_append_string(out, s.mode_name);
  // Doubled braces are fmt's escape for literal ones; a single brace added to this text would be
  // taken as a placeholder.
  out += fmt::format(
      ", \"password\": {}, \"steam_p2p\": {{\"enabled\": {}, \"hosted\": {}}}, \"steam_master\": {{\"enabled\": "
      "{}}}, \"renewal\": {{\"enabled\": {}, \"registering\": {}}}, \"player_list\": [",
      status_bool(s.password), status_bool(s.steam_p2p_enabled), status_bool(s.steam_p2p_hosted),
      status_bool(s.steam_master_enabled), status_bool(s.renewal_enabled), status_bool(s.renewal_registering));
  bool first = true;
  for (const StatusPlayer& player : s.player_list) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{{\"id\": {}, \"name\": ", player.id);
    status_append_string(out, player.name);
    out += fmt::format(", \"team\": {}, \"bot\": {}, \"kills\": {}}}", player.team, status_bool(player.bot),
                       player.kills);
  }
  out += "]}";
  return out;
}

// On success `why` is left untouched, so a caller must go by the result and not by the text.
bool write_status(const std::filesystem::path& path, const StatusSnapshot& status, std::string* why) {
  std::error_code error;
  if (replace_file(path, status_json(status), error)) return true;
  // The temporary path is rebuilt here for the message alone and has to match the name
  // replace_file writes to.
  if (why != nullptr) *why = write_failure_text(path, path.string() + ".tmp", error);
  return false;
}

// Both outcomes are passed to `refusals`, with the failure text itself serving as the cause.
bool write_status_said_once(const std::filesystem::path& path, const StatusSnapshot& status,
                            OncePerCause& refusals) {
  std::string why;
  if (write_status(path, status, &why)) {
    refusals.went_through();
    return true;
  }
  // A snapshot a second meets the same refusal.
  if (refusals.failed(why))
    get_logger("Tumbleforge")
        .warning("Could not write the status file {}: {}", escape_control(path.string()),
                 escape_control(why));
  return false;
}

std::string status_line(const StatusSnapshot& s) {
  // The cast drops the fraction, so 59.9 seconds prints as 59s. Humans and bots stand apart, as in
  // "players 3+5 bots / 24".
  return fmt::format("{} | {} ({}) | players {}+{} bots / {} | port {} | up {}s", s.name, s.map, s.mode, s.humans,
                     s.bots, s.max_players, s.port, static_cast<long long>(s.uptime_seconds));
}

}  // namespace tf
