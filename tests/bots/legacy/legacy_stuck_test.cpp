/*
 * Checks how a bot that stops making progress frees itself, from jumping and building through
 * digging and bridging to route escapes and a last drop. Each scene loads a small voxel field,
 * gives the bot a far objective on +x and decides once to create its state. The stuck tests then
 * set the remembered heading and counters and decide again with the bot unmoved, so the second
 * intent shows the chosen recovery. The last test needs one decision only, because it looks at a
 * route that cannot be planned at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "combat_fixtures.h"
#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_TOP;
using test::rifleman;
using test::SceneBrain;

constexpr int HOME_X = 250;
constexpr int HOME_Y = 250;

// The objective lies 50 columns along +x from home, far beyond the arrival radius of 2, so the bot
// has a reason to move in every scene. Its role, tdm_anchor, is what an intent carries when no
// recovery takes over.
ModeBotDecision far_objective() {
  ModeBotDecision decision;
  decision.position = test::standing(300, HOME_Y, FIELD_TOP);
  decision.role = "tdm_anchor";
  decision.arrival_radius = 2.0;
  return decision;
}

// Callers keep the returned pointer alive for as long as a scene uses the world; declaring it
// before the scene gives that order on destruction.
std::unique_ptr<WorkerVoxelWorld> world_with(const std::vector<VoxelChange>& cells) {
  auto world = std::make_unique<WorkerVoxelWorld>();
  world->load(test::field_snapshot(cells));
  return world;
}

// A bot of team 2 standing on support `support` of the home column.
PlayerSnapshot stuck_bot(std::int64_t id, int support) {
  PlayerSnapshot bot = rifleman(id, 2, HOME_X + 0.5, HOME_Y + 0.5);
  // The position from rifleman is replaced to match the given support, so the eye has to be
  // computed again below. Z grows downward, which is why the eye is at z - 1.5.
  bot.position = test::standing(HOME_X, HOME_Y, support);
  bot.eye = {bot.position.x, bot.position.y, bot.position.z - 1.5};
  bot.loadout = {SPADE_TOOL, BLOCK_TOOL, RIFLE_TOOL};
  return bot;
}

// Lowers the ground of the home column only, so its neighbours become walls of the given depth.
// The bot must then stand on support FIELD_TOP + depth.
void pit(std::vector<VoxelChange>& cells, int depth) {
  test::set_ground(cells, HOME_X, HOME_Y, FIELD_TOP + depth);
}

// A bot heading +x stands still from t = 10; it is decided again at 10.7,
// past the stall trigger.
struct StuckCase {
  const char* name;
  // An empty function in terrain, kit or prepare means that the scene keeps its default for that
  // part.
  std::function<void(std::vector<VoxelChange>&)> terrain;
  int support;
  std::function<void(PlayerSnapshot&)> kit;
  // Runs between the two decisions, on the state that the first one created.
  std::function<void(_BrainState&)> prepare;
  std::string_view role;
  BotActionKind action = BotActionKind::NONE;
};

TEST(LegacyStuckTest, RecoveryLadderByRole) {
  // Taking the block tool away closes the building recoveries, so digging or dropping has to be
  // chosen.
  const auto no_blocks = [](PlayerSnapshot& bot) { bot.loadout = {SPADE_TOOL, RIFLE_TOOL}; };
  // Sets how many attempts are already behind the bot; the decision under test is the next one.
  // attempts(2) therefore tests the third attempt, and attempts(3, 2) the fourth with two failed
  // escapes before it.
  const auto attempts = [](int done, int failures = 0) {
    return [done, failures](_BrainState& state) {
      state.stuck_attempts = done;
      state.route_escape_failures = failures;
    };
  };
  // One solid cell three above the support, in the home column alone, so the way to the sides
  // stays open.
  const auto ceiling = [](std::vector<VoxelChange>& cells) {
    cells.push_back(test::solid_cell(HOME_X, HOME_Y, FIELD_TOP - 3));
  };
  // Digs the columns next to home on the +x side, in the bot's own row only. gap(5) takes columns
  // 251 to 255, gap(1) just 251.
  const auto gap = [](int columns) {
    return [columns](std::vector<VoxelChange>& cells) {
      for (int x = HOME_X + 1; x <= HOME_X + columns; ++x) test::dig_pit(cells, x, HOME_Y);
    };
  };
  const StuckCase cases[] = {
      {"no goal, no heading, nothing above or around: not stuck",
       {},
       FIELD_TOP,
       {},
       [](_BrainState& state) {
         // Both sources of a direction must go: with either a goal or a heading left, standing
         // still would count as being stuck.
         state.path_goal.reset();
         state.last_path_direction = {};
       },
       "tdm_anchor"},
      {"a 2-high pit jumps out",
       [](auto& cells) { pit(cells, 2); },
       FIELD_TOP + 2,
       {},
       {},
       "hole_two_block_jump"},
      {"a 3-high pit with blocks jump-builds",
       [](auto& cells) { pit(cells, 3); },
       FIELD_TOP + 3,
       {},
       {},
       "hole_jump_build_launch"},
      {"a 3-high pit without blocks digs its wall",
       [](auto& cells) { pit(cells, 3); },
       FIELD_TOP + 3,
       no_blocks,
       {},
       "stuck_side_breach",
       BotActionKind::MELEE},
      {"a ceiling is broken on the first attempts",
       ceiling,
       FIELD_TOP,
       {},
       attempts(1),
       "hole_break_ceiling",
       BotActionKind::MELEE},
      {"a ceiling on the third attempt gives way to the route escape",
       ceiling,
       FIELD_TOP,
       {},
       attempts(2),
       "stuck_voxel_replan"},
      {"attempt 4 in a 2-high pit goes to the route escape",
       [](auto& cells) { pit(cells, 2); },
       FIELD_TOP + 2,
       {},
       attempts(3),
       "stuck_voxel_replan"},
      {"a wide gap with 3 blocks bridges 3 cells",
       gap(5),
       FIELD_TOP,
       [](PlayerSnapshot& bot) { bot.blocks = 3; },
       {},
       "water_gap_block_line",
       BotActionKind::BUILD_LINE},
      {"a wide gap with the prefab tool places a bridge",
       gap(5),
       FIELD_TOP,
       [](PlayerSnapshot& bot) {
         // The bridge is listed last, so picking the first prefab that is carried would fail this
         // case.
         bot.loadout = {SPADE_TOOL, PREFAB_TOOL, RIFLE_TOOL};
         bot.blocks = 300;
         bot.prefabs = {"prefab_safety_tube", "prefab_platform", "prefab_superbridge"};
       },
       {},
       "water_gap_prefab_bridge",
       BotActionKind::PLACE_PREFAB},
      {"a wide gap with 0 blocks builds nothing",
       gap(5),
       FIELD_TOP,
       [](PlayerSnapshot& bot) {
         // Both building tools and a bridge prefab are carried, so the empty block supply is the
         // only thing that stops the bot from building.
         bot.loadout = {SPADE_TOOL, BLOCK_TOOL, PREFAB_TOOL, RIFLE_TOOL};
         bot.blocks = 0;
         bot.prefabs = {"prefab_superbridge"};
       },
       {},
       "tdm_anchor"},
      {"a one-column gap takes a single block",
       gap(1),
       FIELD_TOP,
       {},
       {},
       "single_gap_bridge",
       BotActionKind::BUILD},
      {"a zombie climbs with its own construct",
       {},
       FIELD_TOP,
       [](PlayerSnapshot& bot) {
         bot.class_id = CLASS_ZOMBIE;
         // The zombie has no spade or block tool, and the ground is flat. The two prefab names
         // differ in letter case, and the expected argument must keep the spelling of the carried
         // one.
         bot.loadout = {ZOMBIE_PREFAB_TOOL};
         bot.blocks = 200;
         bot.prefabs = {"prefab_zombiebone", "Prefab_ZombieHand"};
       },
       {},
       "zombie_build_climb",
       BotActionKind::PLACE_PREFAB},
      {"the third escape from a pillar drops",
       [](auto& cells) { test::set_ground(cells, HOME_X, HOME_Y, 190); }, 190, no_blocks, attempts(3, 2),
       "stuck_emergency_drop"},
  };
  for (const StuckCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VoxelChange> cells;
    if (c.terrain) c.terrain(cells);
    const auto world = world_with(cells);
    SceneBrain scene(*world, far_objective());
    PlayerSnapshot bot = stuck_bot(1, c.support);
    if (c.kit) c.kit(bot);
    // The first decision records where the bot stands; without it there would be no state to edit
    // and no earlier moment to measure the stall from.
    ASSERT_TRUE(scene.decide(1, 10.0, {bot}));
    _BrainState& state = scene.brain.states().at({1, 1});
    // Set before prepare runs, so that a case can still clear the heading again.
    state.last_path_direction = {1.0, 0.0, 0.0};
    if (c.prepare) c.prepare(state);
    const std::optional<BotIntent> intent = scene.decide(1, 10.7, {bot});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, c.role);
    EXPECT_EQ(intent->action.kind, c.action);
    const BotAction& action = intent->action;
    if (c.role == "water_gap_block_line") {
      ASSERT_TRUE(action.position && action.end_position);
      // Both ends are included: cells 251, 252 and 253 use up the three blocks, although the gap
      // is five columns wide.
      EXPECT_EQ(action.end_position->x - action.position->x, 2.0);  // three cells
      EXPECT_EQ(action.position->x, HOME_X + 1);
    }
    if (c.role == "water_gap_prefab_bridge") {
      EXPECT_EQ(action.argument, "prefab_superbridge");
      ASSERT_TRUE(action.position);
      EXPECT_NEAR(action.position->x - bot.position.x, 4.0, 1e-9);
    }
    if (c.role == "zombie_build_climb") {
      EXPECT_EQ(action.argument, "Prefab_ZombieHand");
    }
    if (c.role == "stuck_emergency_drop") {
      EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
      EXPECT_EQ(intent->movement.affordance, MovementAffordance::DROP);
      ASSERT_TRUE(intent->look);
      // Since z grows downward, a target at least 5 larger than the bot's z means that it looks
      // down over the edge.
      EXPECT_GE(intent->look->target.z - bot.position.z, 5.0);
    } else if (c.role != "tdm_anchor") {
      EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
    }
  }
}

TEST(LegacyStuckTest, AJumpBuildPlacesOnceAirborneAndIsDroppedAfterItsDeadline) {
  std::vector<VoxelChange> cells;
  pit(cells, 3);
  const auto world = world_with(cells);
  // Each round builds a new scene on the same world, so the attempt count and the pending cell
  // start fresh.
  for (bool leaves_ground : {true, false}) {
    SCOPED_TRACE(leaves_ground);
    SceneBrain scene(*world, far_objective());
    PlayerSnapshot bot = stuck_bot(1, FIELD_TOP + 3);
    scene.decide(1, 10.0, {bot});
    scene.brain.states().at({1, 1}).last_path_direction = {1.0, 0.0, 0.0};
    EXPECT_EQ(scene.decide(1, 10.7, {bot})->debug_role, "hole_jump_build_launch");
    // The launch at 10.7 sets the deadline to 10.7 + 1.25 = 11.95, so at 11.9 the bot keeps trying
    // without a new attempt being counted.
    EXPECT_EQ(scene.decide(1, 11.9, {bot})->debug_role, "hole_jump_build_launch");  // still grounded, in time
    if (leaves_ground) {
      bot.grounded = false;
      const std::optional<BotIntent> place = scene.decide(1, 11.0, {bot});
      ASSERT_TRUE(place);
      EXPECT_EQ(place->debug_role, "hole_jump_build_place");
      EXPECT_EQ(place->action.kind, BotActionKind::BUILD);
      // This is the cell right above the pit's support, where the bot stood before it jumped; it
      // can be filled only while the bot is in the air.
      EXPECT_EQ(place->action.position, (Vector3{HOME_X, HOME_Y, FIELD_TOP + 2}));
      // The pending cell is cleared with the order, so the same jump does not build twice.
      EXPECT_FALSE(scene.brain.state_of(1, 1)->escape_build_cell);
    } else {
      // 1.25 s after the launch the pending cell goes; the next attempt starts afresh.
      scene.decide(1, 11.96, {bot});
      const _BrainState* state = scene.brain.state_of(1, 1);
      // Only the launches at 10.7 and 11.96 count as attempts; the repeat at 11.9 adds none.
      EXPECT_EQ(state->stuck_attempts, 2);
      EXPECT_NEAR(state->escape_build_until, 11.96 + 1.25, 1e-9);
    }
  }
}

TEST(LegacyStuckTest, TheFirstSideDetourTurnsByPlayerIdAndFailureCount) {
  const auto world = world_with({});
  // With no failures yet, the id alone picks the side: even id 4 turns toward -y and odd id 3
  // toward +y.
  for (const auto& [id, side] : {std::pair<std::int64_t, double>{4, -1.0}, {3, 1.0}}) {
    SCOPED_TRACE(id);
    SceneBrain scene(*world, far_objective());
    const PlayerSnapshot bot = stuck_bot(id, FIELD_TOP);
    scene.decide(id, 10.0, {bot});
    _BrainState& state = scene.brain.states().at({id, 1});
    state.last_path_direction = {1.0, 0.0, 0.0};
    state.path_goal.reset();  // no failed goal to replan toward
    // Three attempts are behind the bot, so this one skips the local recoveries and goes to the
    // route escape.
    state.stuck_attempts = 3;
    const std::optional<BotIntent> intent = scene.decide(id, 10.7, {bot});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, "stuck_route_retreat");
    // The detour goes mostly sideways with a little of the +x heading kept: (0.35, 1) scaled to
    // length 1 is about (0.33, 0.94).
    const Vector3 expected = normalized_xy(0.35, side);
    EXPECT_NEAR(intent->movement.direction.x, expected.x, 1e-9);
    EXPECT_NEAR(intent->movement.direction.y, expected.y, 1e-9);
    EXPECT_FALSE(intent->movement.sprint);
    EXPECT_EQ(state.route_escape_failures, 1);
    ASSERT_TRUE(state.route_escape_goal);
    EXPECT_NEAR(
        std::hypot(state.route_escape_goal->x - bot.position.x, state.route_escape_goal->y - bot.position.y),
        3.0, 1e-9);
    // A detour without progress for 1 s ends and the next escape begins at once.
    const std::optional<BotIntent> next = scene.decide(id, 11.75, {bot});
    ASSERT_TRUE(next);
    // The detour began at 10.7 and the bot has not moved by 11.75, which is 1.05 s; the count of 2
    // shows that a second escape started in that same decision.
    EXPECT_EQ(state.route_escape_failures, 2);
  }
}

TEST(LegacyStuckTest, AnUnplannableObjectiveRouteStandsFacingTheObjective) {
  // All 48 columns around home in a 7 by 7 square are raised, which leaves the bot at the bottom
  // of a shaft one column wide.
  std::vector<VoxelChange> cells;
  // A ring of walls 12 high and 2 thick around the home column: no route and no local plan leads out.
  for (int y = HOME_Y - 3; y <= HOME_Y + 3; ++y)
    for (int x = HOME_X - 3; x <= HOME_X + 3; ++x)
      if (std::max(std::abs(x - HOME_X), std::abs(y - HOME_Y)) >= 1)
        test::set_ground(cells, x, y, FIELD_TOP - 12);
  const auto world = world_with(cells);
  SceneBrain scene(*world, far_objective());
  const std::optional<BotIntent> intent = scene.decide(1, 10.0, {stuck_bot(1, FIELD_TOP)});
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "tdm_anchor");
  EXPECT_NEAR(std::hypot(intent->movement.direction.x, intent->movement.direction.y), 0.0, 1e-9);
  const _BrainState* state = scene.brain.state_of(1, 1);
  // Although the bot does not walk, it remembers the direction to the objective, and the goal is
  // kept as well, so later decisions still know where it wants to go.
  EXPECT_NEAR(state->last_path_direction.x, 1.0, 1e-9);
  ASSERT_TRUE(state->path_goal);
  EXPECT_EQ(*state->path_goal, far_objective().position);
}

}  // namespace
}  // namespace tf::bots
