/*
 * Drives the part of a match that modes share: the clock, generic kill scores and penalties,
 * announcements, and the way from the final result into the next round. on_tick() advances the
 * clock until the match ends by time, and each way of ending leads to on_mode_end(), which sets up
 * an end task. advance_end_sequence() then steps that task through awards, map vote and end
 * screen, to a restart or a voted map change. The flags started, ended, retiring and
 * _end_sequence_running decide what may still run, so every restart has to pass through
 * on_mode_start(). Queued game events reach the virtual hooks through deliver_event().
 */
#include "modes/base_mode.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_services.h"
#include "combat/combat_scores.h"
#include "core/broadcasts.h"
#include "core/mode_event.h"
#include "core/server.h"
#include "entities/entity_services.h"
#include "gamedata/enums.h"
#include "modes/escape_watch_pass.h"
#include "modes/objective_guard.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "player/team.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/hud_packets.h"
#include "session/match_transition.h"
#include "session/scoreboard.h"
#include "world/spawn_selection.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& mode_log() {
  return get_logger("modes");
}

constexpr int PLAYABLE_MODE_TEAMS[] = {TEAM1, TEAM2};

bool on_playable_team(const Player& player) {
  return player.team == TEAM1 || player.team == TEAM2;
}

// Deaths caused by a change of team or class. _generic_scoring_blocked() turns them away, so a
// switch earns no kill score and costs no penalty.
bool transition_kill_type(int kill_type) {
  return kill_type == FORCED_TEAM_CHANGE_KILL || kill_type == TEAM_CHANGE_KILL ||
         kill_type == CLASS_CHANGE_KILL;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A player connection that takes gameplay packets.
Connection* settled_connection(const Player& player) {
  // Null covers both a player without a connection and one whose connection is not in the game
  // yet; callers skip the send in either case.
  Connection* connection = player.connection;
  return connection != nullptr && connection->in_game ? connection : nullptr;
}

// Reads leniently: an absent argument, or one that is not stored as std::int64_t, gives the
// fallback instead of an error.
int int_arg(const ModeEvent& event, size_t index, int fallback = 0) {
  if (index >= event.args.size()) return fallback;
  if (const auto* value = std::get_if<std::int64_t>(&event.args[index])) return static_cast<int>(*value);
  return fallback;
}

bool bool_arg(const ModeEvent& event, size_t index) {
  if (index >= event.args.size()) return false;
  const auto* value = std::get_if<bool>(&event.args[index]);
  return value != nullptr && *value;
}

std::vector<voxel::Cell> cells_arg(const ModeEvent& event, size_t index) {
  if (index >= event.args.size()) return {};
  const auto* cells = std::get_if<std::vector<voxel::Cell>>(&event.args[index]);
  return cells != nullptr ? *cells : std::vector<voxel::Cell>{};
}

}  // namespace

// Shared by the end task and the completion handler of the map change, so the handler can still
// store its outcome after the mode is gone. The result has meaning only once finished is true.
struct BaseMode::VotedMapChange {
  std::string map_name;
  bool finished = false;
  TransitionResult result;
};

namespace {
// The atomic counter gives each mode object a different number, even with constructions on several
// threads. It is raised before it is returned, so the first serial is 1.
std::uint64_t next_mode_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return ++serial;
}
}  // namespace

// The two sets steer apply_generic_death_penalty(): a death without a killer costs points only for
// the first set, and the kill types in the second cost nobody points.
BaseMode::BaseMode(TumbleforgeServer& owner, std::string mode_name)
    : server(owner),
      instance_serial(next_mode_serial()),
      name(std::move(mode_name)),
      SELF_INFLICTED_WORLD_KILL_TYPES{FALL_KILL},
      OBJECTIVE_KILL_TYPES{AIRSTRIKE_KILL, BOMB_KILL} {}

BaseMode::~BaseMode() = default;

// ------------------------------------------------------------------ life cycle

void BaseMode::on_mode_start() {
  // Also runs on the same object for each in-place restart, so whatever a finished match leaves in
  // these flags and timers must be reset here.
  started = true;
  ended = false;
  retiring = false;
  _timeout_music_played = false;
  _end_sequence_running = false;
  start_time = server.clock.wall();
  elapsed_time = 0.0;
  _timeout_events_remaining.reset();
  _countdown_fired.clear();
  // With infinity as the last value, the first countdown pass cannot look like a clock that has
  // gained time.
  _countdown_last_remaining = std::numeric_limits<double>::infinity();
  scoreboard::reset_round_scores(server);
  if (server.map_resources) server.map_resources->rebuild();
  audio::play_gameplay_music(server);
  // The once-per-second refresh is unreliable; a round start must arrive.
  if (time_limit > 0.0) scoreboard::send_round_timer(server, time_limit, true);
}

