/*
 * Handles players' requests to place deployables, set off C4 and switch a disguise. Each placeable
 * tool has a Rule, and admit runs the same chain of checks from it, returning the time, point and
 * support cell that the rest of the placement reuses. A successful placement then enters the
 * entity in the registry, commits the use and announces the creation, with log and sound last. C4,
 * radar and machine gun also deal with what the player already has in the world, while the rocket
 * turret leaves creation to its controller. Refusals return false.
 */
#include "entities/deployable_actions.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/action_cadence.h"
#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "combat/retail_explosions.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_behaviors.h"
#include "entities/mounted_gun.h"
#include "entities/rocket_turret.h"
#include "gamedata/audio.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "player/class_selection.h"
#include "player/deployable_stock.h"
#include "player/player.h"
#include "protocol/teams.h"
#include "session/audio_cues.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& placement_log() {
  return get_logger("Tumbleforge");
}

double constant_or(const char* name, double fallback) {
  return constants().get_float_or(name, fallback);
}

double retail_radius(std::string_view name, double fallback) {
  const RetailExplosion* row = retail_explosion_by_name(name);
  return row != nullptr ? row->radius : fallback;
}

// Counts the cells searched below the placed one, so a depth of 4 looks at five cells in all.
constexpr int SUPPORT_DEPTH = 4;
constexpr int ATTACHED_DEPTH = 0;  // dynamite and charges arrive on the voxel they stick to
// Also keeps every accepted coordinate well inside the int range that floor_cell casts to.
constexpr double POSITION_MAGNITUDE_LIMIT = 1'000'000.0;
constexpr double DISGUISE_SHOOT_INTERVAL = 0.5;

// A missing face is as invalid as one outside 0 to 5.
bool face_valid(std::optional<int> face) {
  return face && *face >= 0 && *face <= 5;
}

}  // namespace

// How one tool is placed: when the face and yaw are tested, its range and
// support depth, and what it becomes.
struct DeployableActionService::Rule {
  // Says when admit tests a value: at_authorization before the readiness check, later after it.
  // With none the value is not tested at all, so a caller may pass nothing.
  enum class Check { none, at_authorization, later };
  int tool;
  Check face;
  Check yaw;
  double range;
  // How many cells below the placed one may hold the support; 0 demands that the placed cell
  // itself is solid.
  int depth;
  int entity_type;
  const char* kind;
  const char* log_name;
  // Must be set for each tool whose place function dereferences it: dynamite, landmine and rocket
  // turret. The others leave it empty and play nothing here.
  std::optional<int> sound;
};

