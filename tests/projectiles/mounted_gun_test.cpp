// The mounted machine gun on a real server over the flat map (ground top at
// z 62): mounting through the use command, the carrier watch (grace time,
// break radius, death), and the gun's explosion when destroyed or unsupported.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/flat_world.h"
#include "protocol/packets_entity.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"

namespace tf::test {
namespace {

// The set-player values a peer was sent for one entity, in order.
std::vector<int> gun_set_player_values(const RecordedPeer& peer, int entity_id) {
  // Decodes the recorded bytes instead of asking the gun for its state, so the tests check what a
  // client is really told. The order of the result matters, because mounting and leaving are read
  // from it as a sequence.
  std::vector<int> out;
  for (const Bytes& bytes : peer.sent) {
    // The first byte is the packet id. The empty check has to come first, since reading bytes[0]
    // of an empty buffer is undefined.
    if (bytes.empty() || bytes[0] != protocol::ChangeEntity::ID) continue;
    const auto packet = protocol::ChangeEntity::from_body(std::span<const std::uint8_t>(bytes).subspan(1));
    if (packet.entity_id == entity_id && packet.action == protocol::CHANGE_ENTITY_SET_PLAYER)
      out.push_back(packet.player_id);
  }
  return out;
}

// gtest builds a fresh fixture for each test, so players, guns and recorded packets do not carry
// over from one test to the next.
struct GunFixture : ::testing::Test {
  GunFixture() { world.start_mode(); }

  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    // Position is written again after live() and the velocity zeroed, so that the distances below
    // are exact to the hundredth.
    p.x = x;
    p.y = y;
    p.z = z;
    p.vx = p.vy = p.vz = 0.0;
    return p;
  }
  // A free gun standing on the ground voxel (x, y, 62).
  MapEntity& gun_at(int x, int y, int owner = 0, int team = TEAM1) {
    EntityPlacement placement;
    placement.kind = "machine_gun";
    placement.state = team;
    placement.player_id = UNMOUNTED_PLAYER_ID;
    // The behavior keeps its own carrier_id and health, while the entity holds player_id. Mounting
    // and releasing have to keep the two in step.
    placement.behavior = std::make_shared<MachineGunBehavior>(owner, team);
    // The gun hangs on this cell: reporting {x, y, 62} to support_removed is what blows it up in
    // the last test.
    placement.support_cell = EntityCell{x, y, 62};
    MapEntity& entity = world.server->entity_registry->place(MACHINE_GUN, x, y, 62.0, std::move(placement));
    world.server->broadcast_create_entity(entity);
    return entity;
  }
  // The cast is unchecked, so pass just entities made by gun_at, whose behavior is a
  // MachineGunBehavior.
  static MachineGunBehavior& gun(MapEntity& entity) { return static_cast<MachineGunBehavior&>(*entity.behavior); }
  void tick() { world.server->entity_registry->tick(world.server->_build_entity_ctx()); }
  bool present(int id) { return world.server->entity_registry->get(id) != nullptr; }

