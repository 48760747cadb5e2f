/*
 * Tests the way from a placed schematic to an ordered list of block lines, each with a spot for
 * the builder to stand. The geometry tests come first (support, rays, walking, regions), then the
 * stand search built on them, then plan_build, the queries made while building, and validate_plan,
 * which replays a plan and names what is wrong with it. Levels grow downward throughout: a stand
 * is named by its support cell, the body fills the three cells above it, and the eye is 2.25 above
 * the support's upper face. On ground at 50, the lowest block of a structure is therefore at 49
 * and the eye at 47.75.
 */
#include "bots/skills/build_planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "bots/skills/schematic_catalogue.h"
#include "build_site_fixture.h"

namespace tf::bots::schematics {
namespace {

using test::FLAT_TOP;
using test::TestTerrain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both ends are included, and cells come in ascending y. The order matters to callers, since a
// line's cells may lean only on the terrain and on cells before them.
std::vector<Cell> row(int x, int y0, int y1, int z) {
  std::vector<Cell> cells;
  for (int y = y0; y <= y1; ++y) cells.push_back({x, y, z});
  return cells;
}

// Both the catalogue lookup and the fit are dereferenced unchecked, so the ground must accept the
// wall. On flat ground it fills x 256, y 254 to 258, at levels 49 and 48: ten cells.
Placement sandbag_wall(const TestTerrain& ground) {
  return *fit(*get("sandbag_wall"), ground, {256, 256}, FLAT_TOP, 0).placement;
}

// A terrain in which a bridge at `anchor` turned by `rotation` spans a deep
// gap: the bank is level at FLAT_TOP and everything ahead of it lies at 200.
TestTerrain bridge_bank(Column anchor, int rotation) {
  TestTerrain ground;
  // Starting at 1 leaves the anchor's own row at the level of the bank. local_to_world turns the
  // offsets with the bridge, so the gap is ahead of it in each rotation.
  for (int f = 1; f <= 16; ++f) {
    for (int u = -16; u <= 16; ++u) {
      const Column c = local_to_world(anchor, rotation, u, f);
      ground.top(c.first, c.second, 200);
    }
  }
  return ground;
}

// Turns the outcome of a line limit into text, so that refusals and acceptance can be compared
// alike. Only invalid_argument is caught; another exception type would escape and fail the calling
// test.
std::string planning_error(int max_line) {
  const TestTerrain ground;
  try {
    plan_build(ground, sandbag_wall(ground), {.max_line = max_line});
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

TEST(BuildGeometry, JitterHash) {
  const std::int64_t zeros[] = {0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(build_jitter(zeros), 0.753);
  // No values and four zeros hash differently, so the number of values counts and not just their
  // contents.
  EXPECT_DOUBLE_EQ(build_jitter({}), 0.769);
  // Negative values hash by their low 32 bits.
  const std::int64_t negative[] = {-1};
  const std::int64_t wrapped[] = {0xFFFFFFFFll};
  EXPECT_DOUBLE_EQ(build_jitter(negative), build_jitter(wrapped));
}

TEST(BuildGeometry, StandsBodiesAndSupport) {
  TestTerrain ground;
  // One block at 47 serves both checks of column 10, 10: it fills the head cell of a body standing
  // at 50 (cells 49, 48 and 47), and is itself a support with free cells above it.
  ground.solid({10, 10, 47});
  EXPECT_TRUE(is_stand(ground, {20, 20, FLAT_TOP}));
  EXPECT_FALSE(is_stand(ground, {20, 20, FLAT_TOP - 1}));  // air underfoot
  EXPECT_FALSE(is_stand(ground, {10, 10, FLAT_TOP}));      // head in a block
  EXPECT_TRUE(is_stand(ground, {10, 10, 47}));
  EXPECT_THAT(body_cells({1, 2, 9}), ElementsAre(Cell{1, 2, 8}, Cell{1, 2, 7}, Cell{1, 2, 6}));
  EXPECT_EQ(node_position({1, 2, 9}), (Vector3{1.5, 2.5, 6.75}));
  EXPECT_EQ(cell_center({1, 2, 9}), (Vector3{1.5, 2.5, 9.5}));

  EXPECT_TRUE(supported(ground, {20, 20, 49}));
  EXPECT_FALSE(supported(ground, {20, 20, 45}));
  EXPECT_TRUE(supported(ground, {20, 20, 45}, CellSet{{20, 20, 46}}));
  TestTerrain ceiling;
  // With each column solid from level 0 down, the cells below have solid neighbours to lean on.
  // What refuses 239 and 0 is then the level itself, with 238 as the lowest level still allowed.
  ceiling.default_top = 0;
  EXPECT_FALSE(supported(ceiling, {20, 20, 239}));  // below the build band
  EXPECT_FALSE(supported(ceiling, {20, 20, 0}));
  EXPECT_TRUE(supported(ceiling, {20, 20, 238}));

  // A line is valid when each air cell leans on the terrain or on the cells before it.
  EXPECT_TRUE(line_valid(ground, row(20, 20, 24, 49)));
  // Level 49 leans on the ground at 50, 48 on 49, and 47 on 48. Reversed, the line would start at
  // 47 with nothing next to it, so the same cells fail in the other order.
  const std::vector<Cell> rising{{20, 20, 49}, {20, 20, 48}, {20, 20, 47}};
  EXPECT_TRUE(line_valid(ground, rising));
  EXPECT_FALSE(line_valid(ground, std::vector<Cell>(rising.rbegin(), rising.rend())));
  // The first cell is already solid ground. It needs no support of its own and can hold up the air
  // cell after it.
  const std::vector<Cell> from_solid{{20, 20, 50}, {20, 20, 49}};
  EXPECT_TRUE(line_valid(ground, from_solid));
}

TEST(BuildGeometry, NodeForPositionToleratesHalfAVoxel) {
  const TestTerrain ground;
  const Node stand{30, 40, FLAT_TOP};
  // The eye may be off by up to a whole level here: 47.75 + 1.0 + 2.25 gives 51 and 47.75 - 1.0 +
  // 2.25 gives 49, and both must still resolve to the stand at 50.
  for (double dz : {0.0, 0.5, -0.5, 0.49, -0.49, 1.0, -1.0}) {
    const Vector3 p{30.5, 40.5, FLAT_TOP - 2.25 + dz};
    EXPECT_EQ(node_for_position(ground, p), stand) << dz;
  }
  EXPECT_EQ(node_for_position(ground, {30.99, 40.01, 47.75}), stand);
  // 40.0 + 2.25 points to level 42, far above the only support in this column, so there is no
  // stand to return.
  EXPECT_EQ(node_for_position(ground, {30.5, 40.5, 40.0}), std::nullopt);
  EXPECT_EQ(node_for_position(ground, {std::numeric_limits<double>::quiet_NaN(), 40.5, 47.75}), std::nullopt);
  EXPECT_EQ(node_for_position(ground, {30.5, 40.5, std::numeric_limits<double>::infinity()}), std::nullopt);
}

TEST(BuildGeometry, RaysStopAtSolidVoxelsUnlessIgnored) {
  TestTerrain ground;
  const Vector3 eye{100.5, 100.5, 47.75};
  const Cell target{104, 100, 47};
  EXPECT_TRUE(ray_clear(ground, eye, target));
  // The ray runs along y 100 at level 47 from column 100 to 104, so this block sits right in its
  // way. The ignore set below lifts the obstruction without changing the terrain.
  ground.solid({102, 100, 47});
  EXPECT_FALSE(ray_clear(ground, eye, target));
  EXPECT_TRUE(ray_clear(ground, eye, target, CellSet{{102, 100, 47}}));
  // From inside the target cell, and a target that is itself solid.
  EXPECT_TRUE(ray_clear(ground, {102.2, 100.9, 47.1}, {102, 100, 47}));
  // The target is the ground block under the eye. A solid target must not count as its own
  // obstruction, or no existing block could ever be seen.
  EXPECT_TRUE(ray_clear(ground, eye, {100, 100, 50}));
  // Too far for 64 voxel steps.
  EXPECT_FALSE(ray_clear(ground, eye, {180, 100, 47}));
  EXPECT_FALSE(ray_clear(ground, {std::numeric_limits<double>::quiet_NaN(), 0, 0}, target));
}

TEST(BuildGeometry, WalkingClimbsOneAndDropsTwoWithRoomForTheBody) {
  // The strip holds just two columns, so the neighbour can be reached only by the direct step from
  // start, and no detour can hide a refused move.
  const Region strip{100, 101, 100, 100, 40, 60};
  const Node start{100, 100, FLAT_TOP};
  // The body needs room at the higher of the two levels. Climbing from 50 to 49 raises the head to
  // 46 while still in the old column, so a ceiling there blocks the step. Dropping from 50 to 52
  // enters the new column with the body still at 49 to 47, so a ledge at 47 or 48 blocks it,
  // although the ledge at 47 is clear of the body once landed.
  const struct {
    const char* what;
    int neighbour_top;
    std::optional<Cell> extra;
    bool reached;
  } cases[] = {
      {"level", FLAT_TOP, std::nullopt, true},
      {"one up", FLAT_TOP - 1, std::nullopt, true},
      {"one up under a low ceiling", FLAT_TOP - 1, Cell{100, 100, FLAT_TOP - 4}, false},
      {"two up", FLAT_TOP - 2, std::nullopt, false},
      {"one down", FLAT_TOP + 1, std::nullopt, true},
      {"two down", FLAT_TOP + 2, std::nullopt, true},
      {"two down past a ledge at the upper body", FLAT_TOP + 2, Cell{101, 100, FLAT_TOP - 3}, false},
      {"two down past a ledge at the middle body", FLAT_TOP + 2, Cell{101, 100, FLAT_TOP - 2}, false},
      {"three down", FLAT_TOP + 3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestTerrain ground;
    ground.top(101, 100, c.neighbour_top);
    if (c.extra) ground.solid(*c.extra);
    const WalkDistances reached = walk_distances(ground, strip, std::vector<Node>{start});
    // A move counts as one step whatever its change of level, and an unreached node has no
    // distance at all.
    EXPECT_EQ(reached.find({101, 100, c.neighbour_top}), c.reached ? std::optional<int>(1) : std::nullopt)
        << c.what;
    EXPECT_EQ(reached.find(start), 0) << c.what;
  }
}

TEST(BuildGeometry, WalkingSearchesAreBoundedAndPathsFollowThem) {
  const TestTerrain ground;
  const Region wide{10, 200, 10, 200, 40, 60};
  const WalkDistances reached = walk_distances(ground, wide, std::vector<Node>{{100, 100, FLAT_TOP}});
  // The flood may run past WALK_LIMIT by up to four nodes, so the limit bounds the work but is not
  // an exact ceiling on the size.
  EXPECT_GE(reached.size(), static_cast<std::size_t>(WALK_LIMIT));
  EXPECT_LE(reached.size(), static_cast<std::size_t>(WALK_LIMIT) + 4);
  // Sources outside the region, not stands, or repeated count once or not at all.
  const WalkDistances none = walk_distances(ground, wide, std::vector<Node>{{5, 5, FLAT_TOP}, {20, 20, 40}});
  EXPECT_EQ(none.size(), 0u);

  const Region strip{100, 104, 100, 100, 40, 60};
  const std::vector<Node> path = walk_path(ground, strip, {100, 100, FLAT_TOP}, {103, 100, FLAT_TOP});
  EXPECT_THAT(path,
              ElementsAre(Node{101, 100, FLAT_TOP}, Node{102, 100, FLAT_TOP}, Node{103, 100, FLAT_TOP}));
  // A walk to where one already stands, a goal outside the region and a blocked way all give an
  // empty path. A caller who needs to tell arrival from failure has to compare start and goal
  // itself.
  EXPECT_THAT(walk_path(ground, strip, {100, 100, FLAT_TOP}, {100, 100, FLAT_TOP}), IsEmpty());
  EXPECT_THAT(walk_path(ground, strip, {100, 100, FLAT_TOP}, {100, 101, FLAT_TOP}), IsEmpty());
  TestTerrain wall = ground;
  wall.top(102, 100, FLAT_TOP - 5);
  EXPECT_THAT(walk_path(wall, strip, {100, 100, FLAT_TOP}, {103, 100, FLAT_TOP}), IsEmpty());
}

TEST(BuildGeometry, RegionBorderSourcesAndEscapes) {
  const TestTerrain ground;
  const Placement wall = sandbag_wall(ground);
  const Region region = region_for(wall);
  // The region keeps four columns around the wall: x 256 becomes 252 to 260, and y 254 to 258
  // becomes 250 to 262. In height it runs from one above the top cell, 48 - 1, to four below the
  // bottom one, 49 + 4.
  EXPECT_EQ(region, (Region{252, 260, 250, 262, 47, 53}));
  const std::vector<Node> border = boundary_sources(ground, region);
  // Two rows of nine columns along x, corners included, and two of eleven along y without them, so
  // no corner is listed twice. The order is fixed too: x ascending with both y ends in turn, then
  // the sides.
  EXPECT_EQ(border.size(), static_cast<std::size_t>(2 * 9 + 2 * 11));
  EXPECT_EQ(border[0], (Node{252, 250, FLAT_TOP}));
  EXPECT_EQ(border[1], (Node{252, 262, FLAT_TOP}));
  EXPECT_EQ(border.back(), (Node{260, 261, FLAT_TOP}));

  // Near the map's edge the region is clamped; its height band stays in range.
  const Placement edge = structure_placement("edge", std::vector<Cell>{{2, 2, 2}});
  // Unclamped, the cell at 2, 2, 2 would give -2 to 6 in both directions and levels 1 to 6. The
  // low column ends are raised to 1 and the upper level to 4.
  EXPECT_EQ(region_for(edge), (Region{1, 6, 1, 6, 4, 6}));

  EXPECT_TRUE(escapes(ground, region, {252, 255, FLAT_TOP}));
  EXPECT_TRUE(escapes(ground, region, {256, 256, FLAT_TOP}));
  TestTerrain pit = ground;
  for (int x = 255; x <= 257; ++x) {
    for (int y = 255; y <= 257; ++y) {
      // All eight columns around the middle rise five levels. A walker climbs one at a time, so
      // the middle stays a valid stand but has no way to the region's edge.
      if (x != 256 || y != 256) pit.top(x, y, FLAT_TOP - 5);
    }
  }
  EXPECT_FALSE(escapes(pit, region, {256, 256, FLAT_TOP}));
  EXPECT_FALSE(escapes(ground, region, {256, 256, FLAT_TOP - 1}));  // not a stand
}

TEST(BuildGeometry, VoxelViewCountsAddedCells) {
  const TestTerrain ground;
  VoxelView view(ground);
  EXPECT_FALSE(view.solid(5, 5, 40));
  // with_cells leaves the view it is called on unchanged and returns one with the cells added,
  // which suits trying out a step. add changes the view in place.
  const VoxelView more = view.with_cells(std::vector<Cell>{{5, 5, 40}});
  EXPECT_TRUE(more.solid(5, 5, 40));
  EXPECT_FALSE(view.solid(5, 5, 40));
  view.add(Cell{9, 9, 9});
  EXPECT_TRUE(view(9, 9, 9));
  EXPECT_FALSE(view(9, 9, 8));
  EXPECT_TRUE(view(9, 9, FLAT_TOP));
}

TEST(BuildStands, ReachNearnessAndTheBuildersOwnColumn) {
  const TestTerrain ground;
  const Region region{240, 270, 240, 270, 40, 60};
  const std::vector<Cell> cell{{256, 256, 49}};
  auto stand_in = [&](const TestTerrain& t, std::span<const Cell> cells, Column column,
                      double reach = PLAN_REACH) {
    StandOptions options;
    // Allowing a single column and dropping the escape rule makes the answer depend on that column
    // alone; otherwise another stand could satisfy the search and hide a refusal.
    options.allowed_columns = ColumnSet{column};
    options.require_escape = false;
    options.reach = reach;
    return find_stand(t, cells, region, options);
  };
  // Distance from the eye 2.25 above the ground to the cell's centre.
  for (int x = 257; x <= 263; ++x) {
    // The eye at 47.75 is 1.75 above the cell's centre at 49.5. From x 261 the distance is
    // hypot(5, 1.75), about 5.30, which PLAN_REACH allows and the reach of 5.0 tried below does
    // not.
    const bool in_reach = std::hypot(x - 256, 1.75) <= PLAN_REACH;
    EXPECT_EQ(stand_in(ground, cell, {x, 256}).has_value(), in_reach) << x;
  }
  EXPECT_TRUE(stand_in(ground, cell, {261, 256}).has_value());
  EXPECT_FALSE(stand_in(ground, cell, {261, 256}, 5.0).has_value());
  // A stand whose body holds the cell.
  EXPECT_FALSE(stand_in(ground, cell, {256, 256}).has_value());
  // A stand on a block above the step's own cells.
  TestTerrain shelf = ground;
  shelf.solid({256, 256, 47});
  const std::vector<Cell> under{{256, 256, 49}, {256, 256, 48}};
  EXPECT_TRUE(is_stand(shelf, {256, 256, 47}));
  EXPECT_FALSE(stand_in(shelf, under, {256, 256}).has_value());
  EXPECT_TRUE(stand_in(shelf, under, {258, 256}).has_value());
  // Hidden behind a wall.
  TestTerrain screen = ground;
  // The screen stands from the ground up to level 44, between the stand at x 260 and the cell at
  // 256, so the sight line cannot pass over it.
  for (int z = 44; z <= 49; ++z) screen.solid({258, 256, z});
  EXPECT_FALSE(stand_in(screen, cell, {260, 256}).has_value());
  // No cells, no stand.
  EXPECT_FALSE(find_stand(ground, std::span<const Cell>{}, region).has_value());
}

TEST(BuildStands, EscapeIsRequiredFromTheBestTwelve) {
  // A pocket one column wide: standing in it, the step walls the builder in.
  TestTerrain ground;
  const Region region{250, 262, 250, 262, 40, 60};
  for (int x = 251; x <= 261; ++x) {
    for (int y = 251; y <= 261; ++y) ground.top(x, y, FLAT_TOP - 5);
  }
  ground.top(256, 256, FLAT_TOP).top(257, 256, FLAT_TOP).top(258, 256, FLAT_TOP);
  ground.top(259, 256, FLAT_TOP - 4);  // a ledge one up from (258, 256)... no: four up, a dead end
  const std::vector<Cell> plug{{257, 256, FLAT_TOP - 1}};
  StandOptions options;
  // The search has to start inside the pocket: stands on the region's edge are at 50 and cannot
  // climb the five levels up to the columns around it.
  options.sources = {{256, 256, FLAT_TOP}};
  // The first search shows that a stand exists when escape is not asked for. Without it, the
  // refusal below could just as well come from reach, sight or a bad source.
  options.require_escape = false;
  const auto any = find_stand(ground, plug, region, options);
  ASSERT_TRUE(any.has_value());
  options.require_escape = true;
  EXPECT_FALSE(find_stand(ground, plug, region, options).has_value());
}

TEST(BuildPlanner, SandbagWallIsTwoLinesLayerZeroFirst) {
  const TestTerrain ground;
  const Placement wall = sandbag_wall(ground);
  const BuildPlan plan = plan_build(ground, wall);
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].cells, row(256, 254, 258, 49));
  EXPECT_EQ(plan.steps[1].cells, row(256, 254, 258, 48));
  EXPECT_EQ(plan.steps[0].color, "sand");
  EXPECT_FALSE(plan.steps[0].foundation);
  EXPECT_EQ(plan.walk_cells, 0);
  // Two steps and no walking give 1.5, while the next test gets 1.75 from one step and four walked
  // cells. Both agree with 0.75 a step and 0.25 a cell.
  EXPECT_DOUBLE_EQ(plan.estimated_seconds, 1.5);
  EXPECT_TRUE(plan.feasible());
  EXPECT_EQ(plan.cost(), 10);
  EXPECT_EQ(plan.lines().size(), 2u);
  EXPECT_EQ(plan.singles().size(), 0u);
  EXPECT_EQ(plan.line_cells(), 10);
  EXPECT_EQ(plan.region, (ColumnBounds{252, 260, 250, 262}));
  EXPECT_EQ(plan.cell_step.at({256, 258, 48}), 1);
  const Region region = region_for(wall);
  for (const BuildStep& step : plan.steps) {
    ASSERT_TRUE(step.stand.has_value());
    const Node node = *node_for_position(ground, *step.stand);
    // Each stand lies on the region's border, which is why walk_cells is 0: the builder never has
    // to go further in.
    EXPECT_TRUE(region.border(node.x, node.y));
  }
  EXPECT_THAT(validate_plan(ground, plan), IsEmpty());
  // The same inputs always give the same plan.
  EXPECT_EQ(plan_build(ground, wall).steps, plan.steps);
}

TEST(BuildPlanner, WalkingInAddsToTheEstimate) {
  // Deep pits everywhere but the row's own ground and a bent lane from the
  // region's edge: the first stand within reach is four steps in.
  TestTerrain ground;
  ground.default_top = 200;
  for (int y = 254; y <= 258; ++y) ground.top(256, y, FLAT_TOP);
  // The lane enters at 255, 250 on the region's edge and bends to 256, 253, four moves on. From
  // there the far end at y 258 is hypot(5, 1.75), about 5.30, away; from the lane column before
  // it, y 252, it would be about 6.25.
  for (Column c : {Column{255, 250}, {255, 251}, {255, 252}, {256, 252}, {256, 253}}) {
    ground.top(c.first, c.second, FLAT_TOP);
  }
  const Placement p = structure_placement("line", row(256, 254, 258, 49));
  const BuildPlan plan = plan_build(ground, p);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].cells, row(256, 254, 258, 49));
  EXPECT_EQ(plan.steps[0].stand, (Vector3{256.5, 253.5, 47.75}));
  EXPECT_EQ(plan.walk_cells, 4);
  EXPECT_DOUBLE_EQ(plan.estimated_seconds, 1.75);
  EXPECT_THAT(validate_plan(ground, plan), IsEmpty());
}

TEST(BuildPlanner, LimitsAndUnbuildableCells) {
  // Lengths 1 and 64 are both accepted, so the limit includes its two ends. Zero and negative
  // lengths are refused by the same check as 65.
  EXPECT_EQ(planning_error(0), "line length outside the server limit");
  EXPECT_EQ(planning_error(65), "line length outside the server limit");
  EXPECT_EQ(planning_error(-3), "line length outside the server limit");
  EXPECT_EQ(planning_error(64), "accepted");
  EXPECT_EQ(planning_error(1), "accepted");

  const TestTerrain ground;
  // A cell in mid-air: nothing to lean on.
  const BuildPlan floating =
      plan_build(ground, structure_placement("kite", std::vector<Cell>{{100, 100, 30}}));
  EXPECT_THAT(floating.steps, IsEmpty());
  EXPECT_THAT(floating.unbuildable, ElementsAre(Cell{100, 100, 30}));
  EXPECT_FALSE(floating.feasible());

  // Too many cells: nothing planned, every cell reported in ascending order.
  std::vector<Cell> slab;
  for (int x = 0; x < 20; ++x) {
    for (int y = 0; y < 20; ++y) slab.push_back({200 + x, 200 + y, 49});
  }
  // This cell is the 401st. It is added last but sorts first, so finding it at the front shows
  // that the report is sorted and not in input order. Without it, the remaining 400 cells can be
  // planned.
  slab.push_back({199, 200, 49});
  const BuildPlan big = plan_build(ground, structure_placement("slab", slab));
  EXPECT_THAT(big.steps, IsEmpty());
  ASSERT_EQ(big.unbuildable.size(), 401u);
  EXPECT_TRUE(std::is_sorted(big.unbuildable.begin(), big.unbuildable.end()));
  EXPECT_EQ(big.unbuildable.front(), (Cell{199, 200, 49}));
  EXPECT_EQ(big.region, (ColumnBounds{195, 223, 196, 223}));
  slab.pop_back();
  EXPECT_TRUE(plan_build(ground, structure_placement("slab", slab)).feasible());

  // Nothing left to build: no steps, not feasible.
  const BuildPlan done =
      plan_build(ground, structure_placement("done", std::vector<Cell>{{100, 100, FLAT_TOP}}));
  EXPECT_THAT(done.steps, IsEmpty());
  EXPECT_THAT(done.unbuildable, IsEmpty());
  // Nothing is unbuildable here, yet the plan is not feasible, because the single cell is already
  // solid and no step is left. Code that reads feasible() has to tell a finished structure from an
  // impossible one by the empty unbuildable list.
  EXPECT_FALSE(done.feasible());

  // Line length 1: every step a single block.
  const BuildPlan singles = plan_build(ground, sandbag_wall(ground), {.max_line = 1});
  EXPECT_EQ(singles.steps.size(), 10u);
  // The line limit is passed again because validate_plan checks lengths against its own argument,
  // not against the one the plan was made with.
  EXPECT_THAT(validate_plan(ground, singles, 1), IsEmpty());
}

TEST(BuildPlanner, CandidateRunsStartAtSupportedCells) {
  const TestTerrain ground;
  // A pillar: only upward from the supported bottom cell.
  std::map<Cell, std::string_view> pillar{
      {{50, 50, 49}, "team"}, {{50, 50, 48}, "team"}, {{50, 50, 47}, "team"}};
  std::vector<std::vector<Cell>> runs;
  for (const CandidateRun& run : candidate_runs(pillar, ground, 8, {})) runs.push_back(run.cells);
  // Only the bottom cell touches the ground, so runs start there. The single cell and the full
  // line are offered, but not the length of two in between.
  EXPECT_THAT(runs, ElementsAre(std::vector<Cell>{{50, 50, 49}},
                                std::vector<Cell>{{50, 50, 49}, {50, 50, 48}, {50, 50, 47}}));

  // A hanging row held only in the middle: offered both ways from there, cut at max_line.
  TestTerrain post = ground;
  // The post is at 44, one level above the beam, so the beam hangs from its middle cell. With a
  // limit of 2, the runs are that cell alone and that cell with one neighbour on either side.
  post.solid({60, 62, 44});
  std::map<Cell, std::string_view> beam;
  for (int y = 60; y <= 64; ++y) beam[{60, y, 45}] = "wood";
  runs.clear();
  for (const CandidateRun& run : candidate_runs(beam, post, 2, {})) runs.push_back(run.cells);
  EXPECT_THAT(runs,
              ElementsAre(std::vector<Cell>{{60, 62, 45}}, std::vector<Cell>{{60, 62, 45}, {60, 61, 45}},
                          std::vector<Cell>{{60, 62, 45}, {60, 63, 45}}));

  // Colours and foundation cells never share a run.
  std::map<Cell, std::string_view> mixed{
      {{70, 70, 49}, "wood"}, {{70, 71, 49}, "sand"}, {{70, 72, 49}, "sand"}};
  // The wood cell differs in colour from the first sand cell, and the second sand cell is
  // foundation, so no two neighbours here may be joined.
  for (const CandidateRun& run : candidate_runs(mixed, ground, 8, {{70, 72, 49}})) {
    EXPECT_LE(run.cells.size(), 1u);
  }
}

TEST(BuildPlanner, FoundationRunsComeFirst) {
  TestTerrain ground;
  // Lowering one end by two levels and the other by one leaves three cells to fill under the wall,
  // hence the count checked below.
  ground.top(256, 254, FLAT_TOP + 2).top(256, 258, FLAT_TOP + 1);
  const Placement wall = *fit(*get("cover_wall"), ground, {256, 256}, FLAT_TOP, 0).placement;
  ASSERT_EQ(wall.foundation.size(), 3u);
  const BuildPlan plan = plan_build(ground, wall);
  ASSERT_TRUE(plan.feasible());
  std::size_t foundation_cells = 0;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const BuildStep& step = plan.steps[i];
    const bool all = std::all_of(step.cells.begin(), step.cells.end(),
                                 [&](const Cell& c) { return wall.foundation.contains(c); });
    EXPECT_EQ(step.foundation, all);
    // Until all foundation cells have been counted, each step has to be a foundation step. One
    // wall line placed earlier would fail here with its step number.
    if (foundation_cells < wall.foundation.size()) {
      EXPECT_TRUE(step.foundation) << "step " << i;
      foundation_cells += step.cells.size();
    }
  }
  EXPECT_THAT(validate_plan(ground, plan), IsEmpty());
}

TEST(BuildPlanner, DecisionTimeStepQueries) {
  TestTerrain ground;
  const BuildStep step{0, row(40, 40, 43, 49), "team", std::nullopt, false};
  EXPECT_EQ(step_remaining(ground, step), step.cells);
  EXPECT_TRUE(step_ready(ground, step));
  ground.solid({40, 40, 49});
  // A block already in place does not hold up the step: the rest of the line can lean on it and
  // only three cells remain. Once nothing remains, the step is no longer ready.
  EXPECT_TRUE(step_ready(ground, step));
  EXPECT_EQ(step_remaining(ground, step).size(), 3u);
  for (const Cell& c : step.cells) ground.solid(c);
  EXPECT_FALSE(step_ready(ground, step));
  const BuildStep hanging{1, row(40, 40, 43, 30), "team", std::nullopt, false};
  EXPECT_FALSE(step_ready(ground, hanging));

  const TestTerrain flat;
  const BuildPlan plan = plan_build(flat, sandbag_wall(flat));
  // These queries read the terrain as it stands now and keep no record of progress in the plan.
  // Filling the five cells of the first line therefore brings the count from 10 to 5, whoever
  // placed them.
  EXPECT_EQ(placement_cells_left(flat, plan), 10);
  TestTerrain half = flat;
  for (const Cell& c : plan.steps[0].cells) half.solid(c);
  EXPECT_EQ(placement_cells_left(half, plan), 5);
  EXPECT_FALSE(step_ready(half, plan.steps[0]));
  EXPECT_TRUE(step_ready(half, plan.steps[1]));
}

TEST(BuildPlanner, ValidatePlanNamesEachBrokenRule) {
  const TestTerrain ground;
  const BuildPlan good = plan_build(ground, sandbag_wall(ground));
  // From this corner of the region even the nearer end of the upper line, at 256, 258, is about
  // 5.71 away (4 and 4 columns, 0.75 in height), so both ends are reported.
  const Vector3 far_stand = node_position({260, 262, FLAT_TOP});
  // Each case spoils a fresh copy of a good plan, and the full list of problems is compared in
  // order. Follow-on problems have to be listed as well, such as the planned cell that goes
  // missing when another one overwrites it.
  const struct {
    const char* what;
    std::function<void(BuildPlan&)> spoil;
    std::vector<std::string> problems;
  } cases[] = {
      {"too long",
       [](BuildPlan& p) {
         p.steps[0].cells.insert(p.steps[0].cells.end(), 4, {256, 259, 49});
       },
       {"step 0: length 9", "step 0: repeated cell"}},
      {"bent",
       [](BuildPlan& p) {
         // The moved cell has air below it and no built neighbour at this point, so it breaks
         // support as well as straightness. It is not reported as floating, since the next line
         // ends beside it.
         p.steps[0].cells.back() = {257, 258, 48};
       },
       {"step 0: not a straight line", "step 0: unsupported cell in line order",
        "1 planned cells never built"}},
      {"repeated",
       [](BuildPlan& p) { p.steps[1].cells[1] = p.steps[1].cells[0]; },
       {"step 1: repeated cell", "1 planned cells never built"}},
      {"twice",
       [](BuildPlan& p) {
         p.steps[1].cells[0] = {256, 258, 49};
       },
       {"cell (256, 258, 49) built twice (steps 0, 1)", "1 planned cells never built"}},
      {"keep clear",
       [](BuildPlan& p) {
         p.placement.clear.insert({256, 254, 48});
       },
       {"cell (256, 254, 48) is a keep-clear cell"}},
      {"order",
       [](BuildPlan& p) { std::swap(p.steps[0].cells, p.steps[1].cells); },
       {"step 0: unsupported cell in line order"}},
      {"no stand",
       [](BuildPlan& p) {
         p.steps[0].stand = Vector3{256.5, 250.5, 30.0};
       },
       {"step 0: stand is not body-clear support"}},
      {"through the builder",
       [](BuildPlan& p) {
         p.steps[0].stand = node_position({256, 256, FLAT_TOP});
       },
       {"step 0: line passes through the builder"}},
      {"out of reach",
       [&](BuildPlan& p) { p.steps[1].stand = far_stand; },
       {"step 1: (256, 254, 48) out of reach", "step 1: (256, 258, 48) out of reach"}},
      {"walled in",
       [](BuildPlan& p) {
         // The wall already closes one side of the stand at 255, 255, being two levels high where
         // a walker climbs one. These pillars close the other three in turn, so a way out remains
         // until the last and only step 4 is reported.
         p.steps.push_back({2,
                            {{255, 256, 49}, {255, 256, 48}, {255, 256, 47}, {255, 256, 46}},
                            "sand",
                            node_position({255, 255, FLAT_TOP}),
                            false});
         p.steps.push_back({3,
                            {{254, 255, 49}, {254, 255, 48}, {254, 255, 47}, {254, 255, 46}},
                            "sand",
                            node_position({255, 255, FLAT_TOP}),
                            false});
         p.steps.push_back({4,
                            {{255, 254, 49}, {255, 254, 48}, {255, 254, 47}, {255, 254, 46}},
                            "sand",
                            node_position({255, 255, FLAT_TOP}),
                            false});
       },
       {"step 4: builder walled in"}},
  };
  for (const auto& c : cases) {
    BuildPlan plan = good;
    c.spoil(plan);
    EXPECT_EQ(validate_plan(ground, plan), c.problems) << c.what;
  }

  // Not visible: a block of terrain between the eye and the far end.
  TestTerrain screen = ground;
  // The sight line from the eye at 254.5, 256.5, 47.75 to the far cell's centre passes halfway
  // through 255.5, 257.5 at about 48.6, inside this block.
  screen.solid({255, 257, 48}).solid({255, 257, 47});
  BuildPlan hidden = good;
  hidden.steps[0].stand = node_position({254, 256, FLAT_TOP});
  EXPECT_THAT(validate_plan(screen, hidden), ::testing::Contains("step 0: (256, 258, 49) not visible"));

  // A cell floating off on its own.
  BuildPlan kite = good;
  // Support in line order is checked step by step, while floating is judged on the finished
  // structure, so this cell gives both reports. Having no stand adds none of its own.
  kite.steps.push_back({2, {{256, 256, 30}}, "sand", std::nullopt, false});
  EXPECT_THAT(validate_plan(ground, kite),
              ElementsAre("step 2: unsupported cell in line order", "1 cells float"));
}

// What validate_plan does not look at: no end nearer than 0.9 to the eye, and
// no cell of the step in the stand's own column at or below its support.
void expect_comfortable_stands(const TestTerrain& ground, const BuildPlan& plan) {
  // The view grows with the steps, so a stand on blocks laid earlier is judged in the world the
  // builder will find at that moment. The step's own cells are added only after its checks, or
  // they could pass for support.
  VoxelView view(ground);
  for (const BuildStep& step : plan.steps) {
    ASSERT_TRUE(step.stand.has_value()) << "step " << step.index;
    const std::optional<Node> node = node_for_position(view, *step.stand);
    ASSERT_TRUE(node.has_value()) << "step " << step.index;
    for (const Cell* end : {&step.start(), &step.end()}) {
      const double d = distance(*step.stand, cell_center(*end));
      EXPECT_GE(d, NEAREST_END) << "step " << step.index;
      EXPECT_LE(d, PLAN_REACH) << "step " << step.index;
    }
    for (const Cell& c : step.cells) {
      EXPECT_FALSE(c.x == node->x && c.y == node->y && c.z >= node->z) << "step " << step.index;
    }
    view.add(step.cells);
  }
}

// Every catalogue entry in every quarter turn, on flat open ground (bridges at
// a level bank before a gap): it fits, and the plan is feasible and sound.
TEST(BuildPlanner, EveryCatalogueEntryPlansInEveryRotation) {
  const Column anchor{256, 256};
  const TestTerrain flat;
  for (const Schematic& entry : library()) {
    for (int rotation = 0; rotation < 4; ++rotation) {
      SCOPED_TRACE(entry.name() + " rotation " + std::to_string(rotation));
      // Bridges need a drop ahead of them to fit, and the gap has to turn with the entry, so its
      // terrain is made anew for each rotation.
      const TestTerrain ground = entry.has_tag("bridge") ? bridge_bank(anchor, rotation) : flat;
      const FitResult fitted = fit(entry, ground, anchor, FLAT_TOP, rotation);
      // A refused fit has no placement to plan, so the test ends here and prints the reason; the
      // trace above names the entry and rotation.
      ASSERT_TRUE(fitted.placement) << fitted.reason;
      const BuildPlan plan = plan_build(ground, *fitted.placement);
      EXPECT_TRUE(plan.feasible()) << plan.unbuildable.size() << " unbuildable";
      // Equality also shows that the ground called for no cells beyond the entry's own blocks.
      EXPECT_EQ(plan.cost(), entry.block_count());
      EXPECT_THAT(validate_plan(ground, plan), IsEmpty());
      expect_comfortable_stands(ground, plan);
    }
  }
}

}  // namespace
}  // namespace tf::bots::schematics
