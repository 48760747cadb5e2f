/*
 * Runs an infection game in rounds through the phases WAITING, COUNTDOWN, ACTIVE, INTERMISSION and
 * RESETTING, then back to WAITING. on_tick drives each phase except INTERMISSION, which a server
 * timer ends. In an active round a dead survivor is first noted by death_kill_type_for, then
 * turned by on_player_death through _infect, which saves the old class and the body's position for
 * later use. Population checks follow changes of side and either close the round or mark the last
 * survivor. Team locks, join rules and respawn times are derived from the phase, so the phase must
 * be set before they are published.
 */
#include "modes/zombie_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "core/mode_event.h"
#include "core/server.h"
#include "gamedata/classes.h"
#include "gamedata/game_rules.h"
#include "gamedata/modes.h"
#include "modes/escape_watch_pass.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/initial_info_builder.h"
#include "session/scoreboard.h"
#include "session/state_data_builder.h"

namespace tf {
namespace {

Logger& zombie_log() {
  return get_logger("modes.zombie");
}

bool zom_survivor_class(int class_id) {
  return std::find(TUMBLEFORGE_TEAM_CLASSES.begin(), TUMBLEFORGE_TEAM_CLASSES.end(), class_id) !=
         TUMBLEFORGE_TEAM_CLASSES.end();
}

// Deaths caused by moving a player between teams or classes. They must stay out of infection and
// scoring, because _infect itself kills a living player with TEAM_CHANGE_KILL and would otherwise
// trigger a second infection.
bool zom_transition_kill(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
         kill_type == CLASS_CHANGE_KILL;
}

ClassSelection zom_selection_of(int class_id, const std::vector<int>& loadout,
                                const std::vector<std::string>& prefabs, const std::vector<int>& ugc_tools) {
  return normalize_class_selection(class_id, loadout, prefabs, ugc_tools);
}

// The three staged fields are cleared together: _assign_survivor reads pending_selection first and
// falls back to pending_class_id, so clearing one alone could let an old choice through.
void zom_clear_staged_selection(Player& player) {
  player.pending_selection.reset();
  player.pending_class_id.reset();
  player.pending_loadout.reset();
}

}  // namespace

ZombieMode::ZombieMode(TumbleforgeServer& owner) : BaseMode(owner, "Zombie") {
  generic_scoring_enabled = false;
  offered_hooks.prepare_join_team = true;
  offered_hooks.allows_class_selection = true;
  const ServerConfig& config = server.config;
  // At least one round is always played; a configured 0 or negative limit becomes 1.
  score_limit = std::max(
      1, mode_whole_number(config.mode_rule(MODE_CODE, "score_limit", "RULE_ZOMBIE_NOOF_ROUNDS"), DEFAULT_ROUNDS));
  round_intermission =
      std::max(0.0, mode_overlay_number(config, MODE_CODE, "round_intermission", DEFAULT_ROUND_INTERMISSION));
  round_respawns_per_tick = std::max(
      1, mode_overlay_whole(config, MODE_CODE, "round_respawns_per_tick", DEFAULT_ROUND_RESPAWNS_PER_TICK));
  time_limit = config.configured_time_limit(MODE_CODE, mode_data::get(MODE_CODE).default_time_limit);
  // Not clamped here: _arm_countdown_if_ready raises a negative delay to zero when it computes the
  // deadline.
  infection_delay = mode_overlay_number(config, MODE_CODE, "infection_delay", DEFAULT_INFECTION_DELAY);
  first_infected_count = std::max(
      1, mode_whole_number(config.mode_rule(MODE_CODE, "first_infected", "RULE_NOOF_FIRST_INFECTED_ZOMBIES"),
                           DEFAULT_FIRST_INFECTED));
  // An outbreak needs one player to infect and one left to survive, so settings below 2 are raised
  // to 2.
  minimum_players = std::max(2, mode_overlay_whole(config, MODE_CODE, "minimum_players", DEFAULT_MINIMUM_PLAYERS));
  zombie_respawn_time = std::max(0.0, mode_overlay_number(config, MODE_CODE, "zombie_respawn_time", 0.0));
}

ZombieMode::~ZombieMode() {
  // The intermission callback holds this object.
  if (_round_task != 0) server.timers.cancel(_round_task);
}

// ------------------------------------------------------------------ life cycle

void ZombieMode::on_mode_start() {
  _cancel_round_task();
  _reset_queue.clear();
  _clear_last_survivor_marker();
  BaseMode::on_mode_start();
  rounds_played = 0;
  // Emptied before the assignments below, so nobody gets back a class remembered from an earlier
  // match; they keep their current survivor class or become soldiers.
  remembered_selections.clear();
  _reset_round_state();
  _publish_team_locks();
  for (int team_id : {ZOMBIE_TEAM, SURVIVOR_TEAM}) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      team->second->reset();
  }
  for (Player* player : _connected_players()) _assign_survivor(*player);
  _arm_countdown_if_ready(server.clock.wall());
  zombie_log().info("Zombie mode started (round={:.0f}s outbreak={:.0f}s first={})", time_limit,
                    infection_delay, first_infected_count);
}

void ZombieMode::on_mode_end(std::optional<int> winner) {
  _clear_last_survivor_marker();
  BaseMode::on_mode_end(winner);
}

void ZombieMode::deactivate() {
  _cancel_round_task();
  _reset_queue.clear();
  _clear_last_survivor_marker();
  infection_sites.clear();
  remembered_selections.clear();
  BaseMode::deactivate();
}

