/*
 * Drives a one-round siege as a phase machine that moves from building to active to airstrike,
 * advanced by on_tick against wall-clock deadlines. on_mode_start resets the round, builds the two
 * base volumes and registers a terrain listener. Once building ends, the solid cells of each
 * volume are snapshotted, and the listener then keeps a set of those cells that are currently
 * missing. Ticks compare the two sets to send progress bars and detect a fallen base, while the
 * block and kill hooks pay players separately. The snapshot has to exist before progress, falls or
 * block pay mean anything, so the code that enters the active phase takes it first.
 */
#include "modes/demolition_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_scores.h"
#include "combat/objective_events.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/modes.h"
#include "modes/airstrike.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session/hud_packets.h"
#include "session/scoreboard.h"
#include "session/state_data_builder.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& dem_log() {
  return get_logger("modes.demolition");
}

// The team 1 / team 2 anchors of a server without a world manager.
constexpr std::array<double, 3> DEM_DEFAULT_ANCHOR_TEAM1 = {96.0, 256.0, 58.0};
constexpr std::array<double, 3> DEM_DEFAULT_ANCHOR_TEAM2 = {416.0, 256.0, 58.0};

// Gives null when the team has no record, so callers test the result before using it.
Team* dem_team(TumbleforgeServer& server, int team) {
  auto found = server.teams.find(team);
  return found != server.teams.end() ? found->second.get() : nullptr;
}

// A setting the overlay or the game rule gives (an "off" rule is 0), else the
// overlay alone, else the fallback.
double dem_configured_rule(const ServerConfig& config, std::string_view key, std::string_view rule,
                           double fallback) {
  try {
    const RuleValue value = config.mode_rule(DemolitionMode::MODE_CODE, key, rule);
    // NaN marks an answer that is not a number. It fails the finite test, and the lookup moves on
    // to the overlay and then the fallback.
    const double number = mode_number(value, std::nan(""));
    if (std::isfinite(number)) return number;
  } catch (const std::exception&) {
    // An unknown rule answers nothing; the overlay and the fallback decide.
  }
  return mode_overlay_number(config, DemolitionMode::MODE_CODE, key, fallback);
}

std::string bounds_text(const Bounds& bounds) {
  return fmt::format("({}, {}, {}, {}, {}, {})", bounds.x0, bounds.x1, bounds.y0, bounds.y1, bounds.z0,
                     bounds.z1);
}

}  // namespace

const std::map<std::string, int> DemolitionMode::_KILL_EVENT_AMOUNTS = {
    {"defend", DEM_SCORE_DEFEND},
    {"assault", DEM_SCORE_ASSAULT},
};

// Carries the same keys as _KILL_EVENT_AMOUNTS, because on_player_kill passes both maps along with
// one event name.
const std::map<std::string, int> DemolitionMode::_KILL_EVENT_REASONS = {
    {"defend", DEM_DEFEND_SCORE_REASON},
    {"assault", DEM_ASSAULT_SCORE_REASON},
};

DemolitionMode::DemolitionMode(TumbleforgeServer& owner) : BaseMode(owner, "Demolition") {
  mode_code = std::string(MODE_CODE);
  // Matches the score of 1 that _launch_airstrike gives the surviving team.
  score_limit = 1;
  const ServerConfig& config = server.config;
  const double length =
      dem_configured_rule(config, "build_state_length", "RULE_BUILD_STATE_LENGTH", DEM_DEFAULT_BUILD_TIME);
  // A negative length becomes 0, which makes on_mode_start skip the build phase and open in
  // "active".
  build_state_length = std::isfinite(length) ? std::max(0.0, length) : DEM_DEFAULT_BUILD_TIME;
  time_limit = config.configured_time_limit(MODE_CODE, mode_data::get(MODE_CODE).default_time_limit);
}

DemolitionMode::~DemolitionMode() {
  // The listener's lambda captures this, so it must be gone before the object is.
  _unsubscribe_mutations();
}

// ------------------------------------------------------------------ start and stop

