/*
 * Plays a series of sub-rounds in which each team protects one randomly chosen VIP. The phase
 * moves from WAITING through SELECTING to ACTIVE and INTERMISSION, then through RESETTING back to
 * WAITING; on_tick drives the timed steps, while the join, leave, death and team hooks react
 * between ticks. The maps vips, vip_alive and respawn_enabled carry the state of the sub-round,
 * and most rules here are questions asked of them. A VIP's death either decides the sub-round at
 * once or, with sudden death enabled, stops that team's respawns until one side is wiped out.
 * _finish_round is the single way into the intermission and counts the sub-round.
 */
#include "modes/vip_mode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "modes/mode_helpers.h"
#include "player/hp_update.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/scoreboard.h"

namespace tf {
namespace {

Logger& vip_log() {
  return get_logger("modes.vip");
}

int vip_boss_class(int team) {
  return team == TEAM1 ? CLASS_GANGSTER_VIP_1 : CLASS_GANGSTER_VIP_2;
}

// Tells the classes an ordinary player may keep from the rest, above all the two boss classes
// reserved for VIPs.
bool vip_ordinary_class(int class_id) {
  const auto& classes = VIPMode::_ORDINARY_GANGSTERS;
  return std::find(classes.begin(), classes.end(), class_id) != classes.end();
}

bool vip_connection_in_game(const Player& player) {
  return player.connection != nullptr && player.connection->in_game;
}

bool vip_alive_and_spawned(const Player& player) {
  return player.alive && player.spawned;
}

bool vip_finite_position(const Player& player) {
  return std::isfinite(player.x) && std::isfinite(player.y) && std::isfinite(player.z);
}

// Half to the even neighbour, as the health and damage rounding asks.
double vip_round_half_even(double value) {
  // 2.5 gives 2 and 3.5 gives 4. Flooring first makes negatives work too: -2.5 has floor -3 and
  // fraction 0.5, and since -3 is odd the result is -2.
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction < 0.5) return floor;
  if (fraction > 0.5) return floor + 1.0;
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

std::string vip_lower(std::string text) {
  // The cast to unsigned char is required, because std::tolower is undefined for negative char
  // values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string_view vip_phase_name(VIPPhase phase) {
  switch (phase) {
    case VIPPhase::WAITING:
      return "waiting";
    case VIPPhase::RESETTING:
      return "resetting";
    case VIPPhase::SELECTING:
      return "selecting";
    case VIPPhase::ACTIVE:
      return "active";
    case VIPPhase::INTERMISSION:
      return "intermission";
  }
  return "waiting";
}

VIPMode::VIPMode(TumbleforgeServer& owner) : BaseMode(owner, "VIP") {
  // No stock map names ship with the server: `stock_maps` stays empty and
  // the map vote keeps the whole catalogue.
  offered_hooks.allows_class_selection = true;
  const ServerConfig& config = server.config;
  // This is the number of sub-rounds to play, drawn ones included, not the number of wins a team
  // needs.
  score_limit =
      mode_whole_number(config.mode_rule(MODE_CODE, "score_limit", "RULE_VIP_NOOF_ROUNDS"), DEFAULT_ROUNDS);
  time_limit =
      config.configured_time_limit(MODE_CODE, mode_data::get(std::string(MODE_CODE)).default_time_limit);
  selection_delay = mode_overlay_number(config, MODE_CODE, "selection_delay", VIP_SELECTION_DELAY);
  round_intermission =
      mode_overlay_number(config, MODE_CODE, "round_intermission", DEFAULT_ROUND_INTERMISSION);
  // At least one per tick, or the reset queue would never empty and the mode would stay in
  // RESETTING.
  round_respawns_per_tick = std::max(
      1, mode_overlay_whole(config, MODE_CODE, "round_respawns_per_tick", DEFAULT_ROUND_RESPAWNS_PER_TICK));
  minimum_team_size =
      mode_overlay_whole(config, MODE_CODE, "minimum_team_size", VIP_MINIMUM_TEAM_SIZE_TO_START);
  sudden_death_enabled =
      rule_value_truth(config.mode_rule(MODE_CODE, "sudden_death", "RULE_ENABLE_SUDDEN_DEATH"));
  vip_health_multiplier =
      mode_number(config.mode_rule(MODE_CODE, "vip_health_multiplier", "RULE_VIP_HEALTH"), 1.0);
  // Letter case does not matter. A value that is not text becomes "?", so it takes the same path
  // as an unknown word: a warning, then "reassign".
  if (const ConfigValue* policy = config.mode_setting(MODE_CODE, "leave_policy")) {
    const std::string configured = policy->is_text() ? policy->as_text() : std::string("?");
    const std::string lowered = vip_lower(configured);
    if (lowered == "reassign" || lowered == "death") {
      leave_policy = lowered;
    } else {
      vip_log().warning("Unknown [modes.vip] leave_policy {}; using 'reassign'", py_repr(configured));
      leave_policy = "reassign";
    }
  }
  // Every per-team map gets both keys here. _locked_out reads with at(), which throws on a missing
  // key.
  for (int team : _PLAYABLE_TEAMS) {
    vips[team] = nullptr;
    vip_alive[team] = false;
    respawn_enabled[team] = true;
    _sudden_death_activate_at[team].reset();
    _sudden_death_damage_at[team].reset();
    _vip_attackers[team].clear();
  }
}

// ------------------------------------------------------------------ small helpers

VIPMode::PlayerRef VIPMode::_roster_handle(const Player* player) const {
  // Turns a raw pointer into the shared handle the roster holds. The result is null when the id is
  // gone or now belongs to a different player object.
  if (player == nullptr) return nullptr;
  auto found = server.players.find(player->id);
  if (found == server.players.end() || found->second.get() != player) return nullptr;
  return found->second;
}

void VIPMode::_record_vip(int team, PlayerRef vip) {
  vips[team] = std::move(vip);
  // The id set is rebuilt from the map rather than edited, so a replaced or cleared VIP cannot
  // leave its id behind.
  vip_ids.clear();
  for (const auto& [recorded_team, recorded] : vips) {
    if (recorded) vip_ids.insert(recorded->id);
  }
}

int VIPMode::_minimum_candidates() const {
  // A minimum below one would let the selection run with an empty team.
  return std::max(1, minimum_team_size);
}

// Looks only at the record of the player's current team. The former VIP of the other team is not
// flagged, nor is a VIP whose flag was cleared by death or is still unset during promotion.
bool VIPMode::_is_flagged_vip(const Player& player) const {
  if (!playable_team(player.team)) return false;
  auto recorded = vips.find(player.team);
  auto flag = vip_alive.find(player.team);
  return recorded != vips.end() && recorded->second.get() == &player && flag != vip_alive.end() &&
         flag->second;
}

// Without a connection the marker change goes to everyone; with one, only that client hears of it.
void VIPMode::_set_vip_marker(Player& player, bool visible, Connection* connection) {
  const std::vector<std::uint8_t> data = minimap_marker_packet(player.id, visible);
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast(data, nullptr, true);
  }
}

// Works from the recorded VIPs, so it has to run before _record_vip clears or replaces them.
// Otherwise their markers would stay on the clients' maps.
void VIPMode::_clear_vip_markers() {
  std::set<int> cleared;
  for (const auto& [team, vip] : vips) {
    if (!vip || cleared.contains(vip->id) || !_is_connected(vip.get())) continue;
    cleared.insert(vip->id);
    _set_vip_marker(*vip, false);
  }
}

// ------------------------------------------------------------------ start and retirement

void VIPMode::on_mode_start() {
  // State left from an earlier run goes first, while the old VIPs are still recorded and their
  // markers can be found.
  _cancel_round_task();
  _round_reset_queue.clear();
  _promotion_deaths.clear();
  _clear_vip_markers();
  BaseMode::on_mode_start();
  for (int team_id : _PLAYABLE_TEAMS) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      team->second->reset();
  }
  rounds_played = 0;
  // The loop runs over a copy, so it does not depend on the roster map staying unchanged while
  // classes are applied.
  std::vector<PlayerRef> snapshot;
  for (const auto& [id, player] : server.players) snapshot.push_back(player);
  for (const PlayerRef& player : snapshot) {
    if (!player || !playable_team(player->team) || player->connection == nullptr) continue;
    player->apply_class_selection(_ordinary_selection(*player));
  }
  // No respawns are queued at the start: the first sub-round goes straight to WAITING.
  _begin_round(false);
  vip_log().info("VIP mode started (rounds={} selection={:.1f}s intermission={:.1f}s)", score_limit,
                 selection_delay, round_intermission);
}

