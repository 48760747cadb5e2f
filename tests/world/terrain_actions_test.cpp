/*
 * Sends build, line, paint and removal packets and melee digs to the terrain action system on a
 * flat world, then checks cells, block wallets, repair lists and sent packets. An accepted build
 * or line becomes a pending edit, which waits until the owner's last_applied_input_loop reaches
 * the packet's label and commit_ready runs; removal with the block tool waits the same way. Paint
 * and melee digs take effect within the call. Time stands still unless a test advances w.clock.
 */
#include "world/terrain_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "combat/anticheat.h"
#include "session/round_lifecycle.h"
#include "player/flat_world.h"
#include "player/team.h"
#include "protocol/block_state_packets.h"
#include "protocol/packets.h"
#include "session/terrain_repair.h"
#include "session/world_mutations.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using test::FlatWorld;
using test::STANDING_EYE_Z;
using Bytes = std::vector<std::uint8_t>;

constexpr int GROUND = WorldManager::FLAT_MAP_Z;  // top solid layer
// z grows downwards, so this is the free cell resting on the ground, and ABOVE - 4 lies four cells
// higher.
constexpr int ABOVE = GROUND - 1;

// Byte 0 of a recorded body is the packet id, so the reader starts at byte 1. The body must not be
// empty, since subspan(1) of an empty span is undefined.
template <class P>
P decode_as(const Bytes& body) {
  P packet;
  protocol::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
  packet.read(reader);
  return packet;
}

// Keeps the sending order, so one comparison checks both which packets went out and their
// sequence.
std::vector<int> ids_of(const test::RecordedPeer& peer) {
  std::vector<int> ids;
  for (const Bytes& body : peer.sent) ids.push_back(body.empty() ? -1 : body[0]);
  return ids;
}

// Player 0 builds and player 1 watches from 20 cells away on both axes, which lets the tests tell
// the owner's packets from an observer's. The three pointers are borrowed and last no longer than
// the objects in the world behind them.
struct BuildWorld : FlatWorld {
  BuildWorld(ServerConfig config = ServerConfig{}) : FlatWorld(std::move(config)) {
    builder = &live(0, 100.5, 100.5, STANDING_EYE_Z);
    observer = &live(1, 120.5, 120.5, STANDING_EYE_Z);
    builder->set_tool(BLOCK_TOOL, true);
    builder->blocks = 20;
    builder->block_color = 0x0A0B0C;
    actions = server->terrain_actions.get();
  }

  // True means the edit was accepted, not that the cell is solid; that takes a later commit.
  // Coordinates are cut to 16 bits, so a negative one would wrap round.
  bool build(int x, int y, int z, int label = 10) {
    protocol::BlockBuild packet;
    packet.loop_count = label;
    packet.x = static_cast<std::uint16_t>(x);
    packet.y = static_cast<std::uint16_t>(y);
    packet.z = static_cast<std::uint16_t>(z);
    return actions->handle_block_build(*builder, packet);
  }
  bool line(voxel::Cell a, voxel::Cell b, int label = 10) {
    protocol::BlockLine packet;
    packet.loop_count = label;
    packet.x1 = static_cast<std::uint16_t>(a.x);
    packet.y1 = static_cast<std::uint16_t>(a.y);
    packet.z1 = static_cast<std::uint16_t>(a.z);
    packet.x2 = static_cast<std::uint16_t>(b.x);
    packet.y2 = static_cast<std::uint16_t>(b.y);
    packet.z2 = static_cast<std::uint16_t>(b.z);
    return actions->handle_block_line(*builder, packet);
  }
  std::vector<voxel::Cell> repairs() const { return server->terrain_repair->regular_lane().cells(); }
  // Drops what the setup sent, so that indexes such as sent[0] and the id counts refer to the step
  // under test.
  void clear_sent() {
    for (auto& peer : peers) peer.sent.clear();
  }

  Player* builder = nullptr;
  Player* observer = nullptr;
  TerrainActionSystem* actions = nullptr;
};

