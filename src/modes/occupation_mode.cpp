/*
 * Runs a round in which TEAM1 carries bombs into TEAM2's base and TEAM2 carries them away from it.
 * A bomb starts as an unarmed pickup, is armed by its first drop and then burns down even while
 * carried, until it explodes and a replacement is queued. on_tick drives spawning, pickups, bot
 * drops, explosions and timed scores, while death, leaving and team change all pass through
 * _drop_bomb. `bombs`, `carriers` and `entity_to_bomb` describe the same bombs and must change
 * together. Round timing uses the wall clock; the trapped-bomb check uses the monotonic one.
 */
#include "modes/occupation_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_scores.h"
#include "combat/objective_events.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/carried_objectives.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "projectiles/blast.h"
#include "projectiles/pickups.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& oc_log() {
  return get_logger("modes.oc");
}

constexpr std::string_view OC_CODE = "oc";
// The other two kinds must keep this one as their prefix: _clear_bombs finds all bomb entities by
// it.
constexpr const char* KIND_BOMB = "occupation_bomb";
constexpr const char* KIND_ARMED = "occupation_bomb_armed";
constexpr const char* KIND_EXPLODING = "occupation_bomb_exploding";

std::string oc_map_name(const WorldManager* world) {
  return world != nullptr && !world->map_name.empty() ? world->map_name : "<unknown>";
}

}  // namespace

const std::map<std::string, int> OccupationMode::_KILL_EVENT_AMOUNTS = {
    {"carrier_defend", 100},
    {"defend", 50},
    {"assault", 100},
    {"distract", 100},
};
// Keep the keys in step with the amounts above; _award_kill_events looks only in the amounts map
// before it awards.
const std::map<std::string, int> OccupationMode::_KILL_EVENT_REASONS = {
    {"carrier_defend", OCC_CARRIER_DEFEND_SCORE_REASON},
    {"defend", OCC_DEFEND_SCORE_REASON},
    {"assault", OCC_ASSAULT_SCORE_REASON},
    {"distract", OCC_DISTRACT_SCORE_REASON},
};

OccupationMode::OccupationMode(TumbleforgeServer& owner) : BaseMode(owner, "Occupation") {
  mode_code = std::string(OC_CODE);
  _resolve_settings();
}

void OccupationMode::_resolve_settings() {
  const ServerConfig& config = server.config;
  time_limit = config.configured_time_limit(OC_CODE, mode_data::get(OC_CODE).default_time_limit);
  // 0 is allowed and turns the score win off, since the checks require score_limit > 0.
  score_limit = clamped_whole(configured_mode_number(config, OC_CODE, "score_limit", "RULE_OCC_SCORE_TARGET",
                                                     DEFAULT_SCORE_LIMIT, true),
                              0, std::numeric_limits<int>::max());
  max_active_bombs = clamped_whole(
      configured_mode_number(config, OC_CODE, "max_active_bombs", "RULE_MAX_ACTIVE_BOMBS", 1), 1, 3);
  const double fuse =
      configured_mode_number(config, OC_CODE, "bomb_fuse_time", "RULE_BOMB_FUSE_TIME", BOMB_EXPLOSION_FUSE);
  // NaN or infinity falls back to the default, and a shorter fuse is raised to one second: 0.2
  // becomes 1.0.
  bomb_fuse_time = std::isfinite(fuse) ? std::max(1.0, fuse) : BOMB_EXPLOSION_FUSE;
}

// Accepts null, so a result of _player_at can be passed in directly.
bool OccupationMode::_active_player(const Player* player) const {
  return player != nullptr && _owns_slot(player) && player->alive && player->spawned &&
         playable_team(player->team);
}

Player* OccupationMode::_player_at(std::optional<int> player_id) const {
  if (!player_id) return nullptr;
  auto found = server.players.find(*player_id);
  return found == server.players.end() ? nullptr : found->second.get();
}

// The pointer refers into `bombs` and dies when that bomb is erased. A carriers entry whose bomb
// is gone also gives null, which _drop_bomb uses to clean the entry up.
OccupationBomb* OccupationMode::_bomb_of(const Player& player) {
  auto carried = carriers.find(player.id);
  if (carried == carriers.end()) return nullptr;
  auto bomb = bombs.find(carried->second);
  return bomb == bombs.end() ? nullptr : &bomb->second;
}

// Height is ignored, unlike in ObjectiveZone::contains. Explosions are judged by this test, so a
// bomb on a roof over the base or in a tunnel under it still counts as inside.
bool OccupationMode::_in_target_footprint(const Point& position) const {
  if (!target_zone) return false;
  const Bounds& box = target_zone->bounds;
  return box.x0 <= position[0] && position[0] <= box.x1 && box.y0 <= position[1] && position[1] <= box.y1;
}

