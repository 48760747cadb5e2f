#pragma once

// Sparse voxel worlds for the legacy classifier and planners: every column is
// ground from one default top down to the sea bed, unless drawn otherwise.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "../nav/nav_fixtures.h"
#include "bots/legacy/voxel_action_planner.h"
#include "bots/nav/navigation_atlas.h"

namespace tf::bots::test {

inline constexpr int GROUND = 200;
inline constexpr int SEA = 239;  // a default top at the sea bed: open water everywhere

class SparseTerrain {
 public:
  explicit SparseTerrain(int default_top = GROUND) : default_top_(default_top) {}

  // Solid from `top` down to the sea bed.
  SparseTerrain& top(int x, int y, int top_z) {
    columns_[{x, y}] = {};
    for (int z = top_z; z < 240; ++z) columns_[{x, y}].insert(z);
    return *this;
  }
  // Only the given cells (and the sea bed) are solid.
  SparseTerrain& column(int x, int y, std::set<int> cells) {
    cells.insert(239);
    columns_[{x, y}] = std::move(cells);
    return *this;
  }
  SparseTerrain& set(int x, int y, int z, bool solid) {
    auto found = columns_.find({x, y});
    if (found == columns_.end()) {
      top(x, y, default_top_);
      found = columns_.find({x, y});
    }
    if (solid)
      found->second.insert(z);
    else
      found->second.erase(z);
    return *this;
  }
  // A rectangle of columns with one top.
  SparseTerrain& area(int x0, int y0, int x1, int y1, int top_z) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) top(x, y, top_z);
    return *this;
  }

  bool solid(int x, int y, int z) const {
    const auto found = columns_.find({x, y});
    if (found == columns_.end()) return z >= default_top_;
    return found->second.contains(z);
  }
  OccupancyQuery query() const {
    return [this](int x, int y, int z) { return solid(x, y, z); };
  }

  // An atlas of the first `edge` x `edge` columns.
  NavigationAtlas atlas(int edge) const {
    std::vector<ColumnMask> masks;
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        ColumnMask mask;
        for (int z = 0; z < 240; ++z)
          if (solid(x, y, z)) mask.set(z);
        masks.push_back(mask);
      }
    return NavigationAtlas::from_masks(masks, edge, edge);
  }

 private:
  int default_top_;
  std::map<std::pair<int, int>, std::set<int>> columns_;
};

// The standing point of a body on support z of column (x, y).
inline Vector3 standing(int x, int y, int support_z) {
  return {x + 0.5, y + 0.5, support_z - 2.25};
}

}  // namespace tf::bots::test