// Follows one build from acceptance to commit. The wallet pays at once, 20 to 19, while the cell
// is still open at loop 39 and turns solid at loop 40.
TEST(BlockBuild, CommitsAtTheOwnersLabelWithEchoPinAndObserverHealth) {
  BuildWorld w;
  w.clear_sent();
  ASSERT_TRUE(w.build(102, 100, ABOVE, 40));
  EXPECT_EQ(w.builder->blocks, 19);
  w.builder->last_applied_input_loop = 39;
  w.server->world_mutations->commit_ready();
  EXPECT_FALSE(w.server->world_manager->get_solid(102, 100, ABOVE))
      << "not before the owner reached label 40";

  w.builder->block_color = 0x112233;  // a colour change before the commit wins
  w.builder->last_applied_input_loop = 40;
  EXPECT_EQ(w.server->world_mutations->commit_ready(), 1);
  EXPECT_TRUE(w.server->world_manager->get_solid(102, 100, ABOVE));
  EXPECT_EQ(w.server->world_manager->get_color(102, 100, ABOVE) & 0xFFFFFFU, 0x112233U);

  const auto& mine = w.peer_of(0).sent;
  // The owner gets its build back as 32 with the colour following in paint packet 7. The observer
  // gets both in one coloured build, 33, and then the block's health in 38.
  EXPECT_EQ(ids_of(w.peer_of(0)), (std::vector<int>{32, 7, 23}));
  const auto echo = decode_as<protocol::BlockBuild>(mine[0]);
  EXPECT_EQ(echo.loop_count, 40);
  EXPECT_EQ(echo.block_type, 0);
  EXPECT_EQ(decode_as<protocol::PaintBlockPacket>(mine[1]).color, (protocol::Color{0x11, 0x22, 0x33}));

  EXPECT_EQ(ids_of(w.peer_of(1)), (std::vector<int>{33, 38, 23}));
  const auto colored = decode_as<protocol::BlockBuildColored>(w.peer_of(1).sent[0]);
  EXPECT_EQ(colored.player_id, 0);
  EXPECT_EQ(colored.color, (protocol::Color{0x11, 0x22, 0x33}));
  // The user row restates 9.0 as 36 quarters.
  const Bytes expected =
      protocol::encode_block_manager_state(std::vector<protocol::BlockUserRow>{{102, 100, ABOVE, 9.0}});
  EXPECT_EQ(w.peer_of(1).sent[1], expected);
  EXPECT_EQ(protocol::user_health_quarters(9.0), 36);
  EXPECT_TRUE(w.repairs().empty());
}

// The first two builds move the builder close to the target, z 2.0 for cell 0 and 236.5 for cell
// 239, so reach can't be what refuses them. The later two add no repair, and no refusal costs a
// block.
TEST(BlockBuild, RefusalsRepairOnlyWhatTheClientPredicted) {
  BuildWorld w;
  // Out of the build band: unsupported, repaired.
  w.builder->set_position(100.5, 100.5, 2.0);
  EXPECT_FALSE(w.build(101, 100, 0));
  w.builder->set_position(100.5, 100.5, 236.5);
  EXPECT_FALSE(w.build(101, 100, 239));
  w.builder->set_position(100.5, 100.5, STANDING_EYE_Z);
  EXPECT_EQ(w.repairs(), (std::vector<voxel::Cell>{{101, 100, 0}, {101, 100, 239}}));
  // Out of reach or with the wrong tool: silent.
  EXPECT_FALSE(w.build(140, 100, ABOVE));
  w.builder->set_tool(SMG_TOOL, true);
  EXPECT_FALSE(w.build(101, 100, ABOVE));
  EXPECT_EQ(w.repairs().size(), 2U);
  EXPECT_EQ(w.builder->blocks, 20);
}

