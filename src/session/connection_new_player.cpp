#include "session/connection.h"

// NewPlayerConnection: a loaded client that pressed Select in its team and
// class menu becomes a player of the game. Identity, player id, team (with
// the join balance), a unique safe name and the class are settled first; the
// player enters the server's table only then, its character is created on
// the joiner and on every client in game, and it spawns (or, as a
// spectator, is placed without a body). The client stays gated until its
// first ClientData, when the world is revealed to it.

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "admin/command_families.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/saturating.h"
#include "bots/runtime/bot_services.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "session/round_lifecycle.h"
#include "discovery/discovery_services.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "gamedata/modes.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "protocol/teams.h"
#include "session/class_handlers.h"
#include "session/player_names.h"
#include "session/roster_ledger.h"
#include "world/map_prefabs.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int SPAWN_HP_DAMAGE_TYPE = 2;

Logger& log() {
  static Logger& logger = get_logger("session.connection");
  return logger;
}

// Resets the connection's in-flight flag however the join ends.
class JoiningGuard {
 public:
  explicit JoiningGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~JoiningGuard() { flag_ = false; }
  JoiningGuard(const JoiningGuard&) = delete;
  JoiningGuard& operator=(const JoiningGuard&) = delete;

 private:
  bool& flag_;
};

std::vector<OnlineName> online_names(const TumbleforgeServer& server) {
  std::vector<OnlineName> names;
  names.reserve(server.players.size());
  for (const auto& [id, player] : server.players) {
    if (player) names.push_back(OnlineName{player->name, player->admin});
  }
  return names;
}

// A spawn point of the world for the team; the map's middle when the world
// cannot offer one (no map loaded).
PlayerPosition spawn_point_for(TumbleforgeServer& server, int team) {
  if (server.world_manager && server.world_manager->map) {
    auto& search = server.world_manager->spawn_search;
    return search.sanitize_spawn_point(search.get_spawn_point(team), team);
  }
  return {256.5, 256.5, 60.0};
}

}  // namespace

