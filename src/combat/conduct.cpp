/*
 * Turns team damage and idleness into private warnings, public notices and kicks. Harm events add
 * decaying points to an account on the player and at most mark a kick as pending; the periodic
 * pass carries it out, so recording harm never disconnects anyone by itself. Input frames reset an
 * idle clock that the same pass advances. Blast scopes keep a stack that tells which player began
 * a chain of explosions on a given server.
 */
#include "combat/conduct.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/saturating.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "protocol/packets.h"
#include "session/connection.h"

namespace tf::conduct {
namespace {

const Logger& log() {
  return get_logger("conduct");
}

constexpr int SYSTEM_SENDER_ID = 255;
constexpr std::size_t CHAT_CHARACTER_LIMIT = 200;

// Team and class changes end a life without anyone's fault.
bool transition_death(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
         kill_type == CLASS_CHANGE_KILL;
}

// One stack serves the whole process, so each entry carries its server and lookups must filter by
// it. The pointers own nothing: a player must outlive the scope that names it.
std::vector<std::pair<const TumbleforgeServer*, Player*>>& instigators() {
  static std::vector<std::pair<const TumbleforgeServer*, Player*>> stack;
  return stack;
}

bool is_human(const Player& player) {
  return !player.is_bot && player.connection != nullptr;
}

double now_or_clock(const TumbleforgeServer* server, std::optional<double> now) {
  if (now) return *now;
  return server != nullptr ? server->clock.monotonic() : system_clock().monotonic();
}

// The first `limit` characters of a UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and the cut
    // never splits one. With a limit of 2, "aéb" (4 bytes) is cut at the "b" and keeps its first 3
    // bytes.
    if ((byte & 0xC0) != 0x80) {
      if (characters == limit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

std::vector<std::uint8_t> system_chat(const std::string& text) {
  protocol::ChatMessage packet;
  packet.player_id = SYSTEM_SENDER_ID;
  packet.chat_type = CHAT_SYSTEM;
  packet.value = cut_characters(text, CHAT_CHARACTER_LIMIT);
  return packet.generate();
}

void send_private(Player& player, const std::string& text) {
  try {
    player.send(system_chat(text));
  } catch (const std::exception& error) {
    log().debug("conduct private message failed: {}", error.what());
  }
}

void announce(TumbleforgeServer& server, const std::string& text) {
  try {
    const std::vector<std::uint8_t> data = system_chat(text);
    for (const auto& [peer, connection] : server.connections) {
      if (connection->in_game) connection->send(data);
    }
  } catch (const std::exception& error) {
    log().debug("conduct announcement failed: {}", error.what());
  }
}

void kick(TumbleforgeServer& server, Player& player, int reason_code, const std::string& reason,
          const std::string& public_message) {
  log().warning("conduct kick player={} name={} reason={}", player.id, py_repr(player.name), reason);
  player.disconnect(reason_code);
  if (setting(&server).announce_kicks) announce(server, public_message);
}

// Created on first use; tick tests the optional directly so that it doesn't give every player an
// empty account.
GriefState& grief_account(Player& player) {
  if (!player._conduct_grief) player._conduct_grief.emplace();
  return *player._conduct_grief;
}

AfkState& afk_account(Player& player) {
  if (!player._conduct_afk) player._conduct_afk.emplace();
  return *player._conduct_afk;
}

bool exempt_source(const TumbleforgeServer& server, const Player& source) {
  if (!is_human(source)) return true;
  if (server.mode && server.mode->grief_exempt) return true;
  if (source.admin && setting(&server).grief_exempt_admins) return true;
  // Only the two playable teams have teammates to grief; spectators and the
  // neutral side have no team record.
  return !server.teams.contains(source.team);
}

// Paused time isn't counted, but idle seconds gathered before the pause are kept. Death pauses
// only playing teams; a spectator's clock runs whether or not the player is alive.
bool idle_paused(const TumbleforgeServer& server, const Player& player) {
  if (player.connection != nullptr && !player.connection->in_game) return true;
  if (!server.mode || server.mode->ended || !server.mode->started) return true;
  return player.team != TEAM_SPECTATOR && !player.alive;
}

void idle_step(TumbleforgeServer& server, Player& player, double dt) {
  const ConductConfig& config = setting(&server);
  const bool spectator = player.team == TEAM_SPECTATOR;
  double limit = 0.0;
  // An afk_kick_seconds of zero or less turns idle kicks off for spectators too, while a spectator
  // limit of zero or less exempts spectators alone.
  if (config.afk_kick_seconds > 0.0)
    limit = spectator ? config.afk_spectator_kick_seconds : config.afk_kick_seconds;
  if (limit <= 0.0) return;
  if (player.admin && config.afk_exempt_admins) return;
  AfkState& afk = afk_account(player);
  // The kicked flag latches, so a player still listed after the disconnect isn't kicked and
  // announced again.
  if (afk.kicked || idle_paused(server, player)) return;

  afk.idle_seconds += std::max(0.0, dt);
  if (afk.idle_seconds >= limit) {
    afk.kicked = true;
    kick(server, player, ERROR_AFK_TIMEOUT, fmt::format("afk idle={:.0f}s", afk.idle_seconds),
         player.name + " was kicked for being AFK.");
    return;
  }
  double warn_at = config.afk_warn_seconds;
  // Keeps the same lead time when the spectator limit differs. With a kick at 300, a warning at
  // 240 and a spectator limit of 600, the warning moves to 600 - 60 = 540. A limit shorter than
  // the lead gives 0, which means no warning.
  if (limit != config.afk_kick_seconds) {
    warn_at = std::max(0.0, limit - (config.afk_kick_seconds - config.afk_warn_seconds));
  }
  if (!afk.warned && warn_at > 0.0 && warn_at < limit && afk.idle_seconds >= warn_at) {
    afk.warned = true;
    // With 0.4 seconds left the rounding gives 0, hence the minimum of 1.
    const int remaining = std::max(1, saturating_cast<int>(py_round(limit - afk.idle_seconds)));
    send_private(player, fmt::format("You are AFK. Move or you will be kicked in {} seconds.", remaining));
  }
}

}  // namespace

const ConductConfig& setting(const TumbleforgeServer* server) {
  static const ConductConfig defaults;
  return server != nullptr ? server->config.conduct : defaults;
}

// ------------------------------------------------------------------ blast instigators

BlastInstigatorScope::BlastInstigatorScope(const TumbleforgeServer* server, Player* instigator) {
  // Looked up before the push so that a nested scope inherits the instigator already in force:
  // when A's blast sets off B's explosive, the inner scope records A as well.
  Player* current = current_blast_instigator(server);
  instigators().emplace_back(server, current != nullptr ? current : instigator);
}

BlastInstigatorScope::~BlastInstigatorScope() {
  // Pops the top entry without checking whose it is, so scopes must end in reverse order of
  // construction, as local variables do.
  instigators().pop_back();
}

Player* current_blast_instigator(const TumbleforgeServer* server) {
  auto& stack = instigators();
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    if (entry->first == server) return entry->second;
  }
  return nullptr;
}

Player* attribute_damage_source(TumbleforgeServer* server, Player* victim, Player* source) {
  Player* instigator = current_blast_instigator(server);
  // The charge moves only for harm to the instigator's own teammates. If A sets off B's explosive,
  // A answers for A's teammates, while B stays the source for A's enemies and for A.
  if (instigator == nullptr || source == nullptr || instigator == source || instigator == victim)
    return source;
  if (victim == nullptr || instigator->team != victim->team) return source;
  return instigator;
}

// ------------------------------------------------------------------ grief

double grief_points(Player& player, std::optional<double> now) {
  const TumbleforgeServer* server = player.server();
  const ConductConfig& config = setting(server);
  const double at = now_or_clock(server, now);
  GriefState& grief = grief_account(player);
  // A first call or a clock that stepped back counts as no elapsed time, so points can't grow
  // here.
  const double elapsed = grief.stamp ? std::max(0.0, at - *grief.stamp) : 0.0;
  if (config.grief_decay_seconds > 0.0 && elapsed > 0.0) {
    // The setting is the time one point takes to fade: at 60, a gap of 90 seconds removes 1.5
    // points.
    grief.points = std::max(0.0, grief.points - elapsed / config.grief_decay_seconds);
  }
  grief.stamp = at;
  // Re-arming at half the threshold keeps a score that hovers around it from warning repeatedly.
  if (grief.points < 0.5 * config.grief_warn_points) grief.warned = false;
  return grief.points;
}

// Returns the points added after the incident cap, which can be 0 even though the harm was counted
// in the totals.
double record_team_harm(TumbleforgeServer* server, Player* victim, Player* source, double amount, bool killed,
                        int kill_type, std::optional<double> now) {
  if (server == nullptr || source == nullptr || victim == nullptr || source == victim) return 0.0;
  if (source->team != victim->team || transition_death(kill_type) || exempt_source(*server, *source))
    return 0.0;
  // Fractions are dropped and negative or non-finite amounts become 0. The clamp must precede the
  // cast, because converting a double outside the range of long long is undefined.
  const long long hp =
      std::isfinite(amount)
          ? std::max(0LL, static_cast<long long>(std::trunc(std::clamp(amount, -1e15, 1e15))))
          : 0;
  if (hp == 0 && !killed) return 0.0;

  const ConductConfig& config = setting(server);
  const double at = now_or_clock(server, now);
  // Called for its effect: old points must decay up to this moment before new ones are added.
  grief_points(*source, at);
  GriefState& grief = grief_account(*source);
  double added = static_cast<double>(hp) / 100.0 * config.grief_team_damage_points;
  if (killed) {
    added += config.grief_team_kill_points;
    ++grief.team_kills;
  }
  grief.team_damage += hp;
  // The window is fixed by its first event and later hits don't extend it. Opened at 100 with a
  // length of 5, it still covers a hit at 105; a later one, or one before 100 after a clock step,
  // opens a new incident.
  if (at < grief.incident_until - config.grief_incident_seconds || at > grief.incident_until) {
    grief.incident_until = at + config.grief_incident_seconds;
    grief.incident_points = 0.0;
  }
  // Limits what one incident can add: with a cap of 3 and 2.5 already charged, an event worth 2
  // adds 0.5. A cap of zero or less removes the limit.
  if (config.grief_incident_max_points > 0.0) {
    added = std::max(0.0, std::min(added, config.grief_incident_max_points - grief.incident_points));
  }
  grief.incident_points += added;
  grief.points += added;

  const bool indirect = current_blast_instigator(server) == source;
  // Every hit of a rapid-fire weapon on a teammate comes here.
  if (const auto held = source->admit_client_log("conduct team-harm")) {
    log().info(
        "conduct team-harm source={} name={} victim={} name={} hp={} killed={} kill_type={} indirect={} "
        "+{:.2f} "
        "points={:.2f}{}",
        source->id, py_repr(source->name), victim->id, py_repr(victim->name), hp, killed ? "True" : "False",
        kill_type, indirect ? "True" : "False", added, grief.points, held_back_note(*held));
  }

  if (grief.kick_pending) return added;
  // Tested before the warning, so one event that passes both thresholds leads to a kick with no
  // warning.
  if (config.grief_kick_enabled && config.grief_kick_points > 0.0 &&
      grief.points >= config.grief_kick_points) {
    grief.kick_pending = true;
  } else if (!grief.warned && grief.points >= config.grief_warn_points) {
    grief.warned = true;
    send_private(*source, GRIEF_WARNING);
  }
  return added;
}

// ------------------------------------------------------------------ idle

void note_activity(Player& player) {
  AfkState& afk = afk_account(player);
  afk.idle_seconds = 0.0;
  afk.warned = false;
}

bool observe_input(Player& player, const MovementFlags& flags, const std::optional<Vec3d>& orientation,
                   const std::optional<ActionFlags>& action_flags) {
  AfkState& afk = afk_account(player);
  // Only a change from the previous frame counts, so a key held down doesn't keep a player active.
  // The first frame has nothing to compare with and counts as input.
  bool active = !afk.last_flags || *afk.last_flags != flags;
  std::optional<std::array<bool, 4>> actions;
  if (action_flags) {
    actions.emplace();
    for (std::size_t i = 0; i < 4; ++i) {
      (*actions)[i] = (*action_flags)[static_cast<std::size_t>(ACTIVE_ACTION_INDICES[i])];
    }
    const bool any_on = std::any_of(actions->begin(), actions->end(), [](bool on) { return on; });
    // The first action frame counts only if an action is on; after that a release counts as much
    // as a press.
    if ((!afk.last_actions && any_on) || (afk.last_actions && *afk.last_actions != *actions)) active = true;
  }
  // A stored NaN would make every later comparison false and hide real turns, so non-finite
  // orientations are ignored.
  if (orientation &&
      std::all_of(orientation->begin(), orientation->end(), [](double v) { return std::isfinite(v); })) {
    bool turned = !afk.last_orientation;
    for (std::size_t i = 0; i < 3 && !turned; ++i) {
      turned = std::fabs((*orientation)[i] - (*afk.last_orientation)[i]) > ORIENTATION_EPSILON;
    }
    if (turned) {
      active = true;
      // Stored only after a real turn, so slow movement adds up against the old reference: steps
      // of 0.008 on one axis count at the third, when the difference is 0.024.
      afk.last_orientation = *orientation;
    }
  }
  afk.last_flags = flags;
  if (actions) afk.last_actions = actions;
  if (active) note_activity(player);
  return active;
}

// ------------------------------------------------------------------ the once-per-second pass

void tick(TumbleforgeServer& server, double dt, std::optional<double> now) {
  const double at = now_or_clock(&server, now);
  // The copy shares ownership, so a kick that changes server.players can neither break the loop
  // nor destroy the player being handled.
  std::vector<std::shared_ptr<Player>> roster;
  roster.reserve(server.players.size());
  for (const auto& [id, player] : server.players) roster.push_back(player);
  for (const std::shared_ptr<Player>& player : roster) {
    if (!is_human(*player)) continue;
    if (player->_conduct_grief && player->_conduct_grief->kick_pending) {
      GriefState& grief = *player->_conduct_grief;
      // Cleared before the kick so that a later pass doesn't repeat it.
      grief.kick_pending = false;
      grief.points = 0.0;
      kick(server, *player, ERROR_KICK_GRIEFING,
           fmt::format("griefing team_kills={} team_damage={}", grief.team_kills, grief.team_damage),
           player->name + " was kicked for team griefing.");
      continue;
    }
    // Decay is settled here even without new harm, which lets the warning re-arm.
    if (player->_conduct_grief) grief_points(*player, at);
    idle_step(server, *player, dt);
  }
}

}  // namespace tf::conduct
