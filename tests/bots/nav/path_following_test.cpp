/*
 * Checks the helpers that turn a planned route into steering: how far a run can be followed, where
 * to line up before a jump, which waypoint to aim or look at, and what ground lies below. Routes
 * are built by hand or laid over an edited flat field, so every expected index or height follows
 * from plain coordinates. The z axis points down, so a larger z means lower ground. Some helpers
 * are also called with worlds that lack certain queries, which must still compile and give a
 * cautious answer.
 */
#include "bots/nav/path_following.h"

#include <gtest/gtest.h>

#include <vector>

#include "world_fixtures.h"

namespace tf::bots {
namespace {

using MA = MovementAffordance;
using test::FIELD_ORIGIN;
using test::FIELD_TOP;

constexpr int CX = FIELD_ORIGIN + 20;
constexpr int CY = FIELD_ORIGIN + 20;
constexpr double STAND = FIELD_TOP - 2.25;

RouteStep step_at(double x, double y, double z, MA affordance = MA::WALK) {
  RouteStep step;
  step.waypoint = {x, y, z};
  step.affordance = affordance;
  return step;
}

// Fills entry_edge as well as the waypoint, because edge_axis and takeoff_alignment take the
// direction from the edge; a step made by step_at alone has no axis.
RouteStep edge_step(NavNode from, NavNode to, MA affordance = MA::JUMP) {
  RouteStep step = step_at(to.x + 0.5, to.y + 0.5, to.z - 2.25, affordance);
  step.entry_edge = NavEdge{from, to};
  return step;
}

TEST(PathFollowing, RunEnd) {
  // Drops: 4.0 over a stride of 1 stays in the run, 4.5 ends it.
  const std::vector<RouteStep> drops = {step_at(0.5, 0.5, 100), step_at(1.5, 0.5, 104, MA::DROP),
                                        step_at(2.5, 0.5, 108.5, MA::DROP)};
  EXPECT_EQ(path::run_end(drops, 0), 1U);
  // Climbs: 1 over 1, and a compacted 3 over 3.
  const std::vector<RouteStep> climbs = {step_at(0.5, 0.5, 100), step_at(1.5, 0.5, 99), step_at(4.5, 0.5, 96),
                                         step_at(5.5, 0.5, 94)};
  // The last climb rises 2 over a stride of 1 (96 to 94), which is too steep, so the run ends at
  // index 2.
  EXPECT_EQ(path::run_end(climbs, 0), 2U);
  std::vector<RouteStep> flat;
  for (int i = 0; i < 30; ++i) flat.push_back(step_at(i + 0.5, 0.5, 100));
  // Thirty level steps exist, yet a run from 2 stops at 18: it reaches at most 16 steps past its
  // start.
  EXPECT_EQ(path::run_end(flat, 2), 18U);
  flat[5].affordance = MA::JUMP;
  // A run starting on a jump ends right there, one starting earlier stops at 4, just before the
  // jump, and a start beyond the route comes back unchanged.
  EXPECT_EQ(path::run_end(flat, 5), 5U);
  EXPECT_EQ(path::run_end(flat, 0), 4U);
  EXPECT_EQ(path::run_end(flat, 40), 40U);
}

TEST(PathFollowing, EdgeAxisAndTakeoffAlignment) {
  const NavNode source{10, 20, 100};
  const RouteStep jump = edge_step(source, {12, 20, 100});
  ASSERT_EQ(path::edge_axis(jump), (Vector3{1, 0, 0}));
  EXPECT_FALSE(path::edge_axis(edge_step(source, {11, 21, 100})));
  EXPECT_FALSE(path::edge_axis(edge_step(source, {10, 20, 98})));
  EXPECT_FALSE(path::edge_axis(step_at(1, 1, 1)));

  const double cx = 10.5;
  const double cy = 20.5;
  // Here along is the offset from the source column's centre in the jump direction and lateral the
  // offset across it. The aim drops the lateral part and caps along at 0.1, so (0.3, 1.0) aims 0.1
  // ahead on the centre line. Being 0.3 off the line needs no aligning, while 0.5 ahead or 2.6
  // aside gives no aim.
  const struct {
    double along, lateral;
    std::optional<double> aim_along;
  } cases[] = {
      {0.0, 0.3, std::nullopt}, {-0.4, 1.0, -0.4}, {0.3, 1.0, 0.1},
      {0.5, 1.0, std::nullopt}, {0.0, 2.6, std::nullopt}, {-0.4, -1.0, -0.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "along " << c.along << " lateral " << c.lateral);
    const auto aim = path::takeoff_alignment(jump, {cx + c.along, cy + c.lateral, 97.5});
    if (!c.aim_along) {
      EXPECT_FALSE(aim);
      continue;
    }
    ASSERT_TRUE(aim);
    EXPECT_NEAR(aim->x, cx + *c.aim_along, 1e-12);
    EXPECT_NEAR(aim->y, cy, 1e-12);
    EXPECT_DOUBLE_EQ(aim->z, 97.5);
  }
}

TEST(PathFollowing, StraightLinesAndTheGroundProbe) {
  // A pit six deep right beside the line (column CY + 1 from CX + 2 to CX + 6).
  std::vector<VoxelChange> cells;
  for (int x = CX + 2; x <= CX + 6; ++x)
    for (int z = FIELD_TOP; z < FIELD_TOP + 6; ++z) cells.push_back(test::air_cell(x, CY + 1, z));
  test::set_ground(cells, CX + 1, CY + 5, FIELD_TOP - 1);  // a step up
  test::set_ground(cells, CX + 2, CY + 5, FIELD_TOP - 2);  // two more: too high
  for (int z = FIELD_TOP; z < FIELD_TOP + 4; ++z) cells.push_back(test::air_cell(CX + 1, CY + 8, z));
  for (int z = FIELD_TOP; z < FIELD_TOP + 5; ++z) cells.push_back(test::air_cell(CX + 2, CY + 8, z));
  SimpleVoxelWorld world;
  world.load(test::field_snapshot(cells));

  // The line runs 0.3 from the pit's edge (y = CY + 1).
  const Vector3 from{CX + 0.5, CY + 0.7, STAND};
  const Vector3 to{CX + 7.5, CY + 0.7, STAND};
  // A margin of 0.25 reaches y = CY + 0.95, short of the pit; 0.42 reaches CY + 1.12 and hangs
  // over a six-deep drop.
  EXPECT_TRUE(path::straight_walkable(world, from, to, 0.25));
  EXPECT_FALSE(path::straight_walkable(world, from, to, 0.42));

  EXPECT_EQ(path::ground(world, CX + 1.5, CY + 5.5, STAND), STAND - 1);
  EXPECT_FALSE(path::ground(world, CX + 2.5, CY + 5.5, STAND));  // up two
  // Seen from one level higher, the same column is a single step up and is accepted.
  EXPECT_EQ(path::ground(world, CX + 2.5, CY + 5.5, STAND - 1), STAND - 2);
  // A landing four down is accepted, the one five down in the next column is not.
  EXPECT_EQ(path::ground(world, CX + 1.5, CY + 8.5, STAND), STAND + 4);
  EXPECT_FALSE(path::ground(world, CX + 2.5, CY + 8.5, STAND));
  EXPECT_FALSE(path::ground(world, FIELD_ORIGIN - 4.5, CY, 236.75));  // water is no landing
  EXPECT_FALSE(path::ground(world, std::nan(""), CY, STAND));

  RouteStep drop = step_at(CX + 1.5, CY + 8.5, STAND + 4, MA::DROP);
  EXPECT_TRUE(path::runs_off(world, drop, {CX + 1.5, CY + 7.5, STAND}));
  // The geometry stays the same, so the affordance alone changes the answer.
  drop.affordance = MA::WALK;
  EXPECT_FALSE(path::runs_off(world, drop, {CX + 1.5, CY + 7.5, STAND}));
}

// A world that only knows surfaces: every drop is refused.
struct SurfaceOnlyWorld {
  // Not owned: the wrapped world has to outlive this adapter.
  const SimpleVoxelWorld* inner;
  std::optional<NavNode> surface(double x, double y, double z, SurfaceQuery q) const {
    return inner->surface(x, y, z, q);
  }
};
struct NoWorld {};

TEST(PathFollowing, LookaheadAndWorldsWithoutQueries) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot());
  std::vector<RouteStep> route;
  for (int i = 1; i <= 20; ++i) route.push_back(step_at(CX + i + 0.5, CY + 0.5, STAND));
  const Vector3 body{CX + 0.5, CY + 0.5, STAND};
  // Index 11 lies at CX + 12.5, exactly 12.0 from the body, and is still accepted.
  EXPECT_EQ(path::lookahead(world, route, 0, body), 11U);  // 16 lies beyond 12.0
  // The kept waypoint holds while 6.5 or more away, and is dropped once closer.
  EXPECT_EQ(path::lookahead(world, route, 0, body, route[7].waypoint), 7U);
  // From here index 7 is only 5.0 away, so it is given up and a fresh choice is made.
  EXPECT_EQ(path::lookahead(world, route, 0, {CX + 3.5, CY + 0.5, STAND}, route[7].waypoint), 11U);
  EXPECT_EQ(path::held_index(route, 0, route[7].waypoint), 7U);
  // A waypoint that is not on the route falls back to the given index.
  EXPECT_EQ(path::held_index(route, 0, Vector3{1, 2, 3}), 0U);