namespace {

using Rule = DeployableActionService::Rule;
using Check = Rule::Check;

// Like the other rules, this is a function-local static, built on first use. The range constant is
// read then and kept, so constants must be loaded before the first placement and later changes to
// them do not reach the rule.
const Rule& medpack_rule() {
  static const Rule rule{MEDPACK_TOOL,  Check::later,   Check::none, constant_or("MEDPACK_FAR_RADIUS", 5.0),
                         SUPPORT_DEPTH, MEDPACK_ENTITY, "medpack",   "MEDPACK",
                         std::nullopt};
  return rule;
}
const Rule& dynamite_rule() {
  static const Rule rule{
      DYNAMITE_TOOL,          Check::at_authorization, Check::none,  constant_or("DYNAMITE_FAR_RADIUS", 5.0),
      ATTACHED_DEPTH,         DYNAMITE_ENTITY,         "deployable", "DYNAMITE",
      BUILD_DYNAMITE_SOUND_ID};
  return rule;
}
const Rule& landmine_rule() {
  static const Rule rule{
      LANDMINE_TOOL,          Check::none,     Check::none,  constant_or("LANDMINE_FAR_RADIUS", 5.0),
      SUPPORT_DEPTH,          LANDMINE_ENTITY, "deployable", "LANDMINE",
      BUILD_LANDMINE_SOUND_ID};
  return rule;
}
// Shares dynamite's face check and zero depth, since a charge also arrives on the voxel it sticks
// to, but has no placement sound.
const Rule& c4_rule() {
  static const Rule rule{C4_TOOL,        Check::at_authorization,
                         Check::none,    constant_or("C4_FAR_RADIUS", 5.0),
                         ATTACHED_DEPTH, C4_ENTITY,
                         "deployable",   "C4",
                         std::nullopt};
  return rule;
}
const Rule& radar_rule() {
  static const Rule rule{
      RADAR_STATION_TOOL, Check::none,          Check::none,  constant_or("RADAR_STATION_FAR_RADIUS", 10.0),
      SUPPORT_DEPTH,      RADAR_STATION_ENTITY, "deployable", "RADAR",
      std::nullopt};
  return rule;
}
// Yaw is refused before the readiness check here, whereas the rocket turret's rule tests it
// afterwards.
const Rule& machine_gun_rule() {
  static const Rule rule{
      MG_TOOL,       Check::none, Check::at_authorization, constant_or("MG_FAR_RADIUS", 5.0),
      SUPPORT_DEPTH, MACHINE_GUN, "machine_gun",           "MACHINE GUN",
      std::nullopt};
  return rule;
}
const Rule& rocket_turret_rule() {
  static const Rule rule{ROCKET_TURRET_TOOL,   Check::none,
                         Check::later,         constant_or("ROCKET_TURRET_FAR_RADIUS", 10.0),
                         SUPPORT_DEPTH,        ROCKET_TURRET_ENTITY,
                         "rocket_turret",      "ROCKET TURRET",
                         TURRET_PLACE_SOUND_ID};
  return rule;
}

// Flooring sends -0.2 to cell -1, where a plain cast would give 0 and let it pass as inside the
// map. Callers must have ruled out non-finite and huge values first.
EntityCell floor_cell(const EntityVec3& point) {
  return {static_cast<int>(std::floor(point[0])), static_cast<int>(std::floor(point[1])),
          static_cast<int>(std::floor(point[2]))};
}

// The live guns of this owner, in registry order.
std::vector<std::shared_ptr<MapEntity>> owned_guns(const EntityRegistry& registry, int owner_id) {
  // Shared pointers keep the guns alive for the caller even after the registry has dropped them.
  std::vector<std::shared_ptr<MapEntity>> guns;
  for (const std::shared_ptr<MapEntity>& entity : registry.all()) {
    if (!entity->alive) continue;
    // This test is what lets place_machine_gun cast the returned behaviors without checking again.
    const auto* gun = dynamic_cast<const MachineGunBehavior*>(entity->behavior.get());
    if (gun != nullptr && gun->owner_id == owner_id) guns.push_back(entity);
  }
  return guns;
}

}  // namespace

std::string deployable_point_text(const EntityVec3& point) {
  return "(" + py_float_repr(point[0]) + ", " + py_float_repr(point[1]) + ", " + py_float_repr(point[2]) +
         ")";
}

std::optional<EntityVec3> DeployableActionService::validate_position(const Player& player,
                                                                     std::span<const double> position,
                                                                     double max_distance) {
  // The length is checked before indexing, because the span may hold any number of values.
  if (position.size() != 3) return std::nullopt;
  const EntityVec3 point{position[0], position[1], position[2]};
  for (double value : point) {
    // Rejects NaN, infinity and huge magnitudes before the values are used in arithmetic or turned
    // into cells.
    if (!std::isfinite(value) || std::abs(value) > POSITION_MAGNITUDE_LIMIT) return std::nullopt;
  }
  const double dx = point[0] - player.x;
  const double dy = point[1] - player.y;
  const double dz = point[2] - player.z;
  // Compares squares, and the limit itself is allowed: with range 5, an offset of (3, 4, 0) gives
  // 25 against 25 and passes. Written as a negated test so that a NaN distance is refused too.
  if (!(dx * dx + dy * dy + dz * dz <= max_distance * max_distance)) return std::nullopt;
  return point;
}

bool DeployableActionService::placement_visible(Player& player, const EntityVec3& position,
                                                const EntityCell& support_cell) {
  // Bots skip the sight test, so nothing is reported for them either.
  if (player.is_bot) return true;
  const std::vector<CombatVec> eyes = combat::reference_eyes(player).second;
  const EntityCell cell = floor_cell(position);
  const WorldManager* world = server.world_manager.get();
  const voxel::Cell placed{cell[0], cell[1], cell[2]};
  const voxel::Cell support{support_cell[0], support_cell[1], support_cell[2]};
  // With no eye positions there is nothing to see from, so the placement is refused like an
  // occluded one.
  if (!eyes.empty()) {
    // The support is left out as an obstacle when looking at the placed cell, because for attached
    // charges the two are the same solid voxel. Seeing either the placed cell or the support is
    // enough.
    const voxel::Cell ignored[] = {support};
    if (combat::cell_visible(world, eyes, placed, ignored) || combat::cell_visible(world, eyes, support))
      return true;
  }
  // admit calls this check last, so a report is made only for a placement that passed all the
  // others.
  anticheat::report(&server, &player, "placement_occluded", true, {{"cell", cell}});
  return false;
}

