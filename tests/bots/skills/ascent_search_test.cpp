#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "bots/nav/simple_navigation.h"
#include "bots/nav/world_fixtures.h"
#include "bots/skills/ascent_search.h"
#include "skill_fixtures.h"

namespace tf::bots {
namespace {

using test::builder;
using test::digger;
using test::digging;
using test::GridWorld;
using test::GROUND;
using test::PIT_FLOOR;
using test::PIT_X;
using test::PIT_Y;
using test::spade;

// A clock that moves on by one second every time it is read.
class SteppingClock final : public Clock {
 public:
  double wall() const override { return monotonic(); }
  double monotonic() const override {
    ++reads;
    return now += 1.0;
  }
  mutable int reads = 0;
  mutable double now = 0.0;
};

const GridWorld& pit() {
  static const GridWorld world = test::pit_world();
  return world;
}

std::vector<StepKind> kinds_of(const AscentPlan& plan) {
  std::vector<StepKind> out;
  for (const ClimbStep& step : plan.steps) out.push_back(step.kind);
  return out;
}

AscentGoal pit_goal() {
  auto goal = AscentGoal::main_ground(pit(), PIT_FLOOR);
  EXPECT_TRUE(goal.has_value());
  return *goal;
}

std::optional<AscentPlan> climb_out(const ClimbAbilities& abilities, AscentOptions options = {}) {
  ManualClock clock;  // never runs out: each search ends by itself
  options.clock = &clock;
  return plan_ascent(pit(), PIT_FLOOR, pit_goal(), abilities, std::move(options));
}

TEST(AscentSearchPit, BlocksWithoutDiggerPillarOutOfThePit) {
  const auto plan = climb_out(builder(6));
  ASSERT_TRUE(plan);
  EXPECT_EQ(kinds_of(*plan), (std::vector<StepKind>{StepKind::PILLAR, StepKind::PILLAR, StepKind::PILLAR,
                                                    StepKind::PILLAR, StepKind::STAIR}));
  EXPECT_EQ(plan->rise(), 5);
  EXPECT_EQ(plan->blocks, 4);
  EXPECT_EQ(plan->swings, 0);
  EXPECT_DOUBLE_EQ(plan->cost, 4 * 1.25 + 0.45);
  EXPECT_DOUBLE_EQ(plan->seconds, 4 * 1.1 + 0.45);
  EXPECT_EQ(plan->steps.front().build_cells, (std::vector<VoxelCoordinate>{{PIT_X, PIT_Y, GROUND + 4}}));
  // The steps join up, from the start to the destination.
  NavNode at = PIT_FLOOR;
  for (const ClimbStep& step : plan->steps) {
    EXPECT_EQ(step.source, at);
    at = step.destination;
  }
  EXPECT_EQ(plan->destination(), at);
  EXPECT_LE(plan->expansions, ASCENT_MAX_EXPANSIONS);
  EXPECT_GT(plan->expansions, 0);
}

TEST(AscentSearchPit, ADiggerWithoutBlocksCutsAStaircase) {
  // A single-cell digger cuts every stair, up to the level of the rim.
  const auto plan = climb_out(digging(digger(DIG_SINGLE, 2.5)));
  ASSERT_TRUE(plan);
  EXPECT_EQ(kinds_of(*plan), std::vector<StepKind>(4, StepKind::STAIR));
  EXPECT_EQ(plan->rise(), 4);  // main ground is met one level below its top
  EXPECT_EQ(plan->blocks, 0);
  EXPECT_EQ(plan->swings, 10);  // 3 + 4 + 2 + 1 cells, one aim each
  EXPECT_DOUBLE_EQ(plan->cost, plan->seconds);
}

TEST(AscentSearchPit, ASpadeCutsStairsButCannotBreakOutOntoLevelGround) {
  // The last stair onto the rim would have to clear the one cell over its
  // floor, and a column swing there breaks the floor too: a spade alone has
  // no way out, and a spade with the block tool lays the last level with a
  // block it dug.
  EXPECT_FALSE(climb_out(digging(spade())));
  const auto plan = climb_out(ClimbAbilities(spade(), 0, true));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.front().kind, StepKind::STAIR);
  EXPECT_EQ(plan->steps.back().kind, StepKind::PILLAR);
  EXPECT_EQ(plan->blocks, 1);
  EXPECT_EQ(plan->rise(), 4);
}

TEST(AscentSearchPit, NeitherDiggerNorBlocksFindsNoWayOut) {
  EXPECT_FALSE(climb_out(test::nothing()));
  // Pillars forbidden, the builder has no way either.
  AscentOptions walks_only;
  walks_only.allowed_kinds = {StepKind::WALK, StepKind::STAIR, StepKind::BRIDGE};
  EXPECT_FALSE(climb_out(builder(6), walks_only));
}

TEST(AscentSearchPit, AnEmptySetOfKindsAllowsEveryKind) {
  AscentOptions every;
  every.allowed_kinds = StepKindSet{};
  const auto plan = climb_out(builder(6), every);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps.front().kind, StepKind::PILLAR);
}

