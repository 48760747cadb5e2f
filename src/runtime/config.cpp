/*
 * Answers what a game mode runs with by laying that mode's overlay over the server-wide settings.
 * The time limit and the rule lookup both start at mode_setting, whose null result sends them on
 * to the wider value. None of these methods changes the configuration.
 */
#include "runtime/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/config_validators.h"

namespace tf {

std::string ServerConfig::server_name() const {
  return utf8_prefix(name, MAX_SERVER_NAME_SIZE);
}

const ConfigValue* ServerConfig::mode_setting(std::string_view mode_code, std::string_view key) const {
  const auto overlay = mode_settings.find(std::string(mode_code));
  return overlay == mode_settings.end() ? nullptr : overlay->second.find(key);
}

double ServerConfig::configured_time_limit(std::string_view mode_code, double fallback) const {
  if (const ConfigValue* limit = mode_setting(mode_code, "time_limit")) {
    double seconds = fallback;
    if (limit->is_number()) {
      seconds = limit->as_number();
    } else if (limit->is_boolean()) {
      seconds = limit->as_boolean() ? 1.0 : 0.0;
    } else if (limit->is_text()) {
      // Overlay values are stored as written; a number in quotes still counts.
      const std::string text = trim_ascii_space(limit->as_text());
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      // The whole text must parse: "90" gives 90, while "90s" or blank text leaves the caller's
      // fallback.
      if (!text.empty() && end == text.c_str() + text.size()) seconds = parsed;
    }
    // Infinity and NaN become 0, and so does a negative limit.
    return std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
  }
  if (match_length_minutes) return *match_length_minutes * 60.0;
  return std::max(fallback, 0.0);
}

RuleValue ServerConfig::mode_rule(std::string_view mode_code, std::string_view overlay_key,
                                  std::string_view rule_key) const {
  if (const ConfigValue* value = mode_setting(mode_code, overlay_key)) {
    if (value->is_boolean()) return value->as_boolean();
    if (value->is_integer()) return value->as_integer();
    if (value->is_floating()) return value->as_floating();
  }
  // Also reached when the overlay value is text, which is not converted here.
  return game_rules.get(rule_key);
}

}  // namespace tf
