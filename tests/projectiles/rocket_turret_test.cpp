// Rocket turrets on a real server over the flat map: target choice by range,
// pitch and team, the fixed turning rate, the shot clock and the last rocket,
// the world-update rows, and destruction and removal.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/entity_services.h"
#include "projectiles/throwing_link.h"
#include "gamedata/enums.h"
#include "player/flat_world.h"
#include "projectiles/projectile_engine.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "session/world_update_replication.h"

namespace tf::test {
namespace {

// (target, ammo) pairs of the properties a peer was sent for one turret.
std::vector<std::pair<int, float>> turret_property_pairs(const RecordedPeer& peer, int entity_id) {
  // A change of target is sent as two packets, target and then ammo. The target is held until its
  // ammo arrives, and an ammo packet without a target before it is ignored.
  std::vector<std::pair<int, float>> out;
  std::optional<int> target;
  for (const Bytes& bytes : peer.sent) {
    if (bytes.empty() || bytes[0] != protocol::ChangeEntity::ID) continue;
    const auto packet = protocol::ChangeEntity::from_body(std::span<const std::uint8_t>(bytes).subspan(1));
    if (packet.entity_id != entity_id) continue;
    if (packet.action == protocol::CHANGE_ENTITY_SET_TARGET) target = packet.target_id;
    if (packet.action == protocol::CHANGE_ENTITY_SET_AMMO && target) {
      out.emplace_back(*target, packet.ammo);
      // Without the reset a later ammo packet would be paired with this old target.
      target.reset();
    }
  }
  return out;
}

struct TurretFixture : ::testing::Test {
  // Unlike the other fixtures this one adds a player before start_mode, because the reference
  // member owner has to be bound in the initializer list.
  TurretFixture() : owner(world.live(0, 300.5, 300.5, 59.75, TEAM1)) {
    world.start_mode();
    // Each placement takes one from the stock, and several tests place more than one.
    owner.rocket_turret_stock = 20;
  }

  // An enemy whose eye sits at the offset from the turret's gun pivot.
  Player& enemy_at(int id, const RocketTurret& turret, double dx, double dy, double dz, int team = TEAM2) {
    // Offsets count from the gun pivot and not from the entity's position, since range and pitch
    // are measured there; otherwise 30.0 would not be exactly 30.
    const EntityVec3 pivot = RocketTurretController::_aim_origin(turret);
    Player& p = world.live(id, pivot[0] + dx, pivot[1] + dy, pivot[2] + dz, team);
    aim_eye(p, turret, dx, dy, dz);
    return p;
  }
  // Moves body and eye together, so a test can shift a target by an exact distance without adding
  // a new player.
  static void aim_eye(Player& p, const RocketTurret& turret, double dx, double dy, double dz) {
    const EntityVec3 pivot = RocketTurretController::_aim_origin(turret);
    p.x = pivot[0] + dx;
    p.y = pivot[1] + dy;
    p.z = pivot[2] + dz;
    p.eye_x = p.x;
    p.eye_y = p.y;
    p.eye_z = p.z;
  }
  // A turret in open air above the ground, so that nothing blocks its sight.
  std::shared_ptr<RocketTurret> turret_at(double x, double yaw = 0.0, double now = 0.0) {
    return controller().place(owner, {x, 100.5, 40.0}, yaw, now);
  }
  RocketTurretController& controller() { return *world.server->rocket_turret_controller; }
  // The step length is fixed and just the clock varies. Calls with the same now still turn the gun
  // but do not bring the next shot nearer.
  void update(double now) { controller().update(1.0 / 60.0, now); }

