/*
 * Exercises ray casts against solid cells, the rounding of gravity, cell lines between two points,
 * and the named movement overrides. The ray tests build a map, hand it to a World and compare the
 * cell that is hit; z grows downwards, so ground at 62 lies below a ray starting at 0.5. The
 * overrides are state that outlives a test, so their test clears them before it starts and again
 * at its end.
 */
#include "voxel/physics_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "voxel/movement_overrides.h"

namespace tf::voxel {
namespace {

std::shared_ptr<VXL> flat_map(int ground_z) {
  auto map = std::make_shared<VXL>();
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) map->fill_column(x, y, ground_z, BED_Z);
  return map;
}

TEST(Hitscan, FindsTheFirstSolidCellAlongTheRay) {
  auto map = flat_map(62);
  // A lone block above the ground, the target of the sideways rays at z 40.5.
  map->set_point(20, 10, 40, 0x80FFFFFF);
  const World world(map);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Vec3 origin;
    Vec3 direction;
    double max_distance;
    std::optional<Cell> cell;
  };
  // The ground is 61.5 below z 0.5, so a reach of 60 misses it. The diagonal ray drops 11.5 at 0.8
  // per unit, travels 14.375 and gains 8.625 in x, from 100.5 to 109.125, hence cell 109. A ray
  // that starts in a solid cell reports that cell.
  const std::vector<Case> cases = {
      {"straight down", {10.5, 10.5, 0.5}, {0, 0, 1}, 128, Cell{10, 10, 62}},
      {"down, too short", {10.5, 10.5, 0.5}, {0, 0, 1}, 60, std::nullopt},
      {"unnormalised direction", {10.5, 10.5, 0.5}, {0, 0, 5}, 128, Cell{10, 10, 62}},
      {"sideways into a block", {10.5, 10.5, 40.5}, {1, 0, 0}, 128, Cell{20, 10, 40}},
      {"diagonal down", {100.5, 100.5, 50.5}, {0.6, 0, 0.8}, 128, Cell{109, 100, 62}},
      {"from outside the map inwards", {-5.5, 10.5, 40.5}, {1, 0, 0}, 128, Cell{20, 10, 40}},
      {"from above the map down", {10.5, 10.5, -20.0}, {0, 0, 1}, 128, Cell{10, 10, 62}},
      {"up into the sky", {10.5, 10.5, 40.5}, {0, 0, -1}, 128, std::nullopt},
      {"away from the map", {-5.5, 10.5, 40.5}, {-1, 0, 0}, 128, std::nullopt},
      {"zero direction", {10.5, 10.5, 0.5}, {0, 0, 0}, 128, std::nullopt},
      {"not a number", {nan, 10.5, 0.5}, {0, 0, 1}, 128, std::nullopt},
      {"starts inside", {10.5, 10.5, 70.5}, {0, 0, -1}, 128, Cell{10, 10, 70}},
  };
  for (const Case& c : cases) {
    const auto hit = world.hitscan_accurate(c.origin, c.direction, c.max_distance);
    // Fatal on a mismatch, so the dereference of the expected cell below cannot meet an empty
    // optional.
    ASSERT_EQ(hit.has_value(), c.cell.has_value()) << c.name;
    if (hit) {
      EXPECT_EQ(hit->cell, *c.cell) << c.name;
    }
  }
  const auto down = world.hitscan_accurate({10.5, 10.5, 0.5}, {0, 0, 1}, 128);
  ASSERT_TRUE(down);
  EXPECT_DOUBLE_EQ(down->distance, 61.5);
  EXPECT_EQ(down->face, 4);
}

