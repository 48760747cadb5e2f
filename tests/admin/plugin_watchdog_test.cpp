// The stop watchdog: the judge's rule over a table of looks, then the thread
// with a short grace, ending a call that overstays and leaving the stop
// alone when no plugin call runs.

#include "admin/plugin_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admin/lua_plugins.h"
#include "base/clock.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// Only the id and the running flag vary between looks; the plugin and hook names stay fixed
// because no row of the table depends on them.
PluginCallState call(std::uint64_t id, bool running = true) {
  return PluginCallState{id, running, "Looper", "on_tick"};
}

TEST(PluginStopJudge, ACallRunningOnceTheGraceHasPassedSinceTheStopWasAskedForOverstays) {
  // One look at the state: the time in seconds, whether a stop is asked for, the call seen then,
  // and the answer expected of the judge.
  struct Look {
    double now;
    bool stop;
    PluginCallState call;
    bool overstayed;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  // The grace is 3 seconds from the first look that sees the stop. Asked for at 1.0, it has not
  // run out at 3.9 but has at 4.0, so the bound itself counts as overstaying.
  const std::vector<Case> cases = {
      {"no stop asked for: a call may run as long as it likes",
       {{0.0, false, call(1), false}, {10.0, false, call(1), false}}},
      {"a call running at the stop and still at the grace",
       {{0.0, false, call(1), false},
        {1.0, true, call(1), false},
        {3.9, true, call(1), false},
        {4.0, true, call(1), true}}},
      {"the call returned in time",
       {{1.0, true, call(1), false}, {2.0, true, call(1, false), false}, {9.0, true, call(1, false), false}}},
      {"a call begun after the ask gets no grace of its own",
       {{1.0, true, call(1), false},
        {3.0, true, call(2), false},
        {3.9, true, call(3), false},
        {4.0, true, call(3), true}}},
      {"a call begun after the grace overstays at the first look that sees it",
       {{1.0, true, call(4, false), false}, {5.0, true, call(4, false), false}, {5.05, true, call(5), true}}},
      {"a stop cleared and asked for again counts from the new ask",
       {{1.0, true, call(6), false},
        {2.0, false, call(6), false},
        {3.0, true, call(6), false},
        {5.9, true, call(6), false},
        {6.0, true, call(6), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A judge carries the time of the ask from look to look, so each case gets a new one and feeds
    // it its looks in order.
    PluginStopJudge judge(3.0);
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.now);
      EXPECT_EQ(judge.overstayed(look.now, look.stop, look.call), look.overstayed);
    }
  }
}

// A plugin call may run another plugin's hook (a host call that ends in an
// event); once the inner one returns, the outer one is watched again.
TEST(PluginCallMarks, AnInnerCallThatReturnsLeavesTheOuterOneRunning) {
  mark_plugin_call_begin("Outer", "on_tick");
  // The id is kept to show that the outer call comes back as the same call, not as a new one with
  // the same names.
  const std::uint64_t outer = running_plugin_call().call;
  mark_plugin_call_begin("Inner", "on_player_leave");
  EXPECT_EQ(running_plugin_call().plugin, "Inner");
  mark_plugin_call_end();
  const PluginCallState state = running_plugin_call();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.plugin, "Outer");
  EXPECT_EQ(state.hook, "on_tick");
  EXPECT_EQ(state.call, outer);
  mark_plugin_call_end();
  EXPECT_FALSE(running_plugin_call().running);
}

TEST(PluginStopWatchdog, EndsACallThatOverstaysAndNamesItsPluginAndHook) {
  clear_plugin_stop();
  // Declared outside the block so that it outlives the watchdog whose callback fills it. A second
  // set_value would throw, so the test relies on a single report.
  std::promise<PluginCallState> expired;
  {
    PluginStopWatchdog watchdog(
        system_clock(), 0.05, [&](const PluginCallState& seen) { expired.set_value(seen); }, 2ms);
    mark_plugin_call_begin("Looper", "on_tick");
    request_plugin_stop();
    std::future<PluginCallState> seen = expired.get_future();
    // The ten seconds are only an upper limit for a slow machine; the wait ends as soon as the
    // callback runs. The call stays marked as running until then, since a call that had ended
    // would not overstay.
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    const PluginCallState state = seen.get();
    EXPECT_EQ(state.plugin, "Looper");
    EXPECT_EQ(state.hook, "on_tick");
    mark_plugin_call_end();
  }
  clear_plugin_stop();
}

TEST(PluginStopWatchdog, LeavesTheStopAloneWhenNoPluginCallRuns) {
  clear_plugin_stop();
  // Atomic because the callback would set it from the watchdog's thread while this one goes on.
  std::atomic<bool> expired{false};
  {
    PluginStopWatchdog watchdog(
        system_clock(), 0.005, [&](const PluginCallState&) { expired = true; }, 1ms);
    // The call begins and ends before the stop is asked for, so the watchdog finds a finished
    // call, not a running one.
    mark_plugin_call_begin("Quick", "on_player_leave");
    mark_plugin_call_end();
    request_plugin_stop();
    // Many looks past the grace.
    std::this_thread::sleep_for(50ms);
  }  // joins the thread
  // Read only after the block has joined the thread, so no late callback can still change it.
  EXPECT_FALSE(expired);
  clear_plugin_stop();
}

}  // namespace
}  // namespace tf
