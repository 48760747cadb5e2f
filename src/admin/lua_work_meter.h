#pragma once

// Work that our own library functions for plugin states do in C, where the
// instruction hook never runs, counted in units: a character tested against
// a set, a byte compared, copied or scanned, a capture pushed, a table
// element moved. Every LUA_WORK_CHECK_UNITS units the host's check runs; it
// raises a Lua error when the running call has to end and otherwise returns.
// Units carry over from call to call on the same thread, so a loop of many
// short calls is checked as often as one long call.
//
// The check is kept here, on the C side, and never in the Lua state: nothing
// a plugin can reach (upvalues, the registry) can replace it.
//
// A function that calls out of C (a gsub replacement, a sort comparator)
// cannot weigh what the callee did: a C function there may run for long
// without a unit spent. For those the alarm (lua_budget_alarm.h) is raised
// once the running call's budget has passed on the clock, and load() runs
// the check at once when it finds it raised.

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace tf {

using LuaWorkCheck = void (*)(lua_State*);

// A check reads a clock; one per 1024 units keeps it below 1% of the work.
inline constexpr std::uint32_t LUA_WORK_CHECK_UNITS = 1024;

// One check serves every plugin state of the process: the last one set.
void set_lua_work_check(LuaWorkCheck check);

// The alarm: set from any thread (a signal handler too), read by the thread
// doing the work. Only a hint: the check decides whether the call has to
// end.
void raise_lua_work_alarm() noexcept;
void clear_lua_work_alarm() noexcept;
bool lua_work_alarm_raised() noexcept;

// Lives for one C function call. It holds no resources: the check may leave
// it by a Lua error at any spend().
class LuaWorkMeter {
 public:
  explicit LuaWorkMeter(lua_State* L);

  void spend(std::size_t units) {
    if (units < left_) {
      left_ -= static_cast<std::uint32_t>(units);
      return;
    }
    settle(units);
  }

  // Hands the units left back to the thread; before Lua code runs from
  // inside the call (it may call us again) and before the call returns.
  void save() const;
  // Takes them back after that Lua code returned, and runs the check when
  // the alarm was raised meanwhile.
  void load();
  // Runs the check now when the alarm is raised; otherwise one load of a flag.
  void look() const;

 private:
  // Kept out of line, so that a function that spends keeps its registers
  // for its own work.
  [[gnu::cold, gnu::noinline]] void settle(std::size_t units);

  lua_State* L_;
  std::uint32_t left_;
};

}  // namespace tf
