/*
 * Checks how a schematic drawn as text becomes cells in its own axes, and how fit() turns those
 * cells into a world placement or a refusal reason. A design's layers are parsed into (u, f,
 * level) cells, a quarter-turn rotation about the anchor maps u and f onto x and y, and level n
 * lands at z = ground_z - 1 - n, because z grows downwards. Tests that need terrain build their
 * own from the fixture, so no state passes between them. Expected voxels are written out as
 * coordinates, so a changed axis, sign or level origin shows up as a wrong cell.
 */
#include "bots/skills/schematic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "bots/skills/schematic_catalogue.h"
#include "build_site_fixture.h"

namespace tf::bots::schematics {
namespace {

using test::FLAT_TOP;
using test::TestTerrain;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The map is sorted, so the keys come out in Cell's own order; an expected vector has to be in
// that order too.
std::vector<Cell> keys_of(const std::map<Cell, std::string_view>& cells) {
  std::vector<Cell> keys;
  for (const auto& [cell, token] : cells) keys.push_back(cell);
  return keys;
}

// The anchor is {column, row} within a layer, so {1, 0} on "###" puts the middle block on the
// anchor column and its neighbours at u -1 and 1. max_fill is left at its default of 2, on which
// the foundation tests depend.
Schematic small(std::vector<std::vector<std::string>> layers, Column anchor, std::string ground_mode = "fill",
                int base_level = 0) {
  return Schematic({.name = "probe",
                    .layers = std::move(layers),
                    .anchor = anchor,
                    .palette = {{'#', "stone"}},
                    .ground_mode = std::move(ground_mode),
                    .base_level = base_level});
}

// Only std::invalid_argument becomes text; another exception type would escape and fail the test.
// A design that constructs gives "accepted", which lets one table hold both outcomes.
std::string construction_error(const SchematicDesign& design) {
  try {
    Schematic schematic(design);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "accepted";
}

TEST(SchematicModel, RotationForFacingPicksTheClosestForwardAndTiesLow) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    double dx, dy;
    int rotation;
  } cases[] = {{1, 0, 0},   {1, 1, 0}, {-1, 1, 1},    {0, 1, 1},   {-2, 0.5, 2}, {0.2, -5, 3},
               {-1, -1, 2}, {0, 0, 0}, {1e-10, 0, 0}, {nan, 1, 0}, {0, -inf, 0}};
  // A diagonal is a tie between two forwards and the lower rotation wins: (-1, 1) lies between 1
  // (+y) and 2 (-x) and gives 1. A zero or non-finite direction gives 0, so (0, -inf) does not
  // become 3 although it points along -y.
  for (const auto& c : cases) {
    EXPECT_EQ(rotation_for_facing(c.dx, c.dy), c.rotation) << c.dx << ", " << c.dy;
  }
}

TEST(SchematicModel, LocalAxesMapOntoTheWorldForEveryQuarterTurn) {
  const Column anchor{100, 200};
  // The world column is anchor + f * forward + u * right. For rotation 2 forward is -x and right
  // is -y, so u 1, f 2 from (100, 200) gives (98, 199). Rotations outside 0 to 3 wrap: -1 acts as
  // 3 and 5 as 1.
  const struct {
    int rotation, u, f;
    Column world;
  } cases[] = {{0, 1, 2, {102, 201}}, {1, 1, 0, {99, 200}},  {1, 0, 2, {100, 202}},  {2, 1, 2, {98, 199}},
               {3, 0, 2, {100, 198}}, {3, 1, 0, {101, 200}}, {-1, 0, 2, {100, 198}}, {5, 1, 0, {99, 200}}};
  for (const auto& c : cases) {
    EXPECT_EQ(local_to_world(anchor, c.rotation, c.u, c.f), c.world) << "rotation " << c.rotation;
  }
  EXPECT_EQ(right_of(0), (Column{0, 1}));
  EXPECT_EQ(right_of(1), (Column{-1, 0}));
  // In C++ -1 % 4 is -1, so a plain remainder would not bring a negative rotation into 0 to 3.
  EXPECT_EQ(reduce_rotation(-1), 3);
}

TEST(SchematicModel, PaletteTokensAndColours) {
  EXPECT_EQ(palette_rgb("sand"), 13152890u);
  EXPECT_EQ(palette_rgb("concrete"), 9211020u);
  EXPECT_EQ(palette_rgb("gold"), 0xD4AF37u);
  EXPECT_EQ(palette_rgb("stone"), 7828331u);
  // "team" is a palette token without a fixed colour, so nullopt alone does not tell that a token
  // is unknown. The lookup is case-sensitive.
  EXPECT_EQ(palette_rgb("team"), std::nullopt);
  EXPECT_EQ(palette_rgb("Sand"), std::nullopt);
  EXPECT_EQ(palette_rgb(""), std::nullopt);
  ASSERT_EQ(PALETTE.size(), 9u);
  EXPECT_EQ(PALETTE.front().token, "team");
  EXPECT_EQ(PALETTE.back().token, "stone");
}

TEST(SchematicModel, CellsFollowTheTextOrderAndTheAnchor) {
  // '+' has no palette entry here and falls back to the team token.
  const Schematic s({.name = "probe",
                     .layers = {{"#+.", "_= "}, {"+"}},
                     .anchor = {1, 1},
                     .palette = {{'#', "sand"}, {'=', "dark"}},
                     .base_level = 2});
  // Row 0 is the front (f = 1 here), column 0 the left (u = -1).
  EXPECT_THAT(s.cells(), ElementsAre(SchematicCell{-1, 1, 2, "sand"}, SchematicCell{0, 1, 2, "team"},
                                     SchematicCell{0, 0, 2, "dark"}, SchematicCell{-1, 1, 3, "team"}));
  // An underscore makes a keep-clear cell, not a block: it is missing from cells() and
  // block_count(), yet its column still counts in the footprint.
  EXPECT_THAT(s.clear(), ElementsAre(LocalCell{-1, 0, 2}));
  EXPECT_EQ(s.block_count(), 4);
  // Height is counted from level 0, not from the lowest layer: base level 2 plus two layers gives
  // 4.
  EXPECT_EQ(s.height(), 4);
  EXPECT_EQ(s.footprint(), (std::set<Column>{{-1, 1}, {0, 1}, {0, 0}, {-1, 0}}));
  EXPECT_EQ(s.radius(), 1);
  // The design sets none of the four values from here on, so these are the defaults.
  EXPECT_EQ(s.purpose(), "cover");
  EXPECT_EQ(s.ground_mode(), "fill");
  EXPECT_EQ(s.max_fill(), 2);
  EXPECT_EQ(s.max_builders(), 3);
}

TEST(SchematicModel, ConstructionErrorsNameTheSchematicAndTheFault) {
  const struct {
    SchematicDesign design;
    const char* text;
  } cases[] = {
      {{.name = "w", .layers = {{"#"}}, .palette = {{'#', "pink"}}}, "w: unknown palette 'pink'"},
      {{.name = "w", .layers = {{"##x"}}}, "w: unknown legend 'x'"},
      {{.name = "w", .layers = {{"._ "}}}, "w: empty schematic"},
      {{.name = "w", .layers = {}}, "w: empty schematic"},
      {{.name = "w", .layers = {{"#"}}, .ground_mode = "float"}, "w: unknown ground mode 'float'"},
      // A palette entry for a character the layers never use is not checked.
      {{.name = "w", .layers = {{"#"}}, .palette = {{'+', "pink"}}}, "accepted"},
  };
  // A layer with only open and keep-clear characters counts as empty, just as having no layers
  // does.
  for (const auto& c : cases) EXPECT_EQ(construction_error(c.design), c.text);
}

TEST(SchematicFit, SandbagWallOnFlatGroundInTwoRotations) {
  const TestTerrain ground;
  const Schematic& wall = *get("sandbag_wall");
  // FLAT_TOP is z 50, the topmost solid voxel of the ground, so the wall's two layers sit at 49
  // and 48. At rotation 0 right is +y, and the five blocks run from y 254 to 258.
  const FitResult straight = fit(wall, ground, {256, 256}, FLAT_TOP, 0);
  ASSERT_TRUE(straight.placement) << straight.reason;
  EXPECT_THAT(straight.reason, IsEmpty());
  std::vector<Cell> expected;
  for (int y = 254; y <= 258; ++y) expected.insert(expected.end(), {{256, y, 48}, {256, y, 49}});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_of(straight.placement->cells), expected);
  EXPECT_THAT(straight.placement->foundation, IsEmpty());
  EXPECT_THAT(straight.placement->clear, IsEmpty());
  EXPECT_EQ(straight.placement->anchor, (Cell{256, 256, FLAT_TOP}));
  EXPECT_EQ(straight.placement->cells.at({256, 254, 49}), "sand");
  // The bounds are min x, max x, min y, max y, widened by the margin: x 256 - 2 to 256 + 2, y 254
  // - 2 to 258 + 2.
  EXPECT_EQ(straight.placement->bounds(2), (ColumnBounds{254, 258, 252, 260}));

