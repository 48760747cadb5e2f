// load_config(): TOML text -> ConfigValue tree (file order recovered from
// source positions) -> ServerConfig through the key table.

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <functional>
#include <sstream>

#include "base/client_text.h"
#include "base/log.h"
#include "runtime/config_file.h"
#include "runtime/config_schema.h"
#include "runtime/config_validators.h"
#include "runtime/paths.h"

namespace tf {

namespace {

// In this file only check_admin_login() writes under the second name; the warnings about unknown
// sections and keys use the first.
constexpr std::string_view MODULE_LOGGER = "server.config";
constexpr std::string_view ADMIN_LOGGER = "Tumbleforge.config";

// Strict ordering as std::stable_sort requires: equal positions give false. The column matters
// when several keys share a line, as in an inline table such as { b = 1, a = 2 }, where b must
// stay ahead of a.
bool before(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

// Recurses depth first, so a child is complete, position included, before its parent stores it.
// Strings and numbers are copied out, which lets the result outlive the toml++ tree.
ConfigValue convert(const toml::node& node) {
  ConfigValue out;
  switch (node.type()) {
    case toml::node_type::table: {
      out = ConfigValue::make_table();
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      // The pairs point into the toml++ table, which stays unchanged for the whole call, so
      // sorting moves only pointers.
      for (auto&& [key, value] : *node.as_table()) entries.emplace_back(&key, &value);
      // toml++ keeps keys sorted by name; the file's order is what counts for
      // [modes] merging and [game_rules], so sort back by where each key was written.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const toml::source_region& sa =
            a.first->source().begin.line != 0 ? a.first->source() : a.second->source();
        const toml::source_region& sb =
            b.first->source().begin.line != 0 ? b.first->source() : b.second->source();
        return before(sa, sb);
      });
      for (const auto& [key, value] : entries) out.set(std::string(key->str()), convert(*value));
      break;
    }
    case toml::node_type::array: {
      std::vector<ConfigValue> items;
      for (const toml::node& item : *node.as_array()) items.push_back(convert(item));
      out = ConfigValue::make_array(std::move(items));
      break;
    }
    case toml::node_type::string:
      out = ConfigValue::make_text(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      out = ConfigValue::make_integer(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      out = ConfigValue::make_floating(node.as_floating_point()->get());
      break;
    case toml::node_type::boolean:
      out = ConfigValue::make_boolean(node.as_boolean()->get());
      break;
    // Dates and times land here and are kept as the text toml++ prints for them. The visit is
    // needed because printing works on the concrete node type, not on the base node.
    default: {
      std::ostringstream text;
      node.visit([&text](const auto& n) { text << n; });
      out = ConfigValue::make_other(text.str());
      break;
    }
  }
  // Set after the switch because the cases assign a whole new value to out, which would wipe a
  // position stored earlier.
  out.line = node.source().begin.line;
  out.column = node.source().begin.column;
  return out;
}

}  // namespace

// The reader's message without the characters it quotes from the file: the
// line may hold a password, and the line and column say where to look.
std::string toml_error_reason(std::string_view description) {
  // Without a quote, find() gives npos and the whole description stays. Traced: "expected a value,
  // saw 'abc'" is cut to "expected a value, saw ", loses its trailing space, then its ", saw"
  // tail, and ends as "expected a value".
  std::string reason(description.substr(0, description.find('\'')));
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  for (const std::string_view tail : {", saw", " saw"}) {
    if (reason.size() >= tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0) {
      reason.erase(reason.size() - tail.size());
    }
  }
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == ',' || reason.back() == ':'))
    reason.pop_back();
  // A description that starts with a quote leaves nothing after the cut, so a fixed phrase keeps
  // the message readable.
  return reason.empty() ? std::string("invalid TOML") : reason;
}

namespace {

ConfigValue parse_toml(std::string_view text, const std::string& path) {
  try {
    // The path only labels the source for toml++; the text is already in memory. The table dies
    // with this scope, which is fine because convert() copies what it needs.
    const toml::table table = toml::parse(text, std::string_view(path));
    return convert(table);
  } catch (const toml::parse_error& error) {
    const toml::source_position where = error.source().begin;
    throw ConfigError(fmt::format("cannot parse configuration file {}: {} (line {}, column {})", path,
                                  toml_error_reason(error.description()), where.line, where.column));
  }
}

// Decides whether a non-table value counts as if the section were not written, for
// NotTable::refuse_nonempty. So false, 0, 0.0, "" and [] pass, while NaN and dates do not.
bool falsy(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::boolean:
      return !value.as_boolean();
    case ConfigValue::Type::integer:
      return value.as_integer() == 0;
    case ConfigValue::Type::floating:
      return value.as_floating() == 0.0;
    case ConfigValue::Type::text:
      return value.as_text().empty();
    case ConfigValue::Type::array:
    case ConfigValue::Type::table:
      return value.empty();
    case ConfigValue::Type::other:
      return false;
  }
  return false;
}

