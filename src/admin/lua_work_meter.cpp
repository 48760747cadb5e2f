#include "admin/lua_work_meter.h"

#include <atomic>

namespace tf {
namespace {

std::atomic<LuaWorkCheck> g_work_check{nullptr};
std::atomic<bool> g_work_alarm{false};
static_assert(std::atomic<bool>::is_always_lock_free, "raised inside a signal handler");
thread_local std::uint32_t t_work_left = LUA_WORK_CHECK_UNITS;

}  // namespace

void set_lua_work_check(LuaWorkCheck check) {
  g_work_check.store(check, std::memory_order_relaxed);
}

void raise_lua_work_alarm() noexcept {
  g_work_alarm.store(true, std::memory_order_relaxed);
}

void clear_lua_work_alarm() noexcept {
  g_work_alarm.store(false, std::memory_order_relaxed);
}

bool lua_work_alarm_raised() noexcept {
  return g_work_alarm.load(std::memory_order_relaxed);
}

LuaWorkMeter::LuaWorkMeter(lua_State* L) : L_(L), left_(t_work_left) {}

void LuaWorkMeter::save() const {
  t_work_left = left_;
}

void LuaWorkMeter::load() {
  left_ = t_work_left;
  look();
}

void LuaWorkMeter::look() const {
  if (!lua_work_alarm_raised()) return;
  if (LuaWorkCheck check = g_work_check.load(std::memory_order_relaxed)) check(L_);
}

void LuaWorkMeter::settle(std::size_t units) {
  // One check per allowance used up, so that a large spend is checked as
  // often as the same work spent a unit at a time.
  while (units >= left_) {
    units -= left_;
    left_ = LUA_WORK_CHECK_UNITS;
    t_work_left = left_;
    if (LuaWorkCheck check = g_work_check.load(std::memory_order_relaxed)) check(L_);
  }
  left_ -= static_cast<std::uint32_t>(units);
}

}  // namespace tf
