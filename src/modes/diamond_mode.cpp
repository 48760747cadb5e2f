/*
 * Runs a round in which mined blocks may reveal diamonds that players carry to open drop-offs for
 * team points. Block removal feeds the discovery roll, while each tick expires ground diamonds,
 * retries loose cash-ins, hands out pickups, cashes in carriers and pays carry and escort points.
 * A diamond moves between ground_diamonds and carriers under one serial, which also keys its
 * history for profile totals. Both kinds of cash-in lower a drop-off's remaining count and then
 * either end the round or go through _after_cash_in, which may open a map vote and rotate the
 * drop-off. on_mode_start must rebuild the drop-offs before any are activated.
 */
#include "modes/diamond_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_scores.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/carried_objectives.h"
#include "modes/objective_guard.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "projectiles/pickups.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& dia_log() {
  return get_logger("modes.dia");
}

constexpr std::string_view DIA_CODE = "dia";
// Used for neutral drop-offs, and for a team drop-off whose team is not in the server's team
// table.
constexpr std::array<int, 3> NEUTRAL_ZONE_COLOR = {255, 255, 255};

// Player names are escaped before they reach the log, so control characters in a name cannot
// distort a log line.
std::string dia_name(const Player& player) {
  return player.name.empty() ? std::string("?") : escape_control(player.name);
}

}  // namespace

// Points per kill event. The keys must match those in _KILL_EVENT_REASONS, since both tables are
// handed to the same award call with one event name.
const std::map<std::string, int> DiamondMineMode::_KILL_EVENT_AMOUNTS = {
    {"intercept", 50}, {"carrier_defend", 100}, {"defend", 50},
    {"assault", 50},   {"assault_enemy", 50},   {"distract", 100},
};
const std::map<std::string, int> DiamondMineMode::_KILL_EVENT_REASONS = {
    {"intercept", DIA_INTERCEPT_SCORE_REASON},   {"carrier_defend", DIA_CARRIER_DEFEND_SCORE_REASON},
    {"defend", DIA_DEFEND_SCORE_REASON},         {"assault", DIA_ASSAULT_SCORE_REASON},
    {"assault_enemy", DIA_ASSAULT_SCORE_REASON}, {"distract", DIA_DISTRACT_SCORE_REASON},
};

// Settings are resolved here alone, so a configuration change takes effect only when a new mode
// object is built.
DiamondMineMode::DiamondMineMode(TumbleforgeServer& owner) : BaseMode(owner, "Diamond Mine") {
  mode_code = std::string(DIA_CODE);
  _resolve_settings();
}

void DiamondMineMode::_resolve_settings() {
  const ServerConfig& config = server.config;
  time_limit = config.configured_time_limit(DIA_CODE, mode_data::get(DIA_CODE).default_time_limit);
  // The lower bound of 1 matters beyond the setting itself: a missing team leaves team_score at 0
  // in the cash-in code, and 0 can then never reach the limit and end the round.
  score_limit = clamped_whole(configured_mode_number(config, DIA_CODE, "score_limit", "RULE_DIA_SCORE_TARGET",
                                                     DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION),
                              1, std::numeric_limits<int>::max());
  // At least one base stays open and at most five. _activate_next_dropoffs lowers this again when
  // the map has fewer drop-offs.
  max_active_bases =
      clamped_whole(configured_mode_number(config, DIA_CODE, "max_active_bases",
                                           "RULE_DIAMOND_MAX_ACTIVE_BASES", DIA_DEFAULT_ACTIVE_BASES_AT_ONCE),
                    1, 5);
  max_active_diamonds =
      clamped_whole(configured_mode_number(config, DIA_CODE, "max_active_diamonds",
                                           "RULE_MAX_ACTIVE_DIAMONDS", DIA_DEFAULT_MAX_ACTIVE_DIAMONDS),
                    1, 5);
  const double lifetime = configured_mode_number(config, DIA_CODE, "diamond_lifetime",
                                                 "RULE_DIAMOND_LIFETIME", DIA_DEFAULT_DIAMOND_LIFETIME);
  // A non-finite lifetime falls back to the default, because an expiry time built from it could
  // never be compared sensibly with the clock. Finite values are raised to at least one second, so
  // 0.2 becomes 1.0.
  diamond_lifetime = std::isfinite(lifetime) ? std::max(1.0, lifetime) : DIA_DEFAULT_DIAMOND_LIFETIME;
  // Accepts a boolean or a number, where zero means off. A value of another type leaves the
  // default of true in place.
  if (const ConfigValue* value = config.mode_setting(DIA_CODE, "loose_cash_in")) {
    if (value->is_boolean()) loose_cash_in = value->as_boolean();
    if (value->is_number()) loose_cash_in = value->as_number() != 0.0;
  }
  if (const ConfigValue* value = config.mode_setting(DIA_CODE, "discovery_guarantee_blocks");
      value != nullptr && value->is_number()) {
    // Zero switches the guarantee off, because on_blocks_destroyed requires a value above zero
    // before it forces a discovery.
    discovery_guarantee_blocks = clamped_whole(value->as_number(), 0, std::numeric_limits<int>::max());
  }
}