  FlatWorld world;
};

TEST_F(GunFixture, UseCommandMountsTheNearestFreeGunWithinReachAndLeavesIt) {
  Player& player = at(0, 100.0, 100.0, 62.0, TEAM1);
  const int left = gun_at(98, 100).entity_id;
  const int right = gun_at(102, 100).entity_id;  // the same 2.0 away
  // Both guns are 2.0 blocks away, so distance cannot decide. The one placed first is expected to
  // win the tie.
  ASSERT_TRUE(use_machine_gun(*world.server, player));
  EXPECT_EQ(player.mounted_entity_id, left);
  EXPECT_EQ(world.server->entity_registry->get(left)->player_id, player.id);
  EXPECT_TRUE(equipped_tool_authorized(player, MG_TOOL));
  EXPECT_EQ(gun_set_player_values(world.peer_of(0), left), std::vector<int>{0});
  // The same call toggles: a mounted player gets off, and the result is true again although no gun
  // was taken.
  ASSERT_TRUE(use_machine_gun(*world.server, player));
  EXPECT_FALSE(player.mounted_entity_id);
  EXPECT_FALSE(equipped_tool_authorized(player, MG_TOOL));
  EXPECT_EQ(gun_set_player_values(world.peer_of(0), left), (std::vector<int>{0, UNMOUNTED_PLAYER_ID}));
  EXPECT_TRUE(gun_set_player_values(world.peer_of(0), right).empty());

  Player& reach = at(1, 200.0, 100.0, 62.0, TEAM1);
  // 203 - 200 is exactly 3.0 blocks, which still counts as within reach.
  gun_at(203, 100);
  EXPECT_TRUE(use_machine_gun(*world.server, reach));
  Player& short_of = at(2, 300.0, 100.0, 62.0, TEAM1);
  MapEntity& far = gun_at(303, 100);
  // gun_at takes whole blocks, so the entity is shifted by hand to 3.01 away, just past the reach.
  // The other guns are about 100 blocks off and cannot be picked instead.
  far.x = 303.01;
  EXPECT_FALSE(use_machine_gun(*world.server, short_of));
  // A carried gun is nobody else's to mount.
  Player& second = at(3, 202.0, 100.0, 62.0, TEAM1);
  // This player stands 1.0 from the gun at 203, so the refusal comes from its carrier and not from
  // the distance.
  EXPECT_FALSE(use_machine_gun(*world.server, second));
}

TEST_F(GunFixture, UseCommandPacketReachesTheGun) {
  HandlerRegistry handlers;
  register_all_packet_handlers(handlers);
  const RegisteredHandler* use = handlers.find(protocol::UseCommand::ID);
  ASSERT_NE(use, nullptr);
  Player& player = at(0, 100.0, 100.0, 62.0, TEAM1);
  const int id = gun_at(101, 100).entity_id;
  // The command has an empty body: which gun is meant follows from where the player stands, and
  // mounting or leaving from whether he is already mounted.
  use->handle(*world.server, player, use->decode({}));
  EXPECT_EQ(player.mounted_entity_id, id);
  use->handle(*world.server, player, use->decode({}));
  EXPECT_FALSE(player.mounted_entity_id);
}

TEST_F(GunFixture, MovementIsIgnoredDuringTheGraceTimeAndReleasesTheCarrierAfterIt) {
  Player& carrier = at(0, 100.5, 100.5, 61.0, TEAM1);
  MapEntity& entity = gun_at(100, 100);
  ASSERT_TRUE(gun(entity).mount(entity, carrier, *world.server));
  // The test clock moves just when told to, so this reading is the moment of mounting from which
  // the grace time runs.
  const double mounted_at = world.clock.wall();
  world.clock.advance(0.1);
  carrier.input.up = true;
  tick();
  EXPECT_EQ(gun(entity).carrier_id, carrier.id);
  // Exactly at the end of the grace time the input counts again. The key has been held since
  // before, so a held key is enough and no new press is needed.
  world.clock.set_wall(mounted_at + MOUNT_INPUT_GRACE);
  tick();
  // A release has to clear three places: the behavior's carrier_id, the player's mounted_entity_id
  // and the entity's player_id. One left behind would leave gun and player disagreeing.
  EXPECT_FALSE(gun(entity).carrier_id);
  EXPECT_FALSE(carrier.mounted_entity_id);
  EXPECT_EQ(entity.player_id, UNMOUNTED_PLAYER_ID);
  // 255 is the value of UNMOUNTED_PLAYER_ID as clients receive it; 0 is the carrier's own id.
  EXPECT_EQ(gun_set_player_values(world.peer_of(0), entity.entity_id), (std::vector<int>{0, 255}));
}

TEST_F(GunFixture, CarrierWatchReleasesBeyondTheBreakRadiusAndOnDeath) {
  struct Case {
    const char* what;
    double dx;
    bool alive;
    bool released;
  };
  const Case cases[] = {
      {"exactly 4.0 away", 4.0, true, false},
      {"4.01 away", 4.01, true, true},
      {"dead at the gun", 0.0, false, true},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows sit 20 blocks apart (100, 120, 140), because the first row's carrier stays mounted
    // while the later rows tick.
    const int base = 100 + 20 * next;
    Player& carrier = at(next++, base, 100.0, 62.0, TEAM1);
    MapEntity& entity = gun_at(base, 100);
    ASSERT_TRUE(gun(entity).mount(entity, carrier, *world.server));
    // The carrier is moved after mounting, since 4.0 blocks is beyond the 3.0 reach of the use
    // command but not beyond the break radius.
    carrier.x = base + c.dx;
    carrier.alive = c.alive;
    tick();
    EXPECT_EQ(!gun(entity).carrier_id.has_value(), c.released);
  }
}

TEST_F(GunFixture, DestroyedGunExplodesOnceCreditedToTheAttackerWhoseDamageFinishedIt) {
  // Both attackers stand 200 blocks or more away, so the blast cannot touch them and just the
  // credit is tested.
  Player& first = at(0, 300.5, 300.5, 59.75, TEAM2);
  Player& second = at(1, 310.5, 300.5, 59.75, TEAM2);
  Player& near = at(2, 101.0, 100.0, 59.75, TEAM1);
  Player& outside = at(3, 105.0, 100.0, 59.75, TEAM1);
  MapEntity& entity = gun_at(100, 100);
  // The id is copied, because the checks below run after the entity has left the registry.
  const int id = entity.entity_id;
  const EntityContext ctx = world.server->_build_entity_ctx();
  // 99 damage leaves 1.0, so the gun starts with 100 health. It must neither vanish nor hurt
  // anyone yet.
  world.server->entity_registry->damage_entity(id, 99.0, &first, ctx);
  ASSERT_TRUE(present(id));
  EXPECT_DOUBLE_EQ(gun(entity).health, 1.0);
  EXPECT_EQ(near.health, 100);
  world.server->entity_registry->damage_entity(id, 1.0, &second, ctx);
  EXPECT_FALSE(present(id));
  EXPECT_LT(near.health, 100);
  // The second attacker gets the credit for 1 point of damage although the first dealt 99: the
  // finishing hit decides, not the larger share.
  EXPECT_EQ(near._last_damage_source_id, second.id);
  EXPECT_EQ(outside.health, 100);
  EXPECT_EQ(world.peer_of(0).count_id(protocol::DestroyEntity::ID), 1);
}

TEST_F(GunFixture, LostSupportReleasesTheCarrierThenExplodesWithoutAThrower) {
  Player& carrier = at(0, 100.5, 100.5, 61.0, TEAM1);
  Player& owner = at(1, 300.5, 300.5, 59.75, TEAM1);
  // The owner is a different player from the carrier, so a blast credited to the owner would show
  // up in the last check.
  MapEntity& entity = gun_at(100, 100, owner.id);
  const int id = entity.entity_id;
  ASSERT_TRUE(gun(entity).mount(entity, carrier, *world.server));
  // The result is the number of entities that stood on the cell, here the one gun.
  EXPECT_EQ(world.server->entity_registry->support_removed({100, 100, 62}, world.server->_build_entity_ctx()), 1);
  EXPECT_FALSE(present(id));
  EXPECT_FALSE(carrier.mounted_entity_id);
  // The 255 must go out although the gun is being destroyed, otherwise the carrier would still be
  // shown on a gun that is gone.
  EXPECT_EQ(gun_set_player_values(world.peer_of(0), id), (std::vector<int>{0, 255}));
  EXPECT_LT(carrier.health, 100);
  // -1 means no source: nobody finished the gun, and its owner is not blamed for the lost ground.
  EXPECT_EQ(carrier._last_damage_source_id, -1);
}

}  // namespace
}  // namespace tf::test
