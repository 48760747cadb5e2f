/*
 * Runs a capture-and-hold match on a line of zones between the two team bases. Starting the mode
 * turns zones from the map, or generated ones, into the territories list, ordered from TEAM1's
 * side to TEAM2's and renumbered from 0. Each capture step compares the occupants of a territory,
 * moves its progress, changes its owner and sends the new state, and the presence payouts and kill
 * scores read the same list between steps. Team scores are recounted from ownership, not
 * accumulated, so they must be refreshed after an owner changes and before the win test.
 * Scheduling uses the wall clock throughout.
 */
#include "modes/territory_control_mode.h"
#include "modes/mode_helpers.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets_hud.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/scoreboard.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& tc_log() {
  return get_logger("modes.tc");
}

constexpr int TC_TEAMS[] = {TEAM1, TEAM2};
// Repeated steps such as 0.005 are not exact in binary, so a hundred of them may stop a hair short
// of 0.5 or 1.0. Within this distance the progress counts as having arrived.
constexpr double PROGRESS_SNAP = 0.000000001;

// Gives null when the team is not registered, so callers test the result before using it.
Team* tc_team(TumbleforgeServer& server, int team) {
  auto found = server.teams.find(team);
  return found != server.teams.end() ? found->second.get() : nullptr;
}

// Pulls a value lying within PROGRESS_SNAP of 0, 0.5 or 1 onto that mark and clamps the rest to
// 0..1. The owner tests in _capture_tick compare against these marks exactly and would otherwise
// fire a step late.
double snap_progress(double progress) {
  for (double mark : {0.0, 0.5, 1.0}) {
    if (std::fabs(progress - mark) <= PROGRESS_SNAP) return mark;
  }
  return std::clamp(progress, 0.0, 1.0);
}

}  // namespace

// Interpolates linearly between the two table rows around the player count. Three players fall
// between (1, 1.0) and (5, 4.0), giving 1.0 + 3.0 * 2 / 4 = 2.5 percent. Zero or fewer give 0, and
// counts above the last row stay at its 9.0. The rows must stay in rising order of count, without
// duplicates, or the search and the division break.
double tc_capture_percent_per_tick(int players) {
  const auto& table = TerritoryControlMode::CAPTURE_RATE_TABLE;
  players = std::max(0, players);
  if (players <= table.front().first) return 0.0;
  for (size_t i = 1; i < table.size(); ++i) {
    const auto [count, rate] = table[i];
    if (count < players) continue;
    const auto [before_count, before_rate] = table[i - 1];
    return before_rate + (rate - before_rate) * (players - before_count) / (count - before_count);
  }
  return table.back().second;
}

std::string territory_name(int index) {
  if (index >= 0 && index < 10) return std::string(1, static_cast<char>('A' + index));
  // Widening before the addition keeps the largest int from overflowing.
  return std::to_string(static_cast<long long>(index) + 1);
}

std::pair<int, double> _wire_capture(const Territory& territory) {
  const double anchor = territory.owner == TEAM1 ? 0.0 : territory.owner == TEAM2 ? 1.0 : 0.5;
  const double delta = territory.progress - anchor;
  const double amount = std::clamp(std::fabs(delta) / 0.5 * 100.0, 0.0, 100.0);
  // At the resting point there is no direction to read from the progress, so the team pushing in
  // the last capture step is reported instead.
  if (amount == 0.0) return {territory.attacker, 0.0};
  return {delta > 0.0 ? TEAM2 : TEAM1, amount};
}