// Keeps the same distance to the limit as the default pair 15 and 12: a limit of 15 gives 12, a
// limit of 10 gives 7. Short rounds stop at 1, so a limit of 2 gives 1 rather than -1.
int DiamondMineMode::map_vote_trigger_score() const {
  return std::max(1, score_limit - (DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION - DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE));
}

// The common gate for discovery, pickup, cash-in, and carry and escort points. It accepts null, so
// callers can pass a roster pointer unchecked.
bool DiamondMineMode::_active_player(const Player* player) const {
  return player != nullptr && _owns_slot(player) && player->alive && player->spawned &&
         playable_team(player->team);
}

// Finds the shared pointer that owns this player. The address is compared as well as the id, so a
// different player object now holding the same id is not returned; the result is then null.
std::shared_ptr<Player> DiamondMineMode::_roster_entry(const Player& player) const {
  auto found = server.players.find(player.id);
  if (found == server.players.end() || found->second.get() != &player) return nullptr;
  return found->second;
}

// ------------------------------------------------------------------ drop-offs

void DiamondMineMode::_build_dropoffs() {
  // Takes drop-offs from the map's metadata and falls back to three computed ones when it has
  // none. The list is replaced outright, so indices held in active_dropoffs are stale until
  // _activate_next_dropoffs runs again.
  dropoffs.clear();
  WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const MapMetadata& meta = world->map_metadata;
    const int shift = world->map ? world->map->source_z_shift() : 0;
    const size_t count = std::min<size_t>(meta.diamond_base_zones.size(), MAX_AUTHORED_DROPOFFS);
    for (size_t i = 0; i < count; ++i) {
      const MapZone& authored = meta.diamond_base_zones[i];
      // The capacity list may be shorter than the zone list. Zones beyond its end accept one
      // diamond, and authored values below 1 are raised to 1 further down.
      const int capacity = i < meta.diamond_base_capacities.size() ? meta.diamond_base_capacities[i] : 1;
      DiamondDropoff dropoff;
      dropoff.team = playable_team(authored.team) ? authored.team : TEAM_NEUTRAL;
      dropoff.zone = objective_zone_from_map_zone(static_cast<int>(i), authored, shift);
      dropoff.capacity = std::max(1, capacity);
      dropoff.remaining = dropoff.capacity;
      dropoffs.push_back(dropoff);
    }
  }
  if (!dropoffs.empty()) return;
  Point first{64.0, 256.0, 58.0};
  Point second{448.0, 256.0, 58.0};
  if (world != nullptr) {
    first = world->spawn_search.team_base_anchor(TEAM1);
    second = world->spawn_search.team_base_anchor(TEAM2);
  }
  int index = 0;
  // Places neutral drop-offs at a quarter, half and three quarters of the line between the two
  // anchors. With the default anchors x runs from 64 to 448, which gives 160, 256 and 352 at y
  // 256. Team and capacity keep their struct defaults, so each is open to both teams and takes one
  // diamond.
  for (double fraction : {0.25, 0.5, 0.75}) {
    const double x = first[0] + (second[0] - first[0]) * fraction;
    const double y = first[1] + (second[1] - first[1]) * fraction;
    Point centre{x, y, 58.0};
    if (world != nullptr) centre = world->spawn_search.dry_ground_anchor(x, y, 48);
    DiamondDropoff dropoff;
    dropoff.zone = objective_zone_around(index++, centre, 12.0);
    dropoffs.push_back(dropoff);
  }
  const std::string map_name = world != nullptr && !world->map_name.empty() ? world->map_name : "<unknown>";
  dia_log().warning("Map {} has no Diamond Mine sidecar; using dry corridor drop-offs",
                    escape_control(map_name));
}

// Serves two callers: _open_dropoff passes a null connection to tell everyone, and reveal_to
// passes the one connection that needs to catch up.
void DiamondMineMode::_send_dropoff_zone(const DiamondDropoff& dropoff, Connection* connection) {
  std::array<int, 3> color = NEUTRAL_ZONE_COLOR;
  if (playable_team(dropoff.team)) {
    if (auto found = server.teams.find(dropoff.team); found != server.teams.end() && found->second)
      color = found->second->color;
  }
  send_or_broadcast(server, minimap_zone_packet(dropoff.zone, color, ZONE_ICON_DIAMONDMINE).generate(),
                    connection);
}

void DiamondMineMode::_close_dropoff(DiamondDropoff& dropoff) {
  // Makes closing idempotent: callers can run it over the whole list, and a clear packet goes out
  // only for zones that were open.
  if (!dropoff.active) return;
  dropoff.active = false;
  server.broadcast(minimap_zone_clear_packet(dropoff.zone).generate(), nullptr, true);
}