// The order matters: countdown upkeep comes first, then the outbreak, then the round clock, late
// deaths, scores and the population check. A round that starts in this tick also gets its first
// active pass in the same tick.
void ZombieMode::on_tick(long long) {
  if (ended) return;
  const double now = server.clock.wall();
  if (phase == ZombiePhase::INTERMISSION) return;
  if (phase == ZombiePhase::RESETTING) {
    _drain_round_reset(now);
    return;
  }
  if (phase == ZombiePhase::WAITING) _arm_countdown_if_ready(now);
  // Falling below the minimum drops the deadline altogether, so the next countdown starts again
  // with the full delay.
  if (phase == ZombiePhase::COUNTDOWN && static_cast<int>(_connected_players().size()) < minimum_players) {
    phase = ZombiePhase::WAITING;
    infection_deadline.reset();
  }
  // Checked before the outbreak, so a late tick that passes both the sound lead and the deadline
  // still plays the sound, since _start_outbreak clears the deadline when it succeeds.
  _sound_pick_timer_if_due(now);
  if (phase == ZombiePhase::COUNTDOWN && infection_deadline && now >= *infection_deadline)
    _start_outbreak(now);
  if (phase != ZombiePhase::ACTIVE) return;
  if (_abort_if_underpopulated()) return;
  if (_is_final_round()) {
    _advance_match_clock(true);
  } else {
    _advance_round_clock();
  }
  // The clock can close the round or the match, and settling deaths below can do the same, so the
  // state is tested again after each before more points are given.
  if (ended || phase != ZombiePhase::ACTIVE) return;
  _settle_undelivered_deaths();
  if (ended || phase != ZombiePhase::ACTIVE) return;
  _award_periodic_survival_score(now);
  _check_population();
}

void ZombieMode::_advance_round_clock() {
  _advance_match_clock(false);
}

bool ZombieMode::deliver_event(const ModeEvent& event) {
  // A death here is never a spawn-scoring death: the base records it first.
  if (event.name != "on_player_death") return BaseMode::deliver_event(event);
  // A third argument that is absent or not a 64-bit integer leaves the kill type at 0. The event
  // is reported as handled either way.
  int kill_type = 0;
  if (event.args.size() > 2) {
    if (const auto* value = std::get_if<std::int64_t>(&event.args[2])) kill_type = static_cast<int>(*value);
  }
  on_player_death(event.player_arg(0), event.player_arg(1), kill_type);
  return true;
}

// ------------------------------------------------------------------ player events

void ZombieMode::on_player_join(Player& player) {
  if (!_is_playing(player)) return;
  const bool active = phase == ZombiePhase::ACTIVE;
  // During an active round a newcomer becomes a zombie unless already placed on the survivor team.
  // In every other phase the target is the survivor team.
  const int target = active && player.team != SURVIVOR_TEAM ? ZOMBIE_TEAM : SURVIVOR_TEAM;
  // The player dies before changing team, with a transition kill type, so this death neither
  // infects nor scores.
  if (player.alive && player.team != target) player.die(nullptr, TEAM_CHANGE_KILL);
  if (target == ZOMBIE_TEAM) {
    _assign_zombie(player);
  } else {
    _assign_survivor(player);
    _arm_countdown_if_ready(server.clock.wall());
  }
}

void ZombieMode::on_player_team_change(Player& player, int, int new_team) {
  // A notice that no longer matches the player's current team, or that concerns a player who has
  // lost the slot, is ignored so that it can't undo a later move.
  if (!_owns_slot(&player) || player.team != new_team) return;
  if (new_team == ZOMBIE_TEAM) {
    _assign_zombie(player);
  } else if (new_team == SURVIVOR_TEAM) {
    _assign_survivor(player);
    _arm_countdown_if_ready(server.clock.wall());
  }
}

// The leaver may still be on the server roster during this call, so the counts below pass the
// player as the one to exclude. Per-player records are erased even when the match has ended, so a
// later player with the same id inherits nothing.
void ZombieMode::on_player_leave(Player& player) {
  const int id = player.id;
  patient_zero_ids.erase(id);
  _pending_protection.erase(id);
  infection_sites.erase(id);
  remembered_selections.erase(id);
  _awaiting_infection.erase(&player);
  // The leaver is gone from every client: no marker packet.
  if (last_survivor_id == id) last_survivor_id.reset();
  if (ended) return;
  if (phase == ZombiePhase::COUNTDOWN) {
    if (static_cast<int>(_connected_players(&player).size()) < minimum_players) {
      phase = ZombiePhase::WAITING;
      infection_deadline.reset();
    }
    return;
  }
  if (phase != ZombiePhase::ACTIVE) return;
  // This comes before the replacement pick: a round that is too small is aborted, and nobody is
  // infected for it.
  if (_abort_if_underpopulated(&player)) return;
  const std::vector<Player*> survivors = _survivors(&player);
  // When the last zombie leaves, a random survivor takes over as a patient zero so the round can
  // go on. With 5 survivors and a draw of 0.5 the index is 2; the min keeps a draw that rounds up
  // to the size inside the list.
  if (_zombies(&player).empty() && !survivors.empty()) {
    const auto pick = static_cast<std::size_t>(server.random() * static_cast<double>(survivors.size()));
    _infect(*survivors[std::min(pick, survivors.size() - 1)], true);
    announce_localised_to_team(SURVIVOR_TEAM, "ZOMBIE_INFECTION_DETECTED", {}, nullptr, false, true);
  }
  _check_population(&player);
}

