/*
 * Checks the calls that feed a player its buttons, actions, position, velocity and aim. These
 * setters write the player's own cached fields and, when a world exists, the mover held in
 * _world_object; update() then steps the body from that state. The cases compare both sides after
 * a setter and again after a step. Some use a bare Player without a server, others a human
 * standing on the generated flat map.
 */
#include <gtest/gtest.h>

#include "core/server_world.h"
#include "player/player.h"
#include "voxel/player_mover.h"

#include "player/player_fixture.h"

namespace tf {
namespace {

constexpr double DT = 1.0 / 60.0;

struct LiveOnFlatMap : test::PlayerServerFixture {
  // The map is loaded before the human is added, so the body has a world to stand in. EXPECT is
  // used because a gtest ASSERT returns from the function and cannot be used in a constructor.
  LiveOnFlatMap() {
    EXPECT_TRUE(server->world_manager->load_map("no_such_map"));
    player = &add_human(0, "p", TEAM1);
    // The position is the eye, 2.25 above the feet, so this height puts the feet on the top of the
    // ground.
    player->spawn(100.5, 100.5, WorldManager::FLAT_MAP_Z - 2.25);
  }
  // Not owned: the server's player table keeps the object alive.
  Player* player = nullptr;
};

// The arguments run up, down, left, right, jump, crouch, sneak, sprint. The last call repeats the
// release outside a replay, and only then does the crouch edge clear.
TEST(PlayerOps, UpdateInputSetsTheButtonsAndTracksCrouchEdgesOnlyOnTheLivePath) {
  Player p(0, "p", TEAM1);
  p.update_input(true, false, true, false, true, true, false, true);
  EXPECT_TRUE(p.input.up && p.input.left && p.input.jump && p.input.crouch && p.input.sprint);
  EXPECT_FALSE(p.input.down || p.input.right || p.input.sneak);
  EXPECT_TRUE(p.jump_held);
  EXPECT_TRUE(p._crouch_edge_held);

  // A replayed frame releases the buttons but leaves the live edge state alone.
  p._applying_buffered_frame = true;
  p.update_input(false, false, false, false, false, false, false, false);
  EXPECT_FALSE(p.input.crouch);
  EXPECT_FALSE(p.jump_held);
  EXPECT_TRUE(p._crouch_edge_held);
  p._applying_buffered_frame = false;
  p.update_input(false, false, false, false, false, false, false, false);
  EXPECT_FALSE(p._crouch_edge_held);
}

// The player's own input records hover for each pack, while the mover sees it only with the
// builder pack. It is checked again after update(), since a step that copied the raw input over
// would undo the filter.
TEST(PlayerOps, HoverReachesTheMoverOnlyWithTheBuilderPack) {
  struct Case {
    int pack;
    bool mover_hover;
  };
  for (const Case& c : {Case{0, false}, Case{voxel::JETPACK_NORMAL, false},
                        Case{voxel::JETPACK_ENGINEER, false}, Case{voxel::JETPACK_UGCBUILDER, true}}) {
    // A new world for each pack, so no body state carries over from the case before.
    LiveOnFlatMap w;
    Player& p = *w.player;
    p.jetpack_id = c.pack;
    p.update_action_input(false, false, false, false, false, false, false, true, false);
    EXPECT_TRUE(p.input.hover) << c.pack;
    EXPECT_EQ(p._world_object->input.hover, c.mover_hover) << c.pack;
    // And the body step keeps it that way.
    p.update(DT);
    EXPECT_EQ(p._world_object->input.hover, c.mover_hover) << c.pack;
  }
}

// No step runs between the two hitbox readings, so the hover input alone is enough to end the
// crouched answer.
TEST(PlayerOps, AHoveringBuilderNeverShowsACrouchedHitbox) {
  LiveOnFlatMap w;
  Player& p = *w.player;
  p.jetpack_id = voxel::JETPACK_UGCBUILDER;
  p.update_input(false, false, false, false, false, true, false, false);
  p.update(DT);
  ASSERT_TRUE(p._world_object->crouch());
  EXPECT_TRUE(p.hitbox_crouched());
  p.update_action_input(false, false, false, false, false, false, false, true, false);
  EXPECT_FALSE(p.hitbox_crouched());
}

// A teleport clears the used-this-fall latch and the wade state and marks the body airborne, but
// an armed deploy request survives it.
TEST(PlayerOps, TeleportMovesBodyEyeAndMoverAndEndsThisFallsCanopyLatch) {
  LiveOnFlatMap w;
  Player& p = *w.player;
  p._parachute_used_this_fall = true;
  p._parachute_deploy_pending = true;
  p.wade = true;
  p.set_position(300.5, 200.5, 20.0);
  EXPECT_EQ(p.position(), (Vec3d{300.5, 200.5, 20.0}));
  EXPECT_EQ(p.eye(), p.position());
  EXPECT_EQ(p._world_object->position().x, 300.5);
  EXPECT_TRUE(p.airborne);
  EXPECT_FALSE(p.wade);
  EXPECT_FALSE(p._parachute_used_this_fall);
  EXPECT_TRUE(p._parachute_deploy_pending);
  EXPECT_TRUE(p._wade_stale_after_teleport);
  // Bounded at 600 steps, ten seconds, so a body that fails to land cannot hang the test.
  for (int i = 0; i < 600 && p.airborne; ++i) p.update(DT);
  EXPECT_FALSE(p.airborne);
  EXPECT_FALSE(p._wade_stale_after_teleport);  // the first grounded read ends the exception
}

// The first aim has length 1.2, only 0.2 off, and is not logged. The second has length 5, so it is
// logged and stored as (0, 3/5, 4/5).
TEST(PlayerOps, AimsFarFromUnitLengthAreLoggedWhenNormalised) {
  test::LogCapture logs;
  Player p(0, "Ada", TEAM1);
  p.set_orientation_vector(0.0, 1.2, 0.0);  // within 0.25 of unit length
  EXPECT_EQ(logs.count("Normalizing suspicious orientation"), 0U);
  p.set_orientation_vector(0.0, 3.0, 4.0);
  EXPECT_TRUE(
      logs.contains("Normalizing suspicious orientation for Ada: raw=(0.0000, 3.0000, 4.0000) "
                    "sanitized=(0.0000, 0.6000, 0.8000) magnitude=5.0000"));
  EXPECT_EQ(p.orientation(), (Vec3d{0.0, 0.6, 0.8}));
}

TEST(PlayerOps, ATeleportIntoOpenWaterReadsDryUntilTheBodyTouchesGround) {
  LiveOnFlatMap w;
  // Clears the column down through the water layer, so the body has nothing under its feet when it
  // arrives.
  for (int z = WorldManager::FLAT_MAP_Z; z <= voxel::WATER_Z; ++z)
    ASSERT_TRUE(w.server->world_manager->set_block(100, 100, z, false));
  Player& p = *w.player;
  p.set_position(100.5, 100.5, 237.5);  // feet in the water layer, nothing under them yet
  // The mover already reports wading here while the player reads dry; that difference is the
  // exception under test.
  ASSERT_TRUE(p._world_object->wade());
  ASSERT_TRUE(p.airborne);
  EXPECT_FALSE(p.wade);
  int airborne_steps = 0;
  while (p.airborne && airborne_steps < 600) {
    p.update(DT);
    // The step that lands also ends the exception, so wade is checked only on steps that finish in
    // the air.
    if (p.airborne) {
      EXPECT_FALSE(p.wade) << airborne_steps;
    }
    ++airborne_steps;
  }
  ASSERT_FALSE(p.airborne);
  // The landing step is counted too, so a count above 1 means at least one step ended still
  // airborne.
  EXPECT_GT(airborne_steps, 1);  // some steps were read in the air
  EXPECT_TRUE(p.wade);
  EXPECT_FALSE(p._wade_stale_after_teleport);
}

// Without a server there is no mover, yet the aim is still scaled to unit length, from 2.0 to 1.0.
TEST(PlayerOps, SettersStillUpdateTheCachedBodyWithoutAWorld) {
  Player p(0, "p", TEAM1);
  p.set_position(1.0, 2.0, 3.0);
  p.set_orientation_vector(0.0, 2.0, 0.0);
  p.set_velocity(0.5, 0.0, 0.0);
  EXPECT_EQ(p._world_object, nullptr);
  EXPECT_EQ(p.position(), (Vec3d{1.0, 2.0, 3.0}));
  EXPECT_EQ(p.orientation(), (Vec3d{0.0, 1.0, 0.0}));
  EXPECT_EQ(p.velocity(), (Vec3d{0.5, 0.0, 0.0}));
}

}  // namespace
}  // namespace tf