void VIPMode::deactivate() {
  _cancel_round_task();
  _round_reset_queue.clear();
  _promotion_deaths.clear();
  _clear_sudden_death();
  _clear_vip_markers();
  BaseMode::deactivate();
}

void VIPMode::_cancel_round_task() {
  // The task is no thread or callback but a deadline that on_tick polls, so clearing it is enough
  // to cancel.
  _round_task.reset();
}

// ------------------------------------------------------------------ the tick

void VIPMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (!_match_running()) return;
  const double now = server.clock.monotonic();
  // Intermission and reset each take the whole tick. Roster audits, scores and sudden death wait
  // until they are over.
  if (phase == VIPPhase::INTERMISSION) {
    if (_round_task && now >= *_round_task) _round_intermission_task();
    return;
  }
  if (phase == VIPPhase::RESETTING) {
    _drain_round_reset(now);
    return;
  }
  // Read once and used twice: before the selection it rechecks the team sizes, during play it
  // audits the VIPs. This catches roster changes that no hook reported.
  const bool audit_due = now >= _next_roster_audit;
  if (audit_due) _next_roster_audit = now + ROSTER_AUDIT_INTERVAL;
  if ((phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING) && audit_due) _arm_selection_if_ready(now);
  // The deadline is tested right after arming, so with a zero delay the selection can follow in
  // the same tick.
  if (phase == VIPPhase::SELECTING && selection_deadline && now >= *selection_deadline) _select_vips();
  if (phase != VIPPhase::ACTIVE) return;
  _award_periodic_scores(now);
  _advance_sudden_death(now);
  // Sudden death damage may have killed the last defender and finished the sub-round, which leaves
  // nothing to audit.
  if (!_match_running() || phase != VIPPhase::ACTIVE) return;
  if (audit_due) _audit_vips();
}

// ------------------------------------------------------------------ sub-rounds

void VIPMode::_begin_round(bool reset_players) {
  // Comes before the records are emptied, since the markers are found through them.
  _clear_vip_markers();
  for (int team : _PLAYABLE_TEAMS) {
    _record_vip(team, nullptr);
    vip_alive[team] = false;
    respawn_enabled[team] = true;
  }
  selection_deadline.reset();
  _last_man_announced.clear();
  // Zero makes the next roster audit due at once.
  _next_roster_audit = 0.0;
  // Infinity keeps both payouts from falling due until _select_vips sets real times.
  _next_vip_survival_score = std::numeric_limits<double>::infinity();
  _next_escort_score = std::numeric_limits<double>::infinity();
  _round_reset_queue.clear();
  _promotion_deaths.clear();
  _clear_sudden_death();
  if (reset_players) {
    // Only players on a playing team with a connection are queued. If there are none, the phase
    // skips RESETTING and goes on to WAITING.
    for (const auto& [id, player] : server.players) {
      if (player && playable_team(player->team) && player->connection != nullptr)
        _round_reset_queue.push_back(player);
    }
    if (!_round_reset_queue.empty()) {
      phase = VIPPhase::RESETTING;
      return;
    }
  }
  phase = VIPPhase::WAITING;
  _arm_selection_if_ready(server.clock.monotonic());
}