// Horizontal distance to the box edge, 0 inside it. For a box of x 100..120 and y 50..70, the
// point (123, 74) is 3 and 4 outside, so 5 away. Without a zone the result is also 0.
double OccupationMode::_target_distance(const Point& position) const {
  if (!target_zone) return 0.0;
  const Bounds& box = target_zone->bounds;
  const double dx = std::max({box.x0 - position[0], 0.0, position[0] - box.x1});
  const double dy = std::max({box.y0 - position[1], 0.0, position[1] - box.y1});
  return std::hypot(dx, dy);
}

// ------------------------------------------------------------------ target and spawn points

void OccupationMode::_build_target_zone() {
  // Sources are tried in order: the map's own occupation base, then TEAM2's first base zone, then
  // a box around TEAM2's base anchor. The last step cannot fail, so a zone is always set on
  // return.
  WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const MapMetadata& meta = world->map_metadata;
    const int shift = world->map ? world->map->source_z_shift() : 0;
    if (meta.occupation_base_zone) {
      target_zone = objective_zone_from_map_zone(0, *meta.occupation_base_zone, shift);
      return;
    }
    const std::vector<MapZone>& defended = meta.team_base_zones(TEAM2);
    if (!defended.empty()) {
      target_zone = objective_zone_from_map_zone(0, defended.front(), shift);
      return;
    }
  }
  const Point anchor =
      world != nullptr ? world->spawn_search.team_base_anchor(TEAM2) : Point{448.0, 256.0, 58.0};
  target_zone = objective_zone_around(0, anchor, _TARGET_RADIUS, 12.0, 16.0);
  oc_log().warning("Map {} has no Occupation base; using Green's dry base anchor",
                   escape_control(oc_map_name(world)));
}

void OccupationMode::_build_bomb_spawn_points() {
  bomb_spawn_points.clear();
  WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const int shift = world->map ? world->map->source_z_shift() : 0;
    for (const auto& point : world->map_metadata.occupation_bomb_points) {
      // Authored points past the limit are ignored, in map order.
      if (bomb_spawn_points.size() >= MAX_BOMB_SPAWN_POINTS) break;
      // Authored heights need the same vertical shift the loader gave the map, or the bombs would
      // sit off the ground.
      bomb_spawn_points.push_back({point[0], point[1], point[2] + shift});
    }
  }
  if (!bomb_spawn_points.empty()) return;
  Point first{64.0, 256.0, 58.0};
  Point second{448.0, 256.0, 58.0};
  if (world != nullptr) {
    first = world->spawn_search.team_base_anchor(TEAM1);
    second = world->spawn_search.team_base_anchor(TEAM2);
  }
  // Three points along the line between the two bases. With x at 64 and 448 they fall at 198.4,
  // 236.8 and 275.2. With a world loaded each is then moved to a dry surface. The list is
  // therefore never left empty.
  for (double fraction : {0.35, 0.45, 0.55}) {
    const double x = first[0] + (second[0] - first[0]) * fraction;
    const double y = first[1] + (second[1] - first[1]) * fraction;
    bomb_spawn_points.push_back(world != nullptr ? world->spawn_search.dry_surface_anchor(x, y, 48)
                                                 : Point{x, y, OBJECTIVE_FALLBACK_SURFACE_Z});
  }
  oc_log().warning("Map {} has no Occupation bomb points; using dry corridor spawns",
                   escape_control(oc_map_name(world)));
}

void OccupationMode::_send_target_zone(Connection* connection) {
  if (!target_zone) return;
  // Stays black if TEAM2 does not exist.
  std::array<int, 3> color{};
  if (auto found = server.teams.find(TEAM2); found != server.teams.end() && found->second)
    color = found->second->color;
  send_or_broadcast(server, minimap_zone_packet(*target_zone, color, ZONE_ICON_OCCUPATION).generate(),
                    connection);
}

// ------------------------------------------------------------------ bomb entities

void OccupationMode::_place_bomb_entity(OccupationBomb& bomb, const char* kind, double fuse) {
  EntityPlacement placement;
  placement.state = TEAM_NEUTRAL;
  placement.kind = kind;
  placement.radius = 0.5;
  placement.fuse = fuse;
  // The entity goes to bomb.position, so set that first. If no id comes back the bomb stays in
  // `bombs` without an entity, and _nearest_ground_bomb passes over it.
  bomb.entity_id = place_objective_entity(server, BOMB_PICKUP, bomb.position, placement);
  if (bomb.entity_id) entity_to_bomb[*bomb.entity_id] = bomb.serial;
}