void BaseMode::on_mode_end(std::optional<int> winner) {
  // Set before the retiring test, so a retiring mode also stops its clock and scoring but opens no
  // vote and starts no end sequence.
  ended = true;
  if (retiring) return;
  // Comes before the sequence because its map_vote stage waits for a pending vote result and then
  // takes the next map from it.
  server.vote_manager->ensure_round_end_map_vote(server.clock.wall());
  _run_end_sequence(winner);
}

void BaseMode::cancel_end_sequence() {
  // A transition started by the end task itself lets its caller finish the
  // step; the task is dropped once the step returns.
  if (_stepping_end_task) {
    // The running step holds a reference to the task, so destroying it here would pull it away
    // mid-step. advance_end_sequence() drops it when it sees this flag.
    _end_task_cancelled = true;
  } else {
    _end_task.reset();
  }
  _end_sequence_running = false;
}

// A retiring mode can no longer end itself or start an end sequence. Without end_round its clock
// keeps ticking; with it, on_tick() stops as well.
void BaseMode::begin_retirement(bool end_round) {
  retiring = true;
  if (end_round) ended = true;
}

void BaseMode::deactivate() {
  retiring = true;
  cancel_end_sequence();
  started = false;
  ended = true;
}

void BaseMode::on_tick(long long) {
  // From here on the elapsed time stands still, and advance_end_sequence() carries the match
  // forward.
  if (ended) return;
  _advance_match_clock(true);
}

void BaseMode::_advance_match_clock(bool open_map_vote) {
  // Taken from the start time on each call rather than summed per tick, so slow ticks lose no
  // time; a step of the wall clock moves the match clock with it.
  elapsed_time = server.clock.wall() - start_time;
  if (escape_watch_enabled) {
    // An error here is only logged, so it cannot keep the clock, the countdown or the end by time
    // from running.
    try {
      escape_watch::tick(server, this);
    } catch (const std::exception& error) {
      mode_log().error("escape watch failed: {}", error.what());
    }
  }
  // A limit of zero or less means an untimed match: no timeout music, no countdown, no map vote
  // opened from here and no end by time.
  if (time_limit <= 0.0) {
    _timeout_events_remaining.reset();
    return;
  }
  const double remaining = time_limit - elapsed_time;
  if (!_timeout_music_played && remaining <= audio::TIMEOUT_MUSIC_SECONDS) {
    // Keeps the music to one start per match; join_music_track() reads the same flag to give late
    // joiners a fitting track.
    _timeout_music_played = true;
    audio::play_timeout_music(server);
  }
  _announce_countdown(remaining);
  // Reached on each tick of the lead window, so ensure_map_vote() is called repeatedly. A caller
  // passing false runs the clock without opening a vote.
  if (open_map_vote && remaining <= MAP_VOTE_LEAD_SECONDS) server.vote_manager->ensure_map_vote(server.clock.wall());
  if (elapsed_time < time_limit) {
    // If the limit is raised after it was reached, the old count is dropped and a new one is taken
    // when the clock runs out again.
    _timeout_events_remaining.reset();
    return;
  }
  // Events queued before the clock ran out are delivered, and scored, first.
  if (!_timeout_events_remaining)
    _timeout_events_remaining = static_cast<long long>(server._mode_events.size());
  // With 3 events queued when time runs out, the count starts at 3 and the match ends once it has
  // fallen to 0. With an empty queue it ends in this same tick. Events queued later do not raise
  // the count.
  if (*_timeout_events_remaining <= 0) _end_by_time();
}

// The order matters: old runtime state and team records are cleared first, on_mode_start() then
// opens the new match, and players respawn last, into state that is already fresh.
void BaseMode::_restart_round() {
  // Releases the scoreboard that _start_end_task() forced open under the same setting.
  if (server.config.end_round_scoreboard) scoreboard::force_show_scores(server, false);
  if (server.bots) server.bots->prepare_for_game_transition();
  server.reset_round_runtime();
  // The client's minimap survives a same-map restart.
  hud::clear_all_billboards(server);
  for (int team_id : PLAYABLE_MODE_TEAMS) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      team->second->reset();
  }
  on_mode_start();
  // Sent after the reset and on_mode_start(), so clients receive the scores the new round opens
  // with.
  for (int team_id : PLAYABLE_MODE_TEAMS) {
    if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second)
      scoreboard::send_team_score(server, *team->second);
  }
  // The copied shared pointers keep the loop valid, and each player in memory, should a respawn
  // change server.players.
  std::vector<std::shared_ptr<Player>> snapshot;
  for (const auto& [id, player] : server.players) snapshot.push_back(player);
  for (const std::shared_ptr<Player>& player : snapshot) {
    if (!player || !on_playable_team(*player) || player->connection == nullptr) continue;
    // Caught per player, so one failed respawn does not keep the others out of the round.
    try {
      server.respawn_player(*player);
    } catch (const std::exception& error) {
      mode_log().debug("restart respawn failed for {}: {}", player->id, error.what());
    }
  }
  if (server.bots) server.bots->reset_after_round_restart();
}

