// Chemical goo on a real server over the flat map (ground top at z 62): which
// voxels a bomb coats, how patches dissolve and follow their column down, and
// the damage and flag of the players who touch them.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/entity_services.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/flat_world.h"
#include "projectiles/projectile_impacts.h"
#include "projectiles/projectile_specs.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Checks the goo controller by placing patches with splash() or coat_block(), moving players or
// the clock, and calling update(). A patch belongs to one voxel and one owner, and an update
// handles both the voxel under it and the players touching it. The tests read the result from
// player health and the touching_goo flag, the controller's patch and contact containers, the
// terrain and the recorded packets. Time moves only when a test advances the clock, so the order
// of advancing, editing terrain and updating decides each outcome.
struct GooFixture : ::testing::Test {
  GooFixture() { world.start_mode(); }

  ChemicalGooController& goo() { return *world.server->goo_controller; }
  double now() const { return world.clock.wall(); }
  // Spawn protection is ended at once, because the tests read health right after the first
  // contact.
  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    p.x = x;
    p.y = y;
    p.z = z;
    p.end_spawn_protection();
    return p;
  }
  // One step is one update, however long the time advanced. A test that must change terrain
  // between the two calls them separately.
  void step(double seconds) {
    world.clock.advance(seconds);
    goo().update();
  }
  // True when at least one of the six face neighbours is air; the one at z - 1 lies above, as z
  // grows downward. The cell itself is not tested for being solid, so callers check that first.
  bool exposed(const EntityCell& c) const {
    const WorldManager& w = *world.server->world_manager;
    return !w.get_solid(c[0], c[1], c[2] - 1) || !w.get_solid(c[0] + 1, c[1], c[2]) ||
           !w.get_solid(c[0] - 1, c[1], c[2]) || !w.get_solid(c[0], c[1] + 1, c[2]) ||
           !w.get_solid(c[0], c[1] - 1, c[2]) || !w.get_solid(c[0], c[1], c[2] + 1);
  }

  FlatWorld world;
  LogCapture capture;
};

// Squared distance from a point to the voxel's centre, enough for ordering without a root. Voxel
// (100, 100, 40) against the burst at (100.3, 100.6, 40.9) gives 0.04 + 0.01 + 0.16 = 0.21.
double distance2(const EntityCell& c, double x, double y, double z) {
  const double dx = c[0] + 0.5 - x, dy = c[1] + 0.5 - y, dz = c[2] + 0.5 - z;
  return dx * dx + dy * dy + dz * dz;
}

TEST_F(GooFixture, BombOverALargeFloorCoatsTheFortyEightNearestExposedVoxelsAndNeverBlasts) {
  world.server->config.build_damage = false;
  // A floating floor two voxels thick: both layers are exposed, more than
  // enough for one bomb.
  for (int x = 90; x <= 110; ++x) {
    for (int y = 90; y <= 110; ++y) {
      world.set(x, y, 40, true);
      world.set(x, y, 41, true);
    }
  }
  Player& thrower = at(0, 80.5, 100.5, 59.75, TEAM1);
  // The victim stands on the floating floor, 2.25 above its top at 40 just as 59.75 is above the
  // ground at 62. A blast from the burst beside him would show in his health.
  Player& victim = at(1, 101.0, 100.5, 37.75, TEAM2);
  const double bx = 100.3, by = 100.6, bz = 40.9;
  Projectile bomb(*find_projectile_spec(CHEMICALBOMB_TOOL), CHEMICALBOMB_TOOL, {bx, by, bz}, {0, 0, 0},
                  std::nullopt, 0, now());
  explode_projectile(*world.server, Explosion::from(bomb));

  EXPECT_EQ(victim.health, 100);
  EXPECT_EQ(thrower.health, 100);
  ASSERT_EQ(goo().goo.size(), 48U);
  EXPECT_EQ(world.peer_of(1).count_id(protocol::CreateEntity::ID), 48);
  double farthest = 0.0;
  for (const auto& [id, patch] : goo().goo) {
    EXPECT_TRUE(patch.block[2] == 40 || patch.block[2] == 41);
    EXPECT_EQ(patch.owner_id, 0);
    // The farthest coated voxel sets the limit that the uncoated ones are measured against below.
    farthest = std::max(farthest, distance2(patch.block, bx, by, bz));
  }
  // No exposed voxel of the footprint left uncoated is nearer than a coated one.
  for (const ProjectileCell& offset : radius_damage_offsets(3)) {
    // The footprint is centred on the voxel holding the burst, (100.3, 100.6, 40.9) rounded down
    // to (100, 100, 40).
    const EntityCell cell{100 + offset[0], 100 + offset[1], 40 + offset[2]};
    if (!world.server->world_manager->get_solid(cell[0], cell[1], cell[2]) || !exposed(cell)) continue;
    if (goo()._goo_blocks.contains(cell)) continue;
    // Equal distance is allowed, since a tie at the limit of 48 may leave either voxel out.
    EXPECT_GE(distance2(cell, bx, by, bz), farthest);
  }

  // Open air and a deeply buried burst coat nothing; nor does a departed thrower.
  EXPECT_TRUE(goo().splash(300.5, 300.5, 20.0, &thrower).empty());
  EXPECT_TRUE(goo().splash(300.5, 300.5, 80.5, &thrower).empty());
  EXPECT_TRUE(goo().splash(300.5, 300.5, 61.9, nullptr).empty());
}

