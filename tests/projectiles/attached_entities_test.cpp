// Stuck sticky grenades and riot-shield anchors on a real server over the
// flat map: what each connection is sent, in order, and when.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "combat/combat_system.h"
#include "core/server.h"
#include "entities/attached_entities.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "player/flat_world.h"
#include "projectiles/projectile_engine.h"
#include "protocol/packets_combat.h"
#include "protocol/packets_entity.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

// Drives stuck grenades and shield anchors through a real server and compares the packets recorded
// for each connection. A test places players, introduces a target to chosen connections, empties
// the recordings and then triggers the change, by a direct call or through _update_grenades. Stick
// events are queued by hand, so no grenade has to fly into its target first. What a connection
// receives depends on the players it was told about, so introductions must come before the change
// under test.
struct AttachedFixture : ::testing::Test {
  AttachedFixture() { world.start_mode(); }

  // The coordinates are written again after live(), so the player stands at exactly these figures
  // when a test computes with them.
  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
  }
  // Tells the connection of `viewer` about `subject`.
  void introduce(Player& viewer, Player& subject) { remember_player_life(*viewer.connection, subject); }

  // A sticky grenade in the engine, its flying entity known to every client.
  Projectile& sticky(const ProjectileVec& where, int thrower) {
    // The projectile starts at rest and without a fuse; a test that needs one sets explode_at
    // through the returned reference.
    Projectile p(*find_projectile_spec(STICKY_GRENADE_TOOL), STICKY_GRENADE_TOOL, where, {0, 0, 0},
                 std::nullopt, thrower, world.clock.wall());
    EntityPlacement placement;
    placement.kind = "projectile";
    placement.radius = 0.02;
    placement.player_id = thrower;
    placement.state = 2;
    MapEntity& entity =
        world.server->entity_registry->place(STICKY_GRENADE_ENTITY, where[0], where[1], where[2], placement);
    world.server->broadcast_create_entity(entity);
    // The entity id and the stuck flag are set before p is copied into the engine. Changes to p
    // after emplace_back would not reach the stored grenade, which is why callers get a reference
    // to the stored one.
    p.entity_id = entity.entity_id;
    p.stuck = true;
    return world.server->projectile_engine->projectiles.emplace_back(p);
  }
  // Packet positions count from the last clearing, so tests that compare positions or totals call
  // this just before the step they measure.
  void clear_sent() {
    for (RecordedPeer& peer : world.peers) peer.sent.clear();
  }

  FlatWorld world;
  LogCapture capture;
};

