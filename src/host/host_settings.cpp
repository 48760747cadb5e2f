/*
 * Translates between the configuration document and the values the Host page shows, and derives
 * ports, readiness notes and texts from the same document. The typed readers at the top carry
 * nearly all lookups: a missing key yields the caller's fallback, while a key of the wrong type
 * throws with its section.key name. `read` folds several keys into simpler choices such as the
 * rotation kind, and `apply` unfolds them again, so the two must change together. `apply` does no
 * range checks apart from raising a negative bot count to 0; `problems` holds those rules and has
 * to be consulted first.
 */
#include "host/host_settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "host/config_document.h"
#include "host/host_text.h"
#include "runtime/config.h"

namespace tf::host {

namespace {

std::string settings_key_name(std::string_view section, std::string_view key) {
  return fmt::format("{}.{}", section, key);
}

// An absent key and a mistyped one are kept apart: the first is normal and gives the fallback, the
// second throws so that the operator's value isn't silently replaced. The readers below follow the
// same rule.
std::string settings_text(const ConfigDocument& doc, std::string_view section, std::string_view key,
                          std::string_view fallback) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  if (!value) return std::string(fallback);
  if (!value->is_text()) {
    throw std::invalid_argument(fmt::format("{} must be text.", settings_key_name(section, key)));
  }
  return value->as_text();
}

std::int64_t settings_integer(const ConfigDocument& doc, std::string_view section, std::string_view key,
                              std::int64_t fallback) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  if (!value) return fallback;
  if (!value->is_integer()) {
    throw std::invalid_argument(fmt::format("{} must be a whole number.", settings_key_name(section, key)));
  }
  return value->as_integer();
}

// Whole numbers of the Host page are ints; a hand-written value past that range cannot be shown.
int settings_int(const ConfigDocument& doc, std::string_view section, std::string_view key, int fallback) {
  // The value is fetched in 64 bits and checked before narrowing, so 3000000000 is reported as out
  // of range instead of wrapping to a negative int.
  const std::int64_t value = settings_integer(doc, section, key, fallback);
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(fmt::format("{} is out of range.", settings_key_name(section, key)));
  }
  return static_cast<int>(value);
}

bool settings_bool(const ConfigDocument& doc, std::string_view section, std::string_view key, bool fallback) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  if (!value) return fallback;
  if (!value->is_boolean()) {
    throw std::invalid_argument(fmt::format("{} must be true or false.", settings_key_name(section, key)));
  }
  return value->as_boolean();
}

std::vector<std::string> settings_list(const ConfigDocument& doc, std::string_view section,
                                       std::string_view key) {
  const std::optional<ConfigValue> value = doc.get(section, key);
  if (!value) return {};
  if (!value->is_array()) {
    throw std::invalid_argument(fmt::format("{} must be a list.", settings_key_name(section, key)));
  }
  std::vector<std::string> out;
  out.reserve(value->items().size());
  for (const ConfigValue& item : value->items()) {
    // An entry that isn't text is kept as its TOML spelling rather than refused, so a hand-written
    // list can still be shown.
    out.push_back(item.is_text() ? item.as_text() : format_toml_value(item));
  }
  return out;
}

ConfigValue text_list_value(const std::vector<std::string>& entries) {
  std::vector<ConfigValue> items;
  items.reserve(entries.size());
  for (const std::string& entry : entries) items.push_back(ConfigValue::make_text(entry));
  return ConfigValue::make_array(std::move(items));
}

}  // namespace

