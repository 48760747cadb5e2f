/*
 * Runs the legacy brain through short timed scenes and checks the role and action it picks for
 * class duties, water, reloading and health crates. The main test is a table: a case may supply
 * its own world, a mode decision, the players and extra entities, and its steps are decided in
 * time order on one SceneBrain. Because that brain keeps its memory between steps, cooldowns and
 * remembered contacts from one step shape the next. The later tests follow one crate target over
 * three seconds and call the static construct and melee choosers directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "combat_fixtures.h"
#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_BODY_Z;
using test::FIELD_TOP;
using test::rifleman;
using test::SCENE_X;
using test::SCENE_Y;
using test::SceneBrain;

// Hands ownership to the caller. A SceneBrain takes its world by reference, so the returned
// pointer has to outlive the scene built on it.
std::unique_ptr<WorkerVoxelWorld> loaded(const MapSnapshot& snapshot) {
  auto world = std::make_unique<WorkerVoxelWorld>();
  world->load(snapshot);
  return world;
}

// The directive may be left out, as the zombie cases do; the diamond mine case passes one beside
// its role.
ModeBotDecision decision_for(const Vector3& position, std::string role, std::string directive = {}) {
  ModeBotDecision decision;
  decision.position = position;
  decision.role = std::move(role);
  decision.directive = std::move(directive);
  decision.arrival_radius = 2.0;
  return decision;
}

// One decision of a scene: when, what changes before it, and the role it must give.
struct Step {
  // Passed to the brain as the frame's time, so the steps of a case have to be listed in rising
  // order.
  double at;
  // Edits the case's working copy of the players in place, so a change made in one step still
  // holds in the later ones.
  std::function<void(std::vector<PlayerSnapshot>&)> change;
  std::string_view role;
  // The default is also checked: a step that names no action asserts that the brain asks for none.
  BotActionKind action = BotActionKind::NONE;
};

struct ClassCase {
  const char* name;
  std::function<std::unique_ptr<WorkerVoxelWorld>()> world;  // none: the flat field
  std::optional<ModeBotDecision> mode;
  std::vector<PlayerSnapshot> players;  // the observer first
  std::vector<Step> steps;
  std::vector<EntitySnapshot> entities = {};
};

// Placed `distance` blocks from the scene's middle along +x, at body height, so a bot standing at
// the middle has it straight ahead.
EntitySnapshot health_crate(std::int64_t id, double distance) {
  EntitySnapshot entity;
  entity.entity_id = id;
  entity.entity_type = HEALTH_CRATE;
  entity.team = -1;
  entity.position = {SCENE_X + distance, SCENE_Y, FIELD_BODY_Z};
  return entity;
}

// Replaces the whole loadout but leaves the held weapon and ammunition as they were. A medic built
// from `home` therefore still has 10 rounds in the clip and gets no reload in place of its class
// action.
PlayerSnapshot kit(PlayerSnapshot bot, std::int64_t class_id, std::vector<int> loadout) {
  bot.class_id = class_id;
  bot.loadout = std::move(loadout);
  return bot;
}

// Player 2 on the observer's team at half the usual 100 health, `distance` blocks ahead along +x.
PlayerSnapshot wounded_mate(double distance) {
  PlayerSnapshot mate = rifleman(2, 2, SCENE_X + distance, SCENE_Y);
  mate.health = 50;
  return mate;
}

// Steps are placed around time limits. A medic that deploys at 10.0 must not deploy at 15.9 but
// must at 16.0, and a bank step built at 10.0 is followed by none at 10.5 and another at 10.8. The
// two claw cases share one wall and differ only in the marker, 5 or 9 columns from the bot's own.
TEST(LegacyClassActionsTest, ClassAndWorldActionsByRole) {
  const PlayerSnapshot home = rifleman(1, 2, SCENE_X, SCENE_Y);
  PlayerSnapshot swimmer = home;
  // The body stands on the sea bed: 239 - 2.25 gives z 236.75. Since z grows downward, the eye 1.5
  // higher is at 235.25.
  swimmer.position = test::standing(250, 250, 239);
  swimmer.eye = {swimmer.position.x, swimmer.position.y, swimmer.position.z - 1.5};
  swimmer.wade = true;
  // The outer lambda fixes the bank's top and the inner one is the world factory the case stores,
  // so the sea is built only when its case runs. The bank starts at x 251, the column next to the
  // swimmer's. A smaller top is a higher bank: 238 is within climbing reach, 234 is not.
  const auto sea_with_bank = [](int top) {
    return [top] {
      std::vector<VoxelChange> cells;
      for (int y = 240; y <= 260; ++y)
        for (int x = 251; x <= 260; ++x) test::raise_bank(cells, x, y, top);
      return loaded(test::snapshot_of(test::open_sea_vxl(), cells));
    };
  };
  // A wall 10 high across the whole field at x = 252, one block ahead of a bot at x 251.5.
  const auto walled = [] {
    std::vector<VoxelChange> cells;
    for (int y = test::FIELD_ORIGIN; y < test::FIELD_ORIGIN + test::FIELD_EDGE; ++y)
      test::set_ground(cells, 252, y, FIELD_TOP - 10);
    return loaded(test::field_snapshot(cells));
  };
  PlayerSnapshot miner = kit(rifleman(1, 2, 251.5, SCENE_Y), CLASS_MINER, {DYNAMITE_TOOL, RIFLE_TOOL});
  // Makes a step's change that sets the observer's health; players[0] is the observer by the
  // table's convention.
  const auto hurt = [](int health) {
    return [health](std::vector<PlayerSnapshot>& players) { players[0].health = health; };
  };
  const ClassCase cases[] = {
      {"a wading bot with a bank in reach climbs out every frame",
       sea_with_bank(238),
       std::nullopt,
       {swimmer},
       {{10.0, {}, "water_recovery"}, {10.01, {}, "water_recovery"}}},
      {"a wading bot below a tall bank builds steps 0.8 s apart",
       sea_with_bank(234),
       std::nullopt,
       {swimmer},
       {{10.0, {}, "water_bank_build_step", BotActionKind::BUILD},
        {10.5, {}, ""},
        {10.8, {}, "water_bank_build_step", BotActionKind::BUILD}}},
      {"an empty clip with reserve reloads out of combat",
       {},
       std::nullopt,
       {home},
       {{10.0, [](auto& players) { players[0].ammo_clip = 0; }, "maintenance_reload",
         BotActionKind::RELOAD}}},
      {"a medic deploys at a patient, then waits 6 s",
       {},
       std::nullopt,
       {kit(home, CLASS_MEDIC, {MEDPACK_TOOL, RIFLE_TOOL}), wounded_mate(3.0)},
       {{10.0, {}, "medic_support", BotActionKind::DEPLOY},
        {15.9, {}, ""},
        {16.0, {}, "medic_support", BotActionKind::DEPLOY}}},
      {"a medic runs to a distant patient",
       {},
       std::nullopt,
       {kit(home, CLASS_MEDIC, {MEDPACK_TOOL, RIFLE_TOOL}), wounded_mate(20.0)},
       {{10.0, {}, "medic_support"}}},
      {"a miner uses dynamite on a contact 2.0 s old, not 1.9, then retreats",
       walled,
       std::nullopt,
       {miner},
       {{10.0, {}, ""},
        {11.9, {}, ""},
        {12.0, {}, "miner_demolition", BotActionKind::DEPLOY},
        {12.1, {}, "blast_retreat"},
        {19.9, {}, "blast_retreat"}}},
      {"a zombie claws the cover on its hunt line",
       [] { return loaded(test::field_snapshot({test::solid_cell(252, 250, FIELD_TOP - 4)})); },
       decision_for(test::standing(255, 250, FIELD_TOP), "zombie_hunt_survivor"),
       {kit(home, CLASS_ZOMBIE, {ZOMBIEHAND_TOOL})},
       {{10.0, {}, "zombie_hunt_breach", BotActionKind::MELEE},
        {10.2, {}, "zombie_hunt_survivor"},
        {10.4, {}, "zombie_hunt_breach", BotActionKind::MELEE}}},
      {"a zombie does not claw toward a marker 9 blocks off",
       [] { return loaded(test::field_snapshot({test::solid_cell(252, 250, FIELD_TOP - 4)})); },
       decision_for(test::standing(259, 250, FIELD_TOP), "zombie_hunt_survivor"),
       {kit(home, CLASS_ZOMBIE, {ZOMBIEHAND_TOOL})},
       {{10.0, {}, "zombie_hunt_survivor"}}},
      {"a miner of the diamond mine digs its ring",
       {},
       decision_for(home.position, "diamond_mine", "mine"),
       {kit(home, CLASS_MINER, {PICKAXE_TOOL, RIFLE_TOOL})},
       {{10.0, {}, "diamond_mine_blocks", BotActionKind::MELEE}}},
      {"a wounded bot makes for a health crate",
       {},
       std::nullopt,
       {home},
       {{10.0, hurt(40), "resource"}, {10.5, hurt(50), ""}},
       {health_crate(40, 20.0)}},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays null when a case names no world, and the scene then uses the flat field. It is
    // declared before the scene so that it is destroyed after it.
    const std::unique_ptr<WorkerVoxelWorld> own = c.world ? c.world() : nullptr;
    SceneBrain scene(own ? *own : test::field_world(), c.mode);
    std::vector<PlayerSnapshot> players = c.players;
    // One scene serves all steps of a case. After the miner's step at 10.0 a contact is planted in
    // its memory, which makes it 1.9 s old at 11.9 and 2.0 s old at 12.0, the two sides of the
    // dynamite limit.
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      if (step.change) step.change(players);
      // A frame is built anew for each decision, so the case's entities have to be added again
      // each time.
      const std::optional<BotIntent> intent = scene.decide(1, step.at, players, [&](PerceptionFrame& frame) {
        for (const EntitySnapshot& entity : c.entities) frame.entities.push_back(entity);
      });
      ASSERT_TRUE(intent);
      EXPECT_EQ(intent->debug_role, step.role);
      EXPECT_EQ(intent->action.kind, step.action);
      // The miner learns of an enemy behind the wall, seen at 10.
      if (step.at == 10.0 && players[0].class_id == CLASS_MINER && !c.mode)
        scene.brain.states().at({1, 1}).remember({9, 1, {270.5, SCENE_Y, FIELD_BODY_Z}, {}, 10.0});
      if (step.role == "diamond_mine_blocks") {
        ASSERT_TRUE(intent->action.position);
        // The block must lie on the square ring two columns from the bot's own column (250, 250).
        // A cell in column (252, 249) gives max(2, 1) = 2 and passes. Its z is the middle of the
        // ground's top layer, hence the half.
        const Vector3& cell = *intent->action.position;
        EXPECT_EQ(std::max(std::abs(std::floor(cell.x) - 250.0), std::abs(std::floor(cell.y) - 250.0)), 2.0);
        EXPECT_EQ(cell.z, FIELD_TOP + 0.5);
      }
      if (step.role == "water_recovery" || step.role == "water_bank_build_step") {
        EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
      }
    }
  }
}

// The bot never moves, so it makes no progress toward crate 40 at 20 blocks. The target chosen at
// 10.0 still holds at 12.9 and is dropped at 13.0.
TEST(LegacyClassActionsTest, ACrateHeldThreeSecondsIsGivenUpForTheNextNearest) {
  PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  bot.health = 40;
  for (bool second_crate : {true, false}) {
    SCOPED_TRACE(second_crate);
    SceneBrain fresh;
    const auto decide = [&](double at) {
      return fresh.decide(1, at, {bot}, [&](PerceptionFrame& frame) {
        frame.entities.push_back(health_crate(40, 20.0));
        if (second_crate) frame.entities.push_back(health_crate(41, 30.0));
      });
    };
    EXPECT_EQ(decide(10.0)->debug_role, "resource");
    EXPECT_EQ(decide(12.9)->debug_role, "resource");
    // The first member of the target is the crate's entity id.
    EXPECT_EQ(fresh.brain.state_of(1, 1)->resource_target->first, 40);
    const std::optional<BotIntent> after = decide(13.0);
    // With a second crate the target passes to number 41 at 30 blocks. Without one it is cleared,
    // and the crate just given up is not taken again at once.
    if (second_crate) {
      EXPECT_EQ(after->debug_role, "resource");
      EXPECT_EQ(fresh.brain.state_of(1, 1)->resource_target->first, 41);
    } else {
      EXPECT_NE(after->debug_role, "resource");
      EXPECT_FALSE(fresh.brain.state_of(1, 1)->resource_target);
    }
  }
}

// The third argument of _select_prefab varies the pick among suitable constructs, and the fourth
// caps the block cost, with nullopt for no cap.
TEST(LegacyClassActionsTest, ConstructAndMeleeChoice) {
  const std::vector<std::string> traversal{"prefab_safety_tube", "prefab_platform", "prefab_superbridge"};
  EXPECT_EQ(BotBrain::_select_prefab(traversal, "traversal", 0, std::nullopt), "prefab_superbridge");
  EXPECT_EQ(BotBrain::_select_prefab(traversal, "traversal", 0, 100),
            "prefab_platform");  // the bridge is 222
  // Matching ignores case, yet the name comes back spelled as it was given. Seeds 4 and 5 over the
  // same list give different platforms.
  const std::vector<std::string> platforms{"prefab_small_platform", "Prefab_Platform"};
  EXPECT_EQ(BotBrain::_select_prefab(platforms, "traversal", 4, std::nullopt),
            "Prefab_Platform");  // shorter first
  EXPECT_EQ(BotBrain::_select_prefab(platforms, "traversal", 5, std::nullopt), "prefab_small_platform");
  // A ladder serves "climb" but not "traversal", so a list without a suitable construct yields
  // nullopt, not some other entry.
  EXPECT_EQ(BotBrain::_select_prefab({"prefab_ladder"}, "traversal", 0, std::nullopt), std::nullopt);
  EXPECT_EQ(BotBrain::_select_prefab({"prefab_ladder", "prefab_supertower"}, "climb", 0, std::nullopt),
            "prefab_ladder");
  EXPECT_EQ(BotBrain::_select_prefab({"prefab_superdome"}, "cover", 0, std::nullopt),
            std::nullopt);  // too big

  // The spade beats the pickaxe and the pickaxe beats the knife, wherever they stand in the
  // loadout. A rifle does not count, so a bot with nothing else gets nullopt.
  PlayerSnapshot bot;
  bot.loadout = {PICKAXE_TOOL, RIFLE_TOOL, SPADE_TOOL};
  EXPECT_EQ(BotBrain::_preferred_melee_tool(bot), SPADE_TOOL);
  bot.loadout = {RIFLE_TOOL, KNIFE_TOOL, PICKAXE_TOOL};
  EXPECT_EQ(BotBrain::_preferred_melee_tool(bot), PICKAXE_TOOL);
  bot.loadout = {RIFLE_TOOL, KNIFE_TOOL};
  EXPECT_EQ(BotBrain::_preferred_melee_tool(bot), KNIFE_TOOL);
  bot.loadout = {RIFLE_TOOL};
  EXPECT_EQ(BotBrain::_preferred_melee_tool(bot), std::nullopt);
}

}  // namespace
}  // namespace tf::bots