// ------------------------------------------------------------------ hooks

void BaseMode::on_player_join(Player&) {}
void BaseMode::on_player_leave(Player&) {}
void BaseMode::on_player_spawn(Player&) {}

// A mode that overrides this hook, or on_player_death() below, loses the generic score or penalty
// unless it calls the base version or the award method itself.
void BaseMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  award_generic_kill_score(killer, victim, kill_type);
}

void BaseMode::on_player_death(Player* player, Player* killer, int kill_type) {
  apply_generic_death_penalty(player, killer, kill_type);
}

void BaseMode::on_player_team_change(Player&, int, int) {}
void BaseMode::on_blocks_destroyed(Player*, const std::vector<voxel::Cell>&, bool) {}
bool BaseMode::on_blocks_built(Player*, const std::vector<voxel::Cell>&) {
  return false;
}

std::optional<std::array<double, 3>> BaseMode::get_spawn_point(Player& player) {
  // With smart spawns off the mode names no point. With them on, whatever choose_team_spawn()
  // returns is passed on, and only an exception leads to the plain resolver below.
  if (!smart_spawns) return std::nullopt;
  try {
    return choose_team_spawn(server, player);
  } catch (const std::exception& error) {
    mode_log().warning("smart spawn failed; using the plain resolver: {}", error.what());
  }
  if (!server.world_manager || !server.world_manager->map) return std::nullopt;
  return server.world_manager->spawn_search.get_spawn_point(player.team);
}

// Returns whether the name is a known hook, except for on_blocks_built, where the hook's own
// answer is returned. A known hook that needs a player still returns true when the event has none.
// Death and kill hooks can receive null players and must test for them.
bool BaseMode::deliver_event(const ModeEvent& event) {
  const std::string& hook = event.name;
  Player* first = event.player_arg(0);
  Player* second = event.player_arg(1);
  if (hook == "on_player_death") {
    if (first != nullptr) record_spawn_death(server, *first);
    on_player_death(first, second, int_arg(event, 2));
  } else if (hook == "on_player_kill") {
    on_player_kill(first, second, int_arg(event, 2));
  } else if (hook == "on_player_spawn") {
    if (first != nullptr) on_player_spawn(*first);
  } else if (hook == "on_player_join") {
    if (first != nullptr) on_player_join(*first);
  } else if (hook == "on_player_team_change") {
    if (first != nullptr) on_player_team_change(*first, int_arg(event, 1), int_arg(event, 2));
  } else if (hook == "on_blocks_destroyed") {
    on_blocks_destroyed(first, cells_arg(event, 1), bool_arg(event, 2));
  } else if (hook == "on_blocks_built") {
    return on_blocks_built(first, cells_arg(event, 1));
  } else {
    return false;
  }
  return true;
}

void BaseMode::reveal_to(Connection& connection) {
  reveal_round_state_to(connection);
  try {
    escape_watch::reveal_to(server, connection);
  } catch (const std::exception& error) {
    mode_log().debug("escape marker reveal failed: {}", error.what());
  }
}

void BaseMode::reveal_round_state_to(Connection& connection) {
  // A connection that arrives during the end sequence came too late for the broadcast in
  // _start_end_task(), so it gets the forced scoreboard by itself.
  if (!(ended && _end_sequence_running && !retiring) || !server.config.end_round_scoreboard) return;
  try {
    protocol::ForceShowScores packet;
    packet.forced = true;
    connection.send(packet.generate(), true);
  } catch (const std::exception& error) {
    mode_log().debug("round state reveal failed: {}", error.what());
  }
}

std::optional<std::string> BaseMode::join_music_track() {
  // The last minute and the end screen draw from the same set of tracks. In an untimed match the
  // first case cannot arise, as the timeout music never starts.
  const bool end_dwell = ended && _end_sequence_running && !retiring;
  const bool last_minute = started && !ended && _timeout_music_played;
  if (!end_dwell && !last_minute) return std::nullopt;
  return audio::random_track(server, audio::GAME_ENDING_TRACKS);
}