// Spreads the respawns over several ticks. With 20 players queued and 4 allowed per tick it takes
// five ticks. Entries that are skipped use up budget too, so one call never handles more than the
// limit.
void VIPMode::_drain_round_reset(double now) {
  int budget = round_respawns_per_tick;
  while (budget > 0 && !_round_reset_queue.empty()) {
    PlayerRef player = std::move(_round_reset_queue.front());
    _round_reset_queue.pop_front();
    --budget;
    // A queued player may have disconnected or left its team since it was queued.
    if (!player || !_is_connected(player.get()) || !playable_team(player->team) ||
        player->connection == nullptr)
      continue;
    // Caught for each player, so one failed respawn does not hold up the rest of the queue or the
    // start of the sub-round.
    try {
      if (player->alive) player->die(nullptr, CLASS_CHANGE_KILL);
      player->pending_selection.reset();
      player->pending_class_id.reset();
      player->pending_loadout.reset();
      player->apply_class_selection(_ordinary_selection(*player));
      server.respawn_player(*player);
    } catch (const std::exception& error) {
      vip_log().error("VIP sub-round respawn failed for player {}\n{}", player->id, error.what());
    }
  }
  // Only the tick that empties the queue moves on, so the VIP selection cannot begin while players
  // are still waiting for their respawn.
  if (!_round_reset_queue.empty()) return;
  phase = VIPPhase::WAITING;
  _arm_selection_if_ready(now);
}

// A player keeps an ordinary class. Anyone else, such as the VIP of the last sub-round, gets a
// random ordinary one, while loadout, prefabs and tools are carried over through normalisation.
ClassSelection VIPMode::_ordinary_selection(const Player& player) {
  int class_id = player.class_id();
  if (!vip_ordinary_class(class_id)) {
    const auto count = static_cast<int>(_ORDINARY_GANGSTERS.size());
    // The clamp keeps the index valid even if the random value reaches 1.0. With four classes,
    // 0.99 gives 3 and 1.0 would give 4, which is pulled back to 3.
    const int index = std::clamp(static_cast<int>(server.random() * count), 0, count - 1);
    class_id = _ORDINARY_GANGSTERS[static_cast<size_t>(index)];
  }
  return normalize_class_selection(class_id, player.loadout, player.prefabs, player.ugc_tools);
}

// Being dead does not rule a player out, as promotion respawns it anyway. The exclude argument
// leaves out a player who is departing but may still be in the roster.
std::vector<VIPMode::PlayerRef> VIPMode::_team_candidates(int team, const Player* exclude) const {
  std::vector<PlayerRef> out;
  for (const auto& [id, player] : server.players) {
    if (!player || player->team != team || player.get() == exclude) continue;
    if (player->connection == nullptr || !player->connection->in_game) continue;
    out.push_back(player);
  }
  return out;
}

bool VIPMode::_teams_ready(const Player* exclude) const {
  const size_t minimum = static_cast<size_t>(_minimum_candidates());
  return _team_candidates(TEAM1, exclude).size() >= minimum &&
         _team_candidates(TEAM2, exclude).size() >= minimum;
}

// May be called as often as wanted. When a team is too small it falls back to WAITING and drops
// the deadline; when the selection is already armed it leaves the deadline alone, so a stream of
// joins cannot postpone it.
void VIPMode::_arm_selection_if_ready(double now, const Player* exclude) {
  if (ended || (phase != VIPPhase::WAITING && phase != VIPPhase::SELECTING)) return;
  if (!_teams_ready(exclude)) {
    phase = VIPPhase::WAITING;
    selection_deadline.reset();
    return;
  }
  if (phase == VIPPhase::SELECTING) return;
  phase = VIPPhase::SELECTING;
  selection_deadline = now + std::max(0.0, selection_delay);
  announce_localised("VIP_AWAITING_CHOICE", {}, false, true);
}

void VIPMode::_select_vips() {
  const std::vector<PlayerRef> first = _team_candidates(TEAM1);
  const std::vector<PlayerRef> second = _team_candidates(TEAM2);
  const size_t minimum = static_cast<size_t>(_minimum_candidates());
  // Counted again because the teams may have shrunk since the last arming, and choosing from an
  // empty pool would index nothing.
  if (first.size() < minimum || second.size() < minimum) {
    phase = VIPPhase::WAITING;
    selection_deadline.reset();
    return;
  }
  // Each candidate has an equal share of the random range. The clamp guards the upper end, as in
  // _ordinary_selection.
  auto choose = [&](const std::vector<PlayerRef>& pool) {
    const auto count = static_cast<int>(pool.size());
    return pool[static_cast<size_t>(std::clamp(static_cast<int>(server.random() * count), 0, count - 1))];
  };
  PlayerRef vip1 = choose(first);
  PlayerRef vip2 = choose(second);
  _record_vip(TEAM1, vip1);
  _record_vip(TEAM2, vip2);
  // The flags stay false while the two are promoted. Killing their old bodies must not look like
  // the death of a VIP.
  for (int team : _PLAYABLE_TEAMS) {
    vip_alive[team] = false;
    respawn_enabled[team] = true;
  }
  selection_deadline.reset();
  const double now = server.clock.monotonic();
  _next_vip_survival_score = now + VIP_SCORE_LIVEVIP_INTERVAL;
  _next_escort_score = now + VIP_SCORE_ESCORT_INTERVAL;
  _promote_vip(TEAM1, vip1);
  _promote_vip(TEAM2, vip2);
  // Set only after both promotions, so neither team enters the active phase with a half-made VIP.
  for (int team : _PLAYABLE_TEAMS) vip_alive[team] = true;
  phase = VIPPhase::ACTIVE;
  announce_localised("VIP_START", {}, false, true);
}

