// The shared blast on a real server over the flat map (ground top at z 62):
// fall-off to the body point, three-ray cover, self and team rules, stock
// explosion records, deferred and immediate pushes, terrain packets and
// damage-taking entities behind walls.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "combat/retail_explosions.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/flat_world.h"
#include "projectiles/blast.h"

namespace tf::test {
namespace {

constexpr double AIR_Z = 30.0;  // far above the ground: nothing blocks a ray

struct BlastFixture : ::testing::Test {
  BlastFixture() { world.start_mode(); }

  Player& stand(int id, double x, double y, int team, double z = AIR_Z) {
    Player& p = world.live(id, x, y, z, team);
    p.x = x;
    p.y = y;
    p.z = z;
    p.vx = p.vy = p.vz = 0.0;
    p.health = 1000;  // the blast's figure shows whole, not as a death
    return p;
  }
  static BlastRequest grenade(const BlastPoint& centre, Player* thrower) {
    BlastRequest r;
    r.centre = centre;
    r.damage = 230.0;
    r.block_damage = 4.0;
    r.kill_type = GRENADE_KILL;
    r.thrower = thrower;
    r.blast_radius = 4.0;
    r.knockback_min = 0.5;
    r.knockback_max = 1.0;
    r.terrain_damage_type = 7;
    return r;
  }
  static int lost(const Player& p) { return 1000 - p.health; }
  static double speed(const Player& p) { return std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz); }