  const FitResult turned = fit(wall, ground, {256, 256}, FLAT_TOP, 1);
  ASSERT_TRUE(turned.placement);
  std::vector<Cell> along_x;
  for (int x = 254; x <= 258; ++x) along_x.insert(along_x.end(), {{x, 256, 48}, {x, 256, 49}});
  std::sort(along_x.begin(), along_x.end());
  EXPECT_EQ(keys_of(turned.placement->cells), along_x);
  EXPECT_EQ(turned.placement->forward(), (Column{0, 1}));
  EXPECT_EQ(turned.placement->cost(), 10);
}

TEST(SchematicFit, FillModeLevelsLowColumnsAndEmbedsInHighOnes) {
  const Schematic wall = small({{"###"}, {"###"}}, {1, 0});
  // Rotation 0: u runs along +y, so the row is (100, 99..101).
  {
    TestTerrain ground;
    // A larger z is lower ground. The surface here is at 52, so voxels 50 and 51 must carry the
    // layer-0 block at 49. They are part of cells as well and are paid for: 6 wall blocks + 2 = 8.
    ground.top(100, 99, FLAT_TOP + 2);
    const FitResult r = fit(wall, ground, {100, 100}, FLAT_TOP, 0);
    ASSERT_TRUE(r.placement) << r.reason;
    EXPECT_EQ(r.placement->foundation, (std::set<Cell>{{100, 99, 50}, {100, 99, 51}}));
    EXPECT_EQ(r.placement->cells.at({100, 99, 51}), "stone");
    EXPECT_EQ(r.placement->cost(), 8);
  }
  {
    TestTerrain ground;
    // Three levels down is more than the default max_fill of 2, and the whole fit is refused, not
    // partly filled. The same hole passes once max_fill is 3.
    ground.top(100, 99, FLAT_TOP + 3);
    EXPECT_EQ(fit(wall, ground, {100, 100}, FLAT_TOP, 0).reason, "uneven_ground");
    Schematic deeper({.name = "deep", .layers = {{"###"}}, .anchor = {1, 0}, .max_fill = 3});
    EXPECT_EQ(fit(deeper, ground, {100, 100}, FLAT_TOP, 0).placement->foundation.size(), 3u);
  }
  {
    // One layer higher: the layer-0 voxel is the terrain itself.
    TestTerrain ground;
    ground.top(100, 99, FLAT_TOP - 1);
    const FitResult r = fit(wall, ground, {100, 100}, FLAT_TOP, 0);
    ASSERT_TRUE(r.placement) << r.reason;
    EXPECT_FALSE(r.placement->cells.contains({100, 99, 49}));
    EXPECT_TRUE(r.placement->cells.contains({100, 99, 48}));
    EXPECT_THAT(r.placement->foundation, IsEmpty());
    // Raising the middle column by one level puts ground at z 49, where the door needs air. A
    // block cell there would merge with the terrain; a keep-clear cell cannot.
    const Schematic door = small({{"#_#"}, {"###"}}, {1, 0});
    ground.top(100, 100, FLAT_TOP - 1);
    EXPECT_EQ(fit(door, ground, {100, 100}, FLAT_TOP, 0).reason, "clearance_blocked");
    // Embedding reaches one level only. With the surface at 48 both layers of the wall would be
    // inside the ground.
    ground.top(100, 100, FLAT_TOP - 2);
    EXPECT_EQ(fit(wall, ground, {100, 100}, FLAT_TOP, 0).reason, "uneven_ground");
  }
  {
    // A column whose lowest cell is above layer 0 gets no foundation.
    TestTerrain ground;
    ground.top(100, 99, FLAT_TOP + 2);
    // The dot leaves the column at y 99 without a layer-0 block, so the two-level hole below it
    // stays open although max_fill would allow filling it.
    const Schematic lintel = small({{".##"}, {"###"}}, {1, 0});
    const FitResult r = fit(lintel, ground, {100, 100}, FLAT_TOP, 0);
    ASSERT_TRUE(r.placement) << r.reason;
    EXPECT_THAT(r.placement->foundation, IsEmpty());
  }
}

