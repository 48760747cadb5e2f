/*
 * Checks the coarse grid that TacticalMap keeps over a voxel map: 1024 square cells of 16 columns
 * a side, each summarising the ground heights it samples. Attaching a map, or marking a column
 * dirty, only queues cells; rebuild recomputes them in limited portions, and queries read the
 * stored results. Tests therefore rebuild until nothing is left before they look at cells or ask
 * for high ground.
 */
#include "bots/legacy/tactical_map.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../nav/world_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_TOP;

// Level ground at FIELD_TOP everywhere but column (0, 0).
CompactVoxelMap level_map() {
  // Built once and returned by value, so a test can raise columns in its own copy without touching
  // the others.
  static const CompactVoxelMap map(test::full_field_vxl());
  return map;
}

// Raises one column's top to `top`.
void raise(CompactVoxelMap& map, int x, int y, int top) {
  // z grows downward: filling from `top` to just above the ground raises the surface. A `top` of
  // FIELD_TOP or more changes nothing.
  for (int z = top; z < FIELD_TOP; ++z) map.set_point(x, y, z);
}

// The sample column at the middle of a cell.
int sample_x(int gx) {
  // Serves for y as well, since cells are square. Cell 1 gives 22.
  return gx * TacticalMap::CELL + 6;
}

void rebuild_all(TacticalMap& tactical) {
  // rebuild returns the number of cells it recomputed, so zero means that the queue is empty.
  while (tactical.rebuild() > 0) {
  }
}

TEST(TacticalMapTest, AttachSchedulesEveryCellAndRebuildsInBudgets) {
  CompactVoxelMap map = level_map();
  TacticalMap tactical;
  EXPECT_EQ(tactical.pending_cells(), 0);
  tactical.attach(&map);
  EXPECT_EQ(tactical.pending_cells(), 1024);
  EXPECT_FALSE(tactical.cell_at({100, 100, 0}));
  EXPECT_FALSE(tactical.high_ground_near({100, 100, 0}));

  // 1024 cells in 16 passes make 64 a call; the call that ends the loop finds nothing to do.
  int passes = 0;
  while (tactical.rebuild() > 0) ++passes;
  EXPECT_EQ(passes, 16);
  EXPECT_EQ(tactical.pending_cells(), 0);
  const std::optional<TacticalCell> cell = tactical.cell_at({100.9, 100.9, 0});
  ASSERT_TRUE(cell);
  // Equal samples: no roughness, the mean is the highest.
  EXPECT_EQ(*cell, (TacticalCell{FIELD_TOP, FIELD_TOP, 0.0}));

  // Detaching drops the finished cells along with the queue.
  tactical.attach(nullptr);
  EXPECT_EQ(tactical.pending_cells(), 0);
  EXPECT_EQ(tactical.rebuild(), 0);
  EXPECT_FALSE(tactical.cell_at({100, 100, 0}));
  EXPECT_FALSE(tactical.high_ground_near({100, 100, 0}));
}

TEST(TacticalMapTest, CellsSummariseTheirSamples) {
  CompactVoxelMap map = level_map();
  raise(map, 2, 2, FIELD_TOP - 16);
  raise(map, 3, 3, FIELD_TOP - 30);  // not a sample column
  TacticalMap tactical;
  tactical.attach(&map);
  rebuild_all(tactical);
  const std::optional<TacticalCell> cell = tactical.cell_at({0.5, 0.5, 0});
  ASSERT_TRUE(cell);
  // One of 16 samples is 16 cells higher, which moves the mean by 16 / 16 = 1. Roughness is the
  // standard deviation: (15 * 1 + 15 * 15) / 16 = 15, then the root. Had column (3, 3) counted,
  // the highest would be FIELD_TOP - 30.
  EXPECT_DOUBLE_EQ(cell->mean_z, FIELD_TOP - 1.0);
  EXPECT_EQ(cell->highest_z, FIELD_TOP - 16);
  EXPECT_DOUBLE_EQ(cell->roughness, std::sqrt(15.0));

  // Off the map, or without a cell: nothing.
  EXPECT_FALSE(tactical.cell_at({512.0, 0.0, 0}));
  EXPECT_FALSE(tactical.cell_at({-1.0, 5.0, 0}));
  EXPECT_FALSE(tactical.cell_at({std::nan(""), 5.0, 0}));
}

