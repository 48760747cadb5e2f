// Digging: a melee swing's terrain footprint, with the tool's exact damage so
// every client derives the same outcome from one packet, and the map
// creator's BlockLiberate removal.

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "combat/combat_scores.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "gamedata/game_rules.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "session/terrain_repair.h"
#include "session/world_mutations.h"
#include "terrain/block_damage_footprint.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

void play_dig_sound(TumbleforgeServer& server, int sound_id, const voxel::Cell& cell) {
  protocol::PlaySound sound;
  sound.sound_id = static_cast<std::uint8_t>(sound_id);
  sound.positioned = true;
  sound.volume = 1.0F;
  sound.x = static_cast<float>(cell.x);
  sound.y = static_cast<float>(cell.y);
  sound.z = static_cast<float>(cell.z);
  sound.attenuation = 1.0F;
  server.broadcast(sound.generate(), nullptr, false, true, false);
}

bool dig_cell_in_map(const voxel::Cell& c) {
  return voxel::in_map(c.x, c.y, c.z);
}

// Reach is measured to this point, half a block in from the corner on each axis: cell (4, 5, 6)
// gives (4.5, 5.5, 6.5).
std::array<double, 3> dig_centre(const voxel::Cell& c) {
  return {c.x + 0.5, c.y + 0.5, c.z + 0.5};
}

bool holds_dig_block_tool(const Player& player) {
  return player.is_block_tool();
}

CombatVec dig_cell_point(const voxel::Cell& c) {
  return {static_cast<double>(c.x), static_cast<double>(c.y), static_cast<double>(c.z)};
}

// Terrain damage goes out through the combat system, the one place that replicates it.
void dig_damage_packet(TumbleforgeServer& server, Player& player, const voxel::Cell& cell, double damage,
                       int damage_type, int seed) {
  get_combat_system(server)._broadcast_block_damage(&player, dig_cell_point(cell), damage, damage_type, seed,
                                                    std::nullopt);
}

// Credits, collapse and the mode event of cells a swing broke.
void dig_broke_cells(TumbleforgeServer& server, Player& player, std::span<const voxel::Cell> cells) {
  CombatSystem& combat = get_combat_system(server);
  combat._collapse_unsupported(&player, cells);
  combat._queue_blocks_destroyed(&player, cells, true);
}

}  // namespace

// ------------------------------------------------------------------ swings

MeleeDigProfile TerrainActionSystem::_spade_profile_for_packet(const Player& player, bool secondary) const {
  // The secondary flag matters for the superspade alone. Other tools go by the profile table, and
  // one without an entry there digs with DEFAULT_MELEE_PROFILE.
  if (player.tool == UGC_SUPERSPADE_TOOL && secondary)
    return {UGC_SUPERSPADE_SECONDARY_DAMAGE, UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT, DIG_CUBE};
  return melee_dig_profile(player.tool).value_or(DEFAULT_MELEE_PROFILE);
}