// The fallbacks here say what an absent key means, and they aren't the member initialisers: a
// missing bots.enabled reads as false and a missing server.port as 27015, while a
// default-constructed HostSettings has true and 32887.
HostSettings HostSettings::read(const ConfigDocument& doc) {
  HostSettings s;
  s.name = settings_text(doc, "server", "name", "Tumbleforge Server");
  s.mode = settings_text(doc, "game", "default_mode", "tdm");
  s.start_map = settings_text(doc, "game", "default_map", DEFAULT_START_MAP);
  s.custom_rotation = settings_list(doc, "lobby", "map_rotation");
  // The rotation kind isn't stored; it is inferred from the list. An empty list is "retail", and a
  // single entry matching the start map after case folding is "single", so ["Hills"] with the
  // start map "hills" counts as single. This needs `start_map` to be read already.
  if (s.custom_rotation.empty()) {
    s.rotation = "retail";
  } else if (s.custom_rotation.size() == 1 && fold_case(s.custom_rotation[0]) == fold_case(s.start_map)) {
    s.rotation = "single";
  } else {
    s.rotation = "custom";
  }
  s.max_players = settings_int(doc, "server", "max_players", 24);
  s.bots_enabled = settings_bool(doc, "bots", "enabled", false);
  // Any text other than "fixed" is taken as "backfill", so the field only ever holds one of two
  // values.
  s.bot_mode = settings_text(doc, "bots", "population_mode", "backfill") == "fixed" ? "fixed" : "backfill";
  // One field stands for two keys: max_bots in fixed mode, fill_target in backfill mode. Only the
  // key of the chosen mode is read.
  s.bot_target = s.bot_mode == "fixed" ? settings_int(doc, "bots", "max_bots", 12)
                                       : settings_int(doc, "bots", "fill_target", 12);
  s.difficulty = settings_text(doc, "bots", "difficulty", "mixed");
  s.password = settings_text(doc, "server", "password", "");
  s.admin_password = settings_text(doc, "admin", "password", "");
  s.auto_admin = settings_list(doc, "admin", "auto_admin");
  s.port = settings_int(doc, "server", "port", SHIPPED_SAMPLE_PORT);
  return s;
}

void HostSettings::apply(ConfigDocument& doc, const HostSettings& s) {
  doc.set("server", "name", ConfigValue::make_text(std::string(trim_blanks(s.name))));
  doc.set("game", "default_mode", ConfigValue::make_text(s.mode));
  doc.set("game", "default_map", ConfigValue::make_text(s.start_map));
  // For "retail" the list stays empty, which `read` turns back into "retail". A custom list
  // holding just the start map comes back as "single".
  std::vector<std::string> rotation;
  if (s.rotation == "single") {
    rotation = {s.start_map};
  } else if (s.rotation == "custom") {
    rotation = s.custom_rotation;
  }
  doc.set("lobby", "map_rotation", text_list_value(rotation));
  doc.set("server", "max_players", ConfigValue::make_integer(s.max_players));
  doc.set("bots", "enabled", ConfigValue::make_boolean(s.bots_enabled));
  const int target = std::max(0, s.bot_target);
  if (s.bot_mode == "fixed") {
    doc.set("bots", "population_mode", ConfigValue::make_text("fixed"));
    doc.set("bots", "max_bots", ConfigValue::make_integer(target));
  } else {
    doc.set("bots", "population_mode", ConfigValue::make_text("backfill"));
    doc.set("bots", "fill_target", ConfigValue::make_integer(target));
    // In backfill mode max_bots is raised to the target when it is lower, and never reduced: with
    // a target of 12, a value of 8 becomes 12 and 20 stays. A missing key counts as 0. The 64-bit
    // reader is used so that a value too large for an int is compared rather than refused.
    if (settings_integer(doc, "bots", "max_bots", 0) < target) {
      doc.set("bots", "max_bots", ConfigValue::make_integer(target));
    }
  }
  doc.set("bots", "difficulty", ConfigValue::make_text(s.difficulty));
  doc.set("server", "password", ConfigValue::make_text(s.password));
  // An empty field leaves the document's password as it is, so saving the page can't blank an
  // existing administrator password.
  if (!s.admin_password.empty()) doc.set("admin", "password", ConfigValue::make_text(s.admin_password));
  // Compared in the same text form that `read` produced. An unchanged list is not written, because
  // `text_list_value` would turn entries that aren't text into strings.
  if (settings_list(doc, "admin", "auto_admin") != s.auto_admin) {
    doc.set("admin", "auto_admin", text_list_value(s.auto_admin));
  }
  doc.set("server", "port", ConfigValue::make_integer(s.port));
}

// Commas become blanks first, so one split handles both separators: "a, b,,c" gives a, b and c.
std::vector<std::string> parse_auto_admin(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  return split_words(spaced);
}