bool BaseMode::objective_presence_eligible(const Player& player) {
  // _owns_slot() also protects the at() below, which would throw for an id that is not in the
  // roster.
  if (!player.alive || !on_playable_team(player) || !_owns_slot(&player)) return false;
  // The roster owns the record; the idle book only notes its pose.
  return presence_eligible(server, *server.players.at(player.id));
}

// Compares the stored object and not just the id, so a player whose slot now belongs to someone
// else no longer counts. The pointer must still refer to a live object, since its id is read.
bool BaseMode::_owns_slot(const Player* player) const {
  if (player == nullptr) return false;
  auto found = server.players.find(player->id);
  return found != server.players.end() && found->second.get() == player;
}

std::optional<ClassSelection> BaseMode::prepare_join_selection(int, const ClassSelection&) {
  return std::nullopt;
}

std::optional<ClassSelection> BaseMode::prepare_bot_selection(int, const ClassSelection&, int) {
  return std::nullopt;
}

// ------------------------------------------------------------------ generic scoring

bool BaseMode::_generic_scoring_blocked(std::initializer_list<const Player*> players, int kill_type) const {
  // True means no generic award and no penalty. Testing ended here keeps deaths delivered after
  // the final result from changing the scores.
  if (ended || !generic_scoring_enabled) return true;
  if (server.config.ugc_runtime || server.config.tutorial_runtime) return true;
  const std::string configured = lower_ascii(server.config.game_mode());
  if (configured == "tut" || configured == "ugc" || configured == "tutorial") return true;
  if (transition_kill_type(kill_type)) return true;
  // A single null player, or one outside both teams, blocks the whole event for everyone in it.
  return std::any_of(players.begin(), players.end(),
                     [](const Player* player) { return player == nullptr || !on_playable_team(*player); });
}

// Takes negative amounts too, which is how penalties are charged. For a player who has lost the
// slot it does nothing and reports nothing, so callers that return a total check ownership
// themselves.
void BaseMode::_add_generic_score(Player& player, int amount, int reason) {
  if (!_owns_slot(&player)) return;
  player.add_score(amount);
  scoreboard::send_player_score(server, player, reason);
}

// Returns the points paid to the killer, not those given to helping teammates. A headshot that is
// also a revenge pays the special score and one bonus, each sent with its own reason.
int BaseMode::award_generic_kill_score(Player* killer, Player* victim, int kill_type) {
  if (killer == nullptr || victim == nullptr || killer == victim) return 0;
  if (_generic_scoring_blocked({killer, victim}, kill_type) || killer->team == victim->team) return 0;
  int paid = 0;
  auto pay = [&](int amount, int reason) {
    // Checked before each payment so that paid counts only points that were really added.
    if (!_owns_slot(killer)) return;
    _add_generic_score(*killer, amount, reason);
    paid += amount;
  };
  if (kill_type == HEADSHOT_KILL) {
    pay(GENERIC_SPECIAL_KILL_SCORE, KILL_SCORE_HEADSHOT_REASON);
  } else if (kill_type == MELEE_KILL) {
    pay(GENERIC_SPECIAL_KILL_SCORE, KILL_SCORE_MELEE_REASON);
  } else {
    pay(GENERIC_KILL_SCORE, KILL_SCORE_REASON);
  }
  bool revenge = false;
  bool payback = false;
  // The pair is copied and then erased, so a bonus recorded against this victim pays once. Revenge
  // and payback can both pay on the same kill.
  if (auto bonus = killer->kill_bonuses.find(victim->id); bonus != killer->kill_bonuses.end()) {
    std::tie(revenge, payback) = bonus->second;
    killer->kill_bonuses.erase(bonus);
  }
  if (revenge) pay(GENERIC_BONUS_SCORE, KILL_SCORE_REVENGE_REASON);
  if (payback) pay(GENERIC_BONUS_SCORE, KILL_SCORE_PAYBACK_REASON);
  if (GENERIC_TEAMPLAY_AWARDS) paid += _award_teamplay_kill_events(*killer, *victim);
  return paid;
}