TEST_F(GooFixture, BuriedVoxelIsNeverCoatedEvenInsideTheFootprint) {
  Player& thrower = at(0, 80.5, 100.5, 59.75, TEAM1);
  // A pocket of air one voxel under the floor: the floor voxel above it is
  // exposed from below, the voxel two down is exposed from above, the rest stay buried.
  world.set(100, 100, 64, false);
  const auto made = goo().splash(100.5, 100.5, 66.5, &thrower);
  ASSERT_FALSE(made.empty());
  for (const auto& [id, patch] : goo().goo) EXPECT_TRUE(exposed(patch.block));
  // The pocket at z 64 opens voxel 65 from above, while 66 has solid neighbours on all sides. It
  // stays uncoated although the burst is inside it.
  EXPECT_FALSE(goo()._goo_blocks.contains(EntityCell{100, 100, 66}));
  EXPECT_TRUE(goo()._goo_blocks.contains(EntityCell{100, 100, 65}));
}

TEST_F(GooFixture, SteppingOnGooCostsTwoAtOnceThenThreeTwoThreeAndSteppingOffClearsIt) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& victim = at(1, 110.5, 100.5, 59.75, TEAM2);
  // The patch lies ten voxels from the victim, so the first update must neither flag nor hurt him.
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &thrower));
  goo().update();
  EXPECT_FALSE(victim.touching_goo);
  EXPECT_EQ(victim.health, 100);

  victim.x = 100.5;
  std::vector<int> taken;
  // The first pass updates without advancing the clock, so its 2 is the price of contact alone.
  // Each later pass adds 0.3 seconds, and the uneven 3, 2, 3 brings the total to 10.
  for (int i = 0; i < 4; ++i) {
    const int before = victim.health;
    if (i == 0)
      goo().update();
    else
      step(0.3);
    taken.push_back(before - victim.health);
    EXPECT_TRUE(victim.touching_goo);
  }
  EXPECT_EQ(taken, (std::vector<int>{2, 3, 2, 3}));

  victim.x = 110.5;
  const int before = victim.health;
  // The same 0.3 seconds that cost health on the goo cost nothing beside it, and the contact entry
  // under player id 1 is removed.
  step(0.3);
  EXPECT_FALSE(victim.touching_goo);
  EXPECT_EQ(victim.health, before);
  EXPECT_FALSE(goo().contacts.contains(1));
}

TEST_F(GooFixture, TheThrowerIsHurtByHisOwnGooWhileTeammatesAreSparedWithFriendlyFireOff) {
  world.server->config.build_damage = false;
  world.server->config.friendly_fire = false;
  Player& thrower = at(0, 100.5, 100.5, 59.75, TEAM1);
  Player& mate = at(1, 104.5, 100.5, 59.75, TEAM1);
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &thrower));
  // Both patches belong to the thrower, so the two players differ only in being the owner or his
  // teammate. The mate's flag stays false, which shows that it follows harm and not mere touch.
  ASSERT_TRUE(goo().coat_block({104, 100, 62}, &thrower));
  goo().update();
  EXPECT_EQ(thrower.health, 98);
  EXPECT_TRUE(thrower.touching_goo);
  EXPECT_EQ(mate.health, 100);
  EXPECT_FALSE(mate.touching_goo);
}