  // Without any query nothing ahead can be checked, so the current step is kept and no drop is
  // reported.
  EXPECT_EQ(path::lookahead(NoWorld{}, route, 0, body), 0U);
  EXPECT_FALSE(path::runs_off(NoWorld{}, route[0], body));
  const SurfaceOnlyWorld surface_only{&world};
  EXPECT_EQ(path::ground(surface_only, CX + 1.5, CY + 0.5, STAND), STAND);
  EXPECT_FALSE(path::ground(surface_only, FIELD_ORIGIN - 4.5, CY, STAND));
}

TEST(PathFollowing, PassedGazeAndRemaining) {
  const Vector3 body{10.0, 10.0, 50.0};
  // The first waypoint lies 0.5 beside the body, slightly ahead.
  const std::vector<RouteStep> route = {step_at(10.1, 10.5, 50), step_at(13.0, 10.0, 50), step_at(16.0, 10.0, 50),
                                        step_at(21.0, 10.0, 50), step_at(25.0, 10.0, 50)};
  // The first waypoint is only 0.1 ahead and counts as passed; a limit of 0 in the next check
  // keeps the index where it is.
  EXPECT_EQ(path::passed_index(route, 0, 3, body), 1U);
  EXPECT_EQ(path::passed_index(route, 0, 0, body), 0U);
  const auto gaze = path::gaze_waypoint(route, 0, body);
  ASSERT_TRUE(gaze);
  // The waypoints lie about 0.5, 3, 6, 11 and 15 away; the gaze skips the near ones and settles on
  // the one at 11.
  EXPECT_EQ(*gaze, route[3].waypoint);
  const std::vector<RouteStep> near = {step_at(11.0, 10.0, 50), step_at(12.5, 10.0, 50)};
  EXPECT_FALSE(path::gaze_waypoint(near, 0, body));
  EXPECT_FALSE(path::gaze_waypoint(route, 5, body));
  // The body is 1.0 from the first waypoint and the second is 1.5 further, 2.5 in all; an index
  // past the end leaves nothing.
  EXPECT_DOUBLE_EQ(path::remaining_distance(near, 0, body), 2.5);
  EXPECT_DOUBLE_EQ(path::remaining_distance(near, 2, body), 0.0);
}

}  // namespace
}  // namespace tf::bots
