/*
 * Runs a two-team match in which a player takes the other team's intel and scores by bringing it
 * into his own base box. One state record per team holds the positions, holder, drop time and
 * carry clock, and the transitions for pickup, drop, return and capture rewrite it. The start hook
 * fixes anchors, homes and boxes before entities are placed. After that a tick runs in order:
 * trapped ground intel, timed returns, rules for each living player, then the carrier clock.
 * Death, leaving and a team change all end in a forced drop. A transition sets the intel position
 * before rebuilding the entity, which is placed from it.
 */
#include "modes/ctf_mode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_scores.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/carried_objectives.h"
#include "modes/mode_helpers.h"
#include "player/player.h"
#include "player/team.h"
#include "projectiles/pickups.h"
#include "protocol/packets_player.h"
#include "protocol/teams.h"
#include "runtime/config.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/initial_info_builder.h"
#include "session/scoreboard.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& ctf_log() {
  return get_logger("modes.ctf");
}

// The two keys of the per-team state map. The loops walk them in this order, so TEAM1 is handled
// first.
constexpr int CTF_TEAMS[] = {TEAM1, TEAM2};

// Other team values have no state record, so such players must be filtered out before the
// per-player rules look one up.
bool ctf_playable(const Player& player) {
  return player.team == TEAM1 || player.team == TEAM2;
}

// The overlay's value, else the game rule (only when configuration named it,
// if `rule_only_when_explicit`), else the class default.
bool ctf_switch(const ServerConfig& config, std::string_view code, std::string_view overlay_key,
                std::string_view rule_key, bool rule_only_when_explicit, bool fallback) {
  // An overlay value that is neither boolean nor number is ignored, and the lookup goes on to the
  // game rule.
  if (const ConfigValue* value = config.mode_setting(code, overlay_key)) {
    if (value->is_boolean()) return value->as_boolean();
    if (value->is_number()) return value->as_number() != 0.0;
  }
  // Lets a variant keep its own default: if configuration did not name the rule, the rule table's
  // value is passed over and the class default wins.
  if (rule_only_when_explicit && !config.game_rules.explicit_keys.contains(std::string(rule_key))) return fallback;
  return rule_value_truth(config.game_rules.get(rule_key));
}

// Escapes control characters, so that a line break in a name cannot split a log line.
std::string ctf_player_name(const Player& player) {
  return escape_control(player.name);
}

}  // namespace

// Keys are the event names used when a kill is scored. This map and the reason map below must list
// the same names, because both are handed over together for one event.
const std::map<std::string, int> CTFMode::_KILL_EVENT_AMOUNTS = {
    {"intercept", 50}, {"carrier_defend", 100}, {"defend", 50},
    {"assault", 50},   {"assault_enemy", 50},   {"distract", 100},
};
const std::map<std::string, int> CTFMode::_KILL_EVENT_REASONS = {
    {"intercept", CTF_INTERCEPT_SCORE_REASON}, {"carrier_defend", CTF_CARRIER_DEFEND_SCORE_REASON},
    {"defend", CTF_DEFEND_SCORE_REASON},       {"assault", CTF_ASSAULT_SCORE_REASON},
    {"assault_enemy", CTF_ASSAULT_ENEMY_SCORE_REASON}, {"distract", CTF_DISTRACT_SCORE_REASON},
};

// The plain mode goes through the protected constructor with stock defaults. A variant calls that
// constructor with its own name, code and defaults.
CTFMode::CTFMode(TumbleforgeServer& owner) : CTFMode(owner, "Capture the Flag", "ctf", Defaults{}) {}

CTFMode::CTFMode(TumbleforgeServer& owner, std::string mode_name, std::string code, Defaults class_defaults)
    : BaseMode(owner, std::move(mode_name)), defaults(class_defaults) {
  // Must come before the settings are resolved, since that step dereferences the mode code to find
  // its overlay.
  mode_code = std::move(code);
  // Creates both records up front. Later lookups use `at`, which throws for a team without a
  // record instead of adding an empty one.
  for (int team : CTF_TEAMS) _intel[team] = IntelState{};
  _resolve_settings();
}

void CTFMode::_resolve_settings() {
  const ServerConfig& config = server.config;
  const std::string& code = *mode_code;
  score_limit = mode_whole_number(config.mode_rule(code, "score_limit", "RULE_CTF_SCORE_TARGET"), DEFAULT_SCORE_LIMIT);
  time_limit = config.configured_time_limit(code, mode_data::get(code).default_time_limit);
  // Auto return and shooting with the intel use the game rule just when it was set explicitly,
  // because their class defaults differ between variants. The two switches passed `false` here
  // follow the rule's current value, and their fallback argument is not reached.
  intel_auto_return = ctf_switch(config, code, "intel_auto_return", "RULE_CTF_ENABLE_INTEL_AUTO_RETURN", true,
                                 defaults.intel_auto_return_default);
  intel_return_on_touch =
      ctf_switch(config, code, "intel_return_on_touch", "RULE_CTF_ENABLE_INTEL_RETURN_ON_TOUCH", false, false);
  intel_in_own_base_to_score = ctf_switch(config, code, "intel_in_own_base_to_score",
                                          "RULE_CTF_ENABLE_INTEL_IN_OWN_BASE_TO_SCORE", false, false);
  shoot_with_intel = ctf_switch(config, code, "shoot_with_intel", "RULE_CTF_ENABLE_SHOOT_WITH_INTEL", true,
                                defaults.shoot_with_intel_default);
}