TEST(AscentSearchPit, DugCellsRefillTheWallet) {
  // One block and a spade: stairs dig, and the blocks they free let the
  // path lay floors again.
  GridWorld world;
  world.column(PIT_X, PIT_Y, GROUND + 5);
  world.with_atlas();
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  options.allowed_kinds = {StepKind::PILLAR, StepKind::WALK, StepKind::STAIR};
  const auto plan = plan_ascent(world, PIT_FLOOR, *AscentGoal::main_ground(world, PIT_FLOOR),
                                digging(digger(DIG_SINGLE, 2.5, 2.0), 1), options);
  ASSERT_TRUE(plan);
  // A slow single-cell digger climbs on blocks where it can: more than the
  // one block carried at the start.
  EXPECT_GT(plan->blocks, 1);
}

TEST(AscentSearchPit, ExpansionsStopAtTheCap) {
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  options.radius = 28;
  // A point far beyond the search square: the search spends its whole cap.
  AscentSearch search(pit(), PIT_FLOOR, AscentGoal::toward({200.5, 200.5, GROUND - 12.25}),
                      digging(spade(), 10), options);
  EXPECT_EQ(search.advance(10.0), AscentStatus::failed);
  EXPECT_EQ(search.expansions(), ASCENT_MAX_EXPANSIONS);
  EXPECT_FALSE(search.plan());
  // A finished search does no more work.
  EXPECT_EQ(search.advance(), AscentStatus::failed);
  EXPECT_EQ(search.expansions(), ASCENT_MAX_EXPANSIONS);

  options.max_expansions = 40;
  AscentSearch small(pit(), PIT_FLOOR, AscentGoal::toward({200.5, 200.5, 100.0}), digging(spade(), 10),
                     options);
  EXPECT_EQ(small.advance(10.0), AscentStatus::failed);
  EXPECT_EQ(small.expansions(), 40);
}

// A wall across the way to a point: the search floods the near side before
// it finds the way round (several hundred expansions).
const GridWorld& walled() {
  static const GridWorld world = [] {
    GridWorld w;
    for (int y = 5; y <= 35; ++y) w.column(25, y, 150);
    return w;
  }();
  return world;
}
const NavNode BEFORE_WALL{20, 20, GROUND};
const Vector3 BEYOND_WALL{30.5, 20.5, GROUND - 2.25};

TEST(AscentSearchSlices, AZeroSliceStillRunsThirtyOneIterations) {
  SteppingClock clock;
  AscentOptions options;
  options.clock = &clock;
  AscentSearch search(walled(), BEFORE_WALL, AscentGoal::toward(BEYOND_WALL), test::nothing(), options);
  EXPECT_EQ(search.advance(0.0), AscentStatus::pending);
  // One read sets the deadline, the next comes at the 32nd iteration.
  EXPECT_EQ(clock.reads, 2);
  EXPECT_GE(search.expansions(), 1);
  EXPECT_LE(search.expansions(), ASCENT_CLOCK_STRIDE - 1);
  EXPECT_FALSE(search.plan());

  // Resumed slice by slice, it ends with the plan one long slice finds.
  int slices = 1;
  while (search.advance(0.0) == AscentStatus::pending) ++slices;
  EXPECT_GT(slices, 5);
  ASSERT_EQ(search.status(), AscentStatus::found);
  ManualClock still;
  options.clock = &still;
  const auto whole =
      plan_ascent(walled(), BEFORE_WALL, AscentGoal::toward(BEYOND_WALL), test::nothing(), options);
  ASSERT_TRUE(whole);
  EXPECT_EQ(search.plan()->steps, whole->steps);
  EXPECT_EQ(search.plan()->expansions, whole->expansions);
  EXPECT_LE(whole->expansions, ASCENT_MAX_EXPANSIONS);
}

