/*
 * Drives the terrain repair service against a small flat world and checks when it resends cells,
 * in what order, and with which packets. Cells enter through record_cells or record_collapse_cells
 * and wait in a regular or a collapse lane. Setting loop_count and calling tick then releases
 * those that have been quiet long enough, and the return value is the number of cells repaired.
 * Time moves only when a test writes loop_count, so each deadline can be checked to the exact
 * tick.
 */
#include "session/terrain_repair.h"

#include <gtest/gtest.h>

#include <vector>

#include "player/flat_world.h"
#include "protocol/block_state_packets.h"
#include "protocol/packets.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

using test::FlatWorld;
using Bytes = std::vector<std::uint8_t>;

// Skips the first byte, which holds the packet ID, because read expects only the fields after it.
// The body must therefore hold at least one byte.
template <class P>
P decode_as(const Bytes& body) {
  P packet;
  protocol::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
  packet.read(reader);
  return packet;
}

std::vector<voxel::Cell> cells_of(const RepairLane& lane) {
  return lane.cells();
}

// The quiet period is 120 ticks from the latest record. Recording the cell at 1000 and again at
// 1100 moves its due tick from 1120 to 1220, and it still counts as one pending cell.
TEST(TerrainRepair, QuietPeriodRestartsWhenTheSameCellIsRejectedAgain) {
  ServerConfig config;
  config.terrain_repair_interval_ticks = 1;  // every tick is a batch tick
  FlatWorld fx(config);
  fx.add_human(0, "Ash");
  TerrainRepairService& repair = *fx.server->terrain_repair;
  const voxel::Cell cell{10, 10, 61};
  fx.server->loop_count = 1000;
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  fx.server->loop_count = 1100;
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  // Checks every tick up to 1219, so this also covers 1120, when the first record alone would have
  // been due.
  for (long long tick = 1100; tick < 1220; ++tick) {
    fx.server->loop_count = tick;
    ASSERT_EQ(repair.tick(), 0) << "tick " << tick;
  }
  fx.server->loop_count = 1220;
  EXPECT_EQ(repair.tick(), 1);
  EXPECT_EQ(repair.pending_count(), 0U);

  // Without a second rejection the repair is due at the first batch tick at
  // or after 1120.
  fx.server->loop_count = 2000;
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  fx.server->loop_count = 2119;
  EXPECT_EQ(repair.tick(), 0);
  fx.server->loop_count = 2120;
  EXPECT_EQ(repair.tick(), 1);

  // With the default interval of 3 the batch waits for the next multiple.
  fx.server->config.terrain_repair_interval_ticks = 3;
  fx.server->loop_count = 3000;
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  // 3120 is both 3000 + 120 and a multiple of 3, so the repair goes out with no extra wait.
  fx.server->loop_count = 3120;
  EXPECT_EQ(repair.tick(), 1);
  fx.server->loop_count = 4000;
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  // The quiet period ends at 4120, but 4120 leaves remainder 1 when divided by 3. The next
  // multiple is 4122.
  fx.server->loop_count = 4120;
  EXPECT_EQ(repair.tick(), 0) << "4120 is not a batch tick";
  fx.server->loop_count = 4122;
  EXPECT_EQ(repair.tick(), 1);
}

TEST(TerrainRepair, CollapseConfirmsTheShellBeforeTheCentre) {
  FlatWorld fx;
  std::vector<voxel::Cell> cube;
  for (int x = 20; x < 23; ++x)
    for (int y = 20; y < 23; ++y)
      for (int z = 40; z < 43; ++z) cube.push_back({x, y, z});
  // Feeds the cells in descending order, so the ascending result below can't simply be the input
  // order.
  std::reverse(cube.begin(), cube.end());
  fx.server->terrain_repair->record_collapse_cells(cube);
  const auto order = cells_of(fx.server->terrain_repair->collapse_lane());
  ASSERT_EQ(order.size(), 27U);
  EXPECT_EQ(order.back(), (voxel::Cell{21, 21, 41}));
  std::vector<voxel::Cell> shell(order.begin(), order.end() - 1);
  // The 26 outer cells come in ascending x, then y, then z. The centre is left out of this check
  // because it would otherwise sort into the middle.
  EXPECT_TRUE(std::is_sorted(shell.begin(), shell.end(), [](const voxel::Cell& a, const voxel::Cell& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  }));

  // A regular record of a collapsed cell that is still air changes nothing;
  // a rebuilt one moves to the regular lane.
  TerrainRepairService& repair = *fx.server->terrain_repair;
  const voxel::Cell air{20, 20, 40};
  repair.record_cells(std::span<const voxel::Cell>(&air, 1));
  EXPECT_TRUE(repair.collapse_lane().contains(air));
  EXPECT_FALSE(repair.regular_lane().contains(air));
  // Makes the centre solid again before it is recorded, since the lane chosen depends on the state
  // of the world at that time.
  fx.set(21, 21, 41, true);
  const voxel::Cell rebuilt{21, 21, 41};
  repair.record_cells(std::span<const voxel::Cell>(&rebuilt, 1));
  EXPECT_FALSE(repair.collapse_lane().contains(rebuilt));
  EXPECT_TRUE(repair.regular_lane().contains(rebuilt));
}