void ZombieMode::on_player_spawn(Player& player) {
  BaseMode::on_player_spawn(player);
  // The shorter spawn protection applies to one spawn only, so the entry is erased whether or not
  // it is used. Comparing the locked pointer with this player stops someone who reused the id from
  // receiving it.
  auto pending = _pending_protection.find(player.id);
  if (pending == _pending_protection.end()) return;
  const std::shared_ptr<Player> marked = pending->second.lock();
  _pending_protection.erase(pending);
  if (marked.get() == &player && player.team == ZOMBIE_TEAM)
    limit_spawn_protection(player, FIRST_ZOMBIE_SPAWN_PROTECTION_TIME);
}

void ZombieMode::limit_spawn_protection(Player& player, double window) {
  // NaN is dropped and leaves the current cap alone, while a negative window becomes a cap of
  // zero.
  if (std::isnan(window)) return;
  player.spawn_protection_cap = std::max(0.0, window);
}

// Returns no replacement kill type; the call is used for its side effect. The time comes from the
// monotonic clock because _settle_undelivered_deaths measures the wait on that same clock, and the
// entry also blocks respawning through can_player_respawn.
std::optional<int> ZombieMode::death_kill_type_for(Player& player, Player*, int kill_type) {
  // Only noted: the body stays down until the mode phase has turned it.
  if (!ended && phase == ZombiePhase::ACTIVE && player.team == SURVIVOR_TEAM &&
      !zom_transition_kill(kill_type))
    _awaiting_infection[&player] = server.clock.monotonic();
  return std::nullopt;
}

void ZombieMode::on_player_death(Player* player, Player* killer, int kill_type) {
  // Erased before the early returns, so a death that is ignored below doesn't leave the player
  // barred from respawning.
  if (player != nullptr) _awaiting_infection.erase(player);
  if (ended || zom_transition_kill(kill_type) || phase != ZombiePhase::ACTIVE) return;
  if (player == nullptr || player->team != SURVIVOR_TEAM || !_owns_slot(player)) return;
  // Only the points depend on the killer. A survivor who dies by their own hand, by another
  // survivor or with no killer is still infected below.
  if (killer != nullptr && killer != player && killer->team == ZOMBIE_TEAM)
    _award_player(*killer, ZOM_SCORE_KILL_SURVIVOR, ZOM_KILLSURVIVOR_SCORE_REASON);
  _infect(*player, false);
  _check_population();
}

void ZombieMode::on_player_kill(Player* killer, Player* victim, int) {
  if (ended || phase != ZombiePhase::ACTIVE || killer == nullptr || victim == nullptr) return;
  if (killer->team != SURVIVOR_TEAM || victim->team != ZOMBIE_TEAM) return;
  // The bonus is for kills by the marked last survivor only; zombie kills by other survivors give
  // nothing here.
  if (!last_survivor_id || *last_survivor_id != killer->id) return;
  _award_player(*killer, ZOM_SCORE_LASTMAN_ZOMBIEKILL, ZOM_LASTMAN_ZOMBIEKILL_SCORE_REASON);
}

int ZombieMode::end_message_id(std::optional<int> winner) {
  // An empty winner compares unequal to the survivor team, so a match that ends without one shows
  // the zombie message.
  return winner == SURVIVOR_TEAM ? SURVIVOR_WIN_MESSAGE : ZOMBIE_WIN_MESSAGE;
}

void ZombieMode::_end_by_time() {
  if (ended) return;
  // Survivors are counted by team, dead or alive, so one player still on that team when time runs
  // out is enough to win.
  if (!_survivors().empty()) {
    _finish_round(SURVIVOR_TEAM, "SURVIVOR_WIN");
  } else {
    _finish_round(ZOMBIE_TEAM, "ZOMBIE_WIN");
  }
}

bool ZombieMode::mode_marks_player(const Player& player) {
  return last_survivor_id && *last_survivor_id == player.id;
}

// ------------------------------------------------------------------ role rules

std::optional<int> ZombieMode::prepare_join_team(int) {
  // The requested team is ignored; the phase alone decides. allows_team_change relies on this to
  // accept just the team that is open now.
  return phase == ZombiePhase::ACTIVE ? ZOMBIE_TEAM : SURVIVOR_TEAM;
}

std::optional<ClassSelection> ZombieMode::prepare_join_selection(int team, const ClassSelection& selection) {
  if (team == ZOMBIE_TEAM) return _zombie_selection();
  // A class outside the survivor list is replaced by the soldier, but the requested loadout,
  // prefabs and tools are still passed on to be normalized for it.
  const int class_id = zom_survivor_class(selection.class_id) ? selection.class_id : CLASS_SOLDIER;
  return zom_selection_of(class_id, selection.loadout, selection.prefabs, selection.ugc_tools);
}

std::optional<ClassSelection> ZombieMode::prepare_bot_selection(int team, const ClassSelection& selection,
                                                                int) {
  if (team == ZOMBIE_TEAM) return _zombie_selection();
  if (zom_survivor_class(selection.class_id)) return selection;
  return zom_selection_of(CLASS_SOLDIER, {}, {}, {});
}

std::optional<bool> ZombieMode::allows_class_selection(Player& player, const ClassSelection& selection) {
  if (player.team == ZOMBIE_TEAM) return selection.class_id == CLASS_ZOMBIE;
  if (!zom_survivor_class(selection.class_id)) return false;
  // Once the round is active a survivor can confirm the current class, for instance to alter
  // equipment, but can't switch to another.
  if (phase == ZombiePhase::ACTIVE && player.team == SURVIVOR_TEAM)
    return selection.class_id == player.class_id();
  return true;
}

