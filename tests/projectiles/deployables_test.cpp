// What graves, dynamite, landmines, remote charges and radar stations do once
// placed, on a real server over the flat map (ground top at z 62): fuses that
// start at the first tick, chain reactions inside one blast, who is held to a
// blast, mines that arm and watch their trigger volume, charges that go off
// with their support, and stations that count their lifetime down.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "combat/conduct.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/flat_world.h"
#include "projectiles/projectile_impacts.h"
#include "projectiles/projectile_specs.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_player.h"
#include "projectiles/throwing_link.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Puts deployables straight into the registry, moves the clock by hand and ticks, then reads the
// result from the registry, the players and the packets recorded per peer. Timers start at an
// entity's first tick and not at its placement, so most tests tick once to start them and then use
// tick_after for the wait. place() also announces the entity to the clients, which decides what
// they are sent when it explodes. Owners often stand some 200 blocks away, where they see the
// packets without being hurt.
template <class Packet>
std::vector<Packet> deploy_packets(const RecordedPeer& peer) {
  std::vector<Packet> out;
  for (const Bytes& bytes : peer.sent) {
    // Byte 0 is the packet id, so the empty check has to come first. from_body expects the bytes
    // after the id.
    if (bytes.empty() || bytes[0] != Packet::ID) continue;
    out.push_back(Packet::from_body(std::span<const std::uint8_t>(bytes).subspan(1)));
  }
  return out;
}

// The ids of the entities a peer was told are gone, in order.
std::vector<int> deploy_destroyed_ids(const RecordedPeer& peer) {
  std::vector<int> ids;
  for (const auto& packet : deploy_packets<protocol::DestroyEntity>(peer)) ids.push_back(packet.entity_id);
  return ids;
}

// A damage-taking bystander that remembers who the blast charged.
class InstigatorProbe : public EntityBehavior {
 public:
  InstigatorProbe() {
    takes_damage = true;
    hit_radius = 0.5;
  }
  // Asks for the instigator while the blast is still being applied, because it is a property of
  // the blast under way. The attacker argument is ignored on purpose: the two need not be the
  // same.
  void on_damage(MapEntity&, double, Player*, const EntityContext& ctx) override {
    hits.push_back(conduct::current_blast_instigator(ctx.server));
  }
  std::vector<Player*> hits;
};

struct DeployableFixture : ::testing::Test {
  DeployableFixture() { world.start_mode(); }

  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    // Written again after live() so that the fields hold exactly these numbers. The mine cases
    // depend on it, where 103.0 fires and 103.01 does not.
    p.x = x;
    p.y = y;
    p.z = z;
    p.vx = p.vy = p.vz = 0.0;
    return p;
  }
  EntityRegistry& registry() { return *world.server->entity_registry; }
  // An entity resting on the ground voxel (x, y, 62), known to every client.
  MapEntity& place(int type, int x, int y, std::shared_ptr<EntityBehavior> behavior, int owner = 0,
                   std::string kind = "deployable") {
    EntityPlacement placement;
    placement.kind = std::move(kind);
    placement.player_id = owner;
    placement.behavior = std::move(behavior);
    // Ties the entity to the voxel below it: when support_removed is called for this cell, the
    // entity reacts.
    placement.support_cell = EntityCell{x, y, 62};
    MapEntity& entity = registry().place(type, x, y, 62.0, std::move(placement));
    // Makes the id known to the connected clients. A client that does not know an entity is not
    // sent the native packet of its blast.
    world.server->broadcast_create_entity(entity);
    return entity;
  }
  std::shared_ptr<TimedExplosiveBehavior> dynamite(int owner) {
    // The owner is given to the behavior here and to place() separately, so an entity that belongs
    // to someone other than player 0 needs both.
    return std::make_shared<TimedExplosiveBehavior>(owner, 7.0, 300.0, 7.0, 2, DYNAMITE_KILL, 8.0, true);
  }
  std::shared_ptr<ProximityMineBehavior> mine(int owner, int team) {
    return std::make_shared<ProximityMineBehavior>(owner, team, 100.0, 15.0, 1, LANDMINE_KILL, 2.5, 4.0, 6.0,
                                                   false, 3.0);
  }
  void tick() { registry().tick(world.server->_build_entity_ctx()); }
  // Jumps the clock first and then ticks once, so a timer has to go by elapsed time and not by the
  // number of ticks.
  void tick_after(double seconds) {
    world.clock.advance(seconds);
    tick();
  }
  bool present(int id) { return registry().get(id) != nullptr; }

  FlatWorld world;
  LogCapture capture;
};

