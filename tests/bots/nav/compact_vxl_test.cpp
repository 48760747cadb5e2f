/*
 * Feeds hand-built VXL column streams to CompactVoxelMap and checks the solid cells that come out.
 * A stream must hold a square number of columns; a smaller map is centred in the 512 by 512 area,
 * and a shallow one is moved down until its lowest surface rests on the sea bed at z 239. The
 * spans of a column then become a bit mask of solid cells, marker colours are taken out, and edits
 * work on that mask. Each Span gives its length in words (0 for the last one), the first and last
 * z of the top run, the start of the air above it, and its colours.
 */
#include "bots/nav/compact_vxl.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "nav_fixtures.h"

namespace tf::bots {
namespace {

using test::Span;
using test::square_vxl;
using test::STONE;

// Returns the message of the refusal, or an empty string if the map was accepted. Another
// exception type is not caught and fails the test.
std::string compact_vxl_error(const Bytes& bytes) {
  try {
    CompactVoxelMap map(bytes);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

// One column stream of a 1 x 1 map; byte 3 of the first header (239) pins the
// shift at 0 without placing anything.
CompactVoxelMap one_column(const std::vector<Span>& spans) {
  Bytes bytes;
  test::append_vxl_column(bytes, spans);
  return CompactVoxelMap(bytes);
}

constexpr int MID = 255;  // where a 1 x 1 map lands: (512 - 1) / 2

TEST(CompactVxl, RefusesStreamsThatAreNoSquareMap) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes thousand;
  // 1000 is no square number: 31 x 31 is 961 and 32 x 32 is 1024.
  for (int i = 0; i < 1000; ++i) test::append_vxl_column(thousand, {{0, 10, 10, 0, {STONE}}});
  Bytes negative_bottom;  // a one-word span that claims a top colour
  // One word is the header alone, yet the run 10..10 needs one colour. That leaves 1 - 1 - 1 = -1
  // bottom colours.
  test::append_vxl_column(negative_bottom, {{1, 10, 10, 0, {}}, {0, 20, 19, 0, {}}});
  Bytes overlapping;  // bottom colours that would start inside the top run
  // Five words are a header and four colours, one for the top run and three for the bottom. The
  // next air starts at 12, so the bottom would begin at 9, above the top run at 10.
  test::append_vxl_column(overlapping,
                          {{5, 10, 10, 0, {STONE, STONE, STONE, STONE}}, {0, 30, 30, 12, {STONE}}});
  Bytes cut = square_vxl(2, {{0, 10, 10, 0, {STONE}}});
  // Takes one byte off the last colour of an otherwise valid 2 x 2 map.
  cut.pop_back();
  const Case cases[] = {
      {"empty", {}, "invalid VXL column stream"},
      {"1000 columns", thousand, "invalid VXL column stream"},
      {"cut colour", cut, "invalid VXL column stream"},
      {"span past the end", square_vxl(1, {{200, 10, 10, 0, {STONE}}}), "invalid VXL column stream"},
      {"513 x 513", square_vxl(513, {{0, 10, 9, 0, {}}}), "invalid VXL column stream"},
      {"negative bottom count", negative_bottom, "invalid VXL bottom span"},
      {"overlapping spans", overlapping, "overlapping VXL spans"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_vxl_error(c.bytes), c.message) << c.name;
}

TEST(CompactVxl, SmallShallowMapIsCentredAndMovedDown) {
  const Bytes bytes = square_vxl(256, {{0, 60, 60, 0, {STONE}}}, 0, {{0, 63, 63, 0, {STONE}}});
  const CompactVoxelMap map(bytes);
  // The deepest surface in the file is 63, and 239 - 63 = 176. The other columns move by the same
  // amount, from 60 to 236.
  EXPECT_EQ(map.source_z_shift(), 176);
  EXPECT_EQ(map.surface_z(128, 128), 239);  // file z 63 rests on the sea bed
  EXPECT_EQ(map.surface_z(129, 128), 236);
  EXPECT_EQ(map.surface_z(383, 383), 236);
  EXPECT_TRUE(map.get_solid(200, 300, 238));
  // The 256 columns start at (512 - 256) / 2 = 128 and end at 383. These points lie just outside
  // each edge and in two corners of the full map, where plain sea bed is filled in.
  for (auto [x, y] : {std::pair{127, 200}, {384, 200}, {200, 127}, {200, 384}, {0, 0}, {511, 511}}) {
    EXPECT_EQ(map.surface_z(x, y), 239) << x << "," << y;
    EXPECT_EQ(map.iter_column_masks()[static_cast<std::size_t>(y * 512 + x)], ColumnMask::sea_bed());
  }
  EXPECT_EQ(map.iter_column_masks().size(), 262144U);
}

TEST(CompactVxl, ColumnsFillBelowTheirLastSurfaceOnlyWithTopColours) {
  // A last run that ends before it starts has no colours, so nothing is filled and the sea bed
  // remains the surface.
  EXPECT_EQ(one_column({{0, 10, 9, 239, {}}}).surface_z(MID, MID), 239);
  const CompactVoxelMap map = one_column({{0, 50, 52, 239, {STONE, STONE, STONE}}});
  EXPECT_EQ(map.source_z_shift(), 0);
  EXPECT_EQ(map.surface_z(MID, MID), 50);
  for (int z = 50; z < 240; ++z) EXPECT_TRUE(map.get_solid(MID, MID, z)) << z;
  EXPECT_FALSE(map.get_solid(MID, MID, 49));

  // Two spans: top run 10, solid interior 11..19, bottom colours 18..19, air 20..29, last span 30.
  const CompactVoxelMap two = one_column({{4, 10, 10, 239, {STONE, STONE, STONE}}, {0, 30, 30, 20, {STONE}}});
  for (int z = 10; z < 20; ++z) EXPECT_TRUE(two.get_solid(MID, MID, z)) << z;
  for (int z = 20; z < 30; ++z) EXPECT_FALSE(two.get_solid(MID, MID, z)) << z;
  EXPECT_TRUE(two.get_solid(MID, MID, 30));
  EXPECT_TRUE(two.get_solid(MID, MID, 239));
}

TEST(CompactVxl, MarkerVoxelsWithOpenSpaceAboveAreRemoved) {
  struct Case {
    const char* name;
    std::vector<Span> spans;
    int z;
    bool solid_after;
  };
  const std::uint32_t green = 0x0000F300;
  const std::uint32_t blue = 0x000000F3;
  const std::uint32_t red_tinted = 0x0010F300;
  // Solid at 48, air at 49, the colour at 50.
  auto one_air_above = [](std::uint32_t color) {
    return std::vector<Span>{{2, 48, 48, 239, {STONE}}, {0, 50, 50, 49, {color}}};
  };
  const Case cases[] = {
      {"green key, two air above", {{0, 50, 50, 239, {green}}}, 50, false},
      {"green key, one air above", one_air_above(green), 50, true},
      {"blue key, two air above", {{0, 50, 50, 239, {blue}}}, 50, false},
      {"blue key, one air above", one_air_above(blue), 50, true},
      {"red byte 0x10", {{0, 50, 50, 239, {red_tinted}}}, 50, true},
      {"upper of two stacked", {{0, 49, 50, 239, {green, green}}}, 49, false},
      {"lower of two stacked", {{0, 49, 50, 239, {green, green}}}, 50, true},
  };
  // A marker goes only if the two cells above it are open. In the stacked pair the upper one is
  // removed, but the lower one stays: a removal does not set off another one below it.
  for (const Case& c : cases)
    EXPECT_EQ(one_column(c.spans).get_solid(MID, MID, c.z), c.solid_after) << c.name;
}

TEST(CompactVxl, BitRangesStopAtTheSeaBed) {
  // Header bytes up to 255 with shift 0: top run 200..255 and a next air start of 255.
  std::vector<std::uint32_t> colors(56, STONE);
  const CompactVoxelMap top = one_column({{0, 200, 255, 239, colors}});
  const CompactVoxelMap bottom =
      one_column({{2, 10, 10, 239, {STONE}}, {0, 250, 252, 255, {STONE, STONE, STONE}}});
  for (const CompactVoxelMap* map : {&top, &bottom}) {
    const ColumnMask& mask = map->iter_column_masks()[MID * 512 + MID];
    // The mask has 64 bits a word, so z 240 is bit 48 of word 3. The bits from there up stand for
    // cells below the map and must stay clear.
    EXPECT_EQ(mask.words[3] >> 48, 0U);
    EXPECT_TRUE(map->get_solid(MID, MID, 239));
  }
  EXPECT_EQ(top.surface_z(MID, MID), 200);
  EXPECT_EQ(bottom.surface_z(MID, MID), 10);
}

TEST(CompactVxl, EditsAndQueriesOutsideTheMapChangeNothing) {
  CompactVoxelMap map = one_column({{0, 50, 50, 239, {STONE}}});
  // A copy, so that the edits below cannot change what they are compared with.
  const std::vector<ColumnMask> before(map.iter_column_masks().begin(), map.iter_column_masks().end());
  map.set_solid(MID, MID, 240, true);
  map.set_solid(-1, MID, 100, true);
  map.set_solid(MID, 512, 100, true);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), map.iter_column_masks().begin()));
  EXPECT_FALSE(map.get_solid(-1, 0, 239));
  EXPECT_FALSE(map.get_solid(0, 0, 240));
  // Outside the map the answer is 240, one past the last row, the same as for a column with no
  // solid cell.
  EXPECT_EQ(map.surface_z(512, 0), 240);

  // Takes out the sea bed at 239 as well, so the column is really empty.
  for (int z = 0; z < 240; ++z) map.remove_point_nochecks(MID, MID, z);
  EXPECT_EQ(map.surface_z(MID, MID), 240);
  map.set_point(MID, MID, 7, 0xFFFFFF);
  EXPECT_EQ(map.surface_z(MID, MID), 7);
}

}  // namespace
}  // namespace tf::bots
