// The key table of config.toml and the readers of the keys that need more
// than a conversion and a range.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/client_text.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "gamedata/lobby.h"
#include "runtime/config_schema.h"
#include "runtime/config_validators.h"

namespace tf {

namespace {

// Each row binds a ServerConfig member through this macro. The unary plus turns the captureless
// lambda into a plain function pointer, and the return type, a reference to the member's own type,
// decides which alternative of FieldBinding it becomes: an int member is the one
// std::get_if<BindInt> finds later, a bool member the one for BindBool. The argument is pasted
// after "c.", so a nested member such as bots.enabled works too. The name is undefined again after
// the tables.
#define F(member) FieldBinding(+[](ServerConfig & c) -> auto& { return c.member; })

// The shared upper bound of the rows that size a queue or a journal, given there as hold_max
// beside a lower min. It is a double because the bounds of the rows are whole in some and
// fractional in others, as 64 here and 0.1 there.
constexpr double LONGEST_QUEUE = ServerConfig::MAX_QUEUE_ENTRIES;

// The one way the readers and checks below turn a value down. It leaves by exception and is marked
// noreturn, so the code after a call may rely on the test that led to it: checked_token() reads
// *text without an else. Most readers build their result in a local and store it last, so a
// refusal halfway does not leave half a list in the configuration.
[[noreturn]] void refuse(std::string sentence) {
  throw ConfigError(std::move(sentence));
}

// --- [server] -------------------------------------------------------------

void read_motd(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // One sentence serves both refusals, a value that is neither text nor array and an array with an
  // item that is not text, so the operator reads the same rule in either case.
  const char* sentence = "server.motd must be a string or an array of strings";
  std::vector<std::string> lines;
  if (value.is_text()) {
    const std::string& text = value.as_text();
    // Splits the text at line breaks. A blank line between two breaks is kept, while a break at
    // the very end adds no empty last line, because start then equals the size and the loop stops.
    // "a\n\nb\n" gives "a", an empty line and "b". An empty text never enters the loop and gives
    // no lines at all.
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find_first_of("\r\n", start);
      // No further break: the rest of the text is the last line. The break is needed because end
      // is npos here and the arithmetic below would be meaningless with it.
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      // A carriage return followed by a line feed counts as one break, or each line of a text with
      // such endings would be followed by an empty one. In "a\r\nb" the break is found at 1 and
      // the next line starts at 3. A lone '\r' as the last byte compares as a shorter string, so
      // it is stepped over as a single character.
      start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
  } else if (value.is_array()) {
    // Array items are taken as they stand: a line break inside an item is not split, unlike in the
    // text form. An empty array gives an empty message, which replaces whatever the field held
    // before.
    for (const ConfigValue& item : value.items()) {
      if (!item.is_text()) refuse(sentence);
      lines.push_back(item.as_text());
    }
  } else {
    refuse(sentence);
  }
  config.motd = std::move(lines);
}

// The value must really be text, where the admin password goes through config_scalar_text(). It is
// stored exactly as written, without trimming, and an empty one passes both tests, which is how
// the key says that there is no password.
void read_join_password(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (!value.is_text()) refuse("server.password must be a string");
  const std::string& text = value.as_text();
  // size() counts bytes and not characters: forty characters of two bytes each come to 80 and are
  // refused. The number in the sentence, and the one in the doc text of the row, are written out
  // by hand, so both have to follow when the constant changes.
  if (text.size() > static_cast<size_t>(ServerConfig::MAX_JOIN_PASSWORD_BYTES)) {
    refuse("server.password must be at most 64 bytes");
  }
  // A TOML text can carry a NUL through an escape, and std::string keeps it like any other byte,
  // so the length test above does not notice it. It has to be looked for on its own.
  if (text.find('\0') != std::string::npos) refuse("server.password must not contain a NUL byte");
  config.join_password = text;
}

// Works on the name as stored, so it has to run once the name key has been read. A long name is
// not refused and config.name keeps its full text; the warning shows it next to what server_name()
// makes of it. The length is counted by utf8_length() and not by size(), so a name with letters of
// several bytes is not reported too early.
void after_server(const ConfigValue&, ServerConfig& config, ConfigLoad& load) {
  if (utf8_length(config.name) > static_cast<size_t>(ServerConfig::MAX_SERVER_NAME_SIZE)) {
    load.module_log->warning(
        "[server] name {} is longer than the retail limit of {} characters; clients will see {}",
        py_repr(config.name), ServerConfig::MAX_SERVER_NAME_SIZE, py_repr(config.server_name()));
  }
}

// --- [lobby] --------------------------------------------------------------

void read_match_length(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  const auto& options = LOBBY_MATCH_LENGTH_OPTIONS;
  // Stays empty when the value is neither a number nor a usable text, and the search below then
  // counts as failed. Being a double, it lets 15 and 15.0 match the same option, while 15.5
  // matches none instead of being rounded to one.
  std::optional<double> minutes;
  if (value.is_number()) minutes = value.as_number();
  if (value.is_text()) {
    // The length is also a file's text form of the number, such as " 15 ", which is trimmed first.
    // Digits alone are accepted, so "15.0" or "+15" as text leaves minutes empty and ends in the
    // refusal below.
    const std::string text = trim_ascii_space(value.as_text());
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        text.size() < 6) {
      // Fewer than six digits can be at most 99999, which fits an int, so std::stoi cannot throw
      // for being out of range here. The digit test before it rules out the exception for a text
      // that is no number.
      minutes = std::stoi(text);
    }
  }
  // An empty minutes yields the end iterator directly, so a wrong type and a number outside the
  // list share one refusal. The pointer declaration relies on the iterators of the option list
  // being plain pointers.
  const auto* match = minutes ? std::find(options.begin(), options.end(), *minutes) : options.end();
  if (match == options.end())
    refuse(fmt::format("lobby.match_length_minutes must be one of {}", fmt::join(options, ",")));
  // Stores the option found and not the parsed double, so the field can hold nothing but a value
  // of the list.
  config.match_length_minutes = *match;
}

// Builds the rotation in file order from the stems that map_rotation_stem() returns and drops
// repeats. One bad entry refuses the whole key instead of being skipped, and the old rotation is
// replaced only when all entries have passed. An empty array is accepted and gives an empty
// rotation.
void read_map_rotation(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (!value.is_array()) refuse("lobby.map_rotation must be a TOML array");
  std::vector<std::string> maps;
  // Holds the lower-case form of the stems already taken, for comparing only; the rotation itself
  // keeps the spelling of the file.
  std::unordered_set<std::string> folded;
  for (const ConfigValue& entry : value.items()) {
    const std::optional<std::string> text = config_scalar_text(entry);
    // An entry without a text form and an entry that map_rotation_stem() turns down both end as an
    // empty stem, so the single test below covers the two. For the first kind the message falls
    // back to describe(), as there is no text to quote.
    const std::optional<std::string> stem = text ? map_rotation_stem(*text) : std::nullopt;
    if (!stem)
      refuse(fmt::format("Unsafe map name in lobby.map_rotation: {}",
                         log_repr(text.value_or(entry.describe()))));
    // insert() reports false in second when the folded stem is already there, and the entry is
    // then passed over without a message. The stems "Harbor", "harbor", "Canyon" give Harbor and
    // Canyon: the first spelling and its place in the order win.
    if (!folded.insert(ascii_lower(*stem)).second) continue;
    maps.push_back(*stem);
  }
  config.map_rotation = std::move(maps);
}

// Each entry ends in one of two forms: a named size class, or an area with size_class left empty.
// Code that reads the overrides can tell the two apart by whether size_class is empty, so an entry
// must never leave here with an unknown class name in it.
void read_map_size_overrides(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (!value.is_table()) refuse("lobby.map_size_overrides must be a TOML table");
  std::vector<std::pair<std::string, MapSizeOverride>> out;
  // keys() and items() of a table run in parallel, so the same index gives a map name and its
  // value. The map name is stored as written, without folding its case or checking that such a map
  // exists.
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string& map = value.keys()[i];
    const ConfigValue& item = value.items()[i];
    MapSizeOverride entry;
    if (item.is_text()) {
      // Trimmed and folded before the comparison, so " Large " counts as large. The classes are
      // compared in lower case, and the folded form is what gets stored.
      entry.size_class = ascii_lower(trim_ascii_space(item.as_text()));
      const auto& classes = ServerConfig::MAP_SIZE_CLASSES;
      // An unknown word is cleared so that it falls into the branch for areas, where a text is not
      // a number and is refused with the sentence naming both accepted forms.
      if (std::find(classes.begin(), classes.end(), entry.size_class) == classes.end())
        entry.size_class.clear();
    }
    if (entry.size_class.empty()) {
      // TOML has inf and nan as numbers, so a number alone is not enough. A nan would pass through
      // std::clamp unchanged, and converting it to int would be undefined behaviour.
      if (!item.is_number() || !std::isfinite(item.as_number())) {
        refuse(fmt::format("lobby.map_size_overrides.{} must be an area or one of small, medium, large",
                           log_text(map)));
      }
      // The fraction is cut off first and the result then held between 1 and 262144, which is 512
      // times 512. So 60000.9 becomes 60000, 0.7 becomes 0 and then 1, and 300000 becomes 262144.
      // An area out of range is adjusted in silence and not refused. Clamping before the cast also
      // keeps the value within what an int can hold.
      entry.area = static_cast<int>(std::clamp(std::trunc(item.as_number()), 1.0, 262144.0));
    }
    // The entries stay in the order of the file, in a vector of pairs and not in a map, so finding
    // one means walking the list.
    out.emplace_back(map, std::move(entry));
  }
  config.map_size_overrides = std::move(out);
}

void read_map_prefabs(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // The value is handed over as parsed, with no test of its type here: normalize_table() is the
  // place where the rules for this table are kept. The field changes only once it has returned, so
  // an exception from it leaves the old table in place.
  config.map_prefabs = map_prefabs::normalize_table(value);
}

// --- [game] ---------------------------------------------------------------

void read_default_mode(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // A value without a text form is described instead, so resolve_mode_code() is given a text in
  // every case and the decision about an unknown mode is left to it, with something to quote.
  const std::optional<std::string> text = config_scalar_text(value);
  config.default_mode = resolve_mode_code(text.value_or(value.describe()));
}

// --- [world], [weapons], [network]: keys kept only for old files -----------