std::optional<bool> ZombieMode::allows_team_change(Player& player, int new_team) {
  // Only spectators may move, and only to the side that prepare_join_team gives for the current
  // phase.
  return player.team == TEAM_SPECTATOR && prepare_join_team(new_team) == new_team;
}

std::optional<bool> ZombieMode::can_player_respawn(Player& player) {
  // A survivor whose death is noted but not yet turned must stay down, or they would come back as
  // a survivor before the infection took effect.
  return !ended && !_awaiting_infection.contains(&player);
}

std::optional<double> ZombieMode::respawn_time_for(Player&) {
  return phase == ZombiePhase::ACTIVE ? zombie_respawn_time : server.config.respawn_time;
}

std::optional<double> ZombieMode::modify_incoming_damage(Player& player, double amount, Player* source, int) {
  // Damage from teammates is cancelled, but self-inflicted damage and damage without a source keep
  // their full amount.
  if (source != nullptr && source != &player && source->team == player.team) return 0.0;
  return amount;
}

std::optional<std::array<double, 3>> ZombieMode::get_spawn_point(Player& player) {
  // A new zombie rises where the body was. The site is used up here, so later respawns go to the
  // base mode's spawn points.
  if (auto site = infection_sites.find(player.id); site != infection_sites.end()) {
    const std::array<double, 3> point = site->second;
    infection_sites.erase(site);
    return point;
  }
  return BaseMode::get_spawn_point(player);
}

// The locks set here must agree with those sent by _publish_team_locks, which tells clients about
// later changes. Team 1 is the zombie side and has a single class, so its class lock never
// changes.
void ZombieMode::configure_state_data(StateDataContent& packet) {
  const bool active = phase == ZombiePhase::ACTIVE;
  packet.team1_name = "ZOMBIE_TEAM";
  packet.team2_name = "SURVIVOR_TEAM";
  packet.team1_classes = {CLASS_ZOMBIE};
  packet.team2_classes.assign(TUMBLEFORGE_TEAM_CLASSES.begin(), TUMBLEFORGE_TEAM_CLASSES.end());
  packet.team1_locked = !active;
  packet.team2_locked = active;
  packet.lock_team_swap = true;
  packet.team1_locked_class = true;
  packet.team2_locked_class = active;
  packet.team1_show_score = packet.team2_show_score = false;
  packet.team1_show_max_score = packet.team2_show_max_score = false;
  packet.team_headcount_type = TEAM_PLAYERS_COUNT_VALUE;
}

void ZombieMode::configure_initial_info(InitialInfoContent& packet) {
  packet.friendly_fire = false;
  packet.exposed_teams_always_on_minimap = true;
}

std::optional<std::string> ZombieMode::start_cue_for(const Player* player) {
  if (player == nullptr) return std::nullopt;
  if (player->team == SURVIVOR_TEAM) return "ZOMBIE_START_SURVIVOR";
  if (player->team == ZOMBIE_TEAM) return "ZOMBIE_START_ZOMBIE";
  return std::nullopt;
}

void ZombieMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  send_start_cue_to(connection);
  // The marker was broadcast when the last survivor was chosen, so a client that arrives later
  // needs its own copy, sent to this connection alone.
  if (!last_survivor_id) return;
  auto holder = server.players.find(*last_survivor_id);
  if (holder == server.players.end() || !holder->second) return;
  _set_high_minimap_visibility(*holder->second, true, &connection);
}

// Gives the time to the outbreak during a countdown and the time left in the round while active.
// With a limit of 300 and 120 elapsed it returns 180; other phases, and overruns, give 0.
std::optional<double> ZombieMode::countdown_seconds_remaining(double now) {
  if (phase == ZombiePhase::COUNTDOWN && infection_deadline) return std::max(0.0, *infection_deadline - now);
  if (phase != ZombiePhase::ACTIVE) return 0.0;
  return std::max(0.0, time_limit - elapsed_time);
}

bool ZombieMode::escape_watch_objective_player(const Player& player) {
  return phase == ZombiePhase::ACTIVE && player.team == SURVIVOR_TEAM;
}

// A bot may go only if its side still has another member. Removing the last survivor or last
// zombie would end the round or force a new infection.
bool ZombieMode::bot_retire_safe(const Player& bot) {
  if (ended || phase != ZombiePhase::ACTIVE) return true;
  if (bot.team == SURVIVOR_TEAM) return !_survivors(&bot).empty();
  if (bot.team == ZOMBIE_TEAM) return !_zombies(&bot).empty();
  return true;
}

int ZombieMode::bot_retire_rank(const Player& bot) {
  return bot.team == ZOMBIE_TEAM ? 0 : 1;
}

// ------------------------------------------------------------------ countdown and outbreak

void ZombieMode::_publish_team_locks() {
  // Derived from the phase at the moment of the call, so call this after each phase change that
  // opens or closes a side.
  const bool active = phase == ZombiePhase::ACTIVE;
  scoreboard::send_lock_team(server, ZOMBIE_TEAM, !active);
  scoreboard::send_lock_team(server, SURVIVOR_TEAM, active);
  scoreboard::send_team_lock_class(server, SURVIVOR_TEAM, active);
}