int BaseMode::_award_teamplay_kill_events(Player& killer, Player& victim) {
  int paid = 0;
  if (!_owns_slot(&killer)) return 0;
  if (victim.died_reloading) {
    _add_generic_score(killer, GENERIC_BONUS_SCORE, KILL_SCORE_RELOAD_REASON);
    paid += GENERIC_BONUS_SCORE;
  }
  const double now = server.clock.monotonic();
  std::vector<Player*> distracting;
  for (const auto& [id, player] : server.players) {
    if (!player || player.get() == &killer || player.get() == &victim) continue;
    if (!player->alive || player->team != killer.team) continue;
    auto hit = player->damage_contributions.find(victim.id);
    // A teammate counts as distracting when his own damage record has a recent entry for the
    // victim. The pointer is compared as well, because the id alone could by now belong to another
    // player.
    if (hit == player->damage_contributions.end() || hit->second.player.lock().get() != &victim) continue;
    // An entry exactly as old as the window still counts.
    if (now - hit->second.touched > TEAMPLAY_WINDOW_SECONDS) continue;
    distracting.push_back(player.get());
  }
  if (distracting.empty()) return paid;
  // The killer gets one defend bonus however many teammates qualify, while each teammate gets a
  // distraction bonus. With a reloading victim and three such teammates, the function returns two
  // bonuses, and the teammates' three are left out.
  _add_generic_score(killer, GENERIC_BONUS_SCORE, KILL_SCORE_DEFEND_REASON);
  combat_scores::round_stats(killer).increment(MOST_DEFENDS);
  paid += GENERIC_BONUS_SCORE;
  for (Player* mate : distracting) {
    _add_generic_score(*mate, GENERIC_BONUS_SCORE, KILL_SCORE_DISTRACT_REASON);
    combat_scores::round_stats(*mate).increment(MOST_DISTRACTIONS);
  }
  return paid;
}

int BaseMode::apply_generic_death_penalty(Player* player, Player* killer, int kill_type) {
  if (player == nullptr) return 0;
  // The exemption covers one death and is used up before the other tests, so even a death that
  // would have cost nothing spends it.
  if (player->death_penalty_exempt) {
    player->death_penalty_exempt = false;
    return 0;
  }
  if (OBJECTIVE_KILL_TYPES.contains(kill_type)) return 0;
  const bool self_inflicted = SELF_INFLICTED_WORLD_KILL_TYPES.contains(kill_type);
  // Without a killer, a fall goes on to the penalty, while a kill type outside the set costs
  // nothing.
  if (killer == nullptr && !self_inflicted) return 0;
  // Killing oneself and falling without a killer are charged alike. If another player is named as
  // killer, even a fall goes to the team-kill test below, which charges the killer and not the
  // dead player.
  if (killer == nullptr || killer == player) {
    if (_generic_scoring_blocked({player}, kill_type) || !_owns_slot(player)) return 0;
    _add_generic_score(*player, GENERIC_PENALTY, SUICIDE_SCORE_REASON);
    return GENERIC_PENALTY;
  }
  if (_generic_scoring_blocked({player, killer}, kill_type) || killer->team != player->team) return 0;
  // Tested here because _add_generic_score() would skip the charge silently while this function
  // still reported it.
  if (!_owns_slot(killer)) return 0;
  _add_generic_score(*killer, GENERIC_PENALTY, KILL_SCORE_TEAMKILL_REASON);
  return GENERIC_PENALTY;
}

bool BaseMode::award_objective_event(Player* player, int amount, int reason, std::optional<int> award) {
  // Objective points take this route instead of _add_generic_score(), so the generic scoring block
  // above is not applied here.
  return combat_scores::award_score_event(&server, player, amount, reason, award, this);
}

// ------------------------------------------------------------------ announcements

void BaseMode::broadcast_localised_message(std::string_view string_id,
                                           const std::vector<std::string>& parameters,
                                           bool localise_parameters, bool override_previous) {
  server.broadcast(build_localised_overlay(string_id, parameters, localise_parameters, override_previous));
}

void BaseMode::announce_localised(std::string_view string_id, const std::vector<std::string>& parameters,
                                  bool localise_parameters, bool override_previous) {
  // A message that cannot be built is logged and dropped. Otherwise the exception would leave
  // _end_by_score() or _end_by_standing() before on_mode_end(), and the match would not end.
  try {
    broadcast_localised_message(string_id, parameters, localise_parameters, override_previous);
  } catch (const std::invalid_argument&) {
    mode_log().debug("announcement {} skipped", string_id);
  }
}

void BaseMode::announce_localised_to_team(int team, std::string_view string_id,
                                          const std::vector<std::string>& parameters, const Player* exclude,
                                          bool localise_parameters, bool override_previous) {
  std::vector<std::uint8_t> data;
  try {
    // Built once, before the loop, so each receiver gets the same bytes and a bad message fails
    // before anyone has been sent it.
    data = build_localised_overlay(string_id, parameters, localise_parameters, override_previous);
  } catch (const std::invalid_argument&) {
    mode_log().debug("announcement {} skipped", string_id);
    return;
  }
  for (const auto& [id, player] : server.players) {
    if (!player || player->team != team) continue;
    if (exclude != nullptr && player->id == exclude->id) continue;
    if (Connection* connection = settled_connection(*player)) connection->send(data, true);
  }
}

