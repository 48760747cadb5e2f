/*
 * Pins the generator to exact reference output, as doubles from random() and as raw words from
 * next_u32(), seeded by an integer or by an explicit key. Equality is exact, so a change in
 * seeding or in word order shows.
 */
#include "base/mt19937.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tf {
namespace {

struct DrawCase {
  std::int64_t seed;
  std::array<double, 3> draws;
};

TEST(Mt19937, FirstDrawsMatchClientRuntime) {
  const std::vector<DrawCase> cases = {
      {0, {0.8444218515250481, 0.7579544029403025, 0.420571580830845}},
      {1, {0.13436424411240122, 0.8474337369372327, 0.763774618976614}},
      {255, {0.055298181805084945, 0.6404929208469637, 0.7953219233817382}},
      // The sign is dropped, as the client runtime does with integer seeds.
      {-7, {0.32383276483316237, -1.0, -1.0}},
  };
  for (const auto& c : cases) {
    Mt19937 rng(c.seed);
    for (double expected : c.draws) {
      // A negative entry marks an unchecked draw. No number is drawn for it, so such entries may
      // stand only at the end of a row.
      if (expected < 0) continue;
      EXPECT_EQ(rng.random(), expected) << "seed " << c.seed;
    }
  }
}

TEST(Mt19937, LongSequenceStaysOnReference) {
  Mt19937 rng(0);
  // The state is 624 words, so these draws carry the sequence past at least one refill.
  for (int i = 0; i < 1000; ++i) rng.random();
  EXPECT_EQ(rng.random(), 0.9466893945947962);
}

TEST(Mt19937, WideSeedUsesTwoKeyWords) {
  // 2^40 + 5 splits into low word 5 and high word 256.
  Mt19937 rng((std::int64_t{1} << 40) + 5);
  EXPECT_EQ(rng.next_u32(), 2166296868U);
  EXPECT_EQ(rng.next_u32(), 2220160828U);
  EXPECT_EQ(rng.next_u32(), 1153647273U);
}

TEST(Mt19937, ReferenceInitByArrayVector) {
  // First outputs of the published reference program for key {0x123, 0x234, 0x345, 0x456}.
  const std::array<std::uint32_t, 4> key{0x123, 0x234, 0x345, 0x456};
  Mt19937 rng = Mt19937::from_key(key);
  const std::array<std::uint32_t, 5> expected{1067595299U, 955945823U, 477289528U, 4107218783U, 4228976476U};
  for (std::uint32_t e : expected) EXPECT_EQ(rng.next_u32(), e);
}

TEST(Mt19937, EmptyKeyIsTheZeroWord) {
  Mt19937 from_empty = Mt19937::from_key({});
  Mt19937 from_zero(0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(from_empty.next_u32(), from_zero.next_u32());
}

}  // namespace
}  // namespace tf
