// What the projectile phase makes of the engine's outcomes, on a real server
// over the flat map (ground top at z 62): stale explosions, the snowball's
// block and prediction packet, the drill's bore, and the objective drops.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/flat_world.h"
#include "projectiles/pickups.h"
#include "projectiles/projectile_engine.h"
#include "projectiles/projectile_impacts.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_player.h"
#include "protocol/packets_world.h"
#include "session/oriented_item_handlers.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Keeps sending order, so index 0 is the earliest match. The empty check has to come before
// reading the ID byte, and that byte is cut off because from_body is handed the body alone.
template <class Packet>
std::vector<Packet> received(const RecordedPeer& peer) {
  std::vector<Packet> out;
  for (const Bytes& bytes : peer.sent) {
    if (bytes.empty() || bytes[0] != Packet::ID) continue;
    out.push_back(Packet::from_body(std::span<const std::uint8_t>(bytes).subspan(1)));
  }
  return out;
}

// Each test gets its own server with a started mode. Helpers only set the scene; the tests then
// call the projectile functions directly or run one engine update, and read the results from
// player state, the entity registry and the messages recorded per peer.
struct ImpactFixture : ::testing::Test {
  ImpactFixture() { world.start_mode(); }

  // Position and velocity are written after live() returns, so the player stands exactly at the
  // given point and at rest, whatever live() left there.
  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    p.x = x;
    p.y = y;
    p.z = z;
    p.vx = p.vy = p.vz = 0.0;
    return p;
  }
  // A live flight entity of the tool's kind, known to every client.
  Projectile flying(int tool, const ProjectileVec& where, int thrower) {
    // The spec pointer is dereferenced unchecked, so the tool must have a projectile spec. The
    // projectile is not put into the engine's list; a test that wants the engine to update it has
    // to push it there itself.
    Projectile p(*find_projectile_spec(tool), tool, where, {0, 0, 0}, std::nullopt, thrower, 0.0);
    EntityPlacement placement;
    placement.kind = "projectile";
    // The entity is placed first because placing it yields the ID, which is then stored in the
    // projectile. That ID ties the later explosion or drill contact to the registry entry.
    MapEntity& entity =
        world.server->entity_registry->place(p.spec.entity_type, where[0], where[1], where[2], placement);
    world.server->broadcast_create_entity(entity);
    p.entity_id = entity.entity_id;
    return p;
  }
  bool solid(int x, int y, int z) const { return world.server->world_manager->get_solid(x, y, z); }

  FlatWorld world;
  LogCapture capture;
};

// The same rocket goes off twice beside the victim: first with its entity already removed, then
// with a fresh one. Only the second may hurt. The thrower stands 200 units off on both x and y,
// well away from the blast.
TEST_F(ImpactFixture, ExplosionOfAVanishedEntityIsDiscarded) {
  world.server->config.build_damage = false;
  at(0, 300.5, 300.5, 30.0, TEAM1);
  Player& victim = at(1, 100.5, 100.5, 30.0, TEAM2);
  Projectile rocket = flying(RPG_TOOL, {100.5, 100.5, 30.75}, 0);
  world.server->entity_registry->remove(*rocket.entity_id);
  explode_projectile(*world.server, Explosion::from(rocket));
  EXPECT_EQ(victim.health, 100);
  EXPECT_TRUE(capture.contains("Discarding stale rocket explosion for missing entity"));
  // The explosion is logged even though it is discarded, with coordinates at one decimal: 30.75
  // appears as 30.8.
  EXPECT_TRUE(capture.contains("ROCKET explode at (100.5,100.5,30.8)"));

  rocket = flying(RPG_TOOL, {100.5, 100.5, 30.75}, 0);
  explode_projectile(*world.server, Explosion::from(rocket));
  EXPECT_LT(victim.health, 100);
  EXPECT_EQ(world.server->entity_registry->get(*rocket.entity_id), nullptr);
  // A count of one covers both halves: the live rocket's entity is announced as destroyed once,
  // and the discarded explosion announces nothing.
  EXPECT_EQ(world.peer_of(1).count_id(protocol::DestroyEntity::ID), 1);
}

