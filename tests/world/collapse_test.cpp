#include "world/collapse.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

namespace tf {
namespace {

// A sparse world: the bed (z 239) everywhere plus the given cells.
struct SparseWorld {
  std::set<std::tuple<int, int, int>> cells;

  void add(int x, int y, int z) { cells.insert({x, y, z}); }
  void pillar(int x, int y, int top) {
    for (int z = top; z <= 239; ++z) add(x, y, z);
  }
  void remove(const Cell& c) { cells.erase({c.x, c.y, c.z}); }
  bool solid(int x, int y, int z) const {
    if (!voxel::in_map(x, y, z)) return false;
    return z == 239 || cells.count({x, y, z}) > 0;
  }
  CollapseChunks collapse(const std::vector<Cell>& removed, std::int64_t budget = COLLAPSE_WORK_BUDGET) {
    for (const Cell& c : removed) remove(c);
    return find_unsupported_chunks(
        removed, [this](int x, int y, int z) { return solid(x, y, z); }, budget);
  }
};

TEST(Collapse, CellAboveRemovedSupportFalls) {
  SparseWorld w;
  w.pillar(10, 10, 229);
  auto chunks = w.collapse({{10, 10, 230}});
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0], (std::vector<Cell>{{10, 10, 229}}));
}

TEST(Collapse, FloatingStructureReportedOnceInDiscoveryOrder) {
  SparseWorld w;
  w.pillar(20, 20, 230);
  // A beam resting on the pillar top only through (21, 20, 229) and (22, 20, 229).
  w.add(21, 20, 229);
  w.add(22, 20, 229);
  w.add(23, 20, 229);
  w.add(23, 20, 228);
  auto chunks = w.collapse({{20, 20, 230}, {20, 20, 229}});
  // Removing the pillar top cuts the beam loose: both removed cells touch it.
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].size(), 4U);
  EXPECT_EQ(chunks[0][0], (Cell{21, 20, 229}));
}

TEST(Collapse, CornerContactFallsEdgeContactHolds) {
  struct Case {
    int dx, dy, dz;
    bool falls;
  };
  // The floating cell sits at (50, 50, 200) above a removed support at (50, 50, 201);
  // a second pillar touches it only through the given offset.
  const std::vector<Case> cases = {
      {1, 1, 1, true},   // corner
      {1, 0, 1, false},  // edge
      {0, 1, 1, false},  // edge
      {1, 1, 0, false},  // edge in the same layer
      {1, 0, 0, false},  // face
  };
  for (const Case& c : cases) {
    SparseWorld w;
    w.pillar(50, 50, 200);
    w.pillar(50 + c.dx, 50 + c.dy, 200 + c.dz);
    auto chunks = w.collapse({{50, 50, 201}});
    if (c.falls) {
      ASSERT_EQ(chunks.size(), 1U) << c.dx << c.dy << c.dz;
      EXPECT_EQ(chunks[0], (std::vector<Cell>{{50, 50, 200}}));
    } else {
      EXPECT_TRUE(chunks.empty()) << c.dx << c.dy << c.dz;
    }
  }
}

TEST(Collapse, GroundedNeighboursYieldNothing) {
  SparseWorld w;
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) w.pillar(100 + x, 100 + y, 230);
  }
  EXPECT_TRUE(w.collapse({{102, 102, 230}}).empty());
  EXPECT_TRUE(w.collapse({}).empty());
}

TEST(Collapse, MapSideDoesNotHold) {
  SparseWorld w;
  w.pillar(0, 30, 220);
  // A ledge against the map's side, resting only on the removed cell.
  w.add(0, 31, 219);
  w.add(0, 31, 218);
  auto chunks = w.collapse({{0, 30, 220}, {0, 30, 219}, {0, 30, 218}});
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].size(), 2U);
}

TEST(Collapse, ExhaustedComponentStaysAndCountsAsSupport) {
  SparseWorld w;
  w.pillar(60, 60, 200);
  for (int x = 61; x < 70; ++x) w.add(x, 60, 199);
  CollapseStats stats;
  w.remove({60, 60, 200});
  std::vector<Cell> removed{{60, 60, 200}};
  auto chunks = find_unsupported_chunks(
      removed, [&](int x, int y, int z) { return w.solid(x, y, z); }, 18 * 3, &stats);
  EXPECT_TRUE(chunks.empty());
  // Both the beam and the pillar below the removed cell run out of budget.
  EXPECT_EQ(stats.exhausted, 2);
  auto full = find_unsupported_chunks(removed, [&](int x, int y, int z) { return w.solid(x, y, z); });
  ASSERT_EQ(full.size(), 1U);
  EXPECT_EQ(full[0].size(), 9U);
}

TEST(Collapse, LargeFloatingPlateFallsWhole) {
  // Past the point where the search's sets switch to one bit per cell.
  auto solid = [](int x, int y, int z) {
    if (!voxel::in_map(x, y, z)) return false;
    return z == 239 || (z == 100 && x < 300 && y < 300);
  };
  std::vector<Cell> removed{{0, 0, 101}};
  auto chunks = find_unsupported_chunks(removed, solid);
  ASSERT_EQ(chunks.size(), 1U);
  ASSERT_EQ(chunks[0].size(), 90000U);
  std::set<std::tuple<int, int, int>> unique;
  for (const Cell& c : chunks[0]) unique.insert({c.x, c.y, c.z});
  EXPECT_EQ(unique.size(), 90000U);
  EXPECT_EQ(chunks[0][0], (Cell{0, 0, 100}));
}

}  // namespace
}  // namespace tf