void DemolitionMode::on_mode_start() {
  // Drops the listener of an earlier start first; otherwise a restart would lose its token and
  // leave two listeners running.
  _unsubscribe_mutations();
  BaseMode::on_mode_start();
  for (int team : _PLAYABLE_TEAMS) {
    if (Team* record = dem_team(server, team)) record->reset();
  }
  // Zones come before everything below that reads them: the snapshot, the locks, the minimap
  // packets and the log line.
  _build_base_zones();
  for (int team : _PLAYABLE_TEAMS) {
    objective_cells[team] = {};
    destroyed_cells[team] = {};
    _self_damaged[team] = {};
    _repair_warning_active[team] = false;
  }
  _destroyed_teams.clear();
  _pending_winner.reset();
  _airstrike_at = 0.0;
  _end_at = 0.0;
  _strike_launched = false;
  _destroy_progress.clear();
  _repair_progress.clear();
  // Forces a broadcast on the first active tick unless _send_progress clears the flag sooner.
  _progress_dirty = true;
  const double now = server.clock.wall();
  _build_ends_at = now + build_state_length;
  // The phase is set before any packet goes out, because the zone packets, the locks and the timer
  // all depend on it.
  phase = build_state_length > 0.0 ? "building" : "active";
  _subscribe_mutations();
  _send_base_zones();
  if (phase == "building") {
    _send_current_locks();
  } else {
    // With no build phase, on_tick never makes the building-to-active change, so the snapshot and
    // the first bars are done here.
    _freeze_objective_cells();
    _send_progress();
  }
  _send_phase_timer(now);
  dem_log().info("Demolition started with {:.0f}s build phase and base bounds {{{}: {}, {}: {}}}",
                 build_state_length, TEAM1, bounds_text(base_zones[TEAM1].bounds), TEAM2,
                 bounds_text(base_zones[TEAM2].bounds));
}

// While building, this is the time left to build; afterwards it is what remains of time_limit
// counted from start_time. With a limit of 600 and a clock 45 seconds past start_time it gives
// 555. Without a time limit it gives 0 once building is over, and the result is never negative.
std::optional<double> DemolitionMode::countdown_seconds_remaining(double now) {
  if (phase == "building") return std::max(0.0, _build_ends_at - now);
  if (time_limit <= 0.0) return 0.0;
  return std::max(0.0, time_limit - (now - start_time));
}

void DemolitionMode::_send_phase_timer(double now) {
  // After the build phase a round without a time limit has no countdown to show.
  if (phase != "building" && time_limit <= 0.0) return;
  try {
    scoreboard::send_round_timer(server, countdown_seconds_remaining(now).value_or(0.0), true);
  } catch (const std::exception& error) {
    // A failed timer packet is logged and dropped, so the phase change that asked for it still
    // completes.
    dem_log().debug("demolition phase timer failed: {}", error.what());
  }
}

void DemolitionMode::deactivate() {
  _unsubscribe_mutations();
  // Players are held in their bases during the build phase, so stopping in the middle of it has to
  // let them go.
  if (phase == "building") {
    _release_all_locks();
    phase = "waiting";
  }
  for (int team : _PLAYABLE_TEAMS) {
    // base_zones is empty until the mode has started once, hence the lookup instead of a direct
    // access.
    auto zone = base_zones.find(team);
    if (zone != base_zones.end())
      server.broadcast(minimap_zone_clear_packet(zone->second).generate(), nullptr, true);
  }
  BaseMode::deactivate();
}

// ------------------------------------------------------------------ tick

void DemolitionMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (ended) return;
  const double now = server.clock.wall();
  if (phase == "building") {
    if (now < _build_ends_at) return;
    phase = "active";
    // Taken at the end of building, so blocks added inside an authored volume count as objective
    // and blocks dug out of it do not.
    _freeze_objective_cells();
    _release_all_locks();
    // The zone packet carries a flag for the build phase, so the minimap zones are sent again now
    // that it is over.
    _send_base_zones();
    _send_progress();
    server.broadcast_localised_overlay("DEMOLITION_START", {}, false);
    _send_phase_timer(now);
    return;
  }
  if (phase == "active") {
    // Remembered because _send_progress clears the flag, and the fall branch below needs to know
    // whether the bars already went out.
    const bool broadcast = _progress_dirty;
    if (broadcast) _send_progress();
    std::vector<int> fallen;
    for (int team : _PLAYABLE_TEAMS) {
      if (_fallen(team)) fallen.push_back(team);
    }
    if (fallen.empty()) return;
    // The outcome is fixed here. The airstrike phase no longer calls _fallen, so rebuilding a
    // block after the siren does not save the base. Both teams can be in the list if both fell by
    // the same tick.
    _destroyed_teams = fallen;
    phase = "airstrike";
    // A base found fallen at time 100 is struck on the first tick at or after 105. If that tick
    // comes at exactly 105, the round ends on the first tick at or after 108.
    _airstrike_at = now + DEM_TIME_TO_WAIT_FOR_AIRSTRIKE;
    for (int team : fallen) sound_airstrike_siren(server, base_zones[team].center, true);
    // The bars go out at most once per tick.
    if (!broadcast) _send_progress();
    return;
  }
  if (phase != "airstrike") return;
  if (!_strike_launched) {
    if (now >= _airstrike_at) _launch_airstrike(now);
    return;
  }
  if (now >= _end_at) _finish_round();
}