// Retired keys are stored when they hold an integer and never refused.
void read_retired_integer(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // Anything that is not an integer is passed over without a message and the field keeps its
  // default, so an old file with a text in one of these keys still loads. Warnings about these
  // keys come from the after hooks of their sections, which look at the parsed table.
  if (!value.is_integer()) return;
  // Only a row whose field is an int is written. On a row bound to another type get_if() gives
  // null and the value is dropped without notice, so this reader and the type of the member have
  // to be paired correctly in the table.
  if (const auto* field = std::get_if<BindInt>(&key.field); field != nullptr) {
    const std::int64_t n = value.as_integer();
    // The value is 64 bits wide in the file. It is stored only when an int can hold it: 3000000000
    // lies above 2147483647, so the field keeps its default instead of taking a wrapped number.
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
      (*field)(config) = static_cast<int>(n);
  }
}

// The counterpart for a bool member, with the same leniency: water_damage = 1 is not a boolean and
// is passed over, where true is stored.
void read_retired_switch(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (!value.is_boolean()) return;
  if (const auto* field = std::get_if<BindBool>(&key.field); field != nullptr)
    (*field)(config) = value.as_boolean();
}

// The warning's own rendering of a value: texts quoted, numbers as written.
std::string warning_value(const ConfigValue& value) {
  // A boolean is written with a capital letter here, not in the lower case that TOML uses, so a
  // message reads map_size_x=True for an entry that says true.
  if (value.is_boolean()) return value.as_boolean() ? "True" : "False";
  return value.describe();
}

// Compares as doubles, so 512 and 512.0 are the same. A text such as "512" is not a number and
// therefore counts as different, which makes the hooks below report it. Equality is exact on
// purpose of use: the expected values passed in are whole numbers, which a double holds exactly.
bool equals_number(const ConfigValue& value, double number) {
  return value.is_number() && value.as_number() == number;
}

// Looks at the parsed section and not at the configuration, because the fields cannot tell a key
// that is absent from one that repeats the default, and a value that was not an integer was never
// stored. The keys have no effect on the network, so the operator is told instead of refused.
void after_network(const ConfigValue& section, ServerConfig&, ConfigLoad& load) {
  static constexpr std::pair<std::string_view, double> RETIRED[] = {{"timeout_ms", 10000},
                                                                    {"bandwidth_limit", 0}};
  // Each key is paired with the one value that raises no warning: a file that still says
  // timeout_ms = 10000 stays quiet, while 5000 is reported. A further retired key of this section
  // needs an entry here as well as its row, or it is ignored without a word.
  for (const auto& [key, expected] : RETIRED) {
    const ConfigValue* value = section.find(key);
    if (value != nullptr && !equals_number(*value, expected)) {
      load.module_log->warning("[network] {} is ignored: the ENet host keeps the retail library defaults",
                               key);
    }
  }
}

// Unlike the hooks for network and world, this one goes by presence alone: a damage key is
// reported even when it repeats the default. It takes the names from the key table, so a row added
// to the weapons section is covered without a change here.
void after_weapons(const ConfigValue& section, ServerConfig&, ConfigLoad& load) {
  std::vector<std::string> present;
  for (const ConfigKey* key : config_keys_of("weapons")) {
    if (section.find(key->key) != nullptr) present.emplace_back(key->key);
  }
  if (present.empty()) return;
  // Sorting makes the message independent of the order of the rows. With smg_damage and
  // rifle_damage in the file it starts with "rifle_damage/smg_damage", in one line for all keys
  // instead of one line for each.
  std::sort(present.begin(), present.end());
  load.module_log->warning(
      "[weapons] {} ignored: damage comes from the retail per-weapon tables (server/weapons_retail, "
      "shared/constants); "
      "remove the [weapons] table",
      fmt::join(present, "/"));
}

// Gives at most two warnings, one for the map sizes and one for the water keys. Nothing is refused
// and nothing is changed in the configuration.
void after_world(const ConfigValue& section, ServerConfig&, ConfigLoad& load) {
  static constexpr std::pair<std::string_view, double> SIZES[] = {
      {"map_size_x", 512}, {"map_size_y", 512}, {"map_size_z", 240}};
  // Collects the sizes that differ from the fixed ones as key=value, so that one line names them
  // all: map_size_x = 1024 beside map_size_y = 512 reports only map_size_x=1024.
  std::vector<std::string> odd;
  for (const auto& [key, expected] : SIZES) {
    const ConfigValue* value = section.find(key);
    if (value != nullptr && !equals_number(*value, expected))
      odd.push_back(fmt::format("{}={}", key, warning_value(*value)));
  }
  if (!odd.empty()) {
    load.module_log->warning(
        "[world] {} ignored: map dimensions are fixed by the retail VXL format (512x512x240); map_size_* is "
        "informational",
        fmt::join(odd, ", "));
  }
  // For the water keys presence is enough, whatever the value, and one line covers either or both
  // of them.
  if (section.find("water_level") != nullptr || section.find("water_damage") != nullptr) {
    load.module_log->warning(
        "[world] water_level/water_damage are ignored (the retail water plane is fixed at z 238/239 and has "
        "no water "
        "damage)");
  }
}

// --- [updates] ------------------------------------------------------------

void read_manifest_url(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // The row goes to config_text() along with the value, so the settings of the row, such as trim,
  // are at hand there. The text it returns is both the one checked and the one stored; checking
  // the raw value and storing another form would let the two drift apart.
  const std::string url = config_text(key, value);
  if (!allowed_service_url(url, false)) refuse("updates.update_manifest_url must be an https URL");
  config.update_manifest_url = url;
}

// --- [plugins] ------------------------------------------------------------

void read_plugin_list(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // The reader serves two rows, and the sentence names both because it does not look at which one
  // is being read. The target is picked at the end by the key's name: "allowlist" goes to one
  // field and any other key with this reader to the denylist, so renaming the key in the table
  // means changing it here too.
  const char* sentence = "plugins.allowlist and plugins.denylist must be arrays";
  if (!value.is_array()) refuse(sentence);
  std::vector<std::string> names;
  for (const ConfigValue& item : value.items()) {
    const std::optional<std::string> text = config_scalar_text(item);
    if (!text) refuse(sentence);
    // Names are stored trimmed, and those that were only spaces are dropped without a message.
    // This matters for the allowlist, whose doc text gives an empty list the meaning that all
    // plugins may load: a list holding just "  " ends up empty.
    std::string name = trim_ascii_space(*text);
    if (!name.empty()) names.push_back(std::move(name));
  }
  (key.key == "allowlist" ? config.plugin_allowlist : config.plugin_denylist) = std::move(names);
}

// --- [admin] --------------------------------------------------------------

void read_admin_password(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // Accepts whatever config_scalar_text() can turn into text and refuses the rest, such as a
  // table. The text is neither trimmed nor tested for length, so spaces at its ends belong to the
  // password and an empty one is stored as it is.
  const std::optional<std::string> text = config_scalar_text(value);
  if (!text) refuse("admin.password must be a string");
  config.admin_password = *text;
}

// A token of the wrong form does not stop the start: it is reported and the configuration goes on
// with an empty one. A value without a text form becomes empty as well, but without the warning.
// The message names the accepted lengths and characters and leaves the token itself out, so the
// secret does not reach the log.
void read_creator_token(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad& load) {
  std::string token = config_scalar_text(value).value_or(std::string());
  if (!token.empty() && !valid_creator_token(token)) {
    load.admin_log->warning("Ignoring [admin] creator_token: it must be {}-{} letters, digits, '-' or '_'.",
                            ServerConfig::MIN_CREATOR_TOKEN_LENGTH, ServerConfig::MAX_CREATOR_TOKEN_LENGTH);
    // Without this the token just reported as ignored would still be stored below.
    token.clear();
  }
  config.admin_creator_token = std::move(token);
}

// A single text is wrapped into a list of one, so auto_admin = "steam:1" and auto_admin =
// ["steam:1"] take the same route through normalize_admin_identities(). Other types are refused,
// and the items of an array are left for that function to judge.
void read_auto_admin(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (value.is_text()) {
    config.admin_auto_ids = normalize_admin_identities(std::vector<ConfigValue>{value});
    return;
  }
  if (!value.is_array()) refuse("admin.auto_admin must be a list of strings");
  config.admin_auto_ids = normalize_admin_identities(value.items());
}

// --- [anticheat], [conduct] -----------------------------------------------

void read_report_path(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // Trimming comes before the test, so a path of spaces is refused like an empty one. A value
  // without a text form turns into an empty text first and gets the same sentence.
  std::string path = trim_ascii_space(config_scalar_text(value).value_or(std::string()));
  if (path.empty()) refuse(fmt::format("anticheat.{} cannot be empty", key.key));
  config.anticheat.report_path = std::move(path);
}

// A lenient reader: a value that is not an array leaves the default names in place, and items
// without a text form or with only spaces are skipped. An empty array, however, is an answer, and
// clears the list.
void read_reserved_names(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  if (!value.is_array()) return;
  std::vector<std::string> names;
  for (const ConfigValue& item : value.items()) {
    std::optional<std::string> text = config_scalar_text(item);
    // The trimmed copy serves only the test for blank items. The name is stored with the spaces it
    // was written with, where read_plugin_list() stores the trimmed form.
    if (text && !trim_ascii_space(*text).empty()) names.push_back(std::move(*text));
  }
  config.conduct.reserved_names = std::move(names);
}

// --- [bots] ---------------------------------------------------------------

void before_bots(const ConfigValue&, ServerConfig& config, ConfigLoad&) {
  // Set by the hook of the section and not by a key, so the mark does not depend on which keys the
  // table holds. The doc text of game.bot_count rests on it: the fixed count is for files without
  // a bots table.
  config.bots.configured = true;
}

void read_name_prefix(const ConfigKey&, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  const std::optional<std::string> text = config_scalar_text(value);
  // Bytes outside the range from space to tilde fail. A letter outside ASCII is made of bytes from
  // 128 up, which are negative or above the tilde depending on whether char is signed, and fail
  // either way. As each accepted character is one byte, size() below is a count of characters too.
  const auto printable = [](char c) { return c >= ' ' && c <= '~'; };
  // The length, the characters and the type share one sentence. "[BOT] " has six characters and
  // passes, an empty prefix passes too, and spaces are kept because nothing is trimmed.
  if (!text || text->size() > static_cast<size_t>(ServerConfig::MAX_BOT_NAME_PREFIX) ||
      !std::all_of(text->begin(), text->end(), printable)) {
    refuse("bots.name_prefix must be printable ASCII of at most 6 characters");
  }
  config.bots.name_prefix = *text;
}

// Keeps the rule that a bot does not decide more often than it perceives. It needs the final value
// of both keys, so it cannot be a range in the row of either: perception_hz = 10 with decision_hz
// = 20 ends with both at 10. The rate is lowered without a message.
void after_bots(const ConfigValue&, ServerConfig& config, ConfigLoad&) {
  config.bots.decision_hz = std::min(config.bots.decision_hz, config.bots.perception_hz);
}

