#pragma once

// Test constructs built from their yaw-0 cells.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bots/skills/project_sites.h"

namespace tf::bots::test {

// A construct from its yaw-0 cells, turned a quarter at a time: (x, y, z) -> (y, -x, z).
inline PrefabGeometry turned_prefab(std::string name, std::vector<Cell> cells) {
  PrefabGeometry g;
  g.name = std::move(name);
  g.block_count = static_cast<int>(cells.size());
  for (std::size_t q = 0; q < 4; ++q) {
    g.cells_by_yaw[q] = cells;
    Cell low = cells.front();
    Cell high = cells.front();
    for (const Cell& c : cells) {
      low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
      high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
    }
    g.bounds_by_yaw[q] = {low, high};
    for (Cell& c : cells) c = {c.y, -c.x, c.z};
  }
  return g;
}

}  // namespace tf::bots::test
