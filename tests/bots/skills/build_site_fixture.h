#pragma once

// A sparse terrain for the schematic and build-planner tests: every column is
// solid from its top down (FLAT_TOP unless set), single voxels can be made
// solid or air on top of that, and everything outside the 512 x 512 x 240 map
// is solid, as the worker's collision world answers.

#include <map>
#include <set>
#include <utility>

#include "bots/skills/schematic.h"

namespace tf::bots::schematics::test {

inline constexpr int FLAT_TOP = 50;

struct TestTerrain {
  int default_top = FLAT_TOP;
  std::map<Column, int> tops{};
  std::set<Cell> solid_cells{};
  std::set<Cell> air_cells{};

  bool operator()(int x, int y, int z) const {
    if (x < 0 || y < 0 || z < 0 || x >= MAP_SIZE || y >= MAP_SIZE || z >= MAP_HEIGHT) return true;
    if (!air_cells.empty() && air_cells.contains(Cell{x, y, z})) return false;
    if (!solid_cells.empty() && solid_cells.contains(Cell{x, y, z})) return true;
    const auto top = tops.find({x, y});
    return z >= (top == tops.end() ? default_top : top->second);
  }

  TestTerrain& top(int x, int y, int z) {
    tops[{x, y}] = z;
    return *this;
  }
  TestTerrain& solid(const Cell& c) {
    solid_cells.insert(c);
    return *this;
  }
};

}  // namespace tf::bots::schematics::test
