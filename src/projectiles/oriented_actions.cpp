/*
 * Turns a player's request to throw or launch into a live projectile. use() is the gate: it checks
 * the tool, lets _validated_launch refuse or trim the numbers, packs the result into a packet,
 * spends the item and passes that packet to spawn_grenade. spawn_grenade reads everything back
 * from the packet, so the engine flies the same float-rounded launch that clients are shown. It
 * repeats the registrable check because it can also be called on its own.
 */
#include "projectiles/oriented_actions.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "projectiles/projectile_engine.h"
#include "protocol/packets_player.h"
#include "protocol/teams.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& launch_log() {
  return get_logger("Tumbleforge");
}

bool launch_finite(const LaunchVec& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double launch_length(const LaunchVec& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

LaunchVec launch_vec(const protocol::Vec3& v) {
  return {v.x, v.y, v.z};
}

// Narrowing to float can overflow or round, which is why launch_registrable looks at the packet
// rather than at the doubles.
protocol::Vec3 wire_vec(const LaunchVec& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// The nominal speed of each tool before headroom: a named constant with a fallback, or a fixed
// number. An unlisted tool gets the 150.0 default.
double launch_base_speed(int tool_id) {
  const auto c = [](const char* name, double fallback) { return constants().get_float_or(name, fallback); };
  switch (tool_id) {
    case GRENADE_TOOL:
      return c("GRENADE_THROW_SPEED", 50.0);
    case CLASSIC_GRENADE_TOOL:
      return c("CLASSIC_GRENADE_THROW_SPEED", 35.0);
    case ANTIPERSONNEL_GRENADE_TOOL:
      return c("ANTIPERSONNEL_GRENADE_THROW_SPEED", 50.0);
    case MOLOTOV_TOOL:
      return c("MOLOTOV_THROW_SPEED", 40.0);
    case RPG_TOOL:
      return c("ROCKET_SPEED", 75.0);
    case RPG2_TOOL:
      return c("ROCKET2_SPEED", 150.0);
    case DRILLGUN_TOOL:
      return c("DRILL_FLYING_SPEED", 40.0);
    case UGC_DRILLGUN_TOOL:
      return c("UGC_DRILL_FLYING_SPEED", 40.0);
    case SNOWBLOWER_TOOL:
      return c("SNOWBALL_SPEED", 50.0);
    case UGC_SNOWBLOWER_TOOL:
      return c("UGC_SNOWBALL_SPEED", 50.0);
    case CHEMICALBOMB_TOOL:
      return 50.0;
    case GRENADE_LAUNCHER_WEAPON_TOOL:
      return c("GRENADE_LAUNCHER_PROJECTILE_SPEED", 75.0);
    case STICKY_GRENADE_TOOL:
      return 50.0;
    case MINE_LAUNCHER_TOOL:
      return c("MINE_LAUNCHER_PROJECTILE_SPEED", 75.0);
    default:
      return OrientedActionService::_DEFAULT_LAUNCH_SPEED;
  }
}

// The entity colour of a snowball: the thrower's block colour at launch.
EntityRgb launch_rgb(int color) {
  // Splits a packed 0xRRGGBB value: 0x336699 becomes {51, 102, 153}.
  return {(color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF};
}

}  // namespace

// Headroom is a factor plus a constant: a base speed of 50 allows 95, and 75 allows 132.5.
double OrientedActionService::max_launch_speed(int tool_id) {
  return launch_base_speed(tool_id) * _SPEED_HEADROOM_SCALE + _SPEED_HEADROOM_ADD;
}

// An upper bound for the requested fuse, not the fuse itself; a shorter request is kept as it is.
double OrientedActionService::max_fuse(int tool_id) {
  const auto c = [](const char* name, double fallback) { return constants().get_float_or(name, fallback); };
  switch (tool_id) {
    case GRENADE_TOOL:
      return c("GRENADE_EXPLOSION_FUSE", 2.5);
    case CLASSIC_GRENADE_TOOL:
      return c("CLASSIC_GRENADE_EXPLOSION_FUSE", 3.0);
    case ANTIPERSONNEL_GRENADE_TOOL:
      return c("ANTIPERSONNEL_GRENADE_EXPLOSION_FUSE", 2.5);
    case STICKY_GRENADE_TOOL:
      return c("STICKY_GRENADE_STICK_FUSE", 5.0);
    default:
      return _DEFAULT_MAX_FUSE;
  }
}

// Bad numbers and an implausible origin refuse the launch, while too much speed or fuse is only
// trimmed. It spends nothing and changes nothing on the server, so use() can call it before the
// cadence check.
std::optional<ValidatedLaunch> OrientedActionService::_validated_launch(Player& player, int tool_id,
                                                                        const LaunchVec& position,
                                                                        const LaunchVec& velocity,
                                                                        double fuse,
                                                                        std::optional<long long> loop) const {
  // Must come first: std::clamp would hand a NaN fuse straight through, and a NaN speed would pass
  // the cap test.
  if (!launch_finite(position) || !launch_finite(velocity) || !std::isfinite(fuse) ||
      !launch_finite(player.eye()))
    return std::nullopt;
  auto [at_label, eyes] = combat::reference_eyes(player, loop);
  // With no recorded eyes to compare against, the player's present eye is the one reference.
  if (eyes.empty()) eyes.push_back(player.eye());
  // Slack is granted only when at_label is false. With a slack of 0.5 the origin may then lie 3.5
  // from an eye instead of 3.0.
  const double slack = at_label ? 0.0 : combat::lag_slack(player);
  // The closest candidate eye decides; starting from infinity makes the first distance win.
  double nearest = INFINITY;
  for (const CombatVec& eye : eyes)
    nearest =
        std::min(nearest, launch_length({position[0] - eye[0], position[1] - eye[1], position[2] - eye[2]}));
  if (nearest > LAUNCH_ORIGIN_TOLERANCE + slack) return std::nullopt;
  // Up to 1.0 from an eye no sight test is made. Farther out, at 2.0 say, at least one eye needs a
  // clear line to the origin, so that an item cannot start behind a wall.
  if (nearest > LAUNCH_MUZZLE_RADIUS) {
    const WorldManager* world = server_.world_manager.get();
    const bool seen = std::any_of(eyes.begin(), eyes.end(), [&](const CombatVec& eye) {
      return combat::segment_clear(world, eye, position, combat::LOS_SHRINK, LAUNCH_LOS_END_SHRINK);
    });
    if (!seen) return std::nullopt;
  }
  ValidatedLaunch out{position, velocity, std::clamp(fuse, 0.0, max_fuse(tool_id))};
  const double speed = launch_length(velocity);
  const double cap = max_launch_speed(tool_id);
  // The whole vector is scaled, so the direction survives: speed 190 under a cap of 95 halves each
  // component.
  if (speed > cap) {
    const double scale = cap / speed;
    out.velocity = {velocity[0] * scale, velocity[1] * scale, velocity[2] * scale};
  }
  return out;
}

bool OrientedActionService::use(Player& player, int tool_id, const LaunchVec& position,
                                const LaunchVec& velocity, double fuse, std::optional<long long> loop) {
  // A wrong tool is refused quietly; only a failed validation below is reported.
  if (!active_tool_authorized(player, tool_id)) return false;
  const auto launch = _validated_launch(player, tool_id, position, velocity, fuse, loop);
  if (!launch) {
    anticheat::report(&server_, &player, "launch_rejected", true, {{"tool", tool_id}});
    return false;
  }
  // One reading serves both the cadence check and the spending, so the two judge the same instant.
  const double now = server_.clock.monotonic();
  if (!player.can_use_oriented_item(tool_id, now)) return false;
  protocol::UseOrientedItem packet;
  // Stamped with the server's own loop; the client's label served only to pick the reference eyes.
  packet.loop_count = static_cast<std::int32_t>(server_.loop_count);
  packet.player_id = static_cast<std::uint8_t>(player.id & 0xFF);
  packet.tool = static_cast<std::uint8_t>(tool_id & 0xFF);
  packet.value = static_cast<float>(launch->fuse);
  packet.position = wire_vec(launch->position);
  packet.velocity = wire_vec(launch->velocity);
  // The item is spent before anything is shown: a launch that cannot be paid
  // for must reach neither the engine nor a client.
  if (!launch_registrable(packet) || !player.consume_oriented_item(tool_id, now)) return false;
  if (!spawn_grenade(server_, player, packet)) return false;
  // Reached only once the projectile exists, so a refused launch costs neither the disguise nor
  // the spawn protection.
  player.disguised = false;
  player.end_spawn_protection();
  return true;
}

bool launch_registrable(const protocol::UseOrientedItem& packet) {
  if (find_projectile_spec(packet.tool) == nullptr) return false;
  const float values[] = {packet.position.x, packet.position.y, packet.position.z, packet.velocity.x,
                          packet.velocity.y, packet.velocity.z, packet.value};
  // Infinity fails the magnitude test, so these two conditions cover all non-finite values.
  return std::all_of(std::begin(values), std::end(values),
                     [](float v) { return !std::isnan(v) && std::abs(v) <= 1'000'000.0F; });
}

bool spawn_grenade(TumbleforgeServer& server, Player& player, const protocol::UseOrientedItem& packet) {
  if (!launch_registrable(packet) || !server.projectile_engine) return false;
  const int tool = packet.tool;
  // A caller that did not come through use() has had no fuse cap, so the range 0 to 10 is enforced
  // here again.
  const double fuse = std::clamp(static_cast<double>(packet.value), 0.0, 10.0);
  const LaunchVec position = launch_vec(packet.position);
  const LaunchVec velocity = launch_vec(packet.velocity);
  // Spawn time is wall-clock time, unlike the monotonic time in use(), so the engine's update must
  // be given the same clock. The returned pointer leads into the engine's vector and must not be
  // kept past this function.
  Projectile* projectile =
      server.projectile_engine->spawn(tool, position, velocity, fuse, player.id, server.clock.wall());
  if (projectile == nullptr) return false;
  std::optional<EntityRgb> colour;
  // Snowballs carry the block colour, cut to 24 bits, and their launch loop, never below 0. Other
  // tools leave colour empty.
  if (tool == SNOWBLOWER_TOOL || tool == UGC_SNOWBLOWER_TOOL) {
    projectile->block_color = player.block_color & 0xFFFFFF;
    projectile->source_loop = std::max<long long>(0, packet.loop_count);
    colour = launch_rgb(*projectile->block_color);
  }
  const ProjectileSpec& spec = projectile->spec;
  // Entity type 0 means the item has no entity; it then takes the relay branch, as it does without
  // a registry.
  if (spec.entity_type != 0 && server.entity_registry) {
    EntityPlacement placement;
    placement.state = protocol::internal_team_to_wire(player.team);
    placement.kind = "projectile";
    placement.player_id = player.id;
    placement.color = colour;
    placement.vel = velocity;
    placement.radius = 0.02;
    // A sticky grenade's entity is given the stick fuse, while the engine keeps the thrown fuse
    // from the packet.
    placement.fuse =
        tool == STICKY_GRENADE_TOOL ? constants().get_float_or("STICKY_GRENADE_STICK_FUSE", 5.0) : fuse;
    MapEntity& entity = server.entity_registry->place(spec.entity_type, position[0], position[1], position[2],
                                                      std::move(placement));
    // Links the flying projectile to its entity.
    projectile->entity_id = entity.entity_id;
    server.broadcast_create_entity(entity);
  } else {
    // Items without an entity are simulated by every other client from the relayed launch.
    protocol::UseOrientedItem relay;
    // Rebuilt rather than forwarded, so the relay carries the current server loop, the real player
    // id and the clamped fuse.
    relay.loop_count = static_cast<std::int32_t>(server.loop_count);
    relay.player_id = static_cast<std::uint8_t>(player.id & 0xFF);
    relay.tool = packet.tool;
    relay.value = static_cast<float>(fuse);
    relay.position = packet.position;
    relay.velocity = packet.velocity;
    // Encoded once, and the same bytes go to each recipient.
    const std::vector<std::uint8_t> data = relay.generate();
    for (const auto& [peer, connection] : server.connections) {
      if (!connection || !connection->in_game || connection->player == nullptr ||
          connection->player == &player)
        continue;
      // Caught per connection, so that one failing peer does not keep the others from seeing the
      // launch.
      try {
        connection->send(data, true);
      } catch (const std::exception& error) {
        launch_log().debug("projectile rebroadcast failed: {}", error.what());
      }
    }
  }
  launch_log().info("PROJECTILE {} by {} tool={} pos=({:.1f},{:.1f},{:.1f}) fuse={:.2f} eid={}", spec.name,
                    escape_control(player.name), tool, position[0], position[1], position[2], fuse,
                    projectile->entity_id ? std::to_string(*projectile->entity_id) : std::string("None"));
  return true;
}

}  // namespace tf
