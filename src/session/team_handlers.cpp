/*
 * Moves players between the teams and the spectators, admits spectators into the game, and relays
 * block colours. The packet handlers check the wire data and the player's state; change_team then
 * runs all its refusals before it alters anything. Spectator admission and colour relays may
 * finish later on a timer, so those callbacks hold a connection reference or a weak pointer and
 * look their target up again. Timestamps and timer handles live on the Player and the Connection,
 * which is how separate packets see each other's pending work.
 */
#include "session/team_handlers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "session/round_lifecycle.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/conversions.h"
#include "protocol/packets.h"
#include "protocol/teams.h"
#include "session/class_handlers.h"
#include "session/connection.h"
#include "session/handler_registry.h"
#include "session/roster_ledger.h"
#include "session/state_data_builder.h"

namespace tf {
namespace {

Logger& team_log() {
  static Logger& logger = get_logger("session.team");
  return logger;
}

double _team_change_cooldown(const TumbleforgeServer&) {
  return TEAM_CHANGE_COOLDOWN_SECONDS;
}

bool is_playable_team_id(int team) {
  return team == TEAM1 || team == TEAM2;
}

// Whether `player` is still the server's player under its id.
bool still_served_player(const TumbleforgeServer& server, const Player& player) {
  // Compares the address as well as the id, because an id can pass to another player; a lookup by
  // id alone would then accept the departed one.
  auto found = server.players.find(player.id);
  return found != server.players.end() && found->second.get() == &player;
}

// Gives the event the table's own shared pointer, or an empty argument when the player is no
// longer the one served under its id.
ModeEventArg player_event_arg(const TumbleforgeServer& server, const Player& player) {
  auto found = server.players.find(player.id);
  if (found == server.players.end() || found->second.get() != &player) return std::monostate{};
  return found->second;
}

void announce_spectator(TumbleforgeServer& server, Player& player) {
  server.broadcast(build_create_player(player).generate());
  // Runs after the broadcast and only for connections in game, so the server's note of who knows
  // this player follows what was sent.
  for (const auto& [peer, connection] : server.connections) {
    if (connection->in_game) remember_player_life(*connection, player);
  }
}

void _flush_color(TumbleforgeServer& server, const std::weak_ptr<Player>& weak) {
  const std::shared_ptr<Player> player = weak.lock();
  if (!player) return;
  // The timer has fired, so its handle is dropped before any early return; the player may also
  // have died or left since the relay was scheduled, and then nothing is sent.
  player->_color_flush_handle.reset();
  if (!still_served_player(server, *player) || !player->alive || !player->spawned) return;
  _relay_color(server, *player);
}

}  // namespace

// A notice that fails to send is logged and swallowed, so the refusal that caused it still returns
// normally to its caller.
void _tell_player_localised(Player& player, std::string_view string_id) {
  try {
    player.send(build_localised_overlay(string_id), true);
  } catch (const std::exception&) {
    if (const auto held = player.admit_client_log("team notice failed"))
      team_log().debug("team notice {} to {} failed{}", string_id, escape_control(player.name),
                       held_back_note(*held));
  }
}

bool team_join_locked(TumbleforgeServer& server, int team) {
  if (!is_playable_team_id(team)) return false;
  if (server.mode == nullptr) return false;
  // A stand-in StateData with both teams open; the mode fills it as it
  // would fill the real one.
  StateDataContent probe;
  probe.team1_locked = false;
  probe.team2_locked = false;
  try {
    // Only the two lock flags are read back; the rest of the probe holds struct defaults, not the
    // live names or scores. If the hook throws, the team counts as open, which in change_team
    // affects only the wording of the notice.
    server.mode->configure_state_data(probe);
  } catch (...) {
    return false;
  }
  return team == TEAM1 ? probe.team1_locked : probe.team2_locked;
}

bool _switch_unbalances_teams(TumbleforgeServer& server, Player& player, int new_team) {
  if (new_team == TEAM_SPECTATOR) return false;
  // A mode that offers prepare_join_team is left out of the balance check, as are moves to the
  // spectators and players without a connection.
  if (server.mode != nullptr && server.mode->offered_hooks.prepare_join_team) return false;
  if (!server.config.auto_balance || player.connection == nullptr) return false;
  // Asks the join balancer where it would put this player: a request for TEAM2 answered with TEAM1
  // means the switch would unbalance the teams.
  return player.connection->_balance_join_team(new_team) != new_team;
}

bool change_team(TumbleforgeServer& server, Player& player, int new_team, bool explain, bool force) {
  // Tested before the same-team check, so with the rule off even a current spectator who asks for
  // the spectators gets this notice.
  if (new_team == TEAM_SPECTATOR && !get_rules(server.config).enabled("RULE_ENABLE_SPECTATORS")) {
    _tell_player_localised(player, TEAM_SWITCH_NOT_ALLOWED);
    return false;
  }
  if (new_team == player.team) {
    if (explain) _tell_player(player, "You're already on that team!");
    return false;
  }
  if (server.mode != nullptr && server.mode->allows_team_change(player, new_team) == false) {
    if (const auto held = player.admit_client_log("Ignoring mode-locked team change"))
      team_log().debug("Ignoring mode-locked team change from {}{}", escape_control(player.name),
                       held_back_note(*held));
    // A mode may refuse a move to a team it does not show as locked, so the probe decides which of
    // the two texts fits.
    _tell_player_localised(player,
                           team_join_locked(server, new_team) ? TEAM_LOCKED : TEAM_SWITCH_NOT_ALLOWED);
    return false;
  }
  const double now = server.clock.monotonic();
  // Leaving the spectators never waits, and neither does a first change. A player who moves to the
  // spectators at 100.0 may pick a team at 101.0, but that move restarts the five seconds.
  if (!force && player.team != TEAM_SPECTATOR && player._last_team_change_at) {
    const double left = _team_change_cooldown(server) - (now - *player._last_team_change_at);
    if (left > 0.0) {
      _tell_player_localised(player, TEAM_SWITCH_WAIT);
      if (explain) {
        // Rounds up to whole seconds: 1.8 left becomes 2.799 and shows 2. A remainder such as
        // 0.0005 would truncate to 0, so the result is held to at least 1.
        const long long remaining = std::max(1LL, static_cast<long long>(left + 0.999));
        _tell_player(player, "You can change team again in " + std::to_string(remaining) + " second(s).");
      }
      return false;
    }
  }
  if (!force && _switch_unbalances_teams(server, player, new_team)) {
    if (const auto held = player.admit_client_log("Auto-balance: refused")) {
      team_log().info("Auto-balance: refused {} switching to team {}{}", escape_control(player.name),
                      new_team, held_back_note(*held));
    }
    _tell_player_localised(player, TEAM_FULL);
    return false;
  }

  // Stamped only once no refusal is left, so refused requests do not lengthen the wait. Forced
  // moves are stamped too and start the player's cooldown.
  player._last_team_change_at = now;
  const int old_team = player.team;
  // Nothing of the old side may keep working for or against the mover.
  server.round_lifecycle->remove_owned_deployables(player);
  // The credited kill goes before the move, while the attacker is still an enemy.
  if (player.alive && recent_enemy_attacker(&server, player) != nullptr) {
    end_life_for_transition(server, player, TEAM_CHANGE_KILL);
  }
  // The old roster is left before player.team changes and the new one joined after. Spectators are
  // skipped on both sides, even if the table has a record for them.
  if (auto record = server.teams.find(old_team);
      record != server.teams.end() && is_playable_team_id(old_team)) {
    record->second->remove_player(player);
  }
  player.team = new_team;
  if (auto record = server.teams.find(new_team);
      record != server.teams.end() && is_playable_team_id(new_team)) {
    record->second->add_player(player);
  }
  // Catches a player whose life was not ended above, normally because no recent enemy attacker was
  // found; this death names no killer.
  if (player.alive) player.die(nullptr, TEAM_CHANGE_KILL);

  if (new_team == TEAM_SPECTATOR) {
    // Done after the death above, so no death time from it stays on a spectator. A move straight
    // between the playable teams touches neither clock here.
    player.death_time = 0.0;
    player.death_monotonic = 0.0;
    announce_spectator(server, player);
  } else if (old_team == TEAM_SPECTATOR) {
    // The respawn delay starts with the move.
    player.death_time = server.clock.wall();
    player.death_monotonic = now;
  }
  // Queued when the move is complete; the old id is passed along because player.team already holds
  // the new one.
  server.queue_mode_event("on_player_team_change",
                          {player_event_arg(server, player), std::int64_t{old_team}, std::int64_t{new_team}});
  return true;
}

// Returns true only when the connection is in game at the end, including when it already was.
// False covers both a refusal and a reveal that will be retried.
bool admit_spectator(TumbleforgeServer& server, Connection* connection, int attempt) {
  if (connection == nullptr) return false;
  if (connection->in_game) return true;
  Player* player = connection->player;
  if (player == nullptr || player->team != TEAM_SPECTATOR || !still_served_player(server, *player))
    return false;
  // A retry is already on its way: repeated menu reports do not run the reveal again.
  if (attempt == 0 && connection->_spectator_admission_timer) return false;
  bool complete = false;
  try {
    complete = server.reveal_world_to(*connection);
  } catch (const std::exception& error) {
    if (const auto held = player->admit_client_log("spectator reveal failed"))
      team_log().error("spectator reveal_world_to failed{}\n{}", held_back_note(*held), error.what());
    // An exception ends the chain without a new timer; a later report of a closed menu starts
    // again from attempt 0.
    return false;
  }
  if (!complete) {
    // One retry chain per connection, however often the client reports its menu.
    if (attempt < SPECTATOR_REVEAL_MAX_ATTEMPTS && !connection->_spectator_admission_timer) {
      // The callback keeps a reference to look up and not the pointer, since the connection may be
      // gone when the timer fires; the chain then simply stops.
      const std::optional<ConnectionRef> ref = server.connection_ref(*connection);
      if (ref) {
        // Attempts 0 to 1999 may each schedule a successor, so one chain makes up to 2000 retries,
        // at least 100 seconds in all.
        connection->_spectator_admission_timer = server.timers.call_at(
            server.clock.monotonic() + SPECTATOR_REVEAL_RETRY_SECONDS, [&server, target = *ref, attempt] {
              Connection* again = server.find_connection(target);
              if (again == nullptr) return;
              // Must be cleared before the next attempt, which would otherwise see a timer still
              // set and schedule no further retry.
              again->_spectator_admission_timer.reset();
              admit_spectator(server, again, attempt + 1);
            });
      }
    }
    return false;
  }
  if (connection->_spectator_admission_timer) {
    server.timers.cancel(*connection->_spectator_admission_timer);
    connection->_spectator_admission_timer.reset();
  }
  connection->in_game = true;
  connection->settle_pre_join_deadlines();
  server._prune_map_mutations();
  // The player is already in game here, so a failed greeting is only logged and the admission
  // stands.
  try {
    server.send_join_greeting(*connection);
  } catch (const std::exception&) {
    if (const auto held = player->admit_client_log("spectator join greeting failed"))
      team_log().debug("spectator join greeting failed{}", held_back_note(*held));
  }
  return true;
}

void _relay_color(TumbleforgeServer& server, Player& player) {
  // handle_set_color measures its 0.1 second interval from this stamp, for immediate and delayed
  // relays alike.
  player._color_relay_at = server.clock.monotonic();
  protocol::SetColor packet;
  packet.player_id = static_cast<std::uint8_t>(player.id);
  packet.value = protocol::unpack_color(static_cast<std::uint32_t>(player.block_color) & 0xFFFFFF);
  server.broadcast(packet.generate(), &player);
}

void handle_change_team(TumbleforgeServer& server, Player& player, const protocol::ChangeTeam& packet) {
  const std::optional<int> team = protocol::wire_team_to_internal(packet.team);
  if (!team) {
    if (const auto held = player.admit_client_log("Ignoring ChangeTeam")) {
      team_log().debug("Ignoring ChangeTeam from {} for wire team {}{}", escape_control(player.name),
                       int{packet.team}, held_back_note(*held));
    }
    return;
  }
  // Called without explain, so a request for the team the player is already on gets no answer.
  change_team(server, player, *team);
}

void handle_spectator_rejoin(TumbleforgeServer& server, Player& player,
                             const protocol::NewPlayerConnection& packet) {
  if (player.team != TEAM_SPECTATOR) {
    if (const auto held = player.admit_client_log("Ignoring NewPlayerConnection"))
      team_log().debug("Ignoring NewPlayerConnection from joined {}{}", escape_control(player.name),
                       held_back_note(*held));
    return;
  }
  const std::optional<int> team = protocol::wire_team_to_internal(packet.team);
  // A spectator asking for the spectators again is dropped silently, like an unknown wire team.
  if (!team || *team == TEAM_SPECTATOR) return;
  change_team(server, player, *team, true);
}

void handle_set_color(TumbleforgeServer& server, Player& player, const protocol::SetColor& packet) {
  if (!player.alive || !player.spawned || !get_rules(server.config).enabled("RULE_ENABLE_COLOUR_PICKER"))
    return;
  // Stored before the rate limit, so a delayed relay reads the newest colour. With a relay at
  // 10.00, a change at 10.03 schedules one for 10.10; another at 10.07 only stores its colour, and
  // that is the one sent.
  player.set_color(protocol::pack_color(packet.value) & 0xFFFFFF);
  const double now = server.clock.monotonic();
  if (!player._color_relay_at || now - *player._color_relay_at >= SET_COLOR_RELAY_INTERVAL_SECONDS) {
    // A delayed relay may be due but not yet run; cancelling it avoids sending the same colour
    // twice.
    if (player._color_flush_handle) server.timers.cancel(*player._color_flush_handle);
    player._color_flush_handle.reset();
    _relay_color(server, player);
    return;
  }
  // A trailing relay already pending publishes the newest colour.
  if (player._color_flush_handle && server.timers.pending(*player._color_flush_handle)) return;
  auto found = server.players.find(player.id);
  if (found == server.players.end() || found->second.get() != &player) return;
  // Weak, so a pending relay does not keep a departed player alive; it has to be made from the
  // table's shared pointer because the handler gets only a reference.
  std::weak_ptr<Player> weak = found->second;
  player._color_flush_handle =
      server.timers.call_at(*player._color_relay_at + SET_COLOR_RELAY_INTERVAL_SECONDS,
                            [&server, weak] { _flush_color(server, weak); });
}

void handle_client_in_menu(TumbleforgeServer& server, Player& player, const protocol::ClientInMenu& packet) {
  Connection* connection = player.connection;
  if (connection == nullptr) return;
  connection->in_menu = packet.in_menu;
  connection->note_scene_transition_menu(packet.in_menu);
  // Every report is recorded above, but only a closed menu (0) from a spectator leads to
  // admission. The result can be ignored because an incomplete reveal schedules its own retry.
  if (packet.in_menu == 0 && player.team == TEAM_SPECTATOR) admit_spectator(server, connection);
}

// Ties each packet id to its type and handler; the type given here must be the one the handler
// takes as its third parameter.
void register_team_handlers(HandlerRegistry& registry) {
  register_handler<protocol::ChangeTeam>(CHANGE_TEAM_PACKET_ID, handle_change_team, registry);
  register_handler<protocol::NewPlayerConnection>(NEW_PLAYER_CONNECTION_PACKET_ID, handle_spectator_rejoin,
                                                  registry);
  register_handler<protocol::SetColor>(SET_COLOR_PACKET_ID, handle_set_color, registry);
  register_handler<protocol::ClientInMenu>(CLIENT_IN_MENU_PACKET_ID, handle_client_in_menu, registry);
}

}  // namespace tf