bool ZombieMode::_arm_countdown_if_ready(double now) {
  // Acts only from WAITING, which lets joins, team changes, resets and ticks all call it without
  // restarting a running countdown.
  if (phase != ZombiePhase::WAITING || static_cast<int>(_connected_players().size()) < minimum_players)
    return false;
  phase = ZombiePhase::COUNTDOWN;
  infection_deadline = now + std::max(0.0, infection_delay);
  // Must be reset before the next call. If the delay is no longer than the sound lead, the sound
  // plays at once and the flag then stops a repeat.
  pick_sound_played = false;
  _sound_pick_timer_if_due(now);
  scoreboard::send_round_timer(server, *infection_deadline - now, true);
  broadcast_start_cue();
  announce_localised("ZOMBIE_VIRUS_RELEASED");
  return true;
}

void ZombieMode::_sound_pick_timer_if_due(double now) {
  if (phase != ZombiePhase::COUNTDOWN || !infection_deadline || pick_sound_played) return;
  if (*infection_deadline - now > audio::ZOMBIE_TIMER_SOUND_LEAD) return;
  pick_sound_played = true;
  audio::play_sound(server, SND_ZOMBIE_TIMER, 1.0);
}

void ZombieMode::_start_outbreak(double now) {
  const std::vector<Player*> candidates = _living_survivors();
  // At least two living survivors are needed so that one remains after the infection. If enough
  // players are connected but too few are alive, the phase stays COUNTDOWN and the deadline moves
  // on for another try.
  if (candidates.size() < 2) {
    if (static_cast<int>(_connected_players().size()) < minimum_players) {
      phase = ZombiePhase::WAITING;
      infection_deadline.reset();
    } else {
      infection_deadline = now + OUTBREAK_RETRY_SECONDS;
    }
    return;
  }
  // One candidate is always spared: with 3 configured and 3 candidates, only 2 are infected.
  const std::size_t count = std::min(static_cast<std::size_t>(first_infected_count), candidates.size() - 1);
  std::vector<Player*> pool;
  for (Player* player : candidates) {
    if (player->is_bot || (player->connection != nullptr && player->connection->in_game))
      pool.push_back(player);
  }
  // Bots and players who are fully in the game are preferred. If they can't fill the count, the
  // draw falls back to all candidates, which keeps the pool at least as large as count.
  if (pool.size() < count) pool = candidates;
  // Draws without repetition: each pick swaps into the chosen prefix.
  for (std::size_t i = 0; i < count; ++i) {
    // With 5 in the pool and i at 1, 4 are left; a draw of 0.5 gives offset 2, so entries 1 and 3
    // swap and entry 0 stays chosen.
    const std::size_t left = pool.size() - i;
    const auto offset =
        std::min(static_cast<std::size_t>(server.random() * static_cast<double>(left)), left - 1);
    std::swap(pool[i], pool[i + offset]);
  }
  pool.resize(count);

  // The phase and clocks are set before anyone is infected, so hooks called during the infections
  // already see a running round with fresh timers.
  phase = ZombiePhase::ACTIVE;
  infection_deadline.reset();
  start_time = now;
  elapsed_time = 0.0;
  _timeout_music_played = false;
  _timeout_events_remaining.reset();
  _countdown_fired.clear();
  _countdown_last_remaining = std::numeric_limits<double>::infinity();
  next_survival_score_time = now + ZOM_SCORE_SURVIVE_INTERVAL;
  next_last_man_score_time = now + ZOM_SCORE_LASTMAN_INTERVAL;
  _publish_team_locks();
  for (Player* player : pool) _infect(*player, true);
  announce_localised_to_team(SURVIVOR_TEAM, "ZOMBIE_INFECTION_DETECTED", {}, nullptr, false, true);
  audio::play_sound(server, SND_ZOMBIE_BECOME, 1.0);
  scoreboard::send_round_timer(server, time_limit, true);
  // With two players and one infected, the other is the last survivor from the start and is marked
  // here.
  _refresh_last_survivor_marker();
}

// ------------------------------------------------------------------ roles

ClassSelection ZombieMode::_zombie_selection() const {
  return zom_selection_of(CLASS_ZOMBIE, {}, prefab_list(CLASS_PREFABS_ZOMBIE), {});
}

// Turns a survivor into a zombie without respawning them. The class and position are saved before
// the kill and the new selection, since those steps can overwrite them. Callers run the population
// or marker check afterwards.
void ZombieMode::_infect(Player& player, bool patient_zero) {
  if (player.team == ZOMBIE_TEAM) return;
  _awaiting_infection.erase(&player);
  // Kept across the round reset so that _assign_survivor can give the player the same class and
  // equipment in the next round.
  if (zom_survivor_class(player.class_id()))
    remembered_selections[player.id] =
        zom_selection_of(player.class_id(), player.loadout, player.prefabs, player.ugc_tools);
  // A position with NaN or infinity is never stored, and any older site is dropped, so the spawn
  // falls back to the base mode.
  if (std::isfinite(player.x) && std::isfinite(player.y) && std::isfinite(player.z)) {
    infection_sites[player.id] = {player.x, player.y, player.z};
  } else {
    infection_sites.erase(player.id);
  }
  if (player.alive) player.die(nullptr, TEAM_CHANGE_KILL);
  _move_to_team(player, ZOMBIE_TEAM);
  player.apply_class_selection(_zombie_selection());
  zom_clear_staged_selection(player);
  if (patient_zero) {
    patient_zero_ids.insert(player.id);
    // Stored under the id but tied to the roster entry, so on_player_spawn can tell whether the
    // same player is spawning.
    if (std::shared_ptr<Player> entry = _roster_entry(player)) _pending_protection[player.id] = entry;
  }
  announce_localised_to_player(player, "YOU_HAVE_BEEN_INFECTED", {}, false, true);
}

