#pragma once

// The twelve-lane training course: where its lanes lie on the map and where
// each lane's spawn, targets and tower stand. Our generated training map is
// built from these numbers, and the tutorial's lesson machine reads the same
// ones, so the course and the lessons cannot drift apart.

#include <array>
#include <cstdint>

namespace tf::voxel::training {

inline constexpr int LANE_COUNT = 12;
inline constexpr std::array<int, 3> LANE_X_ORIGINS = {0, 148, 298};
inline constexpr std::array<int, 4> LANE_Y_ORIGINS = {0, 126, 246, 372};
inline constexpr int LANE_WIDTH = 146;   // along x
inline constexpr int LANE_HEIGHT = 120;  // along y

// Lane-local x and y; z is absolute (z grows downward).
inline constexpr std::array<double, 3> SPAWN_LOCAL = {140.5, 76.5, 230.75};
inline constexpr std::array<double, 3> SPAWN_ORIENTATION = {-1.0, 0.0, 0.0};

struct TargetCenter {
  int x;
  int y;
  int z;
};
inline constexpr std::array<TargetCenter, 5> TARGET_CENTERS = {{
    {39, 62, 221},
    {39, 91, 221},
    {43, 60, 229},
    {43, 93, 229},
    {53, 78, 229},
}};
inline constexpr std::uint32_t TARGET_RGB = 0xE43334;
inline constexpr int TARGET_SCAN_RADIUS = 4;
inline constexpr int TARGET_DISC_RADIUS_SQ = 5;

inline constexpr std::array<double, 2> TOWER_CENTER_LOCAL = {118.5, 51.5};
inline constexpr double TOWER_RADIUS = 9.5;
inline constexpr double TOWER_TOP_MAX_Z = 200.0;

// Our map's own shape (not read by the lessons): the ground's top cell, the
// tower's top cell and the lesson obstacles along the course.
inline constexpr int GROUND_Z = 233;
inline constexpr int TOWER_TOP_Z = 200;
inline constexpr int TOWER_BUILT_RADIUS = 4;
inline constexpr int JUMP_WALL_X = 123;     // a two-high wall to jump over
inline constexpr int CROUCH_ROOF_X0 = 101;  // a low roof to crouch under
inline constexpr int CROUCH_ROOF_X1 = 106;

// The lane whose rectangle holds the column, or -1.
inline constexpr int lane_at(int x, int y) {
  for (int row = 0; row < static_cast<int>(LANE_Y_ORIGINS.size()); ++row) {
    for (int column = 0; column < static_cast<int>(LANE_X_ORIGINS.size()); ++column) {
      const int ox = LANE_X_ORIGINS[static_cast<std::size_t>(column)];
      const int oy = LANE_Y_ORIGINS[static_cast<std::size_t>(row)];
      if (x >= ox && x < ox + LANE_WIDTH && y >= oy && y < oy + LANE_HEIGHT) {
        return row * static_cast<int>(LANE_X_ORIGINS.size()) + column;
      }
    }
  }
  return -1;
}

inline constexpr std::array<int, 2> lane_origin(int lane) {
  const int columns = static_cast<int>(LANE_X_ORIGINS.size());
  return {LANE_X_ORIGINS[static_cast<std::size_t>(lane % columns)],
          LANE_Y_ORIGINS[static_cast<std::size_t>(lane / columns)]};
}

}  // namespace tf::voxel::training