void DiamondMineMode::_open_dropoff(DiamondDropoff& dropoff) {
  dropoff.active = true;
  // Reopening restores the full capacity, which is how an exhausted drop-off becomes usable again.
  dropoff.remaining = dropoff.capacity;
  _send_dropoff_zone(dropoff, nullptr);
}

// Opens a window of neighbouring drop-offs starting at the cursor and wrapping at the end. With 3
// drop-offs, 2 to open and the cursor at 2, it opens 2 and 0 and leaves the cursor at (2 + 2) % 3
// = 1.
void DiamondMineMode::_activate_next_dropoffs() {
  if (dropoffs.empty()) return;
  for (DiamondDropoff& dropoff : dropoffs) _close_dropoff(dropoff);
  active_dropoffs.clear();
  const size_t n = dropoffs.size();
  const size_t count = std::min<size_t>(static_cast<size_t>(max_active_bases), n);
  for (size_t k = 0; k < count; ++k) {
    const size_t index = (_rotation_cursor + k) % n;
    _open_dropoff(dropoffs[index]);
    active_dropoffs.push_back(index);
  }
  _rotation_cursor = (_rotation_cursor + count) % n;
}

// Replaces one drop-off with the lowest-numbered closed one, without consulting the rotation
// cursor. If every other drop-off is already open, or there is only one, the same drop-off reopens
// with full capacity. It edits active_dropoffs, so it must not be called while iterating that
// list.
void DiamondMineMode::_rotate_dropoff(size_t index) {
  _close_dropoff(dropoffs[index]);
  std::erase(active_dropoffs, index);
  size_t replacement = index;
  for (size_t i = 0; i < dropoffs.size(); ++i) {
    if (i != index && !dropoffs[i].active) {
      replacement = i;
      break;
    }
  }
  _open_dropoff(dropoffs[replacement]);
  active_dropoffs.push_back(replacement);
  announce_localised("DIAMOND_BASE");
}

// ------------------------------------------------------------------ start and retirement

void DiamondMineMode::_clear_runtime_entities() {
  // Takes the burden from carriers who still hold a diamond before the maps are emptied, since the
  // carriers map is what says whom to visit. Players who have left the roster are skipped.
  for (const auto& [player_id, serial] : carriers) {
    auto found = server.players.find(player_id);
    if (found == server.players.end() || !found->second) continue;
    Player& carrier = *found->second;
    if (carrier.pickup_id == DIAMOND_PICKUP_ID)
      broadcast_drop(server, carrier, carrier.position(), {0.0, 0.0, 0.0});
  }
  EntityRegistry* registry = server.entity_registry.get();
  for (const auto& [entity_id, diamond] : ground_diamonds) {
    const MapEntity* entity = registry != nullptr ? registry->get(entity_id) : nullptr;
    // The kind is checked first, so an id that now belongs to some other entity is left alone.
    if (entity != nullptr && entity->kind == "diamond") remove_objective_entity(server, entity_id);
  }
  ground_diamonds.clear();
  carriers.clear();
  _diamond_history.clear();
}

void DiamondMineMode::on_mode_start() {
  // Runs before anything is reset, because it needs the previous round's carriers and ground
  // diamonds to find what must be removed.
  _clear_runtime_entities();
  BaseMode::on_mode_start();
  for (auto& [team_id, team] : server.teams) {
    if (team) team->reset();
  }
  // The old zones have to be closed while they are still in the list. Once _build_dropoffs
  // replaces them, nothing remembers which minimap zones to clear.
  for (DiamondDropoff& dropoff : dropoffs) _close_dropoff(dropoff);
  _build_dropoffs();
  active_dropoffs.clear();
  carriers.clear();
  _escorts.reset();
  _diamond_history.clear();
  _rotation_cursor = 0;
  _mined_since_discovery = 0;
  _activate_next_dropoffs();
  broadcast_start_cue();
  const double now = server.clock.wall();
  // Discovery is possible from the first block, while the first carry payment waits a full
  // interval.
  _next_discovery_at = now;
  _next_carry_score_at = now + DIA_SCORE_CARRY_INTERVAL;
  dia_log().info("Diamond Mine started with {} drop-offs ({} active), max {} diamonds", dropoffs.size(),
                 active_dropoffs.size(), max_active_diamonds);
}

void DiamondMineMode::deactivate() {
  for (DiamondDropoff& dropoff : dropoffs) _close_dropoff(dropoff);
  _clear_runtime_entities();
  BaseMode::deactivate();
}

// ------------------------------------------------------------------ discovery

int DiamondMineMode::_active_diamond_count() const {
  // Ground and carried diamonds both count towards the limit, so picking one up does not make room
  // for another.
  return static_cast<int>(ground_diamonds.size() + carriers.size());
}

