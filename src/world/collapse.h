#pragma once

// Collapse of unsupported blocks: a solid component that no longer reaches the
// indestructible bed (z 239) through face- or edge-connected solid cells falls.
// Corners do not connect. The search is written once over any solid test so the
// world manager and tests share it.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "world/block_damage_footprint.h"
#include "world/terrain_ledger.h"

namespace tf {

// Faces and edges in the fixed order the search visits them.
inline constexpr std::array<std::array<int, 3>, 18> COLLAPSE_NEIGHBORS{{
    {-1, -1, 0},
    {-1, 0, -1},
    {-1, 0, 0},
    {-1, 0, 1},
    {-1, 1, 0},
    {0, -1, -1},
    {0, -1, 0},
    {0, -1, 1},
    {0, 0, -1},
    {0, 0, 1},
    {0, 1, -1},
    {0, 1, 0},
    {0, 1, 1},
    {1, -1, 0},
    {1, 0, -1},
    {1, 0, 0},
    {1, 0, 1},
    {1, 1, 0},
}};

inline constexpr std::int64_t COLLAPSE_NODE_BUDGET = 10'000'000;
inline constexpr std::int64_t COLLAPSE_WORK_BUDGET = COLLAPSE_NODE_BUDGET * 18;

// The deepest cell that still needs support; below it lies the bed.
inline constexpr int COLLAPSE_GROUND_Z = 238;

using CollapseChunks = std::vector<std::vector<Cell>>;

struct CollapseStats {
  std::int64_t work = 0;       // neighbour examinations over the whole call
  std::int64_t exhausted = 0;  // components that ran out of budget (kept standing)
};

// The components cut loose by removing `removed` (cells just removed, in
// removal order), each a list of cells in discovery order. `solid(x, y, z)`
// must be false outside the map. A component whose search runs past
// `work_budget` counts as supported.
template <class SolidFn>
CollapseChunks find_unsupported_chunks(std::span<const Cell> removed, SolidFn&& solid,
                                       std::int64_t work_budget = COLLAPSE_WORK_BUDGET,
                                       CollapseStats* stats = nullptr) {
  CollapseChunks chunks;
  if (removed.empty()) return chunks;
  CellMarks visited;
  CellMarks safe;
  CellMarks seen;
  std::vector<CellKey> stack;
  std::vector<CellKey> seen_order;
  std::vector<Cell> component;

  for (const Cell& origin : removed) {
    for (const auto& off : COLLAPSE_NEIGHBORS) {
      const int sx = origin.x + off[0];
      const int sy = origin.y + off[1];
      const int sz = origin.z + off[2];
      if (!voxel::in_map(sx, sy, sz)) continue;
      const CellKey start = pack_cell(sx, sy, sz);
      if (visited.contains(start) || !solid(sx, sy, sz)) continue;

      stack.assign(1, start);
      seen.erase_all(seen_order);
      seen.insert(start);
      seen_order.assign(1, start);
      component.clear();
      std::int64_t work = 0;
      bool grounded = false;
      bool exhausted = false;

      while (!stack.empty() && !grounded && !exhausted) {
        const CellKey key = stack.back();
        stack.pop_back();
        const Cell c = unpack_cell(key);
        if (c.z > COLLAPSE_GROUND_Z || safe.contains(key)) {
          grounded = true;
          break;
        }
        component.push_back(c);
        for (const auto& n : COLLAPSE_NEIGHBORS) {
          if (++work > work_budget) {
            exhausted = true;
            break;
          }
          const int nx = c.x + n[0];
          const int ny = c.y + n[1];
          const int nz = c.z + n[2];
          if (!voxel::in_map(nx, ny, nz)) continue;
          const CellKey nkey = pack_cell(nx, ny, nz);
          if (safe.contains(nkey)) {
            grounded = true;
            break;
          }
          if (!seen.contains(nkey) && solid(nx, ny, nz)) {
            seen.insert(nkey);
            seen_order.push_back(nkey);
            stack.push_back(nkey);
          }
        }
      }

      for (CellKey k : seen_order) visited.insert(k);
      if (stats != nullptr) {
        stats->work += work;
        if (exhausted) ++stats->exhausted;
      }
      if (grounded || exhausted) {
        for (CellKey k : seen_order) safe.insert(k);
      } else {
        chunks.push_back(component);
      }
    }
  }
  return chunks;
}

}  // namespace tf