// The body check belongs to the commit: the observer steps into the cell after the build was
// accepted, and the cancel then brings the wallet from 19 back to 20.
TEST(BlockBuild, CancelRefundsOnlyChargedBlocksAndABodyInTheCellCancels) {
  BuildWorld w;
  ASSERT_TRUE(w.build(102, 100, ABOVE));
  w.observer->set_position(102.5, 100.5, ABOVE - 0.5);  // standing in the cell at commit
  w.builder->last_applied_input_loop = 10;
  w.server->world_mutations->commit_ready();
  EXPECT_FALSE(w.server->world_manager->get_solid(102, 100, ABOVE));
  EXPECT_EQ(w.builder->blocks, 20);
  EXPECT_EQ(w.repairs(), (std::vector<voxel::Cell>{{102, 100, ABOVE}}));

  // A team with infinite blocks is charged nothing, so a cancel gives nothing.
  w.observer->set_position(120.5, 120.5, STANDING_EYE_Z);
  w.builder->team_record()->infinite_blocks = true;
  w.builder->blocks = 3;
  w.clock.advance(1.0);
  // Five cells pass with 3 blocks in the wallet because nothing is charged. A refund by cell count
  // would wrongly leave 8 after the cancel.
  ASSERT_TRUE(w.line({103, 100, ABOVE}, {103, 100, ABOVE - 4}, 11));
  EXPECT_EQ(w.builder->blocks, 3);
  w.server->world_mutations->cancel_owner(0);
  EXPECT_EQ(w.builder->blocks, 3);
}

// A line counts both its ends, so x 90 to 154 is 154 - 90 + 1 = 65 cells, and 95 to 104 is 10, one
// more than the 9 blocks held.
TEST(BlockLine, AllOrNothingWithWalletAndLengthRules) {
  BuildWorld w;
  // 65 cells: refused without repair.
  EXPECT_FALSE(w.line({90, 100, ABOVE}, {154, 100, ABOVE}));
  EXPECT_TRUE(w.repairs().empty());
  // 10 free cells with 9 blocks: refused, all 10 repaired.
  w.builder->blocks = 9;
  EXPECT_FALSE(w.line({95, 102, ABOVE}, {104, 102, ABOVE}));
  EXPECT_EQ(w.repairs().size(), 10U);
  // A pillar whose cells rest on the ones before: accepted and built in order.
  w.builder->blocks = 20;
  // The line starts at the bottom. Its first cell rests on the ground and the others on cells of
  // the same line, none of which is solid yet when the line is accepted.
  ASSERT_TRUE(w.line({102, 101, ABOVE}, {102, 101, ABOVE - 4}));
  EXPECT_EQ(w.builder->blocks, 15);
  w.builder->last_applied_input_loop = 10;
  w.clear_sent();
  w.server->world_mutations->commit_ready();
  for (int z = ABOVE - 4; z <= ABOVE; ++z) EXPECT_TRUE(w.server->world_manager->get_solid(102, 101, z));
  // The owner gets one packet 40 for the whole line but a paint packet for each of the five cells;
  // the observer gets five coloured builds.
  EXPECT_EQ(w.peer_of(0).count_id(40), 1);
  EXPECT_EQ(w.peer_of(0).count_id(7), 5);
  EXPECT_EQ(w.peer_of(1).count_id(33), 5);
  // An already-solid line: refused without repair.
  w.clock.advance(1.0);
  const std::size_t before = w.repairs().size();
  EXPECT_FALSE(w.line({102, 101, ABOVE}, {102, 101, ABOVE - 4}));
  EXPECT_EQ(w.repairs().size(), before);
}

// Two builds 0.05 s apart break the interval rule. By default the second is accepted and counted;
// with enforce_block_interval it is refused and its cell repaired.
TEST(BlockBuild, TooEarlyBuildIsObservedUnlessEnforced) {
  BuildWorld w;
  ASSERT_TRUE(w.build(102, 100, ABOVE, 10));
  w.clock.advance(0.05);
  ASSERT_TRUE(w.build(103, 100, ABOVE, 11)) << "observed only";
  EXPECT_EQ(anticheat::counters(*w.builder)["block_interval:observed"], 1);

  ServerConfig config;
  config.anticheat.enforce_block_interval = true;
  BuildWorld strict(config);
  ASSERT_TRUE(strict.build(102, 100, ABOVE, 10));
  strict.clock.advance(0.05);
  EXPECT_FALSE(strict.build(103, 100, ABOVE, 11));
  EXPECT_EQ(strict.repairs(), (std::vector<voxel::Cell>{{103, 100, ABOVE}}));
}

