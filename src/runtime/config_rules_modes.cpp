// [game_rules], the tie of two rules to older [game] keys, [modes] overlays
// and the mode names the loader accepts.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/client_text.h"
#include "base/pyfmt.h"
#include "gamedata/modes.h"
#include "runtime/config_schema.h"
#include "runtime/config_validators.h"

namespace tf {

namespace {

constexpr std::string_view RESPAWN_RULE = "RULE_RESPAWN_TIMES";
constexpr std::string_view FALL_RULE = "RULE_ENABLE_FALL_ON_WATER_DAMAGE";

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

ConfigModeRegistry& registry_slot() {
  static ConfigModeRegistry registry;
  return registry;
}

RuleInput rule_input(const ConfigValue& value) {
  switch (value.type()) {
    case ConfigValue::Type::boolean:
      return value.as_boolean();
    case ConfigValue::Type::integer:
      return value.as_integer();
    case ConfigValue::Type::floating:
      return value.as_floating();
    case ConfigValue::Type::text:
      return value.as_text();
    default:
      // No rule takes a list, a table or a date; the catalogue refuses this text.
      return value.describe();
  }
}

}  // namespace

void read_game_rules(const ConfigValue& section, ServerConfig& config, ConfigLoad& load) {
  if (!section.is_table()) return;
  std::vector<std::pair<std::string, RuleInput>> mapping;
  for (size_t i = 0; i < section.size(); ++i)
    mapping.emplace_back(section.keys()[i], rule_input(section.items()[i]));
  try {
    config.game_rules.apply(mapping);
  } catch (const GameRuleError& error) {
    throw ConfigError(error.what());
  }
  load.respawn_rule_named = config.game_rules.explicit_keys.count(std::string(RESPAWN_RULE)) != 0;
  load.fall_rule_named = config.game_rules.explicit_keys.count(std::string(FALL_RULE)) != 0;
}

void tie_game_rules(ServerConfig& config, ConfigLoad& load) {
  if (load.respawn_rule_named) {
    config.respawn_time = config.game_rules.get_number(RESPAWN_RULE);
  } else {
    const double seconds = config.respawn_time;
    const bool whole = std::fabs(seconds) < 1e15 && seconds == std::trunc(seconds);
    config.game_rules.values[std::string(RESPAWN_RULE)] =
        whole ? RuleValue(static_cast<std::int64_t>(seconds)) : RuleValue(seconds);
  }
  if (!load.fall_rule_named) config.game_rules.values[std::string(FALL_RULE)] = config.fall_damage;
}

void install_config_mode_registry(ConfigModeRegistry registry) {
  std::lock_guard lock(registry_mutex());
  registry_slot() = registry;
}

ConfigModeRegistry installed_config_mode_registry() {
  std::lock_guard lock(registry_mutex());
  return registry_slot();
}

namespace {

std::optional<std::string> canonical_code(std::string_view name) {
  const ConfigModeRegistry registry = installed_config_mode_registry();
  if (registry.canonical_mode_code != nullptr) return registry.canonical_mode_code(name);
  // Without the registry the mode data still collapses the retail aliases.
  std::string code = mode_data::normalize_code(name);
  if (code.empty()) return std::nullopt;
  return code;
}

}  // namespace

std::string resolve_mode_code(std::string_view value) {
  if (std::optional<std::string> code = canonical_code(value)) return std::move(*code);
  const ConfigModeRegistry registry = installed_config_mode_registry();
  std::vector<std::string> names;
  if (registry.registered_mode_codes != nullptr) names = registry.registered_mode_codes();
  std::sort(names.begin(), names.end());
  throw ConfigError(fmt::format("game.default_mode {} is not a registered game mode; expected one of: {}",
                                py_repr(value), fmt::join(names, ", ")));
}

namespace {

std::vector<const ModeSettingKey*> mode_settings_of(std::string_view mode) {
  std::vector<const ModeSettingKey*> out;
  for (const ModeSettingKey& key : mode_setting_keys()) {
    if (key.mode == mode) out.push_back(&key);
  }
  return out;
}

// A number as the overlay keeps it: whole numbers as integers.
ConfigValue overlay_number(double number) {
  if (number == std::trunc(number) && std::fabs(number) < 9e15)
    return ConfigValue::make_integer(static_cast<std::int64_t>(number));
  return ConfigValue::make_floating(number);
}

// One overlay value as the mode will read it: a number written as text
// becomes the number, and a number past what the mode can use is brought to
// it with a warning. Anything the mode could only fall back from is refused.
ConfigValue checked_mode_setting(const ModeSettingKey& setting, std::string_view table,
                                 const ConfigValue& value, ConfigLoad& load) {
  const std::string section = fmt::format("modes.{}", table);
  ConfigKey key;
  key.section = section;
  key.key = setting.key;
  // A misplaced line may hold a password: a refusal never quotes a text.
  key.secret = value.is_text();
  if (setting.kind == ModeSettingKind::text || value.is_boolean()) return value;
  if (setting.kind == ModeSettingKind::truth) {
    if (!value.is_number() || !std::isfinite(value.as_number()))
      throw ConfigError(fmt::format("{} must be true or false", key.dotted()));
    return value;
  }
  const double number = config_number(key, value);
  if (number == 0.0 && setting.zero_defers) return value.is_number() ? value : overlay_number(number);
  const bool whole = setting.kind == ModeSettingKind::whole;
  const double low = setting.min.value_or(whole ? std::numeric_limits<int>::min() : -LARGEST_SETTING);
  const double high = setting.max.value_or(whole ? std::numeric_limits<int>::max() : LARGEST_SETTING);
  if (number < low || number > high) {
    const bool above = number > high;
    const double bound = above ? high : low;
    load.module_log->warning("[{}] {} {} is {} the {} the mode can use; using {}", section, setting.key,
                             config_number_text(value, number), above ? "above" : "below",
                             above ? "most" : "least", config_bound_text(bound));
    return overlay_number(bound);
  }
  return value.is_number() ? value : overlay_number(number);
}

// The table as written, each key checked against what its mode reads.
ConfigValue checked_mode_table(std::string_view written, std::string_view code, const ConfigValue& table,
                               WarningTally& unread, ConfigLoad& load) {
  const std::vector<const ModeSettingKey*> known = mode_settings_of(code);
  if (known.empty()) {
    if (unread.admit())
      load.module_log->warning("[modes.{}] is read by no mode and is ignored", log_text(written));
    return table;
  }
  ConfigValue out = ConfigValue::make_table();
  WarningTally unknown;
  for (size_t k = 0; k < table.size(); ++k) {
    const std::string& name = table.keys()[k];
    const auto found = std::find_if(known.begin(), known.end(),
                                    [&name](const ModeSettingKey* key) { return key->key == name; });
    if (found == known.end()) {
      if (unknown.admit())
        load.module_log->warning("[modes.{}] {} is not a known setting and is ignored", log_text(written),
                                 log_text(name));
      out.set(name, table.items()[k]);
      continue;
    }
    out.set(name, checked_mode_setting(**found, written, table.items()[k], load));
  }
  warn_held_back(unknown, fmt::format("[modes.{}] ", log_text(written)), "unknown keys", load);
  return out;
}

}  // namespace

void read_modes(const ConfigValue& section, ServerConfig& config, ConfigLoad& load) {
  if (!section.is_table()) return;
  // Every table is checked in file order, so the first refusal is the first
  // bad value as written.
  std::vector<std::pair<std::optional<std::string>, ConfigValue>> checked(section.size());
  WarningTally unread;
  for (size_t i = 0; i < section.size(); ++i) {
    const ConfigValue& table = section.items()[i];
    if (!table.is_table()) continue;
    const std::string& written = section.keys()[i];
    checked[i].first = canonical_code(written);
    checked[i].second = checked_mode_table(written, checked[i].first.value_or(written), table, unread, load);
  }
  warn_held_back(unread, "[modes] ", "tables read by no mode", load);
  // Alias tables merge first and canonical ones last, so a canonical table
  // wins over an alias table on the same key whatever the file order.
  for (const bool canonical_pass : {false, true}) {
    for (size_t i = 0; i < section.size(); ++i) {
      if (!section.items()[i].is_table()) continue;
      const std::string& written = section.keys()[i];
      const auto& [code, table] = checked[i];
      const bool canonical = code && *code == written;
      if (canonical != canonical_pass) continue;
      ConfigValue& overlay =
          config.mode_settings.try_emplace(code.value_or(written), ConfigValue::make_table()).first->second;
      for (size_t k = 0; k < table.size(); ++k) overlay.set(table.keys()[k], table.items()[k]);
    }
  }
}

}  // namespace tf