TEST_F(AttachedFixture, StickyStuckToAPlayerBecomesTheAnchoredEntityWithItsRemainingFuse) {
  Player& thrower = at(0, 90.5, 100.5, 59.75, TEAM1);
  Player& carrier = at(1, 100.5, 100.5, 59.75, TEAM2);
  Player& stranger = at(2, 150.5, 100.5, 59.75, TEAM2);
  // Connections 0 and 1 learn of the carrier and connection 2 does not, which is what splits the
  // expectations in the loop below.
  for (Player* viewer : {&thrower, &carrier}) introduce(*viewer, carrier);
  Projectile& grenade = sticky({100.5, 100.5, 60.75}, 0);
  const int flying_id = *grenade.entity_id;
  grenade.attached_player_id = 1;
  // The clock stands still until the event is published, so the whole 1.2 seconds must reach the
  // clients as the remaining fuse.
  grenade.explode_at = world.clock.wall() + 1.2;
  world.server->projectile_engine->attachment_events.emplace_back(StickyAttachment{grenade, 1});
  // Drops the creation of the flying entity, which would otherwise be counted with that of the
  // stuck one.
  clear_sent();

  EXPECT_EQ(attached_entities::publish_sticky_events(*world.server), 1);

  const Projectile& live = world.server->projectile_engine->projectiles.front();
  ASSERT_TRUE(live.entity_id);
  // Sticking swaps the entity instead of changing it: the grenade carries a new id and the flying
  // id is gone from the registry.
  EXPECT_NE(*live.entity_id, flying_id);
  const MapEntity* stuck = world.server->entity_registry->get(live.entity_id);
  ASSERT_NE(stuck, nullptr);
  EXPECT_EQ(stuck->type, 35);
  EXPECT_EQ(stuck->kind, "projectile");
  EXPECT_EQ(world.server->entity_registry->get(flying_id), nullptr);
  for (int peer = 0; peer < 3; ++peer) {
    const RecordedPeer& sent = world.peer_of(peer);
    const auto destroyed = sent_of<protocol::DestroyEntity>(sent);
    const auto created = sent_of<protocol::CreateEntity>(sent);
    const auto changes = sent_of<protocol::ChangeEntity>(sent);
    ASSERT_EQ(destroyed.size(), 1U) << peer;
    ASSERT_EQ(created.size(), 1U) << peer;
    EXPECT_EQ(destroyed[0].second.entity_id, flying_id);
    EXPECT_EQ(created[0].second.set_entity.type, 35);
    EXPECT_FLOAT_EQ(created[0].second.set_entity.fuse, 1.2F);
    // The first member of each pair is the packet's place in the recording. The flying entity has
    // to go before its replacement appears, and the replacement has to exist before a packet can
    // give it a target.
    EXPECT_LT(destroyed[0].first, created[0].first);
    if (peer == 2) {
      // This connection never learned of the carrier: no target for it.
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1U) << peer;
    EXPECT_EQ(changes[0].second.action, 5);
    EXPECT_EQ(changes[0].second.target_id, 1);
    EXPECT_LT(created[0].first, changes[0].first);
  }
  (void)stranger;
  // The log rounds to one decimal, so a z of 60.75 reads 60.8.
  EXPECT_TRUE(capture.contains("STICKY id=" + std::to_string(stuck->entity_id) +
                               " stuck at (100.5,100.5,60.8) target=1"));

  // Stuck on terrain before any fuse: the full stick fuse and no target.
  Projectile& on_wall = sticky({120.5, 100.5, 61.5}, 0);
  world.server->projectile_engine->attachment_events.emplace_back(StickyAttachment{on_wall, std::nullopt});
  clear_sent();
  attached_entities::publish_sticky_events(*world.server);
  const auto created = sent_of<protocol::CreateEntity>(world.peer_of(0));
  // A single creation also shows that the earlier event was used up by the first call and is not
  // published again.
  ASSERT_EQ(created.size(), 1U);
  EXPECT_FLOAT_EQ(created[0].second.set_entity.fuse, 5.0F);
  EXPECT_TRUE(sent_of<protocol::ChangeEntity>(world.peer_of(0)).empty());
}

TEST_F(AttachedFixture, StickyThatSticksAndExplodesInOneUpdateIsNeverSwapped) {
  at(0, 90.5, 100.5, 59.75, TEAM1);
  Projectile& grenade = sticky({100.5, 100.5, 61.9}, 0);
  // The helper hands out a stuck grenade, so this one is set loose again and given a downward
  // speed, z growing towards the ground.
  grenade.stuck = false;
  grenade.vz = 5.0;
  // Already due: the engine explodes it before any motion, but the stick
  // event of the same update is still queued.
  grenade.explode_at = world.clock.wall();
  world.server->projectile_engine->attachment_events.emplace_back(StickyAttachment{grenade, std::nullopt});
  clear_sent();
  world.server->_update_grenades(DT);
  EXPECT_TRUE(world.server->projectile_engine->projectiles.empty());
  // No creation at all also passes; only one of the stuck type would fail.
  for (const auto& [index, created] : sent_of<protocol::CreateEntity>(world.peer_of(0)))
    EXPECT_NE(created.set_entity.type, 35);
  EXPECT_FALSE(capture.contains("STICKY id="));
}