// --- [steam] --------------------------------------------------------------

void read_app_id(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // The key can only confirm the constant. Any other integer is refused, even while the Steam
  // section is disabled, because enabled is not consulted here.
  if (config_integer(key, value) != SteamMasterConfig::RETAIL_APP_ID) {
    refuse(
        "steam.app_id must be 873211; the retail browser filters the Jack of Picks application, and app 480 "
        "is only "
        "Spacewar");
  }
  config.steam.app_id = SteamMasterConfig::RETAIL_APP_ID;
}

// The ports are range-checked after every key, together with the game port.
void read_steam_port(const ConfigKey& key, const ConfigValue& value, ServerConfig&, ConfigLoad& load) {
  (key.key == "steam_port" ? load.steam_port : load.steam_query_port) = config_integer(key, value);
}

// The check for short tags shared by the steam section and renewal.region; dotted() puts the right
// section and key into the message. An empty token gets through, so a caller for which empty has
// no use must deal with it, as both callers do in their own way.
std::string checked_token(const ConfigKey& key, const ConfigValue& value) {
  const std::optional<std::string> text = config_scalar_text(value);
  if (!text) refuse(fmt::format("{} must be a string", key.dotted()));
  // The optional is empty for a token without a problem. Only too_long has a sentence of its own,
  // so every other problem, including one added to TokenProblem later, is reported as a wrong
  // character.
  if (const auto problem = advert_token_problem(*text)) {
    if (*problem == TokenProblem::too_long)
      refuse(fmt::format("{} must be at most 31 characters", key.dotted()));
    refuse(fmt::format("{} may contain only ASCII letters, digits, _, ., and -", key.dotted()));
  }
  return *text;
}

// One reader for three rows, told apart by key name. The last branch takes whatever is not region
// or texture_skin, so a new row given this reader needs a branch of its own or it would overwrite
// game_version.
void read_steam_token(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  std::string token = checked_token(key, value);
  if (key.key == "region") {
    config.steam.region = std::move(token);
  } else if (key.key == "texture_skin") {
    config.steam.texture_skin = std::move(token);
  } else {
    // Only the version must have content. An empty region or skin is stored as it is, where
    // read_renewal_region() puts a default in its place.
    if (token.empty()) refuse("steam.game_version cannot be empty");
    config.steam.game_version = std::move(token);
  }
}

// Takes 64 bits so that a sum such as game port + 1 can be tested before it is narrowed. Port 0 is
// not valid here, so a caller for which 0 has a meaning has to ask for it first.
bool valid_port(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

// Works on the stored configuration alone, which lets both after_steam() and
// validate_network_ports() use it. The ranges of the two Steam ports are checked even when Steam
// is off; the comparison with the game port is made only when it is on. It does not test
// config.port itself.
void check_steam_ports(const ServerConfig& config) {
  const SteamMasterConfig& steam = config.steam;
  if (!valid_port(steam.steam_port)) refuse("steam.steam_port must be a valid UDP port");
  // 0 is let through because it stands for the game port + 1, which is worked out below.
  if (steam.query_port != 0 && !valid_port(steam.query_port))
    refuse("steam.query_port must be a valid UDP port");
  // With Steam off, equal ports do no harm to the start: a server may keep steam_port equal to its
  // game port as long as enabled is false.
  if (!steam.enabled) return;
  // The derived port has to be checked again, as a valid game port does not guarantee it: with
  // port = 65535 and query_port = 0 the result is 65536, which is refused. The comparisons below
  // use this value and not the stored 0.
  const std::int64_t query =
      steam.query_port != 0 ? steam.query_port : static_cast<std::int64_t>(config.port) + 1;
  if (!valid_port(query)) refuse("steam.query_port must be a valid UDP port");
  // All three pairs are compared, so a clash made by the derived port is found as well: port =
  // 27000, steam_port = 27001 and query_port = 0 give the query port 27001, the same as the Steam
  // port.
  if (config.port == steam.steam_port || config.port == query || steam.steam_port == query) {
    refuse("server.port, steam.steam_port, and the Steam query port must be distinct");
  }
}

// Moves the two ports that read_steam_port() parked in the load state into the configuration and
// then checks them together. They wait there at full width, so a number too large for an int is
// not cut down to one that happens to look like a port.
void after_steam(const ConfigValue&, ServerConfig& config, ConfigLoad& load) {
  // A key that was not in the file leaves its optional empty, and the field then keeps the value
  // it already had. Other values are held between -1 and 1048576. The lower end is -1 and not 0
  // because 0 has a meaning for query_port: 5000000000 becomes 1048576 and -7 becomes -1, and both
  // are refused by the check that follows.
  const auto narrow = [](std::optional<std::int64_t> raw, int fallback) {
    if (!raw) return fallback;
    // Anything outside the int range is no port either; keep it invalid.
    return static_cast<int>(std::clamp<std::int64_t>(*raw, -1, 1 << 20));
  };
  config.steam.steam_port = narrow(load.steam_port, config.steam.steam_port);
  config.steam.query_port = narrow(load.steam_query_port, config.steam.query_port);
  // Must come after both stores, since it reads the fields and not the parked values. It also
  // compares with config.port, which is why the load order below puts the server section ahead of
  // steam.
  check_steam_ports(config);
  // A rule between two keys, checked here because neither reader can know the other's value. It
  // holds whether or not Steam is enabled.
  if (config.steam.secure && !config.steam.is_public) refuse("steam.secure requires steam.public");
}

// --- [renewal] ------------------------------------------------------------

void read_base_url(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  // Shared by the test of the type and the test of the URL, so a number or a table in this key is
  // told the same rule as a URL of the wrong kind.
  const char* sentence =
      "renewal.base_url must be an HTTPS origin (localhost HTTP is allowed for development)";
  if (!value.is_text()) refuse(sentence);
  // Slashes at the end are removed before the check and are not stored, so an origin written with
  // one or several of them ends in the same form as one without. A value of nothing but slashes
  // becomes empty and goes to the check like that.
  std::string url = config_text(key, value);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!allowed_service_url(url, true)) refuse(sentence);
  config.renewal.base_url = std::move(url);
}

// Despite its name this reader also serves public_host. Any other key lands in results_path, so a
// third row with this reader would need its own target.
void read_nonempty_path(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  std::string text = trim_ascii_space(config_scalar_text(value).value_or(std::string()));
  // A blank text and a value without a text form meet in this one refusal, since both are empty by
  // now. What passes is stored trimmed.
  if (text.empty()) refuse(fmt::format("{} cannot be empty", key.dotted()));
  (key.key == "public_host" ? config.renewal.public_host : config.renewal.results_path) = std::move(text);
}

// An empty region is not refused but replaced by "europe", so the field is never empty after this
// reader has run. The length and the characters are held to the same rules as the Steam tags.
void read_renewal_region(const ConfigKey& key, const ConfigValue& value, ServerConfig& config, ConfigLoad&) {
  std::string region = checked_token(key, value);
  config.renewal.region = region.empty() ? "europe" : std::move(region);
}

// --- the table ------------------------------------------------------------


// Rows name only what differs from a plain key; the rest keeps its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

