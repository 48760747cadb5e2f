#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log_limit.h"

namespace tf {
namespace {

TEST(LogLimiter, EachKeyWritesItsBurstPerWindowAndTheNextLineCountsTheRest) {
  struct Step {
    const char* key;
    double now;
    std::optional<long long> expected;
  };
  const std::vector<Step> steps = {
      {"a", 0.0, 0},
      {"a", 0.1, 0},
      {"a", 0.2, 0},
      {"a", 0.3, std::nullopt},  // over the burst of three
      {"b", 0.3, 0},             // another key has its own window
      {"a", 4.9, std::nullopt},
      {"a", 5.0, 2},  // a new window; two were held back
      {"a", 5.1, 0},
      {"a", 5.2, 0},
      {"a", 5.3, std::nullopt},
      {"a", 2.0, 1},  // a clock that went back starts a window too
  };
  LogLimiter<> limiter(5.0, 3);
  for (const Step& step : steps) {
    EXPECT_EQ(limiter.admit(std::string(step.key), step.now), step.expected)
        << step.key << " at " << step.now;
  }
}

TEST(LogLimiter, OneLineAWindowByDefaultWithIntegerKeys) {
  LogLimiter<int> limiter(10.0);
  EXPECT_EQ(limiter.admit(7, 0.0), 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(limiter.admit(7, 1.0 + i * 0.1), std::nullopt);
  EXPECT_EQ(limiter.admit(8, 1.0), 0);
  EXPECT_EQ(limiter.admit(7, 10.0), 50);
  EXPECT_EQ(held_back_note(0), "");
  EXPECT_EQ(held_back_note(50), " (50 similar line(s) suppressed)");
}

}  // namespace
}  // namespace tf