TEST(AscentSearchSlices, OneShotSearchRunningOutOfTimeGivesNothing) {
  SteppingClock clock;
  AscentOptions options;
  options.clock = &clock;
  EXPECT_FALSE(
      plan_ascent(walled(), BEFORE_WALL, AscentGoal::toward(BEYOND_WALL), test::nothing(), options, 0.0));
  // A time budget that is not a number still gets the smallest slice.
  EXPECT_FALSE(plan_ascent(walled(), BEFORE_WALL, AscentGoal::toward(BEYOND_WALL), test::nothing(), options,
                           std::numeric_limits<double>::quiet_NaN()));
}

TEST(AscentSearch, AStartThatMeetsTheGoalIsNeverThePlan) {
  GridWorld world;
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  const NavNode start{30, 30, GROUND};
  AscentGoal goal = AscentGoal::toward({30.5, 30.5, GROUND - 2.25});
  ASSERT_TRUE(goal.is_goal(start));
  const auto plan = plan_ascent(world, start, goal, test::nothing(), options);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->steps.empty());
  EXPECT_NE(plan->destination(), start);
  EXPECT_TRUE(goal.is_goal(*plan->destination()));
  EXPECT_EQ(plan->rise(), 0);
}

TEST(AscentSearch, ACubeDiggersStairsGoStraightOn) {
  // Deep in solid ground with a cube digger: every stair digs, and two
  // stairs in a row never turn.
  GridWorld world;
  world.column(PIT_X, PIT_Y, GROUND + 12);
  world.with_atlas();
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  const NavNode bottom{PIT_X, PIT_Y, GROUND + 12};
  const auto plan = plan_ascent(world, bottom, *AscentGoal::main_ground(world, bottom),
                                ClimbAbilities(digger(DIG_CUBE, 5.0, 0.3), 0, true), options);
  ASSERT_TRUE(plan);
  int stair_pairs = 0;
  for (std::size_t i = 1; i < plan->steps.size(); ++i) {
    const ClimbStep& a = plan->steps[i - 1];
    const ClimbStep& b = plan->steps[i];
    if (a.kind != StepKind::STAIR || b.kind != StepKind::STAIR) continue;
    ++stair_pairs;
    EXPECT_EQ(b.destination.x - b.source.x, a.destination.x - a.source.x) << i;
    EXPECT_EQ(b.destination.y - b.source.y, a.destination.y - a.source.y) << i;
  }
  EXPECT_GE(stair_pairs, 5);
}

TEST(AscentSearch, AStairThatLaidItsFloorIsNotFollowedByAStairBack) {
  // A shaft two columns wide: a builder would zig-zag on stairs, each
  // resting on the one before, if a built stair could be followed by a
  // stair back.
  GridWorld world;
  world.column(PIT_X, PIT_Y, GROUND + 8).column(PIT_X + 1, PIT_Y, GROUND + 8);
  world.with_atlas();
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  const NavNode bottom{PIT_X, PIT_Y, GROUND + 8};
  const auto plan = plan_ascent(world, bottom, *AscentGoal::main_ground(world, bottom), builder(20), options);
  ASSERT_TRUE(plan);
  int built_stairs = 0;
  for (std::size_t i = 0; i < plan->steps.size(); ++i) {
    const ClimbStep& step = plan->steps[i];
    if (step.kind != StepKind::STAIR || step.build_cells.empty()) continue;
    ++built_stairs;
    if (i + 1 == plan->steps.size()) continue;
    const ClimbStep& next = plan->steps[i + 1];
    EXPECT_FALSE(next.kind == StepKind::STAIR && next.destination.x == step.source.x &&
                 next.destination.y == step.source.y)
        << i;
  }
  EXPECT_GT(built_stairs, 0);
  EXPECT_EQ(plan->rise(), 8);
}

