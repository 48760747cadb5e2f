// The editor's voxel-capacity model and its reading of map files.

#include <gtest/gtest.h>

#include "creator/ugc_assets.h"
#include "creator/ugc_capacity.h"

namespace tf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A column of one span: a coloured run from `top` to `bottom`.
void add_simple_column(Bytes& out, int top, int bottom, int air = 0) {
  // A first byte of 0 marks the last span of a column, so the reader finds the column's end from
  // top and bottom alone. For top and bottom 239 this writes a 4-byte header and one 4-byte
  // colour.
  out.insert(out.end(), {0, static_cast<std::uint8_t>(top), static_cast<std::uint8_t>(bottom),
                         static_cast<std::uint8_t>(air)});
  for (int z = top; z <= bottom; ++z) out.insert(out.end(), {1, 2, 3, 4});
}

// Cell number k of chunk i, as (x, y, z).
std::array<int, 3> chunk_cell(int chunk, int k) {
  // Chunks are cubes of 16 cells numbered along x, then y, then z. Chunk 3199 gives cx 31, cy 3
  // and cz 3, so its cell 0 is (496, 48, 48).
  const int cx = chunk % 32;
  const int cy = (chunk / 32) % 32;
  const int cz = chunk / 1024;
  // k must stay below 4096: at 4096 the z term reaches 16 and the cell falls in the chunk below.
  return {cx * 16 + k % 16, cy * 16 + (k / 16) % 16, cz * 16 + k / 256};
}

TEST(UgcCapacity, LimitsNeedBothCounters) {
  std::vector<UGCColumnMask> masks(512 * 512);
  auto set = [&](const std::array<int, 3>& cell) {
    masks[static_cast<std::size_t>(cell[0] + 512 * cell[1])].set(static_cast<std::size_t>(cell[2]));
  };
  // Chunk 0 holds one cell; chunks 1..3198 hold the other 2,799,999.
  set(chunk_cell(0, 0));
  // 2,799,999 over 3198 chunks is 875 each with 1749 left over, so the first 1749 chunks take 876
  // cells. Both are well under the 4096 a chunk holds.
  const long long rest = 2800000 - 1;
  const int chunks = 3198;
  for (int i = 0; i < chunks; ++i) {
    const long long cells = rest / chunks + (i < rest % chunks ? 1 : 0);
    for (int k = 0; k < cells; ++k) set(chunk_cell(i + 1, k));
  }
  UGCCapacity capacity(std::move(masks));
  EXPECT_EQ(capacity.solid_count(), 2800000);
  EXPECT_EQ(capacity.chunk_count(), 3199);
  // The solid count is already 2,800,000, but 3199 chunks is one short of the 3200 that also has
  // to be reached.
  EXPECT_TRUE(capacity.has_space());

  const auto fresh = chunk_cell(3199, 0);
  // The first cell of an untouched chunk raises both counters at once.
  capacity.apply(fresh[0], fresh[1], fresh[2], true);
  EXPECT_EQ(capacity.chunk_count(), 3200);
  EXPECT_FALSE(capacity.has_space());

  // Recolours and repeats report a solid cell again: nothing changes.
  capacity.apply(fresh[0], fresh[1], fresh[2], true);
  const auto solid = chunk_cell(5, 0);
  capacity.apply(solid[0], solid[1], solid[2], true);
  EXPECT_EQ(capacity.solid_count(), 2800001);
  EXPECT_EQ(capacity.chunk_count(), 3200);

  // Emptying chunk 0 frees the map though the solid count stays at the limit.
  const auto lone = chunk_cell(0, 0);
  // Chunk 0 holds this one cell, so clearing it lowers both counters. The repeat must leave them
  // alone, or solid_count would fall below 2,800,000.
  capacity.apply(lone[0], lone[1], lone[2], false);
  capacity.apply(lone[0], lone[1], lone[2], false);
  EXPECT_EQ(capacity.solid_count(), 2800000);
  EXPECT_EQ(capacity.chunk_count(), 3199);
  EXPECT_TRUE(capacity.has_space());

  // Cells outside the map are ignored: x is below 0 here, and z 240 on the next line is one past
  // the deepest level, 239.
  capacity.apply(-1, 0, 0, true);
  capacity.apply(0, 0, 240, true);
  EXPECT_EQ(capacity.solid_count(), 2800000);
  EXPECT_THROW(UGCCapacity(std::vector<UGCColumnMask>(10)), UGCValueError);
}

TEST(UgcCapacity, SmallMapsAreCentred) {
  Bytes raw;
  for (int i = 0; i < 256 * 256; ++i) add_simple_column(raw, 239, 239);
  const UGCCapacity capacity = UGCCapacity::from_vxl(raw);
  // A 256 by 256 map gets a margin of (512 - 256) / 2 = 128, so its columns land on 128 to 383 in
  // x and y.
  EXPECT_TRUE(capacity.is_solid(128, 128, 239));
  EXPECT_TRUE(capacity.is_solid(383, 383, 239));
  EXPECT_FALSE(capacity.is_solid(127, 128, 239));
  EXPECT_FALSE(capacity.is_solid(384, 383, 239));
  EXPECT_FALSE(capacity.is_solid(128, 128, 238));
  EXPECT_EQ(capacity.solid_count(), 256 * 256);
}

TEST(UgcCapacity, LevelsMoveDownToTheDeepestReference) {
  // One column: a span from 100 whose air ends at 150, then a run at 200.
  Bytes raw = {2, 100, 100, 0, 9, 9, 9, 9, 0, 200, 200, 150, 9, 9, 9, 9};
  const UGCCapacity capacity = UGCCapacity::from_vxl(raw);
  // The single column lands at 255. Its deepest level, 200, moves to 239, a shift of 39. The first
  // run is solid from 100 to 149 and so ends up at 139 to 188, which makes 50 cells, plus one at
  // 239.
  EXPECT_FALSE(capacity.is_solid(255, 255, 138));
  EXPECT_TRUE(capacity.is_solid(255, 255, 139));
  EXPECT_TRUE(capacity.is_solid(255, 255, 188));
  EXPECT_FALSE(capacity.is_solid(255, 255, 189));
  EXPECT_FALSE(capacity.is_solid(255, 255, 238));
  EXPECT_TRUE(capacity.is_solid(255, 255, 239));
  EXPECT_EQ(capacity.solid_count(), 51);
}

TEST(UgcCapacity, MalformedFilesAreRefused) {
  struct Case {
    Bytes raw;
    const char* error;
  };
  Bytes two_columns;
  add_simple_column(two_columns, 10, 10);
  add_simple_column(two_columns, 10, 10);
  Bytes too_deep;
  // One column is an accepted size, as the test above shows, so level 241 alone causes this
  // refusal.
  add_simple_column(too_deep, 241, 241);
  const std::vector<Case> cases = {
      {{2, 100, 100, 0, 9, 9}, "truncated VXL span"},
      {{2, 100, 100, 0, 9, 9, 9, 9, 0, 200}, "truncated VXL span"},
      {{0, 10, 12, 0, 9, 9, 9, 9}, "truncated VXL span"},
      {{0, 10}, "truncated VXL column data"},
      {two_columns, "unsupported VXL dimensions"},
      {too_deep, "unsupported VXL dimensions"},
  };
  for (const Case& c : cases) {
    try {
      parse_column_masks(c.raw);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const UGCValueError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace tf
