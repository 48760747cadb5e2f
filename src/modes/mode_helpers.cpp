#include "modes/mode_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/saturating.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "runtime/config.h"

namespace tf {

int mode_whole_number(const RuleValue& value, int fallback) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  if (const auto* whole = std::get_if<std::int64_t>(&value))
    return static_cast<int>(
        std::clamp<std::int64_t>(*whole, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const double number = std::get<double>(value);
  return std::isfinite(number) ? saturating_cast<int>(number) : fallback;
}

double mode_number(const RuleValue& value, double fallback) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1.0 : 0.0;
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
  const double number = std::get<double>(value);
  return std::isfinite(number) ? number : fallback;
}

namespace {

const RuleValue* overlay_rule_value(const ServerConfig& config, std::string_view mode_code,
                                    std::string_view key, RuleValue& storage) {
  const ConfigValue* value = config.mode_setting(mode_code, key);
  if (value == nullptr) return nullptr;
  if (value->is_boolean()) {
    storage = value->as_boolean();
  } else if (value->is_integer()) {
    storage = value->as_integer();
  } else if (value->is_number()) {
    storage = value->as_number();
  } else {
    return nullptr;
  }
  return &storage;
}

}  // namespace

int mode_overlay_whole(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                       int fallback) {
  RuleValue storage;
  const RuleValue* value = overlay_rule_value(config, mode_code, key, storage);
  return value != nullptr ? mode_whole_number(*value, fallback) : fallback;
}

double mode_overlay_number(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                           double fallback) {
  RuleValue storage;
  const RuleValue* value = overlay_rule_value(config, mode_code, key, storage);
  return value != nullptr ? mode_number(*value, fallback) : fallback;
}

double point_distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  const double dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::vector<std::uint8_t> minimap_marker_packet(int player_id, bool visible) {
  protocol::ChangePlayer packet;
  packet.player_id = static_cast<std::uint8_t>(player_id & 0xFF);
  packet.type = static_cast<std::uint8_t>(SET_HIGH_MINIMAP_VISIBILITY);
  packet.high_minimap_visibility = visible;
  return packet.generate();
}

}  // namespace tf