TEST(TerrainRepair, CanonicalPacketsRestateAirSolidityColourAndHealth) {
  FlatWorld fx;
  fx.server->loop_count = 77;
  const TerrainRepairService& repair = *fx.server->terrain_repair;

  // The arguments are x, y, z and the acting player. An air cell needs just one Damage packet,
  // which names that player as both player and causer.
  const auto air = repair.canonical_packets(5, 6, 30, 4);
  ASSERT_EQ(air.size(), 1U);
  const auto removal = decode_as<protocol::Damage>(air[0]);
  EXPECT_EQ(removal.type, 6);
  EXPECT_FLOAT_EQ(removal.damage, 31.75F);
  EXPECT_EQ(removal.player_id, 4);
  EXPECT_EQ(removal.causer_id, 4);
  EXPECT_EQ(removal.chunk_check, 0);
  EXPECT_EQ(removal.seed, 0);
  EXPECT_EQ(removal.position, (protocol::Vec3{5.0F, 6.0F, 30.0F}));

  // A solid cell takes three packets in this order: build, paint, then block manager state. The
  // colour 0x123456 splits into the bytes 0x12, 0x34 and 0x56.
  ASSERT_TRUE(fx.server->world_manager->set_block(5, 6, 61, true, 0x123456, 9.0));
  const auto solid = repair.canonical_packets(5, 6, 61, 2);
  ASSERT_EQ(solid.size(), 3U);
  const auto build = decode_as<protocol::BlockBuildColored>(solid[0]);
  EXPECT_EQ(build.loop_count, 77);
  EXPECT_EQ(build.player_id, 2);
  EXPECT_EQ(build.color, (protocol::Color{0x12, 0x34, 0x56}));
  const auto paint = decode_as<protocol::PaintBlockPacket>(solid[1]);
  EXPECT_EQ(paint.color, (protocol::Color{0x12, 0x34, 0x56}));
  EXPECT_EQ(solid[2][0], protocol::BlockManagerState::ID);
}

TEST(TerrainRepair, BatchesGoToEveryInGamePlayerAsItsOwnActor) {
  FlatWorld fx;
  fx.add_human(3, "Ash");
  fx.add_human(7, "Bolt");
  TerrainRepairService& repair = *fx.server->terrain_repair;
  const voxel::Cell cell{9, 9, 30};
  repair.record_cells(std::span<const voxel::Cell>(&cell, 1));
  // 120 is a multiple of the default interval of 3, so the quiet period and the batch tick
  // coincide.
  fx.server->loop_count = 120;
  ASSERT_EQ(repair.tick(), 1);
  for (int peer = 0; peer < 2; ++peer) {
    ASSERT_EQ(fx.peer_of(peer).sent.size(), 1U);
    const auto removal = decode_as<protocol::Damage>(fx.peer_of(peer).sent[0]);
    // The same cell is encoded separately for each recipient, with that recipient's own id as the
    // actor: 3 for the first peer and 7 for the second.
    EXPECT_EQ(removal.player_id, peer == 0 ? 3 : 7);
  }
  EXPECT_EQ(fx.server->metrics->terrain_repair_cells, 1);
  // Cells are counted once per batch and sends once per recipient, so one cell for two players
  // gives 1 and 2.
  EXPECT_EQ(fx.server->metrics->terrain_repair_sends, 2);
}

TEST(TerrainRepair, LimitDropsTheOldestAndNobodyInGameDiscardsEverything) {
  ServerConfig config;
  config.terrain_repair_queue_limit = 64;
  FlatWorld fx(config);
  TerrainRepairService& repair = *fx.server->terrain_repair;
  std::vector<voxel::Cell> cells;
  for (int i = 0; i < 70; ++i) cells.push_back({i, 1, 30});
  repair.record_cells(cells);
  EXPECT_EQ(repair.pending_count(), 64U);
  // 70 records against a limit of 64 push out the first six, x = 0 to 5, which leaves x = 6 at the
  // front.
  EXPECT_EQ(repair.regular_lane().front().cell, (voxel::Cell{6, 1, 30}));
  EXPECT_EQ(fx.server->metrics->dropped_terrain_repairs, 6);

  // No human was added, so the tick empties the queue and reports no repairs.
  fx.server->loop_count = 300;
  EXPECT_EQ(repair.tick(), 0);
  EXPECT_EQ(repair.pending_count(), 0U);
}

}  // namespace
}  // namespace tf