// Does nothing without an entity, so callers need not check. Run it before placing a new one, or
// the old id would stay in entity_to_bomb.
void OccupationMode::_forget_bomb_entity(OccupationBomb& bomb) {
  if (!bomb.entity_id) return;
  entity_to_bomb.erase(*bomb.entity_id);
  remove_objective_entity(server, bomb.entity_id);
  bomb.entity_id.reset();
}

// Clears both sides of the link, the map entry first because it needs the id. Clients are not told
// here; callers deal with broadcast_drop themselves.
void OccupationMode::_forget_carrier(OccupationBomb& bomb) {
  if (bomb.carrier_id) carriers.erase(*bomb.carrier_id);
  bomb.carrier_id.reset();
}

bool OccupationMode::_spawn_bomb(double now) {
  if (bomb_spawn_points.empty()) return false;
  // The cursor cycles through the points: with three points, spawns 0, 1, 2, 3 use points 0, 1, 2,
  // 0. Whether a bomb already lies there is not checked.
  const Point point = bomb_spawn_points[static_cast<size_t>(_spawn_cursor) % bomb_spawn_points.size()];
  _spawn_cursor += 1;
  OccupationBomb bomb;
  bomb.serial = _serial++;
  bomb.position = point;
  // Equal to now, so the bomb can be taken at once.
  bomb.pickup_after = now;
  // The reference must be to the map's copy, because placing the entity writes entity_id into it.
  OccupationBomb& stored = bombs[bomb.serial] = bomb;
  _place_bomb_entity(stored, KIND_BOMB, 0.0);
  return true;
}

void OccupationMode::_clear_bombs() {
  // Carriers are told to drop while `carriers` still lists them; the maps are emptied last.
  for (const auto& [player_id, serial] : carriers) {
    Player* carrier = _player_at(player_id);
    if (carrier != nullptr && carrier->pickup_id == BOMB_PICKUP_ID)
      broadcast_drop(server, *carrier, carrier->position(), {0.0, 0.0, 0.0});
  }
  if (EntityRegistry* registry = server.entity_registry.get()) {
    for (const std::shared_ptr<MapEntity>& entity : registry->all()) {
      // Matching by kind also removes bomb entities that no entry in `bombs` refers to.
      if (entity->kind.starts_with(KIND_BOMB)) remove_objective_entity(server, entity->entity_id);
    }
  }
  bombs.clear();
  entity_to_bomb.clear();
  carriers.clear();
  _pending_spawns.clear();
}

// ------------------------------------------------------------------ start and retirement

void OccupationMode::on_mode_start() {
  // Leftovers of an earlier round go first, while the old carriers and entities are still on
  // record.
  _clear_bombs();
  BaseMode::on_mode_start();
  for (auto& [team_id, team] : server.teams) {
    if (team) team->reset();
  }
  // The zone must exist before it is sent below, and the spawn points before the first bombs are
  // placed.
  _build_target_zone();
  _build_bomb_spawn_points();
  _pending_spawns.clear();
  _spawn_cursor = 0;
  _carriers_in_base.clear();
  const double now = server.clock.wall();
  // Setting it to now lets the first carrier to enter the base trigger the shout without a
  // cooldown.
  _base_occupied_shout_at = now;
  _send_target_zone(nullptr);
  int spawned = 0;
  for (int i = 0; i < max_active_bombs; ++i) spawned += _spawn_bomb(now) ? 1 : 0;
  broadcast_start_cue();
  // Passes false so that this message does not override the start cue just sent; later waves in
  // on_tick pass true.
  if (spawned > 0) _announce_bomb_wave(false);
  // The first carry and occupy points come one full interval after the start.
  _next_personal_score_at = now + OC_SCORE_CARRY_INTERVAL;
  oc_log().info("Occupation started with {} bombs, {:.1f}s fuse, score target {}", spawned, bomb_fuse_time,
                score_limit > 0 ? std::to_string(score_limit) : std::string("disabled"));
}

void OccupationMode::deactivate() {
  _clear_bombs();
  BaseMode::deactivate();
}

void OccupationMode::_announce_bomb_wave(bool override_previous) {
  announce_localised_to_team(TEAM1, "TAKE_BOMB_TO_ENEMY_BASE", {}, nullptr, false, override_previous);
  announce_localised_to_team(TEAM2, "STOP_BOMB_REACHING_BASE", {}, nullptr, false, override_previous);
}

// ------------------------------------------------------------------ tick

void OccupationMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  // The base tick may have ended the round; nothing below may run then.
  if (ended) return;
  const double now = server.clock.wall();

  std::vector<double> due;
  // Due times leave the queue here and are counted afterwards, so spawning does not touch the
  // vector while it is being filtered.
  std::erase_if(_pending_spawns, [&](double at) {
    if (at > now) return false;
    due.push_back(at);
    return true;
  });
  int spawned = 0;
  for (size_t i = 0; i < due.size(); ++i) {
    // Each due time pays for at most one bomb, and it is used up even if the limit is already
    // reached.
    if (static_cast<int>(bombs.size()) < max_active_bombs && _spawn_bomb(now)) ++spawned;
  }
  if (spawned > 0) _announce_bomb_wave(true);

  _guard_ground_bombs();

  // Shared pointers are copied so that players stay alive and the loop stays valid if a pickup
  // changes server.players.
  std::vector<std::shared_ptr<Player>> roster;
  roster.reserve(server.players.size());
  for (const auto& [id, player] : server.players) roster.push_back(player);
  for (const std::shared_ptr<Player>& player : roster) {
    // A player carries one bomb at most; a second pickup would overwrite the carriers entry and
    // orphan the first bomb.
    if (!_active_player(player.get()) || carriers.contains(player->id)) continue;
    if (const std::optional<int> serial = _nearest_ground_bomb(*player, now)) _pickup_bomb(*player, *serial);
  }

  _announce_base_occupied(now);
  _drive_bot_carriers();

  // Serials are collected first because _detonate_bomb erases from `bombs`.
  std::vector<int> exploding;
  for (const auto& [serial, bomb] : bombs) {
    // Carried bombs are included: picking an armed bomb up does not stop its fuse.
    if (bomb.armed && bomb.explode_at <= now) exploding.push_back(serial);
  }
  for (int serial : exploding) {
    // An earlier explosion in this loop may already have removed this one.
    if (bombs.contains(serial)) _detonate_bomb(serial);
    // An explosion can reach the score limit, and later bombs must not score after the end.
    if (ended) return;
  }
  _award_periodic_scores(now);
}

std::optional<int> OccupationMode::_nearest_ground_bomb(const Player& player, double now) const {
  const Point at = player.position();
  // Returns the first bomb in reach without comparing distances: with serials 4 and 7 both in
  // range, 4 is chosen. The line-of-sight test comes last because it casts rays through the map.
  for (const auto& [serial, bomb] : bombs) {
    // Serials ascend: the first candidate is the lowest.
    if (!bomb.entity_id || bomb.carrier_id || bomb.pickup_after > now) continue;
    if (point_distance(at, bomb.position) > PICKUP_DISTANCE) continue;
    if (!pickup_line_of_sight(server, player, bomb.position, false)) continue;
    return serial;
  }
  return std::nullopt;
}

void OccupationMode::_announce_base_occupied(double now) {
  std::set<int> inside;
  for (const auto& [player_id, serial] : carriers) {
    const Player* carrier = _player_at(player_id);
    if (carrier != nullptr && carrier->team == TEAM1 && target_zone &&
        target_zone->contains(carrier->position()))
      inside.insert(player_id);
  }
  // Only a carrier who was not inside on the previous tick counts as entering, so standing in the
  // base does not repeat the shout.
  bool entered = false;
  for (int player_id : inside) entered = entered || !_carriers_in_base.contains(player_id);
  // Stored before the cooldown test, so an entry during the cooldown is dropped rather than
  // announced late.
  _carriers_in_base = std::move(inside);
  if (!entered || now < _base_occupied_shout_at) return;
  _base_occupied_shout_at = now + BASE_OCCUPIED_SHOUT_COOLDOWN;
  announce_localised_to_team(TEAM1, "BASE_OCCUPIED_ATTACK", {}, nullptr, false, true);
  announce_localised_to_team(TEAM2, "BASE_OCCUPIED_DEFEND", {}, nullptr, false, true);
}

void OccupationMode::_drive_bot_carriers() {
  // Copied because _drop_bomb erases from `carriers`.
  std::vector<std::pair<int, int>> carrying(carriers.begin(), carriers.end());
  for (const auto& [player_id, serial] : carrying) {
    Player* carrier = _player_at(player_id);
    auto bomb = bombs.find(serial);
    if (carrier == nullptr || !carrier->is_bot || bomb == bombs.end()) continue;
    const Point at = carrier->position();
    // Dropping is what arms a bomb, so an attacking bot lets go once inside the base. One that
    // arrives with an armed bomb keeps holding it until it explodes.
    const bool attacker_home =
        carrier->team == TEAM1 && !bomb->second.armed && target_zone && target_zone->contains(at);
    // A defending bot lets go, armed or not, once it is far enough outside the base.
    const bool defender_clear =
        carrier->team == TEAM2 && _target_distance(at) >= _BOT_DEFENDER_DISPOSAL_DISTANCE;
    if (attacker_home || defender_clear) _drop_bomb(*carrier);
  }
}

