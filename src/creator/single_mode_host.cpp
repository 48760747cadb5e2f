/*
 * Overwrites match settings of a ServerConfig in place, so it belongs after the config file has
 * been loaded.
 */
#include "creator/single_mode_host.h"

#include <string>
#include <utility>

#include "runtime/config.h"
#include "runtime/config_value.h"

namespace tf {

void lock_single_mode_match(ServerConfig& config, std::string_view mode_code) {
  config.score_limit = 0;
  config.match_length_minutes.reset();
  ConfigValue overlay = ConfigValue::make_table();
  overlay.set("score_limit", ConfigValue::make_integer(0));
  overlay.set("time_limit", ConfigValue::make_floating(0.0));
  // Emptied first because emplace doesn't replace an existing key: a table already loaded for
  // mode_code would otherwise win over the overlay.
  config.mode_settings.clear();
  config.mode_settings.emplace(std::string(mode_code), std::move(overlay));
  config.map_rotation.clear();
  config.end_screen_seconds = 0.0;
  config.respawn_time = 0.0;
  config.friendly_fire = false;
  config.fall_damage = false;
  config.water_damage = false;
  config.auto_balance = false;
  config.same_team_collision = false;

  config.map_sync_mode = "full";
  config.entities_wire_ready = false;
}

}  // namespace tf
