/*
 * Checks the cell containers under the terrain ledger: key packing, a hash map, a map that keeps
 * insertion order and a set of marks. Sizes and key patterns are chosen to push them through
 * reuse, compaction and the change to dense storage.
 */
#include "world/terrain_ledger.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace tf {
namespace {

TEST(TerrainLedger, CellPackingRoundTrips) {
  for (Cell c : {Cell{0, 0, 0}, Cell{511, 511, 239}, Cell{7, 300, 128}}) {
    EXPECT_EQ(unpack_cell(pack_cell(c)), c);
  }
}

// With 200000 steps over 4001 possible keys, the same keys are put, found and erased many times
// over. The result of put is compared before the reference changes, because it must tell whether
// the key was new.
TEST(TerrainLedger, KeyMapAgreesWithStandardMapUnderChurn) {
  std::mt19937 rng(12345);  // test-only shuffling, not a client draw
  std::uniform_int_distribution<CellKey> key(0, 4000);
  CellKeyMap map;
  std::unordered_map<CellKey, std::uint32_t> reference;
  for (int i = 0; i < 200000; ++i) {
    CellKey k = key(rng);
    switch (rng() % 3) {
      case 0:
        EXPECT_EQ(map.put(k, static_cast<std::uint32_t>(i)), reference.count(k) == 0);
        reference[k] = static_cast<std::uint32_t>(i);
        break;
      case 1:
        EXPECT_EQ(map.erase(k), reference.erase(k) == 1);
        break;
      default: {
        auto found = map.find(k);
        auto it = reference.find(k);
        ASSERT_EQ(found.has_value(), it != reference.end());
        if (found) {
          EXPECT_EQ(*found, it->second);
        }
      }
    }
    ASSERT_EQ(map.size(), reference.size());
  }
}

TEST(TerrainLedger, OrderedMapKeepsFirstInsertionOrder) {
  OrderedCellMap<double> m;
  for (CellKey k : {5U, 3U, 9U, 1U}) m.put(k, k * 1.0);
  m.put(3, 30.0);  // overwrite keeps the place
  m.erase(9);
  m.put(9, 90.0);  // re-insert goes to the end
  EXPECT_EQ(m.keys(), (std::vector<CellKey>{5, 3, 1, 9}));
  EXPECT_EQ(*m.find(3), 30.0);
  // Churn past the compaction threshold keeps order and values.
  for (CellKey k = 100; k < 400; ++k) m.put(k, 1.0);
  for (CellKey k = 100; k < 400; ++k) m.erase(k);
  m.put(7, 7.0);
  EXPECT_EQ(m.keys(), (std::vector<CellKey>{5, 3, 1, 9, 7}));
  EXPECT_EQ(*m.find(9), 90.0);
  EXPECT_EQ(m.size(), 5U);
}

// 977 is odd, so multiplying by it modulo 2^26 gives no key twice within that range. That is why
// the first inserts must succeed and the size must equal the key count.
TEST(TerrainLedger, MarksStayExactAcrossTheDenseSwitch) {
  CellMarks marks;
  std::vector<CellKey> keys;
  for (CellKey k = 0; k < CellMarks::DENSE_THRESHOLD + 5000; ++k) keys.push_back(k * 977U % (1U << 26));
  for (CellKey k : keys) EXPECT_TRUE(marks.insert(k));
  EXPECT_FALSE(marks.insert(keys[10]));
  EXPECT_EQ(marks.size(), keys.size());
  for (CellKey k : keys) ASSERT_TRUE(marks.contains(k));
  EXPECT_FALSE(marks.contains(3));
  marks.erase_all(keys);
  EXPECT_EQ(marks.size(), 0U);
  EXPECT_FALSE(marks.contains(keys[100]));
  EXPECT_TRUE(marks.insert(keys[100]));
}

}  // namespace
}  // namespace tf