TEST_F(GooFixture, TwoOwnersGooCreditsTheFirstPatchInXYZOrder) {
  world.server->config.build_damage = false;
  Player& west = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& east = at(1, 310.5, 300.5, 59.75, TEAM1);
  // At x 101.0 the victim stands on the border of voxels 100 and 101 and touches both patches.
  Player& victim = at(2, 101.0, 100.5, 59.75, TEAM2);
  // The east owner's patch is coated first; the west one is met first.
  ASSERT_TRUE(goo().coat_block({101, 100, 62}, &east));
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &west));
  EXPECT_EQ(goo().touching_owner(victim), west.id);
  // Two health is exactly what the first contact takes, so a single update kills and the credit
  // can go to one owner only. Death also clears the flag.
  victim.health = 2;
  goo().update();
  EXPECT_FALSE(victim.alive);
  EXPECT_EQ(west.kills, 1);
  EXPECT_EQ(east.kills, 0);
  EXPECT_FALSE(victim.touching_goo);
}

TEST_F(GooFixture, DissolvedVoxelPassesItsGooDownForTheTimeLeft) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  const auto id = goo().coat_block({100, 100, 62}, &thrower);
  ASSERT_TRUE(id);
  // step() is not used here, because it would update before the voxel is removed. After 2.4 of 4.0
  // seconds the patch below must inherit the remaining 1.6 and not start afresh.
  world.clock.advance(2.4);
  world.set(100, 100, 62, false);
  goo().update();
  EXPECT_FALSE(goo().goo.contains(*id));
  ASSERT_EQ(goo().goo.size(), 1U);
  const auto& below = goo().goo.begin()->second;
  EXPECT_EQ(below.block, (EntityCell{100, 100, 63}));
  EXPECT_NEAR(below.expires_at - now(), 1.6, 1e-6);
  EXPECT_EQ(world.peer_of(0).count_id(protocol::DestroyEntity::ID), 1);

  // With air below the goo is gone.
  goo().clear();
  ASSERT_TRUE(goo().coat_block({120, 100, 62}, &thrower));
  world.set(120, 100, 62, false);
  // With 62 and 63 both gone there is no solid voxel directly beneath to take the goo.
  world.set(120, 100, 63, false);
  step(0.1);
  EXPECT_TRUE(goo().goo.empty());
}

TEST_F(GooFixture, GooDissolvesItsVoxelOnlyWhileItsOwnerIsOnTheServer) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &thrower));
  // Nine steps make 3.6 seconds, still short of the 4.0 a patch lasts, so the voxel must fall to
  // the goo within its lifetime.
  for (int i = 0; i < 9; ++i) step(0.4);
  EXPECT_FALSE(world.server->world_manager->get_solid(100, 100, 62));
  // A dissolved voxel hands its goo to the one below, so the leftovers are cleared. Otherwise
  // begin() might not be the new patch.
  goo().clear();
  ASSERT_TRUE(goo().coat_block({110, 100, 62}, &thrower));
  // No player has id 42. The patch keeps its place and its time, and only the missing owner can
  // explain why the voxel survives.
  goo().goo.begin().value().owner_id = 42;
  for (int i = 0; i < 9; ++i) step(0.4);
  EXPECT_TRUE(world.server->world_manager->get_solid(110, 100, 62));
}