// Kills the living body, applies the boss class and respawns the player. The rest depends on that
// respawn: health, marker and announcement all belong to the new body.
void VIPMode::_promote_vip(int team, const PlayerRef& vip) {
  Player& player = *vip;
  if (player.alive) {
    // Noted before die() is called, so that on_player_death can recognise this death and skip its
    // scoring and elimination checks.
    _promotion_deaths.insert(player.id);
    player.die(nullptr, CLASS_CHANGE_KILL);
  }
  player.pending_selection.reset();
  player.pending_class_id.reset();
  player.pending_loadout.reset();
  player.apply_class_selection(normalize_class_selection(vip_boss_class(team)));
  server.respawn_player(player);
  // A multiplier of 1.25 gives 125 health. Results are limited to 1..255, so 3.0 still gives 255
  // and 0 gives 1, and a multiplier that is not finite falls back to 100.
  const double scaled = vip_round_half_even(100.0 * vip_health_multiplier);
  const int health = std::isfinite(scaled) ? static_cast<int>(std::clamp(scaled, 1.0, 255.0)) : 100;
  player.health = health;
  player.max_health = health;
  if (player.connection != nullptr)
    send_hp(player, SETHP_PLAIN, vip_finite_position(player) ? player.position() : Vec3d{});
  _set_vip_marker(player, true);
  announce_localised_to_team(team, "VIP_NAME_IS_VIP", {player.name}, &player);
}

// Draws a successor from the remaining players of the team. Living ones are preferred, and dead
// ones are considered only if nobody is alive. Returns false if there is no candidate or the
// promotion throws, and the caller then treats the VIP as killed.
bool VIPMode::_reassign_vip(int team, const PlayerRef& departed) {
  const std::vector<PlayerRef> candidates = _team_candidates(team, departed.get());
  if (candidates.empty()) return false;
  std::vector<PlayerRef> living;
  for (const PlayerRef& candidate : candidates) {
    if (vip_alive_and_spawned(*candidate)) living.push_back(candidate);
  }
  const std::vector<PlayerRef>& pool = living.empty() ? candidates : living;
  const auto count = static_cast<int>(pool.size());
  PlayerRef successor =
      pool[static_cast<size_t>(std::clamp(static_cast<int>(server.random() * count), 0, count - 1))];
  // Cleared during the hand-over for the same reason as in _select_vips. The recorded attackers go
  // too, since they hurt the former VIP and must not be paid for the new one.
  vip_alive[team] = false;
  _vip_attackers[team].clear();
  _record_vip(team, successor);
  try {
    _promote_vip(team, successor);
  } catch (const std::exception& error) {
    vip_log().error("VIP hand-over failed for team {} (player {})\n{}", team, successor->id, error.what());
    _record_vip(team, departed);
    return false;
  }
  vip_alive[team] = true;
  // A departed VIP still on the roster (moved or no longer in game) loses its crown.
  if (departed && departed != successor && _is_connected(departed.get())) _set_vip_marker(*departed, false);
  vip_log().info("VIP of team {} left; {} is the new VIP", team, escape_control(successor->name));
  return true;
}

void VIPMode::_resolve_vip_departure(int team, const PlayerRef& vip) {
  // Under the "death" policy, or when no successor can be installed, leaving costs the team its
  // VIP. No killer is passed, so nobody earns the bonus.
  if (leave_policy == "reassign" && _reassign_vip(team, vip)) return;
  _kill_vip(team, vip, nullptr);
}

void VIPMode::_audit_vips() {
  for (int team : _PLAYABLE_TEAMS) {
    // Tested for each team, because resolving the first departure can already finish the
    // sub-round.
    if (!_match_running() || phase != VIPPhase::ACTIVE) return;
    // A copy of the handle, which keeps the old VIP alive and distinct while _reassign_vip
    // overwrites the map entry.
    PlayerRef vip = vips[team];
    if (!vip || !vip_alive[team]) continue;
    // A VIP has to be on the roster, on the same team and in the game. Being dead is not tested
    // here; on_player_death deals with that.
    const bool stays = _is_connected(vip.get()) && vip->team == team && vip->connection != nullptr &&
                       vip->connection->in_game;
    if (!stays) _resolve_vip_departure(team, vip);
  }
  // Run on each audit as well, so a team that lost its last living player without a reported death
  // is still noticed.
  _check_team_elimination();
}

// The flag falls first, so nothing called from here still sees a living VIP. With sudden death the
// sub-round goes on without respawns for this team; without it the other team wins at the end of
// this method.
void VIPMode::_kill_vip(int team, const PlayerRef& vip, Player* killer) {
  vip_alive[team] = false;
  respawn_enabled[team] = !sudden_death_enabled;
  // Taken out of the shared map before anything else, because finishing the sub-round clears that
  // map and the assist payment still needs the entries. The explicit clear follows since a
  // moved-from map has no guaranteed content.
  const std::map<int, Attack> attackers = std::move(_vip_attackers[team]);
  _vip_attackers[team].clear();
  const double now = server.clock.monotonic();
  if (sudden_death_enabled) {
    // Only the activation is scheduled. _advance_sudden_death sets the first damage time when that
    // moment comes.
    _sudden_death_activate_at[team] = now + VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL;
    _sudden_death_damage_at[team].reset();
  }
  if (vip && _is_connected(vip.get())) _set_vip_marker(*vip, false);
  const int other = enemy_team(team);
  announce_localised_to_team(team, "VIP_KILLED_VIP_YOURTEAM");
  announce_localised_to_team(other, "VIP_KILLED_VIP_OPPOSITION");
  audio::play_team_relative(server, other, VIP_KILLEDTHEIRS_SOUND_ID, VIP_YOURSISDEAD_SOUND_ID);
  // Paid before _finish_round, while the sub-round is still active. A VIP who caused its own death
  // brings no bonus.
  if (killer != nullptr && vip && killer != vip.get()) _pay_vip_kill_bonus(team, *vip, *killer, attackers);
  if (!sudden_death_enabled) _finish_round(other);
}

