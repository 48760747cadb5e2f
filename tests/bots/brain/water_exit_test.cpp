// Leaving the water: the step block, the bank dig, roaming open water, forced
// blocking and failed bank regions, the bridge line, and a real sea map with a
// bank two levels up.

#include <gtest/gtest.h>

#include "bots/brain/simple_bot_brain.h"
#include "bots/nav/world_fixtures.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"
#include "unstuck_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::ScriptedBrainWorld;

constexpr double SWIM_Z = WATER_SUPPORT_Z - 2.25;  // 236.75
constexpr double RISEN_Z = 235.5;

const NavEdge BANK_EDGE{{100, 100, 239}, {101, 100, 236}};

RouteStep bank_step() {
  RouteStep step;
  step.waypoint = NavNode{101, 100, 236}.position();
  step.affordance = MovementAffordance::BUILD_STEP;
  step.entry_edge = BANK_EDGE;
  return step;
}

RouteStep bank_dig() {
  RouteStep step;
  step.waypoint = NavNode{101, 100, 236}.position();
  step.affordance = MovementAffordance::BREACH;
  BreachPlan plan;
  plan.source = {100, 100, 239};
  plan.destination = {101, 100, 239};
  plan.target_cell = {101, 100, 237};
  plan.tool_id = SPADE_TOOL;
  plan.fire_interval = 0.2;
  plan.estimated_swings = 2;
  step.breach = plan;
  return step;
}

class WaterExitTest : public ::testing::Test {
 protected:
  WaterExitTest() { world.shore_x = 101; }
  PlayerSnapshot swimmer(double z = SWIM_Z, double x = 100.5, double y = 100.5) const {
    PlayerSnapshot self = brain_player(1, 2, {x, y, z});
    self.wade = true;
    self.grounded = false;
    self.orientation = {1.0, 0.0, 0.0};
    self.loadout = loadout;
    self.blocks = blocks;
    return self;
  }
  std::optional<BotIntent> decide(const PlayerSnapshot& self, double now) {
    return brain.decide(brain_frame({self}, now));
  }
  _BotState& state() { return *brain.state_of(1, 1); }

  ScriptedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
  std::vector<int> loadout{RIFLE_TOOL, BLOCK_TOOL};
  int blocks = 20;
};

TEST_F(WaterExitTest, ASwimmerWithBlocksJumpsAtATallBankAndPlacesOneBlockUnderItself) {
  world.bank = bank_step();
  std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank_build_step");
  EXPECT_TRUE(intent->movement.jump);
  EXPECT_GT(intent->movement.direction.x, 0.99);
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::BUILD_STEP);
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE) << "not risen yet: nothing to place";
  EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
  ASSERT_TRUE(state().water_last_bank);
  EXPECT_EQ(state().water_last_bank->second, bank_step().waypoint);

  intent = decide(swimmer(RISEN_Z), 100.25);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank_build_step");
  EXPECT_EQ(intent->action.kind, BotActionKind::BUILD);
  EXPECT_EQ(intent->action.position, (Vector3{100, 100, 238}));
  EXPECT_EQ(intent->tool_id, BLOCK_TOOL);
  ASSERT_TRUE(intent->look);
  EXPECT_EQ(intent->look->target, (Vector3{100.5, 100.5, 238.5}));

  // Still risen, but within 0.8 s of the block: no second one. The jump at
  // 100.5 s still stands at 100.75 s, so that decision asks for none.
  for (double now : {100.5, 100.75, 101.0}) {
    intent = decide(swimmer(RISEN_Z), now);
    if (now == 100.75) {
      EXPECT_FALSE(intent);
      continue;
    }
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->action.kind, BotActionKind::NONE) << now;
    EXPECT_TRUE(intent->movement.jump) << now;
  }
  intent = decide(swimmer(RISEN_Z), 101.125);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action.kind, BotActionKind::BUILD);
}

