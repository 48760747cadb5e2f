/*
 * Runs one table of doubles through the cast to int and to int64, expecting truncation toward
 * zero, a stop at either end of the type and 0 for NaN.
 */
#include "base/saturating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace tf {
namespace {

TEST(SaturatingCast, TruncatesInsideTheRangeAndStopsAtItsEnds) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double value;
    int as_int;
    std::int64_t as_int64;
  };
  // 2147483648.0 is one past the top of int, so int stops at 2147483647 while int64 keeps the
  // value. 2^63 is the first double past I64_MAX, which no double holds exactly. The lowest int is
  // spelled -2147483647 - 1 because 2147483648 alone does not fit an int.
  const Case cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {5e-324, 0, 0},
      {2147483647.0, 2147483647, 2147483647},
      {2147483647.9, 2147483647, 2147483647},
      {2147483648.0, 2147483647, 2147483648LL},
      {-2147483648.0, -2147483647 - 1, -2147483648LL},
      {-2147483649.0, -2147483647 - 1, -2147483649LL},
      {9.2e18, 2147483647, 9200000000000000000LL},
      {9223372036854775808.0, 2147483647, I64_MAX},
      {-9223372036854775808.0, -2147483647 - 1, I64_MIN},
      {1e308, 2147483647, I64_MAX},
      {-1e308, -2147483647 - 1, I64_MIN},
      {INF, 2147483647, I64_MAX},
      {-INF, -2147483647 - 1, I64_MIN},
      {std::nan(""), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_cast<int>(c.value), c.as_int) << c.value;
    EXPECT_EQ(saturating_cast<std::int64_t>(c.value), c.as_int64) << c.value;
  }
}

}  // namespace
}  // namespace tf