CTFMode::IntelState& CTFMode::state(int team) {
  return _intel.at(team);
}
const CTFMode::IntelState& CTFMode::state(int team) const {
  return _intel.at(team);
}

// Compares identity, not id, so a different player object that reuses the same id does not count
// as the holder.
std::optional<int> CTFMode::held_intel_team(const Player& player) const {
  for (int team : CTF_TEAMS) {
    if (state(team).holder.get() == &player) return team;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ start

void CTFMode::on_mode_start() {
  BaseMode::on_mode_start();
  // Hides markers left from the previous round. This has to run before the carry state is reset,
  // which wipes the exposed flags it reads. The set keeps a player who holds both intels from
  // being cleared twice.
  std::set<const Player*> cleared;
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    Player* holder = intel.holder.get();
    if (holder == nullptr || !intel.carrier_exposed || cleared.contains(holder)) continue;
    cleared.insert(holder);
    if (_owns_slot(holder)) _set_carrier_visibility(*holder, false);
  }
  _reset_carry_state();
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    // A holder who no longer owns his slot is not touched here, but the intel still loses its
    // reference to him below.
    if (intel.holder && _owns_slot(intel.holder.get())) {
      // A restart keeps the player but not his burden.
      intel.holder->pickup_id.reset();
      intel.holder->pickup_state.reset();
      intel.holder->pickup_burdensome = false;
      _set_native_burden(*intel.holder);
    }
    intel.holder.reset();
    intel.drop_time = 0.0;
  }

  WorldManager* world = server.world_manager.get();
  for (int team : CTF_TEAMS) {
    if (world != nullptr) {
      // The map's own anchor is preferred. With no world the ground lookup returns its fixed
      // height, so TEAM1's base becomes (64, 256, 59.75).
      state(team).base_position = world->spawn_search.team_base_anchor(team);
    } else {
      state(team).base_position = team == TEAM1 ? _ground_anchor(64, 256) : _ground_anchor(448, 256);
    }
  }
  // A separate pass, because an intel home is aimed at the enemy base and so needs both base
  // positions to be known.
  for (int team : CTF_TEAMS) {
    const int enemy = enemy_team(team);
    const std::vector<MapZone>* zones = world != nullptr ? &world->map_metadata.team_base_zones(team) : nullptr;
    const MapZone* first = zones != nullptr && !zones->empty() ? &zones->front() : nullptr;
    // With an authored zone the offset is measured inside that zone. Without one the larger
    // fallback applies: by default the intel stands 12 blocks from the base towards the enemy.
    const double offset = first != nullptr ? defaults.intel_offset_from_base : defaults.intel_fallback_offset_from_base;
    state(team).intel_position = _intel_home(state(team).base_position, state(enemy).base_position, offset, first,
                                             team == TEAM1 ? 1.0 : -1.0);
  }
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    // Home is a copy of the starting position. The two part when the intel is dropped, and a
    // return restores the position from here.
    intel.intel_home = intel.intel_position;
    // Stored once, so the capture test and the minimap packets keep using the same box. It may be
    // built around the base position, which is set by now.
    intel.base_box = _base_zone(team).bounds;
    if (auto found = server.teams.find(team); found != server.teams.end() && found->second)
      found->second->set_intel_position(intel.intel_position[0], intel.intel_position[1], intel.intel_position[2]);
  }
  // Entities and zone packets come last, because both are built from the positions and boxes
  // settled above.
  _place_objective_entities();
  _send_base_zones();
  ctf_log().info("CTF mode started");
}

CTFMode::Point CTFMode::_ground_anchor(double x, double y) const {
  if (const WorldManager* world = server.world_manager.get()) {
    try {
      // A lookup that throws is logged and replaced by the fixed height below, so a bad column
      // cannot stop a start or a drop.
      return world->spawn_search.dry_ground_anchor(x, y);
    } catch (const std::exception& error) {
      ctf_log().debug("ground anchor failed: {}", error.what());
    }
  }
  return {x, y, FALLBACK_GROUND_Z};
}