// Falls in a straight line from the highest chance with none in play to the lowest at the limit.
// With a limit of 2, no diamonds give 0.01 and one gives 0.006; the value 0.002 for two is not
// used by discovery, which stops at the limit first.
double DiamondMineMode::_discovery_chance(int in_play) const {
  return DIA_HIGHEST_DIAMOND_CHANCE + (DIA_LOWEST_DIAMOND_CHANCE - DIA_HIGHEST_DIAMOND_CHANCE) * in_play /
                                          std::max(1, max_active_diamonds);
}

void DiamondMineMode::on_blocks_destroyed(Player* player, const std::vector<voxel::Cell>& positions,
                                          bool mined) {
  // The digging report counts every removal, including those after the round has ended or by other
  // means. Only mined blocks from an active player go on to the discovery roll.
  const long long count = static_cast<long long>(positions.size());
  (mined ? _dig_report.mined : _dig_report.other) += count;
  if (ended || !mined || !_active_player(player) || positions.empty()) return;
  // Blocks count towards the guarantee even while the limit or the cooldown prevents a discovery,
  // so the guarantee may already be met when digging next qualifies. The sum is formed in long
  // long and capped, so it cannot overflow the int.
  _mined_since_discovery =
      static_cast<int>(std::min<long long>(_mined_since_discovery + count, std::numeric_limits<int>::max()));
  const int in_play = _active_diamond_count();
  if (in_play >= max_active_diamonds) return;
  const double now = server.clock.wall();
  if (now < _next_discovery_at) return;
  // The guarantee applies only when no diamond is in play. With the default of 300, the removal
  // that brings the count to 300 skips the roll.
  const bool forced =
      discovery_guarantee_blocks > 0 && in_play == 0 && _mined_since_discovery >= discovery_guarantee_blocks;
  if (!forced) {
    const double p = _discovery_chance(in_play);
    // Chance that at least one of count cells holds a diamond, rolled once for the whole batch.
    // With p = 0.01 and 3 cells it is 1 - 0.99^3, about 0.0297, so digging several cells at once
    // is worth as much as digging them singly.
    const double q = 1.0 - std::pow(1.0 - p, static_cast<double>(count));
    if (server.random() > q) return;
  }
  // The min keeps the index in range should the product round up to the size of the list.
  const size_t index = std::min(positions.size() - 1,
                                static_cast<size_t>(server.random() * static_cast<double>(positions.size())));
  const voxel::Cell& cell = positions[index];
  _dig_report.found += 1;
  _mined_since_discovery = 0;
  // Half a cell is added on each axis to put the diamond in the middle of the removed cell.
  _spawn_diamond({cell.x + 0.5, cell.y + 0.5, cell.z + 0.5}, now, player);
  _next_discovery_at = now + DIA_TIME_BETWEEN_DIAMOND_SPAWN;
}

// Serves both fresh discoveries and drops. A non-null uncovered_by starts a history, pays the
// finder and announces the find; a null one does none of that, and the caller fills in the serial
// and last team. The returned reference points into ground_diamonds and lasts until that entry is
// erased.
GroundDiamond& DiamondMineMode::_spawn_diamond(const Point& position, double now, Player* uncovered_by,
                                               double pickup_delay) {
  EntityPlacement placement;
  placement.state = TEAM_NEUTRAL;
  placement.kind = "diamond";
  placement.radius = 0.5;
  placement.fuse = diamond_lifetime;
  const std::optional<int> entity_id = place_objective_entity(server, DIAMOND_PICKUP, position, placement);
  // Without a registry the diamond still exists for the rules, under a negative key.
  const int key = entity_id.value_or(-_serial);
  GroundDiamond& diamond = ground_diamonds[key];
  // The key above was built from the serial before this increment. With _serial at 4 and no
  // entity, the diamond gets key -4 and serial 4, and the next gets 5. Serials start at 1, so such
  // keys are always negative.
  diamond = GroundDiamond{
      key, _serial++, position, now, now + diamond_lifetime, now + std::max(0.0, pickup_delay), std::nullopt};
  dia_log().info("Diamond on the ground at ({:.1f}, {:.1f}, {:.1f}), entity {}, {}", position[0], position[1],
                 position[2], key,
                 uncovered_by != nullptr ? "uncovered by " + dia_name(*uncovered_by) : "dropped");
  if (uncovered_by != nullptr) {
    History& history = _diamond_history[diamond.serial];
    // Held weakly, so the history does not keep a departed player alive. An uncoverer who is not
    // on the roster leaves it empty and earns no find-and-cash-in total.
    history.uncoverer = _roster_entry(*uncovered_by);
    history.teams.clear();
    award_personal_score(*this, *uncovered_by, DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND,
                         DIA_UNCOVER_SCORE_REASON);
    announce_localised("DIAMOND_UNCOVERED", {uncovered_by->name});
    audio::play_sound(server, DIAMOND_APPEAR_SOUND_ID);
  }
  return diamond;
}