// The z axis points down, so a ball that touched the ground voxel at z 62 from above builds in the
// cell at z 61. The block takes the ball's colour, 0x123456 split into 0x12, 0x34 and 0x56, and
// the packet carries the ball's source_loop, 777.
TEST_F(ImpactFixture, SnowballOnTerrainBuildsAColouredBlockOfHealthThree) {
  Player& thrower = at(0, 90.5, 100.5, 59.75, TEAM1);
  Projectile ball = flying(SNOWBLOWER_TOOL, {100.5, 100.5, 61.5}, 0);
  ball.contact_block = ProjectileCell{100, 100, 62};
  ball.block_color = 0x123456;
  ball.source_loop = 777;
  // Earlier mode events are dropped so that the front of the queue below is the one raised by this
  // explosion.
  world.server->_mode_events.clear();
  explode_projectile(*world.server, Explosion::from(ball));

  ASSERT_TRUE(solid(100, 100, 61));
  const auto built = received<protocol::BlockBuildColored>(world.peer_of(0));
  ASSERT_EQ(built.size(), 1U);
  EXPECT_EQ(built[0].loop_count, 777);
  EXPECT_EQ(built[0].player_id, thrower.id);
  EXPECT_EQ(built[0].z, 61);
  EXPECT_EQ(built[0].color, (protocol::Color{0x12, 0x34, 0x56}));
  const auto prediction = received<protocol::Damage>(world.peer_of(0));
  ASSERT_FALSE(prediction.empty());
  EXPECT_EQ(prediction[0].type, 20);
  EXPECT_EQ(prediction[0].chunk_check, 0);
  ASSERT_FALSE(world.server->_mode_events.empty());
  EXPECT_EQ(world.server->_mode_events.front().name, "on_blocks_built");
  // Health 3: a map voxel's damage of 3 would leave it standing.
  EXPECT_FALSE(world.server->world_manager->apply_block_damage(100, 100, 61, 2.75).destroyed);
  // The first hit left 3 - 2.75 = 0.25, so another 0.5 is enough to destroy the block.
  EXPECT_TRUE(world.server->world_manager->apply_block_damage(100, 100, 61, 0.5).destroyed);

  // Never inside a living body, and only after a terrain hit.
  at(1, 110.5, 100.5, 59.75, TEAM2);
  // The player added at this spot has z 59.75 over ground at 62, so his body takes up the cell at
  // z 61 where the block would go.
  Projectile into_body = flying(SNOWBLOWER_TOOL, {110.5, 100.5, 61.5}, 0);
  into_body.contact_block = ProjectileCell{110, 100, 62};
  explode_projectile(*world.server, Explosion::from(into_body));
  EXPECT_FALSE(solid(110, 100, 61));
  // No contact_block is set here. The height is the same as for the ball that did build, so the
  // missing contact alone decides the outcome.
  Projectile in_air = flying(SNOWBLOWER_TOOL, {120.5, 100.5, 61.5}, 0);
  explode_projectile(*world.server, Explosion::from(in_air));
  EXPECT_FALSE(solid(120, 100, 61));
}

// While the drill's entity exists, one packet of type 10 naming it as causer stands for the whole
// bore. Once the entity is gone, the bore is sent as several WEAPON_DAMAGE packets instead.
TEST_F(ImpactFixture, DrillBoresWithItsFootprintOrExactPacketsOnceItsEntityIsGone) {
  at(0, 90.5, 100.5, 59.75, TEAM1);
  Projectile drill = flying(DRILLGUN_TOOL, {100.5, 100.5, 61.5}, 0);
  // Clearing the record before each contact makes the packet counts cover that contact only.
  world.peer_of(0).sent.clear();
  apply_drill_contact(*world.server, DrillContact{drill, {100, 100, 62}});
  auto packets = received<protocol::Damage>(world.peer_of(0));
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].type, 10);
  EXPECT_EQ(packets[0].chunk_check, 1);
  EXPECT_EQ(packets[0].causer_id, *drill.entity_id);

  world.server->entity_registry->remove(*drill.entity_id);
  world.peer_of(0).sent.clear();
  apply_drill_contact(*world.server, DrillContact{drill, {100, 100, 62}});
  packets = received<protocol::Damage>(world.peer_of(0));
  ASSERT_GT(packets.size(), 1U);
  for (const auto& packet : packets) EXPECT_EQ(packet.type, WEAPON_DAMAGE);
}