TEST(SchematicFit, RefusalReasons) {
  const Schematic wall = small({{"###"}, {"###"}}, {1, 0});
  const Schematic door = small({{"_#"}}, {1, 0});
  const TestTerrain flat;
  // In fill mode a solid voxel on layer 1 or 2 is where the column scan
  // finds its top (uneven ground); higher up, or in deck mode, it is in the way.
  TestTerrain overhang;
  // Layer 0 sits at z 49, so z 48 is layer 1 and z 46, used below, is layer 3.
  overhang.solid({100, 100, 48});
  TestTerrain blocked;
  blocked.solid({100, 100, 46});
  const Schematic tall = small({{"###"}, {"###"}, {"###"}, {"###"}}, {1, 0});
  const Schematic deck = small({{"###"}, {"###"}}, {1, 0}, "deck");
  const struct {
    const Schematic* schematic;
    const TestTerrain* ground;
    Column anchor;
    int ground_z, rotation;
    std::string_view reason;
  } cases[] = {
      {&wall, &flat, {0, 200}, FLAT_TOP, 0, "out_of_map"},
      {&wall, &flat, {511, 200}, FLAT_TOP, 0, "out_of_map"},
      {&wall, &flat, {200, 1}, FLAT_TOP, 0, "out_of_map"},    // the row reaches y 0
      {&wall, &flat, {200, 510}, FLAT_TOP, 0, "out_of_map"},  // and y 511
      {&wall, &flat, {200, 2}, FLAT_TOP, 0, ""},
      {&door, &flat, {200, 1}, FLAT_TOP, 0, "out_of_map"},  // a keep-clear cell at y 0 alone
      {&wall, &flat, {100, 100}, FLAT_TOP, 0, ""},
      {&wall, &overhang, {100, 100}, FLAT_TOP, 0, "uneven_ground"},
      {&deck, &overhang, {100, 100}, FLAT_TOP, 0, "obstructed"},
      {&tall, &blocked, {100, 100}, FLAT_TOP, 0, "obstructed"},
  };
  for (const auto& c : cases) {
    const FitResult r = fit(*c.schematic, *c.ground, c.anchor, c.ground_z, c.rotation);
    EXPECT_EQ(r.reason, c.reason) << c.anchor.first << ", " << c.anchor.second;
    // Reason and placement exclude each other: a placement comes with an empty reason, a refusal
    // with none.
    EXPECT_EQ(r.placement.has_value(), c.reason.empty());
  }

  // One obstruction allowed: the solid voxel is left out.
  const FitResult allowed = fit(deck, overhang, {100, 100}, FLAT_TOP, 0, 1);
  ASSERT_TRUE(allowed.placement);
  // Six deck voxels less the solid one leave 5 to build; for the tall wall below, twelve less one
  // leave 11.
  EXPECT_EQ(allowed.placement->cost(), 5);
  EXPECT_FALSE(allowed.placement->cells.contains({100, 100, 48}));
  EXPECT_EQ(fit(tall, blocked, {100, 100}, FLAT_TOP, 0, 1).placement->cost(), 11);

  // Built already, out of the build band, and a keep-clear voxel that a
  // foundation would fill.
  TestTerrain built;
  // With ground_z 49, layer 0 is at z 48, which is solid in all three columns. Three allowed
  // obstructions would cover that, but then nothing is left to build, which has its own reason.
  for (int y = 99; y <= 101; ++y) built.top(100, y, 48);
  EXPECT_EQ(fit(small({{"###"}}, {1, 0}, "deck"), built, {100, 100}, 49, 0, 3).reason, "already_built");
  // Deck mode does not look for ground, so an anchor at z 3 gets as far as the band test; the
  // stack would take z 2, 1 and 0.
  EXPECT_EQ(fit(small({{"#"}, {"#"}, {"#"}}, {0, 0}, "deck"), flat, {100, 100}, 3, 0).reason,
            "out_of_build_band");
  TestTerrain low;
  low.top(100, 100, FLAT_TOP + 2);
  // Base level -1 puts the keep-clear voxel at z 50 and the block at 49. With the surface at 52
  // the block needs a foundation at 50 and 51, and 50 has to stay open.
  const Schematic sunk = small({{"_"}, {"#"}}, {0, 0}, "fill", -1);
  EXPECT_EQ(fit(sunk, low, {100, 100}, FLAT_TOP, 0).reason, "clearance_conflict");
}

