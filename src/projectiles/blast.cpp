/*
 * Resolves one explosion in a fixed order: bots are told, terrain is damaged, then players are
 * pushed and hurt, then entities are hurt. Terrain goes first because its result decides whether
 * the push lands at once or is queued for a later frame, and because the cover rays then meet the
 * map as the terrain step left it. One shape (radius and push range) and one segment blocker are
 * worked out per blast and shared by the player and entity walks.
 */
#include "projectiles/blast.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_stimulus_bus.h"
#include "combat/combat_system.h"
#include "combat/retail_explosions.h"
#include "core/server.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/explosion_impulse.h"
#include "player/player.h"
#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& blast_log() {
  return get_logger("Tumbleforge");
}

std::string blast_triple(const BlastPoint& v) {
  return fmt::format("({}, {}, {})", py_float_repr(v[0]), py_float_repr(v[1]), py_float_repr(v[2]));
}

// The world's ray over a segment; nothing without a map.
SegmentBlocked world_segment_blocker(const TumbleforgeServer& server) {
  // The lambda below keeps this raw pointer, so the blocker must not outlive the world manager;
  // apply_blast uses it within a single call.
  const WorldManager* world = server.world_manager.get();
  return raycast_segment_blocker(
      [world](double x, double y, double z, double dx, double dy, double dz, double length) {
        return world != nullptr && world->raycast(x, y, z, dx, dy, dz, length).has_value();
      });
}

// The radius and push range really used for players and entities. classic is set only by a stock
// explosion and feeds the player damage formula alone.
struct BlastShape {
  double radius = 0.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
  bool classic = false;
};

// A stock explosion of this kill type and damage sets the radius and the push
// for players and entities alike, whatever its caller passed.
BlastShape blast_shape(const BlastRequest& request) {
  BlastShape shape{request.blast_radius, request.knockback_min, request.knockback_max, false};
  // A match replaces all four fields together, so request.blast_radius then matters only to the
  // bot stimulus.
  if (const auto stock = retail_explosion_for(request.kill_type, request.damage)) {
    shape = BlastShape{stock->radius, stock->knockback_min, stock->knockback_max, stock->classic};
  }
  return shape;
}

// The impulse shown is a preview from the player's current position; a deferred push is queued by
// its centre and bounds, not as this vector.
void log_blast_impulse_debug(TumbleforgeServer& server, Player& player, std::optional<int> delay,
                             std::optional<long long> target, const BlastPoint& before_position,
                             const BlastPoint& before_velocity, const BlastPoint& impulse,
                             const BlastPoint& origin) {
  std::vector<long long> queued;
  for (const auto& entry : player.input_history()) queued.push_back(entry.first);  // ascending already
  const auto text_or_none = [](const auto& value) {
    return value ? fmt::format("{}", *value) : std::string("None");
  };
  blast_log().info(
      "BLAST IMPULSE DEBUG player={} {{'server_loop': {}, 'prediction_frame_delay': {}, "
      "'target_input_sequence': {}, 'last_applied_input_loop': {}, 'queued_input_loops': [{}], "
      "'position_before': {}, 'velocity_before': {}, 'impulse_preview': {}, 'origin': {}}}",
      player.name, server.loop_count, text_or_none(delay), text_or_none(target),
      text_or_none(player.last_applied_input_loop), fmt::join(queued, ", "), blast_triple(before_position),
      blast_triple(before_velocity), blast_triple(impulse), blast_triple(origin));
}

