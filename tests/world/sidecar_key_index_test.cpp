#include "world/sidecar_key_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sidecar_values.h"

namespace tf {
namespace {

using namespace sidecar_values;

// Two keys are one exactly when operator== says so.
TEST(SidecarKeyIndex, KeysAreOneExactlyWhenTheyAreEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    SidecarValue first;
    SidecarValue second;
    bool same;
  };
  const Case cases[] = {
      {"equal tuples", tuple({num(1), num(2)}), tuple({num(1), num(2)}), true},
      {"a real is not an integer", tuple({real(1.0), num(2)}), tuple({num(1), num(2)}), false},
      {"-0.0 is 0.0", real(-0.0), real(0.0), true},
      {"True is not 1", SidecarValue::of_bool(true), num(1), false},
      {"a shorter tuple", tuple({num(1)}), tuple({num(1), num(2)}), false},
      {"None is None", SidecarValue{}, SidecarValue{}, true},
      {"texts", SidecarValue::of_text("a"), SidecarValue::of_text("a"), true},
      {"a text is not a number", SidecarValue::of_text("1"), num(1), false},
      {"NaN is not NaN", real(nan), real(nan), false},
      {"nor inside a tuple", tuple({num(1), real(nan)}), tuple({num(1), real(nan)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.first == c.second, c.same);
    SidecarValue object;
    object.kind = Kind::object;
    {
      SidecarKeyIndex index(object);
      index.put(c.first, num(1));
      index.put(num(7), num(2));
      index.put(c.second, num(3));
    }
    if (c.same) {
      ASSERT_EQ(object.entries.size(), 2U);
      EXPECT_EQ(object.entries[0].value, num(3));  // the last value, in the first place
    } else {
      ASSERT_EQ(object.entries.size(), 3U);
      EXPECT_EQ(object.entries[2].value, num(3));
    }
  }
}

// Keys that differ only at the end of a long tuple, the costliest to tell
// apart, put twice over: the index compares each with a few others, not with
// every key before it.
TEST(SidecarKeyIndex, ManyKeysCostFewComparisonsEach) {
  constexpr int KEYS = 4096;
  const auto key = [](int k) {
    std::vector<SidecarValue> items(64, num(0));
    items.back() = num(k);
    return tuple(std::move(items));
  };
  SidecarValue object;
  object.kind = Kind::object;
  SidecarKeyIndex index(object);
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < KEYS; ++k) index.put(key(k), num(round));
  ASSERT_EQ(object.entries.size(), static_cast<std::size_t>(KEYS));
  for (int k = 0; k < KEYS; ++k) {
    EXPECT_EQ(object.entries[k].key, key(k));
    EXPECT_EQ(object.entries[k].value, num(1));
  }
  // A balanced tree of 4,096 keys is at most 2 * log2(4096) = 24 deep, so a
  // put compares at most about 26 keys; a walk over the keys before would
  // compare about 2,000 on average.
  EXPECT_LE(index.comparisons(), static_cast<std::size_t>(2 * KEYS * 26));
}

}  // namespace
}  // namespace tf