TEST_F(WaterExitTest, WithoutBlocksADiggerDigsAnEntranceAndARejectedSwingExcludesTheEdge) {
  loadout = {RIFLE_TOOL, SPADE_TOOL};
  blocks = 0;
  world.bank = bank_step();
  world.bank_breach = bank_dig();
  std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank:route_breach");
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
  EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
  EXPECT_EQ(intent->action.position, (Vector3{101.5, 100.5, 237.5}));
  EXPECT_EQ(state().water_breach_target, (VoxelCoordinate{101, 100, 237}));

  PlayerSnapshot rejected = swimmer();
  rejected.last_action_kind = "melee";
  rejected.last_action_accepted = false;
  rejected.last_action_at = 100.05;
  rejected.last_action_position = Vector3{101.5, 100.5, 237.4};
  intent = decide(rejected, 100.25);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank:water_breach_rejected");
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
  const NavEdge dig_edge{{100, 100, 239}, {101, 100, 239}};
  ASSERT_TRUE(state().blocked_edges.contains(dig_edge));
  EXPECT_DOUBLE_EQ(state().blocked_edges.at(dig_edge), 100.25 + 20.0);
  EXPECT_TRUE(state().water_recovery);

  // An accepted swing, or one made longer than 0.8 s ago, is no refusal.
  SimpleBotBrain fresh(world, 8.0);
  world.bank_breach->breach->target_cell = {101, 101, 237};
  rejected.last_action_at = 99.0;
  intent = fresh.decide(brain_frame({rejected}, 100.0));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank:route_breach");
}

TEST_F(WaterExitTest, ABankThatAllowsNeitherIsBlocked) {
  loadout = {RIFLE_TOOL};
  blocks = 0;
  world.bank = bank_step();
  const std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank:unusable_edge");
  ASSERT_TRUE(state().blocked_edges.contains(BANK_EDGE));
  EXPECT_DOUBLE_EQ(state().blocked_edges.at(BANK_EDGE), 120.0);
}

TEST_F(WaterExitTest, WithNoBankTheSwimmerRoamsAlongItsHeadingForEightSecondsOrSixBlocks) {
  world.roam = true;
  std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_search_shore");
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::SWIM);
  EXPECT_TRUE(intent->movement.sprint);
  EXPECT_EQ(state().water_search_origin, (Vector3{100.5, 100.5, SWIM_Z}));
  EXPECT_DOUBLE_EQ(state().water_search_until, 108.0);
  EXPECT_EQ(state().water_search_heading, (Vector3{1, 0, 0}));

  // The heading is kept although the body now faces north.
  PlayerSnapshot turned = swimmer(SWIM_Z, 102.5);
  turned.orientation = {0.0, 1.0, 0.0};
  intent = decide(turned, 100.5);
  ASSERT_TRUE(intent);
  EXPECT_GT(intent->movement.direction.x, 0.99);
  EXPECT_EQ(state().water_search_origin, (Vector3{100.5, 100.5, SWIM_Z})) << "the same search goes on";

  // Six blocks from where it began the search is over, and a new one starts here.
  intent = decide(swimmer(SWIM_Z, 106.5), 101.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(state().water_search_origin, (Vector3{106.5, 100.5, SWIM_Z}));
  EXPECT_DOUBLE_EQ(state().water_search_until, 109.0);

  // Without a roaming step: swim at the goal-less water.
  world.roam = false;
  SimpleBotBrain idle(world, 8.0);
  intent = idle.decide(brain_frame({swimmer()}, 100.0));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_no_route");
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
}

TEST_F(WaterExitTest, EachForcedBlockTurnsTheSearchHeadingAQuarterAndRecordsTheBankRegion) {
  world.roam = true;
  const NavEdge shore{{99, 100, 239}, {98, 100, 230}};
  world.shore_edges = NavEdgeSet{shore};
  ASSERT_TRUE(decide(swimmer(), 100.0));
  ASSERT_EQ(state().water_search_heading, (Vector3{1, 0, 0}));

  // Staying within four blocks for 4.5 s forces the current step to be blocked.
  std::vector<Vector3> headings;
  for (double now = 100.125; now <= 109.0 + 1e-9; now += 0.125) {
    ASSERT_TRUE(decide(swimmer(), now));
    if (headings.empty() || state().water_search_heading != headings.back())
      headings.push_back(*state().water_search_heading);
  }
  ASSERT_GE(headings.size(), 3U);
  EXPECT_EQ(headings[0], (Vector3{1, 0, 0}));
  EXPECT_EQ(headings[1], (Vector3{0, 1, 0}));
  EXPECT_EQ(headings[2], (Vector3{-1, 0, 0}));
  ASSERT_FALSE(world.shore_asks.empty());
  EXPECT_EQ(world.shore_asks.front(), (Vector3{100.5, 100.5, SWIM_Z})) << "no bank aimed at: round the body";
  ASSERT_FALSE(state().water_failed_shores.empty());
  EXPECT_DOUBLE_EQ(state().water_failed_shores.front().first, 104.5 + 30.0);
  EXPECT_TRUE(brain._water_exclusions(state(), 105.0).contains(shore));
  EXPECT_FALSE(brain._water_exclusions(state(), 140.0).contains(shore)) << "a failed region lasts 30 s";
  EXPECT_TRUE(state().water_failed_shores.empty());
}

