#include "world/server_map.h"

#include <gtest/gtest.h>

#include "support/harness.h"
#include "voxel/vxl_format.h"

namespace tf {
namespace {

using voxel::append_u32le;
using voxel::Bytes;

constexpr std::uint32_t GRASS = 0x7F3C8C28;
constexpr std::uint32_t GREEN_MARKER = 0x8008F10A;  // & 0xF0F0F0 == 0x00F000
constexpr std::uint32_t BLUE_MARKER = 0x800201F7;   // & 0xF0F0F0 == 0x0000F0

void put_span(Bytes& out, int length, int top_start, int top_end, int air_start, std::initializer_list<std::uint32_t> colors) {
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(top_start));
  out.push_back(static_cast<std::uint8_t>(top_end));
  out.push_back(static_cast<std::uint8_t>(air_start));
  for (auto c : colors) append_u32le(out, c);
}

// A 512 x 512 file 64 levels deep: grass at file z 10 solid to the bottom,
// except column 0 (bed colour at z 63) and the columns `special` writes.
template <class Special>
Bytes shallow_map(Special special) {
  Bytes out;
  for (int i = 0; i < 512 * 512; ++i) {
    if (i == 0) {
      put_span(out, 0, 63, 63, 0, {GRASS});
    } else if (!special(i, out)) {
      put_span(out, 0, 10, 10, 0, {GRASS});
    }
  }
  return out;
}

TEST(ServerVXL, ShallowFileLoadsWithShift176) {
  test::LogCapture logs;
  const Bytes bytes = shallow_map([](int, Bytes&) { return false; });
  const ServerVXL map = ServerVXL::from_bytes(bytes);
  EXPECT_EQ(map.source_z_shift(), 176);
  EXPECT_TRUE(map.get_solid(40, 40, 186));
  EXPECT_FALSE(map.get_solid(40, 40, 185));
  EXPECT_TRUE(map.retail_marker_families().empty());
  EXPECT_TRUE(logs.contains("Loaded VXL with retail z normalization +176: <bytes>"));
  EXPECT_FALSE(logs.contains("retail marker voxels"));
}

TEST(ServerVXL, FullDepthFileAndEmptyMapHaveNoShift) {
  test::LogCapture logs;
  const Bytes bytes = shallow_map([](int i, Bytes& out) {
    if (i != 5) return false;
    put_span(out, 0, 239, 239, 0, {GRASS});
    return true;
  });
  EXPECT_EQ(ServerVXL::from_bytes(bytes).source_z_shift(), 0);
  const ServerVXL empty;
  EXPECT_EQ(empty.source_z_shift(), 0);
  EXPECT_TRUE(empty.retail_marker_families().empty());
  EXPECT_FALSE(logs.contains("normalization"));
}

TEST(ServerVXL, MarkerVoxelsWithAirAboveAreTakenOut) {
  test::LogCapture logs;
  // Column 1: a green marker on top of the ground (air above it).
  // Column 2: a blue marker at file z 5 on a pillar top, air above.
  // Column 3: a green voxel with air right above but solid two above: kept.
  const Bytes bytes = shallow_map([](int i, Bytes& out) {
    switch (i) {
      case 1: put_span(out, 0, 9, 10, 0, {GREEN_MARKER, GRASS}); return true;
      case 2: put_span(out, 0, 5, 5, 0, {BLUE_MARKER}); return true;
      case 3:
        put_span(out, 2, 6, 6, 0, {GRASS});   // solid at 6, air at 7
        put_span(out, 0, 8, 8, 7, {GREEN_MARKER});
        return true;
      default: return false;
    }
  });
  const ServerVXL map = ServerVXL::from_bytes(bytes);
  ASSERT_EQ(map.source_z_shift(), 176);
  const std::vector<RetailMarker> expected = {{1, 0, 185, 0}, {2, 0, 181, 1}};
  EXPECT_EQ(map.retail_marker_families(), expected);
  const std::vector<voxel::Cell> positions = {{1, 0, 185}, {2, 0, 181}};
  EXPECT_EQ(map.retail_marker_positions(), positions);
  EXPECT_FALSE(map.get_solid(1, 0, 185));
  EXPECT_TRUE(map.get_solid(1, 0, 186));
  EXPECT_FALSE(map.get_solid(2, 0, 181));
  EXPECT_TRUE(map.get_solid(2, 0, 182));
  EXPECT_TRUE(map.get_solid(3, 0, 184));
  EXPECT_EQ(map.get_color(3, 0, 184), GREEN_MARKER);
  EXPECT_TRUE(logs.contains("Removed 2 retail marker voxels from server collision map"));
}

TEST(ServerVXL, FileErrorsNameTheProblem) {
  test::TempRoot root;
  EXPECT_THROW(ServerVXL::load_file(root / "missing.vxl"), std::runtime_error);
  const auto junk = root.write("junk.vxl", std::string("\x05\x01\x02", 3));
  EXPECT_THROW(ServerVXL::load_file(junk), voxel::VxlError);
}

}  // namespace
}  // namespace tf
