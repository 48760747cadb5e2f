/*
 * Runs the route search on small worlds carved into the flat field and compares costs, affordances
 * and waypoints with values worked out by hand. Some tests read single edges through route_edges,
 * others call plan, which searches over those edges and joins straight runs into single steps.
 * With a digging tool, plan may also break through blocks, but by default it does so only after a
 * walking search has failed. In a rationed world a plan needs a bot between begin_planning and
 * end_planning, otherwise it comes back deferred. Depth grows with z, so FIELD_TOP - 1 is one step
 * up.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bots/nav/simple_navigation.h"
#include "terrain/dig_profiles.h"
#include "world_fixtures.h"

namespace tf::bots {
namespace {

using MA = MovementAffordance;
using test::FIELD_ORIGIN;
using test::FIELD_TOP;

constexpr int CX = FIELD_ORIGIN + 20;
constexpr int CY = FIELD_ORIGIN + 20;
constexpr int EDGE_X = FIELD_ORIGIN + test::FIELD_EDGE - 1;  // the last field column
const NavNode HOME{CX, CY, FIELD_TOP};

// Builds a loaded world with the given edits. Without a budget the searches are unrationed;
// passing one makes each plan depend on a bot's turn.
SimpleVoxelWorld route_world(std::vector<VoxelChange> cells = {}, std::optional<PlanningBudget> budget = {}) {
  SimpleVoxelWorld world(std::move(budget));
  world.load(test::field_snapshot(std::move(cells)));
  return world;
}

// Options for a bot on foot. Jumping is included unless an explicit empty set is passed, and water
// and digging stay out until a test adds them.
RouteOptions walking(AffordanceSet abilities = {MA::JUMP}) {
  RouteOptions options;
  options.abilities = abilities;
  return options;
}

// A column pattern digger: one swing per map voxel, 0.1 s a swing.
DigProfile spade() {
  DigProfile p;
  p.tool_id = 2;
  // As much as the default health of a block, so an ordinary voxel breaks in one swing.
  p.block_damage = 5.0;
  p.pattern = DIG_COLUMN;
  p.fire_interval = 0.1;
  return p;
}

// A wall column: ground from z 190, ten voxels above the field.
void wall(std::vector<VoxelChange>& cells, int x, int y) { test::set_ground(cells, x, y, FIELD_TOP - 10); }

// Matches on the column alone and returns the first edge found, so the caller has to check the
// destination's height where that matters.
std::optional<RouteEdge> edge_to(const SimpleVoxelWorld& world, const NavNode& from, int x, int y,
                                 const RouteOptions& options) {
  for (const RouteEdge& e : world.route_edges(from, options))
    if (e.destination.x == x && e.destination.y == y) return e;
  return std::nullopt;
}

TEST(RouteSearch, FlatFieldRuns) {
  SimpleVoxelWorld world = route_world();
  const RoutePlan east = world.plan(HOME.position(), NavNode{CX + 10, CY, FIELD_TOP}.position(), walking());
  // Ten equal walking steps are joined into one that leads straight to the end of the run.
  ASSERT_EQ(east.steps.size(), 1U);
  EXPECT_EQ(east.steps[0].waypoint, (NavNode{CX + 10, CY, FIELD_TOP}.position()));
  EXPECT_EQ(east.steps[0].affordance, MA::WALK);
  EXPECT_TRUE(east.reached_segment_goal);
  EXPECT_FALSE(east.deferred);

  // A goal 100 away: the target is clamped to 64 columns, reached but not the goal.
  const RoutePlan far = world.plan(HOME.position(), NavNode{CX + 100, CY, FIELD_TOP}.position(), walking());
  ASSERT_FALSE(far.steps.empty());
  EXPECT_EQ(far.steps.back().waypoint, (NavNode{CX + 64, CY, FIELD_TOP}.position()));
  EXPECT_FALSE(far.reached_segment_goal);

  // Already in the target column: nothing to do.
  const RoutePlan here = world.plan(HOME.position(), HOME.position(), walking());
  EXPECT_TRUE(here.steps.empty());
  // An empty plan does not report the goal as reached, even when the body already stands there, so
  // callers must tell this case apart themselves.
  EXPECT_FALSE(here.reached_segment_goal);
  // The start node itself is looked at, which accounts for the single expansion.
  EXPECT_EQ(here.expansions, 1);
}

TEST(RouteSearch, TurnKeepsTheCornerAndTheStepAfterIt) {
  // An L-shaped corridor: five east, then three north (+y).
  std::vector<VoxelChange> cells;
  // The walls also close both ends of the corridor and are ten voxels high, too high to jump,
  // which leaves a single way through.
  for (int x = CX - 1; x <= CX + 6; ++x) wall(cells, x, CY - 1);
  for (int x = CX - 1; x <= CX + 4; ++x) wall(cells, x, CY + 1);
  wall(cells, CX - 1, CY);
  for (int y = CY; y <= CY + 4; ++y) wall(cells, CX + 6, y);
  for (int y = CY + 2; y <= CY + 4; ++y) wall(cells, CX + 4, y);
  wall(cells, CX + 5, CY + 4);
  SimpleVoxelWorld world = route_world(cells);
  const RoutePlan plan = world.plan(HOME.position(), NavNode{CX + 5, CY + 3, FIELD_TOP}.position(), walking());
  ASSERT_TRUE(plan.reached_segment_goal);
  ASSERT_EQ(plan.steps.size(), 3U);
  // The corner moves in x along the corridor's north wall: shifted away from it.
  EXPECT_EQ(plan.steps[0].waypoint, (Vector3{CX + 5.5, CY + 0.68, FIELD_TOP - 2.25}));
  // The first step after the turn is kept on its own; only the remaining two columns are joined,
  // which gives three steps in total.
  EXPECT_EQ(plan.steps[1].waypoint, (NavNode{CX + 5, CY + 1, FIELD_TOP}.position()));
  EXPECT_EQ(plan.steps[2].waypoint, (NavNode{CX + 5, CY + 3, FIELD_TOP}.position()));
}

TEST(RouteSearch, EdgeCostsOneFixturePerRow) {
  const RouteOptions jump = walking();
  const RouteOptions no_jump = walking({});
  const RouteOptions jetpack = walking({MA::JUMP, MA::JETPACK});
  // One fixture and the edge expected from it. An empty cost means that no edge may exist, and the
  // affordance is then not looked at. The options are pointers to the locals above, which outlive
  // the rows.
  struct Row {
    const char* name;
    std::vector<VoxelChange> cells;
    NavNode from;
    int to_x;
    const RouteOptions* options;
    std::optional<double> cost;
    MA affordance;
  };
  std::vector<Row> rows;
  {
    std::vector<VoxelChange> c;
    test::set_ground(c, CX + 1, CY, FIELD_TOP - 1);
    rows.push_back({"up one", c, HOME, CX + 1, &jump, 1.25, MA::WALK});
  }
  {
    std::vector<VoxelChange> c{test::air_cell(CX + 1, CY, FIELD_TOP)};
    rows.push_back({"down one", c, HOME, CX + 1, &jump, 1.25, MA::WALK});
  }
  {
    std::vector<VoxelChange> c;
    test::set_ground(c, CX + 1, CY, FIELD_TOP - 2);
    rows.push_back({"up two", c, HOME, CX + 1, &jump, 2.5, MA::JUMP});
    rows.push_back({"up two without jump", c, HOME, CX + 1, &no_jump, std::nullopt, MA::WALK});
    // The earlier rows hold their own copies of c, so adding the ceiling changes only the row that
    // follows. It leaves three free voxels above the start, enough to stand but not to rise by
    // two.
    c.push_back(test::solid_cell(CX, CY, FIELD_TOP - 4));
    rows.push_back({"up two under a ceiling", c, HOME, CX + 1, &jump, std::nullopt, MA::WALK});
  }
  {
    std::vector<VoxelChange> c;
    test::set_ground(c, CX + 1, CY, FIELD_TOP - 2);
    // Only two voxels stay free above the raised landing, so the jump has no room to arrive.
    c.push_back(test::solid_cell(CX + 1, CY, FIELD_TOP - 5));  // overhang at the landing
    rows.push_back({"up two into an overhang", c, HOME, CX + 1, &jump, std::nullopt, MA::WALK});
  }
  {
    std::vector<VoxelChange> c;
    test::dig_pit(c, CX + 1, CY);
    rows.push_back({"one-column gap", c, HOME, CX + 2, &jump, 2.6, MA::JUMP});
    // The slab hangs over the take-off column and leaves two free voxels there, which rules out
    // the jump even though the landing is open.
    c.push_back(test::solid_cell(CX, CY, FIELD_TOP - 3));
    rows.push_back({"gap under a slab", c, HOME, CX + 2, &jump, std::nullopt, MA::WALK});
  }
  {
    std::vector<VoxelChange> c;
    test::dig_pit(c, CX + 1, CY);
    test::dig_pit(c, CX + 2, CY);
    // Two missing columns are too wide for a jump; the jetpack crosses them at 5.0, nearly twice
    // the 2.6 of the one-column jump.
    rows.push_back({"jetpack over a pit", c, HOME, CX + 3, &jetpack, 5.0, MA::JETPACK});
    rows.push_back({"pit without a pack", c, HOME, CX + 3, &jump, std::nullopt, MA::WALK});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh world, so no edit from one fixture can reach the next.
    SimpleVoxelWorld world = route_world(row.cells);
    const auto edge = edge_to(world, row.from, row.to_x, CY, *row.options);
    if (!row.cost) {
      // The streamed text is evaluated only when the check fails, that is when the edge exists, so
      // reading its cost here is valid.
      EXPECT_FALSE(edge) << "unexpected edge of cost " << edge->cost;
      continue;
    }
    ASSERT_TRUE(edge);
    EXPECT_NEAR(edge->cost, *row.cost, 1e-9);
    EXPECT_EQ(edge->affordance, row.affordance);
  }
}

TEST(RouteSearch, SwimmingEdges) {
  // Ten columns outside the field, where there is only water; a single solid voxel at 238 forms a
  // bank one level above the 239 of the water nodes.
  const int wx = FIELD_ORIGIN - 10;
  SimpleVoxelWorld world = route_world({test::solid_cell(wx + 1, CY + 1, 238)});
  RouteOptions swim = walking();
  swim.allow_water = true;
  const NavNode water{wx, CY, 239};
  const auto along = edge_to(world, water, wx, CY + 1, swim);
  ASSERT_TRUE(along);
  EXPECT_EQ(along->affordance, MA::SWIM);
  EXPECT_NEAR(along->cost, 2.75, 1e-9);
  const auto bank = edge_to(world, {wx + 1, CY, 239}, wx + 1, CY + 1, swim);
  ASSERT_TRUE(bank);
  // Climbing out by one level is a jump, and at 3.1 it costs more than the 2.75 of swimming one
  // column on.
  EXPECT_EQ(bank->destination.z, 238);
  EXPECT_EQ(bank->affordance, MA::JUMP);
  EXPECT_NEAR(bank->cost, 3.1, 1e-9);

  // A bank two levels up is no jump out of the water; stepping down into the
  // water over two levels, and swimming on, still are edges.
  SimpleVoxelWorld tall = route_world({test::solid_cell(wx + 1, CY + 1, 238), test::solid_cell(wx + 1, CY + 1, 237)});
  EXPECT_FALSE(edge_to(tall, {wx + 1, CY, 239}, wx + 1, CY + 1, swim)) << "no jump onto a bank two up";
  // Going from the top at 237 to the water at 239 is two levels down, which adds 0.7 to the
  // swimming cost of 2.75.
  const auto into = edge_to(tall, {wx + 1, CY + 1, 237}, wx + 1, CY, swim);
  ASSERT_TRUE(into);
  EXPECT_EQ(into->affordance, MA::SWIM);
  EXPECT_NEAR(into->cost, 2.75 + 0.7, 1e-9);
  // The bank's top is the goal but cannot be climbed, so whatever partial route comes back must
  // not contain it.
  const RoutePlan out = tall.plan(NavNode{wx + 1, CY, 239}.position(), NavNode{wx + 1, CY + 1, 237}.position(), swim);
  for (const RouteStep& step : out.steps) EXPECT_NE(step.waypoint, (NavNode{wx + 1, CY + 1, 237}.position()));
}

TEST(RouteSearch, StepUnderALowCeilingNeedsDigging) {
  std::vector<VoxelChange> cells;
  test::set_ground(cells, CX + 1, CY, FIELD_TOP - 1);
  // Leaves two free voxels above the start: enough to stand there, but not to step up by one.
  cells.push_back(test::solid_cell(CX, CY, FIELD_TOP - 3));
  SimpleVoxelWorld world = route_world(cells);
  EXPECT_FALSE(edge_to(world, HOME, CX + 1, CY, walking()));

  RouteOptions dig = walking({MA::JUMP, MA::BREACH});
  dig.dig_profile = spade();
  const auto edge = edge_to(world, HOME, CX + 1, CY, dig);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->affordance, MA::BREACH);
  // The step up costs 1.25, breaking through adds 1.5, and one swing of 0.1 s divided by 0.25 adds
  // 0.4, which makes 3.15.
  EXPECT_NEAR(edge->cost, 1.25 + 1.5 + 0.1 / 0.25, 1e-9);
  ASSERT_TRUE(edge->breach);
  EXPECT_EQ(edge->breach->target_cell, (VoxelCoordinate{CX, CY, FIELD_TOP - 3}));
  EXPECT_EQ(edge->breach->estimated_swings, 1);

  // Digging straight through is cheaper than walking round (3.15 < 3.25).
  dig.prefer_existing_path = false;
  const RoutePlan plan = world.plan(HOME.position(), NavNode{CX + 1, CY, FIELD_TOP - 1}.position(), dig);
  ASSERT_EQ(plan.steps.size(), 1U);
  EXPECT_EQ(plan.steps[0].affordance, MA::BREACH);
  EXPECT_EQ(plan.steps[0].waypoint, (NavNode{CX + 1, CY, FIELD_TOP - 1}.position()));
  // The blocker is the ceiling over the start column and not a voxel in the column the bot moves
  // to.
  EXPECT_EQ(plan.steps[0].breach->blocking_cells, (std::vector<VoxelCoordinate>{{CX, CY, FIELD_TOP - 3}}));
  // Preferring the existing path: the walk round wins.
  dig.prefer_existing_path = true;
  const RoutePlan round = world.plan(HOME.position(), NavNode{CX + 1, CY, FIELD_TOP - 1}.position(), dig);
  ASSERT_TRUE(round.reached_segment_goal);
  for (const RouteStep& step : round.steps) EXPECT_NE(step.affordance, MA::BREACH);
}

TEST(RouteSearch, ClearanceTargetKeepsTheFloor) {
  // The upper blocker breaks in one swing. The lower one has 9.0 health, so at 5.0 damage it needs
  // two.
  SimpleVoxelWorld world = route_world({test::solid_cell(CX, CY, FIELD_TOP - 2), {CX, CY, FIELD_TOP - 1, true, 0, 9.0}});
  const VoxelCoordinate blockers[] = {{CX, CY, FIELD_TOP - 2}, {CX, CY, FIELD_TOP - 1}};
  // A single-voxel tool clears the blockers one after the other, 1 + 2 swings. An area pattern
  // strikes both at once, so the harder one decides and 2 are enough.
  const struct {
    DigPattern pattern;
    int swings;
  } cases[] = {{DIG_SINGLE, 1 + 2}, {DIG_COLUMN, 2}, {DIG_CUBE, 2}, {DIG_MACHETE, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(dig_pattern_name(c.pattern));
    DigProfile p = spade();
    p.pattern = c.pattern;
    // Aiming at the lower blocker would break the floor for every area pattern
    // (the server's swing reaches one below): the upper one is the aim.
    const ClearanceTarget aim = world.clearance_target(blockers, FIELD_TOP, p);
    ASSERT_TRUE(aim.target);
    EXPECT_EQ(*aim.target, blockers[0]);
    EXPECT_EQ(aim.swings, c.swings);
    // Confirms the reason for the expected aim: a swing at the lower blocker would also strike the
    // floor at FIELD_TOP. The single pattern is left out because it hits nothing but its target.
    if (c.pattern != DIG_SINGLE) {
      bool hits_floor = false;
      for (const Cell& cell : melee_dig_positions(Cell{CX, CY, FIELD_TOP - 1}, c.pattern))
        hits_floor = hits_floor || cell.z == FIELD_TOP;
      EXPECT_TRUE(hits_floor);
    }
  }
  DigProfile blunt = spade();
  // A tool without damage can never clear anything, so there is no target, just as with an empty
  // list of blockers.
  blunt.block_damage = 0.0;
  EXPECT_FALSE(world.clearance_target(blockers, FIELD_TOP, blunt).target);
  EXPECT_FALSE(world.clearance_target({}, FIELD_TOP, spade()).target);
}

TEST(RouteSearch, BudgetAdmissionAndDeferral) {
  SimpleVoxelWorld world = route_world({}, PlanningBudget{});
  const Vector3 goal = NavNode{CX + 5, CY, FIELD_TOP}.position();
  // No bot has begun its turn, so the rationed world defers the plan without expanding a single
  // node.
  const RoutePlan idle = world.plan(HOME.position(), goal, walking());
  EXPECT_TRUE(idle.deferred);
  EXPECT_EQ(idle.expansions, 0);

  PlanningBudget& budget = *world.planning_budget();
  // Spends the burst at 1.0, which leaves nothing for bot 9 at the same time.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(budget.try_acquire({id, 0}, 1.0));
  world.begin_planning({9, 0}, 1.0);
  RouteOptions dig = walking({MA::JUMP, MA::BREACH});
  dig.dig_profile = spade();
  const RoutePlan refused = world.plan(HOME.position(), goal, dig);
  EXPECT_TRUE(refused.deferred);
  EXPECT_TRUE(world.planning_requested());
  // A refused plan never starts a search, yet it still counts as a request made during this turn.
  EXPECT_EQ(budget.searches, 0);
  world.end_planning();

  // At 2.5 bot 9's request is 1.5 s old, beyond the one-second window, so it no longer stands
  // ahead of bot 1.
  world.begin_planning({1, 0}, 2.5);  // bot 9 stopped asking and has expired
  const RoutePlan admitted = world.plan(HOME.position(), goal, dig);
  EXPECT_TRUE(admitted.reached_segment_goal);
  EXPECT_EQ(budget.searches, 1);  // the walking search found it: no dig search
  EXPECT_GT(budget.expansions, 0);
  world.end_planning();
}

TEST(RouteSearch, UnreachableGoalSpendsTheJobAndEndsAtTheClosestNode) {
  const Vector3 goal{EDGE_X + 20.5, CY + 0.5, 236.75};  // open water
  SimpleVoxelWorld unrationed = route_world();
  const RoutePlan walk = unrationed.plan(NavNode{EDGE_X - 5, CY, FIELD_TOP}.position(), goal, walking());
  // Swimming is not allowed, so the goal cannot be reached and the search uses up its full 256
  // expansions before settling for the nearest node.
  EXPECT_EQ(walk.expansions, 256);
  EXPECT_FALSE(walk.reached_segment_goal);
  ASSERT_FALSE(walk.steps.empty());
  EXPECT_EQ(walk.steps.back().waypoint, (NavNode{EDGE_X, CY, FIELD_TOP}.position()));

  // From the shore itself nothing is closer: the walking search ends without
  // steps, so the dig search runs too, and both spend their 256.
  SimpleVoxelWorld world = route_world({}, PlanningBudget{});
  RouteOptions dig = walking({MA::JUMP, MA::BREACH});
  dig.dig_profile = spade();
  world.begin_planning({1, 0}, 1.0);
  const RoutePlan plan = world.plan(NavNode{EDGE_X, CY, FIELD_TOP}.position(), goal, dig);
  world.end_planning();
  // The plan reports the expansions of one search, while the budget adds up both: 256 + 256 = 512,
  // the whole allowance of a turn.
  EXPECT_EQ(plan.expansions, 256);
  EXPECT_TRUE(plan.steps.empty());
  // The search did run and found nothing, which callers can tell from a plan that is still waiting
  // for its turn.
  EXPECT_FALSE(plan.deferred);
  EXPECT_EQ(world.planning_budget()->searches, 2);
  EXPECT_EQ(world.planning_budget()->expansions, 512);
}

TEST(RouteSearch, BlockedEdgesAreAvoided) {
  // A causeway of three columns east of the field's edge, over open water.
  std::vector<VoxelChange> cells;
  for (int x = EDGE_X + 1; x <= EDGE_X + 3; ++x)
    for (int z = FIELD_TOP; z < 239; ++z) cells.push_back(test::solid_cell(x, CY, z));
  SimpleVoxelWorld world = route_world(cells);
  const NavNode start{EDGE_X, CY, FIELD_TOP};
  const Vector3 goal = NavNode{EDGE_X + 3, CY, FIELD_TOP}.position();
  ASSERT_TRUE(world.plan(start.position(), goal, walking()).reached_segment_goal);

  // Blocks the move from the first to the second causeway column. With water on both sides there
  // is no way round, so the plan stops at the first.
  const NavEdge blocked[] = {{{EDGE_X + 1, CY, FIELD_TOP}, {EDGE_X + 2, CY, FIELD_TOP}}};
  RouteOptions options = walking({});
  options.blocked_edges = blocked;
  const RoutePlan short_plan = world.plan(start.position(), goal, options);
  EXPECT_FALSE(short_plan.reached_segment_goal);
  ASSERT_FALSE(short_plan.steps.empty());
  EXPECT_EQ(short_plan.steps.back().waypoint, (NavNode{EDGE_X + 1, CY, FIELD_TOP}.position()));

  // On open ground the same kind of block is walked round.
  const NavEdge east[] = {{HOME, {CX + 1, CY, FIELD_TOP}}};
  options.blocked_edges = east;
  const RoutePlan round = world.plan(HOME.position(), NavNode{CX + 3, CY, FIELD_TOP}.position(), options);
  EXPECT_TRUE(round.reached_segment_goal);
  // The straight way would be a single step; leaving the line and returning to it needs turns,
  // hence more than one.
  EXPECT_GT(round.steps.size(), 1U);
}

TEST(RouteSearch, BodyInsideAWallStartsFromTheNearestSupport) {
  std::vector<VoxelChange> cells;
  wall(cells, CX, CY);
  SimpleVoxelWorld world = route_world(cells);
  // The body is at field height, but column CX is solid up to ten voxels higher, so it has no
  // support of its own. Column CX + 1 is only 0.1 away.
  const Vector3 body{CX + 0.9, CY + 0.5, FIELD_TOP - 2.25};  // mostly over the wall column
  const RoutePlan plan = world.plan(body, NavNode{CX + 1, CY, FIELD_TOP}.position(), walking());
  ASSERT_EQ(plan.steps.size(), 1U);
  EXPECT_EQ(plan.steps[0].affordance, MA::WALK);
  EXPECT_EQ(plan.steps[0].waypoint, (NavNode{CX + 1, CY, FIELD_TOP}.position()));
  // The lone step merely brings the body back onto solid ground. It is not a searched route, so
  // the goal is not reported even though the waypoint is the same.
  EXPECT_FALSE(plan.reached_segment_goal);

  // The support lies too far below the body: no recovery step.
  const Vector3 high{CX + 0.9, CY + 0.5, FIELD_TOP - 2.25 - 2.5};
  EXPECT_TRUE(world.plan(high, NavNode{CX + 1, CY, FIELD_TOP}.position(), walking()).steps.empty());
}

}  // namespace
}  // namespace tf::bots