TEST(AscentSearch, SwimmingCanBeForbidden) {
  // A swimmer two columns from a low bank: swims, then a step out.
  GridWorld world;
  for (int x = 0; x < 64; ++x)
    for (int y = 0; y < 64; ++y)
      if (x < 30) world.column(x, y, test::WATER);
  world.column(30, 20, 239).fill(30, 20, 238, 238, true);  // the bank one level above the sea bed
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  const NavNode swimmer{27, 20, 239};
  const AscentGoal goal = AscentGoal::toward({31.5, 20.5, GROUND - 2.25}, 1.5);
  EXPECT_FALSE(plan_ascent(world, swimmer, goal, test::nothing(), options));  // the wall at x 30 is too high
  const AscentGoal bank = AscentGoal::toward({30.5, 20.5, 238 - 2.25}, 0.5);
  const auto swim = plan_ascent(world, swimmer, bank, test::nothing(), options);
  ASSERT_TRUE(swim);
  EXPECT_EQ(kinds_of(*swim), (std::vector<StepKind>{StepKind::SWIM, StepKind::SWIM, StepKind::STAIR}));
  options.allow_swim = false;
  EXPECT_FALSE(plan_ascent(world, swimmer, bank, test::nothing(), options));
}

// ---------------------------------------------------------------- goals

TEST(AscentGoals, TowardRoundsTheTargetSupportHalfToEven) {
  const AscentGoal even = AscentGoal::toward({10.5, 10.5, 12.5 - 2.25});
  EXPECT_EQ(even.label(), "toward");
  EXPECT_TRUE(even.is_goal({10, 10, 13}));  // target support 12, one level lower still counts
  EXPECT_FALSE(even.is_goal({10, 10, 14}));
  const AscentGoal odd = AscentGoal::toward({10.5, 10.5, 11.5 - 2.25});
  EXPECT_TRUE(odd.is_goal({10, 10, 13}));
  EXPECT_FALSE(odd.is_goal({12, 10, 12}));  // 2 cells away, radius 1.5
  EXPECT_EQ(odd.estimate({14, 10, 20}), (GoalEstimate{4.0 - 1.5, 7}));
  EXPECT_EQ(odd.estimate({10, 11, 5}), (GoalEstimate{0.0, 0}));
  const AscentGoal nowhere = AscentGoal::toward({std::nan(""), 1.0, 1.0});
  EXPECT_TRUE(nowhere.unreachable());
  EXPECT_FALSE(nowhere.is_goal({1, 1, 3}));
}

TEST(AscentGoals, MainGroundIsNoneWithoutUsableMainColumns) {
  GridWorld no_atlas;
  EXPECT_FALSE(AscentGoal::main_ground(no_atlas, {10, 10, GROUND}));
  EXPECT_TRUE(std::isinf(quick_climb_estimate(no_atlas, {10, 10, GROUND}, builder(5))));

  NavigationAtlas no_main(64, 64);  // main region 0
  GridWorld unlabelled;
  unlabelled.with_atlas(no_main);
  EXPECT_FALSE(AscentGoal::main_ground(unlabelled, {10, 10, GROUND}));

  NavigationAtlas drowned(64, 64);
  drowned.main_region_id = 1;
  std::fill(drowned.regions.begin(), drowned.regions.end(), 1U);
  std::fill(drowned.primary_support.begin(), drowned.primary_support.end(), std::uint8_t{239});
  GridWorld sea;
  sea.with_atlas(drowned);
  EXPECT_FALSE(AscentGoal::main_ground(sea, {10, 10, 239}));
  // Main ground outside the square does not count either.
  EXPECT_FALSE(AscentGoal::main_ground(pit(), {200, 200, GROUND}));
}

TEST(AscentGoals, MainGroundAcceptsItsColumnsWithinOneLevel) {
  const AscentGoal goal = pit_goal();
  EXPECT_EQ(goal.label(), "main_ground");
  EXPECT_TRUE(goal.is_goal({PIT_X + 1, PIT_Y, GROUND}));
  EXPECT_TRUE(goal.is_goal({PIT_X + 1, PIT_Y, GROUND + 1}));
  EXPECT_TRUE(goal.is_goal({PIT_X + 1, PIT_Y, GROUND - 1}));
  EXPECT_FALSE(goal.is_goal({PIT_X + 1, PIT_Y, GROUND - 2}));
  EXPECT_FALSE(goal.is_goal({PIT_X + 30, PIT_Y, GROUND}));  // outside the square
  EXPECT_FALSE(goal.is_goal(PIT_FLOOR));
  EXPECT_EQ(goal.estimate(PIT_FLOOR), (GoalEstimate{1.0, 5}));
  EXPECT_EQ(goal.estimate(PIT_FLOOR), (GoalEstimate{1.0, 5}));  // from the memo
}