// Push first, damage second, both from the position read at the top. Zero fall-off or full cover
// ends the call before either. The friendly-fire test comes after the push, so a teammate is still
// thrown about but not hurt.
void blast_one_player(TumbleforgeServer& server, const BlastRequest& request, const BlastShape& shape,
                      const SegmentBlocked& blocker, std::optional<int> delay, Player& player) {
  const BlastPoint& centre = request.centre;
  const bool crouched = player.hitbox_crouched();
  const BlastPoint position = player.position();
  const double falloff = explosion_falloff(centre, position, shape.radius,
                                           crouched ? BODY_OFFSET_CROUCHING : BODY_OFFSET_STANDING);
  // The negated comparison also sends a NaN fall-off out here, which a plain "falloff <= 0.0"
  // would let through.
  if (!(falloff > 0.0)) return;
  const double fraction = explosion_los_fraction(blocker, centre, position, crouched);
  if (!(fraction > 0.0)) return;
  const bool is_thrower = request.thrower == &player;
  double low = shape.knockback_min;
  double high = shape.knockback_max;
  // Each bound is overridden on its own: with only self_knockback_max set to 2.0, low keeps the
  // shape's value and high becomes 2.0.
  if (is_thrower) {
    low = request.self_knockback_min.value_or(low);
    high = request.self_knockback_max.value_or(high);
  }
  // Scaled by the visible fraction before anything uses the bounds, so the immediate and the
  // queued push are weakened by cover alike.
  std::tie(low, high) = scale_knockback(low, high, fraction);
  const auto impulse = explosion_impulse(centre, position, shape.radius, low, high, crouched);
  if (is_thrower && impulse) player.note_own_blast_push(request.kill_type);
  if (impulse) {
    const BlastPoint velocity_before = player.velocity();
    std::optional<long long> target;
    const bool deferred = delay.has_value();
    // The queue gets the centre, radius and scaled bounds rather than the finished impulse; the
    // impulse above only decided that there is a push at all.
    if (deferred) target = player.queue_explosion_impulse(*delay, centre, shape.radius, low, high);
    if (server.config.movement_debug_capture)
      log_blast_impulse_debug(server, player, delay, target, position, velocity_before, *impulse, centre);
    if (!deferred)
      player.set_velocity(player.vx + (*impulse)[0], player.vy + (*impulse)[1], player.vz + (*impulse)[2]);
  }
  // Without a thrower there is no team to compare and everybody can be hurt. The thrower skips
  // this test and goes on to the damage formula.
  const Player* thrower = request.thrower;
  if (thrower != nullptr && !is_thrower && player.team == thrower->team && !server.config.friendly_fire)
    return;
  const double amount = explosion_player_damage(centre, position, shape.radius, request.damage, crouched,
                                                fraction, is_thrower, player.team, shape.classic) *
                        victim_damage_multiplier(player);
  if (amount > 0.0) player.damage(amount, request.thrower, request.kill_type);
}

}  // namespace

// Decides two things here: whether a native packet goes out even when no block changed, and
// whether the players' push is delayed to match the clients' prediction.
bool stock_explosion_damage_type(int damage_type) {
  static constexpr int types[] = {7,  8,  9,  10, 11, 12, 13, 15, 16, 18, 19, 20,
                                  21, 22, 23, 24, 30, 33, 37, 38, 39, 40, 41};
  return std::find(std::begin(types), std::end(types), damage_type) != std::end(types);
}

void apply_blast(TumbleforgeServer& server, const BlastRequest& request) {
  // Published before any damage, with -1 for both id and team when nobody is responsible.
  publish_explosion_stimulus(server.bot_stimuli.get(), request.centre, request.thrower ? request.thrower->id : -1,
                             request.thrower ? request.thrower->team : -1, request.blast_radius);
  // A delay given by the caller wins; otherwise it stays empty, meaning an immediate push, unless
  // the terrain step below sets it.
  std::optional<int> delay = request.prediction_frame_delay;
  if (server.config.build_damage && request.block_damage > 0.0) {
    // The deployable's type takes precedence over the projectile's, and the causer id travels only
    // with the former.
    const std::optional<int> type =
        request.native_damage_type ? request.native_damage_type : request.terrain_damage_type;
    const bool native_sent = apply_blast_terrain(
        server, request.centre, request.block_damage, request.thrower, request.crater_radius, type,
        request.native_damage_type ? request.causer_entity_id : std::nullopt);
    // For example, type 7 sent as a native packet delays the push by 3 frames. With build damage
    // off or block_damage 0 no packet goes out, and the push lands at once.
    if (!delay && native_sent && type && stock_explosion_damage_type(*type))
      delay = BLAST_PREDICTION_OBSERVED_FRAMES;
  }
  const BlastShape shape = blast_shape(request);
  SegmentBlocked blocker;
  // Left empty, the blocker also lifts cover from entities, since the entity walk tests it before
  // casting its ray.
  if (!request.ignore_player_los) blocker = world_segment_blocker(server);

  // Damage can kill players and remove entities during the walk.
  std::vector<std::shared_ptr<Player>> players;
  players.reserve(server.players.size());
  // The copied shared pointers keep each player object alive until the walk ends.
  for (const auto& [id, player] : server.players) players.push_back(player);
  for (const std::shared_ptr<Player>& player : players) {
    // Tested at each turn rather than while copying, so a player killed earlier in this same walk
    // is skipped.
    if (!player || !player->alive || !player->spawned) continue;
    blast_one_player(server, request, shape, blocker, delay, *player);
  }

  if (!server.entity_registry) return;
  const EntityContext ctx = server._build_entity_ctx();
  for (const std::shared_ptr<MapEntity>& entity : server.entity_registry->all()) {
    if (!entity->alive || !entity->behavior || !entity->behavior->takes_damage) continue;
    const BlastPoint hit_centre = entity->behavior->get_hit_center(*entity);
    const double amount = explosion_entity_damage(request.centre, hit_centre, shape.radius, request.damage);
    if (!(amount > 0.0)) continue;
    // The ray is cast only for entities within damaging reach. Cover is all or nothing here: one
    // ray to the hit centre, with no partial fraction as for players.
    if (blocker && los_ray_blocked(blocker, request.centre, hit_centre)) continue;
    server.entity_registry->damage_entity(entity->entity_id, amount, request.thrower, ctx);
  }
}