void OccupationMode::_award_periodic_scores(double now) {
  // More than one period can be due after a slow tick; the points are multiplied rather than lost.
  // The call also moves the next due time forward.
  const int periods = due_periods(now, _next_personal_score_at, OC_SCORE_CARRY_INTERVAL);
  if (periods <= 0) return;
  // Works on a copy, so an award that changes `carriers` cannot break the loop.
  const std::map<int, int> carrying = carriers;
  for (const auto& [player_id, serial] : carrying) {
    Player* carrier = _player_at(player_id);
    if (_active_player(carrier))
      award_personal_score(*this, *carrier, periods * OC_SCORE_CARRY_SCORE, OCC_CARRY_SCORE_REASON);
  }
  std::vector<std::shared_ptr<Player>> roster;
  for (const auto& [id, player] : server.players) roster.push_back(player);
  // Every active TEAM1 player in the base is paid here, so a carrier standing inside earns this on
  // top of the carry points.
  for (const std::shared_ptr<Player>& player : roster) {
    if (_active_player(player.get()) && player->team == TEAM1 && target_zone &&
        target_zone->contains(player->position()))
      award_personal_score(*this, *player, periods * OC_SCORE_OCCUPY_SCORE, OCC_OCCUPY_SCORE_REASON);
  }
}

void OccupationMode::_guard_ground_bombs() {
  const double now = server.clock.monotonic();
  if (_guard_next_at && now < *_guard_next_at) return;
  // Limits the check to once a second, since each bomb may need a flood of the voxels around it.
  _guard_next_at = now + 1.0;
  WorldManager* world = server.world_manager.get();
  if (world == nullptr || !world->map) return;
  const double grace = entomb_seconds(server);
  std::vector<int> serials;
  for (const auto& [serial, bomb] : bombs) serials.push_back(serial);
  for (int serial : serials) {
    auto found = bombs.find(serial);
    if (found == bombs.end()) continue;
    OccupationBomb& bomb = found->second;
    // Carried and armed bombs are never moved.
    const bool idle = bomb.entity_id && !bomb.carrier_id && !bomb.armed;
    std::optional<std::string_view> trapped;
    if (idle) trapped = ground_objective_trapped(*world, bomb.position, false);
    // Called for bombs that are not idle too, with trapped false, so a pickup resets the grace.
    // True implies `trapped` holds a value, which the log line below dereferences.
    if (!_bomb_trap.due(serial, trapped.has_value(), now, grace)) continue;
    Point settled{};
    try {
      settled = resettle_surface(*world, bomb.position, false);
    } catch (const std::exception& error) {
      oc_log().warning("bomb resettle failed: {}", error.what());
      // The timer has already started over, so a failed move is tried again after another full
      // grace.
      continue;
    }
    oc_log().info("Occupation bomb {} {}; resurfacing", serial, *trapped);
    // Order matters: remove the old entity, change the position, then place the new entity there.
    _forget_bomb_entity(bomb);
    bomb.position = settled;
    _place_bomb_entity(bomb, KIND_BOMB, 0.0);
  }
}

// ------------------------------------------------------------------ pickup, drop and explosion

void OccupationMode::_pickup_bomb(Player& player, int serial) {
  auto found = bombs.find(serial);
  if (found == bombs.end()) return;
  OccupationBomb& bomb = found->second;
  // A refused pickup returns before any state changes, leaving the bomb on the ground as it was.
  if (!broadcast_pickup(server, player, BOMB_PICKUP_ID, true, serial)) return;
  _forget_bomb_entity(bomb);
  bomb.carrier_id = player.id;
  // Id, weak pointer and team are kept past the drop so that _detonate_bomb can credit the right
  // player.
  bomb.last_carrier_id = player.id;
  if (auto entry = server.players.find(player.id); entry != server.players.end())
    bomb.last_carrier = entry->second;
  bomb.last_carrier_team = player.team;
  // Marks an armed bomb taken by TEAM2, which earns the intercept disposal score if it later
  // explodes outside the base. A later pickup by TEAM1 does not clear it.
  if (bomb.armed && player.team == TEAM2) bomb.intercepted = true;
  carriers[player.id] = serial;
  end_spawn_protection_for_objective(server, player);
  const std::vector<std::string> name{player.name};
  if (player.team == TEAM1) {
    announce_localised_to_team(TEAM1, "PLAYER_HAS_BOMB_ATTACK", name);
    announce_localised_to_team(TEAM2, "PLAYER_HAS_BOMB_DEFEND", name);
  } else if (bomb.intercepted) {
    announce_localised_to_team(TEAM1, "PLAYER_HAS_BOMB_KILL", name);
    announce_localised_to_team(TEAM2, "PLAYER_HAS_BOMB_HIDE", name);
  } else {
    announce_localised_to_team(TEAM1, "DEFENDER_HAS_THE_BOMB_ATTACK", name);
    announce_localised_to_team(TEAM2, "DEFENDER_HAS_THE_BOMB_DEFEND", name);
  }
}

