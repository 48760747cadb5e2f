#include "modes/multi_hill_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/airstrike.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/scoreboard.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& mh_log() {
  return get_logger("modes.multihill");
}

constexpr int MH_TEAMS[] = {TEAM1, TEAM2};

bool mh_playable(const Player& player) {
  return player.team == TEAM1 || player.team == TEAM2;
}

Team* mh_team(TumbleforgeServer& server, int team) {
  auto found = server.teams.find(team);
  return found != server.teams.end() ? found->second.get() : nullptr;
}

}  // namespace

MultiHillMode::MultiHillMode(TumbleforgeServer& owner)
    : BaseMode(owner, "Multi-Hill"), resupply(owner, MODE_CODE) {
  mode_code = std::string(MODE_CODE);
  const ServerConfig& config = server.config;
  const ModeData& data = mode_data::get(MODE_CODE);
  score_limit = data.default_score_limit;
  if (const ConfigValue* value = config.mode_setting(MODE_CODE, "score_limit");
      value != nullptr && value->is_number() && std::isfinite(value->as_number()))
    score_limit = static_cast<int>(std::clamp(value->as_number(), -1e9, 1e9));
  score_limit = std::max(1, score_limit);
  time_limit = config.configured_time_limit(MODE_CODE, data.default_time_limit);
  const double active =
      capture_point_setting(config, MODE_CODE, "max_active_bases", "RULE_MULTIHILL_MAX_ACTIVE_BASES")
          .value_or(DEFAULT_MAX_ACTIVE_BASES);
  max_active_bases = static_cast<int>(std::clamp(active, 1.0, 1e6));
  base_active_time =
      std::max(1.0, capture_point_setting(config, MODE_CODE, "base_active_time", "RULE_BASE_ACTIVE_TIME")
                        .value_or(DEFAULT_BASE_ACTIVE_TIME));
}

// ------------------------------------------------------------------ start and stop

void MultiHillMode::on_mode_start() {
  BaseMode::on_mode_start();
  for (int team : MH_TEAMS) {
    if (Team* record = mh_team(server, team)) record->reset();
  }
  _clear_active_zones();
  _build_zones();
  active_zones.clear();
  zone_owner.clear();
  zone_contested.clear();
  for (const ObjectiveZone& zone : zones) {
    zone_owner[zone.index] = std::nullopt;
    zone_contested[zone.index] = false;
  }
  zone_occupants.clear();
  _first_paid.clear();
  _contested_shout_at.clear();
  resupply.reset();
  phase = Phase::waiting;
  _rotation_cursor = 0;
  const double now = server.clock.wall();
  _last_score_at = now;
  _activate_next(now);
  broadcast_start_cue();
  mh_log().info("Multi-Hill started with {} zones ({} active, {:.0f}s rotation)", zones.size(),
                std::min<size_t>(zones.size(), static_cast<size_t>(max_active_bases)), base_active_time);
}

void MultiHillMode::deactivate() {
  _clear_active_zones();
  BaseMode::deactivate();
}

