/*
 * Drives WorldManager through block edits on a generated flat map and checks what each edit leaves
 * behind: the solid cells, the per-cell ledgers, topology_version, dirty_columns and the calls to
 * mutation listeners. Damage gathers in the ledgers until a cell breaks; breaking, building and
 * painting publish changes, while loading a map and restoring static light do not count as edits.
 * The last part compares snapshots from edited_columns with the live map to show that later edits
 * leave them alone. Tests use separate coordinates or a fresh FlatWorld, since ledger entries
 * outlive a single call.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "terrain/block_damage_footprint.h"
#include "world/world_manager.h"
#include "world_fixture.h"

namespace tf {
namespace {

using test::WorldFixture;
using Change = std::tuple<int, int, int, bool, std::uint32_t, std::uint64_t>;

// The flat map: z 62 is the explicit green surface, everything below it
// implicit interior down to the bed.
struct FlatWorld {
  // Declared before the manager, which is built from this fixture's config, so the fixture is also
  // destroyed after it.
  WorldFixture fixture;
  std::unique_ptr<WorldManager> owned;
  std::vector<Change> changes;

  // The rule and mode are set before the manager is constructed from the config. Subscribing comes
  // after the flat map is generated, so changes holds later edits only. The listener captures
  // this, so a FlatWorld has to stay at the address where it was built.
  explicit FlatWorld(double block_health_scale = 1.0, const char* mode = nullptr) {
    if (block_health_scale != 1.0)
      fixture.config.game_rules.apply({{"RULE_BLOCK_HEALTH", block_health_scale}});
    if (mode != nullptr) fixture.config.default_mode = mode;
    owned = std::make_unique<WorldManager>(fixture.config);
    owned->generate_flat_map();
    owned->subscribe_mutations(
        [this](int x, int y, int z, bool solid, std::uint32_t rgb, std::uint64_t version) {
          changes.emplace_back(x, y, z, solid, rgb, version);
        });
  }
  WorldManager& world() { return *owned; }
  const BlockLedgers& ledgers() const { return owned->block_ledgers(); }
  // Gives null when the cell has no hit history, so tests check the pointer before reading through
  // it.
  const HitHistory* hits(int x, int y, int z) const { return ledgers().block_hits.find(pack_cell(x, y, z)); }
};

// The mask drops the top byte, because shades and listeners carry plain 24-bit colours.
constexpr std::uint32_t GREEN = WorldManager::FLAT_MAP_COLOR & 0xFFFFFFU;

// A surface cell has a default health of 5, so hits of 2.0 leave it standing at 4 and break it at
// 6. Only the breaking hit moves topology_version, and it clears the cell's damage, shade and hit
// entries. A removal is reported with colour 0.
TEST(BlockEdits, DamageAccumulatesUntilTheCellBreaks) {
  FlatWorld f;
  auto& w = f.world();
  const std::vector<std::pair<double, bool>> expected = {{2.0, false}, {4.0, false}, {6.0, true}};
  for (auto [total, destroyed] : expected) {
    const std::uint64_t before = w.topology_version;
    BlockDamageResult r = w.apply_block_damage(10, 10, 62, 2.0);
    EXPECT_EQ(r.total, total);
    EXPECT_EQ(r.destroyed, destroyed);
    EXPECT_EQ(w.topology_version, before + (destroyed ? 1 : 0));
  }
  EXPECT_FALSE(w.get_solid(10, 10, 62));
  EXPECT_EQ(f.changes, (std::vector<Change>{{10, 10, 62, false, 0, 1}}));
  EXPECT_TRUE(f.ledgers().block_damage.empty());
  EXPECT_TRUE(f.ledgers().block_shade.empty());
  EXPECT_TRUE(f.ledgers().block_hits.empty());
  EXPECT_TRUE(w.dirty_columns.count({10, 10}) > 0);
  // The removal exposed the implicit cell below; it now carries the colour clients show.
  EXPECT_TRUE(w.has_explicit_color(10, 10, 63));
}

// The cases are the bed at z 239, an air cell, a column outside the map, and zero and negative
// damage. Each returns a total of 0 and records no change. The valid ranges end at x 511 and z
// 239.
TEST(BlockEdits, NothingDamagesTheBedAirOrNothing) {
  FlatWorld f;
  auto& w = f.world();
  for (auto [x, y, z, dmg] : std::vector<std::tuple<int, int, int, double>>{
           {5, 5, 239, 100.0}, {5, 5, 10, 3.0}, {-1, 5, 62, 3.0}, {5, 5, 62, 0.0}, {5, 5, 62, -1.0}}) {
    BlockDamageResult r = w.apply_block_damage(x, y, z, dmg);
    EXPECT_EQ(r.total, 0.0);
    EXPECT_FALSE(r.destroyed);
  }
  EXPECT_TRUE(w.get_solid(5, 5, 239));
  EXPECT_EQ(w.topology_version, 0U);
  EXPECT_FALSE(w.set_block(5, 5, 239, false));
  EXPECT_FALSE(w.set_block(512, 5, 60, true, 0x112233));
  EXPECT_FALSE(w.set_block(5, 5, 240, true, 0x112233));
  EXPECT_TRUE(w.get_solid(5, 5, 239));
  EXPECT_TRUE(f.changes.empty());

  // Before a map is loaded, edits are refused rather than failing.
  WorldFixture bare;
  WorldManager empty(bare.config);
  EXPECT_FALSE(empty.set_block(1, 1, 1, true, 0x112233));
  EXPECT_TRUE(empty.destroy_blocks(std::vector<voxel::Cell>{{1, 1, 1}}).empty());
  EXPECT_FALSE(empty.apply_block_damage(1, 1, 1, 2.0).destroyed);
}

// An interior cell has no explicit colour on the server, so its hits are kept as a list of
// quarters in place of a shade: 1.0, 0.5 and 0.25 become 4, 2 and 1. A hit of 0.3 is no whole
// number of quarters and spoils the list, and later clean hits do not mend it.
TEST(BlockEdits, HitHistoryOfClientColouredCells) {
  FlatWorld f;
  auto& w = f.world();
  for (double hit : {1.0, 0.5, 0.25}) w.apply_block_damage(20, 20, 70, hit);
  ASSERT_NE(f.hits(20, 20, 70), nullptr);
  EXPECT_FALSE(f.hits(20, 20, 70)->spoiled);
  EXPECT_EQ(f.hits(20, 20, 70)->quarters, (std::vector<std::uint8_t>{4, 2, 1}));
  EXPECT_FALSE(f.ledgers().block_shade.contains(pack_cell(20, 20, 70)));
  w.apply_block_damage(20, 20, 70, 0.3);
  EXPECT_TRUE(f.hits(20, 20, 70)->spoiled);
  w.apply_block_damage(20, 20, 70, 0.25);
  EXPECT_TRUE(f.hits(20, 20, 70)->spoiled);

  // A hit one Damage packet cannot carry (above 31.75) cannot be replayed.
  ASSERT_TRUE(w.set_block(21, 20, 70, true, 0, 60.0));
  // The health of 60 has to survive this call: at the default 5 the hit of 32 would break the cell
  // and its history would be gone.
  w.set_block(21, 20, 70, true, 0);  // black: client-coloured, health kept
  w.apply_block_damage(21, 20, 70, 32.0);
  ASSERT_NE(f.hits(21, 20, 70), nullptr);
  EXPECT_TRUE(f.hits(21, 20, 70)->spoiled);

  // The 65th hit spoils a history too.
  ASSERT_TRUE(w.set_block(22, 20, 70, true, 0, 60.0));
  // The 64 hits add up to 16, well under the health of 60, so the list fills up before the cell
  // can break.
  for (int i = 0; i < 64; ++i) w.apply_block_damage(22, 20, 70, 0.25);
  EXPECT_EQ(f.hits(22, 20, 70)->quarters.size(), 64U);
  w.apply_block_damage(22, 20, 70, 0.25);
  EXPECT_TRUE(f.hits(22, 20, 70)->spoiled);
}

// Each hit darkens the colour already shown, not the original. By the eighths seen in the dimming
// tests, a channel of 200 goes to 175 and then 153, whereas one hit of 2.0 gives 150.
TEST(BlockEdits, ShadeCompoundsHitsAndPaintShowsUndarkened) {
  FlatWorld f;
  auto& w = f.world();
  w.apply_block_damage(30, 30, 62, 1.0);
  w.apply_block_damage(30, 30, 62, 1.0);
  const std::uint64_t* shade = f.ledgers().block_shade.find(pack_cell(30, 30, 62));
  ASSERT_NE(shade, nullptr);
  EXPECT_EQ(shade_original(*shade), GREEN);
  EXPECT_EQ(shade_shown(*shade), dim_rgb(dim_rgb(GREEN, 1.0), 1.0));

  const std::uint64_t before = w.topology_version;
  ASSERT_TRUE(w.set_block(30, 30, 62, true, 0x405060));  // a paint keeps damage
  EXPECT_EQ(w.topology_version, before + 1);
  EXPECT_EQ(*f.ledgers().block_damage.find(pack_cell(30, 30, 62)), 2.0);
  // Looked up again because the pointer was taken before the edit. The paint replaces the shown
  // colour without darkening it, while the original stays the one from before the first hit.
  shade = f.ledgers().block_shade.find(pack_cell(30, 30, 62));
  EXPECT_EQ(shade_original(*shade), GREEN);
  EXPECT_EQ(shade_shown(*shade), 0x405060U);

  // A build (health given) over a damaged cell starts it afresh.
  ASSERT_TRUE(w.set_block(30, 30, 62, true, 0x405060, 9.0));
  EXPECT_FALSE(f.ledgers().block_damage.contains(pack_cell(30, 30, 62)));
  EXPECT_FALSE(f.ledgers().block_shade.contains(pack_cell(30, 30, 62)));
  EXPECT_EQ(*f.ledgers().block_health.find(pack_cell(30, 30, 62)), 9.0);
}

// Leaving out the health argument makes set_block a paint on a solid cell: the recorded 9 stays,
// yet the call still counts as an edit. The map keeps the colour with 0x80 in its top byte, and
// listeners get it without that byte.
TEST(BlockEdits, PaintOfAnUndamagedCellKeepsHealth) {
  FlatWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(40, 40, 61, true, 0x010203, 9.0));
  // Cleared so that the check below sees the mark of the paint and not that of the build.
  w.dirty_columns.clear();
  const std::uint64_t before = w.topology_version;
  ASSERT_TRUE(w.set_block(40, 40, 61, true, 0x0A0B0C));
  EXPECT_EQ(w.topology_version, before + 1);
  EXPECT_EQ(*f.ledgers().block_health.find(pack_cell(40, 40, 61)), 9.0);
  EXPECT_TRUE(w.dirty_columns.count({40, 40}) > 0);
  EXPECT_EQ(w.get_color(40, 40, 61), 0x800A0B0CU);
  EXPECT_EQ(std::get<4>(f.changes.back()), 0x0A0B0CU);
}

// The scale applies to built and default cells alike: 9 * 2 breaks at 17.75 + 0.25 = 18, and 5 * 2
// at 9.75 + 0.25 = 10. In the mode "cctf" a requested health of 9 is recorded as 5.
TEST(BlockEdits, HealthUnderRuleScaleAndMode) {
  {
    FlatWorld f(2.0);
    auto& w = f.world();
    ASSERT_TRUE(w.set_block(50, 50, 61, true, 0x123456, 9.0));
    EXPECT_FALSE(w.apply_block_damage(50, 50, 61, 17.75).destroyed);
    EXPECT_TRUE(w.apply_block_damage(50, 50, 61, 0.25).destroyed);
    EXPECT_FALSE(w.apply_block_damage(51, 50, 62, 9.75).destroyed);
    EXPECT_TRUE(w.apply_block_damage(51, 50, 62, 0.25).destroyed);
  }
  {
    FlatWorld f(1.0, "cctf");
    ASSERT_TRUE(f.world().set_block(50, 50, 61, true, 0x123456, 9.0));
    EXPECT_EQ(*f.ledgers().block_health.find(pack_cell(50, 50, 61)), 5.0);
    EXPECT_TRUE(f.world().apply_block_damage(50, 50, 61, 5.0).destroyed);
  }
}

TEST(BlockEdits, DestroyBlocksPublishesOneBatch) {
  FlatWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(60, 60, 61, true, 0x112233, 9.0));
  const std::uint64_t before = w.topology_version;
  f.changes.clear();
  // An air cell, one solid cell listed twice and a cell outside the map: just one removal results,
  // published once under a single new version.
  const std::vector<voxel::Cell> asked{{60, 60, 60}, {60, 60, 61}, {60, 60, 61}, {600, 0, 0}};
  auto removed = w.destroy_blocks(asked);
  EXPECT_EQ(removed, (std::vector<voxel::Cell>{{60, 60, 61}}));
  EXPECT_EQ(w.topology_version, before + 1);
  EXPECT_EQ(f.changes, (std::vector<Change>{{60, 60, 61, false, 0, before + 1}}));
  EXPECT_FALSE(f.ledgers().block_health.contains(pack_cell(60, 60, 61)));
  auto masks = w.snapshot_air_overrides();
  ASSERT_EQ(masks.size(), 1U);
  // The mask has one bit per z. The cell is marked as air although the generated map had none
  // there to begin with.
  EXPECT_TRUE(std::get<2>(masks[0]).test(61));

  // A batch that removes nothing leaves the version alone.
  EXPECT_TRUE(w.destroy_blocks(std::vector<voxel::Cell>{{60, 60, 61}, {60, 60, 10}}).empty());
  EXPECT_EQ(w.topology_version, before + 1);

  // Building the cell again clears its air bit.
  ASSERT_TRUE(w.set_block(60, 60, 61, true, 0x112233));
  EXPECT_TRUE(w.snapshot_air_overrides().empty());
}

// The throwing listener sits between the fixture's own and a later one, so both sides of the
// failure are checked. The exception does not reach the caller of set_block either.
TEST(BlockEdits, FailingListenerNeitherStopsOthersNorUndoesTheEdit) {
  FlatWorld f;
  auto& w = f.world();
  int later_calls = 0;
  w.subscribe_mutations(
      [](int, int, int, bool, std::uint32_t, std::uint64_t) { throw std::runtime_error("boom"); });
  w.subscribe_mutations([&](int, int, int, bool, std::uint32_t, std::uint64_t) { ++later_calls; });
  ASSERT_TRUE(w.set_block(70, 70, 61, true, 0x445566, 9.0));
  EXPECT_EQ(later_calls, 1);
  EXPECT_EQ(f.changes.size(), 1U);
  EXPECT_TRUE(w.get_solid(70, 70, 61));
  EXPECT_EQ(w.topology_version, 1U);
}

TEST(BlockEdits, StaticLightRestoreIsLoadState) {
  FlatWorld f;
  auto& w = f.world();
  std::vector<std::uint32_t> lights;
  w.static_light_listeners.push_back([](int, int, int, std::uint32_t) { throw std::runtime_error("bad"); });
  w.static_light_listeners.push_back([&](int, int, int, std::uint32_t rgb) { lights.push_back(rgb); });
  w.apply_block_damage(80, 80, 62, 1.0);
  // Channels keep their low byte: 300 is 256 + 44, so blue becomes 0x2C. The restore also drops
  // the damage from the hit above, but leaves the version and the dirty columns as they are after
  // a load.
  ASSERT_TRUE(w.restore_static_light_block(80, 80, 62, 0, 240, 300));
  EXPECT_EQ(lights, (std::vector<std::uint32_t>{0x00F02C}));
  EXPECT_EQ(w.get_color(80, 80, 62), 0x8000F02CU);
  EXPECT_EQ(*f.ledgers().static_light_cells.find(pack_cell(80, 80, 62)), 0x00F02CU);
  EXPECT_FALSE(f.ledgers().block_damage.contains(pack_cell(80, 80, 62)));
  EXPECT_EQ(w.topology_version, 0U);
  EXPECT_TRUE(w.dirty_columns.empty());
  EXPECT_FALSE(w.restore_static_light_block(80, 80, 240, 1, 2, 3));
}

TEST(BlockEdits, LoadEmptiesTheLedgers) {
  FlatWorld f;
  auto& w = f.world();
  ASSERT_TRUE(w.set_block(90, 90, 61, true, 0x445566, 9.0));
  w.apply_block_damage(90, 90, 61, 1.0);
  w.apply_block_damage(20, 20, 70, 1.0);
  ASSERT_TRUE(w.restore_static_light_block(80, 80, 62, 0, 240, 30));
  const BlockLedgers* own = &f.ledgers();
  const auto sizes = [&] {
    const BlockLedgers& l = f.ledgers();
    return std::vector<std::size_t>{l.block_health.size(), l.block_damage.size(), l.block_shade.size(),
                                    l.block_hits.size(), l.static_light_cells.size()};
  };
  // Two cells are damaged, but just the built one has a colour to shade, while the interior one
  // gets a hit history. The single health entry comes from the build and the single light entry
  // from the restore.
  ASSERT_EQ(sizes(), (std::vector<std::size_t>{1, 2, 1, 1, 1}));
  w.generate_flat_map();
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  // The manager's own ledgers were emptied by the load, so the old map's
  // entries are not kept until the first edit of the new one.
  EXPECT_EQ(&f.ledgers(), own);
  EXPECT_EQ(w.topology_version, 0U);
  // A cell of the new map starts from its default health.
  EXPECT_FALSE(w.apply_block_damage(90, 90, 62, 4.75).destroyed);
  EXPECT_TRUE(w.apply_block_damage(90, 90, 62, 0.25).destroyed);
}

// With the support at z 61 gone, the upper pillar cell and the ledge touch each other but nothing
// grounded, so they come back as one chunk of two cells. The search takes the cells that
// destroy_blocks reports as removed.
TEST(BlockEdits, CollapseAfterRemovingSupport) {
  FlatWorld f;
  auto& w = f.world();
  // A two-cell pillar on the surface with a ledge hanging off its top.
  ASSERT_TRUE(w.set_block(100, 100, 61, true, 0x111111, 9.0));
  ASSERT_TRUE(w.set_block(100, 100, 60, true, 0x111111, 9.0));
  ASSERT_TRUE(w.set_block(101, 100, 60, true, 0x111111, 9.0));
  auto removed = w.destroy_blocks(std::vector<voxel::Cell>{{100, 100, 61}});
  auto chunks = w.find_unsupported_chunks(removed);
  ASSERT_EQ(chunks.size(), 1U);
  EXPECT_EQ(chunks[0].size(), 2U);
  // The surface under the removed cell is grounded: nothing else falls.
  EXPECT_TRUE(w.find_unsupported_chunks(w.destroy_blocks(std::vector<voxel::Cell>{{120, 120, 62}})).empty());
}

// ------------------------------------------------------------------ edited columns

std::array<std::uint64_t, 4> column_words(const WorldManager& world, int x, int y) {
  const std::uint64_t* words = world.map->column_bits(x, y);
  return {words[0], words[1], words[2], words[3]};
}

// What a view holds of one column: its words when edited, and its recorded healths.
struct ViewedColumn {
  std::optional<std::array<std::uint64_t, 4>> words;
  std::vector<std::pair<CellKey, double>> health;
  bool operator==(const ViewedColumn&) const = default;
};

// A missing tile and a column whose edited bit is clear both give no words, which keeps an
// unedited column apart from an edited one. The health list covers the whole tile, so it is
// filtered down to the asked column.
ViewedColumn viewed(const EditedColumns::View& view, int x, int y) {
  ViewedColumn out;
  const auto& tile = view.tiles.at(static_cast<std::size_t>(EditedColumns::tile_of(x, y)));
  if (!tile) return out;
  const auto column = static_cast<std::size_t>(EditedColumns::column_in_tile(x, y));
  if (tile->edited.test(column)) out.words = tile->solid[column];
  for (const auto& entry : tile->health) {
    const Cell cell = unpack_cell(entry.first);
    if (cell.x == x && cell.y == y) out.health.push_back(entry);
  }
  return out;
}

// The bots' map reads the edits through views on another thread: a view is
// the edits at the moment it was taken, whatever is edited afterwards.
TEST(EditedColumns, AViewHoldsTheEditsAsTheyWereWhenItWasTaken) {
  FlatWorld w;
  WorldManager& world = w.world();
  EXPECT_TRUE(world.edited_columns.view().empty());

  ASSERT_TRUE(world.set_block(10, 20, 61, true, 0x112233, 9.0));
  ASSERT_EQ(world.destroy_blocks(std::vector<voxel::Cell>{{11, 20, 62}, {11, 20, 63}}).size(), 2u);
  const EditedColumns::View first = world.edited_columns.view();
  const double* health = world.block_ledgers().block_health.find(pack_cell(10, 20, 61));
  ASSERT_NE(health, nullptr);
  // Taken from the live map before any further edit, so these two values are the reference for the
  // first view throughout the test.
  const ViewedColumn built{column_words(world, 10, 20), {{pack_cell(10, 20, 61), *health}}};
  const ViewedColumn dug{column_words(world, 11, 20), {}};
  EXPECT_EQ(viewed(first, 10, 20), built);
  EXPECT_EQ(viewed(first, 11, 20), dug);
  EXPECT_EQ(viewed(first, 12, 20), ViewedColumn{}) << "a column next to the edits";

  // Edits after the view: the built cell goes, another is built on the dug column.
  ASSERT_TRUE(world.set_block(10, 20, 61, false));
  ASSERT_TRUE(world.set_block(11, 20, 62, true, 0x445566, 4.0));
  EXPECT_EQ(viewed(first, 10, 20), built);
  EXPECT_EQ(viewed(first, 11, 20), dug);
  const EditedColumns::View second = world.edited_columns.view();
  // Its shape matches the flat map again, but the column still counts as edited and so has words;
  // its health entry went with the cell.
  EXPECT_EQ(viewed(second, 10, 20), (ViewedColumn{column_words(world, 10, 20), {}}));
  health = world.block_ledgers().block_health.find(pack_cell(11, 20, 62));
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(viewed(second, 11, 20),
            (ViewedColumn{column_words(world, 11, 20), {{pack_cell(11, 20, 62), *health}}}));

  // A restored map light updates an edited column only; a new map forgets everything.
  ASSERT_TRUE(world.restore_static_light_block(11, 20, 61, 1, 2, 3));
  ASSERT_TRUE(world.restore_static_light_block(40, 40, 61, 1, 2, 3));
  const EditedColumns::View third = world.edited_columns.view();
  EXPECT_EQ(viewed(third, 11, 20).words, column_words(world, 11, 20));
  // A restored light alone does not make a column edited.
  EXPECT_EQ(viewed(third, 40, 40), ViewedColumn{});
  world.generate_flat_map();
  EXPECT_TRUE(world.edited_columns.view().empty());
  EXPECT_EQ(viewed(second, 11, 20).health.size(), 1u) << "views outlive a new map";
}

}  // namespace
}  // namespace tf