// An empty snapshot never counts as fallen; without that test 0 >= 0 would end the round at once.
// destroyed_cells holds nothing outside the snapshot, so equal sizes mean every objective cell is
// missing.
bool DemolitionMode::_fallen(int team) const {
  const CellSet& objective = objective_cells.at(team);
  return !objective.empty() && destroyed_cells.at(team).size() >= objective.size();
}

void DemolitionMode::_launch_airstrike(double now) {
  for (int team : _destroyed_teams) {
    try {
      trigger_airstrike(server, base_zones[team].center);
    } catch (const std::exception& error) {
      // The round still ends; a failed strike must not repeat every tick.
      dem_log().error("airstrike on team {} base failed: {}", team, error.what());
    }
  }
  _focus_airstrike(_destroyed_teams);
  // One fallen base gives the win to its enemy. Two fallen bases leave _pending_winner empty,
  // which _finish_round turns into a draw.
  if (_destroyed_teams.size() == 1) {
    const int winner = enemy_team(_destroyed_teams.front());
    if (Team* team = dem_team(server, winner)) {
      team->score = 1;
      server.broadcast_set_score(*team, DEM_DESTROY_SCORE_REASON);
    }
    // Kept apart from the score update, so the winner stands even when that team has no record.
    _pending_winner = winner;
  } else {
    _pending_winner.reset();
  }
  // Set after the strikes, whether or not they failed, so on_tick stops launching and starts
  // waiting for _end_at.
  _strike_launched = true;
  _end_at = now + AIRSTRIKE_IMPACT_DELAY;
}

void DemolitionMode::_finish_round() {
  if (_pending_winner) {
    _end_by_score(*_pending_winner);
    return;
  }
  announce_localised("GAME_DRAWN");
  on_mode_end(std::nullopt);
}

// Turns each team's human players towards a struck base, preferring the enemy's. If only TEAM1
// fell, TEAM2 looks at TEAM1's base, and TEAM1, whose enemy still stands, falls back to the first
// entry, its own base. If both fell, each team looks at the other's.
void DemolitionMode::_focus_airstrike(const std::vector<int>& destroyed) {
  if (destroyed.empty()) return;
  for (int team : _PLAYABLE_TEAMS) {
    const int enemy = enemy_team(team);
    const int target =
        std::find(destroyed.begin(), destroyed.end(), enemy) != destroyed.end() ? enemy : destroyed.front();
    std::vector<hud::HudTarget> recipients;
    for (const auto& [id, player] : server.players) {
      if (player && player->team == team && !player->is_bot) recipients.emplace_back(player.get());
    }
    if (recipients.empty()) continue;
    hud::poi_focus(server, base_zones[target].center, recipients);
  }
}

void DemolitionMode::_end_by_time() {
  if (ended) return;
  // The fraction of objective cells still standing: 200 cells with 50 destroyed gives 0.75. The
  // minimum of 1 avoids dividing by zero and makes an empty snapshot count as a full 1.0.
  auto share = [&](int team) {
    const double total = static_cast<double>(std::max<size_t>(1, objective_cells[team].size()));
    return 1.0 - static_cast<double>(destroyed_cells[team].size()) / total;
  };
  _end_by_standing(share(TEAM1), share(TEAM2));
}

int DemolitionMode::end_message_id(std::optional<int> winner) {
  return winner ? DEMOLITION_END_MESSAGE : TEAM_SCORES_DRAW;
}