// Player 0 owns a rocket with an entity, player 1 a grenade. Forgetting player 0 must remove only
// his projectile, along with its registry entry, and tell the remaining peer.
TEST_F(ImpactFixture, ThrowerDepartureTakesItsProjectilesAndTheirEntities) {
  at(0, 90.5, 100.5, 40.0, TEAM1);
  at(1, 95.5, 100.5, 40.0, TEAM2);
  Projectile rocket = flying(RPG_TOOL, {100.5, 100.5, 30.0}, 0);
  // The engine gets a copy, so the local rocket still holds the entity ID for the lookup after the
  // engine's entry is gone.
  world.server->projectile_engine->projectiles.push_back(rocket);
  world.server->projectile_engine->spawn(GRENADE_TOOL, {1, 1, 1}, {}, 2.0, 1, 0.0);
  forget_player_projectiles(*world.server, 0);
  ASSERT_EQ(world.server->projectile_engine->projectiles.size(), 1U);
  EXPECT_EQ(world.server->projectile_engine->projectiles[0].thrower_id, 1);
  EXPECT_EQ(world.server->entity_registry->get(*rocket.entity_id), nullptr);
  EXPECT_EQ(world.peer_of(1).count_id(protocol::DestroyEntity::ID), 1);
}

// A mode whose damage hook fails once, as a broken hook would.
struct FailingOnceMode : BaseMode {
  // The mode is assigned to the server directly, so the constructor sets started itself.
  explicit FailingOnceMode(TumbleforgeServer& server) : BaseMode(server, "failing") { started = true; }
  std::optional<double> modify_incoming_damage(Player&, double, Player*, int) override {
    // The counter goes up before the throw, so the second call finds 1 and returns no override.
    if (failures++ == 0) throw std::runtime_error("hook broke");
    return std::nullopt;
  }
  int failures = 0;
};

// Both rockets fall due in the same update. The hook throws while the first one's damage is worked
// out, yet the second must still hit and both entities must go.
TEST_F(ImpactFixture, FailingOutcomeIsLoggedTheRestApplyAndEveryEntityGoes) {
  world.server->config.build_damage = false;
  world.server->mode = std::make_unique<FailingOnceMode>(*world.server);
  at(0, 300.5, 300.5, 30.0, TEAM1);
  Player& victim = at(1, 100.5, 100.5, 30.0, TEAM2);
  // Enough health to survive, so the loss can be checked exactly: 1000 - 140 = 860, one blast and
  // not two.
  victim.health = 1000;
  std::vector<int> entities;
  for (int i = 0; i < 2; ++i) {
    Projectile rocket = flying(RPG_TOOL, {100.5, 100.5, 30.75}, 0);
    rocket.explode_at = 0.0;  // due on the next update
    // IDs are kept aside because the update empties the engine's list.
    entities.push_back(*rocket.entity_id);
    world.server->projectile_engine->projectiles.push_back(rocket);
  }
  world.server->_update_grenades(DT);
  EXPECT_TRUE(world.server->projectile_engine->projectiles.empty());
  EXPECT_TRUE(capture.contains("Projectile outcome failed"));
  EXPECT_EQ(victim.health, 1000 - 140);  // the second blast still landed
  for (int id : entities) EXPECT_EQ(world.server->entity_registry->get(id), nullptr);
  EXPECT_EQ(world.peer_of(1).count_id(protocol::DestroyEntity::ID), 2);
}