TerritoryControlMode::TerritoryControlMode(TumbleforgeServer& owner)
    : BaseMode(owner, "Territory Control"), resupply(owner, MODE_CODE) {
  mode_code = std::string(MODE_CODE);
  const ServerConfig& config = server.config;
  const ModeData& data = mode_data::get(MODE_CODE);
  // Holds only until on_mode_start replaces it with the number of territories in play.
  score_limit = std::max(1, data.default_score_limit);
  time_limit = std::max(0.0, config.configured_time_limit(MODE_CODE, data.default_time_limit));
  const double bases =
      capture_point_setting(config, MODE_CODE, "max_active_bases", "RULE_TC_MAX_ACTIVE_BASES")
          .value_or(DEFAULT_ACTIVE_BASES);
  // Clamped while still a double, so a huge configured number cannot overflow the conversion to
  // int.
  max_active_bases = static_cast<int>(std::clamp(bases, double{MIN_ACTIVE_BASES}, double{MAX_ACTIVE_BASES}));
  // The lower bound keeps a zero or negative setting from freezing captures or turning them
  // backwards.
  capture_multiplier =
      std::max(MIN_CAPTURE_MULTIPLIER,
               capture_point_setting(config, MODE_CODE, "capture_rate", "RULE_CAPTURE_RATE").value_or(1.0));
}

// ------------------------------------------------------------------ territories

std::pair<std::array<double, 3>, std::array<double, 3>> TerritoryControlMode::_team_anchors() {
  // These two points define the axis along which territories are ordered and generated. Without a
  // world, fixed points at x 64 and 448 on the line y = 256 stand in for them.
  if (WorldManager* world = server.world_manager.get())
    return {world->spawn_search.team_base_anchor(TEAM1), world->spawn_search.team_base_anchor(TEAM2)};
  return {{64.0, 256.0, FALLBACK_GROUND_Z}, {448.0, 256.0, FALLBACK_GROUND_Z}};
}

// Uses at most MAX_TERRITORIES neutral zones from the map and accepts them only if there are at
// least two. Otherwise it lays five zones between the team anchors, and the single authored zone,
// if there was one, is dropped.
std::vector<ObjectiveZone> TerritoryControlMode::_build_zones() {
  WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const int shift = world->map ? world->map->source_z_shift() : 0;
    const std::vector<MapZone>& authored = world->map_metadata.neutral_base_zones;
    std::vector<ObjectiveZone> zones;
    for (size_t i = 0; i < authored.size() && i < MAX_TERRITORIES; ++i)
      zones.push_back(objective_zone_from_map_zone(static_cast<int>(i), authored[i], shift));
    if (zones.size() >= 2) {
      // Sorting comes before _select_active_zones, which picks by position in the list and needs
      // that position to mean distance along the line.
      _sort_along_team_axis(zones);
      return zones;
    }
  }
  const auto [first, second] = _team_anchors();
  std::vector<ObjectiveZone> zones;
  // The fractions rise, so the generated zones are already in line order and need no sort. Between
  // x 64 and 448 they fall at 121.6, 188.8, 256, 323.2 and 390.4.
  for (double fraction : FALLBACK_FRACTIONS) {
    const double x = first[0] + (second[0] - first[0]) * fraction;
    const double y = first[1] + (second[1] - first[1]) * fraction;
    std::array<double, 3> centre{x, y, FALLBACK_GROUND_Z};
    // With a world, the point on the line is only a starting place for the ground search, so the
    // final centre may lie beside it.
    if (world != nullptr) centre = world->spawn_search.dry_ground_anchor(x, y, FALLBACK_ANCHOR_SEARCH);
    zones.push_back(objective_zone_around(static_cast<int>(zones.size()), centre, FALLBACK_RADIUS,
                                          FALLBACK_HEIGHT_ABOVE, FALLBACK_DEPTH_BELOW));
  }
  const std::string map_name = world != nullptr && !world->map_name.empty() ? world->map_name : "<unknown>";
  tc_log().warning("Map {} has no complete TC objective sidecar; using dry corridor bases",
                   escape_control(map_name));
  return zones;
}

// Orders zones by their projection on the vector from TEAM1's anchor to TEAM2's. The dot product
// is not divided by the length, which does not affect the order. Height is ignored.
void TerritoryControlMode::_sort_along_team_axis(std::vector<ObjectiveZone>& zones) {
  const auto [first, second] = _team_anchors();
  const double dx = second[0] - first[0];
  const double dy = second[1] - first[1];
  // With both anchors in the same place there is no direction to project on. The key then falls
  // back to the zone index alone, which also settles ties between equal projections.
  const bool no_axis = std::fabs(dx) + std::fabs(dy) < 0.000001;
  auto key = [&](const ObjectiveZone& zone) {
    const double along = no_axis ? 0.0 : (zone.center[0] - first[0]) * dx + (zone.center[1] - first[1]) * dy;
    return std::make_tuple(along, zone.index);
  };
  std::sort(zones.begin(), zones.end(),
            [&](const ObjectiveZone& a, const ObjectiveZone& b) { return key(a) < key(b); });
}