  // Must stay above owner: members are initialized in the order they are declared, and owner is
  // taken from world.
  FlatWorld world;
  Player& owner;
};

TEST_F(TurretFixture, AcquiresWithinThirtyAndHoldsItsTargetOutToFifty) {
  auto near = turret_at(100.5);
  // Exactly 30.0 is still close enough to be acquired; 30.01 for the other turret is not. The
  // turrets are 100 blocks apart, so neither sees the other's enemy.
  Player& edge = enemy_at(1, *near, 30.0, 0.0, 0.0);
  auto far = turret_at(200.5);
  enemy_at(2, *far, 30.01, 0.0, 0.0);
  update(0.0);
  EXPECT_EQ(near->target_id, edge.id);
  EXPECT_FALSE(far->target_id);

  // At 50.0 a target already held is kept although a new one would be refused. The gap between the
  // two ranges stops a turret from flickering at the edge.
  aim_eye(edge, *near, 0.0, 50.0, 0.0);
  update(0.0);
  EXPECT_EQ(near->target_id, edge.id);
  aim_eye(edge, *near, 0.0, 50.01, 0.0);
  update(0.0);
  EXPECT_FALSE(near->target_id);
  // Placement itself sends the first pair, -1 for no target. Ammo stays at 10 because the clock
  // stands at 0.0 and no shot falls due.
  EXPECT_EQ(turret_property_pairs(world.peer_of(0), near->entity_id),
            (std::vector<std::pair<int, float>>{{-1, 10.0F}, {edge.id, 10.0F}, {-1, 10.0F}}));
}

TEST_F(TurretFixture, TargetsOnlyLivingEnemiesNoMoreThanThirtyDegreesBelow) {
  const double horizontal = 10.0;
  // Gives the drop for an angle at 10 blocks: 31 degrees is about 6.01 and 29 degrees about 5.54,
  // so the two rows lie on either side of the limit.
  const auto below = [&](double degrees) { return horizontal * std::tan(degrees * std::numbers::pi / 180.0); };
  struct Case {
    const char* what;
    double dz;  // downward
    int team;
    bool alive;
    bool target;
  };
  const Case cases[] = {
      {"31 degrees below", below(31.0), TEAM2, true, false},
      {"29 degrees below", below(29.0), TEAM2, true, true},
      {"far above", -20.0, TEAM2, true, true},
      {"a team mate of the owner", 0.0, TEAM1, true, false},
      {"a dead enemy", 0.0, TEAM2, false, false},
  };
  int next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Turrets are 60 blocks apart and each enemy is 10 from his own, so he stays 50 from the next
    // one, well outside the 30 needed to acquire.
    auto turret = turret_at(100.5 + 60.0 * next);
    Player& p = enemy_at(next++, *turret, horizontal, 0.0, c.dz, c.team);
    p.alive = c.alive;
    update(0.0);
    EXPECT_EQ(turret->target_id.has_value(), c.target);
    p.spawned = false;  // out of the next cases
  }
}

TEST_F(TurretFixture, TurnsThreeDegreesPerTickTheShortWayRound) {
  auto turret = turret_at(100.5, 0.0);
  enemy_at(1, *turret, 20.0, 0.0, 0.0);  // 90 degrees to the side
  int ticks = 0;
  // The limit of 100 ends the loop if the turret stops short; the count below then fails instead
  // of the test hanging.
  while (std::abs(turret->yaw - 90.0) > 1e-9 && ticks < 100) {
    update(0.0);
    ++ticks;
  }
  // 90 degrees at 3 per update makes 30. The clock does not move, so the turn depends on the
  // number of updates.
  EXPECT_EQ(ticks, 30);

  std::vector<double> path;
  double yaw = 170.0;
  for (int i = 0; i < 7; ++i) path.push_back(yaw = _approach_angle(yaw, -170.0, 3.0));
  // From 170 to -170 the short way is 20 degrees through 180. The angle runs past 180 unwrapped,
  // and after six steps 2 degrees are left, less than a step, so it lands on the target's own
  // value, -170.
  EXPECT_EQ(path, (std::vector<double>{173.0, 176.0, 179.0, 182.0, 185.0, 188.0, -170.0}));
  EXPECT_EQ(_approach(10.0, 4.0, 3.0), 7.0);
  // Just 2 away, less than the step of 3, so it stops at the target and does not overshoot to 7.
  EXPECT_EQ(_approach(10.0, 8.0, 3.0), 8.0);
}

TEST_F(TurretFixture, FiresNoSoonerThanTheIntervalAndGoesQuietAfterItsTenthRocket) {
  const double placed = 1000.0;
  auto turret = turret_at(100.5, 0.0, placed);
  Player& enemy = enemy_at(1, *turret, 0.0, 20.0, 0.0);  // straight ahead: aimed at once
  ProjectileEngine& engine = *world.server->projectile_engine;
  // The first shot falls due 1.5 seconds after placement, so at 1.49 the turret is aimed but must
  // wait.
  update(placed + 1.49);
  EXPECT_TRUE(engine.projectiles.empty());
  update(placed + 1.5);
  ASSERT_EQ(engine.projectiles.size(), 1U);
  const Projectile& rocket = engine.projectiles.front();
  EXPECT_EQ(rocket.spec.name, "rocket_turret_rocket");
  EXPECT_EQ(rocket.thrower_id, owner.id);
  EXPECT_NEAR(rocket.vy, 75.0, 1e-9);
  ASSERT_TRUE(rocket.entity_id);
  EXPECT_EQ(world.server->entity_registry->get(*rocket.entity_id)->type, ROCKET_ENTITY);

  // One update at each due time, from 3.0 to 15.0 after placement, gives the nine remaining shots.
  for (int shot = 2; shot <= 10; ++shot) update(placed + 1.5 * shot);
  EXPECT_EQ(turret->ammo, 0);
  // The ten rockets are still there because just the controller is updated; nothing here moves the
  // engine on.
  EXPECT_EQ(engine.projectiles.size(), 10U);
  auto pairs = turret_property_pairs(world.peer_of(0), turret->entity_id);
  ASSERT_GE(pairs.size(), 2U);
  EXPECT_EQ(pairs.back(), (std::pair<int, float>{enemy.id, 0.0F}));
  const size_t after_last_shot = pairs.size();
  // 16.5 would be the eleventh shot. The empty turret lets go of its target instead, which sends
  // one last pair of -1 and 0 ammo.
  update(placed + 16.5);
  pairs = turret_property_pairs(world.peer_of(0), turret->entity_id);
  ASSERT_EQ(pairs.size(), after_last_shot + 1);
  EXPECT_EQ(pairs.back(), (std::pair<int, float>{-1, 0.0F}));
  update(placed + 18.0);
  update(placed + 30.0);
  // The enemy is still in range, so an empty turret that kept acquiring would send more pairs
  // here.
  EXPECT_EQ(turret_property_pairs(world.peer_of(0), turret->entity_id).size(), after_last_shot + 1);
  EXPECT_EQ(engine.projectiles.size(), 10U);
}

TEST_F(TurretFixture, RowsReachTheWorldUpdateInPlacementOrder) {
  auto first = turret_at(100.5, 45.0);
  auto second = turret_at(160.5, -90.0);
  // Set directly on the turret: the packet is built from its current state, with no update in
  // between.
  second->pitch = 12.5;
  const protocol::WorldUpdate packet = world.server->replication->build_world_update_packet();
  ASSERT_EQ(packet.rocket_turrets.size(), 2U);
  EXPECT_EQ(packet.rocket_turrets[0].entity_id, first->entity_id);
  EXPECT_FLOAT_EQ(packet.rocket_turrets[0].yaw, 45.0F);
  EXPECT_EQ(packet.rocket_turrets[1].entity_id, second->entity_id);
  // The yaw goes out as it is stored, -90 and not 270.
  EXPECT_FLOAT_EQ(packet.rocket_turrets[1].yaw, -90.0F);
  EXPECT_FLOAT_EQ(packet.rocket_turrets[1].pitch, 12.5F);
}

TEST_F(TurretFixture, PlacementNeedsStockAndAnnouncesTheTurret) {
  owner.rocket_turret_stock = 1;
  auto turret = turret_at(100.5, 30.0, 5.0);
  ASSERT_TRUE(turret);
  EXPECT_EQ(owner.rocket_turret_stock, 0);
  // Placed at 5.0, plus the interval of 1.5.
  EXPECT_DOUBLE_EQ(turret->next_shot_at, 6.5);
  const MapEntity* entity = world.server->entity_registry->get(turret->entity_id);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->type, ROCKET_TURRET_ENTITY);
  EXPECT_EQ(entity->kind, "rocket_turret");
  // The entity keeps yaw 0 although the turret was placed at 30; the heading is held by the turret
  // and reaches clients through the world update rows.
  EXPECT_EQ(entity->yaw, 0.0);
  EXPECT_EQ(world.peer_of(0).count_id(protocol::CreateEntity::ID), 1);
  // The stock was used up by the first turret, so place() returns null; callers have to check the
  // pointer.
  EXPECT_FALSE(turret_at(120.5));
  EXPECT_EQ(controller().rocket_turrets.size(), 1U);
}