bool TerrainActionSystem::_resolve_spade_dig(
    Player& player, const std::array<double, 3>& origin, const std::array<double, 3>& direction,
    bool secondary, const std::optional<std::vector<std::array<double, 3>>>& reach_eyes, double reach_slack) {
  // The target cell comes from the server's own raycast along the given aim, and must pass the
  // reach check before the tool's profile decides how damage is applied. True means that terrain
  // took damage and a damage packet was sent.
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return false;
  const auto hit =
      world->raycast(origin[0], origin[1], origin[2], direction[0], direction[1], direction[2], MELEE_RANGE);
  if (!hit) return false;
  const voxel::Cell cell = *hit;
  // The half diagonal is added because the distance runs to the cell's centre, while a ray meets
  // the cell at its surface. A negative reach_slack counts as 0, so it cannot shorten the reach.
  const double reach = MELEE_RANGE + MELEE_EYE_SLACK + _CELL_HALF_DIAGONAL + std::max(0.0, reach_slack);
  std::optional<std::span<const CombatVec>> eyes;
  if (reach_eyes) eyes = std::span<const CombatVec>(*reach_eyes);
  if (!CombatSystem::_within_eye_reach(eyes, dig_centre(cell), reach)) {
    get_combat_system(server_)._reject(player, "dig_out_of_reach",
                                       {{"cell", std::array<int, 3>{cell.x, cell.y, cell.z}}});
    // The client may already show the dig, so a refusal queues the real terrain for the cell.
    _queue_canonical_terrain_repair(std::span<const voxel::Cell>(&cell, 1));
    return false;
  }
  const MeleeDigProfile profile = _spade_profile_for_packet(player, secondary);
  const std::vector<voxel::Cell> cells = melee_dig_positions(cell, profile.pattern);
  // Written as a negated test so that a NaN damage is refused too.
  if (!(profile.block_damage > 0.0)) {
    _queue_canonical_terrain_repair(cells);
    return false;
  }
  // The machete damages each cell on its own, column and cube go through the combat system's
  // native damage, and single leaves the switch for the one-cell code below.
  switch (profile.pattern) {
    case DigPattern::machete:
      return _apply_accumulating_melee_footprint(player, cell, cells, profile.damage_type,
                                                 profile.block_damage);
    case DigPattern::column:
    case DigPattern::cube:
      return _apply_native_dig(player, cell, cells, profile.damage_type, profile.block_damage);
    case DigPattern::single:
      break;
  }
  // The same converted amount is applied here and sent for a partial hit, so both sides count the
  // same damage. It is tested again because it is no longer the profile's own number.
  const double amount = wire_damage(profile.block_damage);
  if (!(amount > 0.0)) return false;
  const BlockDamageResult result =
      world->apply_block_damage(cell.x, cell.y, cell.z, amount, DEFAULT_BLOCK_HEALTH);
  const std::span<const voxel::Cell> one(&cell, 1);
  // A break is sent with _BLOCK_KILL_DAMAGE in place of the swing's amount. The packet is handed
  // over before dig_broke_cells works out what collapses as a result.
  if (result.destroyed) {
    player.add_blocks(1);
    dig_damage_packet(server_, player, cell, _BLOCK_KILL_DAMAGE, profile.damage_type, 0);
    dig_broke_cells(server_, player, one);
    return true;
  }
  if (result.total > 0.0) {
    dig_damage_packet(server_, player, cell, amount, profile.damage_type, 0);
    return true;
  }
  return false;  // an undamageable cell: nothing predicted changed either
}

// Here cells serves only for repairs: which blocks broke or took damage comes back in the outcome,
// and the player is credited one block for each destroyed one. The outcome's own amount and seed
// go into the packet, so that clients work from the values the server used.
bool TerrainActionSystem::_apply_native_dig(Player& player, const voxel::Cell& centre,
                                            std::span<const voxel::Cell> cells, int damage_type,
                                            double amount) {
  if (!is_native(damage_type)) {
    _queue_canonical_terrain_repair(cells);
    return false;
  }
  const NativeDamageOutcome outcome =
      get_combat_system(server_).apply_native_terrain_damage(&player, dig_cell_point(centre), damage_type, amount);
  if (outcome.destroyed.empty() && outcome.damaged.empty()) {
    _queue_canonical_terrain_repair(cells);
    return false;
  }
  if (!outcome.destroyed.empty()) player.add_blocks(static_cast<int>(outcome.destroyed.size()));
  // One packet: every client expands the same footprint from it.
  dig_damage_packet(server_, player, centre, outcome.amount, damage_type, outcome.seed);
  if (!outcome.destroyed.empty()) {
    dig_broke_cells(server_, player, outcome.destroyed);
  }
  return true;
}

// Each cell takes the full damage by itself, so one swing can break one cell and only wear down
// another. The player then gets one block, and a single packet still goes out at the centre with
// the plain swing damage. If no cell was affected, the whole footprint is repaired instead.
bool TerrainActionSystem::_apply_accumulating_melee_footprint(Player& player, const voxel::Cell& centre,
                                                              std::span<const voxel::Cell> cells,
                                                              int damage_type, double block_damage) {
  WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return false;
  std::vector<voxel::Cell> broken;
  bool affected = false;
  for (const voxel::Cell& c : cells) {
    const BlockDamageResult result =
        world->apply_block_damage(c.x, c.y, c.z, block_damage, DEFAULT_BLOCK_HEALTH);
    if (result.destroyed) broken.push_back(c);
    affected = affected || result.destroyed || result.total > 0.0;
  }
  if (!affected) {
    _queue_canonical_terrain_repair(cells);
    return false;
  }
  if (!broken.empty()) player.add_blocks(static_cast<int>(broken.size()));
  // The client expands the one packet to both cells itself.
  dig_damage_packet(server_, player, centre, block_damage, damage_type, 0);
  if (!broken.empty()) {
    dig_broke_cells(server_, player, broken);
  }
  return true;
}

// ------------------------------------------------------------------ BlockLiberate (map creator)

