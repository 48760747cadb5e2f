#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "admin/lua_budget_alarm.h"

namespace tf::test {
namespace {

std::atomic<int> g_alarms_handled{0};

void count_alarm() {
  g_alarms_handled.fetch_add(1, std::memory_order_relaxed);
}

// The alarm's signal may come from outside the process and land on any
// thread. Only the thread of a watched call acts on it: one the signal
// reaches elsewhere, or outside a call, does nothing. raise() returns only
// after the handler ran on the raising thread, so each count is final.
TEST(LuaBudgetAlarm, TheSignalActsOnlyOnTheThreadOfAWatchedCall) {
  const LuaBudgetAlarmHandler previous = start_lua_budget_alarm(count_alarm);
  g_alarms_handled = 0;
  {
    // A budget the watcher never reaches here: only the raises below signal.
    const LuaBudgetAlarmWatch watch(600.0);
    std::thread stray([] { ::raise(LUA_BUDGET_ALARM_SIGNAL); });
    stray.join();
    EXPECT_EQ(g_alarms_handled.load(), 0) << "a signal on another thread did something";
    ::raise(LUA_BUDGET_ALARM_SIGNAL);
    EXPECT_EQ(g_alarms_handled.load(), 1) << "the watched thread missed its signal";
  }
  ::raise(LUA_BUDGET_ALARM_SIGNAL);
  EXPECT_EQ(g_alarms_handled.load(), 1) << "a signal outside any watched call did something";
  start_lua_budget_alarm(previous);
}

}  // namespace
}  // namespace tf::test