// ------------------------------------------------------------------ tick

void DiamondMineMode::_report_digging(double now) {
  if (now < _next_dig_report_at) return;
  // The first call only starts the timer, as there is no full interval to report yet.
  // on_mode_start does not reset these counters, so a report can span two rounds.
  if (_next_dig_report_at > 0.0) {
    dia_log().info(
        "Diamond Mine, last minute: {} blocks mined, {} removed by other means, {} diamonds uncovered; {} on "
        "the "
        "ground, {} carried",
        _dig_report.mined, _dig_report.other, _dig_report.found, ground_diamonds.size(), carriers.size());
  }
  _dig_report = DigReport{};
  _next_dig_report_at = now + DIGGING_REPORT_INTERVAL;
}

void DiamondMineMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  // The base tick may have ended the round, and nothing below may score after that.
  if (ended) return;
  const double now = server.clock.wall();
  _report_digging(now);

  // Ids are copied first because expiry and loose cash-in erase from ground_diamonds. Each id is
  // looked up again in case an earlier step removed it.
  std::vector<int> on_ground;
  for (const auto& [entity_id, diamond] : ground_diamonds) on_ground.push_back(entity_id);
  for (int entity_id : on_ground) {
    auto found = ground_diamonds.find(entity_id);
    if (found == ground_diamonds.end()) continue;
    GroundDiamond& diamond = found->second;
    if (now >= diamond.expires_at) {
      // Position and serial are used up before the removal, which destroys the entry that diamond
      // refers to.
      const Point at = diamond.position;
      _diamond_history.erase(diamond.serial);
      _remove_ground_diamond(entity_id);
      audio::play_sound(server, DIAMOND_DISAPPEAR_SOUND_ID, 1.0, at);
      continue;
    }
    if (EntityRegistry* registry = server.entity_registry.get()) {
      // The entity's fuse is rewritten from expires_at each tick, so the rules' own deadline
      // decides. A diamond expiring at 100 has a fuse of 40 at time 60.
      if (MapEntity* entity = registry->get(entity_id)) entity->fuse = diamond.expires_at - now;
    }
    // Retried every tick, not just at the drop, because a rotation can open a drop-off around a
    // diamond that is already lying there.
    if (diamond.last_team) {
      _cash_in_loose(entity_id);
      if (ended) return;
    }
  }

  // The shared pointers keep each player alive through the loop, and the copy stays valid if a
  // pickup or cash-in alters the server's player map.
  std::vector<std::shared_ptr<Player>> roster;
  roster.reserve(server.players.size());
  for (const auto& [id, player] : server.players) roster.push_back(player);
  for (const std::shared_ptr<Player>& player : roster) {
    if (!_active_player(player.get())) continue;
    if (!carriers.contains(player->id)) {
      if (const std::optional<int> chosen = _nearest_ground_diamond(*player)) {
        if (now >= ground_diamonds.at(*chosen).pickup_after) _pickup_diamond(*player, *chosen);
      }
    }
    // Checked afresh rather than as an else branch, so a player who picks up a diamond inside a
    // usable drop-off cashes it in on the same tick. It also covers a pickup that was refused.
    if (carriers.contains(player->id)) {
      if (const std::optional<size_t> dropoff = _cashable_dropoff(*player)) {
        _cash_in(*player, *dropoff);
        if (ended) return;
      }
    }
  }
  _award_carry_and_escort(now);
}

// Returns the first diamond within reach and in line of sight, not the closest: with id 7 at
// distance 2.9 and id 9 at 0.5, both visible, it picks 7. The pickup delay is left to the caller.
std::optional<int> DiamondMineMode::_nearest_ground_diamond(const Player& player) const {
  const Point at = player.position();
  for (const auto& [entity_id, diamond] : ground_diamonds) {
    // The map is ordered by entity id: the first candidate is the lowest.
    if (point_distance(at, diamond.position) > PICKUP_DISTANCE) continue;
    if (!pickup_line_of_sight(server, player, diamond.position, false, PICKUP_LIFT)) continue;
    return entity_id;
  }
  return std::nullopt;
}

// Returns an index rather than a pointer, because the cash-in may go on to rotate the drop-offs. A
// neutral drop-off serves either team; otherwise the teams must match.
std::optional<size_t> DiamondMineMode::_cashable_dropoff(const Player& player) const {
  const Point at = player.position();
  for (size_t index : active_dropoffs) {
    const DiamondDropoff& dropoff = dropoffs[index];
    if (dropoff.remaining <= 0) continue;
    if (dropoff.team != TEAM_NEUTRAL && dropoff.team != player.team) continue;
    if (dropoff.zone.contains(at)) return index;
  }
  return std::nullopt;
}