void MultiHillMode::_build_zones() {
  zones.clear();
  WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const int shift = world->map ? world->map->source_z_shift() : 0;
    const std::vector<MapZone>& authored = world->map_metadata.neutral_base_zones;
    std::vector<ObjectiveZone> built;
    for (size_t i = 0; i < authored.size() && i < MAX_AUTHORED_HILLS; ++i)
      built.push_back(objective_zone_from_map_zone(static_cast<int>(i), authored[i], shift));
    // A single authored hill is no rotation: the line between the bases takes over.
    if (built.size() >= 2) {
      zones = std::move(built);
      return;
    }
  }
  std::array<double, 3> first{64.0, 256.0, FALLBACK_GROUND_Z};
  std::array<double, 3> second{448.0, 256.0, FALLBACK_GROUND_Z};
  if (world != nullptr) {
    first = world->spawn_search.team_base_anchor(TEAM1);
    second = world->spawn_search.team_base_anchor(TEAM2);
  }
  const double dx = second[0] - first[0];
  const double dy = second[1] - first[1];
  const double distance = std::max(1.0, std::hypot(dx, dy));
  const double px = -dy / distance;
  const double py = dx / distance;
  const double lateral = std::min(80.0, 0.2 * distance);
  const double mid_x = first[0] + 0.5 * dx;
  const double mid_y = first[1] + 0.5 * dy;
  const std::array<std::array<double, 2>, 5> candidates = {{
      {first[0] + 0.35 * dx, first[1] + 0.35 * dy},
      {mid_x, mid_y},
      {first[0] + 0.65 * dx, first[1] + 0.65 * dy},
      {mid_x + lateral * px, mid_y + lateral * py},
      {mid_x - lateral * px, mid_y - lateral * py},
  }};
  std::set<std::pair<int, int>> taken;
  for (const auto& [x, y] : candidates) {
    std::array<double, 3> centre{x, y, FALLBACK_GROUND_Z};
    if (world != nullptr) centre = world->spawn_search.dry_ground_anchor(x, y, FALLBACK_ANCHOR_SEARCH);
    if (!taken.emplace(static_cast<int>(centre[0]), static_cast<int>(centre[1])).second) continue;
    zones.push_back(objective_zone_around(static_cast<int>(zones.size()), centre, FALLBACK_RADIUS,
                                          FALLBACK_HEIGHT_ABOVE, FALLBACK_DEPTH_BELOW));
  }
  if (zones.size() < 2) {
    zones = {objective_zone_around(0, first, FALLBACK_RADIUS),
             objective_zone_around(1, second, FALLBACK_RADIUS)};
  }
  const std::string map_name = world != nullptr && !world->map_name.empty() ? world->map_name : "<unknown>";
  mh_log().warning("Map {} has no complete Multi-Hill sidecar; using {} dry fallback zones",
                   escape_control(map_name), zones.size());
}

// ------------------------------------------------------------------ rotation

void MultiHillMode::_activate_next(double now) {
  if (zones.empty()) return;
  const size_t count = std::min(zones.size(), static_cast<size_t>(std::max(1, max_active_bases)));
  active_zones.clear();
  zone_occupants.clear();
  for (size_t i = 0; i < count; ++i)
    active_zones.push_back(static_cast<int>((_rotation_cursor + i) % zones.size()));
  _rotation_cursor = (_rotation_cursor + count) % zones.size();
  for (int index : active_zones) {
    _first_paid.erase(index);
    zone_owner[index] = std::nullopt;
    zone_contested[index] = false;
    zone_occupants[index] = {{TEAM1, {}}, {TEAM2, {}}};
    _send_zone(zones[static_cast<size_t>(index)]);
  }
  phase = Phase::active;
  _last_score_at = now;
  _next_personal_score_at = now + SCORE_OCCUPY_INTERVAL;
  _next_rotation_at = now + base_active_time;
}

std::array<int, 3> MultiHillMode::zone_color(int index) const {
  auto owner = zone_owner.find(index);
  if (owner == zone_owner.end() || !owner->second) return UNOWNED_COLOR;
  auto team = server.teams.find(*owner->second);
  if (team == server.teams.end() || !team->second) return UNOWNED_COLOR;
  return team->second->color;
}

void MultiHillMode::_send_zone(const ObjectiveZone& zone, Connection* connection) {
  // Every hill stays shared; ownership shows as colour, and a re-sent box
  // updates the hill in place on the client.
  const std::vector<std::uint8_t> data =
      minimap_zone_packet(zone, zone_color(zone.index), ZONE_ICON_MULTIHILL, TEAM_NEUTRAL, 1.0, false)
          .generate();
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast(data, nullptr, true);
  }
}

void MultiHillMode::_clear_active_zones() {
  for (int index : active_zones) {
    if (index < 0 || static_cast<size_t>(index) >= zones.size()) continue;
    server.broadcast(minimap_zone_clear_packet(zones[static_cast<size_t>(index)]).generate(), nullptr, true);
  }
  active_zones.clear();
}

// ------------------------------------------------------------------ tick

void MultiHillMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (ended) return;
  const double now = server.clock.wall();
  if (phase == Phase::intermission) {
    if (now >= _next_activation_at) _activate_next(now);
    return;
  }
  if (now < _next_rotation_at) _update_control(now);
  if (ended) return;
  // Hill time never counts past the expiry.
  const double counted_to = std::min(now, _next_rotation_at);
  _award_team_ticks(counted_to);
  if (ended) return;
  _award_presence_scores(counted_to);
  if (now >= _next_rotation_at) expire_hills(now);
}