bool OccupationMode::_drop_bomb(Player& player, std::optional<Point> position, std::optional<Point> velocity,
                                bool forced) {
  // Lays the carrier's bomb on the ground and arms it. Returns false only when an unforced drop is
  // refused, and the player then still carries it. A player without a bomb just loses any stale
  // carriers entry.
  OccupationBomb* bomb = _bomb_of(player);
  if (bomb == nullptr) {
    carriers.erase(player.id);
    return true;
  }
  // After the end the bomb is taken from the player but not laid down or armed.
  if (ended) {
    if (player.pickup_id == BOMB_PICKUP_ID)
      broadcast_drop(server, player, player.position(), {0.0, 0.0, 0.0});
    _forget_carrier(*bomb);
    _forget_bomb_entity(*bomb);
    return true;
  }
  const Point from = position.value_or(player.position());
  const Point speed = velocity.value_or(player.velocity());
  Point rest_from = from;
  if (const std::optional<PickupDrop> drop = broadcast_drop(server, player, from, speed)) {
    // The bomb rests where the broadcast drop says, not where the caller asked.
    rest_from = drop->position;
  } else {
    if (!forced) return false;
    // A carrier who dies or leaves never keeps a bomb the clients cannot see.
    release_carried_pickup(player);
    if (!std::isfinite(from[0]) || !std::isfinite(from[1])) rest_from = player.position();
  }
  const double now = server.clock.wall();
  _forget_carrier(*bomb);
  bomb->last_carrier_id = player.id;
  // The weak pointer is refreshed only if the slot still holds this very player, not another one
  // under the same id.
  if (auto entry = server.players.find(player.id);
      entry != server.players.end() && entry->second.get() == &player)
    bomb->last_carrier = entry->second;
  bomb->position = objective_rest_point(server, rest_from[0], rest_from[1]);
  audio::play_sound(server, BOMB_DROP_SOUND_ID, 1.0, bomb->position);
  // Only the first drop starts the fuse. With a 10 second fuse, a drop at 100 sets the explosion
  // to 110, and a pickup and second drop at 106 leave 4 seconds.
  if (!bomb->armed) {
    bomb->armed = true;
    bomb->explode_at = now + bomb_fuse_time;
  }
  // The minimum keeps the entity's fuse from being zero or negative when the explosion is already
  // due.
  _place_bomb_entity(*bomb, KIND_ARMED, std::max(BOMB_ARMED_MIN_FUSE, bomb->explode_at - now));
  // Without this delay the dropper, still within reach, would pick the bomb up again on the next
  // tick.
  bomb->pickup_after = now + NO_PICKUP_AFTER_DROP_TIME;
  return true;
}

void OccupationMode::_apply_bomb_blast(const BlastRequest& request) {
  server._apply_blast(request);
}