TEST_F(DeployableFixture, GraveGoesOffSevenSecondsAfterItsFirstTickAtTheDryPointUnderTheCorpse) {
  // The corpse hangs about 20 blocks above the ground, and the player below stands on it at the
  // same x and y. A blast at the corpse's own height would be far from that player.
  Player& dead = at(0, 100.5, 100.5, 40.0, TEAM1);
  dead.vz = 3.0;
  Player& below = at(1, 100.5, 100.5, 59.75, TEAM2);
  below.health = 1;  // dies to the grave, so the kill type shows
  MapEntity* grave = spawn_death_grave(*world.server, dead);
  ASSERT_NE(grave, nullptr);
  const int id = grave->entity_id;
  EXPECT_EQ(grave->type, GRAVE_ENTITY);
  EXPECT_EQ(grave->kind, "grave");
  EXPECT_DOUBLE_EQ(grave->z, 40.0);
  EXPECT_DOUBLE_EQ(grave->vel[2], 3.0);
  EXPECT_EQ(dead._grave_entity_id, id);
  // A second grave waits for the first one to go.
  EXPECT_EQ(spawn_death_grave(*world.server, dead), nullptr);

  world.clock.advance(5.0);  // placement time does not count
  // Starts the seven seconds at clock 5.0. The next tick is at 11.75, more than seven seconds
  // after placement, so a fuse counted from placement would already have gone off there.
  tick();
  tick_after(6.75);
  EXPECT_TRUE(present(id));
  EXPECT_EQ(below.health, 1);
  tick_after(0.25);
  EXPECT_FALSE(present(id));
  // The victim stood on the ground, so the blast was at the dry point below and not at z 40.
  EXPECT_FALSE(below.alive);
  const auto kills = deploy_packets<protocol::KillAction>(world.peer_of(1));
  ASSERT_EQ(kills.size(), 1U);
  EXPECT_EQ(kills[0].kill_type, GRAVE_KILL);
  // The kill is credited to the player whose grave it was.
  EXPECT_EQ(kills[0].killer_id, 0);
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), std::vector<int>{id});
}

TEST_F(DeployableFixture, GraveWithCorpseExplosionsOffStillGoesAtSevenSecondsWithoutDamage) {
  world.server->config.game_rules.apply({{"RULE_ENABLE_CORPSE_EXPLOSION", false}});
  Player& dead = at(0, 100.5, 100.5, 59.75, TEAM1);
  // One block from the grave, so any blast damage would show in this health.
  Player& beside = at(1, 100.5, 101.5, 59.75, TEAM2);
  const int id = spawn_death_grave(*world.server, dead)->entity_id;
  tick();
  tick_after(7.0);
  EXPECT_FALSE(present(id));
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(1)), std::vector<int>{id});
  EXPECT_EQ(beside.health, 100);
  EXPECT_EQ(dead.health, 100);
}

TEST_F(DeployableFixture, DynamiteFuseRunsFromItsFirstTickAndItsNeighbourExplodesInsideItsBlast) {
  at(0, 300.5, 300.5, 59.75, TEAM1);
  const int first = place(DYNAMITE_ENTITY, 100, 100, dynamite(0)).entity_id;
  tick();
  world.clock.advance(3.0);
  // Placed one block away at 3.0 and ticked at once, so its own fuse would run until 10.0.
  const int second = place(DYNAMITE_ENTITY, 101, 100, dynamite(0)).entity_id;
  tick();  // arms the second stick with four seconds left on the first
  tick_after(3.75);
  EXPECT_TRUE(present(first));
  tick_after(0.25);
  EXPECT_FALSE(present(first));
  // Gone at 7.0, three seconds ahead of its own fuse, so the first stick's blast set it off.
  EXPECT_FALSE(present(second));
  // Each stick's terrain packet names it; the second stick is gone before
  // the first one's blast ends, and each DestroyEntity follows its own blast.
  std::vector<int> causers;
  for (const auto& packet : deploy_packets<protocol::Damage>(world.peer_of(0))) causers.push_back(packet.causer_id);
  // Sorted because the point is that each stick had a blast of its own; the order is checked
  // through the DestroyEntity ids below.
  std::sort(causers.begin(), causers.end());
  EXPECT_EQ(causers, (std::vector<int>{first, second}));
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), (std::vector<int>{second, first}));
}