std::vector<std::string> problems(const HostSettings& s) {
  std::vector<std::string> out;
  if (trim_blanks(s.name).empty()) out.emplace_back("Give the server a name.");
  // The limit counts bytes, not characters, so a password with accented letters in UTF-8 reaches
  // it sooner.
  if (s.password.size() > MAX_JOIN_PASSWORD_BYTES)
    out.emplace_back("The join password can be at most 64 bytes.");
  if (s.port < 1 || s.port > 65535) out.emplace_back("The port must be between 1 and 65535.");
  if (s.max_players < 1 || s.max_players > 255) out.emplace_back("Max players must be between 1 and 255.");
  if (s.bot_target < 0) out.emplace_back("The bot count cannot be negative.");
  // An empty custom list has to be refused here, since `apply` would write it as an empty rotation
  // and the next `read` would report "retail".
  if (s.rotation == "custom" && s.custom_rotation.empty()) {
    out.emplace_back("Pick at least one map for the custom rotation.");
  }
  std::vector<std::string> refused;
  for (const std::string& entry : s.auto_admin) {
    // At most three refused entries are quoted, which keeps the message short; the remaining
    // entries aren't examined once three are found.
    if (refused.size() == 3) break;
    if (!normalize_admin_identity(std::string_view(entry))) refused.push_back(entry);
  }
  if (!refused.empty()) {
    out.push_back(fmt::format("Auto-admin takes steam:<SteamID64> or jopplay:<account id>, not names: {}",
                              fmt::join(refused, ", ")));
  }
  return out;
}

