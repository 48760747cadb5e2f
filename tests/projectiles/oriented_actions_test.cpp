// Thrown and launched items through the oriented action service and the
// UseOrientedItem handler, on a real server over the flat map: the held
// tool, the launch point against the simulated eyes, speed and fuse caps,
// stock, and what the other clients are shown.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "combat/anticheat.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/flat_world.h"
#include "projectiles/oriented_actions.h"
#include "projectiles/projectile_engine.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_player.h"
#include "session/oriented_item_handlers.h"

namespace tf::test {
namespace {

// z grows downward and the ground top is at 62, so the eyes are 22 blocks up in open air and the
// ground plays no part in the sight tests.
constexpr double EYE_Z = 40.0;

// Works for a packet type that has a static ID and from_body. The id byte is cut off before
// decoding, and the order of sending is kept.
template <class Packet>
std::vector<Packet> received(const RecordedPeer& peer) {
  std::vector<Packet> out;
  for (const Bytes& bytes : peer.sent) {
    if (bytes.empty() || bytes[0] != Packet::ID) continue;
    out.push_back(Packet::from_body(std::span<const std::uint8_t>(bytes).subspan(1)));
  }
  return out;
}

struct LaunchFixture : ::testing::Test {
  LaunchFixture() {
    world.start_mode();
    // A borrowed pointer: the server keeps ownership, so it is valid as long as world lives.
    service = world.server->oriented_actions.get();
  }

  // A thrower in the air holding `tool`, seen by the server at label 500.
  Player& thrower(int id, int tool, int team = TEAM1) {
    Player& p = world.live(id, 100.5, 100.5, EYE_Z, team);
    p.set_orientation_vector(1.0, 0.0, 0.0);
    // Eyes and body are put at the same point, so that distances measured from either agree with
    // off().
    p.x = p.eye_x = 100.5;
    p.y = p.eye_y = 100.5;
    p.z = p.eye_z = EYE_Z;
    p.vx = p.vy = p.vz = 0.0;
    p.loadout = {tool};
    p.set_tool(tool);
    p.oriented_stock[tool] = 3;
    // This is the eye position the service finds for label 500. Other labels, such as 900 below,
    // have no entry and take the fallback path.
    p.label_timelines.record_simulated(500, {100.5F, 100.5F, static_cast<float>(EYE_Z)}, {1.0F, 0.0F, 0.0F});
    return p;
  }
  // A launch point dx blocks straight ahead of the eyes, along the +x view direction.
  LaunchVec off(double dx) const { return {100.5 + dx, 100.5, EYE_Z}; }