TEST(AscentGoals, QuickEstimatePricesLevelsByTheBodysMeans) {
  const NavNode start = PIT_FLOOR;
  EXPECT_TRUE(std::isinf(quick_climb_estimate(pit(), start, test::nothing())));
  EXPECT_TRUE(std::isinf(quick_climb_estimate(pit(), start, builder(0))));
  // Blocks only: 1.10 a level, one column away.
  EXPECT_NEAR(quick_climb_estimate(pit(), start, builder(3)), 0.36 + 5 * 1.10, 1e-9);
  // A spade: 0.45 + 2 x (0.1 + 0.12) x 2 swings a level.
  const double dig_price = 0.45 + 2 * 0.22 * 2;
  EXPECT_NEAR(quick_climb_estimate(pit(), start, digging(spade())), 0.36 + 5 * dig_price, 1e-9);
  // Many blocks and a spade: the cheaper of building (1.10 + 0.15) and digging.
  EXPECT_NEAR(quick_climb_estimate(pit(), start, digging(spade(), 8)), 0.36 + 5 * std::min(1.25, dig_price),
              1e-9);
}

TEST(AscentGoals, LevelPriceIsTheCheaperOfBuildingAndDigging) {
  EXPECT_DOUBLE_EQ(typical_level_cost(builder(1)), 0.45 + 0.25 + 0.15);
  EXPECT_NEAR(typical_level_cost(digging(spade())), 0.45 + 2 * 0.22 * 2, 1e-12);
  EXPECT_NEAR(typical_level_cost(digging(digger(DIG_SINGLE, 5.0, 0.3))), 0.45 + 4 * 0.42, 1e-12);
  EXPECT_NEAR(typical_level_cost(digging(digger(DIG_CUBE, 5.0, 0.3))), 0.45 + 0.42 + 0.5, 1e-12);
  EXPECT_NEAR(typical_level_cost(digging(digger(DIG_SINGLE, 5.0, 0.3), 4)), 0.45 + 0.25 + 1.2, 1e-12);
}

// ---------------------------------------------------------------- the collision world

TEST(AscentSearchCollisionWorld, PlansOutOfAPitInTheWorkersWorld) {
  std::vector<VoxelChange> cells;
  const int px = test::FIELD_ORIGIN + 40;
  const int py = test::FIELD_ORIGIN + 40;
  for (int z = test::FIELD_TOP; z < test::FIELD_TOP + 5; ++z) cells.push_back(test::air_cell(px, py, z));
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(cells));
  const CollisionWorldReader reader(world);
  const NavNode floor{px, py, test::FIELD_TOP + 5};
  ASSERT_TRUE(standable(reader, floor));
  EXPECT_DOUBLE_EQ(*reader.block_health(px + 1, py, test::FIELD_TOP), MAP_BLOCK_HEALTH);
  auto goal = AscentGoal::main_ground(reader, floor, 28);
  ASSERT_TRUE(goal);
  ManualClock clock;
  AscentOptions options;
  options.clock = &clock;
  options.radius = 28;
  const auto plan = plan_ascent(reader, floor, *goal, builder(6), options);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->rise(), 5);
  EXPECT_EQ(plan->blocks, 4);
}

TEST(SearchCache, ASearchKeepsTheAnswersItReadFirst) {
  GridWorld world;
  const CachedWorldReader cached(world);
  EXPECT_FALSE(cached.solid(10, 10, 150));
  world.set(10, 10, 150, true);
  EXPECT_FALSE(cached.solid(10, 10, 150));
  EXPECT_TRUE(cached.solid(10, 10, GROUND));
  EXPECT_TRUE(cached.solid(-5, 10, 10));  // outside the map
  // Many cells: the table grows and keeps every answer.
  for (int x = 0; x < 100; ++x)
    for (int z = 190; z < 210; ++z) EXPECT_EQ(cached.solid(x, 7, z), z >= GROUND);
}

}  // namespace
}  // namespace tf::bots