// The 17 paints go to different cells, x 98 to 103 and y 99 to 101, so none repeats an earlier
// one. With the clock standing still the bucket lets 16 through, and the last, at (102, 101),
// fails.
TEST(Paint, BucketAdmitsSixteenInOneInstantAndSkipsUnchangedCells) {
  BuildWorld w;
  w.clear_sent();
  int applied = 0;
  for (int i = 0; i < 17; ++i) {
    protocol::PaintBlockPacket paint;
    paint.loop_count = 5;
    paint.x = static_cast<std::uint16_t>(98 + i % 6);
    paint.y = static_cast<std::uint16_t>(99 + i / 6);
    paint.z = GROUND;
    paint.color = {static_cast<std::uint8_t>(i + 1), 2, 3};
    applied += w.actions->handle_paint_packet(*w.builder, paint) ? 1 : 0;
  }
  EXPECT_EQ(applied, 16);
  EXPECT_EQ(w.peer_of(0).count_id(7), 16) << "the painter receives its own relay";
  EXPECT_EQ(w.peer_of(1).count_id(7), 16);

  // The paint with i = 0 left {1, 2, 3} on (98, 99), so this one changes nothing and isn't
  // relayed. The clock moves first because the bucket has just been emptied.
  w.clock.advance(0.05);
  protocol::PaintBlockPacket again;
  again.x = 98;
  again.y = 99;
  again.z = GROUND;
  again.color = {1, 2, 3};  // what the cell already shows
  EXPECT_FALSE(w.actions->handle_paint_packet(*w.builder, again));
  EXPECT_EQ(w.peer_of(1).count_id(7), 16);
}

// Health decides the number of swings. The spade deals 5, which breaks map voxels at once but
// takes a built block from 9 to 4, so that one needs a second swing.
TEST(Dig, SpadeBreaksAMapColumnAtOnceAndABuiltBlockInTwoSwings) {
  BuildWorld w;
  w.builder->set_tool(SPADE_TOOL, true);
  w.builder->blocks = 0;
  // Three map voxels (no recorded health: 5) stacked in open air.
  for (int z = 50; z <= 52; ++z) ASSERT_TRUE(w.server->world_manager->set_block(110, 100, z, true, 0x808080));
  w.clear_sent();
  // Looking along +y from y 97.5, the ray meets the column at z 51. The cells above and below
  // break with it, and the packet names the middle one.
  const std::array<double, 3> side{110.5, 97.5, 51.5};
  const std::array<double, 3> north{0.0, 1.0, 0.0};
  ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, side, north, false, std::nullopt));
  for (int z = 50; z <= 52; ++z) EXPECT_FALSE(w.server->world_manager->get_solid(110, 100, z));
  EXPECT_EQ(w.builder->blocks, 3);
  ASSERT_EQ(w.peer_of(1).count_id(37), 1) << "one packet for the whole column";
  for (const Bytes& body : w.peer_of(1).sent) {
    if (body[0] != 37) continue;
    const auto damage = decode_as<protocol::Damage>(body);
    EXPECT_EQ(damage.type, SPADE_DAMAGE);
    EXPECT_FLOAT_EQ(damage.damage, 5.0F);
    EXPECT_EQ(damage.seed, 0);
    EXPECT_EQ(damage.position, (protocol::Vec3{110.0F, 100.0F, 51.0F}));
  }

  // A built block (health 9) in open air: the spade's column hits it alone.
  ASSERT_TRUE(w.server->world_manager->set_block(104, 100, 50, true, 0x808080, 9.0));
  const std::array<double, 3> beside{104.5, 98.0, 50.5};
  const std::array<double, 3> toward{0.0, 1.0, 0.0};
  ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, beside, toward, false, std::nullopt));
  EXPECT_TRUE(w.server->world_manager->get_solid(104, 100, 50));
  ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, beside, toward, false, std::nullopt));
  EXPECT_FALSE(w.server->world_manager->get_solid(104, 100, 50));
}