std::string normalize_local_language(std::string_view language) {
  if (language.size() > MAX_LOCAL_LANGUAGE_BYTES) return {};
  const bool tag_like = std::all_of(language.begin(), language.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return tag_like ? std::string(language) : std::string();
}

void Connection::on_new_player_connection(std::span<const std::uint8_t> packet) {
  const auto request = protocol::NewPlayerConnection::from_body(packet.subspan(1));
  std::string requested = request.name;

  // A join code is exchanged for an account identity at the community
  // master; the join goes on once the answer is back on this thread.
  if (is_join_code(requested)) {
    if (!server.renewal_master) {
      log().warning("Rejecting join-code client {}: Renewal bridge unavailable", address());
      disconnect(ERROR_TIMEOUT);
      return;
    }
    _joining = true;
    const ConnectionRef ref = this->ref();
    const std::uint64_t scene = epoch();
    TumbleforgeServer* owner = &server;
    const int team = request.team;
    const int class_id = request.class_id;
    std::string language = request.local_language;
    server.renewal_master->consume_join_ticket(
        requested, [owner, ref, scene, team, class_id, language = std::move(language)](JoinTicketOutcome outcome) {
          Connection* connection = owner->find_connection(ref);
          if (connection == nullptr) return;
          connection->_joining = false;
          const std::string where = connection->address();
          switch (outcome.kind) {
            case JoinTicketOutcome::Kind::rejected:
              log().info("Rejected invalid Renewal join code from {}: {}", where, outcome.error);
              connection->disconnect(ERROR_NOTICKET);
              return;
            case JoinTicketOutcome::Kind::unavailable:
              log().warning("Could not validate Renewal join code from {}: {}", where, outcome.error);
              connection->disconnect(ERROR_TIMEOUT);
              return;
            case JoinTicketOutcome::Kind::identity:
              break;
          }
          if (connection->epoch() != scene || connection->player != nullptr) {
            log().info("Abandoned join from {}: scene changed during ticket check", where);
            return;
          }
          const RenewalIdentity identity = std::move(*outcome.identity);
          connection->_join_new_player(identity.nickname, team, class_id, language, &identity);
        });
    return;
  }

  if (server.config.renewal.require_identity) {
    log().info("Rejected unverified legacy player {} on identity-required server", log_text(requested));
    disconnect(ERROR_RANKED_SERVER);
    return;
  }
  _join_new_player(std::move(requested), request.team, request.class_id, request.local_language, nullptr);
}

void Connection::_join_new_player(std::string requested, int requested_team, int requested_class_id,
                                  std::string requested_language, const RenewalIdentity* identity) {
  JoiningGuard joining(_joining);

  // Player id: the one reserved at the handshake, else the next free one.
  int player_id = -1;
  if (reserved_player_id) {
    player_id = *reserved_player_id;
    release_reserved_player_id();
  } else {
    player_id = server.get_next_player_id();
    // A full server gives a human the slot of one retired bot.
    if (player_id < 0 && server.bots && server.bots->make_room_for_human())
      player_id = server.get_next_player_id();
  }
  if (player_id < 0 || server.players.contains(player_id)) {
    log().warning("Server full, rejecting connection");
    disconnect(ERROR_FULL);
    return;
  }

  // Team: an account's assigned team replaces the request and is not balanced.
  const auto [team, wire_team] = identity != nullptr && identity->assigned_team
                                     ? _resolve_join_team(*identity->assigned_team, false)
                                     : _resolve_join_team(requested_team, true);
  const bool spectator = team == TEAM_SPECTATOR;

  // Name.
  const std::vector<OnlineName> names = online_names(server);
  const std::string name = allocate_unique_player_name(requested, names, server.config.conduct.reserved_names,
                                                       server.config.bots.name_prefix);
  log_player_rename(requested, name);

  // The player.
  auto player = std::make_shared<Player>(player_id, name, team, DEFAULT_WEAPON_TOOL, this);
  player->local_language = normalize_local_language(requested_language);

  // Selection: the one chosen before joining, else the packet's class.
  const int requested_class = pending_class_id.value_or(requested_class_id);
  const std::string map_name = server.world_manager ? server.world_manager->map_name : server.config.map_name();
  ClassSelection selection = normalize_server_selection(
      server.config, requested_class, pending_loadout, pending_prefabs, pending_ugc_tools, requested_class_id, {},
      selected_map_prefabs(server.config, requested_class, pending_prefabs, map_name));
  selection = _enforce_join_class(selection, team);
  if (!spectator && server.mode) {
    if (std::optional<ClassSelection> adjusted = server.mode->prepare_join_selection(team, selection))
      selection = std::move(*adjusted);
  }
  player->apply_class_selection(selection);
  if (!spectator && server.mode) server.mode->prepare_player_spawn(*player);

  // Register: from here on the player is part of the game.
  this->player = player.get();
  carried_player_name.clear();
  // The ticket's deadline is answered; the join's runs on until the client's
  // first frame brings it into the game, from now for the first join of this
  // way in. A join again after a map change gives no more time: a client that
  // never sends that frame would otherwise stay as long as the maps change.
  settle_ticket_deadline();
  if (!join_restarted_deadline) {
    join_restarted_deadline = true;
    unjoined_since = server.clock.monotonic();
    reload_allowance = 0.0;
  }
  server._arm_join_deadline(*this);
  server.players.insert_or_assign(player_id, player);
  if (auto record = server.teams.find(team); record != server.teams.end())
    record->second->add_player(*player);
  if (!spectator) player->reset_block_color_for_spawn();
  bind_player(*player, identity);
  if (identity != nullptr) {
    const AdminJoinIdentity admin_identity{identity->public_id, identity->legacy_id,
                                           identity->steam_id.value_or(std::string())};
    grant_auto_admin(server, *player, &admin_identity);
  } else {
    grant_auto_admin(server, *player);
  }
  log().info("Player {} (ID {}, identity={}) joined wire team {} as internal team {}", escape_control(name),
             player_id, player->identity_type, wire_team, team);

  // Spawn point: a player's goes through the mode, a spectator's is the world's.
  PlayerPosition spawn{};
  if (spectator) {
    try {
      spawn = spawn_point_for(server, TEAM1);
    } catch (const std::exception& error) {
      log().warning("No spawn point for team {}: {}", team, error.what());
      spawn = {256.5, 256.5, 60.0};
    }
  } else {
    spawn = resolve_player_spawn(server, *player);
    if (server.mode) {
      if (const auto aim = server.mode->get_spawn_orientation(*player))
        player->set_orientation_vector((*aim)[0], (*aim)[1], (*aim)[2]);
    }
  }

  // CreatePlayer with the wire team and the joiner's (bounded) language.
  protocol::CreatePlayer create =
      build_create_player(*player, protocol::Vec3{static_cast<float>(spawn[0]), static_cast<float>(spawn[1]),
                                                  static_cast<float>(spawn[2])});
  create.team = static_cast<std::uint8_t>(wire_team);
  create.dead = 0;
  create.local_language = player->local_language;
  const Bytes create_bytes = create.generate();

  // A joiner the mode keeps out of the running round joins dead, seen only by itself.
  const bool joins_dead = !spectator && server.mode && server.mode->can_player_respawn(*player) == false;

  // The character on the joiner, and on everyone in game.
  protocol::SetColor color;
  color.player_id = static_cast<std::uint8_t>(player_id);
  color.value = protocol::unpack_color(static_cast<std::uint32_t>(player->block_color) & 0xFFFFFF);
  const Bytes color_bytes = color.generate();
  send(create_bytes, true);
  if (!joins_dead) server.broadcast(create_bytes, player.get());
  send(color_bytes, true);
  if (!joins_dead) server.broadcast(color_bytes, player.get());

  // Life.
  if (spectator || joins_dead) {
    player->set_position(spawn[0], spawn[1], spawn[2]);
    player->alive = false;
    player->spawned = false;
    player->death_time = joins_dead ? server.clock.wall() : 0.0;
  } else {
    player->spawn(spawn[0], spawn[1], spawn[2]);
  }

  // Who knows this life.
  remember_player_life(*this, *player);
  if (joins_dead) {
    _send_join_death(*player);
  } else {
    for (const auto& [peer, other] : server.connections) {
      if (other.get() != this && other->in_game) remember_player_life(*other, *player);
    }
  }

  // Spawn health.
  if (player->alive && player->spawned) _send_spawn_hp();

  if (server.debug_parity) server.debug_parity->on_player_join(*player);

  // The mode's join hook, once the character exists everywhere.
  if (!spectator && server.mode) {
    server._drive_hook_now("mode on_player_join", [&] {
      server.mode->deliver_event(ModeEvent{"on_player_join", {player}});
    });
  }

  // The join notice.
  if (!spectator) {
    if (auto record = server.teams.find(team); record != server.teams.end()) {
      if (!server.broadcast_localised_overlay("PLAYER_JOINED",
                                              {localisation_safe_name(name), record->second->name}, true)) {
        log().debug("PLAYER_JOINED skipped for {}", quoted_client_text(name));
      }
    }
  }
}

std::pair<int, int> Connection::_resolve_join_team(int wire_team, bool balance) {
  const std::optional<int> internal = protocol::wire_team_to_internal(wire_team);
  if (internal && *internal == TEAM_SPECTATOR && get_rules(server.config).enabled("RULE_ENABLE_SPECTATORS")) {
    return {TEAM_SPECTATOR, TEAM_SPECTATOR};
  }
  if (internal && (*internal == TEAM1 || *internal == TEAM2)) {
    int team = *internal;
    if (const std::optional<int> placed = _mode_join_team(team)) {
      team = *placed;
    } else if (balance) {
      const int balanced = _balance_join_team(team);
      _join_rebalanced = balanced != team;
      team = balanced;
    }
    return {team, protocol::internal_team_to_wire(team)};
  }
  if (protocol::is_non_playable_wire_team(wire_team)) {
    log().warning("Client requested non-playable wire team {} during initial spawn; defaulting to {}",
                  wire_team, TEAM1);
  } else {
    log().warning("Unknown wire team {} during initial spawn; defaulting to {}", wire_team, TEAM1);
  }
  int team = TEAM1;
  if (const std::optional<int> placed = _mode_join_team(team)) {
    team = *placed;
  } else if (balance) {
    team = _balance_join_team(team);
  }
  return {team, protocol::internal_team_to_wire(team)};
}

std::optional<int> Connection::_mode_join_team(int requested) {
  if (!server.mode) return std::nullopt;
  const std::optional<int> placed = server.mode->prepare_join_team(requested);
  if (!placed) {
    // Offered without an answer: the request stands, still unbalanced.
    if (server.mode->offered_hooks.prepare_join_team) return requested;
    return std::nullopt;
  }
  // Only a team this server plays; anything else keeps the request unbalanced.
  if (*placed != TEAM1 && *placed != TEAM2) {
    log().warning("Mode placed a joiner on team {}; keeping team {}", *placed, requested);
    return requested;
  }
  return placed;
}

int Connection::_balance_join_team(int requested) {
  if (!server.config.auto_balance || (requested != TEAM1 && requested != TEAM2)) return requested;
  int counts[4] = {0, 0, 0, 0};
  for (const auto& [id, member] : server.players) {
    if (!member || member.get() == player) continue;
    if (member->team == TEAM1 || member->team == TEAM2) ++counts[member->team];
  }
  const int other = requested == TEAM1 ? TEAM2 : TEAM1;
  const int threshold = std::max(1, server.config.balance_threshold);
  if (counts[requested] - counts[other] >= threshold) {
    log().info("Auto-balance: joiner moved from team {} ({}) to team {} ({})", requested, counts[requested],
               other, counts[other]);
    return other;
  }
  return requested;
}

void Connection::_send_join_rebalance_notice() {
  if (!_join_rebalanced) return;
  _join_rebalanced = false;
  try {
    send(build_localised_overlay("TEAM_FULL"), true);
  } catch (const std::exception& error) {
    log().debug("join TEAM_FULL notice failed: {}", error.what());
  }
}

ClassSelection Connection::_enforce_join_class(const ClassSelection& selection, int team) {
  if (team == TEAM_SPECTATOR) return selection;
  if (is_class_selectable(server, selection.class_id)) return selection;
  const std::optional<int> fallback = fallback_class_id(server);
  if (!fallback) return selection;
  log().info("Join class {} is not available; using class {}", selection.class_id, *fallback);
  return normalize_server_selection(server.config, *fallback);
}

void Connection::_send_join_death(Player& joiner) {
  // The mode's wait for this player, else the configured one; a failing hook waits 0.
  double wait = server.config.respawn_time;
  if (server.mode) {
    try {
      if (const std::optional<double> own = server.mode->respawn_time_for(joiner)) wait = *own;
    } catch (const std::exception& error) {
      log().warning("respawn_time_for failed for {}: {}", escape_control(joiner.name), error.what());
      wait = 0.0;
    }
  }
  protocol::KillAction kill;
  kill.player_id = static_cast<std::uint8_t>(joiner.id);
  kill.killer_id = static_cast<std::uint8_t>(joiner.id);
  kill.kill_type = 0;
  kill.respawn_time =
      static_cast<std::uint8_t>(std::clamp(std::isfinite(wait) ? saturating_cast<int>(wait) : 0, 0, 255));
  kill.kill_count = 0;
  kill.isDominationKill = false;
  kill.isRevengeKill = false;
  const Bytes data = kill.generate();
  send(data, true);
  joiner.last_kill_action_data = data;
  const PlayerLifeToken token = player_life_token(joiner);
  known_player_deaths[joiner.id] = token;
  join_death_token = token;
}

void Connection::_send_spawn_hp(int hp) {
  protocol::SetHP health;
  health.hp = static_cast<std::uint8_t>(std::clamp(hp, 0, 255));
  health.damage_type = SPAWN_HP_DAMAGE_TYPE;
  send(health.generate(), true);
  protocol::Restock restock;
  restock.player_id = static_cast<std::uint8_t>(player != nullptr ? player->id : 0);
  restock.type = RESTOCK_FULL;
  send(restock.generate(), true);
}

}  // namespace tf