// Goo dissolves its voxel with the client's single-voxel chemical damage
// (type 43), named by the thrower and caused by the patch: the only terrain
// hits of that type a chemical bomb's thrower ever sends.
TEST_F(GooFixture, DissolvingSendsTheChemicalDamageTypeCausedByThePatch) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  const auto id = goo().coat_block({100, 100, 62}, &thrower);
  ASSERT_TRUE(id);
  world.peer_of(0).sent.clear();
  // Seven steps of 0.4 seconds give one hit each. The first six carry 0.75, 4.5 in all, and the
  // seventh carries 31.75 and removes the voxel.
  for (int i = 0; i < 7; ++i) step(0.4);
  EXPECT_FALSE(world.server->world_manager->get_solid(100, 100, 62));
  const auto hits = sent_of<protocol::Damage>(world.peer_of(0));
  ASSERT_EQ(hits.size(), 7U) << "six cracks of 0.75, then the removal";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const protocol::Damage& hit = hits[i].second;
    EXPECT_EQ(hit.type, CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE);
    EXPECT_EQ(hit.type, UNKNOWN_DAMAGE) << "the id the client knows it by";
    EXPECT_EQ(hit.player_id, thrower.id);
    EXPECT_EQ(hit.causer_id, *id);
    EXPECT_FLOAT_EQ(hit.damage, i + 1 < hits.size() ? 0.75F : 31.75F);
    // The position is the voxel's whole-number coordinate, not its centre at 100.5.
    EXPECT_EQ(hit.position.x, 100.0F);
    EXPECT_EQ(hit.position.z, 62.0F);
  }
}

TEST_F(GooFixture, AtCapacityNewPatchesReplaceTheSoonestToDissolve) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  std::vector<int> ids;
  for (int i = 0; i < ChemicalGooController::MAX_ACTIVE_GOO; ++i) {
    const auto id =
        goo().coat_block({10 + (i % 16) * 2, 10 + (i / 16) * 2, 62}, &thrower, now(), 1.0 + 0.01 * i);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Flat ground: the top layer of the footprint, 37 voxels.
  const auto made = goo().splash(200.5, 200.5, 61.9, &thrower);
  // These 37 are below the 48 one bomb may coat, so each needs a place. The patches at index 0 to
  // 36 make room and the one at 37, with 1.37 seconds, is the first to survive.
  ASSERT_EQ(made.size(), 37U);
  EXPECT_EQ(goo().goo.size(), 192U);
  for (size_t i = 0; i < made.size(); ++i) EXPECT_FALSE(goo().goo.contains(ids[i])) << i;
  EXPECT_TRUE(goo().goo.contains(ids[made.size()]));
}

// A mode whose damage hook fails once, as a broken hook would.
struct GooHookFailsOnce : BaseMode {
  explicit GooHookFailsOnce(TumbleforgeServer& server) : BaseMode(server, "failing") { started = true; }
  std::optional<double> modify_incoming_damage(Player&, double, Player*, int) override {
    // The counter goes up before the throw, so only the first call fails; later calls return no
    // change to the damage.
    if (failures++ == 0) throw std::runtime_error("hook broke");
    return std::nullopt;
  }
  int failures = 0;
};

TEST_F(GooFixture, OneFailingContactIsLoggedAndTheOthersStillHurt) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& first = at(1, 100.5, 100.5, 59.75, TEAM2);
  Player& second = at(2, 110.5, 100.5, 59.75, TEAM2);
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &thrower));
  ASSERT_TRUE(goo().coat_block({110, 100, 62}, &thrower));
  // The server owns the mode, so this assignment destroys the one started by the fixture.
  world.server->mode = std::make_unique<GooHookFailsOnce>(*world.server);
  goo().update();
  EXPECT_TRUE(capture.contains("Goo update failed"));
  // The single failure has to fall on player 1 for this to hold. Player 2 then pays the usual 2 in
  // the same update, and neither patch is lost to the error.
  EXPECT_EQ(second.health, 98);
  EXPECT_EQ(goo().goo.size(), 2U);
  // The hook works from its second call on, so the player whose charge failed is hurt by the next
  // update.
  step(0.3);
  EXPECT_LT(first.health, 100);
}

TEST_F(GooFixture, DepartureTakesTheOwnersPatchesAndEndsContactsAtOnce) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& victim = at(1, 100.5, 100.5, 59.75, TEAM2);
  ASSERT_TRUE(goo().coat_block({100, 100, 62}, &thrower));
  goo().update();
  ASSERT_TRUE(victim.touching_goo);
  // No update follows, so the patch, the victim's flag and the destroy packet must all be settled
  // inside this call.
  forget_player_projectiles(*world.server, thrower.id);
  EXPECT_TRUE(goo().goo.empty());
  EXPECT_FALSE(victim.touching_goo);
  EXPECT_EQ(world.peer_of(1).count_id(protocol::DestroyEntity::ID), 1);
}

}  // namespace
}  // namespace tf::test