bool TerrainActionSystem::handle_block_destroy(Player& player, const protocol::BlockLiberate& packet) {
  // Two ways lead on from here: a block tool removes the whole cell through the edit queue,
  // limited by a cooldown, while a spade or melee tool applies its damage at once.
  if (!player.alive || !player.spawned || !get_rules(server_.config).is_tool_enabled(player.tool))
    return false;
  const voxel::Cell cell{packet.x, packet.y, packet.z};
  WorldManager* world = server_.world_manager.get();
  if (!dig_cell_in_map(cell) || world == nullptr) return false;
  const long long label = packet.loop_count;
  const std::span<const voxel::Cell> one(&cell, 1);
  if (holds_dig_block_tool(player)) {
    if (!CombatSystem::_cell_within_reach(player, cell, BUILD_REACH)) return false;
    if (!get_combat_system(server_)._cell_in_sight(player, cell, label, "liberate_occluded")) return false;
    const double at = now();
    auto next = _liberate_next_use.find(player.id);
    if (next != _liberate_next_use.end() && at < next->second) return false;
    if (!world->get_solid(cell.x, cell.y, cell.z)) return false;
    // The cooldown is kept per player id and starts only after the reach, sight and solid checks
    // have passed, so a request for an empty cell costs no waiting time.
    _liberate_next_use[player.id] = at + BLOCK_TOOL_LIBERATE_INTERVAL;
    // The edit may run after this call returns, so it keeps the player alive through owner and
    // holds its own copy of the cell.
    std::shared_ptr<Player> owner = hold(player);
    // The first callback commits the removal; the second removes nothing and queues a repair of
    // the cell.
    return enqueue_edit(
        owner, label, "block_destroy", 1, [this, owner, cell] { _commit_block_tool_destroy(*owner, cell); },
        [this, cell] { _queue_canonical_terrain_repair(std::span<const voxel::Cell>(&cell, 1)); });
  }
  if (!player.is_spade_tool() && !melee_dig_profile(player.tool)) return false;
  const MeleeDigProfile profile = melee_dig_profile(player.tool).value_or(DEFAULT_MELEE_PROFILE);
  if (!CombatSystem::_cell_within_reach(player, cell, DIG_REACH)) return false;
  if (!get_combat_system(server_)._cell_in_sight(player, cell, label, "liberate_occluded")) return false;
  const std::vector<voxel::Cell> cells = melee_dig_positions(cell, profile.pattern);
  // consume_shot stands last so that a machete, or a profile without damage, is turned away
  // without using up a shot. The machete is refused on this path altogether; its digging goes
  // through _resolve_spade_dig.
  if (profile.pattern == DigPattern::machete || !(profile.block_damage > 0.0) ||
      !player.consume_shot(now(), std::nullopt, std::nullopt)) {
    _queue_canonical_terrain_repair(cells);
    return false;
  }
  if (profile.pattern == DigPattern::column || profile.pattern == DigPattern::cube)
    return _apply_native_dig(player, cell, cells, profile.damage_type, profile.block_damage);
  const BlockDamageResult result =
      world->apply_block_damage(cell.x, cell.y, cell.z, profile.block_damage, DEFAULT_BLOCK_HEALTH);
  if (result.destroyed) {
    player.add_blocks(1);
    dig_damage_packet(server_, player, cell, _BLOCK_KILL_DAMAGE, profile.damage_type, 0);
    dig_broke_cells(server_, player, one);
    return true;
  }
  if (result.total > 0.0) {
    dig_damage_packet(server_, player, cell, profile.block_damage, profile.damage_type, 0);
    return true;
  }
  // No damage landed, so anything the client predicted has to be put back. The single-cell case of
  // _resolve_spade_dig queues no repair at this point.
  _queue_canonical_terrain_repair(cells);
  return false;
}

void TerrainActionSystem::_commit_block_tool_destroy(Player& player, const voxel::Cell& cell) {
  WorldManager* world = server_.world_manager.get();
  const std::span<const voxel::Cell> one(&cell, 1);
  // The cell was solid when the request came in but may have changed before the edit runs, so what
  // counts is the list destroy_blocks returns. A missing world gives the same empty list and ends
  // in the repair.
  const auto removed = world != nullptr ? world->destroy_blocks(one) : std::vector<voxel::Cell>{};
  if (removed.empty()) {
    _queue_canonical_terrain_repair(one);
    return;
  }
  player.add_blocks(static_cast<int>(removed.size()));
  // Guaranteed removal: a client that already removed the cell ignores it.
  get_combat_system(server_)._broadcast_block_destroy(&player, removed);
  play_dig_sound(server_, DIG_HIT_BLOCK_SOUND_ID, cell);
}

}  // namespace tf