  FlatWorld world;
};

TEST_F(BlastFixture, BodyPointTakesTheFullFigureAndTheThrowerHalf) {
  world.server->config.build_damage = false;
  Player& thrower = stand(0, 300.5, 300.5, TEAM1);
  Player& victim = stand(1, 100.5, 100.5, TEAM2);
  world.server->_apply_blast(grenade({100.5, 100.5, AIR_Z + 0.75}, &thrower));
  EXPECT_EQ(lost(victim), static_cast<int>(std::nearbyint(230.0 * victim_damage_multiplier(victim))));
  EXPECT_EQ(lost(thrower), 0);

  // The thrower on the centre: half, unless the blast is a classic grenade's.
  const BlastPoint own{300.5, 300.5, AIR_Z + 0.75};
  world.server->_apply_blast(grenade(own, &thrower));
  EXPECT_EQ(lost(thrower), static_cast<int>(std::nearbyint(115.0 * victim_damage_multiplier(thrower))));
  thrower.health = 1000;
  BlastRequest classic = grenade(own, &thrower);
  classic.damage = 130.0;
  classic.kill_type = CLASSIC_GRENADE_KILL;
  world.server->_apply_blast(classic);
  EXPECT_EQ(lost(thrower), static_cast<int>(std::nearbyint(130.0 * victim_damage_multiplier(thrower))));
}

TEST_F(BlastFixture, TeammatesArePushedNotHurtAndTheNeutralTeamTakesHalf) {
  world.server->config.build_damage = false;
  Player& thrower = stand(0, 300.5, 300.5, TEAM1);
  Player& mate = stand(1, 100.5, 100.5, TEAM1);
  Player& neutral = stand(2, 120.5, 100.5, TEAM_NEUTRAL);
  world.server->_apply_blast(grenade({101.5, 100.5, AIR_Z + 0.75}, &thrower));
  EXPECT_EQ(lost(mate), 0);
  EXPECT_LT(mate.vx, 0.0);  // pushed away from the centre
  world.server->_apply_blast(grenade({120.5, 100.5, AIR_Z + 0.75}, &thrower));
  EXPECT_EQ(lost(neutral), static_cast<int>(std::nearbyint(115.0 * victim_damage_multiplier(neutral))));

  world.server->config.friendly_fire = true;
  world.server->_apply_blast(grenade({101.5, 100.5, AIR_Z + 0.75}, &thrower));
  EXPECT_GT(lost(mate), 0);
}

TEST_F(BlastFixture, CoverScalesDamageAndPushByTheClearRays) {
  world.server->config.build_damage = false;
  Player& thrower = stand(0, 300.5, 300.5, TEAM1);
  // Two victims three blocks either side of the centre, eyes a little above
  // it; walls on one side cover the torso and legs rays but not the head's.
  Player& covered = stand(1, 103.5, 100.5, TEAM2, AIR_Z - 0.1);
  Player& clear = stand(2, 97.5, 100.5, TEAM2, AIR_Z - 0.1);
  world.set(103, 100, static_cast<int>(AIR_Z), true);
  world.set(103, 100, static_cast<int>(AIR_Z) + 1, true);
  world.server->_apply_blast(grenade({100.5, 100.5, AIR_Z}, &thrower));
  ASSERT_GT(lost(clear), 0);
  EXPECT_NEAR(lost(covered), lost(clear) / 2.0, 1.0);
  EXPECT_NEAR(speed(covered), speed(clear) / 2.0, 1e-9);

  // Every ray blocked: neither pushed nor hurt.
  covered.health = 1000;
  covered.vx = covered.vy = covered.vz = 0.0;
  for (int z = static_cast<int>(AIR_Z) - 2; z <= static_cast<int>(AIR_Z) + 2; ++z)
    world.set(103, 100, z, true);
  world.server->_apply_blast(grenade({100.5, 100.5, AIR_Z}, &thrower));
  EXPECT_EQ(lost(covered), 0);
  EXPECT_EQ(speed(covered), 0.0);
}

TEST_F(BlastFixture, TerrainPacketDefersThePushAndBuildDamageOffPushesAtOnce) {
  Player& thrower = stand(0, 300.5, 300.5, TEAM1);
  Player& victim = stand(1, 100.5, 100.5, TEAM2, 59.75);  // standing on the ground
  const BlastPoint on_ground{101.5, 100.5, 61.5};
  world.server->_apply_blast(grenade(on_ground, &thrower));
  EXPECT_GE(world.peer_of(1).count_id(37), 1);  // the native Damage packet
  EXPECT_EQ(speed(victim), 0.0);
  EXPECT_EQ(victim._pending_explosion_impulses.size(), 1U);

  world.peer_of(1).sent.clear();
  world.server->config.build_damage = false;
  world.server->_apply_blast(grenade(on_ground, &thrower));
  EXPECT_EQ(world.peer_of(1).count_id(37), 0);
  EXPECT_GT(speed(victim), 0.0);
  EXPECT_EQ(victim._pending_explosion_impulses.size(), 1U);
}

TEST_F(BlastFixture, StockRecordSetsTheRadiusAndPushOfALaunchedMine) {
  world.server->config.build_damage = false;
  Player& thrower = stand(0, 300.5, 300.5, TEAM1);
  Player& victim = stand(1, 104.5, 100.5, TEAM2);
  BlastRequest mine;
  mine.centre = {100.5, 100.5, AIR_Z + 0.75};
  mine.damage = 100.0;
  mine.block_damage = 15.0;
  mine.kill_type = MINE_KILL;
  mine.thrower = &thrower;
  mine.blast_radius = 3.0;  // the stock record's 6.0 wins
  mine.knockback_min = 0.0;
  mine.knockback_max = 0.0;
  world.server->_apply_blast(mine);
  EXPECT_GT(lost(victim), 0);
  EXPECT_NEAR(speed(victim), 0.75, 1e-9);
}

TEST_F(BlastFixture, EntityBehindAWallIsSpared) {
  world.server->config.build_damage = false;
  auto& registry = *world.server->entity_registry;
  EntityPlacement open;
  open.behavior = std::make_shared<MedpackBehavior>(TEAM1);
  EntityPlacement hidden;
  hidden.behavior = std::make_shared<MedpackBehavior>(TEAM1);
  const int seen = registry.place(MEDPACK_ENTITY, 98.5, 100.5, AIR_Z, std::move(open)).entity_id;
  const int walled = registry.place(MEDPACK_ENTITY, 102.5, 100.5, AIR_Z, std::move(hidden)).entity_id;
  for (int z = static_cast<int>(AIR_Z) - 2; z <= static_cast<int>(AIR_Z) + 2; ++z)
    world.set(101, 100, z, true);
  world.server->_apply_blast(grenade({100.5, 100.5, AIR_Z}, nullptr));
  EXPECT_EQ(registry.get(seen), nullptr);
  EXPECT_NE(registry.get(walled), nullptr);
}

TEST_F(BlastFixture, CraterOfTheCubeAndTheSightTest) {
  // No footprint type: the 3 x 3 x 3 cube, cell by cell.
  stand(0, 300.5, 300.5, TEAM1);
  BlastRequest cube;
  cube.centre = {100.4, 100.4, 61.6};
  cube.damage = 0.0;
  cube.block_damage = 40.0;
  cube.kill_type = ENTITY_KILL;
  world.server->_apply_blast(cube);
  for (int x = 99; x <= 101; ++x)
    for (int y = 99; y <= 101; ++y)
      EXPECT_FALSE(world.server->world_manager->get_solid(x, y, 62)) << x << "," << y;
  EXPECT_TRUE(world.server->world_manager->get_solid(102, 100, 62));

  EXPECT_FALSE(world.server->_blocked_los(10, 10, 40, 10, 10, 40));
  EXPECT_FALSE(world.server->_blocked_los(10, 10, 40, 20, 10, 40));
  EXPECT_TRUE(world.server->_blocked_los(10, 10, 40, 10, 10, 70));
}

}  // namespace
}  // namespace tf::test