void OccupationMode::_detonate_bomb(int serial) {
  auto found = bombs.find(serial);
  if (found == bombs.end()) return;
  OccupationBomb& bomb = found->second;
  const double now = server.clock.wall();
  Player* thrower = nullptr;
  // A bomb still in someone's hands is dropped at their feet first, and that carrier becomes the
  // blast's thrower. A bomb lying on the ground explodes with no thrower.
  if (bomb.carrier_id) {
    if (Player* carrier = _player_at(bomb.carrier_id)) {
      thrower = carrier;
      broadcast_drop(server, *carrier, carrier->position(), {0.0, 0.0, 0.0});
      bomb.position = objective_rest_point(server, carrier->x, carrier->y);
    }
    _forget_carrier(bomb);
  }
  // Gives the blast an entity to name as its cause, since a carried bomb has none.
  if (!bomb.entity_id) _place_bomb_entity(bomb, KIND_EXPLODING, BOMB_ARMED_MIN_FUSE);
  const Point at = bomb.position;
  const bool inside = _in_target_footprint(at);

  Player* scorer = _player_at(bomb.last_carrier_id);
  // Personal credit requires the same player in the slot, not a newcomer with a reused id, and
  // still on the team they carried for. The team score below does not depend on this.
  if (scorer != nullptr &&
      (bomb.last_carrier.lock().get() != scorer || scorer->team != bomb.last_carrier_team))
    scorer = nullptr;
  Team* attackers = nullptr;
  if (auto team = server.teams.find(TEAM1); team != server.teams.end()) attackers = team->second.get();
  std::string defenders_name;
  if (auto team = server.teams.find(TEAM2); team != server.teams.end() && team->second)
    defenders_name = team->second->name;
  if (inside) {
    if (attackers != nullptr) {
      attackers->add_score(OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE);
      server.broadcast_set_score(*attackers, OCC_BOOM_SCORE_REASON);
    }
    if (scorer != nullptr && bomb.last_carrier_team == TEAM1)
      award_personal_score(*this, *scorer, OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE, OCC_BOOM_SCORE_REASON);
    announce_localised("BOMB_SUCCESSFUL", {defenders_name}, true);
  } else {
    // Outside the base only a TEAM2 last carrier is paid; a TEAM1 bomb that misses earns nothing.
    if (scorer != nullptr && bomb.last_carrier_team == TEAM2) {
      if (bomb.intercepted) {
        award_personal_score(*this, *scorer, OC_SCORE_FOR_DISPOSAL_INTERCEPT,
                             OCC_INTERCEPT_DISPOSAL_SCORE_REASON);
      } else {
        award_personal_score(*this, *scorer, OC_SCORE_FOR_DISPOSAL, OCC_DISPOSAL_SCORE_REASON);
      }
    }
    announce_localised("BOMB_FAIL", {defenders_name}, true);
  }

  // Recorded before the blast: active players within its radius, who earn the survival score if
  // still active afterwards. Weak pointers allow for players who are gone by then.
  std::vector<std::weak_ptr<Player>> witnesses;
  for (const auto& [id, player] : server.players) {
    if (!_active_player(player.get()) ||
        !combat_scores::within(player->position(), at, BOMB_EXPLOSION_RADIUS))
      continue;
    // With friendly fire off, a carrier's own team, the carrier included, gets no survival score.
    if (thrower != nullptr && !server.config.friendly_fire && player->team == thrower->team) continue;
    witnesses.push_back(player);
  }

  BlastRequest blast;
  blast.centre = at;
  blast.damage = BOMB_EXPLOSION_DAMAGE;
  blast.block_damage = BOMB_EXPLOSION_BLOCK_DAMAGE;
  blast.kill_type = BOMB_KILL;
  blast.thrower = thrower;
  blast.crater_radius = 1;
  blast.force_destroy = true;
  blast.blast_radius = BOMB_EXPLOSION_RADIUS;
  blast.knockback_min = BOMB_EXPLOSION_KNOCKBACK_MIN;
  blast.knockback_max = BOMB_EXPLOSION_KNOCKBACK_MAX;
  blast.native_damage_type = BOMB_DAMAGE;
  blast.causer_entity_id = bomb.entity_id;
  try {
    _apply_bomb_blast(blast);
  } catch (const std::exception& error) {
    // A failed blast must not leave a dead bomb in play: the round goes on.
    oc_log().error("Occupation bomb {} blast failed: {}", serial, error.what());
  }

  for (const std::weak_ptr<Player>& witness : witnesses) {
    const std::shared_ptr<Player> survivor = witness.lock();
    if (survivor && _active_player(survivor.get()))
      award_objective_event(survivor.get(), OC_SCORE_SURVIVE, OCC_SURVIVE_SCORE_REASON);
  }
  audio::play_sound(server, audio::explosion_sound(at, BOMB_EXPLODE_SOUND_ID, BOMB_EXPLODE_WATER_SOUND_ID),
                    1.0, at);

  // The blast may have run other hooks: find the bomb again.
  if (auto again = bombs.find(serial); again != bombs.end()) {
    _forget_bomb_entity(again->second);
    _forget_carrier(again->second);
    bombs.erase(again);
  }
  // The replacement's delay counts from the time read before the blast.
  _pending_spawns.push_back(now + OC_BOMB_RESPAWN_TIME_ON_EXPLOSION);
  // Checked last, so the bomb is already gone and its maps are consistent when the round ends.
  if (inside && score_limit > 0 && attackers != nullptr && attackers->score >= score_limit)
    _end_by_score(TEAM1);
}

// ------------------------------------------------------------------ kills and other hooks

std::vector<Player*> OccupationMode::_team_carriers(int team) const {
  std::vector<Player*> out;
  for (const auto& [player_id, serial] : carriers) {
    Player* carrier = _player_at(player_id);
    auto bomb = bombs.find(serial);
    // Both the bomb's recorded team and the player's present team must match, so a carrier who has
    // just switched sides counts for neither.
    if (carrier != nullptr && bomb != bombs.end() && bomb->second.last_carrier_team == team &&
        carrier->team == team)
      out.push_back(carrier);
  }
  return out;
}