std::vector<ConfigKey> build_keys() {
  // Builds the table that the readers above are plugged into. The rows use designated
  // initializers, which C++ accepts only in the order in which ConfigKey declares its members, so
  // a new entry in a row has to go in its proper place: handler after field, range after handler,
  // doc towards the end.
  std::vector<ConfigKey> keys;
  // Saves naming the section in each row: it is written into a copy of the row, because the
  // elements of an initializer_list are const and can be neither changed nor moved from. The
  // section name is a view, so the argument has to be a literal or something else that lives as
  // long as the table.
  const auto add = [&keys](std::string_view section, std::initializer_list<ConfigKey> rows) {
    for (ConfigKey row : rows) {
      row.section = section;
      keys.push_back(std::move(row));
    }
  };
  // These lists and those written inside the rows hold views of string literals, which exist for
  // the whole run, so the rows may keep them after this function has returned. The words are in
  // lower case to go with the lower mark on the rows that use them.
  const std::vector<std::string_view> movement{"server", "client"};
  const std::vector<std::string_view> sync_modes{"full", "auto"};

  // One row per key, in the order the loader reads them.
  // clang-format off

  add("server", {
    {.key = "name", .field = F(name), .doc = "Server name in browsers; clients see the first 31 characters"},
    {.key = "port", .field = F(port), .min = 1, .max = 65535, .range_mode = RangeMode::refuse, .doc = "UDP game port; the command line's --port overrides it"},
    {.key = "max_players", .field = F(max_players), .min = 1, .max = 255, .doc = "Player limit, bots included"},
    {.key = "tick_rate", .field = F(tick_rate), .min = 10, .max = 240, .doc = "Simulation steps per second"},
    {.key = "steam_id", .field = F(steam_id), .min = 0, .doc = "SteamID64 shown to clients until the Steam master registers another"},
    {.key = "join_greeting", .field = F(join_greeting), .doc = "Private welcome line; {player}, {release} and {build_date} are filled in"},
    {.key = "motd", .field = F(motd), .handler = read_motd, .doc = "Message-of-the-day lines sent after the greeting (a text is split at line breaks)"},
    {.key = "password", .field = F(join_password), .handler = read_join_password, .secret = true, .doc = "Join password (at most 64 bytes); empty for none"},
    {.key = "password_max_attempts", .field = F(password_max_attempts), .min = 1, .max = 10, .doc = "Join password attempts"},
    {.key = "password_timeout_seconds", .field = F(password_timeout_seconds), .min = 5, .max = 600, .doc = "Seconds allowed to answer the join password request"},
    {.key = "password_lockout_seconds", .field = F(password_lockout_seconds), .min = 0, .max = 86400, .doc = "Lockout in seconds after the attempts are used up"},
  });
  // The two choice rows at the end do not set other_choice and so get its default, unlike
  // network.worldupdate_delivery and bots.behavior_version, which ask for a refusal. respawn_time
  // gives both of its bounds as hold_min and hold_max, where its neighbours use min and max.
  add("game", {
    {.key = "default_mode", .field = F(default_mode), .handler = read_default_mode, .doc = "Start mode: a mode code or alias (tdm, ctf, cctf, arena, vip, zom, mh, tc, dia, dem, oc)"},
    {.key = "default_map", .field = F(default_map), .doc = "Start map (a map in the maps folder)"},
    {.key = "respawn_time", .field = F(respawn_time), .hold_min = 0, .hold_max = LARGEST_SETTING, .doc = "Respawn delay in seconds; [game_rules] RULE_RESPAWN_TIMES wins when given"},
    {.key = "friendly_fire", .field = F(friendly_fire), .doc = "Damage to teammates"},
    {.key = "fall_damage", .field = F(fall_damage), .doc = "Fall damage; default of RULE_ENABLE_FALL_ON_WATER_DAMAGE"},
    {.key = "build_damage", .field = F(build_damage), .doc = "Weapons and blasts damage blocks"},
    {.key = "score_limit", .field = F(score_limit), .min = 0, .doc = "Score limit advertised while no mode runs"},
    {.key = "radar_station_lifetime_seconds", .field = F(radar_station_lifetime_seconds), .min = 1, .max = 250, .doc = "Lifetime of a placed radar station"},
    {.key = "same_team_collision", .field = F(same_team_collision), .doc = "Teammates block each other"},
    {.key = "bot_count", .field = F(bot_count), .doc = "Legacy fixed bot count, used only when the file has no [bots] table", .example = "0"},
    {.key = "movement_authority", .field = F(movement_authority), .lower = true, .choices = movement, .doc = "Who decides player positions"},
    {.key = "map_sync_mode", .field = F(map_sync_mode), .lower = true, .choices = sync_modes, .doc = "How the map is streamed to a joining client"},
  });
  // Three rows have no field: match_length_minutes, map_size_overrides and map_prefabs. Their
  // readers store the result themselves, so nothing that works through the binding can reach those
  // settings, and each of these rows brings its own example.
  add("lobby", {
    {.key = "match_length_minutes", .handler = read_match_length, .doc = "Round clock of every mode unless [modes.<code>] time_limit is set: 5 to 60 in steps of 5, or 90", .example = "15"},
    {.key = "map_rotation", .field = F(map_rotation), .handler = read_map_rotation, .doc = "Maps offered to votes and rotation (names or file names)"},
    {.key = "map_rotation_shuffle", .field = F(map_rotation_shuffle), .doc = "Shuffle the rotation once at start"},
    {.key = "map_vote_retail_max_players", .field = F(map_vote_retail_max_players), .doc = "Rank maps whose retail player cap is exceeded last in map votes"},
    {.key = "end_screen_seconds", .field = F(end_screen_seconds), .min = 0, .max = 120, .doc = "Length of the end-of-round screen"},
    {.key = "end_round_scoreboard", .field = F(end_round_scoreboard), .doc = "Scoreboard in the end-of-round sequence"},
    {.key = "end_round_headline", .field = F(end_round_headline), .doc = "Headline in the end-of-round sequence"},
    {.key = "map_vote_size_fit", .field = F(map_vote_size_fit), .doc = "Rank map vote candidates by map size against the lobby size"},
    {.key = "map_vote_area_per_player", .field = F(map_vote_area_per_player), .min = 1, .max = 262144, .doc = "Map area wanted per player"},
    {.key = "map_vote_min_area", .field = F(map_vote_min_area), .min = 0, .max = 262144, .doc = "Smallest wanted map area"},
    {.key = "map_vote_recent_exclude", .field = F(map_vote_recent_exclude), .min = 0, .max = 32, .doc = "Recently played maps kept out of the vote"},
    {.key = "map_vote_bot_weight", .field = F(map_vote_bot_weight), .min = 0, .max = 1, .doc = "Weight of a bot in the lobby size"},
    {.key = "votekick_cooldown_seconds", .field = F(votekick_cooldown_seconds), .min = 0, .max = 3600, .doc = "Time before the same player may start another kick vote"},
    {.key = "votekick_cancelled_cooldown_seconds", .field = F(votekick_cancelled_cooldown_seconds), .min = 0, .max = 3600, .doc = "That time when the starter cancelled the vote"},
    {.key = "votekick_min_team_players", .field = F(votekick_min_team_players), .min = 0, .max = 32, .doc = "Team size needed for a kick vote"},
    {.key = "map_size_overrides", .handler = read_map_size_overrides, .doc = "Size class (small, medium, large) or area (1..262144) a map counts with in map votes", .example = "{ Harbor = \"large\", Canyon = 60000 }"},
    {.key = "map_prefabs", .handler = read_map_prefabs, .doc = "Constructs a map adds to every class: map name -> at most 8 construct names", .example = "{ Harbor = [\"Bunker\", \"Watchtower\"] }"},
  });
  // The waits may be 0, but the interval between checks may not: its floor of 0.1 keeps the period
  // above zero. How often a check runs and how long the teams must have been uneven are separate
  // settings.
  add("teams", {
    {.key = "team1_name", .field = F(team1_name), .doc = "Name of the first team"},
    {.key = "team2_name", .field = F(team2_name), .doc = "Name of the second team"},
    {.key = "team1_color", .field = F(team1_color), .doc = "Colour of the first team: [red, green, blue], each 0..255"},
    {.key = "team2_color", .field = F(team2_color), .doc = "Colour of the second team"},
    {.key = "auto_balance", .field = F(auto_balance), .doc = "Balance teams on join and on switch"},
    {.key = "balance_threshold", .field = F(balance_threshold), .doc = "Allowed difference of team sizes"},
    {.key = "balance_mid_match", .field = F(balance_mid_match), .doc = "Balance during a match"},
    {.key = "balance_grace_seconds", .field = F(balance_grace_seconds), .min = 0, .max = 600, .doc = "How long teams must stay uneven before anybody is moved"},
    {.key = "balance_player_cooldown", .field = F(balance_player_cooldown), .min = 0, .max = 86400, .doc = "Least seconds between two moves of one human"},
    {.key = "balance_bot_wait_seconds", .field = F(balance_bot_wait_seconds), .min = 0, .max = 600, .doc = "Unevenness after which a bot may be retired instead of moving a human"},
    {.key = "balance_check_interval", .field = F(balance_check_interval), .min = 0.1, .max = 60, .doc = "Seconds between balance checks"},
  });
  // The hold times go down to 0, while the interval between the passes stops at 0.1 so that it
  // stays a real period. The pit depth ends at 240, the map height that after_world() expects.
  add("objectives", {
    {.key = "escape_watch_enabled", .field = F(escape_watch_enabled), .doc = "Watch for players escaping the map or hiding in terrain"},
    {.key = "objective_pickup_requires_los", .field = F(objective_pickup_requires_los), .doc = "Objective pickup needs line of sight"},
    {.key = "objective_pickup_ends_spawn_protection", .field = F(objective_pickup_ends_spawn_protection), .doc = "Picking up an objective ends spawn protection"},
    {.key = "escape_watch_interval", .field = F(escape_watch_interval), .min = 0.1, .max = 60, .doc = "Seconds between escape watch passes"},
    {.key = "escape_watch_sky_seconds", .field = F(escape_watch_sky_seconds), .min = 0, .max = 600, .doc = "Hold time above the map"},
    {.key = "escape_watch_embedded_seconds", .field = F(escape_watch_embedded_seconds), .min = 0, .max = 600, .doc = "Hold time inside terrain"},
    {.key = "escape_watch_entomb_seconds", .field = F(escape_watch_entomb_seconds), .min = 0, .max = 600, .doc = "Hold time walled in"},
    {.key = "objective_entomb_seconds", .field = F(objective_entomb_seconds), .min = 0, .max = 600, .doc = "Time after which a buried or hovering objective is moved or returned"},
    {.key = "objective_afk_seconds", .field = F(objective_afk_seconds), .min = 0, .max = 3600, .doc = "Idle time after which a player stops counting for objectives"},
    {.key = "ctf_base_pit_depth", .field = F(ctf_base_pit_depth), .min = 0, .max = 240, .doc = "How far below its base a carrier in a dug-out pit still scores"},
  });
  add("audio", {
    {.key = "mode_start_music", .field = F(mode_start_music), .doc = "Music at the start of a mode"},
  });
  // The URL row sets trim although it has a reader of its own. That works because
  // read_manifest_url() passes the row on to config_text(); a reader that looked only at the value
  // would not know of the mark.
  add("updates", {
    {.key = "update_check_enabled", .field = F(update_check_enabled), .doc = "Check for a newer release at start"},
    {.key = "update_manifest_url", .field = F(update_manifest_url), .handler = read_manifest_url, .trim = true, .doc = "Update manifest: an https URL (http only to this machine)"},
  });
  // The first five rows are retired and have no doc text, the others are in use. The reader of a
  // retired row must fit the type of its member: the integer reader for the sizes and the water
  // level, the switch reader for water_damage. With the wrong one the value would be dropped
  // without an error.
  add("world", {
    {.key = "map_size_x", .field = F(map_size_x), .handler = read_retired_integer, .retired = true},
    {.key = "map_size_y", .field = F(map_size_y), .handler = read_retired_integer, .retired = true},
    {.key = "map_size_z", .field = F(map_size_z), .handler = read_retired_integer, .retired = true},
    {.key = "water_level", .field = F(water_level), .handler = read_retired_integer, .retired = true},
    {.key = "water_damage", .field = F(water_damage), .handler = read_retired_switch, .retired = true},
    {.key = "default_skybox", .field = F(default_skybox), .doc = "Skybox file sent to joining clients when the map names none"},
    {.key = "maps_path", .field = F(maps_path), .doc = "Map folder, below the application root unless absolute"},
    {.key = "prefabs_path", .field = F(prefabs_path), .doc = "Construct model folder, anchored like maps_path"},
    {.key = "entities_wire_ready", .field = F(entities_wire_ready), .doc = "Send map entities, pickups, flares and objective entities to clients"},
    {.key = "fog_color_rgb", .field = F(fog_color_rgb), .doc = "Fog colour: [red, green, blue], each 0..255"},
  });
  // All rows here are retired, and after_weapons() lists whichever of them a file still has. A
  // damage key that came back into use could not simply be made a plain row in this section, as
  // that hook would go on reporting it as ignored.
  add("weapons", {
    {.key = "rifle_damage", .field = F(rifle_damage), .handler = read_retired_integer, .retired = true},
    {.key = "smg_damage", .field = F(smg_damage), .handler = read_retired_integer, .retired = true},
    {.key = "shotgun_damage", .field = F(shotgun_damage), .handler = read_retired_integer, .retired = true},
    {.key = "spade_damage", .field = F(spade_damage), .handler = read_retired_integer, .retired = true},
    {.key = "grenade_damage", .field = F(grenade_damage), .handler = read_retired_integer, .retired = true},
  });
  // allowlist and denylist share one reader that goes by the key's name. path takes its text from
  // other scalars too, through text_from_scalar, as the other rows with that mark do. The hook
  // budget is in milliseconds, so its upper end of 600000 is ten minutes.
  add("plugins", {
    {.key = "enabled", .field = F(plugins_enabled), .doc = "Load operator plugins"},
    {.key = "path", .field = F(plugins_path), .text_from_scalar = true, .doc = "Plugin folder, below the application root unless absolute"},
    {.key = "allowlist", .field = F(plugin_allowlist), .handler = read_plugin_list, .doc = "Plugins allowed to load (empty: all)"},
    {.key = "denylist", .field = F(plugin_denylist), .handler = read_plugin_list, .doc = "Plugins never loaded"},
    {.key = "hook_budget_ms", .field = F(plugin_hook_budget_ms), .min = 1.0, .max = 600000.0, .doc = "Time one plugin hook call may run before it is stopped, in milliseconds; three overruns disable the plugin"},
    {.key = "memory_limit_mb", .field = F(plugin_memory_limit_mb), .min = 1, .max = 4096, .doc = "Memory of each plugin file's Lua state, in MiB"},
  });
  // The two rows that hold credentials are marked secret, as server.password is. A new row whose
  // value should be treated as a credential needs the same mark, since nothing derives it from the
  // name of the key.
  add("admin", {
    {.key = "password", .field = F(admin_password), .handler = read_admin_password, .secret = true, .doc = "In-game /admin password. The shipped placeholder keeps the login disabled: set a unique secret of at least 12 characters"},
    {.key = "log_commands", .field = F(log_commands), .doc = "Log every executed chat command"},
    {.key = "bans_path", .field = F(bans_path), .text_from_scalar = true, .doc = "Ban list file, below the application root unless absolute"},
    {.key = "creator_token", .field = F(admin_creator_token), .handler = read_creator_token, .secret = true, .doc = "Host secret of the host-claim and room-password commands: 24 to 128 letters, digits, - or _"},
    {.key = "auto_admin", .field = F(admin_auto_ids), .handler = read_auto_admin, .doc = "Identities made admin on join: \"steam:<SteamID64>\" or \"jopplay:<account id>\""},
  });
  // The file size runs from 1 MiB (1048576) to 1 GiB (1073741824). suppress_packets holds a list,
  // so its range applies to the ids in it, and the row brings a sentence that says so instead of
  // speaking of one number.
  add("logging", {
    {.key = "level", .field = F(log_level), .doc = "Lowest level logged: DEBUG, INFO, WARNING or ERROR"},
    {.key = "file", .field = F(log_file), .doc = "Log file, relative to the log folder"},
    {.key = "console", .field = F(log_console), .doc = "Log lines also on the console"},
    {.key = "packet_trace", .field = F(packet_trace), .doc = "Trace every packet sent and received"},
    {.key = "queue_capacity", .field = F(log_queue_capacity), .min = 256, .hold_max = LONGEST_QUEUE, .doc = "Capacity of the log queue"},
    {.key = "max_bytes", .field = F(log_max_bytes), .min = 1048576, .max = 1073741824, .doc = "Size at which the log file rotates"},
    {.key = "backup_count", .field = F(log_backup_count), .min = 1, .max = 10, .doc = "Rotated log files kept"},
    {.key = "suppress_packets", .field = F(log_suppress_packets), .min = 0, .max = 255, .range_mode = RangeMode::refuse, .range_sentence = "logging.suppress_packets must list packet ids between 0 and 255", .doc = "Packet ids left out of packet logging"},
  });
  // Rows that size a queue pair a floor with LONGEST_QUEUE, while many of the rows for work per
  // tick or per pass have a floor only. The floors are at least 1 for the batches and budgets, so
  // a loop limited by one of them can always make some progress. The two retired rows belong
  // together with the values listed in after_network().
  add("network", {
    {.key = "timeout_ms", .field = F(timeout_ms), .handler = read_retired_integer, .retired = true},
    {.key = "max_connections", .field = F(max_connections), .min = 1, .max = 4095, .range_mode = RangeMode::refuse, .doc = "Peer count of the ENet host"},
    {.key = "bandwidth_limit", .field = F(bandwidth_limit), .handler = read_retired_integer, .retired = true},
    {.key = "require_protocol_version", .field = F(require_protocol_version), .doc = "Refuse peers that do not connect with protocol 168"},
    {.key = "ticket_timeout_seconds", .field = F(ticket_timeout_seconds), .min = 1, .max = 60, .doc = "Seconds a new connection may take to send its session ticket"},
    {.key = "max_pre_join_per_address", .field = F(max_pre_join_per_address), .min = 1, .max = 4095, .doc = "Connections one client address may have that have not joined yet"},
    {.key = "event_budget", .field = F(network_event_budget), .min = 32, .doc = "ENet events serviced per network pass"},
    {.key = "max_pending_packets", .field = F(max_pending_packets), .min = 256, .hold_max = LONGEST_QUEUE, .doc = "Packets of joined players queued for the next tick, in all"},
    {.key = "packet_drain_budget", .field = F(packet_drain_budget), .min = 64, .doc = "Queued packets handled per tick"},
    {.key = "plugin_event_budget_ms", .field = F(plugin_event_budget_ms), .min = 0.1, .hold_max = LARGEST_SETTING, .doc = "Time budget of the plugin tick in milliseconds"},
    {.key = "max_map_mutation_journal", .field = F(max_map_mutation_journal), .min = 64, .hold_max = LONGEST_QUEUE, .doc = "Entries kept in the join catch-up map journal"},
    {.key = "map_air_catchup_batch_limit", .field = F(map_air_catchup_batch_limit), .min = 1, .doc = "Air-cell overrides replayed to a joiner per pass"},
    {.key = "map_air_catchup_enabled", .field = F(map_air_catchup_enabled), .doc = "Replay air-cell overrides after a joiner's map snapshot"},
    {.key = "unreliable_throttle_deceleration", .field = F(unreliable_throttle_deceleration), .min = 0, .max = 32, .doc = "ENet peer throttle deceleration set on connect"},
    {.key = "entity_tick_batch_limit", .field = F(entity_tick_batch_limit), .min = 64, .doc = "Entity behaviour ticks per step"},
    {.key = "mode_event_queue_limit", .field = F(mode_event_queue_limit), .min = 64, .hold_max = LONGEST_QUEUE, .doc = "Queued mode events"},
    {.key = "mode_event_drain_budget", .field = F(mode_event_drain_budget), .min = 1, .doc = "Mode events delivered per tick"},
    {.key = "world_mutation_queue_limit", .field = F(world_mutation_queue_limit), .min = 64, .hold_max = LONGEST_QUEUE, .doc = "Pending client terrain edits"},
    {.key = "world_mutation_batch_limit", .field = F(world_mutation_batch_limit), .min = 1, .doc = "Terrain edits committed per tick"},
    {.key = "world_mutation_cell_budget", .field = F(world_mutation_cell_budget), .min = 64, .doc = "Cells changed by committed edits per tick"},
    {.key = "world_mutation_timeout_ticks", .field = F(world_mutation_timeout_ticks), .min = 30, .doc = "Ticks a pending edit may wait for its owner's input"},
    {.key = "prefab_queue_limit", .field = F(prefab_queue_limit), .min = 1, .max = 128, .doc = "Queued construct placements"},
    {.key = "prefab_cell_batch_limit", .field = F(prefab_cell_batch_limit), .min = 1, .max = 128, .doc = "Cells per tick of map-creator construct builds and erases"},
    {.key = "prefab_competitive_cell_budget", .field = F(prefab_competitive_cell_budget), .min = 64, .max = 8192, .doc = "Cells of whole constructs committed per tick across all players"},
    {.key = "prefab_validation_batch_limit", .field = F(prefab_validation_batch_limit), .min = 64, .max = 4096, .doc = "Map-creator construct preparations validated per pass"},
    {.key = "prefab_health_state_batch", .field = F(prefab_health_state_batch), .min = 1, .max = 4096, .doc = "Construct health states revealed to a joiner per batch"},
    {.key = "lag_compensation_enabled", .field = F(lag_compensation_enabled), .doc = "Rewind targets to the shooter's view"},
    {.key = "lag_compensation_max_ms", .field = F(lag_compensation_max_ms), .min = 0, .max = 1000, .doc = "Cap of the rewind allowance"},
    {.key = "lag_compensation_extra_ms", .field = F(lag_compensation_extra_ms), .min = 0, .max = 250, .doc = "Added to the shooter's round trip in the rewind allowance"},
    {.key = "lag_compensation_view_delay_ms", .field = F(lag_compensation_view_delay_ms), .min = 0, .max = 250, .doc = "Client view delay added to the wanted rewind"},
    {.key = "lag_compensation_late_shot_ms", .field = F(lag_compensation_late_shot_ms), .min = 0, .max = 1000, .doc = "Most lateness credited to a late shot; 0 credits none"},
    {.key = "worldupdate_delivery", .field = F(worldupdate_delivery), .lower = true, .choices = {"split", "sequenced"}, .other_choice = OtherChoice::refuse, .choice_sentence = "network.worldupdate_delivery must be 'split' or 'sequenced'", .doc = "How world updates are delivered"},
    {.key = "worldupdate_reorder_guard", .field = F(worldupdate_reorder_guard), .doc = "Guard against out-of-order world updates"},
    {.key = "terrain_repair_enabled", .field = F(terrain_repair_enabled), .doc = "Repair refused client terrain edits"},
    {.key = "terrain_repair_queue_limit", .field = F(terrain_repair_queue_limit), .min = 64, .hold_max = LONGEST_QUEUE, .doc = "Queued repair cells"},
    {.key = "terrain_repair_batch_limit", .field = F(terrain_repair_batch_limit), .min = 1, .doc = "Repairs sent per repair pass"},
    {.key = "terrain_repair_interval_ticks", .field = F(terrain_repair_interval_ticks), .min = 1, .doc = "Ticks between repair passes"},
    {.key = "terrain_repair_delay_ticks", .field = F(terrain_repair_delay_ticks), .min = 1, .doc = "Ticks a repair waits before it is sent"},
    {.key = "terrain_collapse_repair_batch_limit", .field = F(terrain_collapse_repair_batch_limit), .min = 1, .doc = "Collapse repairs sent per pass"},
    {.key = "terrain_collapse_repair_delay_ticks", .field = F(terrain_collapse_repair_delay_ticks), .min = 1, .doc = "Ticks a collapse repair waits"},
    {.key = "transition_grace_seconds", .field = F(transition_grace_seconds), .min = 0, .max = 5, .doc = "Pause within a map or mode change before the new scene starts"},
  });
  // Intervals counted in ticks start at 1, so they can be divided by without meeting a zero.
  // worldupdate_loop_offset and clock_sync_loop_bias are added to a count and have no bounds in
  // their rows, so a negative number is not turned away by a range.
  add("debug", {
    {.key = "debug_parity", .field = F(debug_parity), .doc = "Opt-in physics parity telemetry"},
    {.key = "debug_parity_host", .field = F(debug_parity_host), .doc = "Destination address of the parity datagrams"},
    {.key = "debug_parity_port", .field = F(debug_parity_port), .min = 1, .max = 65535, .range_mode = RangeMode::refuse, .doc = "Destination UDP port of the parity datagrams"},
    {.key = "debug_parity_queue_capacity", .field = F(debug_parity_queue_capacity), .min = 64, .hold_max = LONGEST_QUEUE, .doc = "Queued parity records"},
    {.key = "debug_parity_sample_hz", .field = F(debug_parity_sample_hz), .min = 0.1, .max = 10, .doc = "Parity samples per second"},
    {.key = "debug_parity_flush_interval", .field = F(debug_parity_flush_interval), .min = 0.1, .hold_max = LARGEST_SETTING, .doc = "Seconds between parity flushes"},
    {.key = "debug_parity_flush_batch", .field = F(debug_parity_flush_batch), .min = 1, .doc = "Parity records per flush"},
    {.key = "broadcast_world_updates", .field = F(broadcast_world_updates), .doc = "Send world updates at all"},
    {.key = "worldupdate_broadcast_interval", .field = F(worldupdate_broadcast_interval), .min = 1, .doc = "Ticks between world-update snapshots"},
    {.key = "worldupdate_include_self", .field = F(worldupdate_include_self), .doc = "The owner's own row in its world updates"},
    {.key = "worldupdate_loop_offset", .field = F(worldupdate_loop_offset), .doc = "Offset added to each human's acknowledged client frame in world updates"},
    {.key = "worldupdate_self_row_interval", .field = F(worldupdate_self_row_interval), .min = 1, .doc = "Ticks between a grounded player's own rows"},
    {.key = "worldupdate_airborne_self_row_interval", .field = F(worldupdate_airborne_self_row_interval), .min = 1, .doc = "Ticks between an airborne player's own rows"},
    {.key = "worldupdate_retail_airborne_self_row_interval", .field = F(worldupdate_retail_airborne_self_row_interval), .min = 1, .doc = "The same for owners without the flight-profile capability"},
    {.key = "jetpack_owner_handoff_input_frames", .field = F(jetpack_owner_handoff_input_frames), .min = 0, .max = 120, .doc = "Unused"},
    {.key = "jetpack_owner_release_handoff_input_frames", .field = F(jetpack_owner_release_handoff_input_frames), .min = 0, .max = 1200, .doc = "Unused"},
    {.key = "jetpack_activation_defer_frames", .field = F(jetpack_activation_defer_frames), .min = 0, .max = 30, .doc = "Input frames before a retail owner's pack ignition applies"},
    {.key = "jetpack_exhaustion_tail_frames", .field = F(jetpack_exhaustion_tail_frames), .min = 0, .max = 30, .doc = "Input frames of thrust after a retail owner's fuel runs out"},
    {.key = "jetpack_handoff_latency_aware", .field = F(jetpack_handoff_latency_aware), .doc = "Widen the two windows above by buffered input and latency"},
    {.key = "debug_selfrow", .field = F(debug_selfrow), .doc = "Per-tick audit records of owner rows and input"},
    {.key = "movement_debug_capture", .field = F(movement_debug_capture), .doc = "DEBUG capture of movement input, physics steps and blast impulses"},
    {.key = "movement_input_latch_frames", .field = F(movement_input_latch_frames), .min = 0, .max = 1, .doc = "1 applies movement keys one frame late, 0 at once"},
    {.key = "input_gap_fill_limit", .field = F(input_gap_fill_limit), .min = 0, .max = 9, .doc = "Longest run of missing input labels filled with synthesised frames"},
    {.key = "clock_sync_loop_bias", .field = F(clock_sync_loop_bias), .doc = "Value added to the server loop count in clock-sync answers"},
  });
  // The members lie in the nested bots structure, which the binding macro reaches by the dotted
  // name. decision_hz has the same range as perception_hz; that it may not exceed it is kept by
  // after_bots() and not by the row. Of the word lists only behavior_version refuses an unknown
  // word.
  add("bots", {
    {.key = "enabled", .field = F(bots.enabled), .doc = "Run the bot runtime"},
    {.key = "population_mode", .field = F(bots.population_mode), .lower = true, .text_from_scalar = true, .choices = {"backfill", "fixed", "admin"}, .doc = "backfill fills up to fill_target, fixed keeps max_bots, admin leaves it to commands"},
    {.key = "fill_target", .field = F(bots.fill_target), .min = 0, .doc = "Humans on the playing teams plus bots that backfill aims at"},
    {.key = "max_bots", .field = F(bots.max_bots), .min = 0, .doc = "Most bots at once"},
    {.key = "reserve_human_slots", .field = F(bots.reserve_human_slots), .min = 0, .doc = "Player slots kept free for humans"},
    {.key = "difficulty", .field = F(bots.difficulty), .lower = true, .text_from_scalar = true, .choices = {"casual", "normal", "hard", "mixed"}, .doc = "Bot skill profile"},
    {.key = "worker", .field = F(bots.worker), .lower = true, .text_from_scalar = true, .choices = {"thread", "process"}, .doc = "Where the bot worker runs"},
    {.key = "perception_hz", .field = F(bots.perception_hz), .min = 1, .max = 30, .doc = "Perception frames per second per bot"},
    {.key = "decision_hz", .field = F(bots.decision_hz), .min = 1, .max = 30, .doc = "Decisions per second per bot, at most perception_hz"},
    {.key = "path_requests_per_second", .field = F(bots.path_requests_per_second), .min = 1, .doc = "Navigation requests per second"},
    {.key = "main_thread_budget_ms", .field = F(bots.main_thread_budget_ms), .min = 0.1, .hold_max = LARGEST_SETTING, .doc = "Gameplay-thread time for bots per tick"},
    {.key = "seed", .field = F(bots.seed), .doc = "Seed of the bot random generators"},
    {.key = "behavior_version", .field = F(bots.behavior_version), .lower = true, .text_from_scalar = true, .choices = {"classic", "cooperative"}, .other_choice = OtherChoice::refuse, .choice_sentence = "bots.behavior_version must be classic or cooperative", .doc = "Bot behaviour generation"},
    {.key = "friendly_mischief", .field = F(bots.friendly_mischief), .doc = "Playful actions towards teammates"},
    {.key = "chatter", .field = F(bots.chatter), .doc = "Bot chat banter"},
    {.key = "name_prefix", .field = F(bots.name_prefix), .handler = read_name_prefix, .doc = "Prefix of bot names: printable ASCII, at most 6 characters"},
    {.key = "debug_visualization", .field = F(bots.debug_visualization), .doc = "Bot debug snapshot"},
    {.key = "clean_slate_games", .field = F(bots.clean_slate_games), .min = 0, .doc = "Games after which the bot planner restarts; 0 never"},
    {.key = "skill_balance", .field = F(bots.skill_balance), .doc = "Bot difficulty balancing"},
    {.key = "skill_balance_max_shift", .field = F(bots.skill_balance_max_shift), .min = 0, .max = 0.9, .doc = "Largest skill shift"},
    {.key = "skill_balance_rate", .field = F(bots.skill_balance_rate), .min = 0, .max = 1, .doc = "Shift per update"},
    {.key = "skill_balance_deadband", .field = F(bots.skill_balance_deadband), .min = 0, .max = 0.95, .doc = "Edge below which no shift happens"},
    {.key = "skill_balance_min_events", .field = F(bots.skill_balance_min_events), .min = 1, .max = 1000, .doc = "Events needed before balancing"},
  });
  // The scales differ between rows: ratios, shares and the margin run from 0 to 1, the percentile
  // from 0 to 100, so 0.95 is a high ratio but a percentile below the first. Open measures such as
  // seconds, degrees and blocks pair a floor with LARGEST_SETTING, while the plain counts of
  // shots, kills or samples have a floor only.
  add("anticheat", {
    {.key = "enforce_shot_origin", .field = F(anticheat.enforce_shot_origin), .doc = "Refuse shots from an implausible origin (off: count and log only)"},
    {.key = "shot_origin_tolerance", .field = F(anticheat.shot_origin_tolerance), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Allowed origin error in blocks"},
    {.key = "enforce_aim_direction", .field = F(anticheat.enforce_aim_direction), .doc = "Refuse shots whose direction disagrees with the aim"},
    {.key = "aim_direction_tolerance_deg", .field = F(anticheat.aim_direction_tolerance_deg), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Allowed aim error in degrees"},
    {.key = "enforce_input_starvation", .field = F(anticheat.enforce_input_starvation), .doc = "Act against withheld movement input"},
    {.key = "starvation_airborne_ticks", .field = F(anticheat.starvation_airborne_ticks), .min = 0, .doc = "Ticks in the air without input before a violation"},
    {.key = "starvation_timeout_seconds", .field = F(anticheat.starvation_timeout_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Time without input before the starvation timeout"},
    {.key = "enforce_input_backlog", .field = F(anticheat.enforce_input_backlog), .doc = "Act against a backlog of buffered input"},
    {.key = "backlog_max_frames", .field = F(anticheat.backlog_max_frames), .min = 0, .doc = "Largest allowed input backlog"},
    {.key = "enforce_block_interval", .field = F(anticheat.enforce_block_interval), .doc = "Refuse block actions faster than the cadence"},
    {.key = "kick_on_protocol_violation", .field = F(anticheat.kick_on_protocol_violation), .doc = "Kick on data the retail client can never send"},
    {.key = "admin_login_attempts", .field = F(anticheat.admin_login_attempts), .min = 0, .doc = "Failed admin or host-claim credentials before a kick"},
    {.key = "summary_interval_seconds", .field = F(anticheat.summary_interval_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Seconds between suspicion summaries"},
    {.key = "report_enabled", .field = F(anticheat.report_enabled), .doc = "Write the suspicion report file"},
    {.key = "report_path", .field = F(anticheat.report_path), .handler = read_report_path, .doc = "Report file, relative to the working directory"},
    {.key = "report_max_bytes", .field = F(anticheat.report_max_bytes), .min = 4096, .max = 1073741824, .doc = "Size at which the report file rotates"},
    {.key = "report_backups", .field = F(anticheat.report_backups), .min = 0, .max = 20, .doc = "Rotated report files kept"},
    {.key = "flag_min_score", .field = F(anticheat.flag_min_score), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Suspicion score at which a player is flagged"},
    {.key = "headshot_kill_ratio", .field = F(anticheat.headshot_kill_ratio), .min = 0, .max = 1, .doc = "Share of hit-scan kills by headshot that raises a reason"},
    {.key = "headshot_kill_min_kills", .field = F(anticheat.headshot_kill_min_kills), .min = 0, .doc = "Hit-scan kills needed for that reason"},
    {.key = "headshot_hit_ratio", .field = F(anticheat.headshot_hit_ratio), .min = 0, .max = 1, .doc = "Share of single-ray hits on the head that raises a reason"},
    {.key = "headshot_hit_min_hits", .field = F(anticheat.headshot_hit_min_hits), .min = 0, .doc = "Single-ray hits needed for that reason"},
    {.key = "accuracy_min_shots", .field = F(anticheat.accuracy_min_shots), .min = 0, .doc = "Shots with one tool before its accuracy counts"},
    {.key = "accuracy_min_population", .field = F(anticheat.accuracy_min_population), .min = 0, .doc = "Other players' accuracies needed for a comparison"},
    {.key = "accuracy_percentile", .field = F(anticheat.accuracy_percentile), .min = 0, .max = 100, .doc = "Percentile of the others a player must exceed"},
    {.key = "accuracy_min_margin", .field = F(anticheat.accuracy_min_margin), .min = 0, .max = 1, .doc = "Least lead over the others' median"},
    {.key = "snap_min_deg", .field = F(anticheat.snap_min_deg), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Aim snap: least view turn"},
    {.key = "snap_frames", .field = F(anticheat.snap_frames), .min = 1, .max = 30, .doc = "Aim snap: frames of the turn"},
    {.key = "snap_head_radius", .field = F(anticheat.snap_head_radius), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Aim snap: head radius in blocks"},
    {.key = "snap_margin_deg", .field = F(anticheat.snap_margin_deg), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Aim snap: angular margin"},
    {.key = "snap_min_events", .field = F(anticheat.snap_min_events), .min = 0, .doc = "Snaps needed for a reason"},
    {.key = "snap_min_engaged", .field = F(anticheat.snap_min_engaged), .min = 0, .doc = "Engagements needed for a reason"},
    {.key = "snap_ratio", .field = F(anticheat.snap_ratio), .min = 0, .max = 1, .doc = "Share of snaps among engagements that raises a reason"},
    {.key = "reaction_acquire_deg", .field = F(anticheat.reaction_acquire_deg), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Angle at which a target counts as acquired"},
    {.key = "reaction_history_frames", .field = F(anticheat.reaction_history_frames), .min = 1, .max = 600, .doc = "Frames of aim history kept"},
    {.key = "reaction_min_samples", .field = F(anticheat.reaction_min_samples), .min = 0, .doc = "Reaction samples needed for a reason"},
    {.key = "reaction_median_ms", .field = F(anticheat.reaction_median_ms), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Median acquisition time below which a reason is raised"},
    {.key = "reaction_reengage_seconds", .field = F(anticheat.reaction_reengage_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Pause after which an engagement counts anew"},
    {.key = "engage_cone_deg", .field = F(anticheat.engage_cone_deg), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Cone around a target that counts as engaged"},
    {.key = "pellet_seed_min_shots", .field = F(anticheat.pellet_seed_min_shots), .min = 0, .doc = "Shotgun shots needed for the pellet seed reason"},
    {.key = "pellet_seed_top_share", .field = F(anticheat.pellet_seed_top_share), .min = 0, .max = 1, .doc = "Share of one pellet seed that raises a reason"},
    {.key = "sustained_min_minutes", .field = F(anticheat.sustained_min_minutes), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Minutes observed before sustained rates count"},
    {.key = "sustained_min_count", .field = F(anticheat.sustained_min_count), .min = 0, .doc = "Violations needed for a sustained reason"},
    {.key = "sustained_per_minute", .field = F(anticheat.sustained_per_minute), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Violations per minute that raise a sustained reason"},
  });
  // Each numeric row accepts 0, so the code that uses these fields has to cope with a limit, a
  // duration or a decay time of zero. Names in reserved_names arrive with their spaces, as the
  // reader stores them untrimmed.
  add("conduct", {
    {.key = "grief_kick_enabled", .field = F(conduct.grief_kick_enabled), .doc = "Kick for team grief"},
    {.key = "grief_kick_points", .field = F(conduct.grief_kick_points), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Grief points at which a player is kicked"},
    {.key = "grief_warn_points", .field = F(conduct.grief_warn_points), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Grief points at which a player is warned"},
    {.key = "grief_decay_seconds", .field = F(conduct.grief_decay_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Seconds per decayed point"},
    {.key = "grief_team_kill_points", .field = F(conduct.grief_team_kill_points), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Points per team kill"},
    {.key = "grief_team_damage_points", .field = F(conduct.grief_team_damage_points), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Points per 100 health of team damage"},
    {.key = "grief_incident_seconds", .field = F(conduct.grief_incident_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Length of one burst of harm"},
    {.key = "grief_incident_max_points", .field = F(conduct.grief_incident_max_points), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Points one burst adds at most"},
    {.key = "grief_exempt_admins", .field = F(conduct.grief_exempt_admins), .doc = "Admins exempt from grief kicks"},
    {.key = "afk_kick_seconds", .field = F(conduct.afk_kick_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Idle time before an idle kick"},
    {.key = "afk_warn_seconds", .field = F(conduct.afk_warn_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Idle time before the warning"},
    {.key = "afk_spectator_kick_seconds", .field = F(conduct.afk_spectator_kick_seconds), .min = 0, .hold_max = LARGEST_SETTING, .doc = "Idle time of a spectator before a kick"},
    {.key = "afk_exempt_admins", .field = F(conduct.afk_exempt_admins), .doc = "Admins exempt from idle kicks"},
    {.key = "announce_kicks", .field = F(conduct.announce_kicks), .doc = "Announce conduct kicks to everyone"},
    {.key = "reserved_names", .field = F(conduct.reserved_names), .handler = read_reserved_names, .doc = "Names joining players may not take"},
  });
  // The port rows have no range because read_steam_port() only parks the number and after_steam()
  // checks it. The key "public" is bound to is_public, as public is a keyword in C++. The fastest
  // publishing interval, 0.25 seconds, means four updates a second.
  add("steam", {
    {.key = "enabled", .field = F(steam.enabled), .doc = "Register with the Steam master servers (through the bridge helper)"},
    {.key = "app_id", .field = F(steam.app_id), .handler = read_app_id, .doc = "Application id; must be 873211"},
    {.key = "runtime_dir", .field = F(steam.runtime_dir), .trim = true, .text_from_scalar = true, .doc = "Folder of the 32-bit Steam API runtime (empty: steam-runtime)"},
    {.key = "steamclient_dir", .field = F(steam.steamclient_dir), .trim = true, .text_from_scalar = true, .doc = "Folder of a 32-bit Steam client library"},
    {.key = "helper_path", .field = F(steam.helper_path), .trim = true, .text_from_scalar = true, .doc = "Path of the Steam master bridge program"},
    {.key = "use_supplied_steamclient", .field = F(steam.use_supplied_steamclient), .doc = "Use the Steam client library of runtime_dir"},
    {.key = "steam_port", .field = F(steam.steam_port), .handler = read_steam_port, .doc = "UDP port of the Steam game-server interface (1..65535)"},
    {.key = "query_port", .field = F(steam.query_port), .handler = read_steam_port, .doc = "Steam query port; 0 means the game port + 1"},
    {.key = "public", .field = F(steam.is_public), .doc = "Listed in the public browser"},
    {.key = "secure", .field = F(steam.secure), .doc = "Secure flag of the registration (needs public)"},
    {.key = "region", .field = F(steam.region), .handler = read_steam_token, .doc = "Region tag: at most 31 letters, digits, _, . or -"},
    {.key = "game_version", .field = F(steam.game_version), .handler = read_steam_token, .doc = "Version string of the registration and of A2S answers"},
    {.key = "protocol_version", .field = F(steam.protocol_version), .min = 0, .doc = "Protocol tag of the registration"},
    {.key = "playlist_id", .field = F(steam.playlist_id), .min = 0, .doc = "Playlist tag; also sent to the community master"},
    {.key = "texture_skin", .field = F(steam.texture_skin), .handler = read_steam_token, .doc = "Skin tag"},
    {.key = "require_registration", .field = F(steam.require_registration), .doc = "Fail the start when the Steam registration cannot be made"},
    {.key = "startup_timeout_seconds", .field = F(steam.startup_timeout_seconds), .min = 1, .max = 60, .doc = "Time allowed for the bridge to log on"},
    {.key = "publish_interval_seconds", .field = F(steam.publish_interval_seconds), .min = 0.25, .max = 10, .doc = "Seconds between advertisement updates"},
  });
  // public_host and results_path share a reader that picks the field by key name. server_id, by
  // contrast, is a plain row and may be empty, with the meaning its doc text gives. The shortest
  // heartbeat interval equals the longest request timeout, 15 seconds, so a request has ended by
  // the time the next heartbeat is due.
  add("renewal", {
    {.key = "enabled", .field = F(renewal.enabled), .doc = "Register with the community master (its write credential comes only from JOP_MASTER_WRITE_TOKEN)"},
    {.key = "base_url", .field = F(renewal.base_url), .handler = read_base_url, .trim = true, .doc = "Community master: an https origin (http only to localhost, 127.0.0.1 or [::1])"},
    {.key = "public_host", .field = F(renewal.public_host), .handler = read_nonempty_path, .doc = "Public address sent with the heartbeat (JOP_PUBLIC_HOST wins)"},
    {.key = "server_id", .field = F(renewal.server_id), .trim = true, .text_from_scalar = true, .doc = "Identity at the community master; empty: public address and port"},
    {.key = "region", .field = F(renewal.region), .handler = read_renewal_region, .doc = "Region sent with the heartbeat (empty: europe)"},
    {.key = "results_path", .field = F(renewal.results_path), .handler = read_nonempty_path, .doc = "Round-result outbox database, below the application root unless absolute"},
    {.key = "official", .field = F(renewal.official), .doc = "Official server flag"},
    {.key = "require_identity", .field = F(renewal.require_identity), .doc = "Joining players need a verified identity"},
    {.key = "heartbeat_interval_seconds", .field = F(renewal.heartbeat_interval_seconds), .min = 15, .max = 60, .doc = "Seconds between heartbeats"},
    {.key = "request_timeout_seconds", .field = F(renewal.request_timeout_seconds), .min = 1, .max = 15, .doc = "Timeout of one request"},
  });
  // clang-format on
  return keys;
}

// The overlay keys each mode reads, with what the mode can use of them.
std::vector<ModeSettingKey> build_mode_setting_keys() {
  // Builds one flat list in which each row carries its mode, so a key used by several modes
  // appears once for each of them, and its limits may differ: score_limit starts at 0 in tdm and
  // at 1 in arena.
  std::vector<ModeSettingKey> keys;
  // Writes each row once for every mode named. The row is copied in the inner loop, so setting the
  // mode on it does not touch the original, and the call for ctf and cctf with its six rows adds
  // twelve: first all of ctf, then all of cctf.
  const auto add = [&keys](std::initializer_list<std::string_view> modes,
                           std::initializer_list<ModeSettingKey> rows) {
    for (const std::string_view mode : modes) {
      for (ModeSettingKey row : rows) {
        row.mode = mode;
        keys.push_back(row);
      }
    }
  };
  using enum ModeSettingKind;
  // A round clock of 0 or less is no clock.
  const ModeSettingKey clock{.key = "time_limit", .kind = number, .min = 0};
  // Like the clock above, these two rows are written once and used by the modes with capture
  // points, mh and tc, so that the kind and the floor of the key cannot come to differ between
  // them.
  const ModeSettingKey resupply{.key = "capture_point_resupply", .kind = truth};
  const ModeSettingKey refill{.key = "capture_point_refill_time", .kind = number, .min = 0.5};

  // clang-format off
  add({"tdm"}, {
    {.key = "score_limit", .kind = whole, .min = 0},
    clock,
    {.key = "kill_points", .kind = whole},
    {.key = "headshot_bonus", .kind = whole},
  });
  // The classic form of the mode and its variant get the same rows. A key meant for just one of
  // them needs a separate call.
  add({"ctf", "cctf"}, {
    {.key = "score_limit", .kind = whole, .min = 0},
    clock,
    {.key = "intel_auto_return", .kind = truth},
    {.key = "intel_return_on_touch", .kind = truth},
    {.key = "intel_in_own_base_to_score", .kind = truth},
    {.key = "shoot_with_intel", .kind = truth},
  });
  // Two clocks with different rules: round_time_limit must be at least 1, while time_limit may be
  // 0 for no clock.
  add({"arena"}, {
    {.key = "rounds_to_win", .kind = whole, .min = 1},
    {.key = "score_limit", .kind = whole, .min = 1},
    {.key = "round_time_limit", .kind = number, .min = 1},
    clock,
  });
  // score_limit has no floor in this mode, unlike in the other modes that read it. leave_policy is
  // the only row of the table that takes a text; the row says nothing about which words count, so
  // they are for the mode to judge.
  add({"vip"}, {
    {.key = "score_limit", .kind = whole},
    clock,
    {.key = "selection_delay", .kind = number, .min = 0},
    {.key = "round_intermission", .kind = number, .min = 0},
    {.key = "round_respawns_per_tick", .kind = whole, .min = 1},
    {.key = "minimum_team_size", .kind = whole, .min = 1},
    {.key = "sudden_death", .kind = truth},
    {.key = "vip_health_multiplier", .kind = number, .min = 0},
    {.key = "leave_policy", .kind = text},
  });
  // The floors fit together: with at least two players and at least one infected, the smallest
  // round still has somebody left to infect.
  add({"zom"}, {
    {.key = "score_limit", .kind = whole, .min = 1},
    {.key = "round_intermission", .kind = number, .min = 0},
    {.key = "round_respawns_per_tick", .kind = whole, .min = 1},
    clock,
    {.key = "infection_delay", .kind = number, .min = 0},
    {.key = "first_infected", .kind = whole, .min = 1},
    {.key = "minimum_players", .kind = whole, .min = 2},
    {.key = "zombie_respawn_time", .kind = number, .min = 0},
  });
  // The upper bounds are written as doubles like the rest, and 1e9 and 1e6 both stay below
  // 2147483647, the largest value of a 32-bit int. No other mode gives score_limit an upper end.
  add({"mh"}, {
    {.key = "score_limit", .kind = whole, .min = 1, .max = 1e9},
    clock,
    {.key = "max_active_bases", .kind = whole, .min = 1, .max = 1e6},
    {.key = "base_active_time", .kind = number, .min = 1},
    resupply,
    refill,
  });
  // At least two bases have to be active here, where mh and dia are content with one.
  add({"tc"}, {
    clock,
    {.key = "max_active_bases", .kind = whole, .min = 2, .max = 5},
    {.key = "capture_rate", .kind = number, .min = 0.1},
    resupply,
    refill,
  });
  // In the rows with zero_defers a 0 lies below the floor of 1, and the mark sets it apart from a
  // number that is merely too small. discovery_guarantee_blocks has no such mark because its range
  // begins at 0 and includes it.
  add({"dia"}, {
    clock,
    {.key = "score_limit", .kind = whole, .min = 1, .zero_defers = true},
    {.key = "max_active_bases", .kind = whole, .min = 1, .max = 5, .zero_defers = true},
    {.key = "max_active_diamonds", .kind = whole, .min = 1, .max = 5, .zero_defers = true},
    {.key = "diamond_lifetime", .kind = number, .min = 1, .zero_defers = true},
    {.key = "loose_cash_in", .kind = truth},
    {.key = "discovery_guarantee_blocks", .kind = whole, .min = 0},
  });
  add({"dem"}, {
    {.key = "build_state_length", .kind = number, .min = 0},
    clock,
  });
  // The two bomb rows treat 0 as a case of its own through zero_defers, while score_limit has 0
  // inside its range and needs no mark.
  add({"oc"}, {
    clock,
    {.key = "score_limit", .kind = whole, .min = 0},
    {.key = "max_active_bombs", .kind = whole, .min = 1, .max = 3, .zero_defers = true},
    {.key = "bomb_fuse_time", .kind = number, .min = 1, .zero_defers = true},
  });
  // clang-format on
  return keys;
}

#pragma GCC diagnostic pop
#undef F

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The sections with their hooks. game_rules and modes are not keyed: they have no rows in
// build_keys(), and their before hook reads the whole table. The list is built at the first call
// and not changed afterwards, so pointers to its elements stay valid for the rest of the run. A
// new section has to be entered here, in the load order below and, if it is keyed, in
// build_keys().
const std::vector<ConfigSection>& sections_in_file_order() {
  // clang-format off
  static const std::vector<ConfigSection> sections{
      {.name = "server", .after = after_server, .doc = "Identity, port and join password"},
      {.name = "game", .doc = "Start mode and map, and general play"},
      {.name = "game_rules", .not_table = NotTable::refuse_nonempty, .before = read_game_rules, .keyed = false, .doc = "Match Lobby game rules by name (RULE_ONE_HIT_KILL or one_hit_kill)"},
      {.name = "lobby", .doc = "Match length, map rotation and votes"},
      {.name = "teams"},
      {.name = "objectives", .doc = "Objectives and the escape watch"},
      {.name = "audio"},
      {.name = "updates"},
      {.name = "world", .after = after_world},
      {.name = "weapons", .after = after_weapons},
      {.name = "plugins"},
      {.name = "admin", .doc = "Operator access"},
      {.name = "logging"},
      {.name = "network", .after = after_network, .doc = "Budgets and queue limits of the network loop, replication and terrain"},
      {.name = "debug", .doc = "Diagnostics and movement tuning"},
      {.name = "bots", .not_table = NotTable::ignore, .before = before_bots, .after = after_bots, .doc = "Server-owned bots"},
      {.name = "anticheat", .not_table = NotTable::ignore, .doc = "Fair-play checks; the enforce_* switches start log-only"},
      {.name = "conduct", .not_table = NotTable::ignore, .doc = "Team grief and idle kicks"},
      {.name = "steam", .after = after_steam, .doc = "Steam master advertisement"},
      {.name = "renewal", .doc = "Community master"},
      {.name = "modes", .not_table = NotTable::ignore, .before = read_modes, .keyed = false, .doc = "Per-mode overlays: [modes.<code>] with time_limit, score_limit and mode keys"},
  };
  // clang-format on
  return sections;
}

#pragma GCC diagnostic pop

}  // namespace

std::span<const ConfigKey> config_keys() {
  // Built at the first call, which C++ makes once even when several threads arrive together, and
  // kept until the program ends. The span returned, and the pointers that config_keys_of() takes
  // from it, rely on the vector never changing after that.
  static const std::vector<ConfigKey> keys = build_keys();
  return keys;
}

std::span<const ModeSettingKey> mode_setting_keys() {
  // The same arrangement for the overlay keys: the caller gets a view of a list that outlives it
  // and must not expect to add to it.
  static const std::vector<ModeSettingKey> keys = build_mode_setting_keys();
  return keys;
}

// Walks the whole table and keeps the order of its rows. A name that no row has, such as
// game_rules or modes, gives an empty list and not an error. The pointers refer to the shared
// table, so they may be kept, though the vector around them is the caller's own.
std::vector<const ConfigKey*> config_keys_of(std::string_view section) {
  std::vector<const ConfigKey*> out;
  for (const ConfigKey& key : config_keys()) {
    if (key.section == section) out.push_back(&key);
  }
  return out;
}

std::span<const ConfigSection> config_sections_in_file_order() {
  return sections_in_file_order();
}

// The name is compared exactly, so "Server" is not found, and an unknown name gives null, which
// the caller has to test for. The pointer refers to the static list and stays valid.
const ConfigSection* find_config_section(std::string_view name) {
  for (const ConfigSection& section : sections_in_file_order()) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

std::span<const ConfigSection> config_sections_in_load_order() {
  // A second list, with copies of the same sections in the order of loading. It is a separate
  // object, so the address of a section in it differs from the one find_config_section() returns;
  // compare sections by name.
  static const std::vector<ConfigSection> sections = [] {
    // The order matters where a hook looks at another section's result: server comes before steam
    // because after_steam() compares its ports with config.port. The order of the file text plays
    // no part in this. The list has to name all sections of the other order, as one left out here
    // would be missing from the result.
    static constexpr std::string_view ORDER[] = {
        "server",  "lobby",      "game_rules", "network", "game",  "anticheat", "audio",
        "updates", "objectives", "conduct",    "bots",    "steam", "renewal",   "teams",
        "weapons", "world",      "plugins",    "modes",   "admin", "logging",   "debug"};
    std::vector<ConfigSection> out;
    // The pointer is used without a test, so each name in ORDER must exist in the list of
    // sections; a misspelled one would dereference null at the first call.
    for (const std::string_view name : ORDER) out.push_back(*find_config_section(name));
    return out;
  }();
  return sections;
}

// Checks the ports of a finished configuration. It needs neither the parsed file nor the load
// state, so it can be called again after a port was set by something other than the file, as the
// command line's --port does. A new game port can clash with a Steam port, or move the derived
// query port, although the file itself was fine.
void validate_network_ports(const ServerConfig& config) {
  // The game port needs its own test, since check_steam_ports() does not look at its range: with
  // port = 0 and query_port = 0 the derived query port would be 1, which is valid, and nothing
  // would object. It also comes first so that the message names the port that is wrong.
  if (config.port < 1 || config.port > 65535) refuse("server.port must be between 1 and 65535");
  check_steam_ports(config);
}

}  // namespace tf