// Takes one of two ways. A native type lets the combat system work out the blocks and sends them
// as one packet; any other type, or none, damages a cube of solid cells one by one and returns
// false.
bool apply_blast_terrain(TumbleforgeServer& server, const BlastPoint& centre, double block_damage,
                         Player* thrower, int crater_radius, std::optional<int> damage_type,
                         std::optional<int> causer_entity_id) {
  CombatSystem& combat = get_combat_system(server);
  if (damage_type && *damage_type != WEAPON_DAMAGE && is_native(*damage_type)) {
    const NativeDamageOutcome outcome =
        combat.apply_native_terrain_damage(thrower, centre, *damage_type, block_damage);
    // Nothing changed, so there is nothing to send, except for stock types: clients take their
    // knockback from that packet, so it goes out even when empty.
    if (outcome.destroyed.empty() && outcome.damaged.empty() && !stock_explosion_damage_type(*damage_type))
      return false;
    if (causer_entity_id) {
      combat.broadcast_native_radius_destroy(thrower, centre, outcome.destroyed, outcome.amount, *damage_type,
                                             *causer_entity_id, outcome.seed, outcome.damaged);
    } else {
      combat.broadcast_native_terrain_damage(thrower, centre, outcome.destroyed, outcome.amount, *damage_type,
                                             outcome.seed);
    }
    return true;
  }
  // Rounds to the nearest cell, halves upward: 10.4 gives 10, 10.5 gives 11. The clamp comes
  // before the cast because converting a double beyond int's range is undefined.
  const auto cell_of = [](double v) { return static_cast<int>(std::floor(std::clamp(v + 0.5, -1e6, 1e6))); };
  const int cx = cell_of(centre[0]);
  const int cy = cell_of(centre[1]);
  const int cz = cell_of(centre[2]);
  // A radius of 0 still acts as 1, a cube of 27 cells; radius 2 covers 125, corners included.
  const int r = std::max(1, crater_radius);
  const WorldManager* world = server.world_manager.get();
  for (int x = cx - r; x <= cx + r; ++x)
    for (int y = cy - r; y <= cy + r; ++y)
      for (int z = cz - r; z <= cz + r; ++z)
        if (world != nullptr && world->get_solid(x, y, z))
          combat._apply_block_damage(thrower, {x, y, z}, block_damage);
  return false;
}

bool blocked_los(const TumbleforgeServer& server, const BlastPoint& from, const BlastPoint& to) {
  const double dx = to[0] - from[0];
  const double dy = to[1] - from[1];
  const double dz = to[2] - from[2];
  const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Points that coincide have no direction to divide out, and a NaN distance fails the comparison
  // too; both count as unblocked, as does a server without a map.
  if (!(distance >= 1e-6) || !server.world_manager) return false;
  // The ray stops half a block short, so terrain right at the target does not hide it: points 10
  // apart are tested over 9.5.
  return server.world_manager
      ->raycast(from[0], from[1], from[2], dx / distance, dy / distance, dz / distance, distance - 0.5)
      .has_value();
}

}  // namespace tf