std::optional<size_t> DiamondMineMode::_loose_dropoff(const GroundDiamond& diamond) const {
  const Point& at = diamond.position;
  // A diamond rests lower than a standing player's position, so a second point at standing height
  // is tested too. A zone that would accept a player standing there then accepts the diamond as
  // well.
  const Point standing{at[0], at[1], at[2] - OBJECTIVE_STANDING_HEIGHT};
  for (size_t index : active_dropoffs) {
    const DiamondDropoff& dropoff = dropoffs[index];
    if (dropoff.remaining <= 0) continue;
    if (dropoff.team != TEAM_NEUTRAL && dropoff.team != diamond.last_team) continue;
    if (dropoff.zone.contains(at) || dropoff.zone.contains(standing)) return index;
  }
  return std::nullopt;
}

void DiamondMineMode::_award_carry_and_escort(double now) {
  // Both awards are multiplied by the number of periods due, so a late tick loses nothing: two
  // periods pay a carrier 2 * 50 = 100 and each escort 2 * 10 = 20.
  const int periods = due_periods(now, _next_carry_score_at, DIA_SCORE_CARRY_INTERVAL);
  if (periods <= 0) return;
  std::vector<Player*> candidates;
  for (const auto& [id, player] : server.players) {
    if (_active_player(player.get())) candidates.push_back(player.get());
  }
  // Iterates over a copy, so the loop does not depend on carriers staying unchanged while points
  // are awarded.
  const std::map<int, int> carrying = carriers;
  for (const auto& [player_id, serial] : carrying) {
    auto found = server.players.find(player_id);
    if (found == server.players.end() || !_active_player(found->second.get())) continue;
    Player& carrier = *found->second;
    award_personal_score(*this, carrier, periods * DIA_SCORE_CARRY_SCORE, DIA_CARRY_SCORE_REASON);
    for (Player* escort : _escorts.escorts(carrier, candidates))
      award_personal_score(*this, *escort, periods * DIA_SCORE_ESCORT_SCORE, DIA_ESCORT_SCORE_REASON);
  }
}

// ------------------------------------------------------------------ pickup, cash-in and drops

void DiamondMineMode::_remove_ground_diamond(int entity_id) {
  auto found = ground_diamonds.find(entity_id);
  if (found == ground_diamonds.end()) return;
  ground_diamonds.erase(found);
  // Negative keys mark diamonds that never had an entity, so there is nothing in the registry to
  // remove.
  if (entity_id >= 0) remove_objective_entity(server, entity_id);
}

void DiamondMineMode::_pickup_diamond(Player& player, int entity_id) {
  auto found = ground_diamonds.find(entity_id);
  if (found == ground_diamonds.end()) return;
  const int serial = found->second.serial;
  // A refused pickup returns before any state changes, leaving the diamond on the ground to be
  // tried again on a later tick.
  if (!broadcast_pickup(server, player, DIAMOND_PICKUP_ID, true, serial)) return;
  carriers[player.id] = serial;
  _diamond_history[serial].teams.insert(player.team);
  end_spawn_protection_for_objective(server, player);
  // Comes after the serial has been saved and the carrier recorded, since it invalidates found.
  // The next stay on the ground gets a new entry.
  _remove_ground_diamond(entity_id);
  if (playable_team(player.team)) {
    announce_localised_to_team(player.team, "DIAMOND_PICKEDUP_YOURTEAM", {player.name});
    announce_localised_to_team(enemy_team(player.team), "DIAMOND_PICKEDUP_OPPOSITION", {player.name});
  }
}

void DiamondMineMode::_record_cash_in_totals(Player& player, int serial) {
  auto found = _diamond_history.find(serial);
  if (found == _diamond_history.end()) return;
  // Moved out and erased at once, so one diamond can count towards these totals only once.
  const History history = std::move(found->second);
  _diamond_history.erase(found);
  // Stolen means some other team carried it at any point. With teams 1 and 2 in the history, a
  // cash-in by either counts as a steal.
  const bool stolen =
      std::any_of(history.teams.begin(), history.teams.end(), [&](int team) { return team != player.team; });
  if (stolen) combat_scores::record_profile_total(player, DIA_STEAL_TOTAL);
  const std::shared_ptr<Player> uncoverer = history.uncoverer.lock();
  if (uncoverer && uncoverer.get() == &player)
    combat_scores::record_profile_total(player, DIA_FINDANDCASHIN_TOTAL);
}