void MultiHillMode::expire_hills(double now) {
  if (!active_zones.empty()) {
    announce_localised("BASE_DEPLETED", {}, false, true);
    for (int index : active_zones) {
      try {
        trigger_airstrike(server, zones[static_cast<size_t>(index)].center);
      } catch (const std::exception& error) {
        // The rotation goes on; a strike that failed must not repeat every tick.
        mh_log().error("airstrike on hill {} failed: {}", index, error.what());
      }
    }
  }
  _clear_active_zones();
  zone_occupants.clear();
  phase = Phase::intermission;
  _next_activation_at = now + TIME_BETWEEN_BASE_ACTIVATIONS;
}

void MultiHillMode::_update_control(double now) {
  for (int index : std::vector<int>(active_zones)) {
    const ObjectiveZone& zone = zones[static_cast<size_t>(index)];
    std::map<int, std::vector<Player*>> on_hill{{TEAM1, {}}, {TEAM2, {}}};
    std::map<int, std::set<int>> ids{{TEAM1, {}}, {TEAM2, {}}};
    for (const std::shared_ptr<Player>& player : capture_point_occupants(*this, zone)) {
      on_hill[player->team].push_back(player.get());
      ids[player->team].insert(player->id);
    }
    zone_occupants[index] = ids;
    const size_t blue = ids[TEAM1].size();
    const size_t green = ids[TEAM2].size();

    if (!_first_paid.contains(index) && blue + green > 0) {
      _first_paid.insert(index);
      Player* first = nullptr;
      for (int team : MH_TEAMS) {
        for (Player* player : on_hill[team]) {
          if (first == nullptr || player->id < first->id) first = player;
        }
      }
      _award_player_score(*first, SCORE_FIRST, MH_FIRST_SCORE_REASON);
    }

    const bool contested = blue > 0 && green > 0;
    const bool was_contested = zone_contested[index];
    zone_contested[index] = contested;
    if (contested && !was_contested) {
      auto shouted = _contested_shout_at.find(index);
      if (shouted == _contested_shout_at.end() || now - shouted->second >= CONTESTED_SHOUT_COOLDOWN) {
        _contested_shout_at[index] = now;
        announce_localised("MULTIHILL_CONTESTED");
      }
    }

    const std::optional<int> owner = zone_owner[index];
    if (!contested && owner) {
      for (Player* player : on_hill[*owner]) resupply.offer(*player, now);
    }
    if (contested || blue == green) continue;
    const int claimant = blue > 0 ? TEAM1 : TEAM2;
    if (owner == claimant) continue;
    zone_owner[index] = claimant;
    _send_zone(zone);
    std::vector<Player*> claimers = on_hill[claimant];
    std::sort(claimers.begin(), claimers.end(),
              [](const Player* a, const Player* b) { return a->id < b->id; });
    for (Player* player : claimers) {
      if (owner)
        _award_player_score(*player, SCORE_CONTROL, MH_CONTROL_SCORE_REASON);
      else
        _award_player_score(*player, SCORE_CLAIM, MH_CLAIM_SCORE_REASON);
    }
    _announce_claim(*claimers.front(), claimant, owner);
  }
}

void MultiHillMode::_award_team_ticks(double now) {
  const double seconds = std::floor((now - _last_score_at) / TEAM_SCORE_TICK_RATE);
  if (!(seconds >= 1.0)) return;
  // The remainder carries over to the next count.
  _last_score_at += seconds * TEAM_SCORE_TICK_RATE;
  const int points = static_cast<int>(std::min(seconds, 1e6)) * TEAM_SCORE_PER_TICK;
  std::set<int> scored;
  for (int index : active_zones) {
    const std::optional<int> owner = zone_owner[index];
    if (!owner || zone_contested[index]) continue;
    if (Team* team = mh_team(server, *owner)) {
      team->add_score(points);
      scored.insert(*owner);
    }
  }
  for (int team_id : MH_TEAMS) {
    if (!scored.contains(team_id)) continue;
    if (Team* team = mh_team(server, team_id)) server.broadcast_set_score(*team, MH_CONTROL_SCORE_REASON);
  }
  const Team* blue = mh_team(server, TEAM1);
  const Team* green = mh_team(server, TEAM2);
  const int blue_score = blue != nullptr ? blue->score : 0;
  const int green_score = green != nullptr ? green->score : 0;
  if (blue_score < score_limit && green_score < score_limit) return;
  if (blue_score == green_score) {
    _end_in_draw();
  } else {
    _end_by_score(blue_score > green_score ? TEAM1 : TEAM2);
  }
}