// The dig finds its cell along the ray from origin, but the eye passed with it is at GROUND - 6.5,
// 7 cells above the cell's centre at GROUND + 0.5. That fails the reach check, so the block stays
// and the cell is repaired.
TEST(Dig, OutOfEyeReachIsRejectedAndRepaired) {
  BuildWorld w;
  w.builder->set_tool(SPADE_TOOL, true);
  const std::array<double, 3> origin{101.5, 100.5, 59.0};
  const std::array<double, 3> down{0.0, 0.0, 1.0};
  const std::vector<std::array<double, 3>> far_eyes{{101.5, 100.5, GROUND - 7.0 + 0.5}};
  const std::optional<std::vector<std::array<double, 3>>> eyes = far_eyes;
  EXPECT_FALSE(w.actions->_resolve_spade_dig(*w.builder, origin, down, false, eyes));
  EXPECT_TRUE(w.server->world_manager->get_solid(101, 100, GROUND));
  EXPECT_EQ(anticheat::counters(*w.builder)["dig_out_of_reach"], 1);
  EXPECT_EQ(w.repairs(), (std::vector<voxel::Cell>{{101, 100, GROUND}}));
}

// The knife takes 1 of a map voxel's 5 health per swing, so four swings leave it solid and the
// fifth breaks it. The machete swings at two stacked cells and must send a single packet, placed
// at the cell aimed at.
TEST(Dig, KnifeNeedsFiveSwingsAndMacheteSendsOnePacketForItsPair) {
  BuildWorld w;
  w.builder->set_tool(KNIFE_TOOL, true);
  ASSERT_TRUE(w.server->world_manager->set_block(120, 100, 50, true, 0x808080));
  w.clear_sent();
  const std::array<double, 3> side{120.5, 97.5, 50.5};
  const std::array<double, 3> north{0.0, 1.0, 0.0};
  for (int swing = 1; swing <= 5; ++swing) {
    ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, side, north, false, std::nullopt)) << swing;
    EXPECT_EQ(w.server->world_manager->get_solid(120, 100, 50), swing < 5) << swing;
  }
  std::vector<float> amounts;
  for (const Bytes& body : w.peer_of(1).sent) {
    if (body[0] != 37) continue;
    const auto damage = decode_as<protocol::Damage>(body);
    EXPECT_EQ(damage.type, KNIFE_DAMAGE);
    amounts.push_back(damage.damage);
  }
  // The breaking swing is reported as 31.75, not as the 1 that the four swings before it carry.
  EXPECT_EQ(amounts, (std::vector<float>{1.0F, 1.0F, 1.0F, 1.0F, 31.75F}));

  w.builder->set_tool(MACHETE_TOOL, true);
  ASSERT_TRUE(w.server->world_manager->set_block(125, 100, 50, true, 0x808080));
  ASSERT_TRUE(w.server->world_manager->set_block(125, 100, 51, true, 0x808080));
  w.clear_sent();
  const std::array<double, 3> beside{125.5, 97.5, 50.5};
  ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, beside, north, false, std::nullopt));
  ASSERT_EQ(w.peer_of(1).count_id(37), 1);
  for (const Bytes& body : w.peer_of(1).sent) {
    if (body[0] != 37) continue;
    const auto damage = decode_as<protocol::Damage>(body);
    EXPECT_EQ(damage.type, MACHETE_DAMAGE);
    EXPECT_EQ(damage.position, (protocol::Vec3{125.0F, 100.0F, 50.0F}));
  }
}