TEST(SchematicFit, DeckModeMakesNoTerrainTestAndCountsEverySolidVoxel) {
  TestTerrain gap;
  gap.default_top = 200;
  // Only the anchor column has ground near the bridge; under the planks it is at z 200, which fill
  // mode would refuse. The planks lie at level -1, z 50, flush with the anchor's surface.
  gap.top(100, 100, FLAT_TOP);
  const Schematic& bridge = *get("bridge_4");
  const FitResult r = fit(bridge, gap, {100, 100}, FLAT_TOP, 0);
  ASSERT_TRUE(r.placement) << r.reason;
  EXPECT_EQ(keys_of(r.placement->cells),
            (std::vector<Cell>{{101, 100, 50}, {102, 100, 50}, {103, 100, 50}, {104, 100, 50}}));
  EXPECT_EQ(r.placement->clear.size(), 12u);
  EXPECT_FALSE(r.placement->columns.contains({100, 100}));

  gap.solid({102, 100, 50});
  EXPECT_EQ(fit(bridge, gap, {100, 100}, FLAT_TOP, 0).reason, "obstructed");
  EXPECT_EQ(fit(bridge, gap, {100, 100}, FLAT_TOP, 0, 1).placement->cost(), 3);
}

TEST(SchematicFit, OccupantStandsOnItsLayer) {
  const Schematic s({.name = "perch", .layers = {{"#"}}, .anchor = {0, 0}, .occupant = LocalCell{0, 0, 5}});
  const Schematic turned(
      {.name = "perch", .layers = {{"#", "."}}, .anchor = {0, 1}, .occupant = LocalCell{1, 2, 0}});
  const TestTerrain ground{100};
  const FitResult r = fit(s, ground, {300, 40}, 100, 0);
  ASSERT_TRUE(r.placement);
  // The occupant's position is the column centre, 2.25 above the surface it stands on. Level 5
  // over ground 100 has its floor at 95, giving 92.75; level 0 gives 97.75.
  EXPECT_EQ(r.placement->occupant, (Vector3{300.5, 40.5, 92.75}));
  // Rotation 1: (u, f) = (1, 2) lies at (ax - 1, ay + 2).
  EXPECT_EQ(fit(turned, ground, {300, 40}, 100, 1).placement->occupant, (Vector3{299.5, 42.5, 97.75}));
}