// Only a team that can no longer respawn can be wiped out; one that still can may have nobody
// alive for a while. The exclude argument discounts a player who is leaving but still listed.
void VIPMode::_check_team_elimination(const Player* exclude) {
  if (!_match_running() || phase != VIPPhase::ACTIVE) return;
  std::map<int, int> living;
  for (int team : _PLAYABLE_TEAMS) living[team] = 0;
  for (const auto& [id, player] : server.players) {
    if (!player || player.get() == exclude || !playable_team(player->team)) continue;
    if (vip_alive_and_spawned(*player)) ++living[player->team];
  }
  std::vector<int> eliminated;
  for (int team : _PLAYABLE_TEAMS) {
    if (respawn_enabled[team]) continue;
    if (living[team] == 0) {
      // The set keeps the announcement to one per team and sub-round, although this check runs
      // after many events.
      eliminated.push_back(team);
    } else if (living[team] == 1 && !_last_man_announced.contains(team)) {
      _last_man_announced.insert(team);
      announce_localised("VIP_LAST_MAN_STANDING", {team_name(team)}, true);
    }
  }
  if (eliminated.size() == 1) {
    announce_localised("VIP_TEAM_WIPED_OUT", {team_name(eliminated.front())}, true);
    _finish_round(enemy_team(eliminated.front()));
  } else if (eliminated.size() == 2) {
    std::optional<int> winner;
    // With both teams gone, the one whose VIP flag still stands wins. If the flags are equal the
    // winner stays empty, which _finish_round treats as a draw.
    if (vip_alive[TEAM1] != vip_alive[TEAM2]) winner = vip_alive[TEAM1] ? TEAM1 : TEAM2;
    _finish_round(winner);
  }
}

void VIPMode::_finish_round(std::optional<int> winner) {
  // Several events in one tick can each decide the sub-round. The phase test lets only the first
  // count, so no point is given twice.
  if (phase == VIPPhase::INTERMISSION || ended) return;
  phase = VIPPhase::INTERMISSION;
  _clear_sudden_death();
  _clear_vip_markers();
  _last_man_announced.clear();
  ++rounds_played;
  // Draws count as well, so with a limit of 5 the match ends after the fifth sub-round whatever
  // the score.
  const bool last = rounds_played >= score_limit;
  if (!winner) {
    if (last) {
      _end_by_time();
      return;
    }
    announce_localised("GAME_DRAWN");
  } else {
    // The point is added before the test for the last sub-round, so the final result includes it.
    if (auto team = server.teams.find(*winner); team != server.teams.end() && team->second) {
      team->second->add_score(1);
      scoreboard::send_team_score(server, *team->second);
    }
    if (last) {
      _end_by_time();
      return;
    }
    announce_localised("TEAM_DEFEAT", {team_name(*winner)}, true);
  }
  // A negative intermission counts as zero and restarts on the next tick. The last sub-round
  // returns earlier and sets no deadline.
  _round_task = server.clock.monotonic() + std::max(0.0, round_intermission);
}

void VIPMode::_round_intermission_task() {
  // Cleared first so that the restart runs once for each intermission.
  _round_task.reset();
  if (ended) return;
  try {
    _begin_round(true);
  } catch (const std::exception& error) {
    vip_log().error("VIP sub-round restart failed\n{}", error.what());
    _round_task.reset();
    _recover_failed_round_restart(std::nullopt);
  }
}

int VIPMode::end_message_id(std::optional<int> winner) {
  if (winner == TEAM1) return VIP_TEAM1_WIN_MESSAGE;
  if (winner == TEAM2) return VIP_TEAM2_WIN_MESSAGE;
  return TEAM_SCORES_DRAW;
}

// ------------------------------------------------------------------ hooks

void VIPMode::on_player_join(Player& player) {
  // A player joining during a reset is queued to be respawned with the rest, unless already
  // queued. In the waiting phases the arrival may complete a team and arm the selection. During
  // play or intermission nothing is done here.
  if (ended) return;
  if (phase == VIPPhase::RESETTING) {
    PlayerRef handle = _roster_handle(&player);
    if (!handle || !playable_team(player.team) || player.connection == nullptr) return;
    const bool queued = std::any_of(_round_reset_queue.begin(), _round_reset_queue.end(),
                                    [&](const PlayerRef& entry) { return entry.get() == &player; });
    if (!queued) _round_reset_queue.push_back(std::move(handle));
    return;
  }
  if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
    _arm_selection_if_ready(server.clock.monotonic());
}