void DemolitionMode::configure_state_data(StateDataContent& state) {
  // The team score stays out of the display; the TeamProgress packets show how the round stands.
  state.team1_show_score = false;
  state.team2_show_score = false;
  state.team1_show_max_score = false;
  state.team2_show_max_score = false;
}

// ------------------------------------------------------------------ player hooks

void DemolitionMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  _send_base_zones(&connection);
  // Before the snapshot the objective sets are empty and a bar would read 0 of 1, so none is sent
  // while building.
  if (phase != "building") _send_progress(&connection);
  // The reveal flag bypasses the in_game check, which a connection still joining might not pass.
  _send_player_lock(connection.player, &connection, true);
}

void DemolitionMode::on_player_spawn(Player& player) {
  _send_player_lock(&player, player.connection);
}

void DemolitionMode::on_player_team_change(Player& player, int, int) {
  // The lock is chosen from player.team and not from the arguments, so it fits the new team only
  // if that field is updated before this hook runs.
  _send_player_lock(&player, player.connection);
}

void DemolitionMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  BaseMode::on_player_kill(killer, victim, kill_type);
  // The lines below dereference both pointers, relying on eligible_kill to have accepted them.
  if (ended || phase != "active" || !combat_scores::eligible_kill(killer, victim, kill_type)) return;
  // The killer's own base is the point to defend and the victim's base the point to attack, each
  // with a threat radius of DEM_THREAT_RADIUS.
  const std::vector<BlastVec> defend_points = {base_zones[killer->team].center};
  const std::vector<BlastVec> attack_points = {base_zones[victim->team].center};
  const std::optional<std::string> event = combat_scores::classify_objective_kill(
      *killer, *victim, false, {}, defend_points, attack_points, 0.0, DEM_THREAT_RADIUS);
  combat_scores::award_kill_event(&server, killer, event, _KILL_EVENT_AMOUNTS, _KILL_EVENT_REASONS, this);
}

void DemolitionMode::on_player_leave(Player& player) {
  BaseMode::on_player_leave(player);
  // Ids are reused: a newcomer starts from nothing.
  _destroy_progress.erase(player.id);
  _repair_progress.erase(player.id);
}

void DemolitionMode::on_blocks_destroyed(Player* player, const std::vector<voxel::Cell>& positions, bool) {
  if (ended || phase != "active" || player == nullptr || !playable_team(player->team)) return;
  const int own = player->team;
  const CellSet& own_objective = objective_cells[own];
  const CellSet& enemy_objective = objective_cells[enemy_team(own)];
  int count = 0;
  for (const voxel::Cell& cell : positions) {
    // Damage to the team's own objective is remembered, not paid, so that on_blocks_built can
    // refuse repair pay for it.
    if (own_objective.contains(cell)) _self_damaged[own].insert(cell);
    if (enemy_objective.contains(cell)) ++count;
  }
  if (count == 0) return;
  profile_stats::add(player, DEM_DAMAGE_TOTAL, count);
  _credit_blocks(player, _destroy_progress, count, DEM_SCORE_DESTROY_INTERVAL, DEM_SCORE_DESTROY_SCORE,
                 DEM_DESTROY_SCORE_REASON);
}

// Pays for restoring objective cells of the builder's own team. Every path returns true, whether
// or not the blocks score.
bool DemolitionMode::on_blocks_built(Player* player, const std::vector<voxel::Cell>& positions) {
  const bool scoring_phase =
      phase == "active" || (DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE && phase == "building");
  if (ended || !scoring_phase || player == nullptr || !playable_team(player->team)) return true;
  const int own = player->team;
  const CellSet& own_objective = objective_cells[own];
  CellSet& marks = _self_damaged[own];
  int count = 0;
  for (const voxel::Cell& cell : positions) {
    if (!own_objective.contains(cell)) continue;
    // A team's own demolition earns no repair pay when it is rebuilt.
    if (marks.erase(cell) > 0) continue;
    ++count;
  }
  if (count == 0) return true;
  profile_stats::add(player, DEM_REPAIR_TOTAL, count);
  _credit_blocks(player, _repair_progress, count, DEM_SCORE_REPAIR_INTERVAL, DEM_SCORE_REPAIR_SCORE,
                 DEM_REPAIR_SCORE_REASON);
  return true;
}

