#pragma once

// The block ledgers the world manager keeps beside the map, mirroring what the
// clients' own block managers hold: initial health of placed cells, damage of
// cells still standing, the shade a damaged cell shows and the replayable hits
// of cells whose colour only the client knows. Plus the records the edit and
// row operations of WorldManager hand back.

#include <cstdint>
#include <vector>

#include "protocol/block_state_packets.h"
#include "world/terrain_ledger.h"

namespace tf {

// The surviving hits of a client-coloured cell, one byte of quarter units
// each; spoiled once a hit could not be recorded exactly.
struct HitHistory {
  bool spoiled = false;
  std::vector<std::uint8_t> quarters;
};

struct BlockLedgers {
  OrderedCellMap<double> block_health;        // initial health, unscaled
  OrderedCellMap<double> block_damage;        // accumulated damage, scaled
  OrderedCellMap<std::uint64_t> block_shade;  // original << 24 | shown, both 0xRRGGBB
  OrderedCellMap<HitHistory> block_hits;
  OrderedCellMap<std::uint32_t> static_light_cells;  // restored light voxels, 0xRRGGBB

  void clear() {
    block_health.clear();
    block_damage.clear();
    block_shade.clear();
    block_hits.clear();
    static_light_cells.clear();
  }
  // Damage, shade and hit history of one cell.
  void forget_damage(CellKey key) {
    block_damage.erase(key);
    block_shade.erase(key);
    block_hits.erase(key);
  }
  void forget_all(CellKey key) {
    forget_damage(key);
    block_health.erase(key);
  }
};

inline constexpr std::uint64_t pack_shade(std::uint32_t original, std::uint32_t shown) {
  return (static_cast<std::uint64_t>(original & 0xFFFFFFU) << 24) | (shown & 0xFFFFFFU);
}
inline constexpr std::uint32_t shade_original(std::uint64_t shade) {
  return static_cast<std::uint32_t>(shade >> 24) & 0xFFFFFFU;
}
inline constexpr std::uint32_t shade_shown(std::uint64_t shade) {
  return static_cast<std::uint32_t>(shade) & 0xFFFFFFU;
}

struct BlockDamageResult {
  double total = 0.0;      // the cell's accumulated damage after the hit (scaled)
  bool destroyed = false;  // the hit broke the cell
};

struct BlockManagerRows {
  std::vector<protocol::BlockUserRow> user_rows;
  std::vector<protocol::BlockDamagedRow> damaged_rows;
};

struct BlockHealthState {
  int x = 0;
  int y = 0;
  int z = 0;
  double remaining = 0.0;  // unscaled
};

}  // namespace tf
