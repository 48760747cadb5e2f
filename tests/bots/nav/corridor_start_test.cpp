/*
 * Tests how a corridor search is started, sliced and finished on the flat field. begin_corridor
 * ties both positions to dry surface nodes and returns null if it cannot; the caller then calls
 * advance until done and reads the path. A world made with a PlanningBudget wraps the search, so
 * that each slice needs a grant and a refused slice only sets deferred. The first corridor after a
 * load also builds the table of column supports, which later deltas keep up to date.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/nav/simple_navigation.h"
#include "support/harness.h"
#include "world_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_ORIGIN;
using test::FIELD_TOP;

constexpr double STAND_Z = FIELD_TOP - 2.25;

// The body position at the centre of a field cell, which is also the form in which path points
// come back.
Vector3 at(int x, int y) {
  return {x + 0.5, y + 0.5, STAND_Z};
}

// Packs a cell into one number; on the 512 wide map (1, 2, 3) becomes 2 * 512 + 1 + 3 * 262144 =
// 787457. It holds only for x and y inside the map, since an x beyond the edge runs into the next
// row. The 64-bit type is set before multiplying.
std::int64_t encoded(int x, int y, int z) {
  return std::int64_t{y} * MAP_SIZE + x + std::int64_t{z} * MAP_AREA;
}

TEST(CorridorStart, NeedsAnAtlasAndDryEndpoints) {
  SimpleVoxelWorld empty;
  EXPECT_EQ(empty.begin_corridor(at(300, 300), at(310, 300)), nullptr);

  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  const int inside = FIELD_ORIGIN + 10;
  EXPECT_EQ(world.begin_corridor(at(inside, inside), at(20, 20)), nullptr) << "the goal lies in open sea";
  EXPECT_EQ(world.begin_corridor(at(inside, inside), {inside + 0.5, inside + 0.5, STAND_Z - 13}), nullptr)
      << "more than 12 blocks above the ground";
  EXPECT_EQ(world.begin_corridor(at(20, 20), at(inside, inside)), nullptr) << "the start is swimming";
  EXPECT_EQ(world.begin_corridor({NAN, 0, 0}, at(inside, inside)), nullptr);

  // A goal within six columns of the field's edge and twelve blocks finds it.
  const std::unique_ptr<CorridorSearch> search =
      world.begin_corridor(at(inside, inside), {FIELD_ORIGIN - 5.5, inside + 0.5, STAND_Z - 10});
  ASSERT_NE(search, nullptr);
  const auto* bare = dynamic_cast<const SurfaceCorridorSearch*>(search.get());
  ASSERT_NE(bare, nullptr) << "without a budget the search itself";
  EXPECT_EQ(bare->start_node(), encoded(inside, inside, FIELD_TOP));
  EXPECT_EQ(bare->target_node(), encoded(FIELD_ORIGIN, inside, FIELD_TOP));
}

TEST(CorridorStart, BlockedEdgesAreEncodedInsideTheMapOnly) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  const int x = FIELD_ORIGIN + 10;
  // Only the first edge has both ends on the map. Packed unchecked, (-1, 5) gives 5 * 512 - 1 =
  // 2559, which is also 4 * 512 + 511.
  const NavEdgeSet blocked{{{x, x, FIELD_TOP}, {x + 1, x, FIELD_TOP}},
                           {{0, 5, FIELD_TOP}, {-1, 5, FIELD_TOP}},
                           {{511, 5, FIELD_TOP}, {512, 5, FIELD_TOP}}};
  const std::unique_ptr<CorridorSearch> search = world.begin_corridor(at(x, x), at(x + 20, x), blocked);
  const auto* bare = dynamic_cast<const SurfaceCorridorSearch*>(search.get());
  ASSERT_NE(bare, nullptr);
  EXPECT_TRUE(bare->is_blocked(encoded(x, x, FIELD_TOP), encoded(x + 1, x, FIELD_TOP)));
  // Encoded without the check, (-1, 5) would alias (511, 4) and (512, 5) would alias (0, 6).
  EXPECT_FALSE(bare->is_blocked(encoded(0, 5, FIELD_TOP), encoded(511, 4, FIELD_TOP)));
  EXPECT_FALSE(bare->is_blocked(encoded(511, 5, FIELD_TOP), encoded(0, 6, FIELD_TOP)));
}

TEST(CorridorStart, SupportsFollowTheLiveMap) {
  const int x = FIELD_ORIGIN + 10;
  std::vector<VoxelChange> cells;
  test::set_ground(cells, x, x + 3, FIELD_TOP - 4);  // dirty at load
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(cells));
  // Loading alone does not build the table; the first begin_corridor does.
  EXPECT_TRUE(world.corridor_supports().empty());
  ASSERT_NE(world.begin_corridor(at(x, x), at(x + 20, x)), nullptr);
  // Reads the table afresh at each call, so the same lambda sees the values after the delta too.
  const auto support = [&](int cx, int cy) {
    return int(world.corridor_supports()[std::size_t(cy * MAP_SIZE + cx)]);
  };
  EXPECT_EQ(support(x, x), FIELD_TOP);
  EXPECT_EQ(support(x, x + 3), FIELD_TOP - 4);
  EXPECT_EQ(support(20, 20), NO_SUPPORT) << "water has no dry support";

  std::vector<VoxelChange> emptied;
  // Clears the column from its surface to the bottom row, leaving no cell to stand on.
  for (int z = FIELD_TOP; z < MAP_HEIGHT; ++z) emptied.push_back({x + 1, x, z, false});
  emptied.push_back({x + 2, x, FIELD_TOP - 1, true});
  emptied.push_back({-4, 3, 100, true});  // outside the map: ignored
  // No new corridor is begun after this, so the checks below show that the delta itself updates
  // the existing table.
  world.apply(WorldDelta{1, 1, emptied});
  EXPECT_EQ(support(x + 1, x), 240) << "no solid cell left in the column";
  EXPECT_EQ(support(x + 2, x), FIELD_TOP - 1);

  world.load(test::field_snapshot());
  EXPECT_TRUE(world.corridor_supports().empty()) << "made again on the first corridor after a load";
}

TEST(CorridorStart, RefusedSliceLeavesTheSearchAsItWas) {
  SimpleVoxelWorld world(PlanningBudget(24.0, 8.0));
  world.load(test::snapshot_of(test::full_field_vxl()));
  // Names the bot that the work is charged to and the current time. Grants depend on both, as the
  // refusals below show.
  world.begin_planning({3, 1}, 10.0);
  ASSERT_TRUE(world.ready());
  ASSERT_NE(world.atlas(), nullptr);
  ASSERT_EQ(world.surface_cell(20, 20, STAND_Z), (SurfaceNode{20, 20, FIELD_TOP}));
  std::unique_ptr<CorridorSearch> search = world.begin_corridor(at(20, 20), at(480, 480));
  ASSERT_NE(search, nullptr);
  // With a budget the result is the wrapper, and the real search is reached through search().
  const auto* budgeted = dynamic_cast<const BudgetedCorridorSearch*>(search.get());
  ASSERT_NE(budgeted, nullptr);

  search->advance();
  EXPECT_FALSE(search->deferred());
  EXPECT_EQ(search->expansions(), CORRIDOR_SLICE_EXPANSIONS);
  EXPECT_EQ(world.planning_budget()->expansions, CORRIDOR_SLICE_EXPANSIONS);
  // Kept to compare with after the refusal: the expansion count alone would not show a change to
  // the open list or to the discovered nodes.
  const std::size_t open = budgeted->search().open_entries();
  const int discovered = budgeted->search().discovered();

  search->advance();  // a second grant at the same timestamp is refused
  EXPECT_TRUE(search->deferred());
  EXPECT_TRUE(world.planning_requested());
  EXPECT_EQ(search->expansions(), CORRIDOR_SLICE_EXPANSIONS);
  EXPECT_EQ(budgeted->search().open_entries(), open);
  EXPECT_EQ(budgeted->search().discovered(), discovered);

  world.end_planning();
  search->advance();  // no attributed bot: no admission
  EXPECT_TRUE(search->deferred());
  EXPECT_EQ(search->expansions(), CORRIDOR_SLICE_EXPANSIONS);

  // A later timestamp for the same bot makes a new grant possible.
  world.begin_planning({3, 1}, 11.0);
  search->advance();
  EXPECT_FALSE(search->deferred());
  EXPECT_GT(search->expansions(), CORRIDOR_SLICE_EXPANSIONS) << "the search went on where it stopped";
  // The budget's count runs on across planning turns and equals the search's own total, so the two
  // refused slices were charged nothing.
  EXPECT_EQ(world.planning_budget()->expansions, search->expansions());
  ASSERT_TRUE(search->done());
  EXPECT_EQ(search->path().back(), at(480, 480));
}

TEST(CorridorStart, FindsAUShapedDetourWithinItsSlices) {
  // A wall ten blocks high shaped like a U opening north: the base along
  // y = 300 from x = 230 to 270, the arms up to y = 120. The bot stands
  // inside near the base, its goal just beyond it.
  std::vector<VoxelChange> cells;
  // Fills the ten cells above the surface, too high to climb, so the way leads around the wall.
  const auto wall = [&](int x, int y) {
    for (int z = FIELD_TOP - 10; z < FIELD_TOP; ++z) cells.push_back({x, y, z, true});
  };
  for (int x = 230; x <= 270; ++x) wall(x, 300);
  for (int y = 120; y < 300; ++y) {
    wall(230, y);
    wall(270, y);
  }
  SimpleVoxelWorld world;
  world.load(test::snapshot_of(test::full_field_vxl(), cells));
  std::unique_ptr<CorridorSearch> search = world.begin_corridor(at(250, 295), at(250, 305));
  ASSERT_NE(search, nullptr);
  int slices = 0;
  // The world has no budget, so no slice is refused; the limit of 64 stops a search that never
  // ends.
  while (!search->done() && slices < 64) {
    search->advance();
    ++slices;
  }
  ASSERT_TRUE(search->done());
  const std::vector<Vector3>& path = search->path();
  ASSERT_FALSE(path.empty()) << "after " << search->expansions() << " expansions";
  EXPECT_EQ(path.front(), at(250, 295));
  EXPECT_EQ(path.back(), at(250, 305));
  double length = 0;
  // In this test north is smaller y, so the minimum is tracked.
  double northmost = path.front().y;
  for (std::size_t i = 1; i < path.size(); ++i) {
    length += std::fabs(path[i].x - path[i - 1].x) + std::fabs(path[i].y - path[i - 1].y);
    northmost = std::min(northmost, path[i].y);
  }
  // The way out passes row 119 and column 229 or 271. That takes 176 rows up, 186 down and 21
  // columns each way, 404 in all, so 390 leaves a little room.
  EXPECT_GT(length, 390);
  // Row 119 has its centre at 119.5, while the arms' last blocks are in row 120.
  EXPECT_LT(northmost, 120) << "around the arms' ends";
}

}  // namespace
}  // namespace tf::bots
