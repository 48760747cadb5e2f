/*
 * Checks how column masks become a navigation atlas: standable supports, ground regions,
 * clearance, chokepoints and water routes. The tests draw small maps on a MaskGrid, turn them into
 * an atlas, mostly through built(), which also runs validate(), and compare arrays, flags and
 * lookups with values worked out by hand. Heights grow downward, so a smaller z is higher ground,
 * and the sea bed lies at z 239. Later tests match the exact exception text for bad shapes and for
 * a good atlas spoiled in one field, and the last one starts from VXL bytes instead of masks.
 */
#include "bots/nav/navigation_atlas.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "nav_fixtures.h"

namespace tf::bots {
namespace {

using test::ground_at;
using test::mask_of;
using test::MaskGrid;

// Hands back the text of the std::invalid_argument that the action throws, or an empty string when
// it throws nothing. Another exception type escapes and fails the calling test.
std::string atlas_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// validate() throws on an inconsistent atlas, so a builder mistake fails the test here, before its
// own expectations are compared.
NavigationAtlas built(const MaskGrid& grid) {
  NavigationAtlas atlas = NavigationAtlas::from_masks(grid.masks, grid.width, grid.height);
  atlas.validate();
  return atlas;
}

// The arrays are row-major: on a map 9 wide, (4, 3) is 3 * 9 + 4 = 31.
std::size_t at(const NavigationAtlas& atlas, int x, int y) {
  return static_cast<std::size_t>(y * atlas.width + x);
}

TEST(NavigationAtlas, ColumnsAreClassifiedByTheirStandableSupports) {
  struct Case {
    const char* name;
    ColumnMask mask;
    std::uint8_t flags;
    int primary;
    int layers;
  };
  // A top at z 1 does not count as a support, so this column is expected to be water although it
  // is solid almost all the way up.
  ColumnMask from_one;
  from_one.set_range(1, 240);
  // The primary support is the topmost standable one: floors at 100 and 200 give 100 and two
  // layers. The sea bed is no support, so on its own it gives NO_SUPPORT and no layers.
  const Case cases[] = {
      {"sea bed only", ColumnMask::sea_bed(), ColumnFlag::WATER, NO_SUPPORT, 0},
      {"sea bed and z 238", mask_of({238, 239}), ColumnFlag::DRY, 238, 1},
      {"overhang over water", mask_of({200, 239}), ColumnFlag::DRY, 200, 1},
      {"solid from z 1", from_one, ColumnFlag::WATER, NO_SUPPORT, 0},
      {"two floors",
       [] {
         ColumnMask m = ground_at(200);
         m.set(100);
         return m;
       }(),
       ColumnFlag::DRY | ColumnFlag::LAYERED, 100, 2},
      {"no sea bed", ColumnMask{}, ColumnFlag::NONE, NO_SUPPORT, 0},
  };
  for (const Case& c : cases) {
    MaskGrid grid(1, 1);
    grid.at(0, 0) = c.mask;
    const NavigationAtlas atlas = built(grid);
    // The other flag bits are masked off, because the table describes only these three.
    EXPECT_EQ(atlas.flags[0] & (ColumnFlag::WATER | ColumnFlag::DRY | ColumnFlag::LAYERED), c.flags)
        << c.name;
    EXPECT_EQ(atlas.primary_support[0], c.primary) << c.name;
    EXPECT_EQ(atlas.layer_count[0], c.layers) << c.name;
  }
}

TEST(NavigationAtlas, SupportsThreeApartSplitRegions) {
  MaskGrid grid(6, 1);
  // Three columns at z 200 meet three at 203, and the step between x 2 and x 3 cuts the ground in
  // two. Regions are numbered from 1 in scan order; 0 means no region.
  for (int x = 0; x < 6; ++x) grid.at(x, 0) = ground_at(x < 3 ? 200 : 203);
  const NavigationAtlas atlas = built(grid);
  EXPECT_EQ(atlas.region_count, 2U);
  EXPECT_EQ(atlas.regions[2], 1U);
  EXPECT_EQ(atlas.regions[3], 2U);
  EXPECT_EQ(atlas.main_region_id, 1U);  // equal sizes: the first region wins
  EXPECT_EQ(atlas.clearance[2], 1);
  EXPECT_EQ(atlas.clearance[3], 1);
  EXPECT_TRUE(atlas.flags[0] & ColumnFlag::MAIN_GROUND);
  EXPECT_FALSE(atlas.flags[5] & ColumnFlag::MAIN_GROUND);

  // A rise of 2 stays connected.
  grid.at(3, 0) = grid.at(4, 0) = grid.at(5, 0) = ground_at(202);
  EXPECT_EQ(built(grid).region_count, 1U);
}

TEST(NavigationAtlas, NarrowPassagesAreChokepoints) {
  MaskGrid grid(9, 9);
  for (int x = 1; x < 8; ++x) grid.at(x, 1) = ground_at(200);  // one wide, the larger region
  // This 2 x 3 block has six cells against the row's seven, so the row is the main region although
  // the block is wider.
  for (int x = 1; x < 3; ++x)
    for (int y = 4; y < 7; ++y) grid.at(x, y) = ground_at(210);
  NavigationAtlas atlas = built(grid);
  for (int x = 1; x < 8; ++x) EXPECT_TRUE(atlas.flags[at(atlas, x, 1)] & ColumnFlag::CHOKEPOINT) << x;
  EXPECT_FALSE(atlas.flags[at(atlas, 1, 5)] & ColumnFlag::CHOKEPOINT);  // not main ground

  // A lane three wide is no chokepoint along its middle: clearance is 0 on water, 1 on the lane's
  // edge and 2 in the centre row.
  MaskGrid lane(9, 9);
  for (int x = 1; x < 8; ++x)
    for (int y = 3; y < 6; ++y) lane.at(x, y) = ground_at(200);
  atlas = built(lane);
  EXPECT_FALSE(atlas.flags[at(atlas, 4, 4)] & ColumnFlag::CHOKEPOINT);
  EXPECT_EQ(atlas.clearance[at(atlas, 4, 4)], 2);
  EXPECT_EQ(atlas.clearance[at(atlas, 4, 3)], 1);
  EXPECT_EQ(atlas.clearance[at(atlas, 0, 0)], 0);
}

TEST(NavigationAtlas, ContextReportsUndergroundAndChokepointNearTheSurfaceOnly) {
  MaskGrid grid(5, 1);
  for (int x = 0; x < 5; ++x) {
    grid.at(x, 0) = ground_at(200);
    grid.at(x, 0).set(150);  // a roof: two layers
  }
  const NavigationAtlas atlas = built(grid);
  // Without the flag on the column itself, the false expected at z 152 would prove nothing.
  ASSERT_TRUE(atlas.flags[2] & ColumnFlag::CHOKEPOINT);
  // The roof at 150 is the primary support. At 150 and 151 a position still counts as on the
  // surface; at 152, two below the roof, it is underground and the chokepoint is no longer
  // reported.
  EXPECT_EQ(atlas.context(2, 0, 150)->underground, false);
  EXPECT_EQ(atlas.context(2, 0, 151)->underground, false);
  EXPECT_EQ(atlas.context(2, 0, 152)->underground, true);
  EXPECT_EQ(atlas.context(2, 0, 151)->chokepoint, true);
  EXPECT_EQ(atlas.context(2, 0, 152)->chokepoint, false);
  EXPECT_EQ(atlas.context(2, 0, 150)->primary_support_z, 150);
  EXPECT_EQ(atlas.context(2, 0, 150)->region_id, 1);
  // Coordinates off the map give an empty result on either side: x 5 is one past the last column.
  EXPECT_FALSE(atlas.context(5, 0, 150));
  EXPECT_FALSE(atlas.context(-1, 0, 150));
}

TEST(NavigationAtlas, WaterRoutesLeadToTheLowestNearBank) {
  // Open water with one bank rising 2 cells: routed in the second pass.
  MaskGrid grid(7, 7);
  grid.at(3, 3) = ground_at(237);
  NavigationAtlas atlas = built(grid);
  auto step = atlas.water_route(3, 2);
  ASSERT_TRUE(step);
  // In order: the next cell, the goal cell, the bank's support z, the distance, and a flag that is
  // false for this rise of 2 and true for the rise of 1 further down.
  EXPECT_EQ(*step, (WaterRouteStep{3, 3, 3, 3, 237, 1, false}));
  EXPECT_TRUE(atlas.flags[at(atlas, 3, 3)] & ColumnFlag::SHORE);
  // From the far corner the route reaches the bank in exactly its distance.
  int x = 0;
  int y = 0;
  // Steps go to the four direct neighbours, so (0, 0) is 3 + 3 = 6 away from (3, 3).
  const int distance = atlas.water_route(x, y)->distance;
  EXPECT_EQ(distance, 6);
  // The distance must fall by exactly one per step. That is what keeps a walk along next_x and
  // next_y from looping.
  for (int left = distance; left > 0; --left) {
    step = atlas.water_route(x, y);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->distance, left);
    x = step->next_x;
    y = step->next_y;
  }
  EXPECT_EQ(std::pair(x, y), std::pair(3, 3));
  // The bank is dry ground, so it has no water route of its own.
  EXPECT_FALSE(atlas.water_route(3, 3));
  EXPECT_EQ(atlas.stats().assisted_water_columns, 0);