void ZombieMode::_assign_survivor(Player& player) {
  _move_to_team(player, SURVIVOR_TEAM);
  ClassSelection selection;
  // The remembered class wins over the current one, because a former zombie's current class isn't
  // a survivor class. It is consumed here; without it a valid current class is kept, and otherwise
  // the soldier is used.
  if (auto remembered = remembered_selections.find(player.id); remembered != remembered_selections.end()) {
    selection = remembered->second;
    remembered_selections.erase(remembered);
  } else if (zom_survivor_class(player.class_id())) {
    selection = zom_selection_of(player.class_id(), player.loadout, player.prefabs, player.ugc_tools);
  } else {
    selection = zom_selection_of(CLASS_SOLDIER, {}, {}, {});
  }
  player.apply_class_selection(selection);
  // A staged survivor class is left waiting, since the player may have chosen it for the next
  // spawn. Only a staged class the survivor side can't use is discarded.
  const std::optional<int> staged = player.pending_selection
                                        ? std::optional<int>(player.pending_selection->class_id)
                                        : player.pending_class_id;
  if (staged && !zom_survivor_class(*staged)) zom_clear_staged_selection(player);
}

// For players who enter the zombie side without being infected: unlike _infect it kills nobody,
// stores no body position or old class, and sends no message.
void ZombieMode::_assign_zombie(Player& player) {
  _move_to_team(player, ZOMBIE_TEAM);
  player.apply_class_selection(_zombie_selection());
  zom_clear_staged_selection(player);
}

void ZombieMode::_move_to_team(Player& player, int team) {
  // The old team is looked up through player.team, so the removal must come before that field
  // changes. Moving to the same team removes and adds the player again.
  if (auto old = server.teams.find(player.team); old != server.teams.end() && old->second)
    old->second->remove_player(player);
  player.team = team;
  if (auto fresh = server.teams.find(team); fresh != server.teams.end() && fresh->second)
    fresh->second->add_player(player);
}

// ------------------------------------------------------------------ roster views

bool ZombieMode::_is_playing(const Player& player) const {
  return player.connection != nullptr && player.team != TEAM_SPECTATOR;
}

std::vector<Player*> ZombieMode::_connected_players(const Player* exclude) const {
  std::vector<Player*> out;
  for (const auto& [id, player] : server.players) {
    if (player && player.get() != exclude && _is_playing(*player)) out.push_back(player.get());
  }
  return out;
}

std::vector<Player*> ZombieMode::_survivors(const Player* exclude) const {
  std::vector<Player*> out = _connected_players(exclude);
  std::erase_if(out, [](const Player* player) { return player->team != SURVIVOR_TEAM; });
  return out;
}

// Narrower than _survivors, which also counts the dead and those not yet spawned. Outbreak picks
// and survival points use this list, while win checks use the wider one.
std::vector<Player*> ZombieMode::_living_survivors() const {
  std::vector<Player*> out = _survivors();
  std::erase_if(out, [](const Player* player) { return !player->alive || !player->spawned; });
  return out;
}

std::vector<Player*> ZombieMode::_zombies(const Player* exclude) const {
  std::vector<Player*> out = _connected_players(exclude);
  std::erase_if(out, [](const Player* player) { return player->team != ZOMBIE_TEAM; });
  return out;
}

std::shared_ptr<Player> ZombieMode::_roster_entry(const Player& player) const {
  auto found = server.players.find(player.id);
  // The pointer is compared as well as the id, so a player object that has been replaced under its
  // id yields null.
  if (found == server.players.end() || found->second.get() != &player) return nullptr;
  return found->second;
}

// ------------------------------------------------------------------ population and the last survivor

void ZombieMode::_check_population(const Player* exclude) {
  // Zombies win only if someone is still playing; an empty server doesn't count as a victory.
  if (_survivors(exclude).empty() && !_connected_players(exclude).empty()) {
    _finish_round(ZOMBIE_TEAM, "ZOMBIE_WIN");
    return;
  }
  _refresh_last_survivor_marker(exclude);
}

// Cancels the round without counting it or giving points. Returns true when it did so, and the
// caller must then stop its own round work.
bool ZombieMode::_abort_if_underpopulated(const Player* exclude) {
  if (phase != ZombiePhase::ACTIVE) return false;
  const int left = static_cast<int>(_connected_players(exclude).size());
  if (left >= minimum_players) return false;
  zombie_log().info("Zombie round aborted: {} player(s) left (minimum {})", left, minimum_players);
  _clear_last_survivor_marker();
  // Puts the phase back to WAITING before the zombies are killed and reassigned, so their deaths
  // can't infect anyone and the locks are published open for survivors.
  _reset_round_state();
  _restore_gameplay_music();
  _publish_team_locks();
  for (Player* player : _connected_players(exclude)) {
    if (player->team == SURVIVOR_TEAM) continue;
    if (player->alive) player->die(nullptr, TEAM_CHANGE_KILL);
    _assign_survivor(*player);
  }
  return true;
}