// Steps from the base along the straight line to the enemy base and grounds the result. With bases
// at (64, 256) and (448, 256) and an offset of 12, the direction is (1, 0) and the intel lands in
// column (76, 256).
CTFMode::Point CTFMode::_intel_home(const Point& base, const Point& enemy_base, double offset,
                                    const MapZone* base_zone, double fallback_sign) const {
  const double dx = enemy_base[0] - base[0];
  const double dy = enemy_base[1] - base[1];
  const double length = std::hypot(dx, dy);
  // Bases on the same spot would divide by zero. The sign then sends the two intels opposite ways
  // along x.
  const double ux = length < 0.000001 ? fallback_sign : dx / length;
  const double uy = length < 0.000001 ? 0.0 : dy / length;
  double distance = std::max(offset, 0.0);
  // An offset of zero skips the clamp and leaves the intel on the base anchor.
  if (base_zone != nullptr && distance > 0.0) {
    auto [x0, x1, y0, y1] = base_zone->xy_bounds();
    // An authored zone may list an axis high end first.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    double limit = distance;
    // Shortens the distance so that the point stays inside the zone on one axis. An axis with
    // almost no movement is skipped, as it cannot be left and would divide by about zero.
    auto limit_axis = [&](double p, double u, int low, int high) {
      if (u > 0.000000001) limit = std::min(limit, (high - 1 + 0.5 - p) / u);
      if (u < -0.000000001) limit = std::min(limit, (low + 1 + 0.5 - p) / u);
    };
    limit_axis(base[0], ux, x0, x1);
    limit_axis(base[1], uy, y0, y1);
    // The minimum radius beats the zone edge. With base x 64, direction +1, offset 20 and a zone
    // ending at 70, the limit is 70 - 0.5 - 64 = 5.5, so 5.5 is used. If the zone ended at 66 the
    // limit would be 1.5 and the distance 3, which is past the edge. An offset below 3 lowers that
    // minimum to itself.
    distance = std::max(std::min(distance, CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE), limit);
  }
  return _ground_anchor(base[0] + ux * distance, base[1] + uy * distance);
}

// ------------------------------------------------------------------ zones and entities

ObjectiveZone CTFMode::_base_zone(int team) const {
  const WorldManager* world = server.world_manager.get();
  if (world != nullptr) {
    const std::vector<MapZone>& zones = world->map_metadata.team_base_zones(team);
    // The first authored zone is the one that counts; further zones of the team are ignored here.
    if (!zones.empty()) {
      const int shift = world->map ? world->map->source_z_shift() : 0;
      return objective_zone_from_map_zone(team, zones.front(), shift);
    }
  }
  const Point& base = state(team).base_position;
  // Without an authored zone the box is built round the base anchor. For (64, 256, 59.75) it spans
  // x 59 to 69, y 251 to 261 and z 56.75 to 65.75 before clamping.
  const double reach = CLASSIC_CTF_BASE_CAPTURE_DISTANCE;
  return ObjectiveZone{team, clamp_bounds({base[0] - reach, base[0] + reach, base[1] - reach, base[1] + reach,
                                           base[2] - 3.0, base[2] + 6.0}),
                       base};
}

protocol::MinimapZone CTFMode::_base_zone_packet(int team) const {
  std::array<int, 3> color{};
  if (auto found = server.teams.find(team); found != server.teams.end() && found->second) color = found->second->color;
  // The box computed at start, so a later clear can name the same six numbers.
  const ObjectiveZone zone{team, state(team).base_box, state(team).base_position};
  return minimap_zone_packet(zone, color, ZONE_ICON_CTF, TEAM_NEUTRAL, 1.0, false);
}

// With a connection the zones go to that client alone; with null they are broadcast.
void CTFMode::_send_base_zones(Connection* connection) {
  for (int team : CTF_TEAMS) {
    send_or_broadcast(server, _base_zone_packet(team).generate(), connection);
  }
}

void CTFMode::_place_objective_entities() {
  EntityRegistry* registry = server.entity_registry.get();
  WorldManager* world = server.world_manager.get();
  // Without a registry or a world there is nothing to place, and the match runs on the state
  // records alone.
  if (registry == nullptr || world == nullptr) return;
  // Clears base and intel entities left by the map or an earlier start, so that a restart does not
  // leave duplicates.
  for (const std::shared_ptr<MapEntity>& entity : registry->all()) {
    if (entity->kind != "base" && entity->kind != "intel") continue;
    // Read before the removal. Clients are told to destroy just those entities that were alive and
    // visible on the wire.
    const bool shown = entity->alive && entity->wire_visible;
    registry->remove(entity->entity_id);
    if (shown) server.broadcast_destroy_entity(entity->entity_id);
  }
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    const int wire_team = protocol::internal_team_to_wire(team);
    // Entities sit on the surface, while the stored positions are a standing body's. The column is
    // shared but the height is looked up again.
    const PlayerPosition base = world->spawn_search.dry_surface_anchor(intel.base_position[0], intel.base_position[1]);
    // Entity type 1 breaks the client's join in this scene: the base exists
    // for the server only and is shown as its minimap zone.
    EntityPlacement base_placement;
    base_placement.state = wire_team;
    base_placement.kind = "base";
    base_placement.wire_visible = false;
    intel.base_entity = registry->place(BASE, base[0], base[1], base[2], base_placement).entity_id;
    const PlayerPosition spot =
        world->spawn_search.dry_surface_anchor(intel.intel_position[0], intel.intel_position[1]);
    EntityPlacement intel_placement;
    intel_placement.state = wire_team;
    intel_placement.kind = "intel";
    MapEntity& placed = registry->place(INTEL_PICKUP, spot[0], spot[1], spot[2], intel_placement);
    intel.intel_entity = placed.entity_id;
    if (server.config.entities_wire_ready) server.broadcast_create_entity(placed);
  }
}

