// [game_rules], the tie of two rules to older [game] keys, [modes] overlays
// and the mode names the loader accepts.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <mutex>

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

void read_modes(const ConfigValue& section, ServerConfig& config, ConfigLoad&) {
  if (!section.is_table()) return;
  // Alias tables merge first and canonical ones last, so a canonical table
  // wins over an alias table on the same key whatever the file order.
  for (const bool canonical_pass : {false, true}) {
    for (size_t i = 0; i < section.size(); ++i) {
      const ConfigValue& table = section.items()[i];
      if (!table.is_table()) continue;
      const std::string& written = section.keys()[i];
      const std::optional<std::string> code = canonical_code(written);
      const bool canonical = code && *code == written;
      if (canonical != canonical_pass) continue;
      ConfigValue& overlay =
          config.mode_settings.try_emplace(code.value_or(written), ConfigValue::make_table()).first->second;
      for (size_t k = 0; k < table.size(); ++k) overlay.set(table.keys()[k], table.items()[k]);
    }
  }
}

}  // namespace tf