std::optional<EntityCell> DeployableActionService::find_support_cell(const EntityVec3& position,
                                                                     int search_depth) const {
  // Tested here as well because flooring a non-finite value into an int is undefined.
  for (double value : position) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  const EntityCell cell = floor_cell(position);
  if (cell[0] < 0 || cell[0] >= MAP_X || cell[1] < 0 || cell[1] >= MAP_Y || cell[2] < 0 || cell[2] >= MAP_Z)
    return std::nullopt;
  const WorldManager* world = server.world_manager.get();
  // Without a world no voxel can be tested, so the placed cell stands in as its own support.
  if (world == nullptr) return cell;
  // The end of the search is held to the map's last layer. A cell at z = 10 with depth 4 searches
  // 10 to 14, and a negative depth counts as 0.
  const int last = std::min(cell[2] + std::max(0, search_depth), MAP_Z - 1);
  // z grows downward, so the first solid cell found is the nearest at or below the point.
  for (int z = cell[2]; z <= last; ++z) {
    if (world->get_solid(cell[0], cell[1], z)) return EntityCell{cell[0], cell[1], z};
  }
  return std::nullopt;
}

std::optional<DeployableActionService::Admitted> DeployableActionService::admit(
    Player& player, const Rule& rule, std::span<const double> position, std::optional<int> face,
    std::optional<double> yaw) {
  // The order of the checks matters: authorization comes first and the sight test, which can file
  // a report, comes last. Nothing is charged here; callers commit the use once the entity exists.
  if (!deployable_authorized(player, rule.tool)) return std::nullopt;
  if (rule.face == Check::at_authorization && !face_valid(face)) return std::nullopt;
  if (rule.yaw == Check::at_authorization && !(yaw && std::isfinite(*yaw))) return std::nullopt;
  Admitted admitted;
  // Read once and carried in the result, so the use is committed at the same instant it was judged
  // ready.
  admitted.now = server.clock.monotonic();
  if (!deployable_ready(player, rule.tool, admitted.now)) return std::nullopt;
  if (rule.yaw == Check::later && !(yaw && std::isfinite(*yaw))) return std::nullopt;
  const std::optional<EntityVec3> point = validate_position(player, position, rule.range);
  if (!point) return std::nullopt;
  // Tools with a late face check, such as the medpack, reach this only after the position was
  // accepted.
  if (rule.face == Check::later && !face_valid(face)) return std::nullopt;
  const std::optional<EntityCell> support = find_support_cell(*point, rule.depth);
  if (!support) return std::nullopt;
  if (!placement_visible(player, *point, *support)) return std::nullopt;
  admitted.point = *point;
  admitted.support = *support;
  return admitted;
}

MapEntity& DeployableActionService::place_entity(Player& player, const Rule& rule, const Admitted& admitted,
                                                 std::shared_ptr<EntityBehavior> behavior, int face,
                                                 double yaw) {
  EntityPlacement placement;
  // The entity stores the wire form of the team, while behaviors are given the internal number.
  placement.state = protocol::internal_team_to_wire(player.team);
  placement.kind = rule.kind;
  // A machine gun starts with nobody mounted, so its owner is kept in the behavior instead, where
  // owned_guns looks for it.
  placement.player_id = rule.tool == MG_TOOL ? UNMOUNTED_PLAYER_ID : player.id;
  placement.behavior = std::move(behavior);
  placement.face = face;
  placement.yaw = yaw;
  placement.support_cell = admitted.support;
  // Only enters the entity in the registry. Callers still have to commit the use and broadcast the
  // creation.
  return server.entity_registry->place(rule.entity_type, admitted.point[0], admitted.point[1],
                                       admitted.point[2], std::move(placement));
}

