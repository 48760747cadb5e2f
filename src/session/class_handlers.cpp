/*
 * Turns a client's class or loadout request into an immediate change or a staged selection. Both
 * handlers first obtain a normalized selection, then drop it if the class is not selectable or the
 * mode refuses it, and only after that change the player. Staging may end the current life,
 * subject to a cooldown, while a builder in the map-creator runtime is changed in place and the
 * result broadcast. Other functions here pick a fallback class, decide who is credited for a life
 * ended by a transition, and send system notices.
 */
#include "session/class_handlers.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/server.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/hand_decoders.h"
#include "protocol/packets.h"
#include "session/handler_registry.h"
#include "world/map_prefabs.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& class_log() {
  static Logger& logger = get_logger("session.class");
  return logger;
}

bool mode_refuses_selection(TumbleforgeServer& server, Player& player, const ClassSelection& selection) {
  // Only an answer equal to false refuses; without a mode nothing is refused.
  return server.mode != nullptr && server.mode->allows_class_selection(player, selection) == false;
}

bool _matches_active_selection(const Player& player, const ClassSelection& selection) {
  // All four parts must match, so a change of prefabs alone already counts as a new selection.
  return selection.class_id == player.class_id() && selection.loadout == player.loadout &&
         selection.prefabs == player.prefabs && selection.ugc_tools == player.ugc_tools;
}

bool _allows_live_ugc_selection(const TumbleforgeServer& server, const Player& player,
                                const ClassSelection& selection) {
  // Both the current and the requested class must be the builder, so switching into or out of that
  // class still goes through staging.
  return server.config.ugc_runtime && player.class_id() == CLASS_UGCBUILDER &&
         selection.class_id == CLASS_UGCBUILDER;
}

void _broadcast_live_selection(TumbleforgeServer& server, Player& player, const ClassSelection& selection) {
  protocol::SetClassLoadout packet;
  packet.player_id = player.id;
  packet.class_id = selection.class_id;
  packet.instant = 1;
  // The packet holds bytes while the selection holds ints, so tool ids must lie in 0..255; 256
  // would be sent as 0.
  for (int tool : selection.loadout) packet.loadout.push_back(static_cast<std::uint8_t>(tool));
  packet.prefabs = selection.prefabs;
  for (int tool : selection.ugc_tools) packet.ugc_tools.push_back(static_cast<std::uint8_t>(tool));
  server.broadcast(packet.generate());
}

std::vector<int> loadout_tool_ids(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// The rules come first and nothing below overrides them. A mode that offers the selection hook
// skips the static list, because the handlers ask it separately through `mode_refuses_selection`;
// the map-creator runtime skips the list too. An empty list allows every class the rules enable.
bool is_class_selectable(const TumbleforgeServer& server, int class_id) {
  if (!get_rules(server.config).is_class_enabled(class_id)) return false;
  if (server.mode != nullptr && server.mode->offered_hooks.allows_class_selection) return true;
  if (server.config.ugc_runtime) return true;
  const auto& allowed = mode_data::get(server.config.default_mode).allowed_classes;
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), class_id) != allowed.end();
}

// Tries the mode's classes in their listed order, then the default, then every id from 0 up. With
// a list of 3 and 5 and a default of 0, the order would be 3, 5, 0, 1, 2, 4 and so on, as `tried`
// drops repeats. A class without items is passed over, and the result is empty only when no class
// qualifies.
std::optional<int> fallback_class_id(const TumbleforgeServer& server) {
  std::vector<int> order = mode_data::get(server.config.default_mode).allowed_classes;
  order.push_back(DEFAULT_CLASS);
  for (int class_id = 0; class_id < CLASS_NOOF; ++class_id) order.push_back(class_id);
  std::vector<int> tried;
  for (int class_id : order) {
    if (std::find(tried.begin(), tried.end(), class_id) != tried.end()) continue;
    tried.push_back(class_id);
    if (class_items(class_id) != nullptr && is_class_selectable(server, class_id)) return class_id;
  }
  return std::nullopt;
}

// Ends a life because of a transition, yet credits a recent enemy attacker if there is one, so
// changing class in a fight does not deny the opponent the kill. In that case `kill_type` is only
// reported and the death counts as WEAPON_KILL. A null result means either that the player was not
// alive or that nobody was credited.
Player* end_life_for_transition(TumbleforgeServer& server, Player& player, int kill_type) {
  if (!player.alive) return nullptr;
  Player* attacker = recent_enemy_attacker(&server, player);
  if (attacker == nullptr) {
    player.die(nullptr, kill_type);
    return nullptr;
  }
  // Reported before `die`, so that the entry holds the health the player still had.
  anticheat::report(&server, &player, "transition_death_credited", true,
                    {{"kill_type", kill_type}, {"attacker", attacker->id}, {"health", player.health}});
  player.die(attacker, WEAPON_KILL);
  return attacker;
}

void _tell_player(Player& player, std::string_view message) {
  if (player.connection == nullptr) return;
  // A standard exception from encoding or sending ends here, so a failed notice does not abort the
  // command check or class change that sent it.
  try {
    protocol::ChatMessage chat;
    chat.player_id = _SYSTEM_SENDER_ID;
    chat.chat_type = CHAT_SYSTEM;
    chat.value = std::string(message);
    player.send(chat.generate(), true);
  } catch (const std::exception&) {
    if (const auto held = player.admit_client_log("team notice failed"))
      class_log().debug("team notice to {} failed{}", escape_control(player.name), held_back_note(*held));
  }
}