// The player must be in carriers, since at() throws otherwise. If the drop is refused, nothing
// changes and the player still carries the diamond, so the next tick tries again.
void DiamondMineMode::_cash_in(Player& player, size_t index) {
  if (!broadcast_drop(server, player, player.position(), {0.0, 0.0, 0.0})) return;
  const int serial = carriers.at(player.id);
  carriers.erase(player.id);
  _escorts.forget_carrier(player);
  _record_cash_in_totals(player, serial);
  award_personal_score(*this, player, DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND, DIA_CAPTURE_SCORE_REASON);
  const int team_id = player.team;
  int team_score = 0;
  if (auto found = server.teams.find(team_id); found != server.teams.end() && found->second) {
    Team& team = *found->second;
    team.add_score(1);
    server.broadcast_set_score(team, DIA_CAPTURE_SCORE_REASON);
    team_score = team.score;
  }
  dropoffs[index].remaining -= 1;
  announce_localised_to_player(player, "DIAMOND_CASHED_IN_YOURSELF");
  announce_localised_to_team(team_id, "DIAMOND_CASHED_IN_YOURTEAM", {player.name}, &player);
  announce_localised_to_team(enemy_team(team_id), "DIAMOND_CASHED_IN_OPPOSITION", {player.name});
  audio::play_team_relative(server, team_id, DIAMOND_DROPINBASE_SOUND_ID, EVENT_NEGATIVE_SOUND_ID);
  // Ending the round returns early, so no vote is opened and no drop-off rotates after the winning
  // point.
  if (team_score >= score_limit) {
    _end_by_score(team_id);
    return;
  }
  _after_cash_in(team_score, index);
}

void DiamondMineMode::_after_cash_in(int team_score, size_t index) {
  // With a limit of 15 this holds at 12, 13 and 14, so each of those cash-ins asks again for a
  // vote. A failure is only logged, so the rotation below still happens.
  if (team_score >= map_vote_trigger_score() && team_score < score_limit && server.vote_manager) {
    try {
      server.vote_manager->ensure_map_vote(server.clock.wall());
    } catch (const std::exception&) {
      dia_log().debug("diamond map vote failed to open");
    }
  }
  if (dropoffs[index].remaining <= 0) _rotate_dropoff(index);
}

// The single way from carried to ground. Missing arguments come from the player; team names who
// gets credit if the diamond is cashed in loose. When forced is false, a refused drop leaves the
// diamond with the carrier.
void DiamondMineMode::_drop_carried_diamond(Player& player, std::optional<Point> position,
                                            std::optional<Point> velocity, std::optional<int> team,
                                            bool forced) {
  auto carried = carriers.find(player.id);
  if (carried == carriers.end()) return;
  const int serial = carried->second;
  const Point from = position.value_or(player.position());
  const Point speed = velocity.value_or(player.velocity());
  Point rest_from = from;
  if (const std::optional<PickupDrop> drop = broadcast_drop(server, player, from, speed)) {
    rest_from = drop->position;
  } else {
    if (!forced) return;
    // A carrier who dies or leaves never keeps a diamond the clients cannot see.
    release_carried_pickup(player);
    // A forced drop may have been given coordinates that are not finite, and those cannot be used
    // to look up a resting place.
    if (!std::isfinite(from[0]) || !std::isfinite(from[1])) rest_from = player.position();
  }
  carriers.erase(carried);
  _escorts.forget_carrier(player);
  // After the round the diamond simply disappears with its history, instead of being placed on the
  // ground.
  if (ended) {
    _diamond_history.erase(serial);
    return;
  }
  const double now = server.clock.wall();
  const Point rest = objective_rest_point(server, rest_from[0], rest_from[1]);
  audio::play_sound(server, DIAMOND_DROP_SOUND_ID, 1.0, rest);
  GroundDiamond& diamond = _spawn_diamond(rest, now, nullptr, NO_PICKUP_AFTER_DROP_TIME);
  // Restores the serial it had when carried, so its history still applies. The number drawn by
  // _spawn_diamond is left unused: dropping serial 1 when the next is 2 keeps 1, and the next new
  // diamond gets 3.
  diamond.serial = serial;
  diamond.last_team = team.value_or(player.team);
  // A drop inside a usable drop-off scores at once. This may erase the diamond, so the reference
  // must not be used afterwards.
  _cash_in_loose(diamond.entity_id);
}

// Scores for the last carrier's team without personal points or profile totals. Freshly uncovered
// diamonds have no last team and are never cashed in this way. Returns true only if the diamond
// was consumed.
bool DiamondMineMode::_cash_in_loose(int entity_id) {
  auto found = ground_diamonds.find(entity_id);
  if (!loose_cash_in || ended || found == ground_diamonds.end()) return false;
  const GroundDiamond& diamond = found->second;
  if (!diamond.last_team || !playable_team(*diamond.last_team)) return false;
  const std::optional<size_t> index = _loose_dropoff(diamond);
  if (!index) return false;
  // Copied out because removing the diamond below destroys the entry it is read from.
  const int team_id = *diamond.last_team;
  _diamond_history.erase(diamond.serial);
  _remove_ground_diamond(entity_id);
  int team_score = 0;
  if (auto team = server.teams.find(team_id); team != server.teams.end() && team->second) {
    team->second->add_score(1);
    server.broadcast_set_score(*team->second, DIA_CAPTURE_SCORE_REASON);
    team_score = team->second->score;
  }
  dropoffs[*index].remaining -= 1;
  announce_localised_to_team(team_id, "DIAMOND_CASHED_IN_LOOSE_YOURTEAM");
  announce_localised_to_team(enemy_team(team_id), "DIAMOND_CASHED_IN_LOOSE_OPPOSITION");
  audio::play_team_relative(server, team_id, DIAMOND_DROPINBASE_SOUND_ID, EVENT_NEGATIVE_SOUND_ID);
  dia_log().info("Loose diamond cashed in for team {}", team_id);
  if (team_score >= score_limit) {
    _end_by_score(team_id);
    return true;
  }
  _after_cash_in(team_score, *index);
  return true;
}

