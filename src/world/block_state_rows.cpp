// Block-state rows: the world manager's ledgers restated for joiners and
// repaired clients, cleaning entries of cells that are no longer solid.

#include <cmath>
#include <numeric>

#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"

namespace tf {

namespace {

// Sums of quarters are exact in a double, so this slack only absorbs rounding in the recorded
// damage.
constexpr double REPLAY_SUM_TOLERANCE = 1e-6;

// The given cells inside the map, as keys in the given order.
std::vector<CellKey> given_keys(std::span<const voxel::Cell> cells) {
  std::vector<CellKey> keys;
  keys.reserve(cells.size());
  for (const voxel::Cell& c : cells) {
    // Filters before packing, so only coordinates inside the map become keys. Repeated cells stay
    // repeated.
    if (voxel::in_map(c.x, c.y, c.z)) keys.push_back(pack_cell(c));
  }
  return keys;
}

}  // namespace

// Unscaled, like the ledger; callers multiply by block_health_scale() before subtracting damage,
// which is stored scaled.
double WorldManager::initial_health_of(CellKey key) const {
  const double* recorded = block_ledgers_.block_health.find(key);
  return recorded != nullptr ? *recorded : DEFAULT_BLOCK_HEALTH;
}

// True only if the recorded hits add up to the ledger's damage. Quarters {4, 6} sum to 2.5 and
// match a damage of 2.5; a damage of 3 would fail, and the caller falls back to sending plain
// health.
bool WorldManager::replayable(CellKey key, double damage) const {
  const HitHistory* history = block_ledgers_.block_hits.find(key);
  if (history == nullptr || history->spoiled || history->quarters.empty()) return false;
  const double sum = std::accumulate(history->quarters.begin(), history->quarters.end(), 0.0) / 4.0;
  return std::fabs(sum - damage) <= REPLAY_SUM_TOLERANCE;
}

// Works in two passes: user rows from initial health, then damage, which either rewrites a cell's
// user row or adds a damaged row. User rows carry unscaled health, damaged rows scaled health.
BlockManagerRows WorldManager::block_manager_rows(std::optional<std::span<const voxel::Cell>> cells,
                                                  bool replay_hits) {
  BlockManagerRows rows;
  if (!map) return rows;
  BlockLedgers& ledgers = ledgers_for_edit();
  const double scale = block_health_scale();

  std::vector<std::pair<CellKey, double>> health_candidates;
  std::vector<CellKey> damage_candidates;
  // Each requested cell becomes a candidate even without a health record, using the default
  // health. Without a cell list, only recorded cells do.
  if (cells) {
    for (CellKey key : given_keys(*cells)) {
      const double* recorded = ledgers.block_health.find(key);
      health_candidates.emplace_back(key, recorded != nullptr ? *recorded : DEFAULT_BLOCK_HEALTH);
      if (ledgers.block_damage.contains(key)) damage_candidates.push_back(key);
    }
  } else {
    // Copied out first because the loops below erase from these ledgers.
    ledgers.block_health.for_each([&](CellKey key, double h) { health_candidates.emplace_back(key, h); });
    damage_candidates = ledgers.block_damage.keys();
  }

  CellKeyMap user_row_at;  // cell -> index of its user row
  for (const auto& [key, health] : health_candidates) {
    const Cell c = unpack_cell(key);
    if (!map->get_solid(c.x, c.y, c.z)) {
      ledgers.block_health.erase(key);
      continue;
    }
    user_row_at.put(key, static_cast<std::uint32_t>(rows.user_rows.size()));
    rows.user_rows.push_back({c.x, c.y, c.z, health});
  }

  auto put_user_row = [&](CellKey key, const Cell& c, double health) {
    // Overwrites the row from the first pass, so that a damaged cell does not get a second,
    // conflicting one.
    if (auto at = user_row_at.find(key)) {
      rows.user_rows[*at].health = health;
    } else {
      user_row_at.put(key, static_cast<std::uint32_t>(rows.user_rows.size()));
      rows.user_rows.push_back({c.x, c.y, c.z, health});
    }
  };

  for (CellKey key : damage_candidates) {
    const Cell c = unpack_cell(key);
    const double* damage = ledgers.block_damage.find(key);
    // A repeated cell may have had its damage forgotten earlier in this loop.
    if (damage == nullptr) continue;
    if (!map->get_solid(c.x, c.y, c.z)) {
      ledgers.forget_damage(key);
      continue;
    }
    const double initial = initial_health_of(key);
    // In scaled units: initial 5 at scale 2 with damage 4 leaves 6, which a user row states as 6 /
    // 2 = 3.
    const double remaining = initial * scale - *damage;
    if (remaining <= 0.0) continue;
    if (replay_hits && replayable(key, *damage)) {
      // The joiner rebuilds damage and shade from the replayed hits.
      put_user_row(key, c, initial);
    } else if (client_colored(c.x, c.y, c.z) || ledgers.block_hits.contains(key)) {
      put_user_row(key, c, remaining / scale);
    } else {
      const std::uint64_t* shade = ledgers.block_shade.find(key);
      // Takes the colour from before the damage, not the darkened one on show; the map's colour
      // serves when no shade is recorded.
      const std::uint32_t original =
          shade != nullptr ? shade_original(*shade) : (map->get_color(c.x, c.y, c.z) & 0xFFFFFFU);
      rows.damaged_rows.push_back({c.x, c.y, c.z, remaining, static_cast<int>((original >> 16) & 0xFFU),
                                   static_cast<int>((original >> 8) & 0xFFU),
                                   static_cast<int>(original & 0xFFU)});
    }
  }
  return rows;
}

// Sends a shade only where the client would work out a different one from its health rows. Those
// rows travel in quarter units, so the client's damage can differ slightly from the ledger's: if a
// remaining 3.7 is sent as 15 quarters, the client holds 3.75.
std::vector<protocol::BlockShadeRow> WorldManager::block_shade_rows(
    std::optional<std::span<const voxel::Cell>> cells) {
  std::vector<protocol::BlockShadeRow> rows;
  if (!map) return rows;
  BlockLedgers& ledgers = ledgers_for_edit();
  const double scale = block_health_scale();
  std::vector<CellKey> keys = cells ? given_keys(*cells) : ledgers.block_shade.keys();
  for (CellKey key : keys) {
    const std::uint64_t* shade = ledgers.block_shade.find(key);
    if (shade == nullptr) continue;
    const Cell c = unpack_cell(key);
    const double* damage = ledgers.block_damage.find(key);
    // A shade has meaning only on a damaged, standing cell; otherwise the entry is stale and is
    // dropped.
    if (damage == nullptr || !map->get_solid(c.x, c.y, c.z)) {
      ledgers.block_shade.erase(key);
      continue;
    }
    const double remaining = initial_health_of(key) * scale - *damage;
    if (remaining <= 0.0) continue;
    // What a client holds after the user row and the damaged row of this cell.
    const double row_health = protocol::remaining_health_quarters(remaining) / 4.0;
    const double* recorded = ledgers.block_health.find(key);
    // A recorded health is put through the same quarter rounding as its user row. Without a record
    // the default is used unrounded.
    const double client_initial = recorded != nullptr
                                      ? protocol::user_health_quarters(*recorded) / 4.0 * scale
                                      : DEFAULT_BLOCK_HEALTH * scale;
    const std::uint32_t predicted = dim_rgb(shade_original(*shade), client_initial - row_health);
    const std::uint32_t shown = shade_shown(*shade);
    if (predicted == shown) continue;
    rows.push_back({c.x, c.y, c.z, static_cast<int>((shown >> 16) & 0xFFU),
                    static_cast<int>((shown >> 8) & 0xFFU), static_cast<int>(shown & 0xFFU)});
  }
  return rows;
}

// Counterpart of block_manager_rows with replay_hits set: it uses the same replayable() test,
// because a user row holding full initial health is only right if the hits follow.
std::vector<protocol::BlockHitReplay> WorldManager::block_hit_replays(
    std::optional<std::span<const voxel::Cell>> cells) {
  std::vector<protocol::BlockHitReplay> replays;
  if (!map) return replays;
  BlockLedgers& ledgers = ledgers_for_edit();
  std::vector<CellKey> keys = cells ? given_keys(*cells) : ledgers.block_hits.keys();
  for (CellKey key : keys) {
    const HitHistory* history = ledgers.block_hits.find(key);
    if (history == nullptr) continue;
    const Cell c = unpack_cell(key);
    if (!map->get_solid(c.x, c.y, c.z)) {
      // Frees the history found above, so the pointer must not be used after this.
      ledgers.forget_damage(key);
      continue;
    }
    const double* damage = ledgers.block_damage.find(key);
    if (damage == nullptr || !replayable(key, *damage)) continue;
    protocol::BlockHitReplay replay{c.x, c.y, c.z, {}};
    replay.amounts.reserve(history->quarters.size());
    // Back from quarter units to damage, in the order stored: 6 becomes 1.5.
    for (std::uint8_t q : history->quarters) replay.amounts.push_back(q / 4.0);
    replays.push_back(std::move(replay));
  }
  return replays;
}

// Lists standing cells that have a health record; a cell damaged from default health without one
// does not appear.
std::vector<BlockHealthState> WorldManager::iter_block_health_state() {
  std::vector<BlockHealthState> out;
  if (!map) return out;
  BlockLedgers& ledgers = ledgers_for_edit();
  const double scale = block_health_scale();
  for (CellKey key : ledgers.block_health.keys()) {
    const Cell c = unpack_cell(key);
    if (!map->get_solid(c.x, c.y, c.z)) {
      ledgers.block_health.erase(key);
      continue;
    }
    const double* damage = ledgers.block_damage.find(key);
    // Damage is brought down to unscaled units here, the reverse of the row builders: health 5
    // with damage 4 at scale 2 gives 3.
    const double remaining = *ledgers.block_health.find(key) - (damage != nullptr ? *damage : 0.0) / scale;
    if (remaining > 0.0) out.push_back({c.x, c.y, c.z, remaining});
  }
  return out;
}

}  // namespace tf