// Rebuilds the ground entity by removing the old one and, if visible, placing a new one at the
// current intel position. Callers must therefore update the position first.
void CTFMode::_set_intel_entity(int team, bool visible, bool broadcast) {
  EntityRegistry* registry = server.entity_registry.get();
  WorldManager* world = server.world_manager.get();
  if (registry == nullptr || world == nullptr) return;
  IntelState& intel = state(team);
  remove_objective_entity(server, intel.intel_entity);
  // The id is forgotten even when nothing replaces it, so a carried intel reports no entity.
  intel.intel_entity.reset();
  if (!visible) return;
  const PlayerPosition spot = world->spawn_search.dry_surface_anchor(intel.intel_position[0], intel.intel_position[1]);
  EntityPlacement placement;
  placement.state = protocol::internal_team_to_wire(team);
  placement.kind = "intel";
  MapEntity& placed = registry->place(INTEL_PICKUP, spot[0], spot[1], spot[2], placement);
  intel.intel_entity = placed.entity_id;
  if (broadcast && server.config.entities_wire_ready) server.broadcast_create_entity(placed);
}

void CTFMode::_set_carrier_visibility(Player& player, bool visible, Connection* connection) {
  // A negative id cannot name a player on the wire, so no marker is sent.
  if (player.id < 0) return;
  const std::vector<std::uint8_t> data = minimap_marker_packet(player.id, visible);
  if (connection != nullptr) {
    connection->send(data, true);
  } else {
    server.broadcast_known_player_packet(data, player.id, true);
  }
}

// ------------------------------------------------------------------ tick

void CTFMode::on_tick(long long loop_count) {
  BaseMode::on_tick(loop_count);
  if (ended) return;
  // Drop times are stored from this same wall clock, so the differences taken below are
  // meaningful. The ground guard keeps its own monotonic time.
  const double now = server.clock.wall();
  _guard_ground_intel();
  if (ended) return;
  if (intel_auto_return) {
    for (int team : CTF_TEAMS) {
      const IntelState& intel = state(team);
      // The drop time test leaves a home intel alone, as its drop time is 0. An intel dropped at
      // 1000 goes home on the first tick at or after 1060.
      if (!intel.holder && intel.drop_time > 0.0 && now - intel.drop_time >= CTF_INTEL_RETURN_TIME)
        _return_intel(team, nullptr);
    }
  }
  // A copy of shared pointers: the rules below can change the match, and the loop must neither
  // walk a changing roster nor lose a player midway.
  std::vector<std::shared_ptr<Player>> roster;
  roster.reserve(server.players.size());
  for (const auto& [id, player] : server.players) roster.push_back(player);
  for (const std::shared_ptr<Player>& player : roster) {
    // A capture by an earlier player may have ended the match, in which case the rest of the
    // roster is skipped.
    if (ended) return;
    if (!player || !player->alive || !ctf_playable(*player)) continue;
    run_player_rules(player, now);
  }
  // Runs after the player rules, so an intel picked up in this tick has its carry clock started in
  // the same tick.
  if (!ended) _tick_carriers(now);
}

// The order matters: a touch that returns the own intel makes it count as home for the capture
// test further down, and a pickup inside the base box can be captured at once.
void CTFMode::run_player_rules(const std::shared_ptr<Player>& player, double now) {
  const int own = player->team;
  const int enemy = enemy_team(own);
  const Point at = player->position();
  IntelState& own_intel = state(own);
  if (intel_return_on_touch && !own_intel.holder && own_intel.drop_time > 0.0 &&
      point_distance(at, own_intel.intel_position) <= PICKUP_DISTANCE &&
      pickup_line_of_sight(server, *player, own_intel.intel_position, true))
    _return_intel(own, player.get());
  IntelState& enemy_intel = state(enemy);
  // The cooldown holds for any player, not just the one who dropped it: after a drop at 1000 the
  // intel can be taken once the clock is past 1002.5. A home intel has drop time 0 and passes.
  if (!enemy_intel.holder && point_distance(at, enemy_intel.intel_position) <= PICKUP_DISTANCE &&
      pickup_line_of_sight(server, *player, enemy_intel.intel_position, true) &&
      now - enemy_intel.drop_time > pickup_cooldown)
    _pickup_intel(*player, enemy);
  if (enemy_intel.holder.get() == player.get() && _is_at_base(*player, own)) {
    // Neither carried nor lying dropped. This blocks a capture just when the rule asks for the own
    // intel to be in its base.
    const bool own_home = !own_intel.holder && own_intel.drop_time <= 0.0;
    if (!intel_in_own_base_to_score || own_home) _capture_intel(*player, enemy);
  }
}