TEST_F(WaterExitTest, ASwimStepThatStallsIsBlockedAfterItsStallTime) {
  RouteStep swim;
  swim.waypoint = {95.5, 100.5, SWIM_Z};
  swim.affordance = MovementAffordance::SWIM;
  swim.entry_edge = NavEdge{{100, 100, 239}, {95, 100, 239}};
  world.exit_step = swim;
  std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_exit");
  // Creeping less than 0.35 a time is no progress.
  intent = decide(swimmer(SWIM_Z, 100.3), 101.0);
  EXPECT_EQ(intent->debug_role, "water_exit");
  intent = decide(swimmer(SWIM_Z, 100.2), 101.75);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_exit:edge_blocked");
  EXPECT_DOUBLE_EQ(state().blocked_edges.at(*swim.entry_edge), 121.75);
  EXPECT_FALSE(state().water_step_key);
}

RouteStep jump_to(double x) {
  RouteStep step;
  step.waypoint = NavNode{static_cast<int>(std::floor(x)), 100, 238}.position();
  step.affordance = MovementAffordance::JUMP;
  step.entry_edge = NavEdge{{100, 100, 239}, {static_cast<int>(std::floor(x)), 100, 238}};
  return step;
}

// A swimmer steps onto a bank only from a standstill on the sea bed: the exit
// jump asked for a moment ago still pushes towards the bank, and asking again
// would press jump once more as the body lands. (The banks here lie two
// columns off, beyond the reach in which a bank jump is held.)
TEST_F(WaterExitTest, AnExitJumpIsNotRenewedWhileTheLastOneStillPushesTheSameWay) {
  RouteStep swim;
  swim.waypoint = {97.5, 100.5, SWIM_Z};
  swim.affordance = MovementAffordance::SWIM;
  struct Decision {
    double now;
    RouteStep step;
    bool asks;  // a new intent goes out
  };
  const std::vector<Decision> decisions = {
      {100.0, jump_to(102.5), true},    {100.125, jump_to(102.5), false}, {100.25, jump_to(102.5), false},
      {100.375, jump_to(102.5), true},  // the last jump is 0.375 s old
      {100.5, jump_to(98.5), true},     // the other way
      {100.625, swim, true},            {100.75, jump_to(102.5), true},  // a swim in between
      {100.875, jump_to(102.5), false},
  };
  for (const Decision& decision : decisions) {
    world.exit_step = decision.step;
    const std::optional<BotIntent> intent = decide(swimmer(), decision.now);
    ASSERT_EQ(intent.has_value(), decision.asks) << decision.now;
    if (!intent) continue;
    EXPECT_EQ(intent->debug_role, "water_exit") << decision.now;
    EXPECT_EQ(intent->movement.jump, decision.step.affordance == MovementAffordance::JUMP) << decision.now;
  }
  // A step that stalls is still blocked on time: standing still asks for no jump.
  world.exit_step = jump_to(102.5);
  const std::optional<BotIntent> blocked = decide(swimmer(), 102.625);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->debug_role, "water_exit:edge_blocked");
}

// The body steps up onto a bank from its rest on the sea bed, below the
// landing, so the jump onto a bank next to it is held there too: the water
// mode goes on with it instead of taking another way out, until the step's
// clock has run 1.2 s without progress.
TEST_F(WaterExitTest, ABankJumpIsHeldNearItsLandingWhileTheBodyRestsBelowIt) {
  world.exit_step = jump_to(101.5);
  std::optional<BotIntent> intent = decide(swimmer(), 100.0);
  ASSERT_TRUE(intent);
  ASSERT_TRUE(intent->movement.jump);
  RouteStep swim;
  swim.waypoint = {97.5, 100.5, SWIM_Z};
  swim.affordance = MovementAffordance::SWIM;
  world.exit_step = swim;
  PlayerSnapshot resting = swimmer();
  resting.grounded = true;
  intent = decide(resting, 100.5);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_exit");
  EXPECT_TRUE(intent->movement.jump) << "still the jump onto the bank";
  EXPECT_GT(intent->movement.direction.x, 0.99);
  intent = decide(resting, 101.25);
  ASSERT_TRUE(intent);
  EXPECT_FALSE(intent->movement.jump) << "the hold is over: the swim the world offers";
  EXPECT_LT(intent->movement.direction.x, -0.99);
}