void BaseMode::announce_localised_to_player(Player& player, std::string_view string_id,
                                            const std::vector<std::string>& parameters,
                                            bool localise_parameters, bool override_previous) {
  Connection* connection = settled_connection(player);
  if (connection == nullptr) return;
  try {
    send_localised_message_to(*connection, string_id, parameters, localise_parameters, override_previous);
  } catch (const std::invalid_argument&) {
    mode_log().debug("announcement {} skipped", string_id);
  }
}

void BaseMode::send_localised_message_to(Connection& connection, std::string_view string_id,
                                         const std::vector<std::string>& parameters, bool localise_parameters,
                                         bool override_previous) {
  connection.send(build_localised_overlay(string_id, parameters, localise_parameters, override_previous),
                  true);
}

void BaseMode::broadcast_message(std::string_view message) {
  server.broadcast(build_overlay_message(message));
}

// The base has no cue; a mode that overrides this must accept a null player, since
// send_start_cue_to() passes one on when the connection has none.
std::optional<std::string> BaseMode::start_cue_for(const Player*) {
  return std::nullopt;
}

bool BaseMode::send_start_cue_to(Connection& connection, const Player* player) {
  if (player == nullptr) player = connection.player;
  const std::optional<std::string> cue = start_cue_for(player);
  if (!cue) return false;
  try {
    send_localised_message_to(connection, *cue, {}, false, true);
  } catch (const std::exception&) {
    mode_log().debug("{} skipped", *cue);
    return false;
  }
  return true;
}

void BaseMode::broadcast_start_cue() {
  std::vector<std::shared_ptr<Player>> snapshot;
  for (const auto& [id, player] : server.players) snapshot.push_back(player);
  for (const std::shared_ptr<Player>& player : snapshot) {
    if (!player || player->is_bot) continue;
    if (Connection* connection = settled_connection(*player)) send_start_cue_to(*connection, player.get());
  }
}

// ------------------------------------------------------------------ countdown and ends

void BaseMode::_announce_countdown(double remaining) {
  // A rise of more than one second means the match has gained time, so the cues are armed again:
  // going from 20 to 80 seconds left lets the later cues fire a second time. Smaller rises are
  // ignored as jitter.
  if (remaining > _countdown_last_remaining + 1.0) _countdown_fired.clear();
  _countdown_last_remaining = remaining;
  for (const CountdownCue& cue : COUNTDOWN_CUES) {
    if (_countdown_fired.contains(cue.threshold) || cue.threshold < remaining) continue;
    // Marked before the grace test, so a cue whose moment was jumped over is dropped for good and
    // not announced late.
    _countdown_fired.insert(cue.threshold);
    if (remaining <= cue.threshold - COUNTDOWN_CUE_GRACE_SECONDS) continue;
    std::vector<std::string> parameters;
    if (!cue.parameter.empty()) parameters.emplace_back(cue.parameter);
    announce_localised(cue.string_id, parameters, false, true);
  }
  // Shares the fired set with the cues above, so a second that already had its cue is not
  // announced again as a number.
  for (int second = FINAL_COUNTDOWN_FROM; second >= 1; --second) {
    const double threshold = second;
    if (_countdown_fired.contains(threshold) || threshold < remaining) continue;
    _countdown_fired.insert(threshold);
    // Only the current second is spoken. If the first pass comes at 7.4 seconds left, 10 and 9 are
    // marked and skipped, 8 is announced because 7.4 is above 7, and 7 waits for its turn.
    if (remaining <= threshold - 1.0) continue;
    announce_localised("COUNTDOWN_FROM_TEN", {std::to_string(second)}, false, true);
  }
}

std::string BaseMode::team_name(int team_id) const {
  auto team = server.teams.find(team_id);
  if (team == server.teams.end() || !team->second) return std::to_string(team_id);
  return team->second->name;
}

void BaseMode::_end_by_score(int winner) {
  // Several scores in one tick can reach the goal; this test lets only the first of them announce
  // and end the match.
  if (ended || retiring) return;
  announce_localised("TEAM_DEFEAT", {team_name(winner)}, true);
  on_mode_end(winner);
}

int BaseMode::_team_score(int team_id) const {
  auto team = server.teams.find(team_id);
  return team != server.teams.end() && team->second ? team->second->score : 0;
}

void BaseMode::_end_by_time() {
  if (ended || retiring) return;
  _end_by_standing(_team_score(TEAM1), _team_score(TEAM2));
}