TEST_F(TurretFixture, DamageDestroysWithACreditedBlastWhileRemovalMakesNone) {
  Player& attacker = world.live(1, 300.5, 320.5, 59.75, TEAM2);
  auto shot_down = controller().place(owner, {100.5, 100.5, 62.0}, 0.0);
  Player& bystander = world.live(2, 100.5, 101.5, 59.75, TEAM1);
  bystander.x = 100.5;
  bystander.y = 101.5;
  bystander.z = 59.75;
  const EntityContext ctx = world.server->_build_entity_ctx();
  world.server->entity_registry->damage_entity(shot_down->entity_id, 99.0, &attacker, ctx);
  // The shared pointer keeps the turret readable after the controller has dropped it, which the
  // checks below rely on.
  EXPECT_DOUBLE_EQ(shot_down->health, 1.0);
  world.server->entity_registry->damage_entity(shot_down->entity_id, 1.0, &attacker, ctx);
  EXPECT_FALSE(controller().find(shot_down->entity_id));
  EXPECT_EQ(world.server->entity_registry->get(shot_down->entity_id), nullptr);
  EXPECT_LT(bystander.health, 100);
  // The bystander is on the owner's team, and the blast of the owner's turret counts for the enemy
  // who finished it.
  EXPECT_EQ(bystander._last_damage_source_id, attacker.id);

  auto unsupported = controller().place(owner, {140.5, 100.5, 62.0}, 0.0, 0.0, EntityCell{140, 100, 62});
  // Clearing the voxel is not enough here: the registry is told about the lost cell in a separate
  // call.
  world.set(140, 100, 62, false);
  world.server->entity_registry->support_removed({140, 100, 62}, ctx);
  EXPECT_FALSE(controller().find(unsupported->entity_id));

  auto owned = turret_at(200.5);
  // Counted just before the removal, since the two blasts above may already have sent damage
  // packets.
  const int damage_packets = world.peer_of(0).count_id(protocol::Damage::ID);
  EXPECT_EQ(controller().remove_by_owner(owner.id), std::vector<int>{owned->entity_id});
  EXPECT_TRUE(controller().rocket_turrets.empty());
  EXPECT_EQ(world.peer_of(0).count_id(protocol::Damage::ID), damage_packets);
  // One each for the turret shot down, the one that lost its support and the one removed with its
  // owner.
  EXPECT_EQ(world.peer_of(0).count_id(protocol::DestroyEntity::ID), 3);
}

TEST_F(TurretFixture, OneFailingTurretIsLoggedAndTheOthersStillRun) {
  LogCapture capture;
  auto failing = turret_at(100.5);
  auto healthy = turret_at(160.5);
  // Added after both placements, so that their own packets do not run into it and the failure
  // falls in update().
  add_throwing_connection(*world.server, protocol::ChangeEntity::ID, failing->entity_id);
  Player& first = enemy_at(1, *failing, 10.0, 0.0, 0.0);
  Player& second = enemy_at(2, *healthy, 10.0, 0.0, 0.0);
  update(0.0);
  EXPECT_EQ(controller().update_failures(), 1);
  EXPECT_EQ(capture.count("Rocket turret " + std::to_string(failing->entity_id) + " update failed"), 1U);
  // The healthy turret was placed second, so it gets a target just if the loop goes on after the
  // exception.
  EXPECT_EQ(healthy->target_id, second.id);
  // The failing turret has its target too, so the target is stored before the packet that throws
  // is sent.
  EXPECT_EQ(failing->target_id, first.id);
}

}  // namespace
}  // namespace tf::test