void VIPMode::on_player_death(Player* player, Player* killer, int kill_type) {
  BaseMode::on_player_death(player, killer, kill_type);
  if (player == nullptr) return;
  // The death caused by _promote_vip ends here and its note is erased, so the same player's next
  // death counts normally. Both the kill type and the id must match.
  if (kill_type == CLASS_CHANGE_KILL && _promotion_deaths.erase(player->id) > 0) return;
  if (ended) return;
  // Rewards a VIP for killing an enemy. This precedes _kill_vip, which may finish the sub-round
  // and change the phase that this test depends on.
  if (phase == VIPPhase::ACTIVE && killer != nullptr && killer != player && playable_team(player->team) &&
      playable_team(killer->team) && player->team != killer->team && _is_flagged_vip(*killer))
    _award_player_score(killer, VIP_SCORE_KILL_AS_VIP, VIP_KILL_SCORE_REASON);
  if (phase == VIPPhase::ACTIVE && _is_flagged_vip(*player))
    _kill_vip(player->team, vips[player->team], killer);
  // Runs for ordinary deaths too: once respawns are off, any of them can be the team's last.
  _check_team_elimination();
}

void VIPMode::on_player_leave(Player& player) {
  // Done even after the match has ended, so the queue keeps no handle to a player who is gone.
  std::erase_if(_round_reset_queue, [&](const PlayerRef& entry) { return entry.get() == &player; });
  if (ended) return;
  if (phase == VIPPhase::ACTIVE && _is_flagged_vip(player)) {
    const int team = player.team;
    _resolve_vip_departure(team, vips[team]);
  }
  // The player may still be in the roster at this point and is therefore excluded, here and when
  // the team sizes are counted below.
  _check_team_elimination(&player);
  if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
    _arm_selection_if_ready(server.clock.monotonic(), &player);
}

void VIPMode::on_player_team_change(Player& player, int old_team, int new_team) {
  if (ended) return;
  if (playable_team(old_team)) _check_team_elimination();
  if (phase == VIPPhase::WAITING || phase == VIPPhase::SELECTING)
    _arm_selection_if_ready(server.clock.monotonic());
  // A player who is dead and has just landed on a team without VIP and respawns is told why no
  // respawn follows.
  if (old_team != new_team && vip_connection_in_game(player)) _tell_locked_out(*player.connection, &player);
}

// Replaces a class that is not ordinary before the player ever spawns, so nobody can join as a
// boss. Teams that do not play get no selection from this mode.
std::optional<ClassSelection> VIPMode::prepare_join_selection(int team, const ClassSelection& selection) {
  if (!playable_team(team)) return std::nullopt;
  int class_id = selection.class_id;
  if (!vip_ordinary_class(class_id)) {
    const auto count = static_cast<int>(_ORDINARY_GANGSTERS.size());
    class_id = _ORDINARY_GANGSTERS[static_cast<size_t>(
        std::clamp(static_cast<int>(server.random() * count), 0, count - 1))];
  }
  return normalize_class_selection(class_id, selection.loadout, selection.prefabs, selection.ugc_tools);
}

std::optional<bool> VIPMode::allows_class_selection(Player&, const ClassSelection&) {
  // Classes are assigned by the mode alone, through joining, resets and promotion.
  return false;
}

std::optional<bool> VIPMode::allows_team_change(Player& player, int) {
  // A reigning VIP cannot leave its team by switching. Once a team's respawns are off its members
  // must stay as well, or a dead player could move to the side that still respawns.
  if (_is_flagged_vip(player)) return false;
  if (_match_running() && phase == VIPPhase::ACTIVE && playable_team(player.team) &&
      !respawn_enabled[player.team])
    return false;
  return true;
}

std::optional<bool> VIPMode::can_player_respawn(Player& player) {
  // During a reset the queue does the respawning, and a second respawn from outside would
  // interfere with it.
  if (!_match_running() || phase == VIPPhase::INTERMISSION || phase == VIPPhase::RESETTING) return false;
  auto found = respawn_enabled.find(player.team);
  return found != respawn_enabled.end() && found->second;
}

std::optional<double> VIPMode::respawn_time_for(Player& player) {
  const bool active = _match_running() && phase == VIPPhase::ACTIVE;
  // A reigning VIP gets the endless time even though its team's respawns are still on when it
  // dies. Other players get it only while locked out in the active phase; when respawning is
  // refused in another phase the time is 0.
  if (active && _is_flagged_vip(player)) return NEVER_RESPAWN_TIME;
  if (can_player_respawn(player) == false)
    return active && playable_team(player.team) ? NEVER_RESPAWN_TIME : 0.0;
  return server.config.respawn_time;
}

// True for a dead player whose team has lost both its VIP and its respawns during play.
bool VIPMode::_locked_out(const Player* player) const {
  if (player == nullptr || !_match_running() || phase != VIPPhase::ACTIVE) return false;
  if (!playable_team(player->team)) return false;
  return !vip_alive.at(player->team) && !respawn_enabled.at(player->team) && !player->alive;
}

// Returns whether the message went out. A failed send is only logged at debug level, since the
// notice is a courtesy and must not disturb the caller.
bool VIPMode::_tell_locked_out(Connection& connection, Player* player) {
  if (player == nullptr) player = connection.player;
  if (player == nullptr || !_locked_out(player)) return false;
  try {
    send_localised_message_to(connection, "VIP_ALREADY_DEAD");
  } catch (const std::exception& error) {
    vip_log().debug("VIP_ALREADY_DEAD skipped: {}", error.what());
    return false;
  }
  return true;
}

void VIPMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  for (int team : _PLAYABLE_TEAMS) {
    // Markers are otherwise sent only when they change, so a newcomer needs the current ones
    // repeated.
    const PlayerRef& vip = vips[team];
    if (vip && vip_alive[team] && _is_connected(vip.get())) _set_vip_marker(*vip, true, &connection);
  }
  _tell_locked_out(connection);
}

