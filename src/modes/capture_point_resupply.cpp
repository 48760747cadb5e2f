/*
 * Decides when a player on a capture point is refilled, and gives the capture-point modes their
 * setting lookup, occupant list and announced names. The constructor reads the overlay once, and
 * offer works from the stored values. Since offer looks only at the switch, whether the player is
 * alive and the time of the last refill, ownership of the point is for the caller to check.
 */
#include "modes/capture_point_resupply.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "modes/base_mode.h"
#include "modes/objective_zones.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/roster_ledger.h"

namespace tf {
namespace {

std::optional<double> finite_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A flag counts as 1 or 0; an infinite or NaN double gives nothing.
std::optional<double> rule_number(const RuleValue& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? 1.0 : 0.0;
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
  return finite_number(std::get<double>(value));
}

}  // namespace

CapturePointResupply::CapturePointResupply(TumbleforgeServer& server, std::string_view mode_code) {
  const ServerConfig& config = server.config;
  if (const ConfigValue* value = config.mode_setting(mode_code, "capture_point_resupply")) {
    if (value->is_boolean()) enabled = value->as_boolean();
    if (value->is_number()) enabled = value->as_number() != 0.0;
  }
  if (const ConfigValue* value = config.mode_setting(mode_code, "capture_point_refill_time");
      value != nullptr && value->is_number() && std::isfinite(value->as_number()))
    interval = value->as_number();
  // A configured 0 or negative interval becomes 0.5 seconds, so the wait in offer cannot be
  // switched off.
  interval = std::max(MIN_INTERVAL, interval);
}

bool CapturePointResupply::offer(Player& player, double now) {
  if (!enabled || !player.alive) return false;
  const std::uint64_t identity = roster_identity(player);
  // Ids are reused, so the identity must match too, or a newcomer would inherit the wait of the
  // id's last owner. With interval 10 and a refill at 100.0, an offer at 109.9 is refused and one
  // at 110.0 passes.
  if (auto last = last_refill_.find(player.id);
      last != last_refill_.end() && last->second.identity == identity && now - last->second.at < interval)
    return false;
  // Recorded even when health is already full, so every accepted offer starts a new wait.
  last_refill_[player.id] = Refill{identity, now};
  const int max_health = player.max_health > 0 ? player.max_health : FALLBACK_MAX_HEALTH;
  if (player.health < max_health) player.heal(max_health);
  player.restock_ammo(RESTOCK_AMMO_CRATE);
  player.restock_blocks();
  return true;
}

std::optional<double> capture_point_setting(const ServerConfig& config, std::string_view mode_code,
                                            std::string_view overlay_key, std::string_view rule_key) {
  try {
    const RuleValue value = config.mode_rule(mode_code, overlay_key, rule_key);
    // A false or zero answer falls through to the overlay: a numeric overlay of 0 still returns
    // 0.0, while a rule of 0 without an overlay returns nothing.
    if (rule_value_truth(value)) {
      if (const auto number = rule_number(value)) return number;
    }
  } catch (const std::exception&) {
    // An unknown rule answers nothing; the overlay and the default decide.
  }
  const ConfigValue* value = config.mode_setting(mode_code, overlay_key);
  if (value != nullptr && value->is_number()) return finite_number(value->as_number());
  return std::nullopt;
}

std::vector<std::shared_ptr<Player>> capture_point_occupants(BaseMode& mode, const ObjectiveZone& zone) {
  std::vector<std::shared_ptr<Player>> out;
  for (const auto& [id, player] : mode.server.players) {
    if (!player || (player->team != TEAM1 && player->team != TEAM2)) continue;
    if (!player->alive || !player->spawned || !zone.contains(player->position())) continue;
    if (!mode.objective_presence_eligible(*player)) continue;
    out.push_back(player);
  }
  return out;
}

std::string capture_point_player_name(const Player& player) {
  return player.name.empty() ? "Player " + std::to_string(player.id) : player.name;
}

}  // namespace tf
