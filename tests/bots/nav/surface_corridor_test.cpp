#include "bots/nav/surface_corridor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tf::bots {
namespace {

using Supports = std::vector<std::uint8_t>;

Vector3 corner_at(int x, int y, int level) {
  return {x + 0.5, y + 0.5, level - 2.25};
}

void run_to_end(SurfaceCorridorSearch& search, int max_slices = 1000) {
  for (int i = 0; i < max_slices && !search.done(); ++i) search.advance();
}

TEST(SurfaceCorridorSearch, StraightRunKeepsEveryEighthNodeAndTheEnds) {
  SurfaceCorridorSearch search(Supports(20, 200), 20, 1, 0, 19);
  search.advance();
  ASSERT_TRUE(search.done());
  const std::vector<Vector3> expected{corner_at(0, 0, 200), corner_at(8, 0, 200), corner_at(16, 0, 200),
                                      corner_at(19, 0, 200)};
  EXPECT_EQ(search.path(), expected);
  EXPECT_EQ(search.discovered(), 0) << "working sets are freed at the end";
  EXPECT_EQ(search.open_entries(), 0U);
}

TEST(SurfaceCorridorSearch, StepCostsAndTheStepsThatAreNeverTaken) {
  // A long corridor so that the first slice ends before the target: the
  // costs are still there to read.
  Supports supports(600, 199);
  supports[0] = 200;
  supports[1] = 198;  // two up from the start
  SurfaceCorridorSearch search(supports, 600, 1, 0, 599);
  search.advance();
  ASSERT_FALSE(search.done());
  EXPECT_EQ(search.expansions(), CORRIDOR_SLICE_EXPANSIONS);
  EXPECT_DOUBLE_EQ(*search.cost_of(1), 1.8);
  EXPECT_DOUBLE_EQ(*search.cost_of(2), 1.8 + 1.4);  // one down
  EXPECT_DOUBLE_EQ(*search.cost_of(3), 1.8 + 1.4 + 1.0);

  struct Case {
    std::uint8_t from, to;
    bool found;
  };
  for (const Case c : {Case{200, 198, true}, Case{200, 197, false}, Case{200, 201, true},
                       Case{200, 202, false}, Case{237, 238, true}, Case{238, 239, false}}) {
    SurfaceCorridorSearch pair(Supports{c.from, c.to}, 2, 1, 0, 1);
    pair.advance();
    EXPECT_TRUE(pair.done());
    EXPECT_EQ(!pair.path().empty(), c.found) << int(c.from) << " -> " << int(c.to);
  }
}

TEST(SurfaceCorridorSearch, EqualPrioritiesGoToTheSmallerNode) {
  // On a level 3 x 3 grid the two ways from corner to corner tie at every
  // step; the smaller node (x+1 first) wins, so the way runs along y = 0.
  SurfaceCorridorSearch search(Supports(9, 200), 3, 3, 0, 8);
  search.advance();
  ASSERT_TRUE(search.done());
  const std::vector<Vector3> expected{corner_at(0, 0, 200), corner_at(2, 0, 200), corner_at(2, 2, 200)};
  EXPECT_EQ(search.path(), expected);
  EXPECT_EQ(search.expansions(), 5);
}

TEST(SurfaceCorridorSearch, StartAtTheTargetGivesOneCorner) {
  SurfaceCorridorSearch search(Supports(16, 200), 4, 4, 5, 5);
  EXPECT_FALSE(search.done());
  search.advance();
  ASSERT_TRUE(search.done());
  EXPECT_EQ(search.path(), std::vector<Vector3>{corner_at(1, 1, 200)});
  EXPECT_EQ(search.expansions(), 1);
}

TEST(SurfaceCorridorSearch, WaterOrMissingEndpointsEndAtConstruction) {
  for (std::uint8_t level : {std::uint8_t{239}, std::uint8_t{255}}) {
    Supports start_wet(10, 200);
    start_wet[0] = level;
    Supports target_wet(10, 200);
    target_wet[9] = level;
    for (const Supports& supports : {start_wet, target_wet}) {
      SurfaceCorridorSearch search(supports, 10, 1, 0, 9);
      EXPECT_TRUE(search.done());
      EXPECT_TRUE(search.path().empty());
      EXPECT_EQ(search.expansions(), 0);
      search.advance();
      EXPECT_EQ(search.expansions(), 0);
    }
  }
  // Layered mode judges the given heights, not the array.
  SurfaceCorridorSearch layered(
      Supports(4, 200), 4, 1, 0, 3, {}, [](int, int, int) { return 200; }, 200, 239);
  EXPECT_TRUE(layered.done());
  EXPECT_EQ(layered.expansions(), 0);
}

TEST(SurfaceCorridorSearch, InvalidDimensionsOrEndpointsAreRefused) {
  struct Case {
    std::size_t bytes;
    int width, height;
    std::int64_t start, target;
  };
  for (const Case c : {Case{0, 0, 4, 0, 0}, Case{4, 4, 0, 0, 0}, Case{15, 4, 4, 0, 1}, Case{16, 4, 4, 0, 16},
                       Case{16, 4, 4, -1, 2}, Case{16, 4, 4, 16, 2}}) {
    try {
      SurfaceCorridorSearch search(Supports(c.bytes, 200), c.width, c.height, c.start, c.target);
      ADD_FAILURE() << "accepted " << c.width << "x" << c.height << " " << c.start << "->" << c.target;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "invalid surface corridor dimensions/endpoints");
    }
  }
}