// Removing a bot is harmless to the sub-round unless its team cannot respawn and the bot is the
// last one alive. In that case its departure would count as a wipe-out in _check_team_elimination.
bool VIPMode::bot_retire_safe(const Player& player) {
  if (!_match_running() || phase != VIPPhase::ACTIVE) return true;
  if (!vip_alive_and_spawned(player) || !playable_team(player.team) || respawn_enabled[player.team])
    return true;
  for (const auto& [id, other] : server.players) {
    if (other && other.get() != &player && other->team == player.team && vip_alive_and_spawned(*other))
      return true;
  }
  return false;
}

bool VIPMode::mode_marks_player(const Player& player) {
  // Compares with the records alone, ignoring vip_alive, so a dead VIP still counts as marked
  // until its record is replaced.
  return std::any_of(vips.begin(), vips.end(),
                     [&](const auto& entry) { return entry.second.get() == &player; });
}

bool VIPMode::escape_watch_objective_player(const Player& player) {
  return mode_marks_player(player);
}

// ------------------------------------------------------------------ damage and kill types

std::optional<double> VIPMode::modify_incoming_damage(Player& player, double amount, Player* source, int) {
  // The attacker is noted before the damage is scaled. A repeated hit overwrites the earlier
  // entry, so the time kept is that of the latest one, which the assist window is measured from.
  if (_is_flagged_vip(player)) {
    if (source != nullptr && source != &player && playable_team(source->team) &&
        source->team != player.team && amount > 0.0) {
      if (PlayerRef attacker = _roster_handle(source))
        _vip_attackers[player.team][source->id] = Attack{std::move(attacker), server.clock.monotonic()};
    }
    // Values that are not finite pass through untouched, since neither rounding nor clamping would
    // make sense of them.
    if (!std::isfinite(amount)) return amount;
    if (amount <= 0.0) return 0.0;
    // Any positive hit costs a VIP at least 1, however small the scaled amount. If the multiplier
    // were 0.25, a hit of 10 would give 2.5 and round to 2, and a hit of 1 would be raised to 1.
    return std::max(1.0, vip_round_half_even(amount * VIP_DAMAGE_MULTIPLIER));
  }
  // Ordinary players lose the fraction: 7.9 becomes 7.
  return std::isfinite(amount) ? std::trunc(amount) : amount;
}

std::optional<int> VIPMode::death_kill_type_for(Player& player, Player*, int kill_type) {
  // Depends on the VIP flag, so it gives the special type only until _kill_vip has cleared that
  // flag.
  if (phase == VIPPhase::ACTIVE && _is_flagged_vip(player)) return VIP_MODE_KILL;
  return kill_type;
}

// ------------------------------------------------------------------ personal scores

void VIPMode::_award_player_score(Player* player, int amount, int reason) {
  // A zero award is dropped rather than sent as an unchanged score.
  if (amount == 0 || !_is_connected(player)) return;
  player->add_score(amount);
  scoreboard::send_player_score(server, *player, reason);
}

// Stricter than the flag alone: the VIP must also be alive and connected, as the proximity rewards
// need a real person to be near.
Player* VIPMode::_live_vip(int team) const {
  auto recorded = vips.find(team);
  auto flag = vip_alive.find(team);
  if (recorded == vips.end() || !recorded->second || flag == vip_alive.end() || !flag->second) return nullptr;
  Player* vip = recorded->second.get();
  return vip->alive && _is_connected(vip) ? vip : nullptr;
}

bool VIPMode::_within(const Player& first, const Player& second, double radius) {
  // Without this test a NaN would make the comparison false anyway, but two infinite coordinates
  // need an explicit refusal too.
  if (!vip_finite_position(first) || !vip_finite_position(second)) return false;
  const double dx = first.x - second.x;
  const double dy = first.y - second.y;
  const double dz = first.z - second.z;
  return dx * dx + dy * dy + dz * dz <= radius * radius;
}

void VIPMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  BaseMode::on_player_kill(killer, victim, kill_type);
  if (!_match_running() || phase != VIPPhase::ACTIVE) return;
  if (killer == nullptr || victim == nullptr || killer == victim) return;
  if (!playable_team(killer->team) || !playable_team(victim->team) || killer->team == victim->team)
    return;
  // The death of a VIP is paid through _pay_vip_kill_bonus and earns no proximity reward on top.
  if (vips[TEAM1].get() == victim || vips[TEAM2].get() == victim) return;
  // A victim near the killer's own VIP was a threat, so the killer is paid for defending and the
  // VIP for drawing the enemy in. This excludes the assault reward below. A VIP who makes the kill
  // itself skips this branch but can still earn the assault score.
  if (Player* own = _live_vip(killer->team);
      own != nullptr && own != killer && _within(*victim, *own, VIP_THREAT_RADIUS)) {
    _award_player_score(killer, VIP_SCORE_DEFEND, VIP_DEFEND_SCORE_REASON);
    _award_player_score(own, VIP_SCORE_DISTRACT, VIP_DISTRACT_SCORE_REASON);
    return;
  }
  if (Player* guarded = _live_vip(victim->team);
      guarded != nullptr && _within(*victim, *guarded, VIP_THREAT_RADIUS))
    _award_player_score(killer, VIP_SCORE_ASSAULT, VIP_ASSAULT_SCORE_REASON);
}

void VIPMode::_pay_vip_kill_bonus(int team, Player& vip, Player& killer,
                                  const std::map<int, Attack>& attackers) {
  // If the constant were 100 and the share 10 percent, a VIP with 250 points would bring 125 and
  // one with -55 would bring 95. A killer from the VIP's own team gets the fixed amount instead,
  // and no assists are paid.
  const bool enemy = killer.team != team;
  // Truncated toward zero: a VIP with a negative score costs its killer points.
  const int bonus = enemy ? VIP_SCORE_VIP_KILL_CONSTANT + vip.score * VIP_SCORE_VIP_KILL_PERCENT / 100
                          : VIP_SCORE_OWN_VIP_KILL;
  if (bonus != 0) _award_player_score(&killer, bonus, VIP_KILLENEMYVIP_SCORE_REASON);
  if (enemy) _award_vip_assault_enemy(team, &killer, attackers);
}