void warn_unknown_keys(const ConfigSection& section, const ConfigValue& table, ConfigLoad& load) {
  const std::vector<const ConfigKey*> known = config_keys_of(section.name);
  WarningTally unknown;
  for (const std::string& key : table.keys()) {
    const bool found =
        std::any_of(known.begin(), known.end(), [&key](const ConfigKey* k) { return k->key == key; });
    // The order of the test matters: admit() is asked only about unknown keys, so known ones never
    // use up the tally. What it turns down is summed up by warn_held_back() after the loop.
    if (!found && unknown.admit())
      load.module_log->warning("[{}] {} is not a known setting and is ignored", section.name, log_text(key));
  }
  warn_held_back(unknown, fmt::format("[{}] ", section.name), "unknown keys", load);
}

// Names and values are parallel lists, so index i addresses both. Tables and loose settings have
// separate tallies, so a flood of one kind cannot hide the other.
void warn_unknown_sections(const ConfigValue& root, ConfigLoad& load) {
  WarningTally sections;
  WarningTally settings;
  for (size_t i = 0; i < root.size(); ++i) {
    const std::string& name = root.keys()[i];
    // [map_creator] belongs to the map-creator variant, which reads it itself.
    if (name == "map_creator" || find_config_section(name) != nullptr) continue;
    if (root.items()[i].is_table()) {
      if (sections.admit())
        load.module_log->warning("[{}] is not a known section and is ignored", log_text(name));
    } else if (settings.admit()) {
      load.module_log->warning("{} is not a known setting and is ignored", log_text(name));
    }
  }
  warn_held_back(sections, "", "unknown sections", load);
  warn_held_back(settings, "", "unknown top-level settings", load);
}

// Runs the before hook, then the keyed settings, then the after hook. Keys are read in the order
// config_keys_of() gives, not in file order, so with several bad values that order decides which
// refusal is thrown.
void read_section(const ConfigSection& section, const ConfigValue& value, ServerConfig& config,
                  ConfigLoad& load) {
  if (!value.is_table()) {
    // An array of tables, written [[game]], arrives as an array and is handled here too. The cases
    // listed return or throw, so the hooks below can count on a table.
    switch (section.not_table) {
      case NotTable::ignore:
        return;
      case NotTable::refuse_nonempty:
        if (falsy(value)) return;
        [[fallthrough]];
      case NotTable::refuse:
        throw ConfigError(fmt::format("{} must be a TOML table", section.name));
    }
  }
  if (section.before != nullptr) section.before(value, config, load);
  if (section.keyed) {
    for (const ConfigKey* key : config_keys_of(section.name)) {
      if (const ConfigValue* item = value.find(key->key)) read_config_key(*key, *item, config, load);
    }
    warn_unknown_keys(section, value, load);
  }
  if (section.after != nullptr) section.after(value, config, load);
}

// Only warns: loading goes on with the password as it was read. The caller runs it even when the
// file has no [admin] section, so a missing password is reported as well.
void check_admin_login(const ServerConfig& config, ConfigLoad& load) {
  if (const std::optional<std::string> problem = admin_password_problem(config.admin_password)) {
    load.admin_log->warning(
        "In-game /admin login is DISABLED: {}. Set [admin] password in {} to a unique secret of at least {} "
        "characters "
        "to enable it.",
        *problem, load.path, ServerConfig::MIN_ADMIN_PASSWORD_LENGTH);
  }
}

ServerConfig load_from_tree(const ConfigValue& root, const std::string& path) {
  // Static because load keeps plain pointers to the logs; they are built once, on the first call,
  // and shared by later loads.
  static const ConfigLog module_log(MODULE_LOGGER);
  static const ConfigLog admin_log(ADMIN_LOGGER);
  ServerConfig config;
  ConfigLoad load;
  load.path = path;
  load.module_log = &module_log;
  load.admin_log = &admin_log;
  // Done before any section is read, so these warnings are already out if a section then throws.
  warn_unknown_sections(root, load);
  for (const ConfigSection& section : config_sections_in_load_order()) {
    if (const ConfigValue* value = root.find(section.name)) read_section(section, *value, config, load);
    // Outside the lookup above, so it runs without a [game] table too. It relies on the flags set
    // by read_game_rules() and on the final respawn_time and fall_damage, so [game_rules] and
    // [game] must both have been read by now. With no respawn rule named, a respawn_time of 5.0
    // becomes the integer rule value 5.
    if (section.name == "game") tie_game_rules(config, load);
    if (section.name == "admin") check_admin_login(config, load);
  }
  return config;
}