// The use is committed before the creation goes out.
void DeployableActionService::finish(Player& player, const Rule& rule, MapEntity& entity,
                                     const Admitted& admitted) {
  commit_deployable_use(player, rule.tool, admitted.now);
  server.broadcast_create_entity(entity);
}

bool DeployableActionService::place_medpack(Player& player, std::span<const double> position, int face) {
  const Rule& rule = medpack_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, face, std::nullopt);
  if (!admitted || !server.entity_registry) return false;
  auto behavior = std::make_shared<MedpackBehavior>(player.team, constant_or("MEDPACK_HEAL_AMOUNT", 25.0),
                                                    static_cast<int>(constant_or("MEDPACK_USES", 3)),
                                                    constant_or("MEDPACK_HEALTH", 1.0));
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), face);
  finish(player, rule, entity, *admitted);
  // An empty answer skips the log line only; the placement has already been made and announced.
  if (const auto held = player.admit_client_log("MEDPACK placed")) {
    placement_log().info("MEDPACK id={} placed by {} at {}{}", entity.entity_id, escape_control(player.name),
                         deployable_point_text(admitted->point), held_back_note(*held));
  }
  return true;
}

bool DeployableActionService::place_dynamite(Player& player, std::span<const double> position, int face) {
  const Rule& rule = dynamite_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, face, std::nullopt);
  if (!admitted || !server.entity_registry) return false;
  auto behavior = std::make_shared<TimedExplosiveBehavior>(
      player.id, constant_or("DYNAMITE_EXPLOSION_FUSE", 7.0), 300.0, 7.0, 2, DYNAMITE_KILL,
      retail_radius("dynamite", 8.0), true, std::nullopt, std::nullopt, 1.0);
  // Uses the player's own face value, which admit has already found to be within 0 to 5.
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), face);
  finish(player, rule, entity, *admitted);
  if (const auto held = player.admit_client_log("DYNAMITE placed")) {
    placement_log().info("DYNAMITE id={} placed by {} at {}{}", entity.entity_id, escape_control(player.name),
                         deployable_point_text(admitted->point), held_back_note(*held));
  }
  // Played after the entity is announced, and a failure in it does not undo the placement.
  _placement_sound(*rule.sound, admitted->point);
  return true;
}

bool DeployableActionService::place_landmine(Player& player, std::span<const double> position) {
  const Rule& rule = landmine_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, std::nullopt, std::nullopt);
  if (!admitted || !server.entity_registry) return false;
  auto behavior = std::make_shared<ProximityMineBehavior>(
      player.id, player.team, 100.0, 15.0, 1, LANDMINE_KILL, constant_or("LANDMINE_DETECTION_RANGE", 2.5),
      constant_or("LANDMINE_ACTIVATION_TIMER", 4.0), retail_radius("landmine", 6.0), false, 3.0, std::nullopt,
      std::nullopt, 1.0, -0.5, LANDMINE_DAMAGE);
  // The request carries no face for a mine, so it is always laid facing up.
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), ENTITY_FACE_UP);
  finish(player, rule, entity, *admitted);
  if (const auto held = player.admit_client_log("LANDMINE placed")) {
    placement_log().info("LANDMINE id={} placed by {} at {}{}", entity.entity_id, escape_control(player.name),
                         deployable_point_text(admitted->point), held_back_note(*held));
  }
  _placement_sound(*rule.sound, admitted->point);
  return true;
}

bool DeployableActionService::place_c4(Player& player, std::span<const double> position, int face) {
  const Rule& rule = c4_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, face, std::nullopt);
  if (!admitted || !server.entity_registry) return false;
  const int live_limit = static_cast<int>(constant_or("C4_STOCK", 2));
  // Rebuilds the list from charges that still exist, so spent ones free their places. With a limit
  // of 2 and ids 11 and 12 of which 11 is gone, live holds only 12 and one more is allowed.
  std::vector<int> live;
  for (int entity_id : player._c4_entity_ids) {
    const MapEntity* charge = server.entity_registry->get(entity_id);
    if (charge != nullptr && charge->alive) live.push_back(entity_id);
  }
  // Refusing here leaves the player's list and stock as they were, since nothing has been placed
  // or committed yet.
  if (static_cast<int>(live.size()) >= live_limit) return false;
  auto behavior = std::make_shared<RemoteChargeBehavior>(player.id, 300.0, 7.0, 2, C4_KILL,
                                                         constant_or("C4_EXPLOSION_RADIUS", 8.0), 1.0);
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), face);
  live.push_back(entity.entity_id);
  // Storing the rebuilt list also drops the ids of dead charges, so it does not grow from one
  // placement to the next.
  player._c4_entity_ids = std::move(live);
  finish(player, rule, entity, *admitted);
  if (const auto held = player.admit_client_log("C4 placed")) {
    placement_log().info("C4 id={} placed by {} at {} face={}{}", entity.entity_id,
                         escape_control(player.name), deployable_point_text(admitted->point), face,
                         held_back_note(*held));
  }
  return true;
}

