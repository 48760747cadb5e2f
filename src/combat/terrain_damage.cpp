// The one place that turns authoritative block damage into Damage packets:
// the server's map takes the damage through the world manager's health
// ledger, every client gets the packet that makes it derive the same outcome
// (a native footprint or exact single-cell packets), the block-hit sound
// plays, chunks left without support collapse, and the mode hears which
// cells went.

#include <algorithm>
#include <memory>

#include "combat/combat_scores.h"
#include "combat/combat_system.h"
#include "combat/profile_stats.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_sound.h"
#include "session/connection.h"
#include "session/terrain_repair.h"
#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"

namespace tf {

namespace {

// The block-hit sound of a damage type; other types play none.
std::optional<int> block_hit_sound(int damage_type) {
  switch (damage_type) {
    case PICKAXE_DAMAGE:
    case UGC_PICKAXE_DAMAGE:
      return 36;  // SND_PICKAXE_HIT_BLOCK
    case KNIFE_DAMAGE:
    case MACHETE_DAMAGE:
      return 35;  // SND_KNIFE_HIT_BLOCK
    case SPADE_DAMAGE:
    case CLASSIC_SPADE_DAMAGE:
      return 33;  // SND_DIG_HIT_BLOCK
    case SUPERSPADE_DAMAGE:
    case UGC_SUPERSPADE_DAMAGE:
    case UGC_SUPERSPADE_SECONDARY_DAMAGE:
      return 37;  // SND_SUPER_SPADE_HIT_BLOCK
    case ZOMBIE_DAMAGE:
      return 38;  // SND_ZOMBIE_HAND_HIT_BLOCK
    case CROWBAR_DAMAGE:
      return 34;  // SND_CROWBAR_HIT_BLOCK
    default:
      return std::nullopt;
  }
}

// The coordinates pass through unshifted, so cell (3, 4, 5) becomes (3.0, 4.0, 5.0), the cell's
// corner rather than its middle.
CombatVec cell_position(const CombatCell& cell) {
  return {static_cast<double>(cell.x), static_cast<double>(cell.y), static_cast<double>(cell.z)};
}

// Matches the object itself and not just the id. If the id now belongs to another Player, or the
// player has left the roster, the result is null. A non-null result shares ownership, so it can
// outlive the raw pointer that was passed in.
std::shared_ptr<Player> roster_entry(TumbleforgeServer& server, const Player* player) {
  if (player == nullptr) return nullptr;
  const auto found = server.players.find(player->id);
  if (found == server.players.end() || found->second.get() != player) return nullptr;
  return found->second;
}

std::uint8_t wire_player_byte(int id) {
  return static_cast<std::uint8_t>(id & 0xFF);
}

}  // namespace

// Only fills in the packet; it changes no map state and sends nothing. The live broadcasts, the
// exact per-cell packets and the catch-up records all go through it, so the same hit is encoded
// the same way on every path.
protocol::Damage CombatSystem::_build_block_damage_packet(const Player* player, const CombatVec& position,
                                                          double damage, std::optional<int> damage_type,
                                                          int seed, std::optional<int> causer_id) const {
  protocol::Damage packet;
  // A packet without a player names -1, which the byte carries as 255.
  packet.player_id = wire_player_byte(player != nullptr ? player->id : -1);
  // A missing damage type travels as WEAPON_DAMAGE.
  packet.type = static_cast<std::uint8_t>(damage_type.value_or(WEAPON_DAMAGE));
  // The cap means a hit stronger than a kill is sent as exactly a kill.
  packet.damage = static_cast<float>(std::min(wire_damage(damage), combat::_BLOCK_KILL_DAMAGE));
  packet.face = 0;
  // Set by default; _exact_outcome_packets clears it for cells that were only damaged.
  packet.chunk_check = 1;
  // Only the low byte travels, so 300 is sent as 44. apply_native_terrain_damage masks its seed in
  // the same way, which keeps the server's footprint and the one clients expand on the same seed.
  packet.seed = static_cast<std::uint8_t>(seed & 255);
  // An entity id travels as a signed 16-bit value, like every entity id on the wire.
  packet.causer_id = protocol::wire_entity_id(causer_id ? *causer_id : (player != nullptr ? player->id : 0));
  packet.position = {static_cast<float>(position[0]), static_cast<float>(position[1]),
                     static_cast<float>(position[2])};
  return packet;
}

void CombatSystem::_broadcast_block_damage(Player* player, const CombatVec& position, double damage,
                                           std::optional<int> damage_type, int seed,
                                           std::optional<int> causer_id) {
  const protocol::Damage packet =
      _build_block_damage_packet(player, position, damage, damage_type, seed, causer_id);
  server.broadcast(packet.generate(), nullptr, true);
  // The lookup uses the packet's type byte and not the optional argument, so a missing type has
  // already become WEAPON_DAMAGE here.
  const auto sound = block_hit_sound(packet.type);
  if (!sound) return;
  protocol::PlaySound play;
  play.sound_id = static_cast<std::uint8_t>(*sound);
  play.looping = false;
  play.positioned = true;
  play.volume = 1.0F;
  play.time = 0.0F;
  play.loop_id = 0;
  // The sound reuses the packet's position, already narrowed to float, so it plays exactly where
  // clients see the hit.
  play.x = packet.position.x;
  play.y = packet.position.y;
  play.z = packet.position.z;
  play.attenuation = 1.0F;
  server.broadcast(play.generate(), nullptr, false);
}

// Single-cell damage from check to broadcast. Returns true only if the ledger destroyed the cell
// or holds damage on it afterwards; every refusal returns false without sending anything.
bool CombatSystem::_apply_block_damage(Player* attacker, const CombatCell& cell, double damage,
                                       std::optional<int> damage_type, std::optional<int> causer_id) {
  if (!server.config.build_damage || !server.world_manager) return false;
  const double amount = wire_damage(damage);
  // Written as a negated comparison so that NaN is refused along with zero and negative amounts.
  // Air is refused too, so an empty cell never reaches the ledger.
  if (!(amount > 0.0) || !is_damageable_cell(cell) ||
      !server.world_manager->get_solid(cell.x, cell.y, cell.z))
    return false;
  const BlockDamageResult result =
      server.world_manager->apply_block_damage(cell.x, cell.y, cell.z, amount, combat::DEFAULT_BLOCK_HEALTH);
  // A destroyed cell is announced with kill damage, whatever the amount of the last hit. Clients
  // therefore remove it even if their own tally for the cell differs from the server's.
  if (result.destroyed) {
    const CombatCell cells[] = {cell};
    _broadcast_block_destroy(attacker, cells, damage_type, causer_id);
  } else if (result.total > 0.0) {
    // Sends the amount of this hit and not result.total.
    _broadcast_block_damage(attacker, cell_position(cell), amount, damage_type, 0, causer_id);
  }
  return result.destroyed || result.total > 0.0;
}

// Announces cells that the server's map has already lost; nothing here removes them. Each cell
// gets its own kill packet, and its own hit sound if the type has one.
void CombatSystem::_broadcast_block_destroy(Player* player, std::span<const CombatCell> cells,
                                            std::optional<int> damage_type, std::optional<int> causer_id) {
  for (const CombatCell& cell : cells) {
    _broadcast_block_damage(player, cell_position(cell), combat::_BLOCK_KILL_DAMAGE, damage_type, 0,
                            causer_id);
  }
  // Called once for the whole batch, after every cell has been announced, so a single search
  // covers all the removed cells.
  _collapse_unsupported(player, cells);
  // The mined flag comes from the tool the player holds now, not from damage_type.
  if (player != nullptr && !cells.empty()) _queue_blocks_destroyed(player, cells, player->is_spade_tool());
}

// Changes the map and reports the result, but broadcasts nothing. The returned amount, seed and
// cell lists are what the native broadcast methods below need to make clients reach the same
// result.
NativeDamageOutcome CombatSystem::apply_native_terrain_damage(Player*, const CombatVec& centre,
                                                              int damage_type, double amount,
                                                              std::optional<int> seed) {
  NativeDamageOutcome outcome;
  outcome.amount = wire_damage(amount);
  if (seed) {
    outcome.seed = *seed & 255;
  } else {
    // Only cube and radius footprints draw a random seed, from 0 to 255. Other kinds get 0 and
    // leave the server's random sequence untouched.
    const auto kind = footprint_kind(damage_type);
    const bool random_kind =
        kind && (kind->kind == FootprintKind::cube || kind->kind == FootprintKind::radius);
    outcome.seed = random_kind ? static_cast<int>(server.rng.next_u32() & 255U) : 0;
  }
  // The outcome already carries its amount and seed here, so a caller can still read them when no
  // terrain was touched.
  if (!(outcome.amount > 0.0) || !server.world_manager) return outcome;
  const auto cells = footprint(damage_type, centre[0], centre[1], centre[2], outcome.amount, outcome.seed);
  for (const FootprintCell& entry : iter_damageable(cells)) {
    const CombatCell& cell = entry.cell;
    // A footprint may cover air; those cells enter neither list.
    if (!server.world_manager->get_solid(cell.x, cell.y, cell.z)) continue;
    // Each cell takes its own share from the footprint, which need not equal outcome.amount.
    const BlockDamageResult result = server.world_manager->apply_block_damage(
        cell.x, cell.y, cell.z, entry.damage, combat::DEFAULT_BLOCK_HEALTH);
    // A cell lands in one list at most: destroyed, or damaged together with the share it took.
    if (result.destroyed) {
      outcome.destroyed.push_back(cell);
    } else if (result.total > 0.0) {
      outcome.damaged.emplace_back(cell, entry.damage);
    }
  }
  return outcome;
}

// Spells a footprint out as one packet per cell, kills first and partial hits after. Two destroyed
// and three damaged cells give five packets. All are typed WEAPON_DAMAGE in place of the type that
// caused the damage.
std::vector<std::vector<std::uint8_t>> CombatSystem::_exact_outcome_packets(
    const Player* player, std::span<const CombatCell> destroyed,
    std::span<const std::pair<CombatCell, double>> damaged) const {
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(destroyed.size() + damaged.size());
  for (const CombatCell& cell : destroyed) {
    packets.push_back(
        _build_block_damage_packet(player, cell_position(cell), combat::_BLOCK_KILL_DAMAGE, WEAPON_DAMAGE)
            .generate());
  }
  for (const auto& [cell, amount] : damaged) {
    protocol::Damage partial = _build_block_damage_packet(player, cell_position(cell), amount, WEAPON_DAMAGE);
    // The cell still stands, so nothing can have lost its support through this hit.
    partial.chunk_check = 0;
    packets.push_back(partial.generate());
  }
  return packets;
}

// Hands one kill packet per cell to the server's map mutation record and broadcasts none of them.
// The record then names the exact cells and does not rely on a footprint being expanded again.
void CombatSystem::record_exact_block_destroy_catchup(const Player* player, std::span<const CombatCell> cells,
                                                      std::optional<int> causer_id) {
  for (const CombatCell& cell : cells) {
    const protocol::Damage kill = _build_block_damage_packet(
        player, cell_position(cell), combat::_BLOCK_KILL_DAMAGE, WEAPON_DAMAGE, 0, causer_id);
    server._record_map_mutation(kill.generate());
  }
}

// Sends one packet at the centre and leaves the footprint to the clients. The cells must be those
// the server has already destroyed, as listed by apply_native_terrain_damage, and the seed must be
// the one used there.
void CombatSystem::broadcast_native_terrain_damage(Player* player, const CombatVec& centre,
                                                   std::span<const CombatCell> cells, double damage,
                                                   int damage_type, int seed, bool mined) {
  const protocol::Damage packet = _build_block_damage_packet(player, centre, damage, damage_type, seed,
                                                             player != nullptr ? player->id : 0);
  server.broadcast(packet.generate(), nullptr, true, true, false);
  // With nothing destroyed, the packet above still goes out, because cells may have been damaged.
  // There is just nothing to record, collapse or report.
  if (cells.empty()) return;
  record_exact_block_destroy_catchup(player, cells, player != nullptr ? player->id : 0);
  _collapse_unsupported(player, cells);
  if (player != nullptr) _queue_blocks_destroyed(player, cells, mined);
}

// Chooses the form for each connection: one native packet for clients that know the causing
// entity, exact per-cell packets for the rest. Both describe the same server outcome, so the lists
// must match the centre, damage and seed passed with them.
void CombatSystem::broadcast_native_radius_destroy(Player* player, const CombatVec& centre,
                                                   std::span<const CombatCell> destroyed, double damage,
                                                   int damage_type, int causer_entity_id, int seed,
                                                   std::span<const std::pair<CombatCell, double>> damaged) {
  const protocol::Damage packet =
      _build_block_damage_packet(player, centre, damage, damage_type, seed, causer_entity_id);
  // Serialised once and reused for every peer; the exact packets are too.
  const std::vector<std::uint8_t> native = packet.generate();
  // A client that never saw the causer cannot expand its footprint.
  const std::vector<std::vector<std::uint8_t>> exact = _exact_outcome_packets(player, destroyed, damaged);
  for (const auto& [peer, connection] : server.connections) {
    if (!connection || !connection->in_game) continue;
    if (connection->known_entity_ids.contains(causer_entity_id)) {
      connection->send(native, true);
      continue;
    }
    for (const auto& body : exact) connection->send(body, true);
  }
  if (destroyed.empty()) return;
  // The record names the player as causer, or 0 without one, and not the entity whose id some
  // clients may not know.
  record_exact_block_destroy_catchup(player, destroyed, player != nullptr ? player->id : 0);
  _collapse_unsupported(player, destroyed);
  if (player != nullptr) _queue_blocks_destroyed(player, destroyed, false);
}

// Counts the removed cells at once, then starts a search for chunks that lost their support. The
// callback does the rest: it destroys the chunks, reports the fallen cells for repair and credits
// the player.
void CombatSystem::_collapse_unsupported(Player* player, std::span<const CombatCell> removed) {
  if (removed.empty() || !server.world_manager) return;
  profile_stats::add(player, MAP_BLOCKS_DESTROYED_TOTAL, static_cast<long long>(removed.size()));
  const long long removed_count = static_cast<long long>(removed.size());
  // The search may go on over later ticks; the player is looked up again when it ends.
  std::weak_ptr<Player> who = roster_entry(server, player);
  // Tells damage that never had a player from damage whose player has since gone. Both leave the
  // weak pointer empty, but only the second must stop the crediting.
  const bool had_player = player != nullptr;
  // The callback captures the server and not this object, so it uses no CombatSystem members when
  // it runs on a later tick.
  TumbleforgeServer* owner = &server;
  server.world_manager->find_unsupported_chunks_spread(
      removed, [owner, who, had_player, removed_count](CollapseChunks chunks) {
        if (!owner->world_manager) return;
        long long collapsed = 0;
        std::vector<long long> sizes;
        std::vector<Cell> fallen;
        for (const std::vector<Cell>& chunk : chunks) {
          // destroy_blocks returns the cells it really removed. If 10 cells of a 12-cell chunk go,
          // collapsed grows by 10 while sizes records 12.
          const auto gone = owner->world_manager->destroy_blocks(chunk);
          collapsed += static_cast<long long>(gone.size());
          sizes.push_back(static_cast<long long>(chunk.size()));
          fallen.insert(fallen.end(), gone.begin(), gone.end());
        }
        // Clients derive the collapse themselves; the repair service confirms the air to any that diverged.
        if (!fallen.empty() && owner->terrain_repair) owner->terrain_repair->record_collapse_cells(fallen);
        const std::shared_ptr<Player> player_now = who.lock();
        // The collapse itself has already happened by this point; only the statistics and the
        // score are dropped for a player who has gone.
        if (had_player && !player_now) return;
        Player* credited = player_now.get();
        // The directly removed cells were counted before the search, so only the fallen ones are
        // added here. With 3 removed and 10 fallen, the statistic gets 3 and then 10, while the
        // score call gets 13.
        if (collapsed > 0) profile_stats::add(credited, MAP_BLOCKS_DESTROYED_TOTAL, collapsed);
        if (credited != nullptr)
          combat_scores::record_blocks_destroyed(owner, *credited, removed_count + collapsed, sizes);
      });
}

// The event takes the shared roster entry and its own copy of the cells, because the caller's span
// may be gone when the mode handles it. A player no longer on the roster causes no event.
void CombatSystem::_queue_blocks_destroyed(Player* player, std::span<const CombatCell> cells, bool mined) {
  if (player == nullptr || cells.empty()) return;
  std::shared_ptr<Player> entry = roster_entry(server, player);
  if (!entry) return;
  server.queue_mode_event("on_blocks_destroyed",
                          {std::move(entry), std::vector<Cell>(cells.begin(), cells.end()), mined});
}

}  // namespace tf
