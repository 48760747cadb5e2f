/*
 * Checks which rows a WorldManager gives for cells that were built, painted or damaged on a flat
 * map. User rows carry a cell's health, damaged rows add a colour, shade rows carry a colour
 * alone, and hit replays list the single hits. The tests edit cells first and ask for rows
 * afterwards. Asking is not passive: it also drops ledger entries whose cell has gone from the
 * map.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"
#include "world_fixture.h"

namespace tf {
namespace {

using protocol::BlockDamagedRow;
using protocol::BlockHitReplay;
using protocol::BlockShadeRow;
using protocol::BlockUserRow;
using test::WorldFixture;

// Members are destroyed in reverse order, so the manager goes before the fixture whose config it
// was built from; keep the fixture declared first.
struct RowsWorld {
  WorldFixture fixture;
  std::unique_ptr<WorldManager> owned;

  RowsWorld() {
    owned = std::make_unique<WorldManager>(fixture.config);
    owned->generate_flat_map();
  }
  WorldManager& world() { return *owned; }
};

std::vector<voxel::Cell> cells(std::initializer_list<voxel::Cell> list) {
  return list;
}

TEST(BlockStateRows, BuiltCellWithDamage) {
  RowsWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(10, 10, 61, true, 0xC86432, 9.0));
  w.apply_block_damage(10, 10, 61, 2.0);
  auto rows = w.block_manager_rows();
  EXPECT_EQ(rows.user_rows, (std::vector<BlockUserRow>{{10, 10, 61, 9.0}}));
  // The user row keeps the full 9.0 while the damaged row has what is left, 9.0 - 2.0 = 7.0, with
  // 0xC86432 split into 200, 100, 50.
  EXPECT_EQ(rows.damaged_rows, (std::vector<BlockDamagedRow>{{10, 10, 61, 7.0, 200, 100, 50}}));

  // Asked for by cell: an undamaged built cell gives only its user row; a map
  // voxel without any entry gets an explicit row at 5.
  ASSERT_TRUE(w.set_block(11, 10, 61, true, 0x010101, 9.0));
  // The last two cells give no row at all: one is open air above the surface at z 62, the other
  // lies off the map.
  auto asked = cells({{11, 10, 61}, {12, 10, 62}, {12, 10, 10}, {-4, 0, 0}});
  auto given = w.block_manager_rows(asked);
  EXPECT_EQ(given.user_rows, (std::vector<BlockUserRow>{{11, 10, 61, 9.0}, {12, 10, 62, 5.0}}));
  EXPECT_TRUE(given.damaged_rows.empty());
}

TEST(BlockStateRows, ClientColouredCellsGetHealthOnlyRowsOrReplays) {
  RowsWorld f;
  auto& w = f.world();
  w.apply_block_damage(20, 20, 70, 1.0);
  w.apply_block_damage(20, 20, 70, 1.0);

  auto replayed = w.block_manager_rows(std::nullopt, true);
  // The row states the full 5.0 because the two hits are given as replays; without replays it has
  // to state 5.0 - 1.0 - 1.0 = 3.0 itself.
  EXPECT_EQ(replayed.user_rows, (std::vector<BlockUserRow>{{20, 20, 70, 5.0}}));
  EXPECT_TRUE(replayed.damaged_rows.empty());
  EXPECT_EQ(w.block_hit_replays(), (std::vector<BlockHitReplay>{{20, 20, 70, {1.0, 1.0}}}));

  auto plain = w.block_manager_rows();
  EXPECT_EQ(plain.user_rows, (std::vector<BlockUserRow>{{20, 20, 70, 3.0}}));

  // A spoiled history replays nothing and falls back to the health-only row.
  w.apply_block_damage(20, 20, 70, 0.3);
  EXPECT_TRUE(w.block_hit_replays().empty());
  auto spoiled = w.block_manager_rows(std::nullopt, true);
  ASSERT_EQ(spoiled.user_rows.size(), 1U);
  EXPECT_NEAR(spoiled.user_rows[0].health, 2.7, 1e-9);
}

TEST(BlockStateRows, ShadeRowsOnlyWhereTheDamagedRowMisleads) {
  RowsWorld f;
  auto& w = f.world();
  w.apply_block_damage(30, 30, 62, 1.0);  // hit once, never painted
  w.apply_block_damage(31, 30, 62, 1.0);  // hit twice
  w.apply_block_damage(31, 30, 62, 1.0);
  w.apply_block_damage(32, 30, 62, 1.0);  // hit, then painted
  ASSERT_TRUE(w.set_block(32, 30, 62, true, 0x102030));

  // Each hit dims the colour once, so two hits need two nested calls; the mask keeps only the 24
  // colour bits.
  const std::uint32_t twice = dim_rgb(dim_rgb(WorldManager::FLAT_MAP_COLOR & 0xFFFFFFU, 1.0), 1.0);
  auto rows = w.block_shade_rows();
  EXPECT_EQ(rows, (std::vector<BlockShadeRow>{
                      {31, 30, 62, static_cast<int>(twice >> 16), static_cast<int>((twice >> 8) & 0xFF),
                       static_cast<int>(twice & 0xFF)},
                      {32, 30, 62, 0x10, 0x20, 0x30}}));
  EXPECT_EQ(w.block_shade_rows(cells({{30, 30, 62}, {32, 30, 62}})).size(), 1U);
}

TEST(BlockStateRows, DeadOrVanishedCellsGiveNothing) {
  RowsWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(40, 40, 61, true, 0x445566, 9.0));
  w.apply_block_damage(41, 40, 62, 4.0);
  // The map loses the built cell behind the ledgers' back; the rule scale
  // shrinks so the damaged voxel has nothing left.
  w.map->remove_point(40, 40, 61);
  // A map voxel's 5 shrinks to 2.5, less than the 4.0 of damage already taken.
  w.config.game_rules.apply({{"RULE_BLOCK_HEALTH", 0.5}});

  auto rows = w.block_manager_rows();
  EXPECT_TRUE(rows.user_rows.empty());
  EXPECT_TRUE(rows.damaged_rows.empty());
  // Building the rows is what drops the stale entry, so this check has to follow that call.
  EXPECT_FALSE(w.block_ledgers().block_health.contains(pack_cell(40, 40, 61)));
  EXPECT_TRUE(w.block_shade_rows().empty());
}

TEST(BlockStateRows, HealthStateExport) {
  RowsWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(50, 50, 61, true, 0x445566, 9.0));
  ASSERT_TRUE(w.set_block(51, 50, 61, true, 0x445566, 9.0));
  w.apply_block_damage(50, 50, 61, 2.5);
  w.map->remove_point(51, 50, 61);
  auto state = w.iter_block_health_state();
  ASSERT_EQ(state.size(), 1U);
  EXPECT_EQ(state[0].x, 50);
  EXPECT_EQ(state[0].remaining, 6.5);
  // The export prunes too: two cells were built, and only the one still on the map keeps its
  // entry.
  EXPECT_EQ(w.block_ledgers().block_health.size(), 1U);
}

}  // namespace
}  // namespace tf