TEST(TacticalMapTest, MarkDirtyIgnoresColumnsOffTheMap) {
  CompactVoxelMap map = level_map();
  TacticalMap tactical;
  tactical.attach(&map);
  rebuild_all(tactical);
  tactical.mark_dirty(512, 0);
  tactical.mark_dirty(-1, 5);
  EXPECT_EQ(tactical.pending_cells(), 0);

  // A dirty cell keeps its last value until it is recomputed.
  raise(map, 34, 2, FIELD_TOP - 4);
  // The map was raised after attach, and the rebuild below sees it: the grid reads through the
  // pointer, so the map has to outlive it and edits need mark_dirty to show.
  tactical.mark_dirty(34, 2);
  // 34 / 16 and 40 / 16 are both 2, and rows 2 and 9 are both in cell row 0, so the cell is queued
  // once.
  tactical.mark_dirty(40, 9);  // the same cell
  EXPECT_EQ(tactical.pending_cells(), 1);
  EXPECT_EQ(tactical.cell_at({34, 2, 0})->highest_z, FIELD_TOP);
  EXPECT_EQ(tactical.rebuild(), 1);
  EXPECT_EQ(tactical.cell_at({34, 2, 0})->highest_z, FIELD_TOP - 4);
}

TEST(TacticalMapTest, HighGroundWeighsHeightAgainstDistance) {
  struct Case {
    const char* name;
    int gx;
    int gy;
    int rise;
    bool wins;
  } cases[] = {
      {"three higher, one cell farther", 11, 10, 3, true},
      {"one higher, two cells farther", 12, 10, 1, false},
      {"much higher, outside the radius", 13, 10, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactVoxelMap map = level_map();
    raise(map, sample_x(c.gx), sample_x(c.gy), FIELD_TOP - c.rise);
    TacticalMap tactical;
    tactical.attach(&map);
    rebuild_all(tactical);
    // In cell (10, 10), off its centre. The answer is still a cell centre, at body height above
    // the cell's highest sample rather than its mean.
    const Vector3 here{10 * 16 + 3.0, 10 * 16 + 3.0, 0.0};
    const std::optional<Vector3> high = tactical.high_ground_near(here);
    ASSERT_TRUE(high);
    if (c.wins)
      EXPECT_EQ(*high, (Vector3{c.gx * 16 + 8.0, c.gy * 16 + 8.0, FIELD_TOP - c.rise - 2.25}));
    else
      EXPECT_EQ(*high, (Vector3{10 * 16 + 8.0, 10 * 16 + 8.0, FIELD_TOP - 2.25}));
  }
}

TEST(TacticalMapTest, CornerPointSearchesOnlyCellsInsideTheGrid) {
  CompactVoxelMap map = level_map();
  raise(map, sample_x(1), sample_x(1), FIELD_TOP - 2);
  TacticalMap tactical;
  tactical.attach(&map);
  rebuild_all(tactical);
  // The samples of cell (0, 0) miss the map's low corner column; (1, 1) is
  // the only higher ground.
  EXPECT_EQ(tactical.high_ground_near({1.0, 1.0, 0.0}, 1), (Vector3{24.0, 24.0, FIELD_TOP - 2 - 2.25}));
  // 511 / 16 is cell 31, centred on 31 * 16 + 8 = 504. With level ground around it no neighbour
  // makes up for its distance, so the own cell wins.
  EXPECT_EQ(tactical.high_ground_near({511.0, 511.0, 0.0}, 1), (Vector3{504.0, 504.0, FIELD_TOP - 2.25}));
}

}  // namespace
}  // namespace tf::bots