// Pays once per full interval and carries the rest over to the player's next call. With an
// interval of 50, a carried 30 and 75 new blocks, the total is 105: two awards are paid and 5 is
// kept. At 25 points each that is 50 points in a single score call.
void DemolitionMode::_credit_blocks(Player* player, std::map<int, int>& progress, int count, int interval,
                                    int points, int reason) {
  // Progress is keyed by player id, so a player who no longer holds the slot must not add to the
  // entry of whoever has it now.
  if (!_owns_slot(player)) return;
  // Keeps the division and remainder below valid for an interval of zero or less.
  const int step = std::max(1, interval);
  const long long total = static_cast<long long>(progress[player->id]) + count;
  const long long awards = total / step;
  progress[player->id] = static_cast<int>(total % step);
  if (awards >= 1 && points > 0) _add_generic_score(*player, static_cast<int>(awards * points), reason);
}

// ------------------------------------------------------------------ volumes and objective blocks

void DemolitionMode::_build_base_zones() {
  WorldManager* world = server.world_manager.get();
  const MapMetadata* metadata = world != nullptr ? &world->map_metadata : nullptr;
  // Authored zones are given in the map source's heights, so the loaded map's vertical shift is
  // passed along when they are converted.
  const int shift = world != nullptr && world->map ? world->map->source_z_shift() : 0;
  bool complete = metadata != nullptr;
  base_zones.clear();
  for (int team : _PLAYABLE_TEAMS) {
    const int index = team == TEAM1 ? 0 : 1;
    const std::vector<MapZone>* authored = metadata != nullptr ? &metadata->team_base_zones(team) : nullptr;
    if (authored != nullptr && !authored->empty()) {
      base_zones[team] = objective_zone_from_map_zone(index, authored->front(), shift);
      _authored_base[team] = true;
      continue;
    }
    complete = false;
    _authored_base[team] = false;
    std::array<double, 3> anchor = team == TEAM1 ? DEM_DEFAULT_ANCHOR_TEAM1 : DEM_DEFAULT_ANCHOR_TEAM2;
    // The spawn search supplies the anchor when there is a world; the constants serve a server
    // without one.
    if (world != nullptr) anchor = world->spawn_search.team_base_anchor(team);
    base_zones[team] =
        objective_zone_around(index, anchor, FALLBACK_RADIUS_XY, FALLBACK_HEIGHT_ABOVE, FALLBACK_DEPTH_BELOW);
  }
  if (!complete) {
    const std::string map_name = world != nullptr ? world->map_name : std::string();
    dem_log().warning("Map {} has no complete Demolition sidecar; using dry team-anchor volumes",
                      escape_control(map_name));
  }
}

// Replaces both snapshots with the cells that are solid now. Without a world they stay empty, so
// _fallen stays false for both teams.
void DemolitionMode::_freeze_objective_cells() {
  const WorldManager* world = server.world_manager.get();
  for (int team : _PLAYABLE_TEAMS) {
    const Bounds& box = base_zones[team].bounds;
    CellSet cells;
    if (world != nullptr && _authored_base[team]) {
      // Bounds are inclusive at both ends, so each axis spans its difference plus one cells.
      for (int x = box.x0; x <= box.x1; ++x)
        for (int y = box.y0; y <= box.y1; ++y)
          for (int z = box.z0; z <= box.z1; ++z)
            if (world->get_solid(x, y, z)) cells.insert({x, y, z});
    } else if (world != nullptr) {
      const std::array<double, 3>& centre = base_zones[team].center;
      // Rounds to the nearest cell; under the default rounding mode a half goes to the even
      // neighbour, so 96.5 becomes 96 and 97.5 becomes 98.
      const int cx = static_cast<int>(std::nearbyint(centre[0]));
      const int cy = static_cast<int>(std::nearbyint(centre[1]));
      // The square is clipped to the box. Around a centre of (96, 256) it covers x 94 to 98 and y
      // 254 to 258, which is 25 columns and so at most 25 objective cells.
      for (int x = std::max(box.x0, cx - FALLBACK_PATCH_HALF_EDGE);
           x <= std::min(box.x1, cx + FALLBACK_PATCH_HALF_EDGE); ++x) {
        for (int y = std::max(box.y0, cy - FALLBACK_PATCH_HALF_EDGE);
             y <= std::min(box.y1, cy + FALLBACK_PATCH_HALF_EDGE); ++y) {
          // Smaller z is higher up, so the first solid cell found is the top of the column, and
          // the break leaves the ones beneath it out.
          for (int z = box.z0; z <= box.z1; ++z) {
            if (!world->get_solid(x, y, z)) continue;
            cells.insert({x, y, z});
            break;
          }
        }
      }
    }
    int minimum = 0;
    if (world != nullptr) {
      const auto& authored_minimum = world->map_metadata.base_min_destruction;
      if (auto found = authored_minimum.find(team); found != authored_minimum.end())
        minimum = std::max(0, found->second);
    }
    // A zone below the authored minimum is only logged; the round is played with the cells that
    // were found.
    if (minimum > 0 && static_cast<int>(cells.size()) < minimum)
      dem_log().warning("Demolition team {} zone contains {} blocks (authored minimum {})", team,
                        cells.size(), minimum);
    objective_cells[team] = std::move(cells);
    // Cleared together with the new snapshot, because the destroyed set must stay a subset of it.
    destroyed_cells[team] = {};
  }
  _progress_dirty = true;
  dem_log().info("Demolition objective snapshot: blue={} green={} blocks", objective_cells[TEAM1].size(),
                 objective_cells[TEAM2].size());
}