// With ugc_runtime set, a removal made with the block tool is held back by its label like a build:
// the cell still stands at loop 29 and goes at loop 30.
TEST(BlockDestroy, MapCreatorBlockToolRemovalWaitsForTheOwnersFrame) {
  ServerConfig config;
  config.ugc_runtime = true;
  BuildWorld w(config);
  const int blocks = w.builder->blocks;
  w.clear_sent();
  protocol::BlockLiberate packet;
  packet.loop_count = 30;
  packet.x = 101;
  packet.y = 100;
  packet.z = GROUND;
  ASSERT_TRUE(w.actions->handle_block_destroy(*w.builder, packet));
  w.builder->last_applied_input_loop = 29;
  w.server->world_mutations->commit_ready();
  EXPECT_TRUE(w.server->world_manager->get_solid(101, 100, GROUND));
  w.builder->last_applied_input_loop = 30;
  w.server->world_mutations->commit_ready();
  EXPECT_FALSE(w.server->world_manager->get_solid(101, 100, GROUND));
  EXPECT_EQ(w.builder->blocks, std::min(blocks + 1, w.builder->_block_wallet_max()));
  ASSERT_EQ(w.peer_of(1).count_id(37), 1);
  EXPECT_FLOAT_EQ(decode_as<protocol::Damage>(w.peer_of(1).sent[0]).damage, 31.75F);
  // The next removal waits out its 0.2 s.
  packet.x = 102;
  EXPECT_FALSE(w.actions->handle_block_destroy(*w.builder, packet));
  w.clock.advance(0.2);
  EXPECT_TRUE(w.actions->handle_block_destroy(*w.builder, packet));
}

// forget_player runs while the player still exists, so the refund reaches that wallet. The next
// player takes id 0 with loop 100, past the old label 50, so an edit left pending would commit at
// once under the new owner.
TEST(BlockBuild, DepartingOwnersEditIsRefundedAndRepairedBeforeTheIdIsReused) {
  BuildWorld w;
  ASSERT_TRUE(w.build(102, 100, ABOVE, 50));
  EXPECT_EQ(w.builder->blocks, 19);
  w.server->round_lifecycle->forget_player(0);
  EXPECT_EQ(w.builder->blocks, 20);
  EXPECT_EQ(w.server->world_mutations->pending_count(), 0U);
  EXPECT_EQ(w.repairs(), (std::vector<voxel::Cell>{{102, 100, ABOVE}}));
  // From here the fixture's builder may no longer point at a live player, so the test goes on
  // through next.
  w.server->players.erase(0);
  Player& next = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  next.last_applied_input_loop = 100;
  w.server->world_mutations->commit_ready();
  EXPECT_FALSE(w.server->world_manager->get_solid(102, 100, ABOVE));
}

// The swing hits z 51 and breaks 50 to 52, leaving 48 and 49 with nothing below them. The collapse
// search then removes those two and lists them on the collapse lane, while the dug cells appear on
// neither lane.
TEST(Dig, ChunksCutLooseFallAndAreConfirmedOnTheCollapseLane) {
  BuildWorld w;
  w.builder->set_tool(SPADE_TOOL, true);
  for (int z = 48; z <= 52; ++z) ASSERT_TRUE(w.server->world_manager->set_block(130, 100, z, true, 0x808080));
  const std::array<double, 3> side{130.5, 97.5, 51.5};
  const std::array<double, 3> north{0.0, 1.0, 0.0};
  ASSERT_TRUE(w.actions->_resolve_spade_dig(*w.builder, side, north, false, std::nullopt));
  w.server->world_manager->advance_collapse_searches();
  for (int z = 48; z <= 52; ++z) EXPECT_FALSE(w.server->world_manager->get_solid(130, 100, z)) << z;
  EXPECT_EQ(w.server->terrain_repair->collapse_lane().cells(),
            (std::vector<voxel::Cell>{{130, 100, 48}, {130, 100, 49}}));
  EXPECT_TRUE(w.server->terrain_repair->regular_lane().empty());
}

}  // namespace
}  // namespace tf
