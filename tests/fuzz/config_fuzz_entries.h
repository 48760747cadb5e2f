#pragma once

// Entry logic of the configuration fuzz target: any text given as config.toml
// either loads or is refused with ConfigError and nothing else; a loaded
// configuration keeps every number of the key table and of the mode overlays
// inside its range; and the example file written from it loads back to the
// same example. The libFuzzer target and the corpus test in tests/runtime
// call the same function.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/config.h"
#include "runtime/config_schema.h"

namespace tf::fuzz {

inline void config_check(bool ok, const char* what, std::string_view key = {}) {
  if (!ok) {
    const std::string name(key);
    std::fprintf(stderr, "fuzz invariant broken: %s %s\n", what, name.c_str());
    std::abort();
  }
}

// The key's number as loaded, or nothing for a key that holds no number.
inline std::optional<double> loaded_number(const ConfigKey& key, ServerConfig& config) {
  return std::visit(
      [&config](auto bind) -> std::optional<double> {
        using Bind = decltype(bind);
        if constexpr (std::is_same_v<Bind, BindInt> || std::is_same_v<Bind, BindInt64> ||
                      std::is_same_v<Bind, BindUInt64> || std::is_same_v<Bind, BindLongLong> ||
                      std::is_same_v<Bind, BindDouble>) {
          return static_cast<double>(bind(config));
        } else {
          return std::nullopt;
        }
      },
      key.field);
}

inline void check_ranges(ServerConfig& config) {
  for (const ConfigKey& key : config_keys()) {
    if (key.retired) continue;
    const std::optional<double> value = loaded_number(key, config);
    if (!value) continue;
    if (key.min) config_check(*value >= *key.min, "a number below its range:", key.key);
    if (key.max) config_check(*value <= *key.max, "a number above its range:", key.key);
    if (key.hold_min) config_check(*value >= *key.hold_min, "a number below where its reader stops:", key.key);
    if (key.hold_max) config_check(*value <= *key.hold_max, "a number above where its reader stops:", key.key);
  }
  // Every overlay number a mode reads is one the mode can use.
  for (const ModeSettingKey& key : mode_setting_keys()) {
    const ConfigValue* value = config.mode_setting(key.mode, key.key);
    if (value == nullptr || !value->is_number()) continue;
    const double number = value->as_number();
    config_check(std::isfinite(number), "an overlay number that is not finite:", key.key);
    if (key.kind == ModeSettingKind::truth || (key.zero_defers && number == 0.0)) continue;
    const bool whole = key.kind == ModeSettingKind::whole;
    const double low = key.min.value_or(whole ? std::numeric_limits<int>::min() : -LARGEST_SETTING);
    const double high = key.max.value_or(whole ? std::numeric_limits<int>::max() : LARGEST_SETTING);
    config_check(number >= low && number <= high, "an overlay number past what its mode can use:", key.key);
  }
}

inline std::optional<ServerConfig> load_or_refuse(std::string_view text) {
  try {
    return load_config_text(text);
  } catch (const ConfigError&) {
    return std::nullopt;
  }
}

inline void fuzz_config(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<ServerConfig> config = load_or_refuse(text);
  if (!config) return;
  check_ranges(*config);
  const std::string example = example_config_toml(*config);
  std::optional<ServerConfig> again = load_or_refuse(example);
  config_check(again.has_value(), "the example written from a loaded configuration is refused");
  config_check(example_config_toml(*again) == example, "the example does not load back to itself");
}

}  // namespace tf::fuzz