// The report of the load_config() call running on this thread, if any.
thread_local ConfigLoadReport* t_config_load_report = nullptr;

}  // namespace

// Silent when nothing was held back. With where "[game] ", three held back and what "unknown
// keys", the line reads "[game] ... and 3 more unknown keys are ignored".
void warn_held_back(const WarningTally& tally, std::string_view where, std::string_view what,
                    ConfigLoad& load) {
  if (tally.held_back() > 0)
    load.module_log->warning("{}... and {} more {} are ignored", where, tally.held_back(), what);
}

// Keeps only the address, so the logger that get_logger() returns has to outlive this object.
ConfigLog::ConfigLog(std::string_view logger_name) : logger_(&get_logger(logger_name)) {}

// While a report is active on this thread it takes the message whatever the log level, and nothing
// reaches the log. The report stores the text alone, without the logger's name.
void ConfigLog::warn(std::string message) const {
  if (t_config_load_report != nullptr) {
    t_config_load_report->warnings.push_back(std::move(message));
  } else if (logger_->enabled_for(LogLevel::warning)) {
    logger_->log(LogLevel::warning, std::move(message));
  }
}

ServerConfig load_config_text(std::string_view text, const std::filesystem::path& path) {
  const std::string shown = path.string();
  return load_from_tree(parse_toml(text, shown), shown);
}

namespace {

std::string read_config_text(const std::filesystem::path& path) {
  std::error_code error;
  std::optional<std::string> text = read_config_file(path, error);
  // Tests for presence, not length: an empty file that was read is valid TOML with no sections.
  if (!text)
    throw ConfigError(
        fmt::format("cannot parse configuration file {}: {}", path.string(), config_read_failure(error)));
  return std::move(*text);
}

}  // namespace

ServerConfig load_config(const std::filesystem::path& path) {
  std::error_code ec;
  // exists() also returns false when the lookup itself fails, so the reason is asked for before
  // defaults are accepted. The defaults are returned without going through load_from_tree(), so
  // none of its warnings appear.
  if (!std::filesystem::exists(path, ec)) {
    if (const std::string why = why_no_config_is_not_nothing(path); !why.empty())
      throw ConfigError(fmt::format("cannot read configuration file {}: {}", path.string(), why));
    return ServerConfig{};
  }
  // A file that disappears after the check above makes the read throw; it does not fall back to
  // defaults.
  return load_config_text(read_config_text(path), path);
}

namespace {

// `load`, handing its warnings to `report` instead of the log.
ServerConfig load_reporting(ConfigLoadReport& report, const std::function<ServerConfig()>& load) {
  // Saved so that a nested call hands the slot back to the outer report.
  ConfigLoadReport* const outer = t_config_load_report;
  t_config_load_report = &report;
  try {
    ServerConfig config = load();
    t_config_load_report = outer;
    return config;
  } catch (...) {
    // Without this the thread would keep a pointer to a report that may be gone. Warnings gathered
    // before the exception stay in the caller's report.
    t_config_load_report = outer;
    throw;
  }
}

}  // namespace

ServerConfig load_config(const std::filesystem::path& path, ConfigLoadReport& report) {
  return load_reporting(report, [&] { return load_config(path); });
}

// Given text wins over the file, even when it is empty, because only its presence is tested. The
// path then serves as the name shown in messages.
ServerConfig load_selected_config(const RuntimePaths& paths) {
  if (paths.config_text) return load_config_text(*paths.config_text, paths.config);
  return load_config(paths.config);
}

ServerConfig load_selected_config(const RuntimePaths& paths, ConfigLoadReport& report) {
  return load_reporting(report, [&] { return load_selected_config(paths); });
}

// Parses and drops the tree, so unknown keys, ranges and section rules are not checked. There is
// no fallback to defaults here, unlike in load_config().
void check_config_syntax(const std::filesystem::path& path) {
  parse_toml(read_config_text(path), path.string());
}

void check_config_syntax(const RuntimePaths& paths) {
  if (!paths.config_text) return check_config_syntax(paths.config);
  parse_toml(*paths.config_text, paths.config.string());
}

}  // namespace tf
