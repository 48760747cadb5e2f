/*
 * These tests drive the water and bridge finders of a voxel world: steps for a swimmer toward a
 * bank, a goal or open water, the breach of a bank, the shore edges around a swimmer, and the
 * lines of cells to build across a gap. Almost every test lists voxel changes, loads them into a
 * world and then asks a finder for its answer. Heights grow downward, so a bank with a smaller z
 * stands higher above the water. An empty answer is part of the contract, because one finder
 * staying silent leaves the case to another. Failed edges are passed in by the caller and change
 * which answer comes back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/nav/simple_navigation.h"
#include "world_fixtures.h"

namespace tf::bots {
namespace {

using MA = MovementAffordance;
using test::FIELD_ORIGIN;
using test::FIELD_TOP;
using test::raise_bank;

// The swimmer's column. Banks are placed relative to it, so an expected waypoint such as X + 4
// reads as four columns along +x.
constexpr int X = 250;
constexpr int Y = 250;
// A body's position lies 2.25 above its support, as 239 - 2.25 = 236.75 shows for water.
constexpr double SWIM_Z = WATER_SUPPORT_Z - 2.25;  // 236.75
const Vector3 SWIMMER{X + 0.5, Y + 0.5, SWIM_Z};

// The cells go into the snapshot before the load, so the atlas built there already knows these
// banks. A test that needs a bank unknown to the atlas must apply a delta after the load instead.
SimpleVoxelWorld sea_world(std::vector<VoxelChange> cells = {}) {
  SimpleVoxelWorld world;
  world.load(test::snapshot_of(test::open_sea_vxl(), std::move(cells)));
  return world;
}

NavNode water(int x, int y) {
  return {x, y, WATER_SUPPORT_Z};
}
// Takes the support height, not the body height. Going through NavNode::position keeps the
// expected waypoints in step with the conversion that nodes themselves use.
Vector3 standing(int x, int y, int z) {
  return NavNode{x, y, z}.position();
}

// The dig profile here is the one that breaches a bank in a later test, so the refusal comes from
// the dry ground and not from the tool.
TEST(WaterFinders, GroundIsNoWater) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  const Vector3 on_ground{FIELD_ORIGIN + 10.5, FIELD_ORIGIN + 10.5, FIELD_TOP - 2.25};
  EXPECT_FALSE(world.water_step(on_ground));
  EXPECT_FALSE(world.water_step(on_ground, Vector3{0, 0, 0}));
  EXPECT_FALSE(world.assisted_water_step(on_ground));
  EXPECT_FALSE(world.water_bank_breach(on_ground, DigProfile{2, 0, 2.0, DIG_COLUMN, 0.2}));
}

// Water support is 239, so a bank at 238 is one high and can be jumped, while one at 236 is three
// high and needs a block to climb from. The two finders answer in turn: where one gives a step for
// these banks, the other gives none.
TEST(WaterFinders, NativeBankIsJumpedTallBankIsAssisted) {
  std::vector<VoxelChange> low;
  raise_bank(low, X - 1, Y, 238);
  const SimpleVoxelWorld native = sea_world(low);
  const std::optional<RouteStep> jump = native.water_step(SWIMMER);
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump->affordance, MA::JUMP);
  EXPECT_EQ(jump->waypoint, standing(X - 1, Y, 238));
  EXPECT_EQ(jump->entry_edge, (NavEdge{water(X, Y), {X - 1, Y, 238}}));
  EXPECT_FALSE(native.assisted_water_step(SWIMMER)) << "a native bank needs no help";

  std::vector<VoxelChange> tall;
  raise_bank(tall, X - 1, Y, 236);
  const SimpleVoxelWorld high = sea_world(tall);
  EXPECT_FALSE(high.water_step(SWIMMER));
  const std::optional<RouteStep> build = high.assisted_water_step(SWIMMER);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->affordance, MA::BUILD_STEP);
  EXPECT_EQ(build->waypoint, standing(X - 1, Y, 236));

  // The bank edge excluded: nothing to build toward.
  const NavEdgeSet excluded{{water(X, Y), {X - 1, Y, 236}}};
  // The goal is passed as nullopt because the excluded edges come after it in the argument list.
  EXPECT_FALSE(high.assisted_water_step(SWIMMER, std::nullopt, excluded));
}

TEST(WaterFinders, TallBankTowardTheGoalWinsOverANativeOne) {
  std::vector<VoxelChange> cells;
  raise_bank(cells, X + 1, Y, 236);  // toward the goal, three high
  raise_bank(cells, X - 1, Y, 238);  // native, away from it
  const SimpleVoxelWorld world = sea_world(cells);
  const Vector3 goal{X + 20.5, Y + 0.5, 100};
  // The empty answer is deliberate: the swimmer is not sent back to the native bank at X - 1 while
  // the bank toward the goal could be climbed with help.
  EXPECT_FALSE(world.water_step(SWIMMER, goal));

  // With that edge failed, the goal-directed step finds nothing either and
  // the atlas route leads onto the native bank.
  const NavEdgeSet excluded{{water(X, Y), {X + 1, Y, 236}}};
  const std::optional<RouteStep> step = world.water_step(SWIMMER, goal, excluded);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->affordance, MA::JUMP);
  EXPECT_EQ(step->waypoint, standing(X - 1, Y, 238));
}

// The waypoint lies four columns ahead, at 254, but the entry edge names just the first crossing,
// 250 to 251. A caller that excludes the entry edge therefore excludes that single crossing, not
// the whole swim.
TEST(WaterFinders, GoalBearingSwimsAhead) {
  const SimpleVoxelWorld world = sea_world();
  const std::optional<RouteStep> step = world.water_step(SWIMMER, Vector3{X + 20.5, Y + 0.5, 100});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->affordance, MA::SWIM);
  EXPECT_EQ(step->waypoint, standing(X + 4, Y, WATER_SUPPORT_Z));
  EXPECT_EQ(step->entry_edge, (NavEdge{water(X, Y), water(X + 1, Y)}));
}

// The goal lies on the diagonal, so (251, 250) and (250, 251) are equally good and the smaller x,
// 250, wins. In the second world both banks share x = 250, so y decides and 249 wins over 251.
TEST(WaterFinders, EqualBanksGoToTheSmallerXThenY) {
  std::vector<VoxelChange> cells;
  raise_bank(cells, X + 1, Y, 236);
  raise_bank(cells, X, Y + 1, 236);
  const SimpleVoxelWorld diagonal = sea_world(cells);
  const std::optional<RouteStep> toward =
      diagonal.assisted_water_step(SWIMMER, Vector3{X + 10.5, Y + 10.5, 100});
  ASSERT_TRUE(toward);
  EXPECT_EQ(toward->affordance, MA::BUILD_STEP);
  EXPECT_EQ(toward->waypoint, standing(X, Y + 1, 236));

  // Without a goal every tall neighbour ties; a native bank further off keeps
  // the atlas route from naming one of them.
  std::vector<VoxelChange> sides;
  raise_bank(sides, X, Y + 1, 236);
  raise_bank(sides, X, Y - 1, 236);
  raise_bank(sides, X + 6, Y, 238);
  const SimpleVoxelWorld flanked = sea_world(sides);
  const std::optional<RouteStep> any = flanked.assisted_water_step(SWIMMER);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->waypoint, standing(X, Y - 1, 236));
}

// The bank is at 246 and the swimmer at 250, so the walk covers 249, 248 and 247 and stops in the
// last water column before the bank. The entry edge is again the first crossing, 250 to 249.
TEST(WaterFinders, AtlasRouteWalksTheWaterAhead) {
  constexpr int B = X - 4;
  std::vector<VoxelChange> cells;
  raise_bank(cells, B, Y, 238);
  const SimpleVoxelWorld world = sea_world(cells);
  const std::optional<RouteStep> walk = world.water_step(SWIMMER);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->affordance, MA::WALK);
  EXPECT_EQ(walk->waypoint, standing(B + 1, Y, WATER_SUPPORT_Z)) << "the third water column ahead";
  EXPECT_EQ(walk->entry_edge, (NavEdge{water(X, Y), water(X - 1, Y)}));

  // Any failed edge on the walk or into the bank hands over to the shore
  // search, which steps one column at a time.
  for (const NavEdge& failed :
       {NavEdge{water(X - 2, Y), water(X - 3, Y)}, NavEdge{water(B + 1, Y), {B, Y, 238}}}) {
    // The failed edges are 248 to 247 and 247 to the bank, neither of them the entry edge, so the
    // whole walk must be checked against the exclusions and not just its first step.
    const std::optional<RouteStep> step = world.water_step(SWIMMER, std::nullopt, NavEdgeSet{failed});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->affordance, MA::WALK);
    EXPECT_NE(step->waypoint, walk->waypoint);
    // A planar distance of exactly 1 accepts a step to any of the four neighbours, so the test
    // does not fix which way the search sets out.
    EXPECT_DOUBLE_EQ(std::fabs(step->waypoint.x - SWIMMER.x) + std::fabs(step->waypoint.y - SWIMMER.y), 1.0);
  }
}

// The bank at X + 3 is one high, and the answer is the neighbouring column X + 1 rather than a
// waypoint several columns ahead, as an atlas route would give.
TEST(WaterFinders, ShoreSearchWithoutAtlasRoutes) {
  // A shore only the live map knows: the atlas was built before the bank.
  SimpleVoxelWorld world = sea_world();
  std::vector<VoxelChange> cells;
  raise_bank(cells, X + 3, Y, 238);
  world.apply(WorldDelta{1, 1, cells});
  const std::optional<RouteStep> step = world.water_step(SWIMMER);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->affordance, MA::WALK);
  EXPECT_EQ(step->waypoint, standing(X + 1, Y, WATER_SUPPORT_Z));

  std::vector<VoxelChange> wall;
  raise_bank(wall, X + 1, Y, 237);
  SimpleVoxelWorld beside = sea_world();
  beside.apply(WorldDelta{1, 1, wall});
  EXPECT_FALSE(beside.water_step(SWIMMER)) << "the nearest shore is two high and right beside the swimmer";

  EXPECT_FALSE(sea_world().water_step(SWIMMER)) << "no shore within the bounded search";
}

// The limit is strict: a body at 236.0 is refused and one at 235.99 is accepted. The cell offered
// is 238 in the body's own column, directly above the water support at 239. Positions off the map
// or not a number must give no cell.
TEST(WaterFinders, JumpBuildCellOnlyWhileRisen) {
  const SimpleVoxelWorld world = sea_world();
  EXPECT_FALSE(world.jump_build_cell(SWIMMER));
  EXPECT_FALSE(world.jump_build_cell({X + 0.5, Y + 0.5, 236.0}));
  EXPECT_EQ(world.jump_build_cell({X + 0.5, Y + 0.5, 235.99}), (VoxelCoordinate{X, Y, 238}));
  std::vector<VoxelChange> cells;
  raise_bank(cells, X, Y, 238);
  EXPECT_FALSE(sea_world(cells).jump_build_cell({X + 0.5, Y + 0.5, 235.5})) << "the cell is already there";
  EXPECT_FALSE(world.jump_build_cell({-3.0, Y + 0.5, 235.5}));
  EXPECT_FALSE(world.jump_build_cell({X + 0.5, Y + 0.5, std::nan("")}));
}

// The bank's top is 235 and the way in is at 238, so cells 235 to 237 have to go. A column swing
// at 236 takes all three at once, and three swings break a block, giving 3 in all. A single-cell
// tool needs three swings for each of three blocks, hence 9, and starts at 237.
TEST(WaterFinders, BankBreachTargetsTheFootprintThatClearsMost) {
  std::vector<VoxelChange> cells;
  raise_bank(cells, X - 1, Y, 235);
  const SimpleVoxelWorld world = sea_world(cells);
  const DigProfile spade{2, 0, 2.0, DIG_COLUMN, 0.2};
  ASSERT_EQ(spade.swings_for_health(NAV_MAP_BLOCK_HEALTH), 3);
  const std::optional<RouteStep> step = world.water_bank_breach(SWIMMER, spade);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->affordance, MA::BREACH);
  EXPECT_EQ(step->waypoint, (Vector3{X - 0.5, Y + 0.5, 238 - 2.25}));
  ASSERT_TRUE(step->breach);
  const BreachPlan& plan = *step->breach;
  EXPECT_EQ(plan.source, water(X, Y));
  EXPECT_EQ(plan.destination, (NavNode{X - 1, Y, 238}));
  EXPECT_EQ(plan.target_cell, (VoxelCoordinate{X - 1, Y, 236})) << "237's swing would break the floor";
  EXPECT_EQ(plan.blocking_cells,
            (std::vector<VoxelCoordinate>{{X - 1, Y, 235}, {X - 1, Y, 236}, {X - 1, Y, 237}}));
  EXPECT_EQ(plan.tool_id, 2);
  EXPECT_DOUBLE_EQ(plan.fire_interval, 0.2);
  EXPECT_EQ(plan.estimated_swings, 3) << "ceil(3 / 3) times the toughest blocker";

  const DigProfile single{2, 0, 2.0, DIG_SINGLE, 0.01};
  const std::optional<RouteStep> one_by_one = world.water_bank_breach(SWIMMER, single);
  ASSERT_TRUE(one_by_one && one_by_one->breach);
  EXPECT_EQ(one_by_one->breach->target_cell, (VoxelCoordinate{X - 1, Y, 237}));
  EXPECT_EQ(one_by_one->breach->estimated_swings, 9);
  // The profile's interval of 0.01 is raised to 0.05, so a plan never carries the faster rate.
  EXPECT_DOUBLE_EQ(one_by_one->breach->fire_interval, 0.05);

  EXPECT_FALSE(world.water_bank_breach(SWIMMER, DigProfile{2, 0, 0.0, DIG_COLUMN, 0.2}))
      << "a tool that does not dig";
  // The excluded edge ends at 238, the floor the breach would open, not at the bank's present top
  // of 235.
  const NavEdgeSet floor_failed{{water(X, Y), {X - 1, Y, 238}}};
  EXPECT_FALSE(world.water_bank_breach(SWIMMER, spade, std::nullopt, floor_failed));
}

// Radius 0 must behave like 1, and 9 like 4. The banks sit at distances chosen to show both
// limits: X + 2 is reached from X + 1, X + 5 needs a radius of four, and X + 7 stays out of reach
// even when nine is asked for.
TEST(WaterFinders, ShoreEdgesClampTheirRadius) {
  std::vector<VoxelChange> cells;
  raise_bank(cells, X + 2, Y, 236);
  raise_bank(cells, X + 5, Y, 236);
  raise_bank(cells, X + 7, Y, 236);
  const SimpleVoxelWorld world = sea_world(cells);
  // Counts the edges into one bank and checks every edge on the way. The checks are EXPECT rather
  // than ASSERT because a fatal assertion cannot be used in a function that returns a value.
  const auto reaches = [](const NavEdgeSet& edges, int bank_x) {
    int count = 0;
    for (const auto& [from, to] : edges) {
      EXPECT_EQ(from.z, WATER_SUPPORT_Z);
      EXPECT_EQ(to.y, Y) << "every edge ends in one of the banks";
      EXPECT_TRUE(to.x == X + 2 || to.x == X + 5 || to.x == X + 7);
      if (to.x == bank_x) ++count;
    }
    return count;
  };
  for (int radius : {0, 1}) {
    const NavEdgeSet edges = world.water_shore_edges(SWIMMER, radius);
    EXPECT_EQ(reaches(edges, X + 2), 3) << "from (X+1, Y): the bank's floor, 238 and 239";
    EXPECT_TRUE(edges.contains({water(X + 1, Y), {X + 2, Y, 236}}));
    EXPECT_TRUE(edges.contains({water(X + 1, Y), {X + 2, Y, 238}}));
    EXPECT_TRUE(edges.contains({water(X + 1, Y), {X + 2, Y, 239}}));
    EXPECT_EQ(reaches(edges, X + 5), 0);
  }
  for (int radius : {4, 9}) {
    const NavEdgeSet edges = world.water_shore_edges(SWIMMER, radius);
    EXPECT_EQ(reaches(edges, X + 2), 4 * 3) << "from all four sides";
    EXPECT_EQ(reaches(edges, X + 5), 3) << "only (X+4, Y) lies within four columns";
    EXPECT_EQ(reaches(edges, X + 7), 0);
  }
}

TEST(WaterFinders, RoamPrefersLongRaysThenTheHeading) {
  std::vector<VoxelChange> cells;
  raise_bank(cells, X + 2, Y, 238);
  const SimpleVoxelWorld world = sea_world(cells);
  // Ahead there is a single water column, 251, before the bank at 252, while the ray along +y runs
  // the full four columns.
  const std::optional<RouteStep> across = world.water_roam_step(SWIMMER, {1, 0, 0});
  ASSERT_TRUE(across);
  EXPECT_EQ(across->affordance, MA::SWIM);
  EXPECT_EQ(across->waypoint, standing(X, Y + 4, WATER_SUPPORT_Z))
      << "a long ray across beats one column ahead";
  EXPECT_EQ(across->entry_edge, (NavEdge{water(X, Y), water(X, Y + 1)}));

  const SimpleVoxelWorld open = sea_world();
  const std::optional<RouteStep> ahead = open.water_roam_step(SWIMMER, {0, -1, 0});
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->waypoint, standing(X, Y - 4, WATER_SUPPORT_Z));

  // With the first edge of all four directions excluded, the finder still answers, along the
  // heading. Exclusions steer the choice here but do not leave the swimmer without a step.
  NavEdgeSet all_first;
  for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
    all_first.insert({water(X, Y), water(X + dx, Y + dy)});
  const std::optional<RouteStep> retried = open.water_roam_step(SWIMMER, {1, 0, 0}, all_first);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->waypoint, standing(X + 4, Y, WATER_SUPPORT_Z));
}

// The builder stands on dry field at (BX, BY), and the tests dig pits around that column. The
// lines found are compared as pairs of first and last cell.
class BridgeLines : public ::testing::Test {
 protected:
  static constexpr int BX = FIELD_ORIGIN + 20;
  static constexpr int BY = FIELD_ORIGIN + 20;
  const Vector3 builder{BX + 0.5, BY + 0.5, FIELD_TOP - 2.25};

  // Digs the pits from BX + 1 to BX + length, so ground resumes at length + 1. The optional wall
  // fills the two cells above ground level at BX + 2, where a body would have to pass.
  static SimpleVoxelWorld with_gap(int length, bool wall_at_two) {
    std::vector<VoxelChange> cells;
    for (int i = 1; i <= length; ++i) test::dig_pit(cells, BX + i, BY);
    if (wall_at_two)
      for (int z : {FIELD_TOP - 1, FIELD_TOP - 2}) cells.push_back({BX + 2, BY, z, true});
    SimpleVoxelWorld world;
    world.load(test::field_snapshot(cells));
    return world;
  }
  // Bridge cells lie at FIELD_TOP itself, flush with the surface the builder stands on.
  static VoxelCoordinate cell(int x, int y) { return {x, y, FIELD_TOP}; }
};

// The third argument caps the number of cells and the fourth demands ground within that many
// columns. With a gap of four, ground is five ahead: a demand of 3 fails and 5 gives cells 1 to 4.
// Without a demand, a cap of 2 simply yields the first two cells.
TEST_F(BridgeLines, LandingRequirement) {
  const SimpleVoxelWorld far_ground = with_gap(4, false);  // ground again 5 ahead
  EXPECT_FALSE(far_ground.water_bridge_line(builder, {1, 0, 0}, 6, 3));
  EXPECT_EQ(far_ground.water_bridge_line(builder, {1, 0, 0}, 6, 5),
            std::pair(cell(BX + 1, BY), cell(BX + 4, BY)));
  EXPECT_EQ(far_ground.water_bridge_line(builder, {1, 0, 0}, 2),
            std::pair(cell(BX + 1, BY), cell(BX + 2, BY)));

  const SimpleVoxelWorld walled = with_gap(6, true);
  EXPECT_FALSE(walled.water_bridge_line(builder, {1, 0, 0}, 6, 3));
  EXPECT_EQ(walled.water_bridge_line(builder, {1, 0, 0}), std::pair(cell(BX + 1, BY), cell(BX + 1, BY)))
      << "the cells up to the wall";

  EXPECT_FALSE(far_ground.water_bridge_line(builder, {0, 0, 1})) << "no planar direction";
  EXPECT_FALSE(far_ground.water_bridge_line({BX + 0.5, BY + 0.5, 150.0}, {1, 0, 0})) << "nothing underfoot";
}

// Equal components, as in (1, 1) and (-1, 1), go to the x axis with its sign kept, while (0.5, -1)
// goes to -y. The cap of one cell makes first and last coincide.
TEST_F(BridgeLines, AxisFollowsTheLargerComponent) {
  std::vector<VoxelChange> cells;
  for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, -1}}) test::dig_pit(cells, BX + dx, BY + dy);
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(cells));
  struct Case {
    Vector3 direction;
    VoxelCoordinate first;
  };
  for (const Case& c : {Case{{1, 1, 0}, cell(BX + 1, BY)}, Case{{-1, 1, 0}, cell(BX - 1, BY)},
                        Case{{0.5, -1, 0}, cell(BX, BY - 1)}}) {
    const auto line = world.water_bridge_line(builder, c.direction, 1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->first, c.first);
    EXPECT_EQ(line->second, c.first);
  }
}

TEST_F(BridgeLines, ShoulderLineOnTheLeaningSide) {
  // A one-cell walkway along +x from the builder over a pit two columns wide
  // on each side; on the +y side two shoulder cells already exist at +0 and
  // +1, and +4 is obstructed above.
  std::vector<VoxelChange> cells;
  for (int i = 0; i <= 8; ++i)
    for (int side : {-2, -1, 1, 2}) test::dig_pit(cells, BX + i, BY + side);
  // Listed after the pits, because these cells refill columns that the loop above has dug out.
  for (int i : {0, 1}) cells.push_back({BX + i, BY + 1, FIELD_TOP, true});
  cells.push_back({BX + 4, BY + 1, FIELD_TOP - 2, true});
  for (int i = 7; i <= 8; ++i) test::dig_pit(cells, BX + i, BY);  // the walkway ends after +6
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(cells));

  // The side comes from where the body stands within its column: 0.7 is past the middle and
  // selects +y, 0.3 selects -y. On +y the line skips the existing cells at +0 and +1 and stops
  // before the obstruction at +4, leaving +2 to +3.
  const Vector3 leaning_plus{BX + 0.5, BY + 0.7, FIELD_TOP - 2.25};
  EXPECT_EQ(world.narrow_bridge_shoulder_line(leaning_plus, {1, 0, 0}),
            std::pair(cell(BX + 2, BY + 1), cell(BX + 3, BY + 1)));
  const Vector3 leaning_minus{BX + 0.5, BY + 0.3, FIELD_TOP - 2.25};
  // Nothing is built on this side, so the line starts beside the builder, and the default length
  // gives six cells, +0 to +5.
  EXPECT_EQ(world.narrow_bridge_shoulder_line(leaning_minus, {1, 0, 0}),
            std::pair(cell(BX, BY - 1), cell(BX + 5, BY - 1)));
  // Eight cells would reach +7, but the walkway's last column is +6, so seven cells result.
  EXPECT_EQ(world.narrow_bridge_shoulder_line(leaning_minus, {1, 0, 0}, 20),
            std::pair(cell(BX, BY - 1), cell(BX + 6, BY - 1)))
      << "at most eight cells, and the walkway's end stops the run first";
}

}  // namespace
}  // namespace tf::bots