TEST_F(ImpactFixture, DropsAreHeldToReachAndThrowSpeed) {
  Player& carrier = at(0, 100.0, 100.0, 40.0, TEAM1);
  // Too fast a throw is scaled down with its direction kept. A velocity of (30, 0, 40) has length
  // 50: the intel comes out at length 15, a factor of 0.3, and the bomb at 10, a factor of 0.2.
  // The diamond's (3, 0, 4), length 5, passes unchanged.
  const struct {
    int pickup;
    PickupVec velocity;
    PickupVec expected;
  } speeds[] = {{INTEL_PICKUP_ID, {30, 0, 40}, {9, 0, 12}},
                {BOMB_PICKUP_ID, {30, 0, 40}, {6, 0, 8}},
                {DIAMOND_PICKUP_ID, {3, 0, 4}, {3, 0, 4}}};
  for (const auto& c : speeds) {
    const auto cleaned = sanitize_drop(carrier, c.pickup, {100, 100, 45.0}, c.velocity);
    ASSERT_TRUE(cleaned) << c.pickup;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cleaned->second[i], c.expected[i], 1e-9) << c.pickup;
  }
  // The carrier is at z 40, so the 45.0 used above is 5.0 away and accepted, while 45.5 is
  // refused. A NaN coordinate is refused as well.
  EXPECT_FALSE(sanitize_drop(carrier, INTEL_PICKUP_ID, {100, 100, 45.5}, {0, 0, 0}));
  EXPECT_FALSE(sanitize_drop(carrier, INTEL_PICKUP_ID, {100, NAN, 45}, {0, 0, 0}));

  EXPECT_FALSE(broadcast_pickup(*world.server, carrier, 13, true, 2));
  ASSERT_TRUE(broadcast_pickup(*world.server, carrier, INTEL_PICKUP_ID, true, std::nullopt));
  // One pickup at a time: the carrier already holds the intel, so a second pickup fails.
  EXPECT_FALSE(broadcast_pickup(*world.server, carrier, DIAMOND_PICKUP_ID, true, 1));
  // A refused drop must leave the carrier still holding the pickup, so that the valid drop after
  // it succeeds.
  EXPECT_FALSE(broadcast_drop(*world.server, carrier, {100, 100, 45.5}, {0, 0, 0}));
  EXPECT_EQ(carrier.pickup_id, INTEL_PICKUP_ID);
  const auto drop = broadcast_drop(*world.server, carrier, {100, 100, 45.0}, {30, 0, 40});
  ASSERT_TRUE(drop);
  // The intel was picked up without a state, which comes back as 0 in the drop.
  EXPECT_EQ(drop->state, 0);
  EXPECT_FALSE(carrier.pickup_id.has_value());
  EXPECT_FALSE(carrier.pickup_burdensome);
  EXPECT_EQ(carrier.world_update_snapshot().pickup_id, NO_PICKUP_ID);
}

// The packet's pickup_id must match what the player carries. A mismatch changes nothing; a match
// moves the pickup, together with the state 7 it was taken with, into a new ground entity.
TEST_F(ImpactFixture, DropPickupHandlerPlacesTheGroundEntity) {
  Player& carrier = at(0, 100.0, 100.0, 40.0, TEAM1);
  ASSERT_TRUE(broadcast_pickup(*world.server, carrier, DIAMOND_PICKUP_ID, true, 7));
  protocol::DropPickup packet;
  packet.pickup_id = INTEL_PICKUP_ID;  // not what it carries
  packet.position = {100.0F, 100.0F, 42.0F};
  handle_drop_pickup(*world.server, carrier, packet);
  EXPECT_EQ(carrier.pickup_id, DIAMOND_PICKUP_ID);
  EXPECT_EQ(world.server->entity_registry->size(), 0U);

  packet.pickup_id = DIAMOND_PICKUP_ID;
  handle_drop_pickup(*world.server, carrier, packet);
  EXPECT_FALSE(carrier.pickup_id.has_value());
  ASSERT_EQ(world.server->entity_registry->size(), 1U);
  const auto entity = world.server->entity_registry->all().front();
  EXPECT_EQ(entity->type, DIAMOND_PICKUP_ID);
  EXPECT_EQ(entity->kind, "pickup");
  EXPECT_EQ(entity->state, 7);
  EXPECT_EQ(entity->radius, 0.5);
  // Clients learn of the ground pickup through DropPickup alone; no CreateEntity goes out beside
  // it.
  EXPECT_EQ(world.peer_of(0).count_id(protocol::DropPickup::ID), 1);
  EXPECT_EQ(world.peer_of(0).count_id(protocol::CreateEntity::ID), 0);
}

}  // namespace
}  // namespace tf::test