// Returns false when the cooldown refuses the death. The player then lives on, and the selection
// that the caller staged beforehand stays pending.
bool _end_life_for_class_change(TumbleforgeServer& server, Player& player) {
  const double now = server.clock.monotonic();
  if (player._last_class_change_death_at &&
      now - *player._last_class_change_death_at < CLASS_CHANGE_DEATH_COOLDOWN_SECONDS) {
    _tell_player(player, CLASS_CHANGE_COOLDOWN_NOTICE);
    return false;
  }
  // Only an accepted death moves this time, so repeated requests during the cooldown do not
  // lengthen the wait.
  player._last_class_change_death_at = now;
  end_life_for_transition(server, player, CLASS_CHANGE_KILL);
  return true;
}

void handle_set_class_loadout(TumbleforgeServer& server, Player& player,
                              const protocol::RuntimeSetClassLoadout& packet) {
  // The map name of the world manager takes precedence; the configured one serves only when there
  // is no manager.
  const std::string map_name = server.world_manager ? server.world_manager->map_name : server.config.map_name();
  // Normalizing comes first, so the checks below judge the selection that would take effect and
  // not the raw packet.
  const ClassSelection selection = normalize_server_selection(
      server.config, packet.class_id, loadout_tool_ids(packet.loadout), packet.prefabs,
      loadout_tool_ids(packet.ugc_tools), player.class_id(), {},
      selected_map_prefabs(server.config, packet.class_id, packet.prefabs, map_name));
  if (!is_class_selectable(server, selection.class_id)) {
    if (const auto held = player.admit_client_log("Ignoring disabled class/loadout from"))
      class_log().debug("Ignoring disabled class/loadout from {}{}", escape_control(player.name),
                        held_back_note(*held));
    return;
  }
  if (mode_refuses_selection(server, player, selection)) {
    if (const auto held = player.admit_client_log("Ignoring mode-locked loadout change from"))
      class_log().debug("Ignoring mode-locked loadout change from {}{}", escape_control(player.name),
                        held_back_note(*held));
    return;
  }
  // Tested before staging, so resending the active selection neither costs a life nor starts the
  // cooldown.
  if (_matches_active_selection(player, selection)) {
    if (const auto held = player.admit_client_log("Ignoring unchanged class/loadout from"))
      class_log().debug("Ignoring unchanged class/loadout from {}{}", escape_control(player.name),
                        held_back_note(*held));
    return;
  }
  if (_allows_live_ugc_selection(server, player, selection)) {
    player.apply_class_selection(selection);
    // Drops any choice staged earlier, which would otherwise outlive the newer one just applied.
    player.pending_selection.reset();
    player.pending_class_id.reset();
    player.pending_loadout.reset();
    _broadcast_live_selection(server, player, selection);
  } else {
    // Staged before the life ends, so the new choice is already in place when the death is
    // processed.
    player.stage_class_selection(selection);
    if (player.alive) _end_life_for_class_change(server, player);
  }
  // The packet's `instant` flag is only logged; the branch above has already decided whether the
  // change was immediate.
  if (const auto held = player.admit_client_log("LOADOUT")) {
    class_log().info("LOADOUT {} -> class={} loadout=[{}] instant={}{}", escape_control(player.name),
                     selection.class_id, fmt::join(selection.loadout, ", "),
                     packet.instant != 0 ? "True" : "False", held_back_note(*held));
  }
}

void handle_change_class(TumbleforgeServer& server, Player& player, const protocol::ChangeClass& packet) {
  const int requested = packet.class_id;
  // A pending selection for the same class is reused, so a class change that follows a loadout
  // packet keeps the chosen tools and prefabs. Otherwise empty lists are normalized for the
  // requested class.
  const ClassSelection selection =
      player.pending_selection && player.pending_selection->class_id == requested
          ? *player.pending_selection
          : normalize_server_selection(server.config, requested, {}, {}, {}, player.class_id());
  if (!is_class_selectable(server, selection.class_id)) {
    if (const auto held = player.admit_client_log("Ignoring disabled class change from"))
      class_log().debug("Ignoring disabled class change from {}{}", escape_control(player.name),
                        held_back_note(*held));
    return;
  }
  if (mode_refuses_selection(server, player, selection)) {
    if (const auto held = player.admit_client_log("Ignoring mode-locked class change from"))
      class_log().debug("Ignoring mode-locked class change from {}{}", escape_control(player.name),
                        held_back_note(*held));
    return;
  }
  player.stage_class_selection(selection);
  // Staging the current class again costs no life here, whereas in `handle_set_class_loadout` a
  // changed loadout alone can end it.
  if (selection.class_id != player.class_id() && player.alive) _end_life_for_class_change(server, player);
}

void register_class_handlers(HandlerRegistry& registry) {
  register_handler<protocol::RuntimeSetClassLoadout>(SET_CLASS_LOADOUT_PACKET_ID, handle_set_class_loadout,
                                                     registry);
  register_handler<protocol::ChangeClass>(CHANGE_CLASS_PACKET_ID, handle_change_class, registry);
}

}  // namespace tf