bool DeployableActionService::detonate_c4(Player& player) {
  // Needs authorization for the tool but not readiness, so a charge just placed does not delay the
  // trigger.
  if (!deployable_authorized(player, C4_TOOL)) return false;
  // Reports success only if at least one charge was set off.
  return detonate_remote_charges(server, player) > 0;
}

bool DeployableActionService::place_radar(Player& player, std::span<const double> position) {
  const Rule& rule = radar_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, std::nullopt, std::nullopt);
  if (!admitted || !server.entity_registry) return false;
  // A player has one station at a time. The old one is taken down only after the new request was
  // admitted, so a refused request leaves it standing.
  if (player._radar_entity_id) {
    // Both pointers are held for the whole block, so the entity and its behavior outlive
    // on_destroyed even if that drops them from the registry.
    const std::shared_ptr<MapEntity> old = server.entity_registry->shared(*player._radar_entity_id);
    const std::shared_ptr<EntityBehavior> old_behavior = old ? old->behavior : nullptr;
    // The remembered id counts only if it still names a live radar station; otherwise there is
    // nothing to replace.
    if (auto* station = dynamic_cast<RadarStationBehavior*>(old_behavior.get());
        station != nullptr && old->alive) {
      const int old_id = old->entity_id;
      station->on_destroyed(*old, nullptr, server._build_entity_ctx());
      placement_log().info("RADAR id={} replaced by {}'s new station", old_id, escape_control(player.name));
    }
  }
  const double lifetime = server.config.radar_station_lifetime_seconds;
  auto behavior = std::make_shared<RadarStationBehavior>(player.team, lifetime,
                                                         constant_or("RADAR_STATION_HEALTH", 45.0));
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), ENTITY_FACE_UP);
  // The entity's fuse is given the same lifetime as the behavior, so the two start out in
  // agreement.
  entity.fuse = lifetime;
  player._radar_entity_id = entity.entity_id;
  // Written out instead of calling finish, because the team's station is registered between
  // committing the use and announcing the entity.
  commit_deployable_use(player, rule.tool, admitted->now);
  server._radar_station_added(player.team);
  server.broadcast_create_entity(entity);
  if (const auto held = player.admit_client_log("RADAR placed")) {
    placement_log().info("RADAR id={} placed by {} at {}{}", entity.entity_id, escape_control(player.name),
                         deployable_point_text(admitted->point), held_back_note(*held));
  }
  return true;
}

bool DeployableActionService::place_machine_gun(Player& player, std::span<const double> position,
                                                double yaw) {
  const Rule& rule = machine_gun_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, std::nullopt, yaw);
  if (!admitted || !server.entity_registry) return false;
  const std::vector<std::shared_ptr<MapEntity>> previous = owned_guns(*server.entity_registry, player.id);
  for (const std::shared_ptr<MapEntity>& old : previous) {
    // One carried gun blocks the whole request. All guns are checked before anything changes, so a
    // refusal has no side effects.
    if (static_cast<const MachineGunBehavior&>(*old->behavior).carrier_id) return false;
  }
  auto behavior = std::make_shared<MachineGunBehavior>(player.id, player.team);
  // Moving a gun never repairs or refills it.
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const auto& gun = static_cast<const MachineGunBehavior&>(*previous[i]->behavior);
    behavior->health = i == 0 ? gun.health : std::min(behavior->health, gun.health);
    behavior->ammo = i == 0 ? gun.ammo : std::min(behavior->ammo, gun.ammo);
  }
  MapEntity& entity = place_entity(player, rule, *admitted, std::move(behavior), ENTITY_FACE_UP, yaw);
  commit_deployable_use(player, rule.tool, admitted->now);
  // Old guns go only once the new one is in the registry and the use is committed. Clients hear of
  // the removals before the creation, so they are not shown two guns of one owner.
  for (const std::shared_ptr<MapEntity>& old : previous) {
    // Marks the gun dead for any other holder of the shared pointer before it leaves the registry.
    old->alive = false;
    server.entity_registry->remove(old->entity_id);
    server.broadcast_destroy_entity(old->entity_id);
  }
  server.broadcast_create_entity(entity);
  placement_log().info("MACHINE GUN id={} placed by {} at {} yaw={:.2f}", entity.entity_id,
                       escape_control(player.name), deployable_point_text(admitted->point), yaw);
  return true;
}