void ZombieMode::_refresh_last_survivor_marker(const Player* exclude) {
  const std::vector<Player*> survivors = _survivors(exclude);
  Player* holder = survivors.size() == 1 ? survivors.front() : nullptr;
  const std::optional<int> holder_id = holder != nullptr ? std::optional<int>(holder->id) : std::nullopt;
  // An unchanged holder ends the call here, which keeps the frequent checks from repeating the
  // announcement, the music and the timer restart.
  if (holder_id == last_survivor_id) return;
  _clear_last_survivor_marker();
  if (holder == nullptr || !_owns_slot(holder)) return;
  last_survivor_id = holder->id;
  _set_high_minimap_visibility(*holder, true);
  // The last-survivor bonus starts counting from this moment, not from the start of the round.
  next_last_man_score_time = server.clock.wall() + ZOM_SCORE_LASTMAN_INTERVAL;
  announce_localised("LAST_MAN_STANDING");
  announce_localised_to_player(*holder, "ZOMBIE_LAST_MAN", {}, false, true);
  if (audio::play_last_man_music(server)) round_music_changed = true;
}

void ZombieMode::_clear_last_survivor_marker() {
  if (!last_survivor_id) return;
  const int id = *last_survivor_id;
  last_survivor_id.reset();
  auto holder = server.players.find(id);
  if (holder != server.players.end() && holder->second) _set_high_minimap_visibility(*holder->second, false);
}

void ZombieMode::_set_high_minimap_visibility(const Player& player, bool visible, Connection* connection) {
  const std::vector<std::uint8_t> data = minimap_marker_packet(player.id, visible);
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast_known_player_packet(data, player.id, true);
  }
}

// ------------------------------------------------------------------ scores

void ZombieMode::_award_periodic_survival_score(double now) {
  std::vector<Player*> living = _living_survivors();
  if (living.empty()) return;
  // Flagged players earn nothing for this tick, but unflagged survivors are still paid.
  std::erase_if(living,
                [&](const Player* player) { return escape_watch::is_flagged(server, *player).has_value(); });
  // Whole intervals past their due time, counting the due one.
  auto intervals_due = [now](double due, double interval) {
    // With a due time of 100, an interval of 30 and now at 165, this gives 1 + 2 = 3 intervals,
    // and the next due time becomes 190. Adding whole intervals keeps the schedule from drifting
    // with late ticks.
    return 1 + static_cast<int>(std::floor((now - due) / interval));
  };
  // When all living survivors are flagged, the due times still advance, so the missed intervals
  // aren't paid out once a flag is lifted.
  if (living.empty()) {
    if (next_survival_score_time && now >= *next_survival_score_time)
      *next_survival_score_time +=
          intervals_due(*next_survival_score_time, ZOM_SCORE_SURVIVE_INTERVAL) * ZOM_SCORE_SURVIVE_INTERVAL;
    if (next_last_man_score_time && now >= *next_last_man_score_time)
      *next_last_man_score_time +=
          intervals_due(*next_last_man_score_time, ZOM_SCORE_LASTMAN_INTERVAL) * ZOM_SCORE_LASTMAN_INTERVAL;
    return;
  }
  if (next_survival_score_time && now >= *next_survival_score_time) {
    const int intervals = intervals_due(*next_survival_score_time, ZOM_SCORE_SURVIVE_INTERVAL);
    for (Player* player : living)
      _award_player(*player, intervals * ZOM_SCORE_SURVIVE, ZOM_SURVIVE_SCORE_REASON);
    *next_survival_score_time += intervals * ZOM_SCORE_SURVIVE_INTERVAL;
  }
  if (!last_survivor_id || !next_last_man_score_time || now < *next_last_man_score_time) return;
  auto holder = std::find_if(living.begin(), living.end(),
                             [&](const Player* player) { return player->id == *last_survivor_id; });
  if (holder == living.end()) return;
  const int intervals = intervals_due(*next_last_man_score_time, ZOM_SCORE_LASTMAN_INTERVAL);
  _award_player(**holder, intervals * ZOM_SCORE_LASTMAN, ZOM_LASTMAN_SCORE_REASON);
  *next_last_man_score_time += intervals * ZOM_SCORE_LASTMAN_INTERVAL;
}

void ZombieMode::_award_player(Player& player, int points, int reason) {
  // The slot check keeps points and score packets from going to a player object that no longer
  // holds its place on the server.
  if (points <= 0 || !_owns_slot(&player)) return;
  player.add_score(points);
  scoreboard::send_player_score(server, player, reason);
}

// ------------------------------------------------------------------ round ends and resets

bool ZombieMode::_is_final_round() const {
  // rounds_played counts finished rounds, so the one in progress is added: with a limit of 3 and 2
  // finished, this is the final round.
  return rounds_played + 1 >= score_limit;
}

void ZombieMode::_finish_round(int winner, std::string_view string_id) {
  // Several paths can reach the end of a round in one tick; this guard makes the first result
  // stand and keeps the score from counting twice.
  if (ended || phase == ZombiePhase::INTERMISSION || phase == ZombiePhase::RESETTING) return;
  const std::vector<Player*> bonus = winner == SURVIVOR_TEAM ? _survivors() : std::vector<Player*>{};
  phase = ZombiePhase::INTERMISSION;
  infection_deadline.reset();
  _awaiting_infection.clear();
  _publish_team_locks();
  _clear_last_survivor_marker();
  // Raised before the music and match-end tests below, which both expect the count to include this
  // round.
  ++rounds_played;
  if (auto team = server.teams.find(winner); team != server.teams.end() && team->second) {
    team->second->add_score(1);
    scoreboard::send_team_score(server, *team->second);
  }
  announce_localised(string_id);
  if (winner == SURVIVOR_TEAM && rounds_played < score_limit && audio::play_ending_music(server))
    round_music_changed = true;
  for (Player* player : bonus)
    _award_player(*player, ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL, ZOM_SURVIVE_SCORE_REASON);
  // The final round ends the match at once and schedules no intermission.
  if (rounds_played >= score_limit) {
    on_mode_end(winner);
    return;
  }
  zombie_log().info("Zombie round {}/{} won by team {}; next round in {:.1f}s", rounds_played, score_limit,
                    winner, round_intermission);
  _cancel_round_task();
  _round_winner = winner;
  // The callback captures this object, so the handle is kept for _cancel_round_task and the
  // destructor to cancel before the object goes away.
  _round_task = server.timers.call_at(server.clock.monotonic() + round_intermission,
                                      [this] { _round_intermission_task(); });
}