// The box decides x and y, with half a block of slack. Height is judged against the base anchor
// instead of the box's z range.
bool CTFMode::_is_at_base(const Player& player, int team) const {
  const Bounds& box = state(team).base_box;
  const double tolerance = BASE_ZONE_DISTANCE_TOLERANCE;
  if (player.x < box.x0 - tolerance || player.x > box.x1 + tolerance) return false;
  if (player.y < box.y0 - tolerance || player.y > box.y1 + tolerance) return false;
  // Height grows downwards, so a positive difference means the player is below the base anchor.
  const double dz = player.z - state(team).base_position[2];
  if (std::fabs(dz) <= BASE_HEIGHT_TOLERANCE) return true;
  // Past 6 blocks, only a deeper position within the configured pit depth may still count. A
  // configured depth of 6 or less leaves no such range.
  if (!(dz > BASE_HEIGHT_TOLERANCE && dz <= server.config.ctf_base_pit_depth)) return false;
  const WorldManager* world = server.world_manager.get();
  if (world == nullptr || !world->map) return false;
  // A pit dug out of the base floor is open to the sky; a tunnel has a roof.
  const int column_x = static_cast<int>(player.x);
  const int column_y = static_cast<int>(player.y);
  // Columns outside the map are refused before the height lookup.
  if (column_x < 0 || column_y < 0 || column_x >= voxel::MAP_EDGE || column_y >= voxel::MAP_EDGE) return false;
  // Open sky means that the column's top solid block is not above the player. At z 70.2 a top at
  // 72 passes, since 72 >= 70, while a roof at 60 fails.
  return world->get_height(column_x, column_y) >= static_cast<int>(player.z);
}

// ------------------------------------------------------------------ transitions

void CTFMode::_pickup_intel(Player& player, int intel_team) {
  // The slot check also protects the roster lookup below, which would throw for a player who is no
  // longer in it.
  if (ended || !_owns_slot(&player)) return;
  // A refused pickup leaves before any state has changed, so the intel stays on the ground.
  if (!broadcast_pickup(server, player, INTEL_PICKUP, true, intel_team)) return;
  IntelState& intel = state(intel_team);
  // Must be read before the drop time is zeroed. The claim award is for taking the intel off its
  // home, so picking up a dropped one pays nothing and the award cannot be repeated by dropping
  // and retaking.
  const bool from_home = intel.drop_time == 0.0 && intel.intel_position == intel.intel_home;
  // The holder is kept as the roster's own record, so it never dangles.
  intel.holder = server.players.at(player.id);
  intel.drop_time = 0.0;
  if (from_home) _award_player_score(player, CTF_SCORE_CLAIM, CTF_CLAIM_SCORE_REASON);
  if (auto team = server.teams.find(intel_team); team != server.teams.end() && team->second)
    team->second->pick_up_intel(player);
  _set_intel_entity(intel_team, false);
  // Empties the carry clock for the new holder; the next carrier pass starts it afresh.
  _clear_carry_state(intel_team);
  end_spawn_protection_for_objective(server, player);
  announce_localised_to_player(player, "CTF_YOU_HAVE_FLAG");
  announce_localised_to_team(player.team, "CTF_TEAM_HAS_FLAG", {player.name}, &player);
  announce_localised_to_team(intel_team, "CTF_ENEMY_HAS_FLAG", {player.name});
  audio::play_sound(server, CLASSIC_PICKUP_SOUND_ID, 1.0, player.position());
  ctf_log().info("{} picked up {} intel", ctf_player_name(player), team_name(intel_team));
}

void CTFMode::_capture_intel(Player& player, int intel_team) {
  if (ended) return;
  // The capture goes ahead even if the drop is refused. The item is then released directly, so the
  // player does not keep it.
  if (!broadcast_drop(server, player, player.position(), {0.0, 0.0, 0.0})) {
    release_carried_pickup(player);
  }
  // Has to come before the holder is reset, because it uses the holder to forget his escorts. Its
  // result tells whether a marker was showing and needs hiding.
  if (_clear_carry_state(intel_team)) _set_carrier_visibility(player, false);
  IntelState& intel = state(intel_team);
  intel.holder.reset();
  intel.intel_position = intel.intel_home;
  intel.drop_time = 0.0;
  if (auto team = server.teams.find(intel_team); team != server.teams.end() && team->second)
    team->second->return_intel(intel.intel_home);
  _set_intel_entity(intel_team, true);
  player.captures += 1;
  _award_player_score(player, CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL, CTF_CAPTURE_SCORE_REASON);
  const int capturing = player.team;
  bool winning = false;
  if (auto found = server.teams.find(capturing); found != server.teams.end() && found->second) {
    Team& team = *found->second;
    team.add_capture();
    server.broadcast_set_score(team, CTF_CAPTURE_SCORE_REASON);
    // A limit of 0 or less means no score limit. With the default of 5, the capture that brings
    // the score to 5 wins.
    winning = score_limit > 0 && team.score >= score_limit;
  }
  announce_localised_to_team(capturing, "CTF_TEAM_SCORE", {player.name});
  announce_localised_to_team(intel_team, "CTF_ENEMY_SCORE", {player.name});
  audio::play_team_relative(server, capturing, EVENT_POSITIVE_SOUND_ID, EVENT_NEGATIVE_SOUND_ID);
  ctf_log().info("{} captured {} intel", ctf_player_name(player), team_name(intel_team));
  // Ending is left to last, so the score, messages and sound of the winning capture go out first.
  if (winning) _end_by_score(capturing);
}

