#pragma once

// The clock behind a plugin call's time budget, looked at often enough in
// time rather than in instructions. Lua's count hook looks every so many
// instructions, and a C function runs no instruction: a loop whose body is
// one long C call, or a C function that calls C functions (a gsub
// replacement, a sort comparator), would run for seconds between two looks.
//
// A watcher thread follows the running call. Once its budget has passed on
// the system clock it raises the work alarm (lua_work_meter.h), which our
// own C loops read, and sends the call's thread LUA_BUDGET_ALARM_SIGNAL,
// whose handler sets the count hook to look at the very next instruction;
// both again every LUA_BUDGET_ALARM_REPEAT until the call ends. The alarm
// only makes the hook and the checks look: they decide, on the plugin
// manager's hook clock, whether the call has to end. A ring (a stop asked
// for) makes the call watched then overdue whatever its budget.
//
// Setting a hook is the one thing Lua lets a signal handler do to a state.
// Doing it from the watcher thread instead would race with the state's own
// thread, which frees call frames as it goes.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdint>

namespace tf {

// Ignored by default, so a stray one does nothing.
inline constexpr int LUA_BUDGET_ALARM_SIGNAL = SIGURG;
inline constexpr std::chrono::milliseconds LUA_BUDGET_ALARM_REPEAT{10};
// The watcher looks for a new call at most this long after it began.
inline constexpr std::chrono::milliseconds LUA_BUDGET_ALARM_LONGEST_LOOK{25};

// Runs inside the signal handler on the thread of an overdue call: only
// async-signal-safe work. The signal can come from outside the process too
// and land on any thread: the handler is called only on a thread that is
// inside a watched call.
using LuaBudgetAlarmHandler = void (*)();

// Installs the signal's handler (the last one given) and starts the watcher
// once for the process; it lives until the process exits. Answers the
// handler it replaced.
LuaBudgetAlarmHandler start_lua_budget_alarm(LuaBudgetAlarmHandler handler);

// The calls watched now are overdue from here on, as though their budgets
// had passed: the watcher raises the alarm and signals at its next look,
// at most LUA_BUDGET_ALARM_LONGEST_LOOK later. Calls that begin after the
// ring are not. Only an atomic add: safe in a signal handler, from any
// thread.
void ring_lua_budget_alarm() noexcept;

// One call under watch, from construction to destruction, on the thread
// that made it. Calls nest: the innermost one is watched, and when it ends
// the one around it is watched again. Making one clears the alarm.
class LuaBudgetAlarmWatch {
 public:
  explicit LuaBudgetAlarmWatch(double budget_seconds);
  ~LuaBudgetAlarmWatch();
  LuaBudgetAlarmWatch(const LuaBudgetAlarmWatch&) = delete;
  LuaBudgetAlarmWatch& operator=(const LuaBudgetAlarmWatch&) = delete;

 private:
  friend class LuaBudgetAlarm;
  double budget_seconds_;
  double deadline_;      // on the system clock
  std::uint32_t rings_;  // the rings counted when the call began
  pthread_t thread_;
  LuaBudgetAlarmWatch* outer_ = nullptr;
  // The watch this one nests in on the same thread.
  LuaBudgetAlarmWatch* outer_on_thread_;
};

}  // namespace tf