// Does not test ended or retiring, so callers must do so first, as _end_by_time() does. Only
// exactly equal standings are a draw.
void BaseMode::_end_by_standing(double first, double second) {
  if (first == second) {
    announce_localised("GAME_DRAWN");
    on_mode_end(std::nullopt);
    return;
  }
  const int winner = first > second ? TEAM1 : TEAM2;
  announce_localised("TEAM_DEFEAT", {team_name(winner)}, true);
  on_mode_end(winner);
}

int BaseMode::end_message_id(std::optional<int> winner) {
  if (!winner) return TEAM_SCORES_DRAW;
  const int first = _team_score(TEAM1);
  const int second = _team_score(TEAM2);
  const std::optional<int> leader = first > second   ? std::optional<int>(TEAM1)
                                    : second > first ? std::optional<int>(TEAM2)
                                                     : std::nullopt;
  // With scores of 3 to 5 and TEAM1 as winner, the leader is TEAM2, so the message that names
  // TEAM1 is used. A tied score with a winner goes the same way, since there is no leader.
  if (leader == winner) return TEAM_SCORES_MESSAGE;
  // A forced ending names the real winner rather than the score leader.
  if (*winner == TEAM1) return VIP_TEAM1_WIN_MESSAGE;
  if (*winner == TEAM2) return VIP_TEAM2_WIN_MESSAGE;
  return TEAM_SCORES_MESSAGE;
}

double BaseMode::_end_screen_seconds() const {
  const double configured = server.config.end_screen_seconds;
  // Needs its own test because std::clamp hands NaN back, and a wait built on NaN would count as
  // over at once. Infinite and negative values are handled by the clamp.
  if (std::isnan(configured)) return SCORES_SCREEN_SECONDS;
  return std::clamp(configured, 0.0, END_SCREEN_SECONDS_MAX);
}

void BaseMode::_run_end_sequence(std::optional<int> winner) {
  // A second on_mode_end() during the sequence does not start it again, and a stopping server
  // starts none.
  if (_end_sequence_running || server._stopping) return;
  _end_sequence_running = true;
  _start_end_task(winner);
}

void BaseMode::_start_end_task(std::optional<int> winner) {
  try {
    audio::play_ending_music(server);
    if (server.config.end_round_scoreboard) scoreboard::force_show_scores(server, true);
    if (server.bots) server.bots->on_match_phase("end");
  } catch (const std::exception& error) {
    mode_log().error("end sequence failed\n{}", error.what());
    // Cleared here as well as on a restart, because recovery may return early; a flag left set
    // would block the next end sequence.
    _end_sequence_running = false;
    _recover_failed_end_sequence();
    return;
  }
  EndTask task;
  task.winner = winner;
  // Measured on the monotonic clock, so a change of the wall clock neither shortens nor stretches
  // the wait.
  task.wake_at = server.clock.monotonic() + TIME_AFTER_WIN_BEFORE_SCORES;
  _end_task = task;
}

