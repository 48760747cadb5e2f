#pragma once

// The Host page's friendly settings. Each field maps onto one key of
// config.toml (a few onto a fixed pair) and goes through the configuration
// document, so the Host page, the Advanced page and the server see the same
// values. Also here: the checks shown beside the fields, the administrator
// password rules, the UDP ports players reach, Steam readiness and the join
// text copied for friends.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/firewall.h"
#include "host/net_check.h"

namespace tf::host {

class ConfigDocument;

// The port the stock Steam server browser of the retail client always
// connects to; the host's preferred game port.
inline constexpr int RETAIL_GAME_PORT = 32887;
// The port of the shipped sample configuration and the server's own default:
// what a missing [server] port means everywhere in the host.
inline constexpr int SHIPPED_SAMPLE_PORT = 27015;
inline constexpr int DEFAULT_STEAM_PORT = 8766;
inline constexpr std::string_view DEFAULT_START_MAP = "hills";
inline constexpr std::string_view COMMUNITY_SITE = "https://tf.example";
inline constexpr std::size_t MAX_JOIN_PASSWORD_BYTES = 64;
inline constexpr std::size_t MIN_GENERATED_PASSWORD = 12;
// Letters and digits without the look-alikes l, I, O, 0 and 1 (57 characters).
inline constexpr std::string_view ADMIN_PASSWORD_ALPHABET =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

struct HostSettings {
  std::string name = "Tumbleforge Server";
  std::string mode = "tdm";
  std::string start_map = std::string(DEFAULT_START_MAP);
  std::string rotation = "retail";  // "retail", "single" or "custom"
  std::vector<std::string> custom_rotation;
  int max_players = 24;
  bool bots_enabled = true;
  std::string bot_mode = "backfill";  // "backfill" or "fixed"
  int bot_target = 12;
  std::string difficulty = "mixed";
  std::string password;
  std::string admin_password;
  std::vector<std::string> auto_admin;
  int port = RETAIL_GAME_PORT;

  // Every field from its key. A key of the wrong type throws
  // std::invalid_argument naming it as section.key.
  static HostSettings read(const ConfigDocument& doc);
  // Writes the keys in field order through the document's set, so values
  // that did not change keep their form in the file.
  static void apply(ConfigDocument& doc, const HostSettings& settings);

  bool operator==(const HostSettings&) const = default;
};

// The auto-admin field split at commas and white space, empty parts dropped.
std::vector<std::string> parse_auto_admin(std::string_view text);

// The sentences shown beside the fields; saving is refused while any remain.
std::vector<std::string> problems(const HostSettings& settings);

// `length` (at least 12) characters drawn uniformly from
// ADMIN_PASSWORD_ALPHABET by the kernel's secure generator.
std::string generate_admin_password(std::size_t length = 16);

// True when [admin] password is missing or still the shipped placeholder.
// An empty password means the operator turned the login off.
bool admin_password_is_shipped_default(const ConfigDocument& doc);
// Replaces the shipped placeholder with a generated password and returns it;
// none when the password was the operator's own.
std::optional<std::string> ensure_admin_password(ConfigDocument& doc);

// The game port: [server] port, SHIPPED_SAMPLE_PORT when missing.
int game_port(const ConfigDocument& doc);
// The UDP ports players and browsers reach, ascending without repeats.
std::vector<int> server_ports(const ConfigDocument& doc, std::optional<int> port = std::nullopt);
// [steam] query_port when not 0, else the game port + 1.
int query_port(const ConfigDocument& doc);

struct Readiness {
  bool available = false;
  std::string reason;
  std::string warning;

  bool operator==(const Readiness&) const = default;
};

Readiness steam_p2p_readiness(const std::filesystem::path& root, const ConfigDocument& doc,
                              HostSystem platform, const std::optional<std::filesystem::path>& helper,
                              std::optional<bool> steam_running);
// Whether Steam is running; none where that cannot be told (every system but Windows).
std::optional<bool> steam_running();
// Notes on listing in the stock Steam server browser, levels "ok", "warn", "bad", "info".
std::vector<Finding> steam_browser_readiness(const std::filesystem::path& root, const ConfigDocument& doc,
                                             HostSystem platform);

// The note of the first-run welcome banner. The Steam sentence only where
// Steam P2P can be switched on; the port sentence when the first-run port
// switch happened at this start.
std::string first_run_welcome(bool steam_p2p_available, bool port_switched);

// The text friends get to join; it never holds the password itself.
std::string join_info(std::string_view name, const std::optional<std::string>& public_ip,
                      const std::optional<std::string>& lan_ip, int port, bool password, bool steam_hosted,
                      std::string_view steam_lobby = "");

}  // namespace tf::host
