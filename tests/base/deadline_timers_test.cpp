/*
 * Drives DeadlineTimers with times passed in by hand, so nothing waits on a clock. Callbacks push
 * numbers into a vector, which shows the order they ran in, while run_due's answer shows how many
 * ran.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/deadline_timers.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

TEST(DeadlineTimers, RunsDueCallbacksInTimeThenSchedulingOrder) {
  DeadlineTimers timers;
  std::vector<int> ran;
  timers.call_at(2.0, [&] { ran.push_back(3); });
  timers.call_at(1.0, [&] { ran.push_back(1); });
  timers.call_at(1.0, [&] { ran.push_back(2); });
  const auto late = timers.call_at(5.0, [&] { ran.push_back(9); });
  EXPECT_EQ(timers.run_due(0.5), 0U);
  EXPECT_EQ(timers.run_due(2.0), 3U);
  EXPECT_THAT(ran, ElementsAre(1, 2, 3));
  EXPECT_TRUE(timers.pending(late));
  EXPECT_TRUE(timers.cancel(late));
  EXPECT_FALSE(timers.cancel(late));
  EXPECT_EQ(timers.run_due(10.0), 0U);
  EXPECT_EQ(timers.size(), 0U);
}

TEST(DeadlineTimers, CallbacksMayScheduleAndCancelButNewOnesWaitForTheNextPass) {
  DeadlineTimers timers;
  std::vector<int> ran;
  DeadlineTimers::Handle doomed = 0;
  timers.call_at(1.0, [&] {
    ran.push_back(1);
    timers.cancel(doomed);
    timers.call_at(0.0, [&] { ran.push_back(4); });
  });
  // The first callback reads this handle by reference, so it must be set before run_due.
  doomed = timers.call_at(1.5, [&] { ran.push_back(2); });
  timers.call_at(1.5, [&] { throw std::runtime_error("broken"); });
  timers.call_at(1.5, [&] { ran.push_back(3); });
  // The cancelled callback is not counted but the throwing one is, giving three; the one added for
  // 0.0 is overdue yet waits.
  EXPECT_EQ(timers.run_due(2.0), 3U);
  EXPECT_THAT(ran, ElementsAre(1, 3));
  EXPECT_EQ(timers.run_due(2.0), 1U);
  EXPECT_THAT(ran, ElementsAre(1, 3, 4));
}

}  // namespace
}  // namespace tf::test
