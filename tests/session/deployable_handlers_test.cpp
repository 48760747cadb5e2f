// The class equipment handlers over the flat map (ground top at z 62,
// standing eye at z 59.75): placements decoded and committed, the flare
// block's own rules, and the block sucker's warm-up, cadence and relay.

#include "session/deployable_handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "combat/anticheat.h"
#include "entities/entity_registry.h"
#include "player/flat_world.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"

namespace tf {
namespace {

using test::FlatWorld;
using test::LogCapture;
using test::sent_of;
using test::STANDING_EYE_Z;

// The top solid layer. Since z grows downwards, GROUND - 1 is the first free cell and GROUND
// itself is terrain.
constexpr int GROUND = WorldManager::FLAT_MAP_Z;

// Gives each test a flat world with a running mode and a player ready to use one tool. The static
// helpers build decoded packets, which the tests pass straight to the handlers, so no dispatch or
// byte decoding is involved.
struct EquipmentFixture : ::testing::Test {
  EquipmentFixture() { world.start_mode(); }

  // The loadout is set before the tool so that the player really owns what it selects. With one
  // tool in the loadout, a later switch to another tool tests the check on the held tool.
  Player& holding(int id, int class_id, int tool, double x = 100.5, double y = 100.5) {
    Player& p = world.live(id, x, y, STANDING_EYE_Z, TEAM1);
    p.set_class_id(class_id);
    p.loadout = {tool};
    p.set_tool(tool);
    return p;
  }
  static protocol::RuntimePlaceEntity place_at(int packet_id, int x, int y, int z) {
    protocol::RuntimePlaceEntity packet = protocol::empty_place_entity(packet_id);
    packet.x = x, packet.y = y, packet.z = z;
    return packet;
  }
  static protocol::RuntimePlaceFlareBlock flare_at(int x, int y, int z, int label = 0) {
    protocol::RuntimePlaceFlareBlock packet;
    packet.loop_count = label, packet.x = x, packet.y = y, packet.z = z;
    return packet;
  }
  // The label stands for the client's frame counter, which the warm-up tests move separately from
  // the wall clock.
  static protocol::BlockSuckerPacket sucker(int state, bool shot, int label) {
    protocol::BlockSuckerPacket packet;
    packet.loop_count = label;
    packet.state = static_cast<std::uint8_t>(state);
    packet.shot = shot ? 1 : 0;
    return packet;
  }
  // Reduces the packets sent to one peer to (state, shot) pairs, in order, so a whole relay
  // history can be compared at once.
  std::vector<std::pair<int, int>> relayed(int peer) {
    std::vector<std::pair<int, int>> out;
    for (const auto& [index, packet] : sent_of<protocol::BlockSuckerPacket>(world.peer_of(peer)))
      out.emplace_back(packet.state, packet.shot);
    return out;
  }
  EntityRegistry& registry() { return *world.server->entity_registry; }

  FlatWorld world;
};

TEST_F(EquipmentFixture, EveryEquipmentPacketHasItsHandler) {
  HandlerRegistry handlers;
  register_all_packet_handlers(handlers);
  for (int id : {1, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 104}) EXPECT_TRUE(handlers.contains(id)) << id;
}

TEST_F(EquipmentFixture, AnAcceptedPlacementEndsDisguiseAndSpawnProtectionARefusedOneLeavesBoth) {
  world.server->config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", std::int64_t{3}}});
  Player& scout = holding(0, CLASS_SCOUT, LANDMINE_TOOL);
  scout.disguised = true;
  // Makes sure protection is really running, or the zero expected after the accepted placement
  // would prove nothing.
  ASSERT_GT(scout.spawn_protection_remaining(), 0.0);
  handle_place_landmine(*world.server, scout, place_at(89, 100, 100, 57));  // no support within four cells
  EXPECT_TRUE(scout.disguised);
  EXPECT_GT(scout.spawn_protection_remaining(), 0.0);
  EXPECT_TRUE(world.peer_of(0).sent.empty());
  // From z 59 the ground at 62 is three cells below, within reach; from 57 it was five below.
  handle_place_landmine(*world.server, scout, place_at(89, 103, 100, 59));
  EXPECT_FALSE(scout.disguised);
  EXPECT_EQ(scout.spawn_protection_remaining(), 0.0);
  EXPECT_EQ(registry().size(), 1U);
}

TEST_F(EquipmentFixture, PlacementPacketsCarryLiteralVoxelNumbersAndTheirDefaults) {
  Player& medic = holding(0, CLASS_MEDIC, MEDPACK_TOOL, 99.8, 100.0);
  medic.z = 60.0;
  // 105 - 99.8 = 5.2 is out of range. Moving the player to 100.1 makes it 4.9, and the same spot
  // is accepted.
  handle_place_medpack(*world.server, medic, place_at(90, 105, 100, 60));  // 5.2 away
  EXPECT_TRUE(world.peer_of(0).sent.empty());
  medic.x = 100.1;
  protocol::RuntimePlaceEntity faceless = place_at(90, 105, 100, 60);
  faceless.face.reset();  // the medpack's face defaults to 4
  handle_place_medpack(*world.server, medic, faceless);
  const auto created = sent_of<protocol::CreateEntity>(world.peer_of(0));
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].second.set_entity.type, 30);