// Entity ids run on through a busy round: a blast from entity 409 names 409
// in its two causer bytes, and only a client that saw that very entity gets
// the native packet. One that knows entity 153 (409's low byte) does not.
TEST_F(DeployableFixture, ABlastPastEntity255NamesItsCauserAndGoesNativeOnlyToItsWitnesses) {
  at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& late = at(1, 310.5, 300.5, 59.75, TEAM1);
  // Uses up ids one by one until 408 has been handed out, so the next placed entity gets 409. The
  // assertion after it guards that assumption.
  while (registry().allocate_id() < 408) {
  }
  const int id = place(DYNAMITE_ENTITY, 100, 100, dynamite(0)).entity_id;
  ASSERT_EQ(id, 409);
  late.connection->known_entity_ids.erase(id);
  // 409 - 256 = 153. A server that compared just the low byte would take this client for a
  // witness.
  late.connection->known_entity_ids.insert(id & 0xFF);
  // Drops the creation packets, so what remains was sent by the tick and the blast.
  world.peer_of(0).sent.clear();
  world.peer_of(1).sent.clear();
  tick();
  tick_after(7.0);
  ASSERT_FALSE(present(id));

  std::vector<Bytes> native;
  for (const Bytes& bytes : world.peer_of(0).sent) {
    if (!bytes.empty() && bytes[0] == protocol::Damage::ID) native.push_back(bytes);
  }
  ASSERT_EQ(native.size(), 1U);
  const Bytes& body = native[0];
  // Seven single bytes, two for the causer and three four-byte coordinates: 7 + 2 + 12 = 21.
  ASSERT_EQ(body.size(), 21U);
  // id, player, type, quarters, face, chunk check, seed, causer (i16), x y z.
  EXPECT_EQ(body[1], 0);
  EXPECT_EQ(body[2], DYNAMITE_DAMAGE);
  EXPECT_EQ(body[5], 1);
  // The causer is little-endian: 0x99 is 153 and 0x01 adds 256, which gives 409.
  EXPECT_EQ(body[7], 0x99);
  EXPECT_EQ(body[8], 0x01);
  const auto blast = protocol::Damage::from_body(std::span<const std::uint8_t>(body).subspan(1));
  EXPECT_EQ(blast.causer_id, 409);
  // Writing the parsed packet again must give the same bytes, so reading and writing agree on the
  // two-byte causer.
  EXPECT_EQ(blast.generate(), body);

  const auto exact = deploy_packets<protocol::Damage>(world.peer_of(1));
  // The client without the entity still has to learn of the blast's effect, so it gets weapon
  // damage packets in place of the native one.
  ASSERT_FALSE(exact.empty());
  for (const protocol::Damage& packet : exact) {
    EXPECT_EQ(packet.type, WEAPON_DAMAGE);
    EXPECT_EQ(packet.causer_id, 0) << "the thrower's id, not the entity";
  }
}