// Picks evenly spaced zones and keeps both ends of the line. Seven zones with five wanted give
// positions 0, 1.5, 3, 4.5 and 6, which round to 0, 2, 3, 4 and 6. Because there are more zones
// than picks here, the spacing exceeds one and no zone is chosen twice.
std::vector<ObjectiveZone> TerritoryControlMode::_select_active_zones(
    const std::vector<ObjectiveZone>& zones) const {
  const size_t n = zones.size();
  const size_t m = static_cast<size_t>(std::max(1, max_active_bases));
  std::vector<ObjectiveZone> chosen;
  // The second test also protects the division by m - 1 below.
  if (n <= m || m < 2) {
    chosen = zones;
  } else {
    for (size_t i = 0; i < m; ++i) {
      // Halves round to the even position.
      const double at =
          std::nearbyint(static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(m - 1));
      chosen.push_back(zones[static_cast<size_t>(at)]);
    }
  }
  if (chosen.size() > MAX_TERRITORIES) chosen.resize(MAX_TERRITORIES);
  // The index becomes the wire index, the letter and the icon offset, so it has to match the
  // position in the final list, not the one in the map data.
  for (size_t i = 0; i < chosen.size(); ++i) chosen[i].index = static_cast<int>(i);
  return chosen;
}

// Gives the lower half to TEAM1 and the upper half to TEAM2. Of five zones, 0 and 1 go to TEAM1, 3
// and 4 to TEAM2, and 2 keeps the neutral defaults; of four, two go to each side and none is
// neutral. Progress is set along with the owner, because the capture step and the HUD amount rely
// on the two agreeing.
void TerritoryControlMode::_initialise_territories(const std::vector<ObjectiveZone>& zones) {
  territories.clear();
  const int n = static_cast<int>(zones.size());
  for (int i = 0; i < n; ++i) {
    Territory territory;
    territory.zone = zones[static_cast<size_t>(i)];
    if (i < n / 2) {
      territory.owner = TEAM1;
      territory.progress = 0.0;
    } else if (i > (n - 1) / 2) {
      territory.owner = TEAM2;
      territory.progress = 1.0;
    }
    territory.last_non_neutral_owner = territory.owner;
    territories.push_back(std::move(territory));
  }
}

// ------------------------------------------------------------------ start and stop

void TerritoryControlMode::on_mode_start() {
  // The order below matters: territories must exist before the score limit, the announcements and
  // the team scores can be derived from them.
  BaseMode::on_mode_start();
  for (int team : TC_TEAMS) {
    if (Team* record = tc_team(server, team)) record->reset();
  }
  _initialise_territories(_select_active_zones(_build_zones()));
  // Owning every territory is the win condition, so the limit is their number. The lower bound of
  // 1 keeps an empty list from being an instant win at score 0.
  score_limit = std::max(1, static_cast<int>(territories.size()));
  _entry_shout_at.clear();
  resupply.reset();
  const double now = server.clock.wall();
  // The first capture step is due at once, while the first presence payout waits a full interval.
  _next_capture_at = now;
  _next_presence_at = now + SCORE_OCCUPY_INTERVAL;
  for (const Territory& territory : territories) {
    _send_zone(territory);
    _send_state(territory, TC_INITIAL_INFO);
    _send_state(territory, TC_BASE_ACTIVATE);
  }
  _refresh_team_scores();
  broadcast_start_cue();
  tc_log().info("Territory Control started with {} active bases at {:.2f}x capture rate", territories.size(),
                capture_multiplier);
}

void TerritoryControlMode::deactivate() {
  // Sent before the base class shuts down, while the territories still carry their last state.
  for (const Territory& territory : territories) _send_state(territory, TC_BASE_DEACTIVATE);
  BaseMode::deactivate();
}

// ------------------------------------------------------------------ tick

void TerritoryControlMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (ended) return;
  const double now = server.clock.wall();
  if (now >= _next_capture_at) {
    // Lateness is added to the regular half second, so a step due at 10.0 and run at 10.3 covers
    // 0.8 seconds. The next one is timed from now, and whatever exceeds MAX_CAPTURE_STEP is lost.
    const double elapsed = std::max(CAPTURE_TICK_RATE, now - _next_capture_at + CAPTURE_TICK_RATE);
    _next_capture_at = now + CAPTURE_TICK_RATE;
    _capture_tick(std::min(elapsed, MAX_CAPTURE_STEP));
  }
  // The match is tested again because the capture step may just have ended it.
  if (!ended && now >= _next_presence_at) {
    // Unlike captures, payouts keep their original grid and pay for missed intervals. If one was
    // due at 100 and the time is 112, three periods are paid and the next is due at 115. The cap
    // is applied before the conversion to int.
    const double periods = std::max(1.0, std::floor((now - _next_presence_at) / SCORE_OCCUPY_INTERVAL) + 1.0);
    _next_presence_at += periods * SCORE_OCCUPY_INTERVAL;
    _award_presence_scores(static_cast<int>(std::min(periods, 1e5)));
  }
}

// Handles each territory on its own first, then the effects that depend on all of them. Captures
// are remembered with their slot and announced at the end, so that the counts in the messages
// include every change made in the same step.
void TerritoryControlMode::_capture_tick(double elapsed) {
  const double now = server.clock.wall();
  struct Capture {
    size_t territory;
    int owner;
    bool enemy;
  };
  std::vector<Capture> captures;
  bool owner_changed = false;
  for (size_t slot = 0; slot < territories.size(); ++slot) {
    Territory& territory = territories[slot];
    std::map<int, std::vector<std::shared_ptr<Player>>> inside{{TEAM1, {}}, {TEAM2, {}}};
    for (const std::shared_ptr<Player>& player : capture_point_occupants(*this, territory.zone))
      inside[player->team].push_back(player);
    // Must run before any payout or owner change below, since it compares the owner as the
    // entrants found it and stores the occupants that _award_presence_scores pays later.
    _send_presence_transitions(territory, inside, now);

    const int blue = static_cast<int>(inside[TEAM1].size());
    const int green = static_cast<int>(inside[TEAM2].size());
    const bool contested = blue > 0 && green > 0;
    // Sent only when the flag flips, which is why reveal_to has to repeat it for a newcomer.
    if (contested != territory.contested) {
      territory.contested = contested;
      _send_state(territory, contested ? TC_BASE_CONTENDED : TC_BASE_UNCONTENDED);
    }
    if (!contested && playable_team(territory.owner)) {
      for (const std::shared_ptr<Player>& player : inside[territory.owner]) resupply.offer(*player, now);
    }
    // Positive means TEAM2 has the majority and progress rises; negative means TEAM1 and it falls.
    // Mixed presence stops progress whatever the numbers, so three against one moves nothing.
    const int net = contested ? 0 : green - blue;
    territory.attacker = net > 0 ? TEAM2 : net < 0 ? TEAM1 : TEAM_NEUTRAL;
    if (net == 0) continue;

    // The table percentage refers to half the range, the way from an end to neutral. One player at
    // multiplier 1 moves 0.005 per half second: 100 steps, or 50 seconds, to neutralise and as
    // long again to capture.
    const double step = tc_capture_percent_per_tick(std::abs(net)) / 100.0 * 0.5 * capture_multiplier *
                        (elapsed / CAPTURE_TICK_RATE);
    const double before = territory.progress;
    const double after = snap_progress(net > 0 ? before + step : before - step);
    territory.progress = after;
    const int previous_owner = territory.owner;
    // The ends are tested first, so a step large enough to jump across the middle hands the
    // territory straight over without a neutral stage.
    if (after <= 0.0) {
      territory.owner = TEAM1;
    } else if (after >= 1.0) {
      territory.owner = TEAM2;
    } else if (playable_team(previous_owner) && (before - 0.5) * (after - 0.5) <= 0.0) {
      territory.owner = TEAM_NEUTRAL;
      territory.last_non_neutral_owner = previous_owner;
    }
    if (territory.owner != previous_owner) {
      owner_changed = true;
      _send_zone(territory);
      const int gained = territory.owner;
      if (playable_team(gained)) {
        // Compares with the last team that held it. Taking it from the enemy pays SCORE_CONTROL; a
        // territory never held, or one lost to neutral and recovered by the same team, pays
        // SCORE_CLAIM. The remembered owner may be updated only after this.
        const bool enemy =
            playable_team(territory.last_non_neutral_owner) && territory.last_non_neutral_owner != gained;
        captures.push_back({slot, gained, enemy});
        std::vector<std::shared_ptr<Player>> payees = inside[gained];
        std::sort(payees.begin(), payees.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
        for (const std::shared_ptr<Player>& player : payees) {
          if (enemy)
            _award_player(*player, SCORE_CONTROL, TC_CONTROL_SCORE_REASON);
          else
            _award_player(*player, SCORE_CLAIM, TC_CLAIM_SCORE_REASON);
        }
        territory.last_non_neutral_owner = gained;
      }
    }
    // Also sent when progress is already at its end and did not move, as long as one side has the
    // majority.
    _send_state(territory, TC_BASE_CAPTURE_UPDATE);
  }
  if (!owner_changed) return;
  // The scores must be recounted before the win test, which reads them. With the limit equal to
  // the number of territories, at most one team can reach it.
  _refresh_team_scores();
  for (const Capture& capture : captures)
    _announce_capture(territories[capture.territory], capture.owner, capture.enemy);
  for (int team_id : TC_TEAMS) {
    const Team* team = tc_team(server, team_id);
    if (team != nullptr && team->score >= score_limit) {
      _end_by_score(team_id);
      break;
    }
  }
}

// Compares the occupants with those of the previous capture step, tells the players who crossed
// the edge, then stores the new set. A player who leaves and returns between two steps goes
// unnoticed.
void TerritoryControlMode::_send_presence_transitions(
    Territory& territory, const std::map<int, std::vector<std::shared_ptr<Player>>>& now_in, double now) {
  for (int team : TC_TEAMS) {
    const std::vector<std::shared_ptr<Player>>& present = now_in.at(team);
    std::set<int> current;
    std::map<int, std::weak_ptr<Player>> records;
    for (const std::shared_ptr<Player>& player : present) {
      current.insert(player->id);
      records[player->id] = player;
    }
    const std::set<int> previous = territory.occupants[team];
    for (int id : current) {
      if (previous.contains(id)) continue;
      if (auto found = server.players.find(id); found != server.players.end() && found->second)
        _send_state_to_player(*found->second, territory, TC_BASE_ENTERING);
    }
    for (int id : previous) {
      if (current.contains(id)) continue;
      auto found = server.players.find(id);
      if (found == server.players.end() || !found->second) continue;
      // An id can pass to another player between steps. The weak reference shows whether the
      // roster entry is still the one that stood inside, so a newcomer is not told of leaving a
      // place it never entered.
      if (territory.occupant_players[team][id].lock() != found->second) continue;
      _send_state_to_player(*found->second, territory, TC_BASE_LEAVING);
    }
    territory.occupants[team] = current;
    territory.occupant_players[team] = std::move(records);
    // Only a team going from nobody to somebody inside is announced, and not on a territory it
    // owns.
    if (!current.empty() && previous.empty() && territory.owner != team)
      _announce_team_entered(territory, team, present, now);
  }
}

// Names the entrant with the lowest id as leader. Those inside, their teammates elsewhere and the
// enemy each get their own message; players on neither team get none.
void TerritoryControlMode::_announce_team_entered(const Territory& territory, int team,
                                                  const std::vector<std::shared_ptr<Player>>& entrants,
                                                  double now) {
  if (entrants.empty()) return;
  const std::pair<int, int> key{territory.zone.index, team};
  // The cooldown runs per territory and team, so a player stepping in and out cannot repeat the
  // shout within five seconds, while an entry elsewhere is still announced.
  if (auto last = _entry_shout_at.find(key);
      last != _entry_shout_at.end() && now - last->second < ENTER_SHOUT_COOLDOWN)
    return;
  _entry_shout_at[key] = now;
  const Player* leader = entrants.front().get();
  std::set<int> inside;
  for (const std::shared_ptr<Player>& player : entrants) {
    inside.insert(player->id);
    if (player->id < leader->id) leader = player.get();
  }
  const std::string letter = territory_name(territory.zone.index);
  const std::string leader_name = capture_point_player_name(*leader);
  std::vector<std::shared_ptr<Player>> roster;
  for (const auto& [id, player] : server.players) {
    if (player) roster.push_back(player);
  }
  for (const std::shared_ptr<Player>& player : roster) {
    if (player->team == team) {
      if (inside.contains(player->id))
        announce_localised_to_player(*player, "TC_ENTER_BASE_PLAYER", {letter});
      else
        announce_localised_to_player(*player, "TC_ENTER_BASE_TEAMMATES", {letter, leader_name});
    } else if (player->team == enemy_team(team)) {
      announce_localised_to_player(*player, "TC_ENTER_BASE_OPPOSITION", {letter, leader_name});
    }
  }
}

// The capturing team hears how many territories it still lacks and the other team how many it has
// left. With three of five owned by the capturer and one by the enemy, the numbers are 2 of 5 and
// 1 of 5.
void TerritoryControlMode::_announce_capture(const Territory& territory, int capturer, bool was_enemy) {
  const int total = static_cast<int>(territories.size());
  std::map<int, int> owned{{TEAM1, 0}, {TEAM2, 0}};
  for (const Territory& each : territories) {
    if (playable_team(each.owner)) owned[each.owner] += 1;
  }
  const std::string prefix = was_enemy ? "TC_CAPTURED" : "TC_NEUTRALCAPTURED";
  const std::string letter = territory_name(territory.zone.index);
  const int other = enemy_team(capturer);
  announce_localised_to_team(capturer, prefix + "_CAPTURINGTEAM",
                             {letter, std::to_string(total - owned[capturer]), std::to_string(total)});
  announce_localised_to_team(other, prefix + "_LOSINGTEAM",
                             {letter, std::to_string(owned[other]), std::to_string(total)});
  audio::play_team_relative(server, capturer, EVENT_POSITIVE_SOUND_ID, EVENT_NEGATIVE_SOUND_ID);
}

// Returns null if the id has left the roster, now belongs to another player or has changed team
// since the last capture step.
Player* TerritoryControlMode::_occupant(const Territory& territory, int team, int id) const {
  auto records = territory.occupant_players.find(team);
  if (records == territory.occupant_players.end()) return nullptr;
  auto record = records->second.find(id);
  if (record == records->second.end()) return nullptr;
  auto found = server.players.find(id);
  if (found == server.players.end() || !found->second) return nullptr;
  if (record->second.lock() != found->second || found->second->team != team) return nullptr;
  return found->second.get();
}

// Pays whoever stood inside at the last capture step. On contested ground both teams earn
// SCORE_CONTEND_HILL, otherwise only the owner's players earn SCORE_OCCUPY_PERHILL; three periods
// of the latter give 105. An uncontested neutral territory pays nobody.
void TerritoryControlMode::_award_presence_scores(int periods) {
  for (const Territory& territory : territories) {
    auto pay = [&](int team, int points, int reason) {
      auto ids = territory.occupants.find(team);
      if (ids == territory.occupants.end()) return;
      for (int id : ids->second) {
        if (Player* player = _occupant(territory, team, id)) _award_player(*player, periods * points, reason);
      }
    };
    if (territory.contested) {
      for (int team : TC_TEAMS) pay(team, SCORE_CONTEND_HILL, TC_CONTEND_SCORE_REASON);
    } else if (playable_team(territory.owner)) {
      pay(territory.owner, SCORE_OCCUPY_PERHILL, TC_OCCUPY_SCORE_REASON);
    }
  }
}

void TerritoryControlMode::_refresh_team_scores() {
  for (int team_id : TC_TEAMS) {
    Team* team = tc_team(server, team_id);
    if (team == nullptr) continue;
    team->score =
        static_cast<int>(std::count_if(territories.begin(), territories.end(),
                                       [&](const Territory& each) { return each.owner == team_id; }));
    server.broadcast_set_score(*team, TC_CONTROL_SCORE_REASON);
  }
}

// ------------------------------------------------------------------ packets

void TerritoryControlMode::_send_packet(std::span<const std::uint8_t> data, Connection* connection) {
  // A null connection means everyone.
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast(data, nullptr, true);
  }
}