  // Dynamite without a face byte is refused.
  Player& miner = holding(1, CLASS_MINER, DYNAMITE_TOOL);
  protocol::RuntimePlaceEntity dynamite = place_at(1, 102, 100, GROUND);
  dynamite.face.reset();
  handle_place_dynamite(*world.server, miner, dynamite);
  // The one entity is the medpack from before. Unlike the medpack, dynamite gets no default face,
  // so the packet is refused until a face is given.
  EXPECT_EQ(registry().size(), 1U);
  dynamite.face = 4;
  handle_place_dynamite(*world.server, miner, dynamite);
  EXPECT_EQ(registry().size(), 2U);
}

TEST_F(EquipmentFixture, FlareBlocksNeedTerrainContactRangeSightAndTheWallet) {
  Player& builder = holding(0, CLASS_ENGINEER, FLAREBLOCK_TOOL);
  builder.blocks = 30;
  builder.block_color = 0x102030;
  LogCapture log;
  ASSERT_TRUE(handle_place_flare_block(*world.server, builder, flare_at(102, 100, GROUND - 1)));
  // A flare costs ten blocks: 30 - 10 = 20, and the second one below leaves 10.
  EXPECT_EQ(builder.blocks, 20);
  // Touching only the flare that touches the ground is enough.
  ASSERT_TRUE(handle_place_flare_block(*world.server, builder, flare_at(102, 100, GROUND - 2)));
  EXPECT_EQ(builder.blocks, 10);
  EXPECT_EQ(sent_of<protocol::CreateEntity>(world.peer_of(0)).size(), 2U);
  EXPECT_TRUE(log.contains("FLARE TOOL block id="));
  // The colour 0x102030 is logged as separate red, green and blue values: 16, 32 and 48.
  EXPECT_TRUE(log.contains("placed by p0 at (102, 100, 60) color=(16, 32, 48) cost=10 (tool=22 packet=104)"));

  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(102, 100, GROUND - 2)));  // taken
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(105, 105, GROUND - 3)));  // floating
  EXPECT_FALSE(
      handle_place_flare_block(*world.server, builder, flare_at(100, 100, GROUND - 1)));  // in a body
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(111, 100, GROUND - 1)));  // 11 away
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(102, 101, GROUND)));      // terrain
  // One block short of the price. The refusal must not take the nine that are there.
  builder.blocks = 9;
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(104, 100, GROUND - 1)));
  EXPECT_EQ(builder.blocks, 9);
  ASSERT_NE(builder.team_record(), nullptr);
  // With infinite blocks on the team the same nine are enough, nothing is deducted, and the log
  // shows a cost of 0.
  builder.team_record()->infinite_blocks = true;
  ASSERT_TRUE(handle_place_flare_block(*world.server, builder, flare_at(110, 100, GROUND - 1)));  // 10 away
  EXPECT_EQ(builder.blocks, 9);
  EXPECT_TRUE(log.contains("cost=0 (tool=22 packet=104)"));
  // The spot is free, in range and paid for by the team, so the wrong tool in hand is the reason
  // left for refusal.
  builder.set_tool(BLOCK_TOOL);
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(104, 100, GROUND - 1)));
}

TEST_F(EquipmentFixture, AFlareHiddenBehindTerrainCountsAnOcclusion) {
  // Builds a wall at x 103 from z 54 down to the ground, nine cells wide, between the builder at
  // 100.5 and the flare at 105. It is tall and wide enough to block the view from the eye at z
  // 59.75.
  for (int y = 96; y <= 104; ++y) {
    for (int z = 54; z < GROUND; ++z) world.set(103, y, z, true);
  }
  Player& builder = holding(0, CLASS_ENGINEER, FLAREBLOCK_TOOL);
  builder.blocks = 30;
  EXPECT_FALSE(handle_place_flare_block(*world.server, builder, flare_at(105, 100, GROUND - 1)));
  // The flare itself is on the ground and in range, so the refusal comes from the sight check,
  // which keeps its own counter. No blocks are charged.
  EXPECT_EQ(anticheat::counters(builder)["placement_occluded"], 1);
  EXPECT_EQ(builder.blocks, 30);
}