TEST_F(AttachedFixture, CarrierDeathFreesTheGrenadeWhereItRests) {
  Player& thrower = at(0, 90.5, 100.5, 59.75, TEAM1);
  Player& carrier = at(1, 100.5, 100.5, 59.75, TEAM2);
  introduce(thrower, carrier);
  Projectile& grenade = sticky({100.5, 100.5, 60.75}, 0);
  grenade.attached_player_id = 1;
  grenade.explode_at = world.clock.wall() + 3.0;
  world.server->projectile_engine->attachment_events.emplace_back(StickyAttachment{grenade, 1});
  world.server->_update_grenades(DT);
  // The id is read after the update, because that update publishes the stick event and replaces
  // the flying entity.
  const int stuck_id = *world.server->projectile_engine->projectiles.front().entity_id;
  carrier.x = 104.0;  // the grenade rode along to here
  // This update carries the grenade along to x 104 while the bearer still lives. Without it the
  // resting place checked below would not show that the grenade had moved.
  world.server->_update_grenades(DT);
  clear_sent();

  carrier.die(nullptr, FALL_KILL);
  world.server->_update_grenades(DT);
  const auto changes = sent_of<protocol::ChangeEntity>(world.peer_of(0));
  // Two changes are expected in this order: the target is cleared with -1, then the position is
  // sent. The grenade had no x offset from its carrier and hung 1 below his z of 59.75, so it
  // rests at 104.0 and 60.75.
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].second.entity_id, stuck_id);
  EXPECT_EQ(changes[0].second.action, 5);
  EXPECT_EQ(changes[0].second.target_id, -1);
  EXPECT_EQ(changes[1].second.action, 1);
  EXPECT_FLOAT_EQ(changes[1].second.pos_x, 104.0F);
  EXPECT_FLOAT_EQ(changes[1].second.pos_z, 60.75F);
  EXPECT_FALSE(world.server->projectile_engine->projectiles.front().attached_player_id);

  // The explosion later retires the anchored entity, not the flying one.
  world.clock.advance(3.0);
  clear_sent();
  world.server->_update_grenades(DT);
  const auto destroyed = sent_of<protocol::DestroyEntity>(world.peer_of(0));
  ASSERT_EQ(destroyed.size(), 1U);
  EXPECT_EQ(destroyed[0].second.entity_id, stuck_id);
}

TEST_F(AttachedFixture, RespawnOrDepartureLetsGoAndTheGrenadeNeverJumpsToTheNextHolder) {
  Player& thrower = at(0, 90.5, 100.5, 59.75, TEAM1);
  Player& carrier = at(1, 100.5, 100.5, 59.75, TEAM2);
  introduce(thrower, carrier);
  Projectile& grenade = sticky({100.5, 100.5, 60.75}, 0);
  grenade.attached_player_id = 1;
  grenade.explode_at = world.clock.wall() + 3.0;
  world.server->projectile_engine->attachment_events.emplace_back(StickyAttachment{grenade, 1});
  world.server->_update_grenades(DT);
  clear_sent();
  carrier.spawn(200.5, 200.5, 59.75);
  // Read straight after spawn() with no update between, so the release must happen inside the
  // respawn itself.
  const auto changes = sent_of<protocol::ChangeEntity>(world.peer_of(0));
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].second.target_id, -1);
  world.server->_update_grenades(DT);
  // The carrier now stands at x 200.5. A grenade still bound to him would have followed in this
  // update, but it stays at 100.5.
  EXPECT_DOUBLE_EQ(world.server->projectile_engine->projectiles.front().x, 100.5);
}