TEST_F(DeployableFixture, WhoIsHeldToAnExplosiveBlast) {
  Player& owner = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& shooter = at(1, 310.5, 300.5, 59.75, TEAM1);
  auto probe = std::make_shared<InstigatorProbe>();
  // In the air, 3.5 from the sticks and 1.5 from the mine, so no crater takes it.
  EntityPlacement probe_placement;
  probe_placement.kind = "probe";
  probe_placement.behavior = probe;
  registry().place(MACHINE_GUN, 104.0, 100.5, 61.0, probe_placement);

  // Shot: the shooter, not the owner.
  const int shot = place(DYNAMITE_ENTITY, 100, 100, dynamite(0)).entity_id;
  // The stick goes off inside this call, with no tick in between, so the shooter is known when the
  // blast is applied.
  registry().damage_entity(shot, 1.0, &shooter, world.server->_build_entity_ctx());
  EXPECT_FALSE(present(shot));
  // On its fuse: the owner.
  place(DYNAMITE_ENTITY, 100, 100, dynamite(0));
  tick();
  tick_after(7.0);
  // A mine stepped on: the owner, never the enemy who stepped on it.
  Player& enemy = at(2, 107.0, 100.5, 59.25, TEAM2);
  place(LANDMINE_ENTITY, 105, 100, mine(0, TEAM1));
  tick();
  tick_after(4.0);
  // One hit per blast, in the order of the three cases. A blast that missed the probe would shift
  // the later entries, so the count is asserted first.
  ASSERT_EQ(probe->hits.size(), 3U);
  EXPECT_EQ(probe->hits[0], &shooter);
  EXPECT_EQ(probe->hits[1], &owner);
  EXPECT_EQ(probe->hits[2], &owner);
  EXPECT_LT(enemy.health, 100);
}

TEST_F(DeployableFixture, MineArmsAfterFourSecondsAndWatchesItsTriggerVolume) {
  // Mine centre (100.5, 100.5, 61.5); feet are z + 2.25 standing, z + 1.35 crouching.
  struct Case {
    const char* what;
    double x, z;
    int team;
    bool crouch;
    bool fires;
  };
  // Height above the mine is 61.5 minus the feet, since z grows downward. At z 56.5 a standing
  // body gives 61.5 - 58.75 = 2.75 and fires the mine, but crouching gives 61.5 - 57.85 = 3.65 and
  // does not. Both limits include their edge: 2.5 sideways (103.0 - 100.5) and 3 upward.
  const Case cases[] = {
      {"enemy at exactly the trigger radius", 103.0, 59.25, TEAM2, false, true},
      {"enemy just beyond it", 103.01, 59.25, TEAM2, false, false},
      {"standing feet exactly 3 above the centre", 100.5, 56.25, TEAM2, false, true},
      {"standing feet 3.25 above", 100.5, 56.0, TEAM2, false, false},
      {"standing feet 2.75 above", 100.5, 56.5, TEAM2, false, true},
      {"the same body crouching: feet 3.65 above", 100.5, 56.5, TEAM2, true, false},
      {"crouching feet 0.85 above", 100.5, 59.3, TEAM2, true, true},
      {"team mate right on it", 100.5, 59.25, TEAM1, false, false},
  };
  int next_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before next_id is raised on the next line, so the first case is shifted by 20, the
    // second by 40 and so on. The player and the mine must share the same shift.
    const int shift = 20 * next_id;  // each case on its own patch of ground
    Player& stepper = at(next_id++, c.x + shift, 100.5, c.z, c.team);
    stepper.input.crouch = c.crouch;
    // Owner 99 is no player in this world, so the team alone decides who is spared.
    const int id = place(LANDMINE_ENTITY, 100 + shift, 100, mine(99, TEAM1)).entity_id;
    tick();
    tick_after(3.75);
    // An enemy already inside the volume does not set the mine off before it is armed.
    ASSERT_TRUE(present(id));
    tick_after(0.25);  // the first tick after arming
    EXPECT_EQ(!present(id), c.fires);
    stepper.spawned = false;  // out of the next cases
  }
}