void OccupationMode::_award_kill_events(Player* victim, Player* killer, int kill_type) {
  if (ended || !combat_scores::eligible_kill(killer, victim, kill_type)) return;
  const OccupationBomb* carried = _bomb_of(*victim);
  // Killing an enemy carrier is paid as an intercept in on_player_death, so the classification
  // below is skipped and the kill is not paid twice.
  const bool victim_carrying = carried != nullptr && carried->last_carrier_team != killer->team;
  if (!victim_carrying) {
    std::vector<BlastVec> defend_points;
    std::vector<BlastVec> attack_points;
    for (const auto& [serial, bomb] : bombs) {
      if (!bomb.entity_id || bomb.carrier_id) continue;
      // A bomb the killer's team has armed is something to defend; any other bomb on the ground is
      // something to attack. An unarmed one is thus an attack point for both teams.
      if (bomb.armed && bomb.last_carrier_team == killer->team) {
        defend_points.push_back(bomb.position);
      } else {
        attack_points.push_back(bomb.position);
      }
    }
    const std::vector<Player*> killer_carriers = _team_carriers(killer->team);
    const std::optional<std::string> event =
        combat_scores::classify_objective_kill(*killer, *victim, false, killer_carriers, defend_points,
                                               attack_points, OC_CARRIER_THREAT_RADIUS, OC_THREAT_RADIUS);
    if (event && _KILL_EVENT_AMOUNTS.contains(*event))
      combat_scores::award_kill_event(&server, killer, event, _KILL_EVENT_AMOUNTS, _KILL_EVENT_REASONS, this);
  }
  const std::vector<Player*> victim_carriers = _team_carriers(victim->team);
  // This award goes to the victim, for drawing the killer's attention while a teammate carries a
  // bomb.
  if (combat_scores::is_distraction(*victim, killer, kill_type, victim_carriers, OC_THREAT_RADIUS))
    combat_scores::award_kill_event(&server, victim, std::string("distract"), _KILL_EVENT_AMOUNTS,
                                    _KILL_EVENT_REASONS, this);
}

void OccupationMode::on_player_death(Player* player, Player* killer, int kill_type) {
  BaseMode::on_player_death(player, killer, kill_type);
  if (player == nullptr || !_owns_slot(player)) return;
  // Must run before the drop below, because it reads who was carrying what at the moment of death.
  _award_kill_events(player, killer, kill_type);
  if (const OccupationBomb* bomb = _bomb_of(*player)) {
    const int carrier_team = bomb->last_carrier_team;
    // Suicides, kills by the carrier's own team and kills after the end earn no intercept.
    if (!ended && killer != nullptr && killer != player && playable_team(killer->team) &&
        killer->team != carrier_team) {
      int team_score = 0;
      if (auto team = server.teams.find(killer->team); team != server.teams.end() && team->second) {
        team->second->add_score(OC_TEAM_SCORE_FOR_KILLING_CARRIER);
        server.broadcast_set_score(*team->second, OCC_INTERCEPT_SCORE_REASON);
        team_score = team->second->score;
      }
      award_personal_score(*this, *killer, OC_SCORE_INTERCEPT, OCC_INTERCEPT_SCORE_REASON);
      if (score_limit > 0 && team_score >= score_limit) _end_by_score(killer->team);
    }
  }
  // Comes after the intercept score: if that ended the round, _drop_bomb removes the bomb instead
  // of arming it.
  _drop_bomb(*player);
}

void OccupationMode::on_player_leave(Player& player) {
  _drop_bomb(player);
}

void OccupationMode::on_player_team_change(Player& player, int, int) {
  // The bomb keeps the team it was picked up for, so a player who switches sides gets no personal
  // credit when it explodes.
  _drop_bomb(player);
}

std::optional<bool> OccupationMode::handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                                       const std::array<double, 3>& velocity) {
  // False means the player holds none of this mode's bombs. True means the request was dealt with,
  // even if the drop was refused and the bomb is still carried.
  if (_bomb_of(player) == nullptr) return false;
  _drop_bomb(player, position, velocity, false);
  return true;
}

void OccupationMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  _send_target_zone(&connection);
  if (EntityRegistry* registry = server.entity_registry.get()) {
    // Only bombs with an entity are sent; a carried bomb has none.
    for (const auto& [serial, bomb] : bombs) {
      if (const MapEntity* entity = bomb.entity_id ? registry->get(*bomb.entity_id) : nullptr)
        send_create_entity_to(connection, *entity);
    }
  }
  send_start_cue_to(connection);
}

std::optional<std::string> OccupationMode::start_cue_for(const Player* player) {
  if (player == nullptr) return std::nullopt;
  if (player->team == TEAM1) return std::string("OCCUPATION_START_ATTACK");
  if (player->team == TEAM2) return std::string("OCCUPATION_START_DEFEND");
  return std::nullopt;
}

int OccupationMode::end_message_id(std::optional<int> winner) {
  return winner ? OCCUPATION_WIN_MESSAGE : TEAM_SCORES_DRAW;
}

bool OccupationMode::escape_watch_objective_player(const Player& player) {
  return carriers.contains(player.id);
}

}  // namespace tf
