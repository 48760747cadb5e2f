#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "voxel/battlefield_layout.h"
#include "voxel/map_generator.h"

namespace tf::voxel {
namespace {

namespace bf = battlefield;

VXL battlefield_map(std::uint32_t seed) {
  MapGenOptions options;
  options.seed = seed;
  return generate_map(MapKind::battlefield, options);
}

TEST(Battlefield, SameSeedSameFileOtherSeedOtherMap) {
  MapGenOptions options;
  options.seed = 7;
  const Bytes first = generate_map_file(MapKind::battlefield, options);
  EXPECT_EQ(generate_map_file(MapKind::battlefield, options), first);
  options.seed = 8;
  EXPECT_NE(generate_map_file(MapKind::battlefield, options), first);
  EXPECT_EQ(parse_map_kind("battlefield"), MapKind::battlefield);
  // The file loads back as the same map (every cell lies below the 64-high lift).
  options.seed = 7;
  EXPECT_EQ(VXL::from_bytes(first).generate_vxl(),
            generate_map(MapKind::battlefield, options).generate_vxl());
}

// What the map's own cells show, row by row, for several seeds: flat bases,
// a ridge one to four levels above the fields, one river at least a running
// jump wide whose banks stand one to three levels above the water, and pits
// two levels deep or more, away from the bases.
TEST(Battlefield, CellsShowBasesRidgeRiverAndPits) {
  for (const std::uint32_t seed : {1U, 2U, 4242U}) {
    SCOPED_TRACE(seed);
    const VXL map = battlefield_map(seed);
    const bf::Layout layout = bf::layout(seed);
    std::set<int> ridge_heights;
    std::set<int> banks_one;
    std::set<int> banks_two;
    for (int y = 0; y < MAP_EDGE; ++y) {
      for (const bf::Rect& base : {bf::BASE_ONE, bf::BASE_TWO}) {
        if (y < base.y0 || y > base.y1) continue;
        for (int x = base.x0; x <= base.x1; ++x)
          ASSERT_EQ(map.surface_z(x, y), bf::GROUND_Z) << x << "," << y;
      }

      // One run of open water between the bases.
      int water_x0 = -1;
      int water_x1 = -1;
      for (int x = bf::BASE_ONE.x1; x <= bf::BASE_TWO.x0; ++x) {
        if (map.surface_z(x, y) != BED_Z) continue;
        if (water_x0 < 0) water_x0 = x;
        ASSERT_TRUE(water_x1 < 0 || water_x1 == x - 1) << "two rivers at y " << y;
        water_x1 = x;
      }
      ASSERT_GE(water_x0, 0) << y;
      ASSERT_GE(water_x1 - water_x0 + 1, bf::RIVER_MIN_WIDTH) << y;
      ASSERT_LE(water_x1 - water_x0 + 1, bf::RIVER_MAX_WIDTH) << y;
      const int bank_one = BED_Z - map.surface_z(water_x0 - 1, y);
      const int bank_two = BED_Z - map.surface_z(water_x1 + 1, y);
      ASSERT_TRUE(bank_one >= 1 && bank_one <= 3 && bank_two >= 1 && bank_two <= 3) << y;
      banks_one.insert(bank_one);
      banks_two.insert(bank_two);

      // The ridge: the one raised stretch between base one and the pits, with
      // sheer faces over flat fields.
      int ridge_top = bf::GROUND_Z;
      int ridge_x0 = -1;
      for (int x = bf::BASE_ONE.x1 + 1; x < bf::PIT_FIELD_ONE.x0; ++x) {
        const int top = map.surface_z(x, y);
        ASSERT_LE(top, bf::GROUND_Z) << x << "," << y;
        if (top < bf::GROUND_Z && ridge_x0 < 0) ridge_x0 = x;
        ridge_top = std::min(ridge_top, top);
      }
      ASSERT_GT(ridge_x0, 0) << y;
      EXPECT_EQ(map.surface_z(ridge_x0, y), ridge_top) << y;
      ridge_heights.insert(bf::GROUND_Z - ridge_top);
    }
    EXPECT_EQ(ridge_heights, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(banks_one, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(banks_two, (std::set<int>{1, 2, 3}));

    ASSERT_GE(layout.pits.size(), 12U);
    for (const bf::Pit& pit : layout.pits) {
      const bf::Rect& a = pit.area;
      EXPECT_FALSE(bf::BASE_ONE.contains(a.x0, a.y0) || bf::BASE_TWO.contains(a.x0, a.y0));
      const int floor = map.surface_z(a.x0, a.y0);
      EXPECT_GE(floor - bf::GROUND_Z, bf::PIT_MIN_DEPTH);
      EXPECT_LE(floor - bf::GROUND_Z, bf::PIT_MAX_DEPTH);
      for (int y = a.y0 - 1; y <= a.y1 + 1; ++y)
        for (int x = a.x0 - 1; x <= a.x1 + 1; ++x) {
          const bool inside = a.contains(x, y);
          ASSERT_EQ(map.surface_z(x, y), inside ? floor : bf::GROUND_Z) << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace tf::voxel