TEST_F(DeployableFixture, LaunchedMineLandsAsATeamMineOrLosesOnlyItsFlightEntity) {
  Player& thrower = at(0, 90.5, 100.5, 59.75, TEAM2);
  // Builds what the launcher would leave on landing: the flying entity, known to the clients, and
  // the event that names it, its thrower and the voxel it came to rest on.
  const auto flight = [&](int x) {
    EntityPlacement placement;
    placement.kind = "projectile";
    MapEntity& entity = registry().place(PROJECTILE_MINE_ENTITY, x + 0.5, 100.5, 61.9, placement);
    world.server->broadcast_create_entity(entity);
    ProjectileDeployment event;
    event.x = x + 0.5;
    event.y = 100.5;
    event.z = 62.0;
    event.thrower_id = thrower.id;
    event.entity_id = entity.entity_id;
    event.support_cell = ProjectileCell{x, 100, 62};
    return event;
  };
  const ProjectileDeployment landed = flight(100);
  deploy_launched_mine(*world.server, landed);
  EXPECT_FALSE(present(*landed.entity_id));
  std::shared_ptr<MapEntity> mine_entity;
  for (const auto& entity : registry().all())
    if (entity->type == LANDMINE_ENTITY) mine_entity = entity;
  ASSERT_TRUE(mine_entity);
  EXPECT_EQ(mine_entity->player_id, thrower.id);
  // The entity's state carries the team, which here comes from the thrower, since the event does
  // not hold one.
  EXPECT_EQ(mine_entity->state, TEAM2);
  EXPECT_EQ(mine_entity->kind, "deployable");
  const auto* behavior = dynamic_cast<const ProximityMineBehavior*>(mine_entity->behavior.get());
  ASSERT_NE(behavior, nullptr);
  EXPECT_EQ(behavior->team, TEAM2);
  // A launched mine has its own kill and damage types, so it can be told from one placed by hand.
  EXPECT_EQ(behavior->kill_type, MINE_KILL);
  EXPECT_EQ(behavior->damage_type, MINE_LAUNCHER_DAMAGE);
  EXPECT_DOUBLE_EQ(behavior->arm_delay, 4.0);
  EXPECT_TRUE(capture.contains("MINE LAUNCHER deployed mine id=" + std::to_string(mine_entity->entity_id)));

  // Counted before the second flight entity exists, so an equal size afterwards means that it was
  // removed and no mine took its place.
  const size_t before = registry().size();
  const ProjectileDeployment dug = flight(120);
  // Removes the voxel named in the event before the deployment is handled, which leaves the mine
  // nothing to rest on.
  world.set(120, 100, 62, false);
  deploy_launched_mine(*world.server, dug);
  EXPECT_FALSE(present(*dug.entity_id));
  EXPECT_EQ(registry().size(), before);
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), (std::vector<int>{*landed.entity_id, *dug.entity_id}));
}

TEST_F(DeployableFixture, RemoteChargeShotVanishesButExplodesWithItsSupport) {
  Player& owner = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& enemy = at(1, 310.5, 300.5, 59.75, TEAM2);
  const int shot = place(C4_ENTITY, 100, 100, std::make_shared<RemoteChargeBehavior>(0)).entity_id;
  const int dug = place(C4_ENTITY, 120, 100, std::make_shared<RemoteChargeBehavior>(0)).entity_id;
  // Filled by hand because place() does not record charges with their owner. The checks below need
  // the list to see each id leave it.
  owner._c4_entity_ids = {shot, dug};

  registry().damage_entity(shot, 1.0, &enemy, world.server->_build_entity_ctx());
  EXPECT_FALSE(present(shot));
  EXPECT_EQ(owner._c4_entity_ids, std::vector<int>{dug});
  // No damage packet has gone out, so the shot charge was removed without a blast.
  EXPECT_TRUE(deploy_packets<protocol::Damage>(world.peer_of(0)).empty());

  // Reports the loss of the voxel directly, without digging it. The answer is the number of
  // entities that rested on it.
  EXPECT_EQ(registry().support_removed({120, 100, 62}, world.server->_build_entity_ctx()), 1);
  EXPECT_FALSE(present(dug));
  EXPECT_TRUE(owner._c4_entity_ids.empty());
  const auto blasts = deploy_packets<protocol::Damage>(world.peer_of(0));
  ASSERT_EQ(blasts.size(), 1U);
  EXPECT_EQ(blasts[0].type, C4_DAMAGE);
  EXPECT_EQ(blasts[0].causer_id, dug);
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), (std::vector<int>{shot, dug}));
}

