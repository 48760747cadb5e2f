/*
 * Checks that the three sets of task kinds divide the running kinds among them, and that a
 * coordinator built with the standard services carries a heal. The first test asks the static
 * ownership checks only. The second puts a medic and a wounded teammate on a small field and calls
 * the coordinator twice, so that both the choice of a task and a later step of it are covered.
 */
#include "bots/strategy/standard_task_kinds.h"

#include <gtest/gtest.h>

#include <string_view>

#include "bots/nav/simple_navigation.h"
#include "bots/nav/world_fixtures.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

TEST(StandardTaskKinds, EveryRunningTaskHasExactlyOneOwner) {
  for (std::string_view kind : {"heal", "resupply", "sabotage", "investigate", "rampart", "outpost", "bridge",
                                "breach", "cover", "strongpoint", "mischief", "schematic"}) {
    // Adding the answers as numbers catches a kind nobody owns (0) as well as one claimed twice (2
    // or 3).
    const int owners = int(SupportTaskKinds::owns_kind(kind)) + int(TerrainProjectKinds::owns_kind(kind)) +
                       int(SchematicTaskKinds::owns_kind(kind));
    EXPECT_EQ(owners, 1) << kind;
  }
  EXPECT_FALSE(SupportTaskKinds::owns_kind("") || TerrainProjectKinds::owns_kind("") ||
               SchematicTaskKinds::owns_kind(""));
}

PlayerSnapshot standing_bot(std::int64_t id, double dx, int health) {
  PlayerSnapshot p;
  p.player_id = id;
  p.generation = p.life_id = 1;
  p.team = 2;
  p.alive = p.spawned = p.grounded = p.is_bot = true;
  p.position = p.eye = {256.5 + dx, 256.5, test::FIELD_TOP - 2.25};
  p.health = health;
  p.blocks = 50;
  p.ammo_clip = 10;
  p.ammo_reserve = 30;
  p.tool = p.weapon_tool = RIFLE_TOOL;
  p.loadout = {RIFLE_TOOL, SPADE_TOOL};
  return p;
}

TEST(StandardTaskKinds, TheStandardCoordinatorSendsAMedicToAWoundedMateAndStepsItThere) {
  SimpleVoxelWorld world;
  world.load(test::field_snapshot({}));
  CooperativeBehavior coop(world, standard_cooperative_services());
  coop.epoch = {1, 1};
  PlayerSnapshot medic = standing_bot(3, 0.0, 100);
  medic.loadout.push_back(MEDPACK_TOOL);
  medic.deployable_stock = {{MEDPACK_TOOL, 1}};
  PerceptionFrame frame;
  frame.map_epoch = frame.mode_epoch = 1;
  frame.mode_id = "tdm";
  frame.behavior_version = "cooperative";
  frame.players = {medic, standing_bot(6, 5.0, 50)};
  // Frame id and time advance while the epochs stay equal to coop.epoch, so the heal taken at
  // 1.125 s must still be running at 1.25 s.
  for (int n = 1; n <= 2; ++n) {
    frame.frame_id = n;
    frame.created_at = 1.0 + 0.125 * n;
    const auto order = coop.decide(frame, frame.players[0], nullptr, std::nullopt);
    ASSERT_TRUE(order) << "decision " << n;
    EXPECT_EQ(order->role, "medic_approach");
    ASSERT_NE(coop.find_life(3, 1), nullptr);
    ASSERT_TRUE(coop.find_life(3, 1)->task);
    EXPECT_EQ(coop.find_life(3, 1)->task->kind, "heal");
  }
}

}  // namespace
}  // namespace tf::bots