bool CTFMode::_drop_intel(Player& player, int intel_team, std::optional<Point> position, std::optional<Point> velocity,
                          bool forced) {
  // Forced drops pass neither value, so the player's own position and velocity are used.
  const Point from = position.value_or(player.position());
  const Point speed = velocity.value_or(player.velocity());
  const bool connected = _owns_slot(&player);
  std::optional<PickupDrop> accepted;
  // A player who has lost his slot gets no drop broadcast; his intel takes the forced path below.
  if (connected) accepted = broadcast_drop(server, player, from, speed);
  double drop_x = 0.0;
  double drop_y = 0.0;
  if (accepted) {
    drop_x = accepted->position[0];
    drop_y = accepted->position[1];
  } else {
    // A refused voluntary drop stops here with nothing changed. A forced one must go on, or the
    // intel would stay with a dead or departed holder.
    if (!forced) return false;
    // A position that is not finite cannot choose a ground column, so the player's own coordinates
    // stand in.
    const bool usable = std::isfinite(from[0]) && std::isfinite(from[1]);
    drop_x = usable ? from[0] : player.x;
    drop_y = usable ? from[1] : player.y;
    release_carried_pickup(player);
  }
  if (_clear_carry_state(intel_team) && connected) _set_carrier_visibility(player, false);
  IntelState& intel = state(intel_team);
  intel.holder.reset();
  // Just x and y come from the drop. The height is that of the ground in that column, so an intel
  // dropped in mid-air does not hang there.
  intel.intel_position = _ground_anchor(drop_x, drop_y);
  // A value above 0 is what marks the intel as dropped; it starts both the pickup cooldown and the
  // return delay.
  intel.drop_time = server.clock.wall();
  if (auto team = server.teams.find(intel_team); team != server.teams.end() && team->second)
    team->second->drop_intel(intel.intel_position[0], intel.intel_position[1], intel.intel_position[2]);
  _set_intel_entity(intel_team, true);
  ctf_log().info("{} dropped {} intel at ({:.2f}, {:.2f}, {:.2f}){}",
                 player.name.empty() ? std::string("?") : ctf_player_name(player), team_name(intel_team),
                 intel.intel_position[0], intel.intel_position[1], intel.intel_position[2],
                 connected ? "" : " (departed)");
  return true;
}

// Does not clear a holder, so it is for ground intels; its callers check that first. A null
// returner means the timer or the ground guard, which gives no award and no chat message.
void CTFMode::_return_intel(int intel_team, Player* returned_by) {
  IntelState& intel = state(intel_team);
  intel.intel_position = intel.intel_home;
  intel.drop_time = 0.0;
  if (auto team = server.teams.find(intel_team); team != server.teams.end() && team->second)
    team->second->return_intel(intel.intel_home);
  _set_intel_entity(intel_team, true);
  if (returned_by != nullptr)
    _award_player_score(*returned_by, CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL, NO_SCORE_REASON);
  audio::play_sound(server, FLAG_RETURNED_SOUND_ID);
  if (returned_by != nullptr && !returned_by->name.empty())
    announce_localised("CTF_FLAG_RETURNED", {returned_by->name, team_name(intel_team)}, true);
  ctf_log().info("{} intel returned (by={})", team_name(intel_team),
                 returned_by != nullptr ? ctf_player_name(*returned_by) : std::string("timer"));
}