TEST(WaterBridge, ALineIsBoundedByTheBlocksInHandAndNeverRetriedAfterARefusal) {
  ScriptedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot builder = brain_player(1, 2, {100.5, 100.5, test::STANDING_Z});
  builder.loadout = {RIFLE_TOOL, BLOCK_TOOL};
  builder.blocks = 3;
  const _Goal goal{{std::string("g")}, {140.5, 100.5, test::STANDING_Z}, "assault", 2.0, false, std::nullopt};
  _BotState state;
  const PerceptionFrame frame = brain_frame({builder});

  world.bridge = BrainWorld::CellLine{{101, 100, 200}, {103, 100, 200}};
  std::optional<BotIntent> intent = brain._water_bridge_intent(frame, builder, state, goal, 100.0);
  ASSERT_TRUE(intent);
  ASSERT_EQ(world.bridge_asks.size(), 1U);
  EXPECT_EQ(world.bridge_asks[0], (std::pair<int, std::optional<int>>{3, 4}));
  EXPECT_EQ(intent->debug_role, "assault:bridge_builder");
  EXPECT_EQ(intent->action.kind, BotActionKind::BUILD_LINE);
  EXPECT_EQ(intent->action.position, (Vector3{101, 100, 200}));
  EXPECT_EQ(intent->action.end_position, (Vector3{103, 100, 200}));
  EXPECT_TRUE(intent->movement.crouch);
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);

  intent = brain._water_bridge_intent(frame, builder, state, goal, 100.5);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "assault:bridge_builder_wait");
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);

  // Four cells cost four blocks.
  world.bridge = BrainWorld::CellLine{{101, 100, 200}, {104, 100, 200}};
  EXPECT_FALSE(brain._water_bridge_intent(frame, builder, state, goal, 102.0));

  // A refused line from the same start waits 10 s.
  world.bridge = BrainWorld::CellLine{{101, 100, 200}, {102, 100, 200}};
  builder.last_action_kind = "build_line";
  builder.last_action_accepted = false;
  builder.last_action_at = 101.0;
  builder.last_action_position = Vector3{101.2, 99.9, 200.0};
  EXPECT_FALSE(brain._water_bridge_intent(frame, builder, state, goal, 103.0));
  EXPECT_TRUE(brain._water_bridge_intent(frame, builder, state, goal, 111.5));

  PlayerSnapshot airborne = builder;
  airborne.grounded = false;
  EXPECT_FALSE(brain._water_bridge_intent(frame, airborne, state, goal, 120.0));
}

// Real sea maps: the swimmer floats beside a bank two (or three) levels up.
SimpleVoxelWorld sea_with_bank(int top) {
  std::vector<VoxelChange> cells;
  for (int y = 244; y <= 256; ++y)
    for (int x = 251; x <= 262; ++x) test::raise_bank(cells, x, y, top);
  SimpleVoxelWorld sea;
  sea.load(test::snapshot_of(test::open_sea_vxl(), cells));
  return sea;
}

