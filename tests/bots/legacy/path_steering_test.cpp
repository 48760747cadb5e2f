/*
 * Checks how WorkerVoxelWorld turns a start and a goal into a steering direction, with or without
 * a native Recast navigator behind it. A call to next_path_direction builds at most one missing
 * tile per batch, asks the navigator once the corridor is complete, and otherwise answers from the
 * voxel A*. FakeNavigator stands in for the binding; it takes its answers and failures from a
 * FakeNavigatorLog that the test owns and writes its calls back there. Tests that expect new tiles
 * must therefore call begin_batch first, and those that expect a native answer need one batch per
 * corridor tile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "../nav/world_fixtures.h"
#include "bots/legacy/worker_voxel_world.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

using test::field_snapshot;
using test::FIELD_TOP;
using test::set_ground;

// JETPACK is left out, so a test that wants a jetpack edge has to ask for it by name.
const AffordanceSet STEPS{MovementAffordance::WALK, MovementAffordance::CROUCH, MovementAffordance::JUMP,
                          MovementAffordance::DROP};

// Body point of a bot standing on `support`. z grows downward, so the body lies 2.25 above the
// ground at a smaller z, and a support of FIELD_TOP - 2 is a rise of two cells.
Vector3 on_field(double x, double y, int support = FIELD_TOP) {
  return {x, y, support - 2.25};
}

// What a native binding was asked, and what it answers.
struct FakeNavigatorLog {
  bool ready = true;
  std::vector<std::pair<int, int>> built;
  std::vector<std::pair<int, int>> removed;
  std::vector<std::int64_t> forgotten;
  std::vector<NativePoint> steer_starts;
  // In native axis order, x, up, y. The default points along +x, which is also where the A* heads
  // on level ground, so a test that must tell the two apart sets another direction.
  std::vector<double> steering{1.0, 0.0, 0.0};
  bool fail_build = false;
  bool fail_steer = false;
  bool fail_reset = false;
  int last_vertex_count = 0;
  int created = 0;
};

class FakeNavigator final : public RecastNavigator {
 public:
  // Holds a reference only: the log has to be declared before the world that owns the navigator,
  // so that it outlives it.
  explicit FakeNavigator(FakeNavigatorLog& log) : log_(log) {}
  bool ready() const override { return log_.ready; }
  bool build_tile(int tile_x, int tile_y, const std::vector<float>& vertices,
                  const std::vector<int>& triangles, const std::array<float, 3>&,
                  const std::array<float, 3>&) override {
    // Throws before anything is recorded, so a refused tile shows neither in `built` nor in the
    // tile count.
    if (log_.fail_build) throw std::runtime_error("tile refused");
    log_.built.emplace_back(tile_x, tile_y);
    log_.last_vertex_count = static_cast<int>(vertices.size() / 3);
    // A quad has four vertices, 12 floats, and two triangles, 6 indices: 6 * 2 == 12.
    EXPECT_EQ(triangles.size() * 2, vertices.size() / 3 * 3);  // two triangles per four vertices
    ++tiles_;
    return true;
  }
  bool remove_tile(int tile_x, int tile_y) override {
    log_.removed.emplace_back(tile_x, tile_y);
    return true;
  }
  std::vector<double> crowd_steer(std::int64_t, const NativePoint& start, const NativePoint&,
                                  const NativePoint&, double, double, double) override {
    if (log_.fail_steer) throw std::invalid_argument("agent lost");
    log_.steer_starts.push_back(start);
    return log_.steering;
  }
  void remove_crowd_agent(std::int64_t agent_id) override {
    if (log_.fail_reset) throw std::runtime_error("no crowd");
    log_.forgotten.push_back(agent_id);
  }
  int tile_count() const override { return tiles_; }

 private:
  FakeNavigatorLog& log_;
  int tiles_ = 0;
};

// Every navigator made here writes to the same log, while its own tile count starts again at zero.
// `created` therefore counts map loads that asked for a binding.
RecastNavigatorFactory fake_factory(FakeNavigatorLog& log) {
  return [&log] {
    ++log.created;
    return std::make_unique<FakeNavigator>(log);
  };
}

TEST(PathSteeringTest, TileCorridorRoundsHalvesToEven) {
  using Tiles = std::vector<std::pair<int, int>>;
  // Four steps lead from tile (0, 0) to (4, 2), so y runs 0, 0.5, 1, 1.5, 2. Half to even gives 0,
  // 0, 1, 2, 2; rounding halves up would put the second tile at (1, 1).
  EXPECT_EQ(WorkerVoxelWorld::tile_corridor({5, 5, 0}, {4 * 32 + 5, 2 * 32 + 5, 0}),
            (Tiles{{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}}));
  EXPECT_EQ(WorkerVoxelWorld::tile_corridor({40, 40, 0}, {41, 41, 0}), (Tiles{{1, 1}}));
  // Ends off the map are clamped to the border tiles: -200 becomes tile 0, and 1e12 becomes tile
  // 15, which leaves the 15 tiles from 1 to 15. A NaN cannot be clamped and yields no corridor.
  EXPECT_EQ(WorkerVoxelWorld::tile_corridor({40, 40, 0}, {-200, 40, 0}), (Tiles{{1, 1}, {0, 1}}));
  EXPECT_EQ(WorkerVoxelWorld::tile_corridor({40, 40, 0}, {1e12, 40, 0}).size(), 15U);
  EXPECT_TRUE(WorkerVoxelWorld::tile_corridor({40, 40, 0}, {std::nan(""), 40, 0}).empty());
}

TEST(PathSteeringTest, WithoutTheBindingTheAStarSteersAlone) {
  tf::test::LogCapture log;
  WorkerVoxelWorld world;
  world.load(field_snapshot());
  world.load(field_snapshot());
  EXPECT_EQ(log.count("Native Recast extension unavailable; using fallback"), 2U);  // once per map load
  EXPECT_EQ(world.native_tile_count(), 0);

  const Vector3 direction = world.next_path_direction(on_field(200.5, 200.5), on_field(210.5, 200.5), 3);
  EXPECT_EQ(direction, (Vector3{1, 0, 0}));
  EXPECT_EQ(world.last_affordance(3), MovementAffordance::WALK);
  // A bot that was never steered reads as walking.
  EXPECT_EQ(world.last_affordance(99), MovementAffordance::WALK);
  world.reset_agent_navigation(3);  // nothing to forget natively
  EXPECT_TRUE(world.built_tiles().empty());
}

TEST(PathSteeringTest, FallbackAStarFollowsAbilitiesAndItsGoalClamp) {
  std::vector<VoxelChange> cells;
  // The ridge covers y 190 to 210, so a walker at y 200 has to go 11 rows out and 11 back to get
  // round it. That is where the bound of more than 20 points below comes from.
  for (int y = 190; y <= 210; ++y) set_ground(cells, 205, y, FIELD_TOP - 2);  // a two-cell ridge
  WorkerVoxelWorld world;
  world.load(field_snapshot(cells));

  // Over the ridge with a jump; around it on foot is no shorter than
  // the ridge is long, so a walker still heads for its end.
  const FallbackPath jump = world.a_star(on_field(204.5, 200.5), on_field(210.5, 200.5), STEPS);
  ASSERT_GE(jump.points.size(), 2U);
  EXPECT_EQ(jump.first_edge, MovementAffordance::JUMP);
  // The path begins with the start's own node, so index 1 is the first move: up onto the ridge.
  EXPECT_EQ(jump.points[1], on_field(205.5, 200.5, FIELD_TOP - 2));
  EXPECT_EQ(jump.points.back(), on_field(210.5, 200.5));
  const FallbackPath walk =
      world.a_star(on_field(204.5, 200.5), on_field(210.5, 200.5), {MovementAffordance::WALK});
  EXPECT_EQ(walk.first_edge, MovementAffordance::WALK);
  EXPECT_EQ(walk.points.back(), on_field(210.5, 200.5));
  EXPECT_GT(walk.points.size(), 20U);

  // A goal 300 columns away is searched 64 columns out.
  const FallbackPath far = world.a_star(on_field(180.5, 250.5), {480.5, 250.5, 150.0}, STEPS);
  // 180.5 + 64 = 244.5. The path ends on the ground of that column, not at the height of 150 given
  // with the goal.
  EXPECT_EQ(far.points.back(), on_field(244.5, 250.5));

  // No standing node under the start: nothing, and a remembered walk.
  EXPECT_TRUE(world.a_star({200.5, 200.5, 150.0}, on_field(210.5, 200.5), STEPS).points.empty());
  // A zero vector means there is no direction to offer; callers must not take it for a heading.
  EXPECT_EQ(world.next_path_direction({200.5, 200.5, 150.0}, on_field(210.5, 200.5), 5, {}, STEPS),
            (Vector3{}));
  EXPECT_EQ(world.last_affordance(5), MovementAffordance::WALK);
  // The same bot again: each query overwrites the affordance remembered for it.
  world.next_path_direction(on_field(204.5, 200.5), on_field(210.5, 200.5), 5, {}, STEPS);
  EXPECT_EQ(world.last_affordance(5), MovementAffordance::JUMP);
}

TEST(PathSteeringTest, CrouchAndGapEdges) {
  std::vector<VoxelChange> cells;
  // A one-cell-high gap: a block over (206, 200) leaves room for a crouch only.
  for (int z = FIELD_TOP - 15; z <= FIELD_TOP - 2; ++z) cells.push_back({206, 200, z, true});
  // Both pit columns run 50 rows either way from y 200, which keeps the way round long.
  for (int x = 220; x <= 221; ++x) {
    for (int y = 150; y <= 250; ++y) test::dig_pit(cells, x, y);
  }
  WorkerVoxelWorld world;
  world.load(field_snapshot(cells));
  const FallbackPath crouch = world.a_star(on_field(205.5, 200.5), on_field(206.5, 200.5), STEPS);
  ASSERT_EQ(crouch.points.size(), 2U);
  EXPECT_EQ(crouch.first_edge, MovementAffordance::CROUCH);
  // A two-column trench is too wide to jump; the jetpack crosses it.
  const FallbackPath jetpack = world.a_star(on_field(219.5, 200.5), on_field(224.5, 200.5),
                                            {MovementAffordance::JUMP, MovementAffordance::JETPACK});
  EXPECT_EQ(jetpack.first_edge, MovementAffordance::JETPACK);
  // From column 219 the edge passes 220 and 221 and lands on 222, the first ground beyond the
  // trench.
  EXPECT_EQ(jetpack.points[1], on_field(222.5, 200.5));
  const FallbackPath stuck = world.a_star(on_field(219.5, 200.5), on_field(224.5, 200.5), STEPS);
  // The search still returns a path when the goal is out of reach, so callers have to compare its
  // end with the goal.
  EXPECT_NE(stuck.points.back(), on_field(224.5, 200.5));
}

TEST(PathSteeringTest, TilesAreBuiltOnePerBatchAlongTheCorridor) {
  FakeNavigatorLog native;
  WorkerVoxelWorld world(fake_factory(native));
  world.load(field_snapshot());
  ASSERT_EQ(native.created, 1);
  const Vector3 start = on_field(200.5, 200.5);  // tile (6, 6)
  const Vector3 goal = on_field(230.5, 200.5);   // tile (7, 6)

  // Renews the build budget. Without a new batch, later calls find no tile to spend and stay on
  // the A*.
  world.begin_batch();
  // The first bot of the batch builds one tile and falls back to the A*; the
  // second finds the budget spent.
  EXPECT_EQ(world.next_path_direction(start, goal, 1, {}, STEPS), (Vector3{1, 0, 0}));
  EXPECT_EQ(native.built, (std::vector<std::pair<int, int>>{{6, 6}}));
  // The mesh covers 36 columns a side, four more than the 32 of a tile, with four vertices for
  // each column.
  EXPECT_EQ(native.last_vertex_count, 36 * 36 * 4);
  world.next_path_direction(start, goal, 2, {}, STEPS);
  EXPECT_EQ(native.built.size(), 1U);
  // The A* and the default native steering both say +x here, so only the empty list proves that
  // the navigator was not asked.
  EXPECT_TRUE(native.steer_starts.empty());

  // The length of 2 also shows that the answer is normalised: the expected direction has length 1.
  native.steering = {0.0, 0.0, 2.0};  // native (x, up, y): straight along +y
  world.begin_batch();
  // This call builds the second tile, (7, 6), and since the corridor is then complete it steers
  // natively in the same call.
  EXPECT_EQ(world.next_path_direction(start, goal, 1, {0.5, 0.0, 0.0}, STEPS), (Vector3{0, 1, 0}));
  EXPECT_EQ(native.built.size(), 2U);
  EXPECT_EQ(world.native_tile_count(), 2);
  ASSERT_EQ(native.steer_starts.size(), 1U);
  // Native height points up, so it is the ground's z with its sign flipped, without the 2.25 of
  // the body.
  EXPECT_EQ(native.steer_starts[0], (NativePoint{200.5, -FIELD_TOP, 200.5}));

  // An edit dirties the tiles around it; the next batch rebuilds one of them.
  world.apply({1, 1, {{210, 210, FIELD_TOP - 1, true}}});
  world.begin_batch();
  world.next_path_direction(start, goal, 1, {}, STEPS);
  EXPECT_EQ(native.built.size(), 3U);
  EXPECT_EQ(native.built.back(), (std::pair<int, int>{6, 6}));

  // A tile without floor is removed rather than built, and counts as built.
  world.begin_batch();
  // Both ends lie in tile (0, 0), where the field has no ground. Counting it as built keeps it
  // from using up the budget of later batches.
  world.next_path_direction(on_field(20.5, 20.5), on_field(25.5, 20.5), 1, {}, STEPS);
  EXPECT_EQ(native.removed, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_TRUE(world.built_tiles().contains({0, 0}));

  // A new map forgets every tile.
  world.load(field_snapshot());
  EXPECT_EQ(native.created, 2);
  EXPECT_TRUE(world.built_tiles().empty());
}

TEST(PathSteeringTest, NativeStepsAreClassifiedAndProbed) {
  std::vector<VoxelChange> cells;
  // The bot stands in column 201 between the two strips, so +x is a rise, -x a drop and +y level
  // ground.
  for (int y = 190; y <= 210; ++y) set_ground(cells, 202, y, FIELD_TOP - 2);  // two-cell rise
  for (int y = 190; y <= 210; ++y) set_ground(cells, 200, y, FIELD_TOP + 3);  // three-cell drop
  FakeNavigatorLog native;
  WorkerVoxelWorld world(fake_factory(native));
  world.load(field_snapshot(cells));
  // Tiles (6, 6) and (7, 6) need a batch each. They belong to the world, not to the bot, so bot 7
  // below finds them ready.
  for (int i = 0; i < 2; ++i) {  // both tiles of the corridors
    world.begin_batch();
    world.next_path_direction(on_field(201.5, 200.5), on_field(229.5, 200.5), 1, {}, STEPS);
  }
  native.steer_starts.clear();

  struct Case {
    const char* name;
    std::vector<double> steering;
    AffordanceSet abilities;
    MovementAffordance affordance;
    bool native_answer;
  } cases[] = {
      {"two-cell rise, jump allowed", {1, 0, 0}, STEPS, MovementAffordance::JUMP, true},
      {"two-cell rise, walking only", {1, 0, 0}, {MovementAffordance::WALK}, MovementAffordance::WALK, false},
      {"three-cell drop", {-1, 0, 0}, STEPS, MovementAffordance::DROP, true},
      {"level", {0, 0, 1}, STEPS, MovementAffordance::WALK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native.steering = c.steering;
    world.begin_batch();
    const Vector3 direction =
        world.next_path_direction(on_field(201.5, 200.5), on_field(229.5, 200.5), 7, {}, c.abilities);
    EXPECT_EQ(world.last_affordance(7), c.affordance);
    // For the walker the probe rejects +x. The A* cannot climb the ridge either, so its direction
    // differs from the native one and the comparison is false.
    EXPECT_EQ(direction == normalized_xy(c.steering[0], c.steering[2]), c.native_answer);
  }
}

TEST(PathSteeringTest, BindingFailuresFallBackAndAreLogged) {
  tf::test::LogCapture log;
  FakeNavigatorLog native;
  WorkerVoxelWorld world(fake_factory(native));
  world.load(field_snapshot());
  EXPECT_FALSE(log.contains("Native Recast extension unavailable"));

  // The failure is logged and the tile stays unbuilt, so the next batch can try it again.
  native.fail_build = true;
  world.begin_batch();
  EXPECT_EQ(world.next_path_direction(on_field(200.5, 200.5), on_field(210.5, 200.5), 1), (Vector3{1, 0, 0}));
  EXPECT_EQ(log.count("Native Recast tile build failed at (6,6)"), 1U);
  EXPECT_TRUE(world.built_tiles().empty());

  native.fail_build = false;
  native.fail_steer = true;
  // Native steering now points along +y, so a result of +x can only come from the A*. Start and
  // goal share tile (6, 6), so this batch's single build is enough to reach the failing query.
  native.steering = {0, 0, 1};
  world.begin_batch();
  EXPECT_EQ(world.next_path_direction(on_field(200.5, 200.5), on_field(210.5, 200.5), 1), (Vector3{1, 0, 0}));
  EXPECT_TRUE(log.contains("Native Recast path query failed"));

  world.reset_agent_navigation(4);
  native.fail_reset = true;
  // The exception stays inside the call: bot 5 is logged and only bot 4 appears as forgotten.
  world.reset_agent_navigation(5);
  EXPECT_EQ(native.forgotten, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(log.count("Native Recast crowd reset failed for bot 5"), 1U);

  // A binding that is not ready, or throws while starting, is not used.
  native.ready = false;
  world.load(field_snapshot());
  EXPECT_EQ(world.native_tile_count(), 0);
  WorkerVoxelWorld broken(
      []() -> std::unique_ptr<RecastNavigator> { throw std::runtime_error("no module"); });
  broken.load(field_snapshot());
  // The capture spans the whole test, so this counts the message over all the loads above.
  EXPECT_EQ(log.count("Native Recast extension unavailable; using fallback"), 1U);
}

}  // namespace
}  // namespace tf::bots