// Pays other enemies who hit the VIP within the window before its death. The killer is left out,
// having had the main bonus, and so is anyone now on the VIP's team or on none.
void VIPMode::_award_vip_assault_enemy(int team, Player* killer, const std::map<int, Attack>& attackers) {
  const double now = server.clock.monotonic();
  for (const auto& [id, attack] : attackers) {
    Player* attacker = attack.player.get();
    if (attacker == nullptr || attacker == killer) continue;
    if (now - attack.at > VIP_ASSAULT_ENEMY_WINDOW) continue;
    if (!playable_team(attacker->team) || attacker->team == team) continue;
    _award_player_score(attacker, VIP_SCORE_ASSAULT_ENEMY, VIP_ASSAULT_ENEMY_SCORE_REASON);
  }
}

void VIPMode::_award_periodic_scores(double now) {
  const bool survival_due = now >= _next_vip_survival_score;
  const bool escort_due = now >= _next_escort_score;
  // Most ticks end here, before the roster is copied.
  if (!survival_due && !escort_due) return;
  // A late tick pays one interval; what a stall skipped is never paid afterwards.
  if (survival_due) _next_vip_survival_score = now + VIP_SCORE_LIVEVIP_INTERVAL;
  if (escort_due) _next_escort_score = now + VIP_SCORE_ESCORT_INTERVAL;
  std::vector<PlayerRef> roster;
  for (const auto& [id, player] : server.players) roster.push_back(player);
  for (int team : _PLAYABLE_TEAMS) {
    const PlayerRef vip = vips[team];
    // If the team's VIP is gone or dead, neither survival nor escort is paid for that team. The
    // other team is still served.
    if (!vip || !vip_alive[team] || !vip_alive_and_spawned(*vip) || vip->connection == nullptr) continue;
    if (survival_due) _award_player_score(vip.get(), VIP_SCORE_LIVEVIP_SCORE, VIP_SURVIVE_SCORE_REASON);
    if (!escort_due || !vip_finite_position(*vip)) continue;
    for (const PlayerRef& mate : roster) {
      // The VIP is no escort to itself, and only living teammates within VIP_ESCORT_RADIUS are
      // paid.
      if (!mate || mate == vip || mate->team != vip->team) continue;
      if (!vip_alive_and_spawned(*mate) || mate->connection == nullptr) continue;
      if (!_within(*mate, *vip, VIP_ESCORT_RADIUS)) continue;
      _award_player_score(mate.get(), VIP_SCORE_ESCORT_SCORE, VIP_ESCORT_SCORE_REASON);
    }
  }
}

// ------------------------------------------------------------------ sudden death

void VIPMode::_clear_sudden_death() {
  // The attackers are cleared with the timers, so hits from one sub-round cannot earn assists in
  // the next.
  for (int team : _PLAYABLE_TEAMS) {
    _sudden_death_activate_at[team].reset();
    _sudden_death_damage_at[team].reset();
    _vip_attackers[team].clear();
  }
}

// Two deadlines per team follow each other. If the delay were 5 seconds, the warning time 30 and
// the frequency 1, a VIP death at 100 would be announced at 105, with damage at 135, 136 and so
// on.
void VIPMode::_advance_sudden_death(double now) {
  for (int team : _PLAYABLE_TEAMS) {
    // Damage to the first team can finish the sub-round, and the second must then be left alone.
    if (!_match_running() || phase != VIPPhase::ACTIVE) return;
    std::optional<double>& activate_at = _sudden_death_activate_at[team];
    if (activate_at && now >= *activate_at) {
      activate_at.reset();
      _sudden_death_damage_at[team] = now + VIP_SUDDEN_DEATH_TIME;
      announce_localised("VIP_SUDDEN_DEATH_ACTIVATED", {team_name(team)}, true);
    }
    std::optional<double>& damage_at = _sudden_death_damage_at[team];
    if (!damage_at || now < *damage_at) continue;
    // A late tick deals one step.
    damage_at = now + std::max(SUDDEN_DEATH_SHORTEST_STEP, VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY);
    // The next step is scheduled before anyone is hurt: a death below may finish the sub-round,
    // and its clearing of the deadlines must have the last word. Members are collected first so
    // that deaths cannot disturb the walk over the roster.
    std::vector<PlayerRef> members;
    for (const auto& [id, player] : server.players) {
      if (player && player->team == team && vip_alive_and_spawned(*player)) members.push_back(player);
    }
    for (const PlayerRef& member : members) _apply_sudden_death_damage(*member);
  }
}

void VIPMode::_apply_sudden_death_damage(Player& player) {
  const int step = std::max(0, VIP_SUDDEN_DEATH_DAMAGE);
  if (player.god_mode || step == 0) return;
  player.health = std::max(0, player.health - step);
  // Wall-clock time, unlike the deadlines of this mode, which use the monotonic clock. The two
  // must not be compared.
  player._last_damage_at = server.clock.wall();
  if (can_receive_hp(player))
    send_hp(player, SUDDEN_DEATH_DAMAGE_TYPE, vip_finite_position(player) ? player.position() : Vec3d{});
  // The health update is sent before the death. No killer is passed, so nobody scores, but the
  // death can still complete a wipe-out.
  if (player.health == 0) player.die(nullptr, VIP_MODE_KILL);
}

}  // namespace tf