TEST(WaterExitOnTheMap, ABankTwoLevelsUpGetsNoJumpButAStepBlockOrADig) {
  constexpr int X = 250;
  constexpr int Y = 250;
  const Vector3 at{X + 0.5, Y + 0.5, SWIM_Z};
  SimpleVoxelWorld sea = sea_with_bank(237);
  const Vector3 ashore = NavNode{X + 4, Y, 237}.position();
  RouteOptions swim;
  swim.abilities = {MovementAffordance::JUMP};
  swim.allow_water = true;
  for (const RouteStep& step : sea.plan(at, ashore, swim).steps)
    EXPECT_NE(step.affordance, MovementAffordance::JUMP) << "no jump out onto a bank two up";
  EXPECT_FALSE(sea.water_step(at, ashore));

  SimpleBotBrain brain(sea, 8.0);
  PlayerSnapshot self = brain_player(1, 2, at);
  self.wade = true;
  self.grounded = false;
  self.loadout = {RIFLE_TOOL, BLOCK_TOOL};
  self.blocks = 10;
  std::optional<BotIntent> intent = brain.decide(brain_frame({self}, 100.0));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank_build_step");
  self.position.z = RISEN_Z;
  intent = brain.decide(brain_frame({self}, 100.25));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank_build_step");
  EXPECT_EQ(intent->action.kind, BotActionKind::BUILD);
  EXPECT_EQ(intent->action.position, (Vector3{X, Y, 238}));

  // A bank three up, a spade and no blocks: the swimmer digs an entrance.
  SimpleVoxelWorld tall = sea_with_bank(236);
  self.position.z = SWIM_Z;
  self.loadout = {RIFLE_TOOL, SPADE_TOOL};
  self.blocks = 0;
  SimpleBotBrain digger(tall, 8.0);
  intent = digger.decide(brain_frame({self}, 100.0));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "water_bank:route_breach");
  EXPECT_EQ(intent->action.kind, BotActionKind::MELEE);
  EXPECT_EQ(intent->movement.affordance, MovementAffordance::BREACH);
  ASSERT_TRUE(digger.state_of(1, 1)->water_breach_target);
  EXPECT_EQ(digger.state_of(1, 1)->water_breach_target->x, X + 1);
}

// A climb out whose first block lands the body on a step in the river goes
// on while an enemy is in sight: fought from the step, the climb stalled
// until it timed out and the bot dropped back into the water.
TEST(WaterExitOnTheMap, AClimbOutGoesOnFromItsStepWhileAnEnemyIsInSight) {
  constexpr int X = 250;
  constexpr int Y = 250;
  SimpleVoxelWorld sea = sea_with_bank(236);
  SimpleBotBrain brain(sea, 8.0);
  PlayerSnapshot self = brain_player(1, 2, {X + 0.5, Y + 0.5, SWIM_Z});
  self.wade = true;
  self.grounded = false;
  self.orientation = {1.0, 0.0, 0.0};
  self.loadout = {RIFLE_TOOL, BLOCK_TOOL};
  self.weapon_tool = RIFLE_TOOL;
  self.tool = RIFLE_TOOL;
  self.weapon_ammo = {{RIFLE_TOOL, 10, 50}};
  self.blocks = 20;
  double now = 100.0;
  for (; now < 115.0 && !brain.skills.running(self); now += 0.25) brain.decide(brain_frame({self}, now));
  const LocomotionSkill* climb = brain.skills.running(self);
  ASSERT_NE(climb, nullptr) << "no climb out after 15 s in the water";
  ASSERT_EQ(climb->purpose, "climb_out");
  ASSERT_FALSE(climb->plan.steps.empty());
  ASSERT_FALSE(climb->plan.steps.front().build_cells.empty());

  // The first block stands; the body stands on it, out of the water.
  const VoxelCoordinate step = climb->plan.steps.front().build_cells.front();
  sea.apply(WorldDelta{1, 1, {VoxelChange{step.x, step.y, step.z, true}}});
  self.position = {step.x + 0.5, step.y + 0.5, step.z - 2.25};
  self.eye = self.position;
  self.wade = false;
  self.grounded = true;
  PlayerSnapshot enemy = brain_player(2, 3, {X + 6.5, Y + 0.5, 236 - 2.25});
  enemy.eye = enemy.position;
  enemy.health = 100;
  std::string roles;
  for (int i = 0; i < 4; ++i, now += 0.25) {
    const std::optional<BotIntent> intent = brain.decide(brain_frame({self, enemy}, now));
    ASSERT_TRUE(intent);
    roles += intent->debug_role + " ";
    EXPECT_NE(intent->debug_role.find("climb_out"), std::string::npos) << roles;
  }
  // The same body with no climb under way fights.
  SimpleBotBrain fresh(sea, 8.0);
  const std::optional<BotIntent> fight = fresh.decide(brain_frame({self, enemy}, now));
  ASSERT_TRUE(fight);
  EXPECT_EQ(fight->debug_role.find("climb_out"), std::string::npos) << fight->debug_role;
}

}  // namespace
}  // namespace tf::bots