// ------------------------------------------------------------------ terrain listener

void DemolitionMode::_subscribe_mutations() {
  WorldManager* world = server.world_manager.get();
  if (world == nullptr) return;
  _mutation_listener_token =
      world->subscribe_mutations([this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
        _on_world_mutation(x, y, z, solid);
      });
  // Remembers which world issued the token, so _unsubscribe_mutations can tell whether it still
  // applies.
  _listened_world = world;
}

void DemolitionMode::_unsubscribe_mutations() {
  // A world that was replaced took its listeners with it.
  if (_mutation_listener_token && _listened_world != nullptr && server.world_manager.get() == _listened_world)
    _listened_world->unsubscribe_mutations(*_mutation_listener_token);
  // Clearing both fields makes a second call do nothing, which matters because start, deactivate
  // and the destructor all call this.
  _mutation_listener_token.reset();
  _listened_world = nullptr;
}

// Keeps destroyed_cells in step with the terrain, whoever or whatever changed it. Changes made
// while building are ignored, since the snapshot has yet to be taken.
void DemolitionMode::_on_world_mutation(int x, int y, int z, bool solid) {
  if (phase != "active" && phase != "airstrike") return;
  const voxel::Cell cell{x, y, z};
  for (int team : _PLAYABLE_TEAMS) {
    if (!objective_cells[team].contains(cell)) continue;
    CellSet& destroyed = destroyed_cells[team];
    // A cell turned solid leaves the destroyed set and one turned empty enters it. A repeated
    // report, such as solid for a cell already standing, changes nothing and so triggers no new
    // broadcast.
    const bool changed = solid ? destroyed.erase(cell) > 0 : destroyed.insert(cell).second;
    if (changed) _progress_dirty = true;
    return;
  }
}

// ------------------------------------------------------------------ packets

protocol::MinimapZone DemolitionMode::_base_zone_packet(int team) const {
  std::array<int, 3> color = {255, 255, 255};
  if (auto found = server.teams.find(team); found != server.teams.end() && found->second)
    color = found->second->color;
  // The last argument depends on the phase, so a packet built while building is out of date once
  // the phase changes.
  return minimap_zone_packet(base_zones.at(team), color, ZONE_ICON_DEMOLITION, TEAM_NEUTRAL, 1.0,
                             phase == "building");
}

void DemolitionMode::_send_base_zones(Connection* connection) {
  for (int team : _PLAYABLE_TEAMS) {
    const std::vector<std::uint8_t> data = _base_zone_packet(team).generate();
    if (connection != nullptr) {
      connection->send(data, true);
    } else {
      server.broadcast(data, nullptr, true);
    }
  }
}

