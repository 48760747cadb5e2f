/*
 * Checks the voxel map from its file format to its compressed column stream: files are put
 * together by hand or by the generator, then loaded, queried, edited, written and loaded again.
 * Loading centres a smaller square map in the 512 x 512 world and moves its levels down until the
 * deepest z named in the file lies on the bed at 239, so many expected coordinates are file values
 * plus a shift. Written files and streams are verified by reading them back, and malformed bytes
 * must raise VxlError.
 */
#include "voxel/vxl.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "voxel/map_generator.h"
#include "vxl_test_util.h"

namespace tf::voxel {
namespace {

using test::SpanSpec;
using test::uniform_file;

// Stored low byte first: 28, 8C, 3C, 7F.
constexpr std::uint32_t GRASS = 0x7F3C8C28;
constexpr std::uint32_t DIRT = 0x7F6E5030;

// Every column the same: grass on z 10, solid to the bottom; column 0 reaches z 63.
Bytes shallow_file() {
  // A span lists its length in 4-byte words, the first and last z of its top colours, its air
  // start and its colours; length 0 marks a column's last span. The second list replaces single
  // columns by index.
  return uniform_file(512, {{0, 10, 10, 0, {GRASS}}}, {{0, {{0, 63, 63, 0, {DIRT}}}}});
}

TEST(VxlLoad, ShallowFileMovesDownToTheBed) {
  const Bytes bytes = shallow_file();
  const RawVxlSize size = raw_vxl_size(bytes);
  EXPECT_EQ(size.columns, MAP_COLUMNS);
  EXPECT_EQ(size.highest_z, 63);
  const VXL map = VXL::from_bytes(bytes);
  // 239 - 63 = 176, which puts the grass of file z 10 at 186.
  EXPECT_EQ(map.z_shift(), 176);
  EXPECT_TRUE(map.get_solid(5, 5, 186));
  EXPECT_FALSE(map.get_solid(5, 5, 185));
  EXPECT_TRUE(map.get_solid(5, 5, 238));
  EXPECT_EQ(map.get_color(5, 5, 186), GRASS);
  // z 200 is solid, but the file stores no colour for it, so the implicit colour is reported.
  EXPECT_EQ(map.get_color(5, 5, 200), VXL::IMPLICIT_COLOR);
  EXPECT_FALSE(map.has_explicit_color(5, 5, 200));
  EXPECT_EQ(map.surface_z(0, 0), 239);
  EXPECT_EQ(map.get_color(0, 0, 239), DIRT);
}

TEST(VxlLoad, FullDepthFileKeepsItsLevels) {
  // Column 7 already reaches 239, so nothing has to move.
  const Bytes bytes = uniform_file(512, {{0, 10, 10, 0, {GRASS}}}, {{7, {{0, 239, 239, 0, {DIRT}}}}});
  const VXL map = VXL::from_bytes(bytes);
  EXPECT_EQ(map.z_shift(), 0);
  EXPECT_TRUE(map.get_solid(3, 0, 10));
  EXPECT_FALSE(map.get_solid(3, 0, 9));
}

TEST(VxlLoad, SpansWithBottomColoursAndAirGaps) {
  // Solid 5..9 (top 5..6, implicit 7, bottom 8..9), air 10..19, then grass at 20 down to the bottom.
  const Bytes column_bytes = uniform_file(1, {{5, 5, 6, 0, {1, 2, 8, 9}}, {0, 20, 20, 10, {GRASS}}});
  // The first span's 5 words are a header and 4 colours. Two colours belong to the top run 5..6;
  // the other two are bottom colours that end just above the next span's air start at 10, so they
  // lie at z 8 and 9.
  const VXL map = VXL::from_bytes(column_bytes);
  const int c = 255;              // a 1 x 1 map sits at the centre
  EXPECT_EQ(map.z_shift(), 219);  // deepest referenced z is 20
  auto at = [&](int file_z) { return file_z + 219; };
  for (int z = 5; z <= 9; ++z) EXPECT_TRUE(map.get_solid(c, c, at(z))) << z;
  for (int z = 10; z < 20; ++z) EXPECT_FALSE(map.get_solid(c, c, at(z))) << z;
  EXPECT_EQ(map.get_color(c, c, at(5)), 1U);
  EXPECT_EQ(map.get_color(c, c, at(6)), 2U);
  EXPECT_FALSE(map.has_explicit_color(c, c, at(7)));
  EXPECT_EQ(map.get_color(c, c, at(8)), 8U);
  EXPECT_EQ(map.get_color(c, c, at(9)), 9U);
  EXPECT_EQ(map.get_color(c, c, at(20)), GRASS);
  // Columns that the file does not cover hold just the bed.
  EXPECT_FALSE(map.get_solid(0, 0, 238));
  EXPECT_TRUE(map.get_solid(0, 0, 239));
}

TEST(VxlLoad, SmallerSquareMapIsCentred) {
  MapGenOptions options;
  options.edge = 64;
  const Bytes bytes = generate_map_file(MapKind::small, options);
  EXPECT_EQ(raw_vxl_size(bytes).columns, 64 * 64);
  const VXL map = VXL::from_bytes(bytes);
  const VXL generated = generate_map(MapKind::small, options);
  // (512 - 64) / 2 = 224 is the first covered column and 287 the last, so x 223 below is one
  // column outside.
  for (int y = 224; y < 288; ++y)
    for (int x = 224; x < 288; ++x)
      ASSERT_EQ(map.surface_z(x, y), generated.surface_z(x, y)) << x << "," << y;
  EXPECT_EQ(map.surface_z(10, 10), 239);
  EXPECT_EQ(map.surface_z(223, 250), 239);
}

TEST(VxlLoad, MalformedBytesAreRefusedWithAClearError) {
  const std::vector<SpanSpec> good = {{0, 10, 10, 0, {GRASS}}};
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes truncated_header = uniform_file(2, good);
  // A column takes 8 bytes here, a header and one colour, so removing 6 leaves half of the last
  // header.
  truncated_header.resize(truncated_header.size() - 6);
  Bytes cut_colour = uniform_file(1, {{0, 10, 12, 0, {1, 2, 3}}});
  cut_colour.pop_back();
  // Some rows in numbers: length 2 has room for one colour while the top run 5..9 needs five;
  // length 9 asks for 36 bytes where 8 exist; an air start of 4 lies above the previous run at 5;
  // and z 250 is past the last level, 239.
  const std::vector<Case> cases = {
      {"empty", {}, "no columns"},
      {"not square", uniform_file(1, good), ""},
      {"truncated header", truncated_header, "truncated VXL span header"},
      {"cut colour run", cut_colour, "truncated VXL colour run"},
      {"span shorter than its top run",
       uniform_file(1, {{2, 5, 9, 0, {1, 2, 3, 4, 5}}, {0, 20, 20, 12, {1}}}), "invalid VXL span length"},
      {"span past the end", uniform_file(1, {{9, 5, 5, 0, {1}}}), "truncated VXL span"},
      {"bottom colours overlap the top run",
       uniform_file(1, {{4, 5, 6, 0, {1, 2, 3, 4}}, {0, 20, 20, 7, {1}}}), "invalid VXL span order"},
      {"air start above the previous run", uniform_file(1, {{2, 5, 5, 0, {1}}, {0, 3, 3, 4, {1}}}),
       "invalid VXL span order"},
      {"deeper than the map", uniform_file(1, {{0, 250, 250, 0, {1}}}), "240 levels"},
  };
  for (const Case& c : cases) {
    // Two columns cannot form a square, so the bytes for this row are put together here, and only
    // the exception type is checked.
    if (std::string(c.name) == "not square") {
      Bytes two = uniform_file(1, good);
      test::append_column(two, good);
      EXPECT_THROW(VXL::from_bytes(two), VxlError) << c.name;
      continue;
    }
    try {
      (void)VXL::from_bytes(c.bytes);
      // Reached only if loading did not throw.
      ADD_FAILURE() << c.name << " loaded";
    } catch (const VxlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(VxlLoad, EveryTruncationOfAMapIsRefused) {
  MapGenOptions options;
  options.edge = 8;
  const Bytes bytes = generate_map_file(MapKind::small, options);
  // A cut that ends on a column boundary of a square count is a smaller map;
  // every other cut is refused.
  for (std::size_t n = 0; n < bytes.size(); n += 3) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      (void)VXL::from_bytes(cut);
      EXPECT_GT(square_map_edge(raw_vxl_size(cut).columns), 0) << n;
    } catch (const VxlError&) {
    }
  }
  // Losing just the last byte cuts into the final column, so this cut cannot end on a column
  // boundary.
  EXPECT_THROW(raw_vxl_size(Bytes(bytes.begin(), bytes.end() - 1)), VxlError);
}

// Writing a map and loading the bytes gives the same cells and colours back.
TEST(VxlWrite, GeneratedMapsRoundTrip) {
  for (const MapKind kind : {MapKind::flat, MapKind::hills, MapKind::water, MapKind::pits, MapKind::walls}) {
    const VXL generated = generate_map(kind);
    for (const int lift : {0, 176}) {
      // The lift moves the levels up on writing. Loading brings the deepest one back down to the
      // bed, so z_shift() has to equal the lift.
      const Bytes file = generated.generate_vxl(lift);
      const VXL loaded = VXL::from_bytes(file);
      EXPECT_EQ(loaded.z_shift(), lift) << map_kind_name(kind);
      EXPECT_EQ(loaded.color_count(), generated.color_count()) << map_kind_name(kind);
      // Comparing the two serialised maps covers all columns at once.
      EXPECT_EQ(loaded.generate_vxl(), generated.generate_vxl()) << map_kind_name(kind) << " lift " << lift;
    }
  }
}

TEST(VxlWrite, EditedColumnsRoundTripCellForCell) {
  VXL map;
  // The fixed seed repeats the same edits in every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<Column> columns;
  for (int i = 0; i < 40; ++i)
    columns.push_back({static_cast<int>(rng() % 512), static_cast<int>(rng() % 512)});
  columns.push_back({0, 0});
  for (const auto& [x, y] : columns) {
    map.fill_column(x, y, static_cast<int>(rng() % 200), 239);
    for (int k = 0; k < 30; ++k) {
      const int z = static_cast<int>(rng() % 240);
      // Some edits change nothing, such as recolouring air or removing the bed; the comparison
      // below holds either way.
      switch (rng() % 4) {
        case 0:
          map.set_point(x, y, z, 0x80000000U | (rng() & 0xFFFFFF));
          break;
        case 1:
          map.remove_point(x, y, z);
          break;
        case 2:
          map.color_block(x, y, z, 0x80000000U | (rng() & 0xFFFFFF));
          break;
        default:
          map.fill_column(x, y, z, std::min(239, z + static_cast<int>(rng() % 5)));
          break;
      }
    }
  }
  map.fill_column(0, 0, 0, 3);  // an implicit cell at z 0
  const VXL loaded = VXL::from_bytes(map.generate_vxl());
  EXPECT_EQ(loaded.z_shift(), 0);
  for (const auto& [x, y] : columns)
    for (int z = 0; z < MAP_HEIGHT; ++z) {
      ASSERT_EQ(loaded.get_solid(x, y, z), map.get_solid(x, y, z)) << x << "," << y << "," << z;
      ASSERT_EQ(loaded.get_color(x, y, z), map.get_color(x, y, z)) << x << "," << y << "," << z;
    }
}

TEST(VxlWrite, LiftAboveASolidCellIsRefused) {
  VXL map;
  map.set_point(1, 1, 100, GRASS);
  // The cell would land at 100 - 176 = -76, above the top of the map.
  EXPECT_THROW(map.generate_vxl(176), VxlError);
}

TEST(VxlEdit, PointsColoursAndTheBed) {
  VXL map;
  EXPECT_TRUE(map.get_solid(3, 4, 239));
  // The bed cannot be removed. Writing outside the map and recolouring air also return false.
  EXPECT_FALSE(map.remove_point(3, 4, 239));
  EXPECT_TRUE(map.get_solid(3, 4, 239));
  EXPECT_FALSE(map.set_point(-1, 0, 0, GRASS));
  EXPECT_FALSE(map.set_point(0, 0, 240, GRASS));
  EXPECT_FALSE(map.color_block(3, 4, 100, GRASS));
  EXPECT_TRUE(map.set_point(3, 4, 100, GRASS));
  EXPECT_EQ(map.get_color(3, 4, 100), GRASS);
  EXPECT_TRUE(map.color_block(3, 4, 100, DIRT));
  EXPECT_EQ(map.get_color(3, 4, 100), DIRT);
  EXPECT_EQ(map.color_count(), 1U);
  EXPECT_TRUE(map.remove_point_nochecks(3, 4, 100));
  EXPECT_FALSE(map.remove_point(3, 4, 100));
  // Removing a block takes its colour along: air reads as 0 and the count drops.
  EXPECT_EQ(map.get_color(3, 4, 100), 0U);
  EXPECT_EQ(map.color_count(), 0U);
  // Many colours in one column, inserted out of order, stay sorted.
  for (int z = 201; z >= 0; z -= 3) map.set_point(9, 9, z, static_cast<std::uint32_t>(z));
  // Each colour equals its own z, so a misplaced entry shows up as a wrong number.
  for (int z = 0; z <= 200; z += 3) ASSERT_EQ(map.get_color(9, 9, z), static_cast<std::uint32_t>(z));
}

TEST(VxlQuery, SurfaceGetZClipboxAndBuild) {
  VXL map;
  map.fill_column(10, 10, 62, 239);
  map.set_point(10, 10, 30, GRASS);
  EXPECT_EQ(map.surface_z(10, 10), 30);
  EXPECT_EQ(map.get_z(10, 10), 30);
  // The search goes down from the given z and includes that cell: from 31 it has passed the block
  // at 30 and finds 62, while 64 is already solid and is returned itself.
  EXPECT_EQ(map.get_z(10, 10, 31), 62);
  EXPECT_EQ(map.get_z(10, 10, 64), 64);
  EXPECT_EQ(map.get_z(10, 10, 240), std::nullopt);
  EXPECT_EQ(map.get_z(600, 10), std::nullopt);
  // Off the map surface_z answers with the bed, where get_z has no answer.
  EXPECT_EQ(map.surface_z(600, 10), 239);
  EXPECT_EQ(map.surface_z(11, 10), 239);

  // Puts a solid cell on the bed of column (20, 20). At z 239.5 that column is blocked and its
  // neighbour is free, although both have the bed. Sideways off the map is blocked, above the map
  // is open.
  map.set_point(20, 20, 238, GRASS);
  struct Case {
    double x, y, z;
    bool blocked;
  };
  for (const Case& c : std::vector<Case>{{20.5, 20.5, 239.5, true},  // the bed tests the cell above it
                                         {21.5, 20.5, 239.5, false},
                                         {21.5, 20.5, 240.0, true},
                                         {21.5, 20.5, -0.5, false},
                                         {-0.1, 20.5, 100.0, true},
                                         {512.0, 20.5, 100.0, true},
                                         {10.5, 10.5, 62.0, true},
                                         {10.5, 10.5, 61.9, false}})
    EXPECT_EQ(map.clipbox(c.x, c.y, c.z), c.blocked) << c.x << "," << c.y << "," << c.z;
  EXPECT_TRUE(map.can_build(0, 0, 238));
  EXPECT_FALSE(map.can_build(0, 0, 239));
  EXPECT_FALSE(map.can_build(512, 0, 10));
}

TEST(VxlQuery, RandomPositionStaysInTheRectangle) {
  VXL map;
  map.fill_column(5, 6, 100, 239);
  std::mt19937 rng(3);
  auto next = [&]() { return static_cast<std::uint32_t>(rng()); };
  for (int i = 0; i < 200; ++i) {
    // The upper bounds are exclusive: x is 4, 5 or 6 and y is 5, 6 or 7. The raised column (5, 6)
    // lies inside, so the surface is not the same everywhere.
    const auto pos = map.get_random_pos(4, 5, 7, 8, next);
    ASSERT_TRUE(pos);
    EXPECT_GE(pos->x, 4);
    EXPECT_LT(pos->x, 7);
    EXPECT_GE(pos->y, 5);
    EXPECT_LT(pos->y, 8);
    EXPECT_EQ(pos->z, map.surface_z(pos->x, pos->y));
  }
  // x from 5 to 5 contains no column, so there is no position to return.
  EXPECT_FALSE(map.get_random_pos(5, 5, 5, 9, next));
}

TEST(VxlMarkers, FinderListsGreenAndBlueFamiliesInFileOrder) {
  const Bytes bytes = uniform_file(2, {{0, 10, 10, 0, {GRASS}}},
                                   {{1, {{0, 8, 10, 0, {0x8000F000, GRASS, 0x800408F4}}}},
                                    {3, {{4, 4, 4, 0, {0x8001F203, 1, 0x7F00F000}}, {0, 12, 12, 9, {2}}}}});
  // Columns 1 and 3 are (256, 255) and (256, 256). The three colours of column 3's first span lie
  // at z 4 and, above air start 9, at 7 and 8. x and y are world positions, but z stays as in the
  // file, where loading would add 239 - 12 = 227.
  const auto found = find_marker_voxels(bytes);
  ASSERT_EQ(found.size(), 4U);
  EXPECT_EQ(found[0].x, 256);  // a 2 x 2 map starts at 255
  EXPECT_EQ(found[0].y, 255);
  EXPECT_EQ(found[0].z, 8);
  EXPECT_EQ(found[1].color, 0x800408F4U);
  EXPECT_EQ(found[2].z, 4);
  EXPECT_EQ(found[3].z, 8);  // the bottom colour just above air start 9
  EXPECT_EQ(found[3].color, 0x7F00F000U);
}

TEST(VxlStream, ChunksInflateToTheSerializedColumns) {
  const VXL map = generate_map(MapKind::pits);
  const auto chunks = map.get_chunker().iter();
  ASSERT_FALSE(chunks.empty());
  Bytes joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Only the last chunk may have another size.
    if (i + 1 < chunks.size()) {
      EXPECT_EQ(chunks[i].size(), 1024U);
    }
    // The chunks are pieces of one zlib stream, so they are joined before inflating.
    joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
  }
  // Row by row with x running fastest; the bytes are compared, so the order has to match the
  // chunker's.
  std::vector<Column> all;
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) all.push_back({x, y});
  EXPECT_EQ(zlib_inflate(joined), map.serialize_columns(all));
  EXPECT_TRUE(compress_and_cut({}).empty());
  EXPECT_THROW(zlib_inflate(Bytes{1, 2, 3}), VxlError);
}

TEST(VxlStream, CompressedStreamsAreZlibAtTheGivenLevel) {
  Bytes noise(70000);
  std::uint32_t state = 12345;
  for (auto& b : noise) {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. The high byte is
    // taken because the low bits of such a generator repeat quickly.
    state = state * 1664525U + 1013904223U;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const VXL map = generate_map(MapKind::hills);
  const std::vector<Column> some = {{0, 0}, {17, 300}, {511, 511}, {256, 3}};
  struct Case {
    const char* name;
    Bytes data;
  };
  const std::vector<Case> cases = {{"one byte", Bytes{42}},
                                   {"runs", Bytes(200000, 7)},
                                   {"noise", noise},
                                   {"columns", map.serialize_columns(some)}};
  for (const Case& c : cases) {
    const Bytes packed = zlib_compress(c.data);
    // Two header bytes and a four-byte checksum are the minimum. The check is fatal, which keeps
    // the two reads below in range.
    ASSERT_GE(packed.size(), 6U) << c.name;
    // The header a level-6 zlib stream carries, so readers see the usual format.
    EXPECT_EQ(packed[0], 0x78) << c.name;
    EXPECT_EQ(packed[1], 0x9C) << c.name;
    EXPECT_EQ(zlib_inflate(packed), c.data) << c.name;
  }
  // Empty input gives no bytes at all, not a stream with an empty body.
  EXPECT_TRUE(zlib_compress({}).empty());
  EXPECT_LT(zlib_compress(Bytes(200000, 7), 9).size(), 1000U);
}

TEST(VxlStream, ColumnRecordCarriesCoordinatesAndWorldZ) {
  VXL map;
  map.fill_column(300, 2, 200, 239);
  map.set_point(300, 2, 200, GRASS);
  const std::vector<Column> columns = {{300, 2}, {-1, 0}, {512, 0}};
  const Bytes record = map.serialize_columns(columns);
  // 44, 1 is 1 * 256 + 44 = 300, low byte first, and y 2 follows, both in four bytes. Then comes a
  // last span with top run 200..200 and the grass colour. The cells from 201 down have no colour
  // and are not listed, and the two columns outside the map add nothing.
  const Bytes expected = {44, 1, 0, 0, 2, 0, 0, 0, 0, 200, 200, 0, 0x28, 0x8C, 0x3C, 0x7F};
  EXPECT_EQ(record, expected);
}

}  // namespace
}  // namespace tf::voxel
