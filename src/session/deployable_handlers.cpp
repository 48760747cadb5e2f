/*
 * Turns decoded equipment packets into changes to the world. Seven placements, the detonation and
 * the disguise pass straight to the server's deployable action service and do nothing if the
 * server has none. The flare block and the block sucker are decided here from the player's state,
 * the map and the server clock. Between packets the player object carries the block sucker's
 * warm-up, its next shot time and the last state relayed, so that handler depends on packets
 * arriving in sequence. register_deployable_handlers ties the handlers to their packet ids and
 * must run before a registry can route to them.
 */
#include "session/deployable_handlers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "entities/deployable_actions.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "gamedata/world.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_player.h"
#include "protocol/packets_world.h"
#include "protocol/teams.h"
#include "session/handler_registry.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& equipment_log() {
  return get_logger("Tumbleforge");
}

constexpr double POSITION_MAGNITUDE_LIMIT = 1'000'000.0;
constexpr double FRAME_SECONDS = 1.0 / 60.0;
// The frame-label test compares multiples of 1/60 s; keep an exact 58 frames in.
constexpr double FRAME_TEST_EPSILON = 1e-9;

double constant_or(const char* name, double fallback) {
  return constants().get_float_or(name, fallback);
}

std::array<double, 3> packet_point(const protocol::RuntimePlaceEntity& packet) {
  return {static_cast<double>(packet.x), static_cast<double>(packet.y), static_cast<double>(packet.z)};
}

// Borrowed pointer that the server keeps owning; it is null when no service is set, so callers
// test it before use.
DeployableActionService* actions(TumbleforgeServer& server) {
  return server.deployable_actions.get();
}

// A player without a team record counts as having a limited supply and pays for blocks.
bool team_has_infinite_blocks(const Player& player) {
  const Team* record = player.team_record();
  return record != nullptr && record->infinite_blocks;
}

// The 3 x 3 columns around a living body, from its feet cell up two cells.
bool cell_in_living_body(const TumbleforgeServer& server, const EntityCell& cell) {
  for (const auto& [id, other] : server.players) {
    if (!other || !other->alive || !other->spawned) continue;
    // Converting a NaN or infinite double to an integer is undefined behaviour, so such bodies are
    // skipped before the floor and cast.
    if (!std::isfinite(other->x) || !std::isfinite(other->y) || !std::isfinite(other->z)) continue;
    const long long bx = static_cast<long long>(std::floor(other->x));
    const long long by = static_cast<long long>(std::floor(other->y));
    const long long bz = static_cast<long long>(std::floor(other->z));
    // A body at (10.4, 20.9, 30.2) has feet cell (10, 20, 30) and blocks x 9 to 11, y 19 to 21 and
    // z 30 to 32. The loop makes no exception for the player who is placing.
    if (std::llabs(cell[0] - bx) <= 1 && std::llabs(cell[1] - by) <= 1 && cell[2] >= bz && cell[2] <= bz + 2)
      return true;
  }
  return false;
}

std::string cell_text(const EntityCell& cell) {
  return fmt::format("({}, {}, {})", cell[0], cell[1], cell[2]);
}

}  // namespace

// Hands the result back unchanged, so it can wrap a placement call directly; a refused placement
// leaves disguise and protection as they were.
bool _committed_placement(Player& player, bool placed) {
  if (placed) {
    player.break_disguise();
    player.end_spawn_protection();
  }
  return placed;
}

std::optional<std::array<double, 3>> _deploy_pos(const Player& player, double x, double y, double z,
                                                 double max_distance) {
  const std::array<double, 3> point{x, y, z};
  for (double value : point) {
    // NaN compares false with everything and would slip past the limit, so it needs its own test;
    // infinities fail the magnitude test.
    if (std::isnan(value) || std::abs(value) > POSITION_MAGNITUDE_LIMIT) return std::nullopt;
  }
  const double dx = x - player.x;
  const double dy = y - player.y;
  const double dz = z - player.z;
  // Compares squares to avoid a root, and the boundary itself is allowed: with a limit of 10, an
  // offset of (6, 8, 0) gives 100 against 100 and passes.
  if (dx * dx + dy * dy + dz * dz > max_distance * max_distance) return std::nullopt;
  return point;
}

// A packet without a face is treated as face 4, whereas dynamite and C4 forward FACE_ABSENT and
// leave that case to the service.
void handle_place_medpack(TumbleforgeServer& server, Player& player,
                          const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player,
                         service->place_medpack(player, packet_point(packet), packet.face.value_or(4)));
}