// Requests below the minimum are raised to 12 rather than refused. Random bytes are drawn in pools
// of 64 until enough of them have been accepted.
std::string generate_admin_password(std::size_t length) {
  length = std::max(length, MIN_GENERATED_PASSWORD);
  constexpr unsigned alphabet = ADMIN_PASSWORD_ALPHABET.size();
  // Bytes at or above the largest multiple of the alphabet are redrawn, so every character is equally likely.
  constexpr unsigned limit = 256 - 256 % alphabet;
  std::string out;
  out.reserve(length);
  std::uint8_t pool[64];
  while (out.size() < length) {
    const ssize_t got = ::getrandom(pool, sizeof pool, 0);
    if (got < 0) {
      // A signal can interrupt the call before it delivers anything, so that case is retried; any
      // other error throws rather than returning a weaker or shorter password.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // Only the first `got` bytes are used, because a call may fill less than the whole pool and
    // the rest would be uninitialised or already used.
    for (ssize_t i = 0; i < got && out.size() < length; ++i) {
      if (pool[i] < limit) out.push_back(ADMIN_PASSWORD_ALPHABET[pool[i] % alphabet]);
    }
  }
  return out;
}

bool admin_password_is_shipped_default(const ConfigDocument& doc) {
  const std::optional<ConfigValue> value = doc.get("admin", "password");
  if (!value) return true;
  // A value that isn't text counts as the operator's own, so `ensure_admin_password` leaves it in
  // place.
  return value->is_text() && value->as_text() == ServerConfig::DEFAULT_ADMIN_PASSWORD;
}

std::optional<std::string> ensure_admin_password(ConfigDocument& doc) {
  if (!admin_password_is_shipped_default(doc)) return std::nullopt;
  std::string password = generate_admin_password();
  doc.set("admin", "password", ConfigValue::make_text(password));
  return password;
}

int game_port(const ConfigDocument& doc) {
  return settings_int(doc, "server", "port", SHIPPED_SAMPLE_PORT);
}

int query_port(const ConfigDocument& doc) {
  const int configured = settings_int(doc, "steam", "query_port", 0);
  // Zero and a missing key both mean "next to the game port": with game port 27015 the answer is
  // 27016.
  return configured != 0 ? configured : game_port(doc) + 1;
}

// A given `port` stands in for the configured one, so the ports can be worked out for a value not
// yet in the document. With Steam disabled the game port is the sole entry.
std::vector<int> server_ports(const ConfigDocument& doc, std::optional<int> port) {
  const int game = port.value_or(game_port(doc));
  std::vector<int> out = {game};
  if (settings_bool(doc, "steam", "enabled", false)) {
    // The derived query port follows `game`, not `query_port(doc)`, which would ignore the
    // override. For game port 32887 with no Steam ports configured, the result is 8766, 32887,
    // 32888.
    const int configured = settings_int(doc, "steam", "query_port", 0);
    out.push_back(configured != 0 ? configured : game + 1);
    out.push_back(settings_int(doc, "steam", "steam_port", DEFAULT_STEAM_PORT));
  }
  // `std::unique` drops only neighbouring repeats, so the sort must come first. Repeats arise
  // when, for example, the query port is set to the game port.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Checks run from what the operator can't change to what they can, and the first obstacle is the
// only one reported.
Readiness steam_p2p_readiness(const std::filesystem::path& /*root*/, const ConfigDocument& doc,
                              HostSystem platform, const std::optional<std::filesystem::path>& helper,
                              std::optional<bool> running) {
  if (platform != HostSystem::windows)
    return {false, "Steam P2P hosting currently needs a Windows host.", ""};
  if (!helper) {
    return {false, "The Steam relay helper (relay/jop-retail-relay.exe) is not in this build.", ""};
  }
  if (settings_bool(doc, "renewal", "require_identity", false)) {
    return {false, "Turn off [renewal] require_identity to host over Steam P2P.", ""};
  }
  // Only a definite "not running" gives the warning; an unknown state passes silently. Hosting
  // stays available either way, as Steam can still be started later.
  if (running.has_value() && !*running) {
    return {true, "", "Steam is not running. Start Steam and sign in so friends can join."};
  }
  return {true, "", ""};
}

std::string first_run_welcome(bool steam_p2p_available, bool port_switched) {
  std::string text = "Pick a name, a mode and a map, then press START.";
  if (steam_p2p_available)
    text += " Friends on Steam can join without any router setup while Steam P2P is on.";
  if (port_switched)
    text += " It will use UDP port " + std::to_string(RETAIL_GAME_PORT) + ", the original game's port.";
  return text;
}

std::optional<bool> steam_running() {
  // Steam records its live process id in the Windows registry only.
  return std::nullopt;
}

// Unlike `steam_p2p_readiness`, this gathers its findings without stopping at the first obstacle,
// so another system gets the "bad" note and the folder and port notes as well.
std::vector<Finding> steam_browser_readiness(const std::filesystem::path& root, const ConfigDocument& doc,
                                             HostSystem platform) {
  std::vector<Finding> out;
  if (platform != HostSystem::windows) {
    out.push_back(
        {"bad", "The Steam browser registrar uses a Windows helper; it is not available on this OS."});
  }
  std::string folder = settings_text(doc, "steam", "runtime_dir", "");
  if (folder.empty()) folder = "steam-runtime";
  const std::filesystem::path configured(folder);
  // A relative folder is resolved against the application root, not the working directory, so the
  // result doesn't depend on where the host was started.
  const std::filesystem::path runtime = configured.is_absolute() ? configured : root / configured;
  std::error_code ec;
  // The error code overload doesn't throw on a file system error, so a folder that can't be
  // examined gets the same advice as a missing file.
  if (std::filesystem::is_regular_file(runtime / "steam_api.dll", ec)) {
    out.push_back({"ok", fmt::format("Steam runtime found in {}.", runtime.string())});
  } else {
    out.push_back(
        {"warn", fmt::format("Put the original 32-bit steam_api.dll in {} (not included for licensing "
                             "reasons; see steam-runtime/README.txt).",
                             runtime.string())});
  }
  const int port = game_port(doc);
  if (port != RETAIL_GAME_PORT) {
    out.push_back({"warn", fmt::format("The stock browser always connects to port {}; your port is {}.",
                                       RETAIL_GAME_PORT, port)});
  }
  out.push_back({"info", fmt::format("Forward UDP {} on your router (game, query, Steam).",
                                     fmt::join(server_ports(doc), ", "))});
  return out;
}

// The same `port` is printed after both addresses, and an address that is absent or empty loses
// its line. The lobby id appears only together with the Steam line, even if one is passed while
// Steam hosting is off.
std::string join_info(std::string_view name, const std::optional<std::string>& public_ip,
                      const std::optional<std::string>& lan_ip, int port, bool password, bool steam_hosted,
                      std::string_view steam_lobby) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Tumbleforge server: {}", name));
  if (public_ip && !public_ip->empty()) lines.push_back(fmt::format("Internet: {}:{}", *public_ip, port));
  if (lan_ip && !lan_ip->empty()) lines.push_back(fmt::format("Same network (LAN): {}:{}", *lan_ip, port));
  if (steam_hosted) {
    lines.push_back(
        fmt::format("Steam: find it as [Steam] {} in the in-game server browser (retail client with "
                    "the Steam relay drop-in; no port forwarding needed)",
                    name));
    if (!steam_lobby.empty()) lines.push_back(fmt::format("Steam lobby id: {}", steam_lobby));
  }
  if (password) lines.emplace_back("Password required (ask the host).");
  lines.push_back(fmt::format("Get the game client: {}", COMMUNITY_SITE));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tf::host