void TerritoryControlMode::_send_zone(const Territory& territory, Connection* connection) {
  std::array<int, 3> color = NEUTRAL_COLOR;
  if (playable_team(territory.owner)) {
    if (const Team* team = tc_team(server, territory.owner)) color = team->color;
  }
  const protocol::MinimapZone packet = minimap_zone_packet(
      territory.zone, color, ZONE_ICON_TERRITORY_A + territory.zone.index, TEAM_NEUTRAL, 1.0, false);
  _send_packet(packet.generate(), connection);
}

void TerritoryControlMode::_send_state(const Territory& territory, int action, Connection* connection) {
  const auto [attacked_by, amount] = _wire_capture(territory);
  protocol::TerritoryBaseState packet;
  packet.base_index = static_cast<std::uint8_t>(territory.zone.index);
  packet.action = static_cast<std::uint8_t>(action);
  packet.controlled_by = static_cast<std::uint8_t>(territory.owner);
  packet.attacked_by = static_cast<std::uint8_t>(attacked_by);
  packet.capture_amount = static_cast<float>(amount);
  _send_packet(packet.generate(), connection);
}

void TerritoryControlMode::_send_state_to_player(Player& player, const Territory& territory, int action) {
  // Without this test a missing connection would reach _send_state as null and turn a private
  // notice into a broadcast.
  if (player.is_bot || player.connection == nullptr || !player.connection->in_game) return;
  _send_state(territory, action, player.connection);
}