void CTFMode::_guard_ground_intel() {
  const double now = server.clock.monotonic();
  // Runs at most once a second, however fast the ticks come. Monotonic time keeps a clock change
  // from stalling it.
  if (_guard_next_at && now < *_guard_next_at) return;
  _guard_next_at = now + 1.0;
  WorldManager* world = server.world_manager.get();
  if (world == nullptr || !world->map) return;
  const double grace = entomb_seconds(server);
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    if (intel.holder) {
      // A carried intel is reported as not trapped, with no terrain check.
      _intel_trap.due(team, false, now, grace);
      continue;
    }
    const std::optional<std::string_view> trapped = ground_objective_trapped(*world, intel.intel_position, true);
    // The timer is fed on each check, trapped or not, and decides when the grace has run out. The
    // log line below dereferences the reason, so it relies on the timer not firing for an
    // untrapped intel.
    if (!_intel_trap.due(team, trapped.has_value(), now, grace)) continue;
    ctf_log().info("{} intel {}; recovering", team_name(team), *trapped);
    // A dropped intel that would go home by timer anyway is sent there early. A home intel, or a
    // dropped one without auto return, is moved to a new surface spot instead.
    if (intel.drop_time > 0.0 && intel_auto_return) {
      _return_intel(team, nullptr);
      continue;
    }
    Point settled{};
    try {
      settled = resettle_surface(*world, intel.intel_position, true);
    } catch (const std::exception& error) {
      ctf_log().warning("intel resettle failed: {}", error.what());
      // The intel stays where it is, and a later check can try again.
      continue;
    }
    intel.intel_position = settled;
    auto found = server.teams.find(team);
    Team* record = found != server.teams.end() ? found->second.get() : nullptr;
    if (intel.drop_time <= 0.0) {
      // Later returns must not bury it again.
      intel.intel_home = settled;
      if (record != nullptr) record->return_intel(settled);
    } else if (record != nullptr) {
      // Keeps the drop time, so the intel still counts as dropped and its home does not move.
      record->drop_intel(settled[0], settled[1], settled[2]);
    }
    _set_intel_entity(team, true);
  }
}

// ------------------------------------------------------------------ hooks

void CTFMode::forced_drop_of(Player& player) {
  // Default arguments make this a forced drop at the player's position. A player who holds nothing
  // is left alone.
  if (const std::optional<int> team = held_intel_team(player)) _drop_intel(player, *team);
}

void CTFMode::on_player_death(Player* player, Player* killer, int kill_type) {
  BaseMode::on_player_death(player, killer, kill_type);
  // Must precede the drop: the kill is classified by who holds which intel, and the drop would
  // erase that the victim was a carrier.
  _award_kill_events(player, killer, kill_type);
  if (player != nullptr) forced_drop_of(*player);
}

void CTFMode::on_player_leave(Player& player) {
  forced_drop_of(player);
}

void CTFMode::on_player_team_change(Player& player, int, int) {
  forced_drop_of(player);
}

// Brings one client up to date: zones and exposed markers are otherwise sent when they change, and
// a newcomer would have missed them.
void CTFMode::reveal_to(Connection& connection) {
  BaseMode::reveal_to(connection);
  _send_base_zones(&connection);
  for (int team : CTF_TEAMS) {
    const IntelState& intel = state(team);
    if (intel.holder && intel.carrier_exposed && _owns_slot(intel.holder.get()))
      _set_carrier_visibility(*intel.holder, true, &connection);
  }
}

// True once the long carry has exposed the holder, not from the pickup on. The escape watch below
// counts him from the moment he holds the intel.
bool CTFMode::mode_marks_player(const Player& player) {
  const std::optional<int> team = held_intel_team(player);
  return team && state(*team).carrier_exposed;
}

bool CTFMode::escape_watch_objective_player(const Player& player) {
  return held_intel_team(player).has_value();
}

void CTFMode::configure_initial_info(InitialInfoContent& packet) {
  // The client's carrier weapon gate must equal the server's.
  packet.allow_shooting_holding_intel = shoot_with_intel;
}

std::optional<bool> CTFMode::handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                                const std::array<double, 3>& velocity) {
  const std::optional<int> team = held_intel_team(player);
  // False when the player holds no intel. True is returned even if the drop is then refused,
  // because the request was for this mode's item.
  if (!team) return false;
  _drop_intel(player, *team, position, velocity, false);
  return true;
}

std::map<int, std::vector<double>> CTFMode::base_bounds() const {
  std::map<int, std::vector<double>> out;
  for (int team : CTF_TEAMS) {
    const auto values = state(team).base_box.values();
    out[team] = std::vector<double>(values.begin(), values.end());
  }
  return out;
}

std::map<int, std::optional<std::array<double, 3>>> CTFMode::base_positions() const {
  std::map<int, std::optional<std::array<double, 3>>> out;
  for (int team : CTF_TEAMS) out[team] = state(team).base_position;
  return out;
}

std::map<int, std::optional<std::array<double, 3>>> CTFMode::intel_positions() const {
  std::map<int, std::optional<std::array<double, 3>>> out;
  // A carried intel still gives the ground position it was taken from, so builders are kept off
  // that spot during the carry as well.
  for (int team : CTF_TEAMS) out[team] = state(team).intel_position;
  return out;
}

// ------------------------------------------------------------------ carrier clock and personal scores

void CTFMode::_award_player_score(Player& player, int amount, int reason) {
  award_personal_score(*this, player, amount, reason);
}