protocol::TeamProgress DemolitionMode::_progress_packet(int team) const {
  protocol::TeamProgress packet;
  packet.team_id = static_cast<std::uint8_t>(team);
  packet.visible = true;
  packet.show_particle = false;
  packet.show_previous = true;
  packet.show_as_percent = false;
  packet.numerator = static_cast<std::int32_t>(destroyed_cells.at(team).size());
  // Keeps the denominator at 1 or more, so an empty snapshot is sent as 0 of 1.
  packet.denominator = static_cast<std::int32_t>(std::max<size_t>(1, objective_cells.at(team).size()));
  packet.percent = 0;
  packet.icon_id = 0;
  return packet;
}

// With a connection it sends that client a copy and changes no state. Without one it broadcasts,
// refreshes the repair warnings and clears the dirty flag.
void DemolitionMode::_send_progress(Connection* connection) {
  for (int team : _PLAYABLE_TEAMS) {
    const std::vector<std::uint8_t> data = _progress_packet(team).generate();
    if (connection != nullptr) {
      connection->send(data, true);
      continue;
    }
    server.broadcast(data, nullptr, true);
    _update_repair_warning(team);
  }
  // A joiner's copy leaves the pending broadcast to everyone else.
  if (connection == nullptr) _progress_dirty = false;
}

// Warns a team when its base drops to the threshold, once per crossing. With 200 cells and 50
// destroyed, 100 * 150 <= 75 * 200 holds and the message goes out; with 49 destroyed it does not.
// Rebuilding above the threshold rearms the warning.
void DemolitionMode::_update_repair_warning(int team) {
  const long long total = static_cast<long long>(std::max<size_t>(1, objective_cells[team].size()));
  const long long remaining = total - static_cast<long long>(destroyed_cells[team].size());
  // remaining / total <= 75 %, in whole numbers.
  const bool low = 100 * remaining <= DEM_REPAIR_WARNING_PERCENT * total;
  if (low && !_repair_warning_active[team]) announce_localised_to_team(team, "REPAIR_BASE");
  _repair_warning_active[team] = low;
}

// ------------------------------------------------------------------ locks

ObjectiveZone DemolitionMode::_world_zone() {
  // Spans x and y from 0 to 511 and z from 0 to 239. Locking a player to this zone replaces a base
  // lock and so serves as the release.
  return ObjectiveZone{WORLD_ZONE_INDEX, Bounds{0, 511, 0, 511, 0, 239}, {255.5, 255.5, 31.5}};
}

bool DemolitionMode::_settled(const Connection* connection) {
  return connection != nullptr && connection->in_game;
}

// Sends the lock that fits the current phase: the player's own base while building, the world zone
// otherwise. Connections not yet in the game are skipped unless reveal is set.
void DemolitionMode::_send_player_lock(Player* player, Connection* connection, bool reveal) {
  if (player == nullptr || connection == nullptr) return;
  if (!reveal && !_settled(connection)) return;
  if (phase == "building") {
    auto zone = base_zones.find(player->team);
    // A player whose team has no base zone gets no lock packet during the build phase.
    if (zone == base_zones.end()) return;
    connection->send(lock_to_zone_packet(zone->second).generate(), true);
    return;
  }
  connection->send(lock_to_zone_packet(_world_zone()).generate(), true);
}

void DemolitionMode::_send_current_locks() {
  for (const auto& [id, player] : server.players) {
    if (player) _send_player_lock(player.get(), player->connection);
  }
}

// Sends the world zone whatever the phase is. deactivate calls this while the phase is still
// "building", when _send_player_lock would send the base lock again.
void DemolitionMode::_release_all_locks() {
  const std::vector<std::uint8_t> data = lock_to_zone_packet(_world_zone()).generate();
  for (const auto& [id, player] : server.players) {
    if (player && _settled(player->connection)) player->connection->send(data, true);
  }
}

DemolitionObjectiveView DemolitionMode::demolition_objective_view() const {
  DemolitionObjectiveView view;
  view.base_zones = base_zones;
  // The view holds pointers to this object's own sets, so it must not outlive the mode. A new
  // snapshot assigns into the same map entries, so an older view sees the new contents.
  for (const auto& [team, cells] : objective_cells) view.objective_cells[team] = &cells;
  for (const auto& [team, cells] : destroyed_cells) view.destroyed_cells[team] = &cells;
  view.authored_base = _authored_base;
  return view;
}

}  // namespace tf