TEST_F(EquipmentFixture, BlockSuckerPullsOnlyOnceTheWarmUpIsEarned) {
  Player& miner = holding(0, CLASS_MINER, BLOCK_SUCKER_TOOL);
  miner.blocks = 0;
  world.set(103, 100, 59, true);  // in the line of the eye's aim along +x
  // State 1 starts the warm-up and returns false, as no pull happens; label 100 is the starting
  // point for the later ones.
  EXPECT_FALSE(handle_block_sucker(*world.server, miner, sucker(1, false, 100)));
  world.clock.advance(0.5);
  // After 0.5 s and 30 frame labels the warm-up is not yet earned, so the shot is counted and the
  // block stays.
  EXPECT_FALSE(handle_block_sucker(*world.server, miner, sucker(2, true, 130)));
  EXPECT_EQ(anticheat::counters(miner)["block_sucker_warmup"], 1);
  EXPECT_TRUE(world.server->world_manager->get_solid(103, 100, 59));
  world.clock.advance(0.2);
  // At 0.7 s and 42 labels the pull goes through: the block leaves the map and goes into the
  // miner's wallet.
  EXPECT_TRUE(handle_block_sucker(*world.server, miner, sucker(2, true, 142)));
  EXPECT_FALSE(world.server->world_manager->get_solid(103, 100, 59));
  EXPECT_EQ(miner.blocks, 1);
  // The next pull waits 0.2 s; a full-power packet in between relays nothing.
  world.clock.advance(0.1);
  EXPECT_FALSE(handle_block_sucker(*world.server, miner, sucker(2, true, 148)));
  world.clock.advance(0.1);
  EXPECT_TRUE(handle_block_sucker(*world.server, miner, sucker(2, true, 154)));
  // The early shot is relayed as state 2 with its shot flag cleared, so others see the tool
  // powered but not pulling. The two accepted pulls follow as {2, 1}, and the packet sent too soon
  // adds no entry.
  EXPECT_EQ(relayed(0), (std::vector<std::pair<int, int>>{{1, 0}, {2, 0}, {2, 1}, {2, 1}}));
}

TEST_F(EquipmentFixture, FrameLabelsEarnTheWarmUpAfterTheMinimumWallTime) {
  Player& fast = holding(0, CLASS_MINER, BLOCK_SUCKER_TOOL);
  EXPECT_FALSE(handle_block_sucker(*world.server, fast, sucker(1, false, 0)));
  world.clock.advance(0.2);
  // The labels claim 58 frames, but only 0.2 s have passed, so a fast counter alone is not enough.
  EXPECT_FALSE(handle_block_sucker(*world.server, fast, sucker(2, true, 58)));
  world.clock.advance(0.1);
  // The same label is accepted at 0.3 s, well before the 0.7 s used in the previous test. No block
  // was put in the line of aim, so true means the pull was allowed, not that something was
  // removed.
  EXPECT_TRUE(handle_block_sucker(*world.server, fast, sucker(2, true, 58)));

  // Jumping straight to full power starts the warm-up with that packet; a
  // new life starts cold.
  Player& eager = holding(1, CLASS_MINER, BLOCK_SUCKER_TOOL, 200.5, 100.5);
  EXPECT_FALSE(handle_block_sucker(*world.server, eager, sucker(2, true, 0)));
  world.clock.advance(0.7);
  // Only ten labels have gone by, so here it is the 0.7 s of wall time that earns the warm-up.
  EXPECT_TRUE(handle_block_sucker(*world.server, eager, sucker(2, true, 10)));
  // The death count tells one life from the next. After it rises, the 0.3 s wait satisfies the
  // pull cadence, so the refusal is due to the lost warm-up.
  eager.deaths += 1;
  world.clock.advance(0.3);
  EXPECT_FALSE(handle_block_sucker(*world.server, eager, sucker(2, true, 20)));
  // Anything but a Miner holding the tool, or an unknown state, is dropped unsent.
  const size_t before = world.peer_of(0).sent.size();
  EXPECT_FALSE(handle_block_sucker(*world.server, eager, sucker(3, false, 30)));
  eager.set_tool(BLOCK_TOOL);
  EXPECT_FALSE(handle_block_sucker(*world.server, eager, sucker(1, false, 30)));
  // Peer 0 belongs to the other player, so its unchanged packet count shows that neither dropped
  // packet was relayed to others.
  EXPECT_EQ(world.peer_of(0).sent.size(), before);
}

TEST_F(EquipmentFixture, RepeatingAStateRelaysItOncePerLife) {
  Player& miner = holding(0, CLASS_MINER, BLOCK_SUCKER_TOOL);
  // Three packets with the same state and different labels give one relay; a label change alone is
  // not news.
  for (int label = 0; label < 3; ++label) handle_block_sucker(*world.server, miner, sucker(1, false, label));
  handle_block_sucker(*world.server, miner, sucker(0, false, 4));
  handle_block_sucker(*world.server, miner, sucker(0, false, 5));
  // A new life forgets the last relayed state, so state 0 is sent again although it was also the
  // last one before the death.
  miner.deaths += 1;
  handle_block_sucker(*world.server, miner, sucker(0, false, 6));
  EXPECT_EQ(relayed(0), (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}, {0, 0}}));
}

}  // namespace
}  // namespace tf