// Sends nothing to clients, so shown markers must be hidden beforehand.
void CTFMode::_reset_carry_state() {
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    intel.carry_started.reset();
    intel.carry_next.reset();
    intel.carrier_exposed = false;
  }
  _escorts.reset();
}

bool CTFMode::_clear_carry_state(int intel_team) {
  IntelState& intel = state(intel_team);
  const bool exposed = intel.carrier_exposed;
  // Needs the holder still set, which is why callers reset him afterwards.
  if (intel.holder) _escorts.forget_carrier(*intel.holder);
  intel.carry_started.reset();
  intel.carry_next.reset();
  intel.carrier_exposed = false;
  return exposed;
}

std::optional<CTFMode::Point> CTFMode::_ground_intel(int team) const {
  const IntelState& intel = state(team);
  // A carried intel has no ground point, so kills near its old spot are not scored as defending or
  // attacking it.
  if (intel.holder) return std::nullopt;
  return intel.intel_position;
}

void CTFMode::_tick_carriers(double now) {
  for (int team : CTF_TEAMS) {
    IntelState& intel = state(team);
    if (!intel.holder || !_owns_slot(intel.holder.get())) continue;
    Player& holder = *intel.holder;
    // The first pass after a pickup just starts the clock. The first payment falls due 5 seconds
    // later and the exposure 30 seconds after the start.
    if (!intel.carry_started) {
      intel.carry_started = now;
      intel.carry_next = now + CTF_SCORE_CARRY_INTERVAL;
      continue;
    }
    // The flag makes the broadcast happen once per carry. Clients who join later get the marker
    // from the reveal hook.
    if (!intel.carrier_exposed && now - *intel.carry_started >= INTEL_MINIMAP_EXPOSURE_TIME) {
      intel.carrier_exposed = true;
      _set_carrier_visibility(holder, true);
    }
    // A missing due time counts as due now.
    if (now < intel.carry_next.value_or(now)) continue;
    // Counted from now: a late tick pays once and never catches up.
    intel.carry_next = now + CTF_SCORE_CARRY_INTERVAL;
    // Checked after the due time has moved on, so a dead holder loses the interval instead of
    // being paid for it later.
    if (!holder.alive) continue;
    award_objective_event(&holder, CTF_SCORE_CARRY_SCORE, CTF_CARRY_SCORE_REASON);
    std::vector<Player*> candidates;
    for (const auto& [id, player] : server.players) candidates.push_back(player.get());
    for (Player* escort : _escorts.escorts(holder, candidates))
      award_objective_event(escort, CTF_SCORE_ESCORT_SCORE, CTF_ESCORT_SCORE_REASON);
  }
}

void CTFMode::_award_kill_events(Player* victim, Player* killer, int kill_type) {
  // The code below dereferences both players and looks up both teams, so this check must turn away
  // a missing killer or victim and any team without a record.
  if (ended || !combat_scores::eligible_kill(killer, victim, kill_type)) return;
  const int killer_team = killer->team;
  const int victim_team = victim->team;
  const IntelState& killer_intel = state(killer_team);
  const IntelState& victim_intel = state(victim_team);
  // The victim counts as a carrier if he holds the killer's team's intel.
  const bool victim_carrying = killer_intel.holder.get() == victim;
  std::vector<Player*> killer_team_carriers;
  // The other direction: a team mate of the killer, or the killer himself, who carries the
  // victim's intel.
  if (victim_intel.holder && victim_intel.holder->team == killer_team)
    killer_team_carriers.push_back(victim_intel.holder.get());
  // Intels on the ground become points to defend or attack. A carried one adds no point, so either
  // list may be empty.
  std::vector<BlastVec> defend_points;
  if (const auto point = _ground_intel(killer_team)) defend_points.push_back(*point);
  std::vector<BlastVec> attack_points;
  if (const auto point = _ground_intel(victim_team)) attack_points.push_back(*point);
  const std::optional<std::string> event =
      combat_scores::classify_objective_kill(*killer, *victim, victim_carrying, killer_team_carriers, defend_points,
                                             attack_points, CTF_CARRIER_THREAT_RADIUS, CTF_THREAT_RADIUS);
  combat_scores::award_kill_event(&server, killer, event, _KILL_EVENT_AMOUNTS, _KILL_EVENT_REASONS, this);
  std::vector<Player*> victim_carriers;
  if (killer_intel.holder && killer_intel.holder->team == victim_team)
    victim_carriers.push_back(killer_intel.holder.get());
  // Judged apart from the killer's event, so one death can pay both sides: the victim earns the
  // distract award in connection with his own team's carrier.
  if (combat_scores::is_distraction(*victim, killer, kill_type, victim_carriers, CTF_ESCORT_RADIUS))
    combat_scores::award_kill_event(&server, victim, std::string("distract"), _KILL_EVENT_AMOUNTS,
                                    _KILL_EVENT_REASONS, this);
}

}  // namespace tf