bool DeployableActionService::place_rocket_turret(Player& player, std::span<const double> position,
                                                  double yaw) {
  const Rule& rule = rocket_turret_rule();
  const std::optional<Admitted> admitted = admit(player, rule, position, std::nullopt, yaw);
  if (!admitted || !server.rocket_turret_controller) return false;
  // The controller takes the turret from stock itself, so comparing the count before and after
  // shows whether the use was really spent.
  const int stock_before = player.rocket_turret_stock;
  std::shared_ptr<RocketTurret> turret;
  try {
    turret = server.rocket_turret_controller->place(player, admitted->point, yaw, admitted->now,
                                                    admitted->support);
  } catch (...) {
    // If the controller throws after taking stock, the use is still committed before the exception
    // goes on, so the tool's timing matches the stock.
    if (player.rocket_turret_stock < stock_before) commit_deployable_use(player, rule.tool, admitted->now);
    throw;
  }
  // Runs before the null test, so stock that was spent counts as a use even when no turret came
  // back.
  if (player.rocket_turret_stock < stock_before) commit_deployable_use(player, rule.tool, admitted->now);
  if (!turret) return false;
  placement_log().info("ROCKET TURRET id={} placed by {} at {}", turret->entity_id,
                       escape_control(player.name), deployable_point_text(admitted->point));
  _placement_sound(*rule.sound, admitted->point);
  return true;
}

bool DeployableActionService::set_disguise(Player& player, bool active, std::optional<long long> loop_count) {
  // Switching off skips the authorization, timing and stock checks below, so a player who fails
  // those can still drop a disguise.
  if (!active) return player.break_disguise();
  // Someone already disguised is refused, so a repeated request does not spend a second disguise.
  if (!deployable_authorized(player, DISGUISE_TOOL) || player.disguised) return false;
  const double now = server.clock.monotonic();
  // The negated comparison also refuses if the stored time is NaN.
  if (!(now >= player._disguise_next_use) || player.disguise_stock <= 0) return false;
  player.disguise_stock -= 1;
  // The next use is counted from activation, not from when the disguise ends. With the fallback of
  // 0.5, one started at 100.0 blocks another until 100.5.
  player._disguise_next_use = now + constant_or("DISGUISE_SHOOT_INTERVAL", DISGUISE_SHOOT_INTERVAL);
  player.disguised = true;
  player._disguise_anchor = player.position();
  // Cleared first so that an entry from an earlier disguise cannot carry over when this request
  // brings no plausible loop count.
  player._disguise_pending_input.reset();
  // The count is stored with a deadline of MAX_STALL_SECONDS from now, so the entry carries its
  // own time limit.
  if (loop_count && player.label_plausible(loop_count))
    player._disguise_pending_input = std::make_pair(*loop_count, now + cadence::MAX_STALL_SECONDS);
  placement_log().info("DISGUISE {} activated ({} remaining)", escape_control(player.name),
                       player.disguise_stock);
  return true;
}

void DeployableActionService::_placement_sound(int sound_id, const EntityVec3& position) {
  // By now the entity is placed and the use committed, so a standard exception from the audio call
  // is logged at debug level and dropped; otherwise it would cut short a placement that has
  // already succeeded.
  try {
    audio::play_sound(server, sound_id, 1.0, audio::SoundPosition{position[0], position[1], position[2]}, 1.0,
                      nullptr, true);
  } catch (const std::exception& error) {
    placement_log().debug("placement sound failed: {}", error.what());
  }
}

}  // namespace tf