void MultiHillMode::_award_presence_scores(double now) {
  if (phase != Phase::active || now < _next_personal_score_at) return;
  const double periods = std::floor((now - _next_personal_score_at) / SCORE_OCCUPY_INTERVAL) + 1.0;
  _next_personal_score_at += periods * SCORE_OCCUPY_INTERVAL;
  const int times = static_cast<int>(std::min(periods, 1e5));
  for (int index : active_zones) {
    auto recorded = zone_occupants.find(index);
    if (recorded == zone_occupants.end()) continue;
    auto pay = [&](int team, int award, int reason) {
      for (int id : recorded->second[team]) {
        auto found = server.players.find(id);
        if (found == server.players.end() || !found->second) continue;
        Player& player = *found->second;
        if (!player.alive || player.team != team) continue;
        _award_player_score(player, times * award, reason);
      }
    };
    const std::optional<int> owner = zone_owner[index];
    if (zone_contested[index]) {
      for (int team : MH_TEAMS) pay(team, SCORE_CONTEST, MH_CONTEST_SCORE_REASON);
    } else if (owner) {
      pay(*owner, SCORE_OCCUPY, MH_OCCUPY_SCORE_REASON);
    }
  }
}

// ------------------------------------------------------------------ announcements and scores

void MultiHillMode::_announce_claim(Player& claimant, int team, std::optional<int> old_owner) {
  const std::string name = capture_point_player_name(claimant);
  announce_localised_to_player(claimant, "MULTIHILL_OCCUPIED_YOU", {name});
  announce_localised_to_team(team, "MULTIHILL_OCCUPIED_FRIENDLY", {name}, &claimant);
  const int other = enemy_team(team);
  if (old_owner == other) {
    announce_localised_to_team(other, "MULTIHILL_LOST");
  } else {
    announce_localised_to_team(other, "MULTIHILL_OCCUPIED_ENEMY", {name});
  }
  audio::play_team_relative(server, team, EVENT_POSITIVE_SOUND_ID, EVENT_NEGATIVE_SOUND_ID);
}

void MultiHillMode::_end_in_draw() {
  if (ended) return;
  announce_localised("GAME_DRAWN", {}, false, true);
  on_mode_end(std::nullopt);
}

void MultiHillMode::_award_player_score(Player& player, int points, int reason) {
  _add_generic_score(player, points, reason);
}

std::optional<int> MultiHillMode::_active_zone_at(const std::array<double, 3>& position) const {
  for (int index : active_zones) {
    if (zones[static_cast<size_t>(index)].contains(position)) return index;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ hooks

void MultiHillMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  for (int index : active_zones) _send_zone(zones[static_cast<size_t>(index)], &connection);
  send_start_cue_to(connection);
}

std::optional<std::string> MultiHillMode::start_cue_for(const Player*) {
  return "MULTI_HILL_START";
}

void MultiHillMode::on_player_kill(Player* killer, Player* victim, int kill_type) {
  BaseMode::on_player_kill(killer, victim, kill_type);
  if (ended || killer == nullptr || victim == nullptr || killer == victim) return;
  if (!mh_playable(*killer) || !mh_playable(*victim) || killer->team == victim->team) return;
  if (phase != Phase::active) return;
  const std::optional<int> killer_hill = _active_zone_at(killer->position());
  if (killer_hill && zone_owner[*killer_hill] == killer->team) {
    _award_player_score(*killer, SCORE_DEFEND, MH_DEFEND_SCORE_REASON);
    return;
  }
  const std::optional<int> victim_hill = _active_zone_at(victim->position());
  if (victim_hill && zone_owner[*victim_hill] != killer->team)
    _award_player_score(*killer, SCORE_ASSAULT, MH_ASSAULT_SCORE_REASON);
}

bool MultiHillMode::escape_watch_objective_player(const Player& player) {
  return _active_zone_at(player.position()).has_value();
}

}  // namespace tf