TEST(SchematicFit, StructurePlacementWrapsVoxels) {
  const Placement p = structure_placement("pillar", std::vector<Cell>{{10, 10, 50}, {10, 10, 51}});
  // The anchor's z is the lowest voxel's plus one, 51 + 1 = 52, which makes that voxel level 0.
  // The cells below keep the voxels' order, z 50 before 51, so level 1 comes first.
  EXPECT_EQ(p.anchor, (Cell{10, 10, 52}));
  EXPECT_EQ(p.rotation, 0);
  EXPECT_THAT(p.schematic.cells(),
              ElementsAre(SchematicCell{0, 0, 1, "team"}, SchematicCell{0, 0, 0, "team"}));
  EXPECT_EQ(p.schematic.ground_mode(), "deck");
  EXPECT_EQ(p.schematic.purpose(), "traversal");
  EXPECT_EQ(p.schematic.tags(), std::vector<std::string>{"custom"});
  EXPECT_EQ(p.cost(), 2);
  EXPECT_EQ(p.columns, (ColumnSet{{10, 10}}));
  EXPECT_EQ(p.occupant, std::nullopt);

  // Ties on the lowest voxel go to the smallest; tokens pass through; a
  // solid voxel is kept (the planner skips it).
  const Placement q =
      structure_placement("ledge", {{{21, 5, 60}, "wood"}, {{20, 6, 60}, "sand"}, {{20, 7, 59}, "team"}},
                          std::nullopt, "cover", {"a", "b"});
  // Lowest means the greatest z. Two voxels share z 60, and (20, 6) sorts before (21, 5).
  EXPECT_EQ(q.anchor, (Cell{20, 6, 61}));
  EXPECT_EQ(q.cells.at({21, 5, 60}), "wood");
  EXPECT_EQ(q.schematic.purpose(), "cover");

  // Fitting the wrapped schematic unturned at its anchor in open air gives
  // the same voxels back.
  TestTerrain air;
  air.default_top = 200;
  const FitResult again = fit(q.schematic, air, {q.anchor.x, q.anchor.y}, q.anchor.z, 0);
  ASSERT_TRUE(again.placement);
  EXPECT_EQ(again.placement->cells, q.cells);

  try {
    structure_placement("none", std::vector<Cell>{});
    // Reached only when nothing was thrown; without it, a call that returns normally would pass
    // unnoticed.
    ADD_FAILURE() << "an empty structure was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "empty structure");
  }
  EXPECT_THROW(structure_placement("odd", {{{1, 1, 1}, "pink"}}), std::invalid_argument);
}

}  // namespace
}  // namespace tf::bots::schematics