// ------------------------------------------------------------------ kills and other hooks

std::vector<Player*> DiamondMineMode::_team_carriers(int team) const {
  std::vector<Player*> out;
  for (const auto& [player_id, serial] : carriers) {
    auto found = server.players.find(player_id);
    if (found != server.players.end() && found->second && found->second->team == team)
      out.push_back(found->second.get());
  }
  return out;
}

void DiamondMineMode::_award_kill_events(Player* victim, Player* killer, int kill_type) {
  if (ended || !combat_scores::eligible_kill(killer, victim, kill_type)) return;
  const bool victim_carrying = carriers.contains(victim->id);
  const std::vector<Player*> killer_carriers = _team_carriers(killer->team);
  std::vector<BlastVec> defend_points;
  for (const auto& [entity_id, diamond] : ground_diamonds) defend_points.push_back(diamond.position);
  std::vector<BlastVec> attack_points;
  for (size_t index : active_dropoffs) {
    const DiamondDropoff& dropoff = dropoffs[index];
    // Only drop-offs the killer's team could still cash in at count as attack points, by the same
    // team rule as _cashable_dropoff.
    if (dropoff.remaining > 0 && (dropoff.team == TEAM_NEUTRAL || dropoff.team == killer->team))
      attack_points.push_back(dropoff.zone.center);
  }
  const std::optional<std::string> event = combat_scores::classify_objective_kill(
      *killer, *victim, victim_carrying, killer_carriers, defend_points, attack_points,
      DIA_CARRIER_THREAT_RADIUS, DIA_THREAT_RADIUS);
  combat_scores::award_kill_event(&server, killer, event, _KILL_EVENT_AMOUNTS, _KILL_EVENT_REASONS, this);
  const std::vector<Player*> victim_carriers = _team_carriers(victim->team);
  // Unlike the award above, this one goes to the victim, judged against the carriers on the
  // victim's own team.
  if (combat_scores::is_distraction(*victim, killer, kill_type, victim_carriers, DIA_ESCORT_RADIUS))
    combat_scores::award_kill_event(&server, victim, std::string("distract"), _KILL_EVENT_AMOUNTS,
                                    _KILL_EVENT_REASONS, this);
}

void DiamondMineMode::on_player_death(Player* player, Player* killer, int kill_type) {
  BaseMode::on_player_death(player, killer, kill_type);
  // Must come before the drop: the kill is classified by whether the victim is still listed in
  // carriers, and dropping first would lose that.
  _award_kill_events(player, killer, kill_type);
  if (player != nullptr && _owns_slot(player)) _drop_carried_diamond(*player);
}

void DiamondMineMode::on_player_leave(Player& player) {
  _drop_carried_diamond(player);
}

void DiamondMineMode::on_player_team_change(Player& player, int old_team, int) {
  // Credits the old team explicitly, so a diamond dropped by switching sides cannot score for the
  // team being joined.
  _drop_carried_diamond(player, std::nullopt, std::nullopt, old_team);
}

std::optional<bool> DiamondMineMode::handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                                        const std::array<double, 3>& velocity) {
  // False means the player carries no diamond here. True is returned for a carrier even if the
  // drop was refused, in which case the diamond stays carried.
  if (!carriers.contains(player.id)) return false;
  _drop_carried_diamond(player, position, velocity, std::nullopt, false);
  return true;
}

void DiamondMineMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  // Brings one connection up to date with the open drop-offs and the diamond entities on the
  // ground, which were otherwise sent out when they appeared.
  for (size_t index : active_dropoffs) _send_dropoff_zone(dropoffs[index], &connection);
  if (EntityRegistry* registry = server.entity_registry.get()) {
    for (const auto& [entity_id, diamond] : ground_diamonds) {
      if (const MapEntity* entity = registry->get(entity_id)) send_create_entity_to(connection, *entity);
    }
  }
  send_start_cue_to(connection);
}

std::optional<std::string> DiamondMineMode::start_cue_for(const Player*) {
  return std::string("DIAMOND_START");
}

bool DiamondMineMode::escape_watch_objective_player(const Player& player) {
  return carriers.contains(player.id);
}

}  // namespace tf