TEST_F(DeployableFixture, OwnerSetsOffOnlyHisOwnLiveCharges) {
  Player& owner = at(0, 300.5, 300.5, 59.75, TEAM1);
  at(1, 310.5, 300.5, 59.75, TEAM2);
  const int mine_id = place(C4_ENTITY, 100, 100, std::make_shared<RemoteChargeBehavior>(0)).entity_id;
  const int foreign = place(C4_ENTITY, 140, 100, std::make_shared<RemoteChargeBehavior>(1), 1).entity_id;
  // One charge of his own, one that belongs to player 1 and one id without an entity. Just the
  // first may go off, yet the whole list is emptied.
  owner._c4_entity_ids = {mine_id, foreign, 999};
  EXPECT_EQ(detonate_remote_charges(*world.server, owner), 1);
  EXPECT_FALSE(present(mine_id));
  EXPECT_TRUE(present(foreign));
  EXPECT_TRUE(owner._c4_entity_ids.empty());
}

TEST_F(DeployableFixture, RadarStationCarriesItsRemainingLifetimeAndExpires) {
  Player& owner = at(0, 300.5, 300.5, 59.75, TEAM1);
  // Raised by hand because place() does not count stations. The expiry lowers it again, which the
  // check for 0 relies on.
  world.server->_radar_station_added(TEAM1);
  MapEntity& station = place(RADAR_STATION_ENTITY, 100, 100, std::make_shared<RadarStationBehavior>(TEAM1, 45.0));
  // Copied because the station is removed on expiry, and the reference must not be used after
  // that.
  const int id = station.entity_id;
  owner._radar_entity_id = id;
  tick();
  tick_after(30.0);
  // The fuse field is kept at the remaining lifetime, 45 - 30 = 15, and the wire entity carries
  // that same value.
  EXPECT_NEAR(station.fuse, 15.0, 1e-9);
  EXPECT_NEAR(station.to_wire_entity().fuse, 15.0F, 1e-4);
  tick_after(15.0);
  EXPECT_FALSE(present(id));
  EXPECT_FALSE(owner._radar_entity_id);
  EXPECT_EQ(world.server->_radar_station_counts[TEAM1], 0);
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), std::vector<int>{id});
}

TEST_F(DeployableFixture, FailedBlastStillAnnouncesAndRemovesTheExplodingEntity) {
  at(0, 300.5, 300.5, 59.75, TEAM1);
  // This connection throws when it is sent a Damage packet, so the blast fails partway through its
  // announcement.
  add_throwing_connection(*world.server, protocol::Damage::ID);
  const int id = place(DYNAMITE_ENTITY, 100, 100, dynamite(0)).entity_id;
  tick();
  tick_after(7.0);
  // The exception is counted and goes no further than the tick. The stick must still be removed
  // and announced, or it would stay in the world with its fuse run out.
  EXPECT_EQ(registry().hook_failures(), 1);
  EXPECT_FALSE(present(id));
  EXPECT_EQ(deploy_destroyed_ids(world.peer_of(0)), std::vector<int>{id});
}

TEST_F(DeployableFixture, LeaverTakesHisDeployablesWithoutABlast) {
  Player& owner = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& other = at(1, 310.5, 300.5, 59.75, TEAM2);
  world.server->_radar_station_added(TEAM1);
  const int stick = place(DYNAMITE_ENTITY, 100, 100, dynamite(0)).entity_id;
  const int station =
      place(RADAR_STATION_ENTITY, 102, 100, std::make_shared<RadarStationBehavior>(TEAM1), 0).entity_id;
  // Belongs to player 1 both in the entity and in its behavior, so it has to survive the other
  // player's leaving.
  const int theirs = place(DYNAMITE_ENTITY, 104, 100, dynamite(1), 1).entity_id;
  owner._radar_entity_id = station;
  // Any id will do here; the list has to be empty afterwards whether or not the entity exists.
  owner._c4_entity_ids = {5};
  remove_owned_deployables(*world.server, owner);
  EXPECT_FALSE(present(stick));
  EXPECT_FALSE(present(station));
  EXPECT_TRUE(present(theirs));
  EXPECT_EQ(world.server->_radar_station_counts[TEAM1], 0);
  EXPECT_FALSE(owner._radar_entity_id);
  EXPECT_TRUE(owner._c4_entity_ids.empty());
  // Read from the player who stays: no terrain damage was sent to him, so the stick was taken away
  // and did not explode.
  EXPECT_TRUE(deploy_packets<protocol::Damage>(world.peer_of(1)).empty());
  EXPECT_EQ(other.health, 100);
}

}  // namespace
}  // namespace tf::test