TEST(SurfaceCorridorSearch, DiscoveredNodesAreBounded) {
  // A corridor along y = 1 lined with dead-end stubs that the heuristic never
  // expands: every expansion discovers about three nodes, so the table of
  // costs fills long before the expansions run out. Stubs alternate 198 and
  // 201 so that they do not connect to each other.
  constexpr int W = 15000;
  Supports supports(3 * W, 200);
  for (int x = 0; x < W; ++x)
    for (int y : {0, 2}) supports[y * W + x] = x % 2 == 0 ? 198 : 201;
  for (int y = 0; y < 3; ++y) supports[y * W + W - 2] = 255;  // the target stays out of reach
  SurfaceCorridorSearch search(supports, W, 3, W, 2 * W - 1);
  int peak = 0;
  for (int slices = 0; slices < 100 && !search.done(); ++slices) {
    search.advance();
    if (!search.done()) peak = std::max(peak, search.discovered());
  }
  ASSERT_TRUE(search.done());
  EXPECT_TRUE(search.path().empty());
  EXPECT_LT(search.expansions(), CORRIDOR_MAX_EXPANSIONS / 2);
  EXPECT_LE(peak, CORRIDOR_MAX_DISCOVERED);
  EXPECT_GT(peak, CORRIDOR_MAX_DISCOVERED - 3 * CORRIDOR_SLICE_EXPANSIONS - 3);
}

TEST(SurfaceCorridorSearch, ExpansionsAreBounded) {
  // 40,000 open columns and a target walled in by columns without support:
  // stale heap entries make the expansions run out first.
  constexpr int EDGE = 200;
  Supports supports(EDGE * EDGE, 200);
  const int target = 150 * EDGE + 150;
  for (int neighbour : {target + 1, target - 1, target + EDGE, target - EDGE}) supports[neighbour] = 255;
  SurfaceCorridorSearch search(supports, EDGE, EDGE, 0, target);
  int slices = 0;
  while (!search.done() && slices < 100) {
    search.advance();
    ++slices;
  }
  ASSERT_TRUE(search.done());
  EXPECT_TRUE(search.path().empty());
  EXPECT_EQ(search.expansions(), CORRIDOR_MAX_EXPANSIONS);
  EXPECT_EQ(slices, CORRIDOR_MAX_EXPANSIONS / CORRIDOR_SLICE_EXPANSIONS + 1);
}

TEST(SurfaceCorridorSearch, ExcludedEdgeOnTheWayFoundFailsTheSearch) {
  Supports supports(600, 200);
  SurfaceCorridorSearch search(supports, 600, 1, 0, 599);
  search.advance();
  ASSERT_FALSE(search.done());
  ASSERT_TRUE(search.cost_of(11).has_value()) << "the edge 10 -> 11 is already relaxed";
  search.exclude_edge({10, 0, 200}, {11, 0, 200});
  EXPECT_TRUE(search.is_blocked(10, 11));
  run_to_end(search);
  ASSERT_TRUE(search.done());
  EXPECT_TRUE(search.path().empty());

  // Excluded before it is relaxed, the edge is simply avoided: on two rows the
  // way goes around it. Outside the map an edge names nothing and is dropped.
  SurfaceCorridorSearch around(Supports(40, 200), 20, 2, 0, 19);
  around.exclude_edge({4, 0, 0}, {5, 0, 0});
  around.exclude_edge({19, 0, 0}, {20, 0, 0});
  EXPECT_FALSE(around.is_blocked(19, 20));
  run_to_end(around);
  ASSERT_FALSE(around.path().empty());
  EXPECT_EQ(around.path().back(), corner_at(19, 0, 200));
  bool used_second_row = false;
  for (const Vector3& p : around.path()) used_second_row = used_second_row || p.y > 1.0;
  EXPECT_TRUE(used_second_row);
}

TEST(SurfaceCorridorSearch, LayeredNodesCarryTheirSupport) {
  // Two layers in every column: ground at 200 and a roof at 150. The layer
  // function keeps the body on its own layer, so a start under the roof
  // stays under it and the node ids are column + support * area.
  constexpr int W = 12;
  const auto layer = [](int, int, int level) -> std::optional<int> { return level <= 175 ? 150 : 200; };
  SurfaceCorridorSearch search(Supports(W, 0), W, 1, 0, W - 1, {}, layer, 200, 200);
  EXPECT_TRUE(search.layered());
  EXPECT_EQ(search.start_node(), 200 * W);
  EXPECT_EQ(search.target_node(), 200 * W + W - 1);
  search.advance();
  ASSERT_TRUE(search.done());
  ASSERT_FALSE(search.path().empty());
  for (const Vector3& p : search.path()) EXPECT_DOUBLE_EQ(p.z, 200 - 2.25);

  SurfaceCorridorSearch roof(Supports(W, 0), W, 1, 0, W - 1, {}, layer, 150, 200);
  roof.advance();
  EXPECT_TRUE(roof.done());
  EXPECT_TRUE(roof.path().empty()) << "the roof never reaches the ground layer's target";
}

}  // namespace
}  // namespace tf::bots
