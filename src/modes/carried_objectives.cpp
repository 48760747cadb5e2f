/*
 * Helper functions for modes whose objectives are carried: they read numeric settings, keep an
 * objective's registry entity in step with what clients are shown, pay personal score, end a carry
 * and work out periodic pay. They hold no state of their own; the caller keeps the entity id that
 * placing returns for the later removal, and the next_at time that due_periods moves forward.
 */
#include "modes/carried_objectives.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "core/server.h"
#include "gamedata/game_rules.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "projectiles/pickups.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session/scoreboard.h"
#include "world/world_manager.h"

namespace tf {

double configured_mode_number(const ServerConfig& config, std::string_view mode_code, std::string_view key,
                              std::string_view rule, double fallback, bool off_is_zero) {
  auto number = [&](const RuleValue& value) -> std::optional<double> {
    double real = 0.0;
    if (const auto* flag = std::get_if<bool>(&value)) {
      real = *flag ? 1.0 : 0.0;
    } else if (const auto* whole = std::get_if<std::int64_t>(&value)) {
      real = static_cast<double>(*whole);
    } else {
      real = std::get<double>(value);
    }
    if (!std::isfinite(real)) return std::nullopt;
    // Zero, which includes a false flag, normally means unset: a setting of 0 gives the fallback,
    // or 0.0 when off_is_zero is set.
    if (real == 0.0) return off_is_zero ? std::optional<double>(0.0) : std::nullopt;
    return real;
  };
  try {
    if (const auto value = number(config.mode_rule(mode_code, key, rule))) return *value;
  } catch (const std::exception&) {
    // Reached only when the rule lookup throws, so that an unknown rule does not hide a number set
    // in the overlay.
    if (const ConfigValue* overlay = config.mode_setting(mode_code, key);
        overlay != nullptr && overlay->is_number()) {
      if (const auto value = number(RuleValue(overlay->as_number()))) return *value;
    }
  }
  return fallback;
}

int clamped_whole(double value, int low, int high) {
  if (!std::isfinite(value)) return low;
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined. With limits 1 and 100, 7.9 gives 7 and 1e12 gives 100.
  return static_cast<int>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
}

std::optional<int> place_objective_entity(TumbleforgeServer& server, int type, const ObjectivePoint& at,
                                          EntityPlacement placement) {
  EntityRegistry* registry = server.entity_registry.get();
  if (registry == nullptr) return std::nullopt;
  MapEntity& placed = registry->place(type, at[0], at[1], at[2], std::move(placement));
  if (server.config.entities_wire_ready) server.broadcast_create_entity(placed);
  // The id is returned even when nothing was broadcast, so the caller can still remove the entity.
  return placed.entity_id;
}

void remove_objective_entity(TumbleforgeServer& server, std::optional<int> entity_id) {
  EntityRegistry* registry = server.entity_registry.get();
  if (registry == nullptr || !entity_id) return;
  // Broadcasts only if the registry really held the id, so a second removal sends nothing.
  if (registry->remove(*entity_id)) server.broadcast_destroy_entity(*entity_id);
}

void award_personal_score(BaseMode& mode, Player& player, int amount, int reason) {
  if (amount <= 0 || mode.retiring || !mode._owns_slot(&player)) return;
  player.add_score(amount);
  scoreboard::send_player_score(mode.server, player, reason);
}

void release_carried_pickup(Player& player) {
  player.pickup_id.reset();
  player.pickup_state.reset();
  player.pickup_burdensome = false;
  _set_native_burden(player);
}

// With next_at 10, interval 5 and now 25, behind is 3, so 4 periods are paid (for 10, 15, 20 and
// 25) and next_at becomes 30. The negated comparison also turns away a NaN time.
int due_periods(double now, double& next_at, double interval) {
  if (!(now >= next_at) || interval <= 0.0) return 0;
  const double behind = std::floor((now - next_at) / interval);
  // The bound keeps the cast within int; a million or more intervals behind counts as a single
  // period.
  const int periods = behind >= 0.0 && behind < 1.0e6 ? static_cast<int>(behind) + 1 : 1;
  next_at += periods * interval;
  // A wall clock stepped far ahead pays one period and starts over from now.
  if (next_at <= now) next_at = now + interval;
  return periods;
}

ObjectivePoint objective_rest_point(const TumbleforgeServer& server, double x, double y) {
  if (const WorldManager* world = server.world_manager.get()) {
    try {
      return world->spawn_search.dry_surface_anchor(x, y);
    } catch (const std::exception& error) {
      // A failed search is only logged, and the objective then rests at the same x and y on the
      // fallback height.
      get_logger("modes").debug("surface anchor failed: {}", error.what());
    }
  }
  return {x, y, OBJECTIVE_FALLBACK_SURFACE_Z};
}

void send_or_broadcast(TumbleforgeServer& server, const std::vector<std::uint8_t>& data,
                       Connection* connection) {
  // A joiner gets the packet alone, so peers already in the game are not sent it again.
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast(data, nullptr, true);
  }
}

}  // namespace tf
