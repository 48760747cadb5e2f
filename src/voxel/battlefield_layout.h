#pragma once

// The battlefield: two bases at the ends of the x axis, and between them a
// stone ridge and a river, both across the whole map, with pits in the fields
// on either side of the river. The ridge's height and the river's banks change
// along y in stretches, so some places are easier to cross than others, but
// every way from one base to the other climbs out of the river (its banks
// stand at least one level above the water), and the map's rim closes the
// ends. Our generated battlefield map is built from this layout, and its
// tests read the same numbers. Columns are inclusive; z grows downward.

#include <cstdint>
#include <vector>

namespace tf::voxel::battlefield {

// The top cell of the fields and the bases.
inline constexpr int GROUND_Z = 232;

struct Rect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

// The bases cover the servers' default spawn regions of the two teams
// (x 64..192 and 320..448, y 128..384), so spawns need no sidecar.
inline constexpr Rect BASE_ONE = {24, 112, 192, 400};
inline constexpr Rect BASE_TWO = {320, 112, 488, 400};

inline constexpr int RIDGE_WIDTH = 5;
inline constexpr int RIDGE_MIN_HEIGHT = 1;
inline constexpr int RIDGE_MAX_HEIGHT = 4;
inline constexpr int RIVER_MIN_WIDTH = 6;  // wider than a running jump
inline constexpr int RIVER_MAX_WIDTH = 10;
inline constexpr int BANK_MIN_HEIGHT = 1;
inline constexpr int BANK_MAX_HEIGHT = 3;
inline constexpr int PIT_MIN_DEPTH = 2;  // deeper than a walker steps
inline constexpr int PIT_MAX_DEPTH = 5;
// Where pits may lie: between the ridge and the river's valley, and between
// the valley and the second base.
inline constexpr Rect PIT_FIELD_ONE = {213, 6, 236, 505};
inline constexpr Rect PIT_FIELD_TWO = {276, 6, 314, 505};

// One row (one y) of the map across the ridge and the river.
struct Row {
  int ridge_x0 = 0;      // the ridge fills ridge_x0 .. ridge_x0 + RIDGE_WIDTH - 1
  int ridge_height = 0;  // levels above the fields
  int water_x0 = 0;      // open water from water_x0 to water_x1
  int water_x1 = 0;
  int bank_one = 0;  // levels above the water of the bank at water_x0 - 1 (towards base one)
  int bank_two = 0;  // and of the bank at water_x1 + 1
};

struct Pit {
  Rect area;
  int depth = 0;  // levels below GROUND_Z of its floor
};

struct Layout {
  std::vector<Row> rows;  // one per y, 512
  std::vector<Pit> pits;
};

// Deterministic for a seed.
Layout layout(std::uint32_t seed);

// The top cell of a column of the layout: ridge, river, valley, pit or field.
int column_top(const Layout& layout, int x, int y);

}  // namespace tf::voxel::battlefield