void handle_place_dynamite(TumbleforgeServer& server, Player& player,
                           const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(
        player, service->place_dynamite(player, packet_point(packet), packet.face.value_or(FACE_ABSENT)));
}

void handle_place_landmine(TumbleforgeServer& server, Player& player,
                           const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player, service->place_landmine(player, packet_point(packet)));
}

void handle_place_c4(TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player,
                         service->place_c4(player, packet_point(packet), packet.face.value_or(FACE_ABSENT)));
}

void handle_place_radar_station(TumbleforgeServer& server, Player& player,
                                const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player, service->place_radar(player, packet_point(packet)));
}

// Yaw travels with the point here and for the rocket turret, unlike the other placements, which
// send no heading to the service.
void handle_place_mg(TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player, service->place_machine_gun(player, packet_point(packet), packet.yaw));
}

void handle_place_rocket_turret(TumbleforgeServer& server, Player& player,
                                const protocol::RuntimePlaceEntity& packet) {
  if (DeployableActionService* service = actions(server))
    _committed_placement(player, service->place_rocket_turret(player, packet_point(packet), packet.yaw));
}

// Not a placement, so it does not go through _committed_placement.
void handle_detonate_c4(TumbleforgeServer& server, Player& player, const protocol::DetonateC4&) {
  if (DeployableActionService* service = actions(server)) service->detonate_c4(player);
}

// Any nonzero active byte means on; the client's frame label is widened and passed along with the
// request.
void handle_disguise(TumbleforgeServer& server, Player& player, const protocol::UseDisguise& packet) {
  if (DeployableActionService* service = actions(server))
    service->set_disguise(player, packet.active != 0, static_cast<long long>(packet.loop_count));
}

void handle_use_command(TumbleforgeServer& server, Player& player, const protocol::UseCommand&) {
  use_machine_gun(server, player);
}

// Checks run from the player's own state outwards to the map, then to cost and cadence. Blocks are
// deducted and the entity created only after all of them pass, so a new check belongs above the
// placement.
bool handle_place_flare_block(TumbleforgeServer& server, Player& player,
                              const protocol::RuntimePlaceFlareBlock& packet) {
  if (!player.alive || !player.spawned) return false;
  if (!server.config.game_rules.enabled("RULE_ENABLE_FLARE_BLOCKS")) return false;
  if (player.tool != FLAREBLOCK_TOOL) return false;
  if (std::find(player.loadout.begin(), player.loadout.end(), FLAREBLOCK_TOOL) == player.loadout.end())
    return false;
  // The distance runs from the player's position to the cell's own coordinates, not its centre:
  // from x 5.0 on the same y and z, cell 15 is in reach and cell 16 is not.
  if (!_deploy_pos(player, packet.x, packet.y, packet.z, MAX_BLOCK_DISTANCE)) return false;
  const EntityCell cell{packet.x, packet.y, packet.z};
  // Must stay ahead of the solid, occupancy and support lookups, so that they never receive a
  // column outside the map.
  if (cell[0] < 0 || cell[0] >= MAP_X || cell[1] < 0 || cell[1] >= MAP_Y || !build_z_is_safe(cell[2]))
    return false;
  WorldManager* world = server.world_manager.get();
  EntityRegistry* registry = server.entity_registry.get();
  if (world == nullptr || registry == nullptr) return false;
  if (world->get_solid(cell[0], cell[1], cell[2]) || entity_occupies_cell(*registry, cell)) return false;
  if (!flare_is_supported(*world, *registry, cell)) return false;
  const voxel::Cell voxel_cell{cell[0], cell[1], cell[2]};
  const long long label = packet.loop_count;
  // Bots skip the sight test. For anyone else a missing combat system refuses the placement
  // instead of letting it through.
  if (!player.is_bot &&
      (!server.combat || !server.combat->_cell_in_sight(player, voxel_cell, label, "placement_occluded")))
    return false;
  if (cell_in_living_body(server, cell)) return false;
  const int cost = static_cast<int>(constants().get_int_or("FLAREBLOCK_COST", 10));
  const bool infinite = team_has_infinite_blocks(player);
  // With a cost of 10, a player holding 9 blocks is refused and one holding 10 ends at 0; an
  // infinite supply skips the test.
  if (!infinite && player.blocks < cost) return false;
  // Unlike the sight test, a missing terrain service skips the cadence check and the placement
  // goes ahead.
  if (server.terrain_actions) {
    const voxel::Cell cells[] = {voxel_cell};
    if (!server.terrain_actions->_block_interval_ok(player, cells, label)) return false;
  }
  // Unpacks one byte per channel with red highest: 0x4080C0 becomes (64, 128, 192).
  const EntityRgb colour{(player.block_color >> 16) & 0xFF, (player.block_color >> 8) & 0xFF,
                         player.block_color & 0xFF};
  EntityPlacement placement;
  // The entity's state field carries the placer's team, converted to wire numbering because
  // clients receive it.
  placement.state = protocol::internal_team_to_wire(player.team);
  placement.color = colour;
  placement.kind = "flare_block";
  placement.player_id = player.id;
  placement.behavior = std::make_shared<FlareBlockBehavior>();
  // The placement is moved from here and must not be read afterwards; the log line below uses the
  // separate colour copy.
  MapEntity& entity = registry->place(FLARE_BLOCK, cell[0], cell[1], cell[2], std::move(placement));
  const int charged = infinite ? 0 : cost;
  player.blocks = std::max(0, player.blocks - charged);
  server.broadcast_create_entity(entity);
  // With infinite blocks only the build cadence paces placements.
  if (const auto held = player.admit_client_log("FLARE TOOL")) {
    equipment_log().info("FLARE TOOL block id={} placed by {} at {} color={} cost={} (tool={} packet={}){}",
                         entity.entity_id, escape_control(player.name), cell_text(cell),
                         fmt::format("({}, {}, {})", colour[0], colour[1], colour[2]), charged,
                         FLAREBLOCK_TOOL, PLACE_FLARE_BLOCK_PACKET_ID, held_back_note(*held));
  }
  return true;
}

