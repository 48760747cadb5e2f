/*
 * Drives a LocomotionSkill through hand-made climb plans and checks the command that each update
 * returns. Most tests build a plan from single steps, place a body in a small grid world and call
 * update with an explicit time, so no real clock is involved. The bridge and pillar runs instead
 * hand the skill to a simulator that applies its commands to the same world and body until the
 * skill ends. Heights follow one rule throughout: z grows downward, so GROUND - 1 is one level
 * above GROUND.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bots/skills/locomotion_skill.h"
#include "bots/skills/shape_planners.h"
#include "gamedata/enums.h"
#include "skill_fixtures.h"
#include "skill_sim.h"

namespace tf::bots {
namespace {

using test::builder;
using test::digger;
using test::digging;
using test::GridWorld;
using test::GROUND;
using test::Sim;
using test::standing;

// Dig and build cells default to empty, so a plain walk needs just its two nodes.
ClimbStep step(StepKind kind, NavNode from, NavNode to, std::vector<VoxelCoordinate> dig = {},
               std::vector<VoxelCoordinate> build = {}) {
  return ClimbStep{kind, from, to, std::move(dig), std::move(build)};
}

AscentPlan plan_of(std::vector<ClimbStep> steps) {
  AscentPlan plan;
  plan.steps = std::move(steps);
  return plan;
}

// The range is half open: walks(10, 13) gives three steps whose destinations are x = 11, 12 and
// 13, all in row y = 10.
AscentPlan walks(int from_x, int to_x) {
  std::vector<ClimbStep> steps;
  for (int x = from_x; x < to_x; ++x)
    steps.push_back(step(StepKind::WALK, {x, 10, GROUND}, {x + 1, 10, GROUND}));
  return plan_of(steps);
}

TEST(LocomotionSkill, CompletedShortPlanIsDoneAtOnceAndCornerCutsSkipAhead) {
  GridWorld world;
  {
    // The body already stands on the last destination, x = 13, so one update must finish the whole
    // plan and not one step per update.
    LocomotionSkill skill(walks(10, 13), "climb", 1.0);
    const SkillCommand c = skill.update(standing({13, 10, GROUND}), world, 1.0, builder(0));
    EXPECT_EQ(c.status, "done");
    EXPECT_EQ(c.role, "climb:done");
  }
  {
    // Five plain walks; the body cut the corner onto the fourth destination.
    LocomotionSkill skill(walks(10, 15), "climb", 1.0);
    PlayerSnapshot body = standing({13, 10, GROUND});
    body.position.y += 0.3;
    const SkillCommand c = skill.update(body, world, 1.0, builder(0));
    EXPECT_EQ(c.status, "running");
    // Index 3 is the step from 13 to 14: the steps ending at 11, 12 and 13 are dropped together in
    // one update.
    EXPECT_EQ(skill.index, 3);
    EXPECT_EQ(c.role, "climb:walk");
    EXPECT_GT(c.direction.x, 0.9);
  }
}

TEST(LocomotionSkill, MissingMeansFailAtOnce) {
  GridWorld world;
  // The cell just above the floor of the destination blocks the walk, and the step lists it as a
  // cell to dig.
  world.set(11, 10, GROUND - 1, true);
  LocomotionSkill dig(plan_of({step(StepKind::WALK, {10, 10, GROUND}, {11, 10, GROUND}, {{11, 10, GROUND - 1}})}),
                      "climb", 1.0);
  SkillCommand c = dig.update(standing({10, 10, GROUND}), world, 1.0, builder(5));
  EXPECT_EQ(c.status, "failed");
  EXPECT_EQ(c.reason, "no_dig_tool");
  EXPECT_EQ(c.role, "climb:failed");
  // The reason stays on the skill as well as in the command, so it can still be read after the
  // update.
  EXPECT_EQ(dig.reason, "no_dig_tool");

  // The same rule for building: the pillar step needs one block and the body has none.
  LocomotionSkill pillar(
      plan_of({step(StepKind::PILLAR, {10, 10, GROUND}, {10, 10, GROUND - 1}, {}, {{10, 10, GROUND - 1}})}),
      "pillar_up", 1.0);
  c = pillar.update(standing({10, 10, GROUND}), world, 1.0, builder(0));
  EXPECT_EQ(c.reason, "no_blocks");
}

TEST(LocomotionSkill, RefusedSwingsEndInDigRejectedAfterTheLimit) {
  GridWorld world;
  world.set(11, 10, GROUND - 1, true);
  const DigProfile tool = digger(DIG_SINGLE, 4.5);  // 2 swings for health 9
  ASSERT_EQ(tool.swings_for_health(9.0), 2);
  LocomotionSkill skill(plan_of({step(StepKind::WALK, {10, 10, GROUND}, {11, 10, GROUND}, {{11, 10, GROUND - 1}})}),
                        "climb", 1.0);
  const PlayerSnapshot body = standing({10, 10, GROUND});
  int swings = 0;
  SkillCommand c;
  // Nothing applies the swings to the world, so the cell stays solid and the skill sees swing
  // after swing without effect. The loop covers under three seconds, enough for the swing limit to
  // be reached.
  for (double now = 1.0; now < 4.0; now += 0.05) {
    c = skill.update(body, world, now, digging(tool));
    if (c.status != "running") break;
    EXPECT_EQ(c.role, "climb:walk_dig");
    EXPECT_EQ(c.affordance, MovementAffordance::BREACH);
    if (c.action.kind == BotActionKind::MELEE) {
      ++swings;
      // The aim is the centre of the cell: (11, 10, GROUND - 1) plus 0.5 on each axis.
      EXPECT_EQ(*c.action.position, (Vector3{11.5, 10.5, GROUND - 0.5}));
    }
  }
  EXPECT_EQ(c.reason, "dig_rejected");
  // Six swings are allowed on a cell that needs two. The failing command leaves the loop before
  // the count, so it adds no swing.
  EXPECT_EQ(swings, 6);
}

TEST(LocomotionSkill, StepOverrunningItsTimeoutFailsAndNamesTheCell) {
  GridWorld world;
  world.set(11, 10, GROUND - 1, true);
  const DigProfile tool = digger(DIG_SINGLE, 2.5, 0.2);  // 2 swings a map block: swing 0.4
  // A fixed 3.5 s plus one dig cell at 0.4 s per block times 2.5 gives 4.5 s. The step started at
  // 1.0, so it still runs at 5.49 and has failed at 5.51.
  const double timeout = 3.5 + 1 * 0.4 * 2.5;
  LocomotionSkill skill(plan_of({step(StepKind::WALK, {10, 10, GROUND}, {11, 10, GROUND}, {{11, 10, GROUND - 1}})}),
                        "climb", 1.0, 0, 0.5, 0.2, 1.0);
  // Swings never land, and the limit is high enough not to end it first.
  world.health(11, 10, GROUND - 1, 1000.0);
  const PlayerSnapshot body = standing({10, 10, GROUND});
  EXPECT_EQ(skill.update(body, world, 1.0 + timeout - 0.01, digging(tool)).status, "running");
  const SkillCommand c = skill.update(body, world, 1.0 + timeout + 0.01, digging(tool));
  EXPECT_EQ(c.reason, "step_timeout");
  // The cell reported is the destination node of the step, not the solid cell above it that could
  // not be dug.
  EXPECT_EQ(skill.blocked_cell, (NavNode{11, 10, GROUND}));
}

TEST(LocomotionSkill, FloorUnderTheBodyWaitsForTheFeetToClear) {
  GridWorld world;
  world.column(11, 10, GROUND + 1);  // the floor at GROUND fell away
  LocomotionSkill skill(plan_of({step(StepKind::WALK, {10, 10, GROUND}, {11, 10, GROUND})}), "climb", 1.0);
  // The body has sunk with the floor and stands one level below the node that the walk should
  // reach.
  PlayerSnapshot body = standing({11, 10, GROUND + 1});
  SkillCommand c = skill.update(body, world, 1.0, builder(5));
  EXPECT_EQ(c.role, "climb:walk_hop_floor");
  EXPECT_TRUE(c.jump);
  EXPECT_EQ(c.action.kind, BotActionKind::NONE);
  body.grounded = false;
  // The block may be placed once the body is more than 2.1 above GROUND. At GROUND - 2.05 the
  // skill still holds back; at GROUND - 2.15 it builds, because a smaller z is higher.
  body.position.z = GROUND - 2.1 + 0.05;
  EXPECT_EQ(skill.update(body, world, 1.5, builder(5)).action.kind, BotActionKind::NONE);
  body.position.z = GROUND - 2.1 - 0.05;
  c = skill.update(body, world, 1.6, builder(5));
  ASSERT_EQ(c.action.kind, BotActionKind::BUILD);
  EXPECT_EQ(*c.action.position, (Vector3{11, 10, GROUND}));
  EXPECT_EQ(c.tool_id, BLOCK_TOOL);
}

// Each step builds the very cell it then walks onto, in the floor layer, starting from x = 10.
// bridges(4) therefore fills x = 11 to 14.
AscentPlan bridges(int cells) {
  std::vector<ClimbStep> steps;
  for (int x = 10; x < 10 + cells; ++x)
    steps.push_back(step(StepKind::BRIDGE, {x, 10, GROUND}, {x + 1, 10, GROUND}, {}, {{x + 1, 10, GROUND}}));
  return plan_of(steps);
}

// Row y = 10 loses its floor from x = 11 to 16, while the start column x = 10 keeps it.
GridWorld chasm() {
  GridWorld world;
  for (int x = 11; x <= 16; ++x) world.column(x, 10, 235);
  return world;
}

TEST(LocomotionSkill, BridgeLinesFollowSkillAndBlocks) {
  const GridWorld world = chasm();
  struct Case {
    int cells;
    double skill;
    int blocks;
    int last_x;
  };
  // The line length is capped by three things: the steps left, the skill and the blocks held.
  // Skill 0.25, 0.5 and 0.75 give 2, 3 and 4 cells; two blocks cut the last to 2, and a one-step
  // plan gives 1 even at skill 0.9.
  for (const Case& k : {Case{1, 0.9, 5, 11}, Case{5, 0.25, 10, 12}, Case{5, 0.5, 10, 13}, Case{5, 0.75, 10, 14},
                        Case{5, 0.75, 2, 12}}) {
    SCOPED_TRACE(k.skill);
    LocomotionSkill skill(bridges(k.cells), "bridge", 1.0, 0, k.skill);
    const SkillCommand c = skill.update(standing({10, 10, GROUND}), world, 1.0, builder(k.blocks));
    EXPECT_EQ(c.role, "bridge:bridge_lay");
    ASSERT_EQ(c.action.kind, BotActionKind::BUILD_LINE);
    EXPECT_EQ(*c.action.position, (Vector3{11, 10, GROUND}));
    EXPECT_EQ(*c.action.end_position, (Vector3{static_cast<double>(k.last_x), 10, GROUND}));
    EXPECT_TRUE(c.sneak);
    EXPECT_TRUE(c.crouch);
  }
}

TEST(LocomotionSkill, BridgeRunsToTheFarSideWithTheServer) {
  GridWorld world = chasm();
  // Raising column 15 again narrows the gap to x = 11 to 14, which the four bridge steps fill; the
  // added walk then steps onto solid ground at 15.
  world.column(15, 10, GROUND);
  Sim sim{world, standing({10, 10, GROUND})};
  sim.body.blocks = 10;
  AscentPlan plan = bridges(4);
  plan.steps.push_back(step(StepKind::WALK, {14, 10, GROUND}, {15, 10, GROUND}));
  LocomotionSkill run(plan, "bridge", 1.0, 0, 0.6, 0.2, 1.0);
  const SkillCommand c = sim.run(run, builder(10));
  EXPECT_EQ(c.status, "done") << c.reason;
  EXPECT_EQ(static_cast<int>(std::floor(sim.body.position.x)), 15);
}

TEST(LocomotionSkill, PillarsRiseWithTheServer) {
  GridWorld world;
  Sim sim{world, standing({10, 10, GROUND})};
  sim.body.blocks = 4;
  auto plan = plan_pillar_up(world, {10, 10, GROUND}, 4, builder(4));
  ASSERT_TRUE(plan);
  LocomotionSkill skill(*plan, "pillar_up", 1.0, 3, 0.3, 0.2, 1.0);
  const SkillCommand c = sim.run(skill, builder(4));
  EXPECT_EQ(c.status, "done") << c.reason;
  // Adding SUPPORT_OFFSET turns the body's z into the level it stands on, here four blocks up.
  EXPECT_NEAR(sim.body.position.z + SUPPORT_OFFSET, GROUND - 4, 1e-6);
  // Four levels cost exactly four blocks, so no placement was wasted or repeated.
  EXPECT_EQ(sim.body.blocks, 0);
}

TEST(LocomotionSkill, SkilledPillarLaysTwoBlocksAndGoesOn) {
  GridWorld world;
  auto plan = plan_pillar_up(world, {10, 10, GROUND}, 3, builder(3));
  ASSERT_TRUE(plan);
  Sim sim{world, standing({10, 10, GROUND})};
  sim.body.blocks = 3;
  LocomotionSkill skill(*plan, "pillar_up", 1.0, 3, 0.55, 0.2, 1.0);
  // Near the top of a jump, still rising, with the next step a plain pillar.
  sim.body.grounded = false;
  // This is 2.2 above the upper face of a block at GROUND - 2, a little more than the 2.1 that the
  // floor test asks for. The negative velocity below means upward.
  sim.body.position.z = GROUND - 4.2;
  sim.body.velocity.z = -1.0;
  const SkillCommand first = skill.update(sim.body, world, sim.now, builder(3));
  EXPECT_EQ(first.role, "pillar_up:pillar_place");
  ASSERT_EQ(first.action.kind, BotActionKind::BUILD_LINE);
  EXPECT_EQ(*first.action.position, (Vector3{10, 10, GROUND - 1}));
  EXPECT_EQ(*first.action.end_position, (Vector3{10, 10, GROUND - 2}));
  // The first command must reach the simulator before the run goes on, or the two blocks of the
  // line would be missing from its world.
  sim.apply(first);
  const SkillCommand last = sim.run(skill, builder(3));
  EXPECT_EQ(last.status, "done") << last.reason;
  EXPECT_NEAR(sim.body.position.z + SUPPORT_OFFSET, GROUND - 3, 1e-6);
}

TEST(LocomotionSkill, BodyOnASecondPillarBlockHasDoneBothSteps) {
  GridWorld world;
  auto plan = plan_pillar_up(world, {10, 10, GROUND}, 2, builder(2));
  ASSERT_TRUE(plan);
  world.set(10, 10, GROUND - 1, true).set(10, 10, GROUND - 2, true);
  LocomotionSkill skill(*plan, "pillar_up", 1.0);
  // No blocks are held, yet the plan is done: both pillar cells are already solid and the body
  // stands on the upper one.
  EXPECT_EQ(skill.update(standing({10, 10, GROUND - 2}), world, 1.0, builder(0)).status, "done");
  // One block short of the later step: not done.
  GridWorld half;
  half.set(10, 10, GROUND - 1, true);
  LocomotionSkill other(*plan, "pillar_up", 1.0);
  // The body is at the height of the second step, but the cell under it is empty. Height alone
  // must not complete a pillar step.
  PlayerSnapshot body = standing({10, 10, GROUND - 2});
  EXPECT_NE(other.update(body, half, 1.0, builder(1)).status, "done");
}

// A swimmer digging its way into a bank three levels up: in the trough of
// its stroke the eye sees the face only through the cell that the column
// spade must leave standing, so it waits for the next rise instead of giving
// the climb up; risen, it digs.
TEST(LocomotionSkill, ASwimmerInTheTroughOfItsStrokeWaitsToDig) {
  // Ground lies at 236 except for x up to 10, which is lowered to the water, so the bank face is
  // at x = 11.
  GridWorld world(236);
  for (int x = 0; x <= 10; ++x)
    for (int y = 0; y < 20; ++y) world.column(x, y, test::WATER);
  const DigProfile spade = digger(DIG_COLUMN);
  LocomotionSkill skill(plan_of({step(StepKind::STAIR, {10, 10, WATER_SUPPORT_Z}, {11, 10, 238},
                                      {{11, 10, 237}, {11, 10, 236}})}),
                        "climb_out", 1.0);
  PlayerSnapshot body = standing({10, 10, WATER_SUPPORT_Z});
  body.wade = true;
  body.grounded = false;
  body.position.z = 237.75;
  body.eye = body.position;
  SkillCommand c = skill.update(body, world, 1.0, digging(spade));
  EXPECT_EQ(c.status, "running") << c.reason;
  EXPECT_EQ(c.role, "water_climb_out:stair_dig");
  EXPECT_EQ(c.action.kind, BotActionKind::NONE);
  EXPECT_EQ(c.affordance, MovementAffordance::BREACH);

  // From this height a line to the target centre at 236.5 meets the face x = 11 at 236.625, inside
  // cell 236 itself. From 237.75 it met the face at 237.125, in cell 237.
  body.position.z = 236.75;
  body.eye = body.position;
  c = skill.update(body, world, 1.1, digging(spade));
  ASSERT_EQ(c.status, "running");
  EXPECT_EQ(c.action.kind, BotActionKind::MELEE);
  EXPECT_EQ(*c.action.position, (Vector3{11.5, 10.5, 236.5}));

  // On dry ground the same view is a failure, as before.
  LocomotionSkill dry(plan_of({step(StepKind::STAIR, {10, 10, 239}, {11, 10, 238}, {{11, 10, 237}, {11, 10, 236}})}),
                      "climb", 1.0);
  PlayerSnapshot walker = standing({10, 10, 239});
  walker.position.z = 237.75;
  walker.eye = walker.position;
  EXPECT_EQ(dry.update(walker, world, 1.0, digging(spade)).reason, "dig_unreachable");
}

TEST(LocomotionSkill, NearTheWaterPlaneRolesAreWater) {
  GridWorld world(236);
  LocomotionSkill skill(plan_of({step(StepKind::WALK, {10, 10, 236}, {11, 10, 236})}), "climb_out", 1.0);
  PlayerSnapshot body = standing({10, 10, 236});
  body.position.z = 233.7;
  EXPECT_EQ(skill.update(body, world, 1.0, builder(0)).role, "water_climb_out:walk");
  // Only the height changes between the two updates of one skill, so the water prefix is worked
  // out anew each time; it is gone somewhere between 233.7 and 233.65.
  body.position.z = 233.65;
  EXPECT_EQ(skill.update(body, world, 1.0, builder(0)).role, "climb_out:walk");
}

TEST(LocomotionSkill, JitterAndRay) {
  // The xor-shift follows every value.
  std::uint32_t h = 2654435769U;
  for (std::uint32_t v : {5U, 0U, 1U, 0U, 0U}) {
    h = (h ^ v) * 16777619U;
    h ^= h >> 15;
  }
  EXPECT_DOUBLE_EQ(skill_jitter({5, 0, 1, 0, 0}), (h & 0xFFFF) / 65535.0);
  GridWorld world;
  world.set(12, 10, GROUND - 2, true);
  EXPECT_EQ(first_solid_on_ray(world, {10.5, 10.5, GROUND - 1.5}, {13.5, 10.5, GROUND - 1.5}),
            (VoxelCoordinate{12, 10, GROUND - 2}));
  // Start and end coincide, so the ray has no direction and finds nothing.
  EXPECT_FALSE(first_solid_on_ray(world, {10.5, 10.5, 100.5}, {10.5, 10.5, 100.5}));
  // Looks 0.6 past the target but no further.
  world.set(10, 10, 102, true);
  // Length 1.0 plus 0.6 reaches z = 102.1, just inside the solid cell 102. The shorter ray below
  // ends at 100.8 + 0.6 = 101.4 and misses it.
  EXPECT_TRUE(first_solid_on_ray(world, {10.5, 10.5, 100.5}, {10.5, 10.5, 101.5}));
  EXPECT_FALSE(first_solid_on_ray(world, {10.5, 10.5, 100.5}, {10.5, 10.5, 100.8}));
}

}  // namespace
}  // namespace tf::bots