TEST(PhysicsWorld, GravitySnapsToTheSixtyFourthGrid) {
  const World world(flat_map(62));
  World w(world.map());
  EXPECT_EQ(w.get_gravity(), 1.0);
  w.set_gravity(0.5);
  EXPECT_EQ(w.get_gravity(), 0.5);
  w.set_gravity(1.0 / 128.0);  // half a step rounds to even: 0
  EXPECT_EQ(w.get_gravity(), 0.0);
  w.set_gravity(0.3);
  // 0.3 * 64 = 19.2, which rounds to 19 steps.
  EXPECT_EQ(w.get_gravity(), 19.0 / 64.0);
  // An infinite value is dropped and the previous gravity stays.
  w.set_gravity(std::numeric_limits<double>::infinity());
  EXPECT_EQ(w.get_gravity(), 19.0 / 64.0);
}

TEST(CubeLine, FaceConnectedFromEndToEnd) {
  const int ends[][6] = {{0, 0, 0, 5, 3, 1},   {10, 10, 10, 10, 10, 10}, {5, 5, 5, -3, 9, 0},
                         {0, 0, 0, 7, 7, 7},   {100, 4, 60, 90, 4, 60},  {1, 2, 3, 1, 2, 30},
                         {0, 0, 0, 511, 511, 239}};
  for (const auto& e : ends) {
    const auto cells = cube_line(e[0], e[1], e[2], e[3], e[4], e[5]);
    // One axis changes by one per step, so a line needs |dx| + |dy| + |dz| steps plus its starting
    // cell: 5 + 3 + 1 + 1 = 10 for the first row, and 1 for the row whose ends coincide.
    const int manhattan = std::abs(e[3] - e[0]) + std::abs(e[4] - e[1]) + std::abs(e[5] - e[2]);
    ASSERT_EQ(static_cast<int>(cells.size()), manhattan + 1);
    EXPECT_EQ(cells.front(), (Cell{e[0], e[1], e[2]}));
    EXPECT_EQ(cells.back(), (Cell{e[3], e[4], e[5]}));
    for (std::size_t i = 1; i < cells.size(); ++i) {
      const int step = std::abs(cells[i].x - cells[i - 1].x) + std::abs(cells[i].y - cells[i - 1].y) +
                       std::abs(cells[i].z - cells[i - 1].z);
      ASSERT_EQ(step, 1);
    }
  }
  // A corner crossing steps x before y before z.
  const auto diagonal = cube_line(0, 0, 0, 1, 1, 1);
  EXPECT_EQ(diagonal[1], (Cell{1, 0, 0}));
  EXPECT_EQ(diagonal[2], (Cell{1, 1, 0}));
  // A line this long gives no cells at all, not a shortened one.
  EXPECT_TRUE(cube_line(0, 0, 0, 5000, 0, 0).empty());
}

TEST(MovementOverrides, SetReadAndReset) {
  reset_debug_movement_overrides();
  EXPECT_TRUE(get_debug_movement_overrides().empty());
  const auto names = get_debug_movement_override_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "standing_pos_above_ground"), names.end());
  // With no override set, the built-in value is read.
  EXPECT_EQ(movement_parameter_value("crouching_pos_above_ground"), 1.35);
  set_debug_movement_override("crouching_pos_above_ground", 1.5);
  EXPECT_EQ(get_debug_movement_overrides().at("crouching_pos_above_ground"), 1.5);
  EXPECT_EQ(movement_parameter_value("crouching_pos_above_ground"), 1.5);
  EXPECT_THROW(set_debug_movement_override("no_such_thing", 1.0), std::invalid_argument);
  // A known name is not enough: the value must also be finite and in range.
  EXPECT_THROW(set_debug_movement_override("player_radius", 50.0), std::invalid_argument);
  EXPECT_THROW(set_debug_movement_override("player_radius", std::nan("")), std::invalid_argument);
  EXPECT_THROW(reset_debug_movement_override("no_such_thing"), std::invalid_argument);
  reset_debug_movement_override("crouching_pos_above_ground");
  // Being empty again also shows that the refused calls stored nothing.
  EXPECT_TRUE(get_debug_movement_overrides().empty());
}

}  // namespace
}  // namespace tf::voxel