void BaseMode::advance_end_sequence() {
  // The last test stops a step that leads back into this function from running the same task
  // twice.
  if (!_end_task || _end_task->stage == EndTask::Stage::done || _stepping_end_task) return;
  _stepping_end_task = true;
  std::optional<std::string> failure;
  try {
    // Steps whose wait is already over run in the same tick.
    while (!_end_task_cancelled && _end_task->stage != EndTask::Stage::done && _step_end_task(*_end_task)) {
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  _stepping_end_task = false;
  // Handled after an exception as well, so a cancelled task is dropped however its last step
  // ended.
  if (_end_task_cancelled) {
    _end_task_cancelled = false;
    _end_task.reset();
  }
  if (!failure) return;
  mode_log().error("end sequence failed\n{}", *failure);
  // Keeps the failed step from being tried again on the next tick; the task may already be gone if
  // it was cancelled.
  if (_end_task) _end_task->stage = EndTask::Stage::done;
  _end_sequence_running = false;
  _recover_failed_end_sequence();
}

// Returns true when the next stage can be tried at once, and false when the task must wait for a
// later tick or has finished.
bool BaseMode::_step_end_task(EndTask& task) {
  const double now = server.clock.monotonic();
  switch (task.stage) {
    case EndTask::Stage::awards:
      if (now < task.wake_at) return false;
      scoreboard::broadcast_game_stats(server, task.winner);
      task.stage = EndTask::Stage::map_vote;
      return true;
    case EndTask::Stage::map_vote: {
      if (server.vote_manager->map_result_pending()) return false;
      std::optional<std::string> next_map = server.vote_manager->consume_next_map();
      // A vote for the map already being played, compared without regard to case, counts as no
      // change and takes the dwell and restart path.
      if (next_map && lower_ascii(*next_map) == lower_ascii(server.config.map_name())) next_map.reset();
      if (next_map && _start_voted_map_change(task, *next_map)) {
        task.stage = EndTask::Stage::voted_map;
        return false;
      }
      // Also reached when a voted change could not be started, so the end screen is shown before
      // the current map restarts.
      task.wake_at = now + _end_screen_seconds();
      task.stage = EndTask::Stage::dwell;
      return true;
    }
    case EndTask::Stage::voted_map: {
      if (!task.voted_map_change || !task.voted_map_change->finished) return false;
      const TransitionResult result = task.voted_map_change->result;
      // Set before any restart, so the task stays finished whatever the restart does.
      task.stage = EndTask::Stage::done;
      // When the change succeeded or needs a reconnect, the old round must not be restarted on top
      // of it.
      if (result.ok || result.reconnect_required) return false;
      mode_log().warning("voted map {} failed preflight; restarting current map: {}",
                         escape_control(task.voted_map_change->map_name), escape_control(result.message));
      _restart_after_end_screen();
      return false;
    }
    case EndTask::Stage::dwell:
      if (now < task.wake_at) return false;
      task.stage = EndTask::Stage::done;
      _restart_after_end_screen();
      return false;
    case EndTask::Stage::done:
      return false;
  }
  return false;
}

bool BaseMode::_start_voted_map_change(EndTask& task, const std::string& map_name) {
  asio::io_context* io = server.io_context();
  // A false answer sends the task on to the dwell stage, so the match still goes on without a map
  // change.
  if (!server.match_transition || io == nullptr) {
    mode_log().info("next map {} is not available for a rollover; restarting current map",
                    escape_control(map_name));
    return false;
  }
  auto change = std::make_shared<VotedMapChange>();
  change->map_name = map_name;
  task.voted_map_change = change;
  std::optional<int> headline;
  // Worked out now, while the team scores are still those of the finished match; it stays empty
  // when the setting is off.
  if (server.config.end_round_headline) headline = end_message_id(task.winner);
  // The change outlives this mode when it succeeds: only the shared record is touched afterwards.
  asio::co_spawn(
      *io, server.match_transition->change_map_after_end_screen(map_name, _end_screen_seconds(), headline),
      [change](std::exception_ptr error, TransitionResult result) {
        // An exception becomes a result with ok false, which makes the voted_map stage restart the
        // current map.
        change->finished = true;
        change->result =
            error ? TransitionResult{false, std::string(ROLLOVER_FAILED_MESSAGE), false} : std::move(result);
      });
  return true;
}

void BaseMode::_restart_after_end_screen() {
  if (!server.match_transition) {
    _restart_round();
    return;
  }
  const TransitionResult result = server.match_transition->restart_round();
  // The exception is caught in advance_end_sequence(), which then tries the in-place restart as a
  // fallback.
  if (!result.ok) throw std::runtime_error(result.message);
}

void BaseMode::_recover_failed_end_sequence() {
  // Does nothing if another mode has taken over or a restart has already cleared ended, as a
  // second restart would wipe a running round.
  if (server._stopping || server.mode.get() != this || !ended) return;
  // A transition in progress owns the round; it restarts or replaces this mode itself.
  if (server.match_transition && server.match_transition->_transition_busy()) return;
  try {
    _restart_round();
  } catch (const std::exception& error) {
    mode_log().error("fallback in-place restart failed\n{}", error.what());
    if (!server.config.end_round_scoreboard) return;
    try {
      // With no new round coming, this at least frees clients from the forced scoreboard.
      scoreboard::force_show_scores(server, false);
    } catch (const std::exception& release_error) {
      mode_log().debug("failed to release forced scoreboard: {}", release_error.what());
    }
  }
}

void BaseMode::_recover_failed_round_restart(std::optional<int> winner) {
  // Meant for a match still in progress, unlike _recover_failed_end_sequence(), which requires
  // ended.
  if (server._stopping || server.mode.get() != this || ended || retiring) return;
  try {
    _restart_round();
    return;
  } catch (const std::exception& error) {
    mode_log().error("fallback in-place restart after failed sub-round failed\n{}", error.what());
  }
  // Tested again because the restart may have changed the mode before it threw. Ending the match
  // is the last resort, and it leads to the normal end sequence.
  if (server.mode.get() != this || retiring) return;
  try {
    on_mode_end(winner);
  } catch (const std::exception& error) {
    mode_log().error("failed to end the match after a failed sub-round\n{}", error.what());
  }
}

}  // namespace tf