// ------------------------------------------------------------------ hooks

void TerritoryControlMode::reveal_to(Connection& connection) {
  // Replays for one connection what on_mode_start sent to all, in the same order.
  BaseMode::reveal_to(connection);
  for (const Territory& territory : territories) {
    _send_zone(territory, &connection);
    _send_state(territory, TC_INITIAL_INFO, &connection);
    _send_state(territory, TC_BASE_ACTIVATE, &connection);
    if (territory.contested) _send_state(territory, TC_BASE_CONTENDED, &connection);
  }
  send_start_cue_to(connection);
}

std::optional<std::string> TerritoryControlMode::start_cue_for(const Player*) {
  return "TC_START";
}

void TerritoryControlMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  BaseMode::on_player_kill(killer, victim, kill_type);
  if (ended || killer == nullptr || victim == nullptr || killer == victim) return;
  if (!playable_team(killer->team) || !playable_team(victim->team) || killer->team == victim->team)
    return;
  // Defending takes precedence: a killer standing on its own territory earns only that reward,
  // wherever the victim stood. Otherwise a victim on enemy or neutral ground pays the smaller
  // assault score.
  if (const Territory* at = _territory_at(killer->position()); at != nullptr && at->owner == killer->team) {
    _award_player(*killer, SCORE_KILL_KILLERINHILL, TC_DEFEND_SCORE_REASON);
    return;
  }
  if (const Territory* at = _territory_at(victim->position()); at != nullptr && at->owner != killer->team)
    _award_player(*killer, SCORE_KILL_VICTIMINHILL, TC_ASSAULT_SCORE_REASON);
}

bool TerritoryControlMode::escape_watch_objective_player(const Player& player) {
  return _territory_at(player.position()) != nullptr;
}

// The pointer refers into the territories vector and is dead once _initialise_territories rebuilds
// it.
Territory* TerritoryControlMode::_territory_at(const std::array<double, 3>& position) {
  for (Territory& territory : territories) {
    if (territory.zone.contains(position)) return &territory;
  }
  return nullptr;
}

void TerritoryControlMode::_award_player(Player& player, int points, int reason) {
  _add_generic_score(player, points, reason);
}

}  // namespace tf