TEST_F(AttachedFixture, ShieldHitsShowThroughOneAnchorPerBearer) {
  Player& shooter = at(0, 90.5, 100.5, 59.75, TEAM1);
  Player& bearer = at(1, 100.5, 100.5, 59.75, TEAM2);
  at(2, 150.5, 100.5, 59.75, TEAM2);  // never told about the bearer
  introduce(shooter, bearer);
  // The bearer's own connection has to be told about him as well, or the loop over peers 0 and 1
  // would not hold for peer 1.
  introduce(bearer, bearer);
  clear_sent();

  ASSERT_TRUE(attached_entities::riot_shield_hit(*world.server, bearer, {100.0, 100.5, 59.5}, false));
  int anchor_id = -1;
  for (int peer = 0; peer < 2; ++peer) {
    const RecordedPeer& sent = world.peer_of(peer);
    // The first hit costs three packets, in fixed places: create the anchor, bind it to the
    // bearer, then show the hit on it.
    ASSERT_EQ(sent.sent.size(), 3U) << peer;
    const auto created = sent_of<protocol::CreateEntity>(sent);
    const auto target = sent_of<protocol::ChangeEntity>(sent);
    const auto hit = sent_of<protocol::HitEntity>(sent);
    ASSERT_EQ(created.size(), 1U);
    ASSERT_EQ(target.size(), 1U);
    ASSERT_EQ(hit.size(), 1U);
    EXPECT_EQ(created[0].first, 0U);
    EXPECT_EQ(target[0].first, 1U);
    EXPECT_EQ(hit[0].first, 2U);
    EXPECT_EQ(created[0].second.set_entity.type, 39);
    EXPECT_EQ(created[0].second.set_entity.state, TEAM2);
    EXPECT_EQ(target[0].second.action, 5);
    EXPECT_EQ(target[0].second.target_id, 1);
    EXPECT_EQ(hit[0].second.type, 0);
    EXPECT_FLOAT_EQ(hit[0].second.x, 100.0F);
    // The pass for peer 1 leaves its id here, and the later checks read peer 0. They match only if
    // both connections were given the same anchor.
    anchor_id = created[0].second.set_entity.entity_id;
  }
  EXPECT_TRUE(world.peer_of(2).sent.empty());
  // The anchor is nothing a joiner is shown.
  EXPECT_TRUE(world.server->entity_registry->static_entities().empty());

  clear_sent();
  ASSERT_TRUE(attached_entities::riot_shield_hit(*world.server, bearer, {100.0, 100.5, 59.5}, true));
  // One packet is enough now: the anchor already exists and is reused, so only the hit is sent,
  // with type 2 in place of 0 for the true flag.
  ASSERT_EQ(world.peer_of(0).sent.size(), 1U);
  const auto melee = sent_of<protocol::HitEntity>(world.peer_of(0));
  ASSERT_EQ(melee.size(), 1U);
  EXPECT_EQ(melee[0].second.type, 2);
  EXPECT_EQ(melee[0].second.entity_id, anchor_id);

  // The sweep keeps it while nothing changed, retires it on a team change.
  clear_sent();
  attached_entities::sweep_riot_shields(*world.server);
  EXPECT_TRUE(world.peer_of(0).sent.empty());
  // The anchor was created with the bearer's team as its state, so it no longer fits once he
  // changes sides. The grenade update retires it without a direct call to the sweep.
  bearer.team = TEAM1;
  world.server->_update_grenades(DT);
  const auto destroyed = sent_of<protocol::DestroyEntity>(world.peer_of(0));
  ASSERT_EQ(destroyed.size(), 1U);
  EXPECT_EQ(destroyed[0].second.entity_id, anchor_id);
  EXPECT_EQ(world.server->entity_registry->get(anchor_id), nullptr);
  EXPECT_TRUE(world.server->_riot_shield_entities.empty());
}

TEST_F(AttachedFixture, AbsorbedHitOfTheCombatSystemShowsAtTheShield) {
  Player& shooter = at(0, 90.5, 100.5, 59.75, TEAM1);
  Player& bearer = at(1, 100.5, 100.5, 59.75, TEAM2);
  introduce(shooter, bearer);
  bearer.tool = RIOTSHIELD_TOOL;
  bearer.input.can_display_weapon = true;
  // The bearer faces -x, towards the shooter at x 90.5, so the shot meets the shield from the
  // front and 70 becomes 35.
  bearer.set_orientation_vector(-1.0, 0.0, 0.0);
  clear_sent();
  CombatSystem& combat = get_combat_system(*world.server);
  EXPECT_DOUBLE_EQ(combat._apply_riot_shield_mitigation(bearer, shooter, 70.0, CombatVec{100.0, 100.5, 59.5}),
                   35.0);
  EXPECT_EQ(sent_of<protocol::HitEntity>(world.peer_of(0)).size(), 1U);
  // Without an impact point there is nothing to show.
  clear_sent();
  // The returned damage is ignored here, since only the missing hit packet matters.
  combat._apply_riot_shield_mitigation(bearer, shooter, 70.0);
  EXPECT_TRUE(sent_of<protocol::HitEntity>(world.peer_of(0)).empty());
}

}  // namespace
}  // namespace tf::test
