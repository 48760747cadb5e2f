/*
 * Feeds the locomotion skill driver hand-set times and bodies, and checks when it starts,
 * continues, fails, backs off or declines a skill. A test builds a small grid world and a player
 * snapshot, then calls request, step or one of the consider functions with an explicit time, so
 * waits are measured between the times passed in and these have to move forward. Results are read
 * from the counters, the failure records and the running skill's plan. The driver remembers a
 * player between calls, so a case that must not inherit timers or a back-off takes a fresh driver.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "bots/skills/skill_driver.h"
#include "gamedata/enums.h"
#include "skill_fixtures.h"
#include "skill_sim.h"

namespace tf::bots {
namespace {

using test::GridWorld;
using test::GROUND;
using test::PIT_FLOOR;
using test::Sim;
using test::standing;

constexpr double INF = std::numeric_limits<double>::infinity();

// Player 7 with generation 1 is the pair that forget(7, 1) names later; only the life varies
// between calls. The spade and the ten default blocks let plans both dig and build.
PlayerSnapshot bot(const NavNode& node, int blocks = 10, std::int64_t life = 1) {
  PlayerSnapshot o = standing(node);
  o.player_id = 7;
  o.generation = 1;
  o.life_id = life;
  o.loadout = {SPADE_TOOL, BLOCK_TOOL};
  o.blocks = blocks;
  return o;
}

SkillRequest pillar(int levels, std::optional<Vector3> target = std::nullopt) {
  SkillRequest r;
  r.kind = "pillar_up";
  r.levels = levels;
  r.target = target;
  return r;
}

TEST(SkillRequest, FromDirective) {
  const PlayerSnapshot body = bot({10, 10, GROUND});
  // The target is the body's own position, so there is no height to gain, yet the request still
  // asks for one level.
  SkillRequest r = SkillRequest::from_directive("pillar_up", body.position, body);
  EXPECT_EQ(r.kind, "pillar_up");
  EXPECT_EQ(r.levels, 1);
  // The target is 4 blocks up, from GROUND - 2.25 to GROUND - 6.25, hence 4 levels. The direction
  // keeps just the horizontal part of the offset.
  r = SkillRequest::from_directive("dig_staircase_up", {14.5, 10.5, GROUND - 6.25}, body);
  EXPECT_EQ(r.levels, 4);
  EXPECT_EQ(*r.direction, (Vector3{4, 0, 0}));
  // The distance is 13.2 - 10.5 = 2.7, which becomes a whole length of 3.
  r = SkillRequest::from_directive("bridge", {10.5, 13.2, GROUND - 2.25}, body);
  EXPECT_EQ(r.length, 3);
  // A directive that is no skill gives a climb request and no error; is_skill_directive is what
  // tells the two apart.
  EXPECT_EQ(SkillRequest::from_directive("hold", body.position, body).kind, "climb");
  EXPECT_TRUE(is_skill_directive("dig_staircase_up"));
  EXPECT_FALSE(is_skill_directive("hold"));
}

TEST(SkillDriver, SlotsAreByLifeAndCapped) {
  GridWorld world;
  LocomotionSkillDriver driver(world);
  PlayerSnapshot body = bot({10, 10, GROUND});
  EXPECT_FALSE(driver.step(body, nullptr, 1.0));
  EXPECT_FALSE(driver.active(body));
  EXPECT_TRUE(driver.request(body, nullptr, pillar(2), 1.0));
  EXPECT_TRUE(driver.active(body));
  body.life_id = 2;  // a new life: the running skill is gone
  EXPECT_FALSE(driver.active(body));
  EXPECT_FALSE(driver.step(body, nullptr, 1.1));
  // A step without any request still takes a slot for a new player id, so 300 ids would outgrow
  // the table if the cap did not hold.
  for (int i = 0; i < 300; ++i) {
    PlayerSnapshot other = bot({10, 10, GROUND});
    other.player_id = 100 + i;
    driver.step(other, nullptr, 1.0);
  }
  EXPECT_EQ(driver.slot_count(), LocomotionSkillDriver::MAX_SLOTS);
  // A full table still accepts a request. forget then goes by player and generation alone, and the
  // skill of life 5 is dropped with them.
  EXPECT_TRUE(driver.request(bot({10, 10, GROUND}, 10, 5), nullptr, pillar(2), 2.0));
  driver.forget(7, 1);
  EXPECT_FALSE(driver.active(bot({10, 10, GROUND}, 10, 5)));
}

// Runs the same request with a body that never moves until the driver gives
// nothing; the time of that answer.
double fail_until_back_off(LocomotionSkillDriver& driver, const PlayerSnapshot& body, const SkillRequest& r,
                           double now) {
  // The body never moves, so a started step can only run into its timeout. The limit of 60 ends
  // the loop for a driver that keeps answering; the counters checked by the callers would then be
  // off.
  for (; now < 60.0; now += 0.1)
    if (!driver.request(body, nullptr, r, now)) return now;
  return now;
}

TEST(SkillDriver, FailuresRePlanThreeTimesThenBackOff) {
  GridWorld world;
  LocomotionSkillDriver driver(world);
  const PlayerSnapshot body = bot({10, 10, GROUND});
  const double quiet = fail_until_back_off(driver, body, pillar(2), 1.0);
  // One first plan and three re-plans make four starts, and each ends in its own timeout record.
  EXPECT_EQ(driver.counter("pillar_up_start"), 4);
  EXPECT_EQ(driver.counter("pillar_up_fail_step_timeout"), 4);
  EXPECT_EQ(driver.records().size(), 4U);
  EXPECT_EQ(driver.records().back().reason, "step_timeout");
  // The back-off lasts about 8 seconds from the first refusal: 7.9 is still inside it, 8.1 is past
  // it. The unchanged start counter shows that a refused request plans nothing.
  EXPECT_FALSE(driver.request(body, nullptr, pillar(2), quiet + 7.9));
  EXPECT_EQ(driver.counter("pillar_up_start"), 4);
  EXPECT_TRUE(driver.request(body, nullptr, pillar(2), quiet + 8.1));
  // A different request replaces the back-off at once.
  LocomotionSkillDriver other(world);
  const double again = fail_until_back_off(other, body, pillar(2, Vector3{10.5, 10.5, GROUND - 4.25}), 1.0);
  EXPECT_TRUE(other.request(body, nullptr, pillar(2, Vector3{10.5, 10.5, GROUND - 8.25}), again + 0.1));
}

TEST(SkillDriver, WadingTimeoutBacksOffAtOnce) {
  GridWorld world;
  LocomotionSkillDriver driver(world);
  PlayerSnapshot body = bot({10, 10, GROUND});
  // The same step_timeout is tried four times on dry ground in the test above; with this flag set,
  // the first one already leads to the back-off.
  body.wade = true;
  SkillRequest walk;
  walk.kind = "bridge";
  walk.direction = Vector3{1, 0, 0};
  walk.length = 2;  // over level ground: plain walks
  fail_until_back_off(driver, body, walk, 1.0);
  EXPECT_EQ(driver.counter("bridge_start"), 1);
  EXPECT_EQ(driver.counter("bridge_fail_step_timeout"), 1);
}

TEST(SkillDriver, SameDirectiveContinuesAndBridgeIsNeverSatisfied) {
  GridWorld world;
  LocomotionSkillDriver driver(world);
  const PlayerSnapshot body = bot({10, 10, GROUND});
  EXPECT_TRUE(driver.request(body, nullptr, pillar(3, Vector3{10.5, 10.5, GROUND - 5.25}), 1.0));
  EXPECT_TRUE(driver.request(body, nullptr, pillar(3, Vector3{12.5, 10.5, GROUND - 5.25}), 1.1));
  EXPECT_EQ(driver.counter("pillar_up_start"), 1);
  // This target is 2 blocks from the previous one, a shift that was accepted a moment ago, but 4
  // from the one the skill started with. The comparison is therefore with the starting target, and
  // small shifts cannot add up unnoticed.
  EXPECT_TRUE(driver.request(body, nullptr, pillar(3, Vector3{14.5, 10.5, GROUND - 5.25}), 1.2));
  EXPECT_EQ(driver.counter("pillar_up_start"), 2);
  // Already as high as the target: nothing to do.
  LocomotionSkillDriver fresh(world);
  // Asking for one level does not force a climb when a target is given and its height is already
  // reached.
  EXPECT_FALSE(fresh.request(body, nullptr, pillar(1, Vector3{10.5, 10.5, GROUND - 2.25}), 1.0));
}

// Open water west of x 10, a beach at 238 beyond it.
GridWorld sea(int bank) {
  GridWorld world(bank);
  for (int x = 0; x < 10; ++x)
    for (int y = 0; y < 64; ++y) world.column(x, y, test::WATER);
  world.with_atlas();
  return world;
}

PlayerSnapshot swimmer(double x) {
  // The node takes whole columns, so 5.5 becomes column 5; the exact x is put back on the next
  // line.
  PlayerSnapshot o = bot({static_cast<int>(x), 20, WATER_SUPPORT_Z});
  o.position.x = x;
  o.wade = true;
  o.grounded = false;
  return o;
}

TEST(SkillDriver, SwimToShore) {
  // From column 5 to the bank at 10 is 5 columns at 0.34 s each plus 1.5 s, about 3.2 s. A bank at
  // 238 is one level up and can be reached by swimming; at 237 it takes a climb, so the swim time
  // is infinite.
  EXPECT_NEAR(swim_seconds_to_shore(sea(238), swimmer(5.5)), 5 * 0.34 + 1.5, 0.35);
  EXPECT_EQ(swim_seconds_to_shore(sea(237), swimmer(5.5)), INF);
  // A beach of its own, cut off from the main ground by water.
  GridWorld island(238);
  // The beach at x 0 to 2 is only two columns from the swimmer, but the main ground starts at x
  // 40. Being near is not enough to count as a shore.
  for (int x = 0; x < 64; ++x)
    for (int y = 0; y < 64; ++y)
      if (x >= 3 && x < 40) island.column(x, y, test::WATER);
  island.with_atlas();
  EXPECT_EQ(swim_seconds_to_shore(island, swimmer(4.5)), INF);
  EXPECT_EQ(swim_seconds_to_shore(GridWorld(), swimmer(4.5)), INF);
}

// A river eight columns wide parts the map; the wider east is the main
// ground. The west bank stands `west_bank` high, the east one two levels up.
GridWorld river(int west_bank = 237) {
  GridWorld world(237);
  for (int y = 0; y < 64; ++y) {
    // The west bank has 20 columns and the east one 36, x 28 to 63, which is what makes the east
    // the main ground.
    for (int x = 0; x < 20; ++x) world.column(x, y, west_bank);
    for (int x = 20; x < 28; ++x) world.column(x, y, test::WATER);
  }
  world.with_atlas();
  return world;
}

// A swimmer beside the west bank whose goal lies west climbs out there, not
// onto the main ground on the far side, back over the river it was crossing.
TEST(SkillDriver, ASwimmerClimbsOutOntoTheGroundItsGoalStandsOn) {
  const GridWorld world = river();
  const PlayerSnapshot body = swimmer(21.5);
  const Vector3 west_goal{5.5, 20.5, 237 - 2.25};
  const Vector3 east_goal{50.5, 20.5, 237 - 2.25};
  // Region 0 covers both a goal on the main ground and a goal over water, so neither of them draws
  // the swimmer to another bank.
  EXPECT_NE(goal_ground_region(world, west_goal), 0U);
  EXPECT_EQ(goal_ground_region(world, east_goal), 0U) << "the main ground is no other region";
  EXPECT_EQ(goal_ground_region(world, Vector3{23.5, 20.5, 236.75}), 0U) << "water stands on no ground";
  struct Case {
    const char* what;
    std::optional<Vector3> goal;
    bool west;
  };
  for (const Case& c : {Case{"goal west", west_goal, true}, Case{"goal east", east_goal, false},
                        Case{"no goal", std::nullopt, false}}) {
    SCOPED_TRACE(c.what);
    LocomotionSkillDriver driver(world);
    // The same goal goes into the swim time and into consider_water, so both judge the same bank.
    const double swim = swim_seconds_to_shore(world, body, c.goal);
    // Recovering shortens the wait enough for a climb to start within these 4 seconds. The loop
    // stops once a skill is running, which leaves its plan in place for the checks below.
    for (double t = 10.0; t < 14.0 && !driver.running(body); t += 0.1)
      driver.consider_water(body, nullptr, t, c.goal, swim, true);
    const LocomotionSkill* skill = driver.running(body);
    ASSERT_NE(skill, nullptr);
    const std::optional<NavNode> end = skill->plan.destination();
    ASSERT_TRUE(end);
    // The west bank is 2 columns away and the east bank 7, so without a goal the swimmer still
    // heads for the farther main ground.
    EXPECT_EQ(end->x < 20, c.west) << "the climb ends at x " << end->x;
  }

  // A bank one level up on the goal's side is a swim there.
  const GridWorld low_west = river(238);
  // Column 21 to column 19 is 2 columns: 2 * 0.34 + 1.5 = 2.18 s. Only the west bank was lowered
  // to 238; the east one is still at 237, too high to swim onto.
  EXPECT_NEAR(swim_seconds_to_shore(low_west, body, west_goal), 2 * 0.34 + 1.5, 0.35);
  EXPECT_EQ(swim_seconds_to_shore(low_west, body, east_goal), INF) << "that bank leads to no ground it wants";
  EXPECT_EQ(swim_seconds_to_shore(low_west, body), INF);
}

TEST(SkillDriver, ClimbOutWaitsForTheWaterTimes) {
  const GridWorld world = sea(236);
  for (bool recovering : {false, true}) {
    SCOPED_TRACE(recovering);
    LocomotionSkillDriver driver(world);
    const PlayerSnapshot body = swimmer(8.5);
    // The first call, at 10.0, starts the clock. Nothing may start 5.9 s later, or 0.5 s later
    // when recovering, and the loop below allows less than 2 s more for the start. The infinite
    // swim time leaves climbing as the way out.
    const double early = recovering ? 0.5 : 5.9;
    EXPECT_FALSE(driver.consider_water(body, nullptr, 10.0, std::nullopt, INF, recovering));
    EXPECT_FALSE(driver.consider_water(body, nullptr, 10.0 + early, std::nullopt, INF, recovering));
    EXPECT_FALSE(driver.active(body));
    EXPECT_EQ(driver.counter("climb_out_start"), 0);
    for (double t = 10.0 + early + 0.2; t < 12.0 + early && driver.counter("climb_out_start") == 0; t += 0.1)
      driver.consider_water(body, nullptr, t, std::nullopt, INF, recovering);
    EXPECT_EQ(driver.counter("climb_out_start"), 1);
  }
  // Without any climb known: nothing, and no search.
  GridWorld bare;
  LocomotionSkillDriver driver(bare);
  EXPECT_FALSE(driver.consider_water(swimmer(8.5), nullptr, 1.0, std::nullopt, INF, true));
  EXPECT_FALSE(driver.consider_water(swimmer(8.5), nullptr, 2.0, std::nullopt, INF, true));
  EXPECT_FALSE(driver.active(swimmer(8.5)));
}

// A swimmer bobs up to two blocks above the sea bed it rests on; its climb
// out starts from the bed, not from a support in the air above the water.
TEST(SkillDriver, ARisenSwimmersClimbOutStartsFromTheSeaBed) {
  const GridWorld world = sea(237);
  LocomotionSkillDriver driver(world);
  PlayerSnapshot body = swimmer(9.5);
  // 236.1 + 2.25 = 238.35, which floors to 238, one level above the bed.
  body.position.z = 236.1;  // node_of reads support 238 here
  for (double t = 10.0; t < 12.0 && !driver.running(body); t += 0.1)
    driver.consider_water(body, nullptr, t, std::nullopt, INF, true);
  const LocomotionSkill* skill = driver.running(body);
  ASSERT_NE(skill, nullptr);
  ASSERT_FALSE(skill->plan.steps.empty());
  EXPECT_EQ(skill->plan.steps.front().source, (NavNode{9, 20, WATER_SUPPORT_Z}));
  EXPECT_EQ(skill->purpose, "climb_out");
}

TEST(SkillDriver, PitClimbStartsAfterTheStallAndReachesMainGround) {
  GridWorld world = test::pit_world();
  LocomotionSkillDriver driver(world);
  Sim sim{world, bot(PIT_FLOOR, 10)};
  const Vector3 goal{25.5, 20.5, GROUND - 2.25};
  // This call sets the start of the stall. At 6.9 only 5.9 s have passed and no search is counted;
  // at 7.1 it is 6.1 s and the search runs.
  EXPECT_FALSE(driver.consider_stuck(sim.body, nullptr, 1.0, goal));
  EXPECT_FALSE(driver.consider_stuck(sim.body, nullptr, 6.9, goal));
  EXPECT_EQ(driver.counter("stuck_considered"), 0);
  sim.now = 7.1;
  std::optional<SkillCommand> c;
  // Each round feeds the driver's command to the simulation, and the next call sees the moved
  // body. 800 rounds are a cap; a climb that has not ended by then fails the status check below.
  for (int i = 0; i < 800; ++i) {
    c = driver.consider_stuck(sim.body, nullptr, sim.now, goal);
    if (!c || c->status != "running") break;
    sim.apply(*c);
  }
  EXPECT_EQ(driver.counter("stuck_considered"), 1);
  EXPECT_EQ(driver.counter("pit_climb_start"), 1);
  // Records hold failures, so an empty list together with one "done" means that the first plan
  // worked to its end.
  EXPECT_TRUE(driver.records().empty());
  EXPECT_EQ(driver.counter("pit_climb_done"), 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, "done");
  // On main ground: its primary support or one level off it.
  EXPECT_LE(sim.body.position.z + SUPPORT_OFFSET, GROUND + 1 + 1e-6);
  // x * 1000 + y packs a column into one number, unique while y stays under 1000, so the check
  // fails only when both coordinates match the pit.
  EXPECT_NE(static_cast<int>(std::floor(sim.body.position.x)) * 1000 + static_cast<int>(std::floor(sim.body.position.y)),
            test::PIT_X * 1000 + test::PIT_Y);
}

TEST(SkillDriver, StrandedAtSeaLevelStartsWhileMoving) {
  // A low beach cut off from the main ground by a wall of water.
  GridWorld world(236);
  for (int x = 0; x < 64; ++x)
    for (int y = 0; y < 64; ++y) {
      if (x < 8) world.column(x, y, 238);
      if (x >= 8 && x < 10) world.column(x, y, test::WATER);
    }
  world.with_atlas();
  LocomotionSkillDriver driver(world);
  const Vector3 goal{40.5, 20.5, 236 - 2.25};
  PlayerSnapshot body = bot({3, 20, 238});
  for (double t = 1.0; t < 7.0 && driver.counter("stuck_considered") == 0; t += 0.5) {
    // The body moves 1.5 blocks per call and wraps after 10, so it stays on the beach between y
    // 20.5 and 30.5. The search must still come by t = 6.5, 5.5 s after the first call, whereas
    // the standing body in the pit was left alone for 5.9 s.
    body.position.y = 20.5 + std::fmod(t * 3.0, 10.0);  // keeps moving
    driver.consider_stuck(body, nullptr, t, goal);
    if (t < 5.9) {
      EXPECT_EQ(driver.counter("stuck_considered"), 0) << t;
    }
  }
  EXPECT_EQ(driver.counter("stuck_considered"), 1);
}

TEST(SkillDriver, GapBridgeStartsTowardTheGoal) {
  GridWorld world;
  for (int x = 11; x <= 13; ++x) world.column(x, 10, 235);
  LocomotionSkillDriver driver(world);
  const PlayerSnapshot body = bot({10, 10, GROUND});
  // The very first call starts the bridge; unlike the water and stuck checks, this one has no
  // wait. The gap at x 11 to 13 lies right in front of the body, toward the goal.
  const auto c = driver.consider_gap(body, nullptr, 1.0, {20.5, 10.5, GROUND - 2.25});
  ASSERT_TRUE(c);
  EXPECT_EQ(driver.counter("bridge_start"), 1);
  EXPECT_TRUE(driver.active(body));
  GridWorld flat;
  LocomotionSkillDriver none(flat);
  EXPECT_FALSE(none.consider_gap(body, nullptr, 1.0, {20.5, 10.5, GROUND - 2.25}));
}

}  // namespace
}  // namespace tf::bots