// Full power is earned by wall time or by frame labels backed by a minimum wall time. Earning it
// does not clear the record, so continued fire needs no second warm-up until the tool goes
// inactive or the player dies.
bool _block_sucker_warm_up(TumbleforgeServer& server, Player& player, int state,
                           const protocol::BlockSuckerPacket& packet, double now) {
  const int life = player.deaths;
  const long long label = packet.loop_count;
  // The death count identifies a life, so a warm-up begun before a death cannot be used after it.
  if (player._block_sucker_warm && player._block_sucker_warm->life != life) player._block_sucker_warm.reset();
  if (state == BLOCK_SUCKER_STATE_INACTIVE) {
    player._block_sucker_warm.reset();
    return false;
  }
  // The first active packet fixes the start and later ones leave it alone. A client that opens
  // with full power therefore starts at zero elapsed time.
  if (!player._block_sucker_warm) player._block_sucker_warm = BlockSuckerWarmUp{life, now, label};
  if (state != BLOCK_SUCKER_STATE_FULL_POWER) return false;
  const double delay = constant_or("BLOCK_SUCKER_WARM_UP_DELAY", 1.0);
  const double elapsed = now - player._block_sucker_warm->started;
  // With the default delay of 1.0 s, 0.65 s on the server clock is enough.
  if (elapsed >= delay - BLOCK_SUCKER_WARMUP_JITTER_SLACK) return true;
  const double labelled = static_cast<double>(label - player._block_sucker_warm->label) * FRAME_SECONDS;
  // Covers packets that arrive bunched together. With a 1.0 s delay the label must advance 58
  // frames (58/60 s, about 0.967), so 57 fail, and 0.25 s must also have passed on the server
  // clock.
  if (elapsed >= BLOCK_SUCKER_WARMUP_MIN_WALL && labelled + FRAME_TEST_EPSILON >= delay - 2.0 * FRAME_SECONDS)
    return true;
  // An early full-power packet without a shot is turned down quietly; only an attempted pull is
  // reported.
  if (packet.shot != 0) {
    anticheat::report(&server, &player, "block_sucker_warmup", true,
                      {{"elapsed", py_round(elapsed, 3)}, {"required", delay}});
  }
  return false;
}

