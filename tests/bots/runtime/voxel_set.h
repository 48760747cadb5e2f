#pragma once

// A small hand-built voxel world for the horde's structural analyses: solid
// ground from a chosen level down to the sea bed, plus boxes of cells.

#include <set>

#include "bots/runtime/collapse_cut_planner.h"

namespace tf::bots::test {

struct VoxelSet {
  int ground = 240;  // every cell with z >= ground is solid; 240: no ground
  std::set<Cell> cells;
  std::set<Cell> removed;

  // Every cell of the inclusive box.
  void box(int x0, int y0, int z0, int x1, int y1, int z1) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y)
        for (int z = z0; z <= z1; ++z) cells.insert({x, y, z});
  }
  bool solid(int x, int y, int z) const {
    if (x < 0 || x >= 512 || y < 0 || y >= 512 || z < 0 || z > 239) return false;
    if (removed.contains({x, y, z})) return false;
    return z >= ground || cells.contains({x, y, z});
  }
  SolidProbe probe() const {
    return [this](int x, int y, int z) { return solid(x, y, z); };
  }
  // The eye position of a player standing on the top of column (x, y) at level z.
  static Vector3 standing_on(double x, double y, int z) { return {x, y, z - PLAYER_SUPPORT_OFFSET}; }
};

}  // namespace tf::bots::test
