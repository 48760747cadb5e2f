/*
 * Once per tick this steps the projectile engine and turns what it returns into blasts, bored or
 * built terrain, armed mines and the packets that tell clients. update_grenades gives the engine a
 * solid-cell test and a snapshot of the players, settles stuck grenades and shields, then passes
 * each outcome to the handler for its kind. Handlers look the thrower up again by id, because the
 * player may have left while the projectile was in flight. The entity registry is the shared state
 * that orders the work: an explosion whose entity is already gone is dropped, and the first
 * removal of an entity is the one that gets broadcast.
 */
#include "projectiles/projectile_impacts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "entities/entity_services.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "projectiles/blast.h"
#include "projectiles/projectile_engine.h"
#include "protocol/conversions.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_world.h"
#include "protocol/teams.h"
#include "world/construction_safety.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& impact_log() {
  return get_logger("Tumbleforge");
}

// The shared pointer keeps the Player alive for the whole handler, even if a call made on the way
// drops the player from the server's map. An unknown id and a null map entry both come back as
// nullptr, so callers need one check.
std::shared_ptr<Player> projectile_owner(TumbleforgeServer& server, int thrower_id) {
  const auto found = server.players.find(thrower_id);
  return found == server.players.end() ? nullptr : found->second;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string upper_name(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Removes a projectile's entity and tells the peers that know it; false when it was gone.
bool retire_projectile_entity(TumbleforgeServer& server, std::optional<int> entity_id) {
  if (!entity_id || !server.entity_registry) return false;
  // The removal is the gate: a second call for the same id gets null back and returns before the
  // broadcast. update_grenades relies on this when it retires an entity that a handler has already
  // retired.
  const std::shared_ptr<MapEntity> entity = server.entity_registry->remove(*entity_id);
  if (!entity) return false;
  entity->alive = false;
  server.broadcast_destroy_entity(*entity_id);
  return true;
}

// Copies dead and unspawned players too, with their flags, so a body in this list is not proof of
// a living target. Only null entries are skipped.
std::vector<ProjectileBody> projectile_bodies(const TumbleforgeServer& server) {
  std::vector<ProjectileBody> bodies;
  bodies.reserve(server.players.size());
  for (const auto& [id, player] : server.players) {
    if (!player) continue;
    bodies.push_back(ProjectileBody{player->id, player->alive, player->spawned, player->x, player->y,
                                    player->z, player->input.crouch});
  }
  return bodies;
}

// The entity an outcome showed to clients, if any.
std::optional<int> outcome_entity(const ProjectileOutcome& outcome) {
  // A drill contact falls through to nullopt even when its projectile has an entity id: the drill
  // is still flying and keeps its entity.
  if (const auto* explosion = std::get_if<Explosion>(&outcome)) return explosion->entity_id;
  if (const auto* deployment = std::get_if<ProjectileDeployment>(&outcome)) return deployment->entity_id;
  return std::nullopt;
}

void apply_projectile_outcome(TumbleforgeServer& server, const ProjectileOutcome& outcome) {
  if (const auto* contact = std::get_if<DrillContact>(&outcome)) {
    apply_drill_contact(server, *contact);
  } else if (const auto* deployment = std::get_if<ProjectileDeployment>(&outcome)) {
    deploy_launched_mine(server, *deployment);
  } else {
    // std::get relies on Explosion being the only alternative left. A new outcome type without its
    // own branch would compile and then throw std::bad_variant_access here.
    explode_projectile(server, std::get<Explosion>(outcome));
  }
}

// Rate-limit state: last_logged is empty until the first failure, so that one is logged at once,
// and suppressed counts the failures since the last written line.
struct ProjectileFailureLog {
  std::optional<double> last_logged;
  long long suppressed = 0;
};

// Writes at most one line per interval, whatever the message. With the 10 second interval,
// failures at 0, 4, 9 and 12 seconds give a line at 0, two counted failures, and a line at 12 that
// reports 2 suppressed. A different error inside the interval is counted but its text is not
// shown.
void log_outcome_failure(TumbleforgeServer& server, ProjectileFailureLog& state, const char* what) {
  const double now = server.clock.monotonic();
  if (state.last_logged && now - *state.last_logged < PROJECTILE_FAILURE_LOG_INTERVAL_SECONDS) {
    ++state.suppressed;
    return;
  }
  impact_log().error("Projectile outcome failed (continuing; {} similar failure(s) suppressed): {}",
                     state.suppressed, what);
  state.last_logged = now;
  state.suppressed = 0;
}

}  // namespace

void update_grenades(TumbleforgeServer& server, double dt) {
  ProjectileEngine* engine = server.projectile_engine.get();
  std::vector<ProjectileOutcome> outcomes;
  // An empty engine skips only the step itself. The sticky events and shield sweep further down
  // still run on every update.
  if (engine != nullptr && !engine->projectiles.empty()) {
    const WorldManager* world = server.world_manager.get();
    // Without a world every cell reads as empty, so the engine can still step but meets no
    // terrain.
    const ProjectileSolidTest solid = [world](int x, int y, int z) {
      return world != nullptr && world->get_solid(x, y, z);
    };
    const std::vector<ProjectileBody> bodies = projectile_bodies(server);
    // Fuse and lifespan deadlines are absolute times computed from the `now` given at spawn, so
    // code that spawns projectiles must take it from this same wall clock.
    outcomes = engine->update(dt, solid, server.clock.wall(), bodies);
  }
  // The stuck grenades and shield anchors settle before any explosion of
  // this update: an explosion then retires the anchored entity.
  attached_entities::publish_sticky_events(server);
  attached_entities::sweep_riot_shields(server);
  // Static, so the rate limit carries over from one tick to the next instead of starting afresh
  // with each update.
  static thread_local ProjectileFailureLog failures;
  for (const ProjectileOutcome& outcome : outcomes) {
    // The try covers a single outcome, and the retirement below sits outside it, so a handler that
    // throws halfway still has its projectile's entity removed.
    try {
      apply_projectile_outcome(server, outcome);
    } catch (const std::exception& error) {
      log_outcome_failure(server, failures, error.what());
    } catch (...) {
      log_outcome_failure(server, failures, "unknown error");
    }
    // A projectile that left the engine never leaves its entity behind.
    if (!std::holds_alternative<DrillContact>(outcome))
      retire_projectile_entity(server, outcome_entity(outcome));
  }
}

void explode_projectile(TumbleforgeServer& server, const Explosion& explosion) {
  // `owner` must stay in scope as long as the raw `thrower` is used. A missing thrower does not
  // stop the explosion; the blast then carries a null thrower.
  const std::shared_ptr<Player> owner = projectile_owner(server, explosion.thrower_id);
  Player* thrower = owner.get();
  const std::string& name = explosion.spec.name;
  impact_log().info("{} explode at ({:.1f},{:.1f},{:.1f})", upper_name(name), explosion.x, explosion.y,
                    explosion.z);
  bool prediction_sent = false;
  if (explosion.entity_id) {
    // An explosion that names an entity must still find it registered, otherwise nothing at all
    // happens: no block, no blast. One without an entity id skips this test and goes straight to
    // its effects.
    if (!server.entity_registry || server.entity_registry->get(*explosion.entity_id) == nullptr) {
      impact_log().debug("Discarding stale {} explosion for missing entity {}", name, *explosion.entity_id);
      return;
    }
    if (name == "snowball") {
      // The result is ignored on purpose of the flow below: the prediction is sent whether or not
      // a block could be built.
      place_block_cannon_impact(server, explosion, thrower);
      // The snowball's type has no footprint: clients take this packet as
      // the blast's knockback prediction only.
      protocol::Damage prediction;
      // Only the low byte goes on the wire, so an id of -1 would be sent as 255.
      prediction.player_id = static_cast<std::uint8_t>(explosion.thrower_id & 0xFF);
      prediction.type = static_cast<std::uint8_t>(explosion.spec.damage_type);
      prediction.damage = static_cast<float>(explosion.block_damage);
      prediction.face = 0;
      prediction.chunk_check = 0;
      prediction.seed = 0;
      prediction.causer_id = protocol::wire_entity_id(*explosion.entity_id);
      prediction.position = {static_cast<float>(explosion.x), static_cast<float>(explosion.y),
                             static_cast<float>(explosion.z)};
      server.broadcast(prediction.generate(), nullptr, true, true, false);
      prediction_sent = true;
    }
    // Runs after the prediction, whose causer_id names this entity, so that packet is broadcast
    // ahead of the one that destroys it.
    retire_projectile_entity(server, explosion.entity_id);
  }
  // The goo splash replaces a chemical bomb's blast.
  if (name == "chemical_bomb") {
    if (server.goo_controller) server.goo_controller->splash(explosion.x, explosion.y, explosion.z, thrower);
    return;
  }
  BlastRequest blast;
  blast.centre = {explosion.x, explosion.y, explosion.z};
  blast.damage = explosion.damage;
  blast.block_damage = explosion.block_damage;
  blast.kill_type = explosion.spec.kill_type;
  blast.thrower = thrower;
  blast.crater_radius = 1;
  blast.terrain_damage_type = explosion.spec.damage_type;
  blast.blast_radius = explosion.blast_radius;
  blast.knockback_min = explosion.knockback_min;
  blast.knockback_max = explosion.knockback_max;
  blast.self_knockback_min = explosion.self_knockback_min;
  blast.self_knockback_max = explosion.self_knockback_max;
  // The delay is set only if the prediction went out above; every other blast keeps BlastRequest's
  // default.
  if (prediction_sent) blast.prediction_frame_delay = _SNOWBALL_PREDICTION_OBSERVED_FRAMES;
  server._apply_blast(blast);
  if (name == "molotov" && server.fire_controller)
    server.fire_controller->ignite_impact(explosion.x, explosion.y, explosion.z, thrower);
}

// All refusals come before set_block, so a rejected impact leaves the world unchanged and sends
// nothing. Missing terrain actions refuse the block, while a missing construction helper only
// skips the body test.
bool place_block_cannon_impact(TumbleforgeServer& server, const Explosion& explosion, Player* thrower) {
  if (thrower == nullptr || !explosion.contact_block) return false;
  WorldManager* world = server.world_manager.get();
  if (world == nullptr || !std::isfinite(explosion.x) || !std::isfinite(explosion.y) ||
      !std::isfinite(explosion.z))
    return false;
  // Depends on the finite check above, since std::clamp lets NaN through and converting NaN to int
  // is undefined. The clamp keeps huge values within int range, and the cast cuts toward zero:
  // 12.9 gives 12.
  const auto trunc = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
  // The block goes into the cell that holds the impact point. contact_block only has to be
  // present; its coordinates are not used.
  const voxel::Cell cell{trunc(explosion.x), trunc(explosion.y), trunc(explosion.z)};
  // A colour carried by the projectile wins over the thrower's current one. The mask keeps the low
  // 24 bits, so 0xFF336699 becomes 0x336699.
  const int colour =
      explosion.block_color ? (*explosion.block_color & 0xFFFFFF) : (thrower->block_color & 0xFFFFFF);
  if (!world->can_build(cell.x, cell.y, cell.z)) return false;
  if (!server.terrain_actions || !server.terrain_actions->_block_supported(cell.x, cell.y, cell.z))
    return false;
  // The same body test as a block built by hand: never inside a living player.
  const voxel::Cell cells[] = {cell};
  if (server.construction && server.construction->_overlaps_living_player(cells)) return false;
  if (!world->set_block(cell.x, cell.y, cell.z, true, static_cast<std::uint32_t>(colour),
                        BLOCK_COLORED_HEALTH))
    return false;
  protocol::BlockBuildColored built;
  // The loop number carried by the projectile is preferred, with negative values raised to 0;
  // without one the server's current loop is sent.
  built.loop_count = static_cast<std::int32_t>(
      explosion.source_loop ? std::max<long long>(0, *explosion.source_loop) : server.loop_count);
  built.player_id = static_cast<std::uint8_t>(thrower->id & 0xFF);
  built.x = static_cast<std::uint16_t>(cell.x);
  built.y = static_cast<std::uint16_t>(cell.y);
  built.z = static_cast<std::uint16_t>(cell.z);
  built.color = protocol::unpack_color(static_cast<std::uint32_t>(colour));
  server.broadcast(built.generate(), nullptr, true, true, true);
  // The event needs a shared pointer, so the player is looked up again. Comparing pointers makes
  // sure the id still belongs to this same thrower; if not, the block stays but no event is
  // queued.
  if (const auto entry = projectile_owner(server, thrower->id); entry.get() == thrower)
    server.queue_mode_event("on_blocks_built", {entry, std::vector<Cell>{cell}});
  impact_log().info("BLOCK CANNON built ({},{},{}) color={:06X} for {}", cell.x, cell.y, cell.z, colour,
                    escape_control(thrower->name));
  return true;
}

void apply_drill_contact(TumbleforgeServer& server, const DrillContact& event) {
  const std::shared_ptr<Player> owner = projectile_owner(server, event.projectile.thrower_id);
  // A world without building damage takes no bore, like every other blast.
  if (!owner || !server.config.build_damage) return;
  CombatSystem& combat = get_combat_system(server);
  const CombatVec touched{static_cast<double>(event.block[0]), static_cast<double>(event.block[1]),
                          static_cast<double>(event.block[2])};
  const NativeDamageOutcome outcome = combat.apply_native_terrain_damage(
      owner.get(), touched, DRILL_BORE_DAMAGE_TYPE, DRILL_DRILLING_BLOCK_DAMAGE);
  // A bore that changed no cell sends no packet.
  if (outcome.destroyed.empty() && outcome.damaged.empty()) return;
  const std::optional<int> entity_id = event.projectile.entity_id;
  if (!entity_id || !server.entity_registry || server.entity_registry->get(*entity_id) == nullptr) {
    // Clients expand the footprint only around a drill they still hold.
    for (const auto& body : combat._exact_outcome_packets(owner.get(), outcome.destroyed, outcome.damaged))
      server.broadcast(body, nullptr, true, true, false);
  } else {
    // Amount and seed are taken from the outcome already applied to the terrain, so the packet
    // describes that same bore.
    const protocol::Damage bore = combat._build_block_damage_packet(
        owner.get(), touched, outcome.amount, DRILL_BORE_DAMAGE_TYPE, outcome.seed, *entity_id);
    server.broadcast(bore.generate(), nullptr, true, true, false);
  }
  // Cells that were only damaged still stand, so they need neither a catch-up record nor a
  // collapse check.
  if (outcome.destroyed.empty()) return;
  combat.record_exact_block_destroy_catchup(owner.get(), outcome.destroyed, owner->id);
  combat._collapse_unsupported(owner.get(), outcome.destroyed);
}

void deploy_launched_mine(TumbleforgeServer& server, const ProjectileDeployment& event) {
  const std::shared_ptr<Player> owner = projectile_owner(server, event.thrower_id);
  // Returning before the retirement leaks nothing, because update_grenades retires the entity of
  // every deployment afterwards.
  if (!owner) return;
  // The flying projectile disappears whether or not a mine can take its place.
  retire_projectile_entity(server, event.entity_id);
  const WorldManager* world = server.world_manager.get();
  // Support is tested again here because an outcome applied earlier in the same update may have
  // destroyed the cell.
  const bool supported =
      event.support_cell && world != nullptr &&
      world->get_solid((*event.support_cell)[0], (*event.support_cell)[1], (*event.support_cell)[2]);
  if (!supported) {
    const std::string cell = event.support_cell
                                 ? fmt::format("({}, {}, {})", (*event.support_cell)[0],
                                               (*event.support_cell)[1], (*event.support_cell)[2])
                                 : std::string("None");
    impact_log().debug("MINE LAUNCHER discarded unsupported deployment for {} at {}",
                       escape_control(owner->name), cell);
    return;
  }
  const ConstantRegistry& c = constants();
  // The mine's damage, radius and timing are looked up here; the spec carried by the event is not
  // consulted.
  auto mine = std::make_shared<ProximityMineBehavior>(
      owner->id, owner->team, c.get_float_or("LANDMINE_EXPLOSION_DAMAGE", 100.0),
      c.get_float_or("LANDMINE_EXPLOSION_BLOCK_DAMAGE", 15.0), 1, MINE_KILL,
      c.get_float_or("LANDMINE_DETECTION_RANGE", 2.5), c.get_float_or("LANDMINE_ACTIVATION_TIMER", 4.0),
      c.get_float_or("LANDMINE_EXPLOSION_RADIUS", 3.0), false, c.get_float_or("LANDMINE_DETECTION_LAYERS", 3.0),
      std::nullopt, std::nullopt, c.get_float_or("LANDMINE_HEALTH", 1.0),
      c.get_float_or("LANDMINE_EXPLOSION_AND_DETECTION_VERTICAL_OFFSET", -0.5), MINE_LAUNCHER_DAMAGE);
  if (!server.entity_registry) return;
  EntityPlacement placement;
  placement.state = protocol::internal_team_to_wire(owner->team);
  placement.kind = "deployable";
  placement.player_id = owner->id;
  placement.behavior = std::move(mine);
  // The dereference is valid because `supported` can be true only when support_cell holds a value.
  placement.support_cell = EntityCell{(*event.support_cell)[0], (*event.support_cell)[1], (*event.support_cell)[2]};
  MapEntity& entity = server.entity_registry->place(LANDMINE_ENTITY, event.x, event.y, event.z, std::move(placement));
  server.broadcast_create_entity(entity);
  impact_log().info("MINE LAUNCHER deployed mine id={} for {} at ({:.1f},{:.1f},{:.1f})", entity.entity_id,
                    escape_control(owner->name), event.x, event.y, event.z);
}

void forget_player_projectiles(TumbleforgeServer& server, int player_id) {
  attached_entities::forget_player(server, player_id);
  if (server.fire_controller) server.fire_controller->forget_player(player_id);
  if (server.goo_controller) server.goo_controller->forget_player(player_id);
  if (!server.projectile_engine) return;
  // The engine returns the removed projectiles by value, and the loop keeps that vector alive
  // while it runs. They vanish without producing an outcome, so their entities have to be retired
  // here.
  for (const Projectile& projectile : server.projectile_engine->remove_by_thrower(player_id))
    retire_projectile_entity(server, projectile.entity_id);
}

}  // namespace tf