bool handle_block_sucker(TumbleforgeServer& server, Player& player,
                         const protocol::BlockSuckerPacket& packet) {
  if (!deployable_authorized(player, BLOCK_SUCKER_TOOL)) return false;
  const int state = packet.state;
  if (state != BLOCK_SUCKER_STATE_INACTIVE && state != BLOCK_SUCKER_STATE_WARMING_UP &&
      state != BLOCK_SUCKER_STATE_FULL_POWER)
    return false;
  const bool shot = packet.shot != 0;
  const double now = server.clock.monotonic();
  // Runs for shotless packets too, because they start or clear the warm-up; folding the call into
  // the condition below would let short-circuiting skip it.
  const bool warmed = _block_sucker_warm_up(server, player, state, packet, now);
  const bool accepted =
      shot && state == BLOCK_SUCKER_STATE_FULL_POWER && warmed && now >= player._block_sucker_next_shot;
  // The interval counts from this shot, not from when it fell due, so waiting saves up no extra
  // shots: one at 5.0 s puts the next at 5.2 s by default.
  if (accepted) player._block_sucker_next_shot = now + constant_or("BLOCK_SUCKER_SHOOT_INTERVAL", 0.2);
  const std::pair<int, int> relay_key{player.deaths, state};
  // Accepted shots are always relayed. Other packets go out only when the life or state differs
  // from the last relay, so a client repeating its warming-up state causes one broadcast, not a
  // stream.
  if (!accepted && player._block_sucker_relayed_state == relay_key) return false;
  player._block_sucker_relayed_state = relay_key;
  protocol::BlockSuckerPacket relay;
  // The relay is built from the server's frame count, the player's id and the accepted verdict, so
  // a refused shot reaches others as a plain state change.
  relay.loop_count = static_cast<std::int32_t>(server.loop_count);
  relay.shooter_id = static_cast<std::uint8_t>(player.id & 0xFF);
  relay.state = static_cast<std::uint8_t>(state);
  relay.shot = accepted ? 1 : 0;
  server.broadcast(relay.generate(), nullptr, true);
  if (!accepted) return false;

  WorldManager* world = server.world_manager.get();
  // The shot is already accepted and relayed, so a missing world or a ray that hits nothing still
  // returns true.
  if (world == nullptr) return true;
  // Origin and direction come from the player's stored eye and o values; nothing in the packet
  // selects the target cell.
  const std::optional<voxel::Cell> hit =
      world->raycast(player.eye_x, player.eye_y, player.eye_z, player.o_x, player.o_y, player.o_z,
                     constant_or("BLOCK_SUCKER_RANGE", 10.0));
  if (!hit) return true;
  // Has to be read before the damage, since the reward below depends on the cell going from solid
  // to empty.
  const bool was_solid = world->get_solid(hit->x, hit->y, hit->z);
  if (server.combat) {
    server.combat->_apply_block_damage(&player, *hit, constant_or("BLOCK_SUCKER_BLOCK_DAMAGE", 9.0),
                                       BLOCK_SUCKER_DAMAGE);
  }
  // One block is earned only when this pull emptied the cell; damage that leaves it standing earns
  // nothing.
  if (was_solid && !world->get_solid(hit->x, hit->y, hit->z)) player.add_blocks(1);
  return true;
}

// The template argument must match the record type each handler takes; the seven placements share
// one type and differ only by id.
void register_deployable_handlers(HandlerRegistry& registry) {
  using protocol::RuntimePlaceEntity;
  register_handler<RuntimePlaceEntity>(PLACE_MEDPACK_PACKET_ID, handle_place_medpack, registry);
  register_handler<RuntimePlaceEntity>(PLACE_DYNAMITE_PACKET_ID, handle_place_dynamite, registry);
  register_handler<RuntimePlaceEntity>(PLACE_LANDMINE_PACKET_ID, handle_place_landmine, registry);
  register_handler<RuntimePlaceEntity>(PLACE_C4_PACKET_ID, handle_place_c4, registry);
  register_handler<RuntimePlaceEntity>(PLACE_RADAR_STATION_PACKET_ID, handle_place_radar_station, registry);
  register_handler<RuntimePlaceEntity>(PLACE_MG_PACKET_ID, handle_place_mg, registry);
  register_handler<RuntimePlaceEntity>(PLACE_ROCKET_TURRET_PACKET_ID, handle_place_rocket_turret, registry);
  register_handler<protocol::DetonateC4>(DETONATE_C4_PACKET_ID, handle_detonate_c4, registry);
  register_handler<protocol::UseDisguise>(USE_DISGUISE_PACKET_ID, handle_disguise, registry);
  register_handler<protocol::UseCommand>(USE_COMMAND_PACKET_ID, handle_use_command, registry);
  // The lambda drops the bool result, giving this handler the same void shape as those registered
  // above.
  register_handler<protocol::RuntimePlaceFlareBlock>(
      PLACE_FLARE_BLOCK_PACKET_ID,
      [](TumbleforgeServer& server, Player& player, const protocol::RuntimePlaceFlareBlock& packet) {
        handle_place_flare_block(server, player, packet);
      },
      registry);
  register_handler<protocol::BlockSuckerPacket>(
      BLOCK_SUCKER_PACKET_ID,
      [](TumbleforgeServer& server, Player& player, const protocol::BlockSuckerPacket& packet) {
        handle_block_sucker(server, player, packet);
      },
      registry);
}

}  // namespace tf