void ZombieMode::_round_intermission_task() {
  // The timer has fired, so its handle is cleared first; a later cancel then won't act on a spent
  // one.
  _round_task = 0;
  try {
    if (!ended && phase == ZombiePhase::INTERMISSION) _begin_next_round();
  } catch (const std::exception& error) {
    zombie_log().error("Zombie round restart failed\n{}", error.what());
    _recover_failed_round_restart(_round_winner);
  }
}

void ZombieMode::_cancel_round_task() {
  if (_round_task != 0) server.timers.cancel(_round_task);
  _round_task = 0;
}

void ZombieMode::_begin_next_round() {
  _clear_last_survivor_marker();
  // This sets the phase to WAITING, so RESETTING has to be assigned after it. Remembered
  // selections are left in place for the survivors' return.
  _reset_round_state();
  _restore_gameplay_music();
  _reset_queue.clear();
  for (Player* player : _connected_players()) {
    if (std::shared_ptr<Player> entry = _roster_entry(*player)) _reset_queue.push_back(entry);
  }
  // Respawns are spread over later ticks by _drain_round_reset. With nobody to respawn, the mode
  // goes straight to waiting for players.
  if (!_reset_queue.empty()) {
    phase = ZombiePhase::RESETTING;
    _publish_team_locks();
    return;
  }
  _publish_team_locks();
  _arm_countdown_if_ready(server.clock.wall());
}

void ZombieMode::_drain_round_reset(double now) {
  // Each entry taken costs one unit, even if the player has gone and is skipped. Ten queued
  // players at 4 per tick take three ticks.
  for (int budget = round_respawns_per_tick; budget > 0 && !_reset_queue.empty(); --budget) {
    const std::shared_ptr<Player> player = _reset_queue.front().lock();
    _reset_queue.pop_front();
    if (!player || !_owns_slot(player.get()) || !_is_playing(*player)) continue;
    try {
      if (player->alive)
        player->die(nullptr, player->team == ZOMBIE_TEAM ? TEAM_CHANGE_KILL : CLASS_CHANGE_KILL);
      _assign_survivor(*player);
      server.respawn_player(*player);
    } catch (const std::exception& error) {
      // A failed respawn is logged and its entry is already off the queue, so one player can't
      // hold up the next round.
      zombie_log().error("Zombie round respawn failed for player {}\n{}", player->id, error.what());
    }
  }
  if (!_reset_queue.empty()) return;
  phase = ZombiePhase::WAITING;
  _arm_countdown_if_ready(now);
}

void ZombieMode::_reset_round_state() {
  phase = ZombiePhase::WAITING;
  infection_deadline.reset();
  patient_zero_ids.clear();
  _pending_protection.clear();
  _awaiting_infection.clear();
  next_survival_score_time.reset();
  next_last_man_score_time.reset();
  infection_sites.clear();
  _timeout_events_remaining.reset();
  _countdown_fired.clear();
  _countdown_last_remaining = std::numeric_limits<double>::infinity();
  elapsed_time = 0.0;
}

void ZombieMode::_restore_gameplay_music() {
  if (!_timeout_music_played && !round_music_changed) return;
  _timeout_music_played = false;
  round_music_changed = false;
  audio::play_gameplay_music(server);
}

// Covers deaths noted by death_kill_type_for for which on_player_death didn't arrive in time;
// without it such a player would stay dead and unable to respawn.
void ZombieMode::_settle_undelivered_deaths() {
  if (_awaiting_infection.empty()) return;
  const double now = server.clock.monotonic();
  // Holds shared ownership so the players stay alive through the infections below, even if one of
  // those calls changes the roster.
  std::vector<std::shared_ptr<Player>> overdue;
  std::map<const Player*, double> kept;
  // Walks the roster and looks up each pointer, because the map's keys are raw pointers that may
  // outlive their players and must not be followed.
  for (const auto& [id, player] : server.players) {
    auto waiting = _awaiting_infection.find(player.get());
    if (waiting == _awaiting_infection.end()) continue;
    if (now - waiting->second >= UNDELIVERED_DEATH_SECONDS) {
      overdue.push_back(player);
    } else {
      kept.insert(*waiting);
    }
  }
  // Entries of bodies no longer on the roster go too.
  _awaiting_infection = std::move(kept);
  for (const std::shared_ptr<Player>& player : overdue) {
    // State is checked again for each player, since turning an earlier one can change the others.
    // Anyone already alive or off the survivor team needs no infection.
    if (!_owns_slot(player.get()) || player->alive || player->team != SURVIVOR_TEAM) continue;
    _infect(*player, false);
    _check_population();
    // Turning the last survivor ends the round, and the remaining entries must not be infected
    // after that.
    if (ended || phase != ZombiePhase::ACTIVE) return;
  }
}

}  // namespace tf
