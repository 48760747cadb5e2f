#pragma once

// What the plugin host (lua_plugins.cpp) shares with the functions it lends
// plugin states in place of the stock ones (lua_plugin_library.h,
// lua_finalizer_queue.h, lua_shell_commands.h): a state's limits, the
// registry keys of what the host keeps there, and the looks at whether the
// running plugin call has to end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <lua.hpp>

#include "admin/lua_work_meter.h"

namespace tf {

class Clock;
class TumbleforgeServer;

// The Lua thread that plugin code runs on now on this thread of the
// process, if any: where the budget alarm's signal handler sets the hook.
// Kept by every step that moves plugin code to another Lua thread (an entry
// into a state, a resume, a reset). Per thread of the process, so that the
// handler never touches a state another thread runs; initial-exec, so that
// the handler reads it without the dynamic linker.
[[gnu::tls_model("initial-exec")]] extern thread_local std::atomic<lua_State*> t_running_thread;

constexpr std::size_t LUA_PLUGIN_MIB = 1024 * 1024;
// The mode every chunk of a plugin state is loaded in: Lua's loader does not
// check binary chunks.
constexpr const char* LUA_TEXT_ONLY = "t";

// Registry keys of what the host keeps in a state. The registry is out of a
// plugin's reach (debug.getregistry is refused), so nothing there can be
// replaced or dropped by plugin code.
inline char LUA_SPARE_KEY = 0;        // the spare coroutine, which anchors it
inline char LUA_CUT_THREADS_KEY = 0;  // threads a cut tightened, relaxed at the call's end (weak keys)
inline char LUA_HOST_API_KEY = 0;     // the host API every instance gets as `server`
inline char LUA_FINALIZED_KEY = 0;    // tables with a finalizer -> their sentinels (weak keys)
inline char LUA_SENTINEL_KEY = 0;     // the metatable of sentinels
inline char LUA_PENDING_KEY = 0;      // the sentinels of objects waiting for their finalizer
inline char LUA_TRACEBACK_KEY = 0;    // debug.traceback as the state was given it

enum class LuaStop { none, time, memory, stop_requested };

class LuaPluginModule;

// The host step running now and its data (see lua_plugin_host_step).
struct LuaHostStep {
  lua_CFunction body = nullptr;
  void* data = nullptr;
};

// What one plugin file's Lua state may use, kept as its allocator's data so
// that the allocator and the instruction hook reach it from every coroutine
// of the state.
struct LuaPluginLimits {
  TumbleforgeServer* server = nullptr;
  std::size_t used = 0;
  // Held whatever runs in the state, the host's own steps included.
  std::size_t limit = 64 * LUA_PLUGIN_MIB;
  // Allows LUA_PLUGIN_HOST_RESERVE past the limit.
  bool reserve = false;
  bool refused = false;
  // Nesting of entries into the state; the outermost arms the deadline.
  int depth = 0;
  // Set while the state closes: finalizers get a moment, not a budget, and
  // no host call (the server may be half gone by then).
  bool closing = false;
  // The state's main thread, whose hook every new coroutine copies.
  lua_State* main = nullptr;
  // The coroutine the innermost call runs on: the one thread the hook ends
  // with a yield, which returns to us. A yield anywhere else would return to
  // the plugin's own resumer, which takes it for an answer and goes on.
  lua_State* call_thread = nullptr;
  // Some thread's hook was set to run at every instruction during this call.
  bool tightened = false;
  // A coroutine kept for the next call (anchored in the registry); none
  // while a call uses it.
  lua_State* spare = nullptr;
  // The stop requests counted when the outermost entry began.
  std::uint32_t interrupts = 0;
  const Clock* clock = nullptr;
  double budget_ms = 100.0;
  // On `clock`, set when the outermost entry began.
  double deadline = 0.0;
  LuaStop stop = LuaStop::none;
  LuaHostStep step;
  // The error text a host call's body left (see lua_host_guard).
  std::string* host_failure = nullptr;
  // Who the state's warnings name, and whether one was logged.
  const LuaPluginModule* module = nullptr;
  bool warned = false;
  std::string warning;
  // Objects whose finalizer waits for a step of ours (see lua_finalizer_queue.h).
  std::size_t pending_finalizers = 0;
  // Plugin finalizers running now, nested; collectgarbage answers fail
  // meanwhile, as Lua's own does inside a finalizer.
  int finalizing = 0;
};

inline LuaPluginLimits& lua_plugin_limits(lua_State* L) {
  void* data = nullptr;
  lua_getallocf(L, &data);
  return *static_cast<LuaPluginLimits*>(data);
}

enum class LuaCallEnd { ok, error, time, memory, stop_requested };

// Whether the running call has to end: past its deadline, or a stop was
// asked for while it ran.
bool lua_plugin_call_must_end(LuaPluginLimits& limits);
// Why a plugin call ran out, if it did.
LuaCallEnd lua_plugin_stop_end(const LuaPluginLimits& limits);
// Whether the running call has to end; if so, L meets the stop at its next
// instruction.
bool lua_plugin_ending(lua_State* L);
// A memory error that plugin code caught, or that a function of ours passes
// on as an error of another kind: the call ends all the same.
void lua_plugin_note_failure(lua_State* L, int status);
// The work meter's look: raises the stop when the running call has to end.
void lua_plugin_work_check(lua_State* L);
// Whether the stop was raised on `thread`: a record that takes no memory
// of the state's, so it holds for every thread, however full the state.
bool lua_plugin_was_cut(lua_State* thread);
// The hook of `thread` looks at its next instruction and at its next call.
void lua_plugin_look_at_next(lua_State* thread);

// Runs `run`, which runs plugin code on `thread` and raises nothing, with
// the budget alarm pointed at that thread; answers what it answered.
template <class Run>
int lua_plugin_run_on(lua_State* thread, Run run) {
  lua_State* const outer = t_running_thread.exchange(thread, std::memory_order_relaxed);
  // The alarm went off before this thread ran: it looks at once.
  if (lua_work_alarm_raised()) lua_plugin_look_at_next(thread);
  const int status = run();
  t_running_thread.store(outer, std::memory_order_relaxed);
  return status;
}

}  // namespace tf