  FlatWorld world;
  OrientedActionService* service = nullptr;
};

TEST_F(LaunchFixture, LaunchPointIsHeldAgainstTheSimulatedEyes) {
  Player& p = thrower(0, GRENADE_TOOL);
  // The player stands still and his eye at label 500 is known, so 3.5 blocks is too far and the
  // launch is refused.
  EXPECT_FALSE(service->use(p, GRENADE_TOOL, off(3.5), {10, 0, 0}, 2.0, 500));
  EXPECT_EQ(anticheat::counters(p)["launch_rejected"], 1);
  EXPECT_TRUE(world.server->projectile_engine->projectiles.empty());
  // A refused launch must not cost a grenade, so stock may be spent just after validation.
  EXPECT_EQ(p.oriented_stock[GRENADE_TOOL], 3);

  // Without the eye at the label, a player moving at 0.3 gets 2.88 blocks of slack.
  p.vx = 0.3;
  EXPECT_TRUE(service->_validated_launch(p, GRENADE_TOOL, off(3.5), {10, 0, 0}, 2.0, 900).has_value());
  // Same speed and same point, but here the eye is on record, so movement earns no slack.
  EXPECT_FALSE(service->_validated_launch(p, GRENADE_TOOL, off(3.5), {10, 0, 0}, 2.0, 500).has_value());
  p.vx = 0.0;

  // Within the muzzle no sight test; beyond it the launch must be in sight.
  for (int y = 98; y <= 103; ++y)
    for (int z = 37; z <= 43; ++z) world.set(101, y, z, true);
  // The wall's near face is at x 101.0, half a block from the eyes. 0.8 puts the launch at 101.3,
  // inside the wall, and it still passes; 2.0 puts it at 102.5, behind the wall, and fails.
  EXPECT_TRUE(service->_validated_launch(p, GRENADE_TOOL, off(0.8), {10, 0, 0}, 2.0, 500).has_value());
  EXPECT_FALSE(service->_validated_launch(p, GRENADE_TOOL, off(2.0), {10, 0, 0}, 2.0, 500).has_value());
  // NaN compares false with every number, so a bare "distance greater than limit" test would let
  // it through. It has to be refused as well.
  EXPECT_FALSE(service->_validated_launch(p, GRENADE_TOOL, {NAN, 0, 0}, {10, 0, 0}, 2.0, 500).has_value());
}

TEST_F(LaunchFixture, SpeedAndFuseAreCappedPerTool) {
  Player& p = thrower(0, GRENADE_TOOL);
  // Too high values are cut down rather than refused: 200 becomes 95 and the 4.0 second fuse
  // becomes 2.5.
  const auto grenade = service->_validated_launch(p, GRENADE_TOOL, off(0.5), {200, 0, 0}, 4.0, 500);
  ASSERT_TRUE(grenade);
  EXPECT_NEAR(grenade->velocity[0], 95.0, 1e-9);
  EXPECT_EQ(grenade->fuse, 2.5);
  // A negative fuse is raised to 0.0, which means an explosion at once and not one in the past.
  EXPECT_EQ(service->_validated_launch(p, GRENADE_TOOL, off(0.5), {10, 0, 0}, -1.0, 500)->fuse, 0.0);
  // The grenade is in hand here, yet the rocket is validated: whether a tool is held is checked by
  // use(), not by this step.
  const auto rocket2 = service->_validated_launch(p, RPG2_TOOL, off(0.5), {0, 240, 0}, 0.0, 500);
  EXPECT_EQ(rocket2->velocity[1], 240.0);
  // The molotov keeps its 9 seconds, so the 2.5 limit belongs to the grenade and is not a general
  // one.
  EXPECT_EQ(service->_validated_launch(p, MOLOTOV_TOOL, off(0.5), {10, 0, 0}, 9.0, 500)->fuse, 9.0);
  EXPECT_EQ(OrientedActionService::max_launch_speed(DYNAMITE_TOOL), 245.0);
  EXPECT_EQ(OrientedActionService::max_launch_speed(CLASSIC_GRENADE_TOOL), 72.5);
}

TEST_F(LaunchFixture, ToolNotHeldOrStockEmptyLaunchesNothing) {
  Player& p = thrower(0, GRENADE_TOOL);
  // A second player is needed as a witness, since relayed packets go to the others and not to the
  // thrower.
  world.live(1, 120.5, 100.5, EYE_Z, TEAM2);
  EXPECT_FALSE(service->use(p, RPG_TOOL, off(0.5), {10, 0, 0}, 0.0, 500));
  // Using a tool that is not in hand is dropped without a count, unlike the bad launch point
  // above, which raises launch_rejected.
  EXPECT_EQ(anticheat::counters(p).size(), 0U);
  p.oriented_stock[GRENADE_TOOL] = 0;
  EXPECT_FALSE(service->use(p, GRENADE_TOOL, off(0.5), {10, 0, 0}, 2.0, 500));
  EXPECT_TRUE(world.server->projectile_engine->projectiles.empty());
  EXPECT_EQ(world.peer_of(1).count_id(protocol::UseOrientedItem::ID), 0);
}

TEST_F(LaunchFixture, GrenadeIsRelayedToTheOthersAndSpent) {
  Player& p = thrower(0, GRENADE_TOOL);
  world.live(1, 120.5, 100.5, EYE_Z, TEAM2);
  p.disguised = true;
  protocol::UseOrientedItem packet;
  // Has to match the label recorded in thrower(), or the launch would be judged without the
  // simulated eye.
  packet.loop_count = 500;
  packet.player_id = 0;
  packet.tool = GRENADE_TOOL;
  packet.position = {100.8F, 100.5F, static_cast<float>(EYE_Z)};
  packet.velocity = {200.0F, 0.0F, 0.0F};
  packet.value = 4.0F;
  handle_oriented_item(*world.server, p, packet);

  ASSERT_EQ(world.server->projectile_engine->projectiles.size(), 1U);
  const Projectile& flying = world.server->projectile_engine->projectiles[0];
  // The tolerance is wider than in the direct calls because the values come out of 32-bit packet
  // fields.
  EXPECT_NEAR(flying.vx, 95.0, 1e-4);
  EXPECT_EQ(flying.thrower_id, 0);
  EXPECT_EQ(p.oriented_stock[GRENADE_TOOL], 2);
  EXPECT_FALSE(p.disguised);
  const auto relayed = received<protocol::UseOrientedItem>(world.peer_of(1));
  ASSERT_EQ(relayed.size(), 1U);
  EXPECT_EQ(relayed[0].player_id, 0);
  // The others get the capped fuse of 2.5 and not the 4.0 that was sent, so their grenade goes off
  // together with the server's.
  EXPECT_FLOAT_EQ(relayed[0].value, 2.5F);
  // Nothing is echoed back to the thrower.
  EXPECT_EQ(world.peer_of(0).count_id(protocol::UseOrientedItem::ID), 0);
}

TEST_F(LaunchFixture, RocketIsShownAsItsEntityAndStickyEntityCarriesItsFuse) {
  Player& p = thrower(0, RPG_TOOL);
  world.live(1, 120.5, 100.5, EYE_Z, TEAM2);
  ASSERT_TRUE(service->use(p, RPG_TOOL, off(0.5), {75, 0, 0}, 0.0, 500));
  auto created = received<protocol::CreateEntity>(world.peer_of(1));
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].set_entity.type, ROCKET_ENTITY);
  EXPECT_EQ(world.server->projectile_engine->projectiles.at(0).entity_id, created[0].set_entity.entity_id);
  // A rocket is announced by its entity alone; relaying the item too would show it to the others
  // twice.
  EXPECT_EQ(world.peer_of(1).count_id(protocol::UseOrientedItem::ID), 0);

  Player& q = thrower(2, STICKY_GRENADE_TOOL);
  // Drops the rocket's CreateEntity, so that the size check below counts just the sticky grenade.
  world.peer_of(1).sent.clear();
  ASSERT_TRUE(service->use(q, STICKY_GRENADE_TOOL, off(0.5), {20, 0, 0}, 1.0, 500));
  created = received<protocol::CreateEntity>(world.peer_of(1));
  ASSERT_EQ(created.size(), 1U);
  // The client asked for 1.0, but the entity carries the fixed 5.0.
  EXPECT_EQ(created[0].set_entity.fuse, 5.0F);
}

}  // namespace
}  // namespace tf::test