  // A bank rising 1 is climbable and wins the first pass.
  grid.at(1, 1) = ground_at(238);
  atlas = built(grid);
  EXPECT_EQ(*atlas.water_route(1, 2), (WaterRouteStep{1, 1, 1, 1, 238, 1, true}));

  // Banks only on the outer border leave the water unrouted.
  MaskGrid bordered(5, 5);
  // The dry left edge takes 5 of the 25 columns; the other 20 are water and must all be counted as
  // unreachable.
  for (int row = 0; row < 5; ++row) bordered.at(0, row) = ground_at(238);
  atlas = built(bordered);
  EXPECT_FALSE(atlas.water_route(1, 2));
  EXPECT_EQ(atlas.water_distance[at(atlas, 1, 2)], 0);
  EXPECT_EQ(atlas.stats().unreachable_water_columns, 20);
}

TEST(NavigationAtlas, TiesGoToTheEarlierNeighbour) {
  MaskGrid grid(6, 6);
  grid.at(3, 2) = ground_at(238);  // x+1 of (2, 2)
  grid.at(2, 1) = ground_at(238);  // y-1 of (2, 2)
  const NavigationAtlas atlas = built(grid);
  // Both banks are one step away. The winner has index 15 and the loser 8, so it is the neighbour
  // order, x+1 before y-1, that decides and not the lower index.
  EXPECT_EQ(atlas.water_next[at(atlas, 2, 2)], static_cast<int>(at(atlas, 3, 2)));
}

TEST(NavigationAtlas, StatsCountTheMap) {
  MaskGrid grid(6, 6);
  grid.at(2, 2) = grid.at(3, 2) = ground_at(238);
  grid.at(2, 3) = ground_at(220);
  grid.at(2, 3).set(100);
  // Three dry columns leave 36 - 3 = 33 of water. The column at (2, 3) has its primary support at
  // 100, far above its neighbour at 238, so it forms a second region. The longest route is 5, as
  // from (5, 5) to (3, 2).
  const NavigationAtlasStats s = built(grid).stats();
  EXPECT_EQ(s.width, 6);
  EXPECT_EQ(s.dry_columns, 3);
  EXPECT_EQ(s.water_columns, 33);
  EXPECT_EQ(s.reachable_water_columns, 33);
  EXPECT_EQ(s.unreachable_water_columns, 0);
  EXPECT_EQ(s.layered_columns, 1);
  EXPECT_EQ(s.regions, 2);
  EXPECT_EQ(s.main_region_columns, 2);
  EXPECT_EQ(s.maximum_water_distance, 5);
}

TEST(NavigationAtlas, ConstructionRefusesBadShapes) {
  const std::vector<ColumnMask> four(4, ColumnMask::sea_bed());
  EXPECT_EQ(atlas_error([] { NavigationAtlas(0, 5); }), "navigation atlas dimensions must be positive");
  EXPECT_EQ(atlas_error([] { NavigationAtlas(5, -1); }), "navigation atlas dimensions must be positive");
  // The water support is refused at both ends: 1 is too small, and 240 is one past the sea bed's
  // z.
  EXPECT_EQ(atlas_error([] { NavigationAtlas(5, 5, 1); }), "navigation atlas water support is invalid");
  EXPECT_EQ(atlas_error([] { NavigationAtlas(5, 5, 240); }), "navigation atlas water support is invalid");
  // Four masks are one short of 5 x 1 and one more than 3 x 1; the 2 x 2 map below takes exactly
  // four.
  EXPECT_EQ(atlas_error([&] { NavigationAtlas::from_masks(four, 5, 1); }),
            "navigation atlas received too few columns");
  EXPECT_EQ(atlas_error([&] { NavigationAtlas::from_masks(four, 3, 1); }),
            "navigation atlas received too many columns");
  const NavigationAtlas empty = NavigationAtlas::from_masks(four, 2, 2);
  // A map of nothing but water is valid: no regions, and a main region id of 0.
  EXPECT_EQ(empty.region_count, 0U);
  EXPECT_EQ(empty.main_region_id, 0U);
}

TEST(NavigationAtlas, ValidateNamesTheFirstInconsistency) {
  MaskGrid grid(6, 6);
  grid.at(2, 2) = ground_at(238);
  grid.at(3, 3) = ground_at(200);
  const NavigationAtlas good = built(grid);
  // Columns are checked in row-major order: each spoiled column comes before
  // every column that leads into it.
  const std::size_t water = at(good, 2, 3);  // routed, distance 1, into (2, 2)
  const std::size_t far = at(good, 2, 4);    // routed, distance 2, into (2, 3)
  const std::size_t dry = at(good, 2, 2);
  // The cases below rely on these two links of the route chain, so the test stops here if the
  // builder laid it differently.
  ASSERT_EQ(good.water_distance[water], 1);
  ASSERT_EQ(good.water_distance[far], 2);
  ASSERT_EQ(good.water_next[far], static_cast<int>(water));
  struct Case {
    const char* message;
    std::function<void(NavigationAtlas&)> spoil;
  };
  // The atlas has two regions, so 3 is the first id out of range, just as 36 is the first index
  // past a 6 x 6 map. The distance text also covers a goal that differs from the next column's,
  // and a distance of 3 that leads into 1: the drop must be exactly one.
  const Case cases[] = {
      {"navigation atlas array length is invalid", [](auto& a) { a.clearance.pop_back(); }},
      {"navigation atlas main region is invalid", [](auto& a) { a.main_region_id = 3; }},
      {"navigation atlas contains unknown flags", [&](auto& a) { a.flags[water] |= 64; }},
      {"navigation column is both water and dry", [&](auto& a) { a.flags[water] |= ColumnFlag::DRY; }},
      {"navigation support is out of bounds", [&](auto& a) { a.primary_support[dry] = 1; }},
      {"navigation region is out of bounds", [&](auto& a) { a.regions[dry] = 3; }},
      {"dry navigation column has no surface region", [&](auto& a) { a.regions[dry] = 0; }},
      {"dry navigation column has no surface region", [&](auto& a) { a.primary_support[dry] = NO_SUPPORT; }},
      {"non-dry navigation column owns a region", [&](auto& a) { a.regions[water] = 1; }},
      {"unrouted water metadata is not empty", [&](auto& a) { a.water_distance[water] = 0; }},
      {"non-water column owns a water route", [&](auto& a) { a.flags[water] = ColumnFlag::NONE; }},
      {"water route index is out of bounds", [&](auto& a) { a.water_goal[water] = 36; }},
      {"water route edge is not adjacent", [&](auto& a) { a.water_next[far] = static_cast<int>(water) + 2; }},
      {"water route edge is not adjacent",
       [&](auto& a) {  // (5, 1) to (0, 2) is no step
         // The indices 11 and 12 are neighbours in the array but lie at opposite ends of two rows,
         // so comparing indices alone would accept this edge.
         a.water_next[at(a, 0, 2)] = static_cast<int>(at(a, 5, 1));
       }},
      {"water route goal is not dry ground", [&](auto& a) { a.water_goal[water] = static_cast<int>(far); }},
      {"shore water route does not enter its goal",
       [&](auto& a) { a.water_goal[water] = static_cast<int>(at(a, 3, 3)); }},
      {"water route distance is not strictly decreasing",
       [&](auto& a) { a.water_distance[far] = 1 + 1 + 1; }},
      {"water route distance is not strictly decreasing",
       [&](auto& a) { a.water_goal[far] = static_cast<int>(at(a, 3, 3)); }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one spoiled field from hiding the next.
    NavigationAtlas atlas = good;
    c.spoil(atlas);
    EXPECT_EQ(atlas_error([&] { atlas.validate(); }), c.message);
  }
}

TEST(NavigationAtlas, BuildsFromADecodedMap) {
  Bytes bytes;
  // Sixteen columns make a 4 x 4 map. The colour count must match the top run: 60 to 62 needs
  // three colours, 61 to 62 needs two.
  for (int i = 0; i < 16; ++i)
    test::append_vxl_column(
        bytes, {{0, i < 8 ? 60 : 61, 62, 0, std::vector<std::uint32_t>(i < 8 ? 3 : 2, test::STONE)}});
  const CompactVoxelMap map(bytes);
  const NavigationAtlas atlas = NavigationAtlas::from_vxl(map);
  atlas.validate();
  EXPECT_EQ(atlas.width, 512);
  // A small map is centred in the 512 x 512 atlas: (512 - 4) / 2 = 254 is its first column.
  // Heights move down by 177, which puts the file's z 62 at 239, the sea bed.
  EXPECT_EQ(atlas.primary_support[254 * 512 + 254], 60 + 177);
  EXPECT_TRUE(atlas.flags[0] & ColumnFlag::WATER);
  EXPECT_EQ(atlas.stats().dry_columns, 16);
}

}  // namespace
}  // namespace tf::bots
