#include "admin/lua_plugins.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <lua.hpp>

#include "admin/ban_list.h"
#include "admin/command_families.h"
#include "admin/commands.h"
#include "admin/lua_bounded_output.h"
#include "admin/lua_budget_alarm.h"
#include "admin/lua_chunk_loader.h"
#include "admin/lua_finalizer_queue.h"
#include "admin/lua_module_search.h"
#include "admin/lua_patterns.h"
#include "admin/lua_plugin_internal.h"
#include "admin/lua_plugin_library.h"
#include "admin/lua_shell_commands.h"
#include "admin/lua_traceback.h"
#include "admin/lua_work_meter.h"
#include "admin/plugin_watchdog.h"
#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_streams.h"
#include "base/log.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "runtime/config_schema.h"
#include "session/connection.h"

namespace tf {
namespace {

Logger& lua_plugin_log() {
  static Logger& logger = get_logger("plugins");
  return logger;
}

// Lines a plugin hands to players are cut to this many characters.
constexpr std::size_t LUA_PLUGIN_TEXT_CHARACTERS = 256;
constexpr const char* LUA_BASE_PLUGIN_GLOBAL = "BasePlugin";
constexpr const char* LUA_HOST_GLOBAL = "server";

// ------------------------------------------------------------------ limits

// Set by the first stop request and kept: the watchdog watches from then on.
std::atomic<bool> g_plugin_stop_requested{false};
// Raised by every stop request: the plugin call running at that moment ends.
std::atomic<std::uint32_t> g_plugin_interrupts{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "the stop flags are set from a signal handler and read by the watchdog");

// The running plugin call meets a stop as it meets the end of its budget:
// our own C loops see the alarm at their next look, and the budget alarm
// wakes the hook at the next instruction or call. Only atomic stores: safe
// in a signal handler, from any thread.
void lua_plugin_sound_stop() noexcept {
  raise_lua_work_alarm();
  ring_lua_budget_alarm();
}

}  // namespace

[[gnu::tls_model("initial-exec")]] thread_local std::atomic<lua_State*> t_running_thread{nullptr};
static_assert(std::atomic<lua_State*>::is_always_lock_free, "read inside a signal handler");

namespace {

// Lua instructions between two looks at the clock: a few microseconds of
// plain Lua code. A loop of long C calls is looked at sooner, by the budget
// alarm (lua_budget_alarm.h).
constexpr int LUA_PLUGIN_HOOK_INSTRUCTIONS = 1000;
// What the host itself may allocate past the memory limit where a refusal
// cannot be taken: the text of the error that ends a stopped call.
constexpr std::size_t LUA_PLUGIN_HOST_RESERVE = 64 * 1024;
// The first warning of a state's finalizers is logged, cut to this many bytes.
constexpr std::size_t LUA_PLUGIN_WARNING_BYTES = 1024;

// Whether an allocation that grows is refused because the plugin code
// running has to end. Lua's own loops that allocate as they go end at their
// next growth: a call through a chain of __call values, which grows the
// stack a slot a step at a cost that grows with the square of the chain,
// ends within a few budgets, since the stack doubles as it grows. A buffer
// a stock function had filled by then is left to the collector, as when a
// stop ends one of our own functions. Looked at once the alarm is up only,
// so that no other allocation reads the clock; the host's own steps, its
// reserve and the close are spared.
bool lua_plugin_refuses_growth(LuaPluginLimits& limits) {
  return lua_work_alarm_raised() && limits.call_thread != nullptr && !limits.reserve && !limits.closing &&
         lua_plugin_call_must_end(limits);
}

void* lua_plugin_alloc(void* data, void* block, std::size_t old_size, std::size_t new_size) {
  auto& limits = *static_cast<LuaPluginLimits*>(data);
  // Without a block, old_size names the kind of object, not a size.
  const std::size_t held = block != nullptr ? old_size : 0;
  if (new_size == 0) {
    std::free(block);
    limits.used -= held;
    return nullptr;
  }
  const std::size_t allowed = limits.limit + (limits.reserve ? LUA_PLUGIN_HOST_RESERVE : 0);
  if (new_size > held && lua_plugin_refuses_growth(limits)) return nullptr;
  if (new_size > held && limits.used - held + new_size > allowed) {
    // Lua collects garbage and asks once more before it raises "not enough memory".
    limits.refused = true;
    return nullptr;
  }
  void* moved = std::realloc(block, new_size);
  if (moved == nullptr) return nullptr;
  limits.used = limits.used - held + new_size;
  return moved;
}

}  // namespace

// Whether the running call has to end: past its deadline, or a stop was
// asked for while it ran.
bool lua_plugin_call_must_end(LuaPluginLimits& limits) {
  if (limits.depth == 0) return false;
  if (limits.stop != LuaStop::none) return true;
  if (limits.closing || g_plugin_interrupts.load(std::memory_order_relaxed) != limits.interrupts) {
    limits.stop = LuaStop::stop_requested;
    return true;
  }
  if (limits.clock->monotonic() < limits.deadline) return false;
  limits.stop = LuaStop::time;
  return true;
}

namespace {

void lua_plugin_count_hook(lua_State* L, lua_Debug*);

void lua_plugin_arm_hook(lua_State* thread) {
  lua_sethook(thread, lua_plugin_count_hook, LUA_MASKCOUNT, LUA_PLUGIN_HOOK_INSTRUCTIONS);
}

}  // namespace

// The hook of `thread` looks at its next instruction and at its next call,
// a C function's too: Lua's own loops that call C functions (the __close
// handlers of a failed call, the __concat metamethods of one long
// concatenation, the metamethods a stock function calls) run no
// instruction between them. Safe in a signal handler on the thread that
// runs it.
void lua_plugin_look_at_next(lua_State* thread) {
  lua_sethook(thread, lua_plugin_count_hook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
}

namespace {

// From now on `thread` looks at every instruction, so a stop the plugin
// caught meets it again at once; the call's end puts the usual hook back.
void lua_plugin_tighten(lua_State* thread, LuaPluginLimits& limits) {
  lua_plugin_look_at_next(thread);
  limits.tightened = true;
}

// A thread's mark that the stop was raised on it, in the thread's extra
// space: made and freed with the thread, so marking allocates nothing and
// holds however full the state is, and a thread made later at the same
// address starts unmarked. New threads copy the main thread's space, which
// is cleared when the state is made and never marked (no plugin can close
// the main thread: a step of ours always runs on it).
static_assert(LUA_EXTRASPACE >= sizeof(void*), "a thread's mark is a pointer in its extra space");
char LUA_CUT_MARK = 0;

void lua_plugin_set_mark(lua_State* thread, void* mark) {
  std::memcpy(lua_getextraspace(thread), &mark, sizeof mark);
}

void lua_plugin_mark_cut(lua_State* thread, const LuaPluginLimits& limits) {
  if (thread != limits.main) lua_plugin_set_mark(thread, &LUA_CUT_MARK);
}

}  // namespace

// Whether the stop was raised on `thread`.
bool lua_plugin_was_cut(lua_State* thread) {
  void* mark = nullptr;
  std::memcpy(&mark, lua_getextraspace(thread), sizeof mark);
  return mark == &LUA_CUT_MARK;
}

namespace {

// Notes the running thread among those the call's end puts the usual hook
// back on, and answers the stop's text (argument 1, a light userdata). Both
// steps may allocate, past the limit by the reserve at most; a growth larger
// than that raises the memory error here.
int lua_plugin_note_cut(lua_State* L) {
  const char* message = static_cast<const char*>(lua_touserdata(L, 1));
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_CUT_THREADS_KEY) == LUA_TTABLE) {
    lua_pushthread(L);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
  }
  lua_pushstring(L, message);
  return 1;
}

// Ends the call with an error where the hook cannot end it with a yield:
// inside a C call, on the main thread, or on a coroutine of the plugin's
// own. The plugin may catch the error; the thread, and the call's own
// coroutine, then look at every instruction and meet the stop again at the
// next one, until the call has unwound.
//
// The thread is marked as cut before anything that may fail: an error raised
// from a hook leaves Lua's hooks off on a coroutine it ends, so such a
// coroutine is never reset (its __close handlers would run where no budget
// reaches them). Its note for the call's end runs protected with the reserve
// lent: whether it ends or raises, the reserve is taken back before the stop
// goes on as an error (a refusal's error in the stop's text's place), so no
// later step of the state allocates past its limit; a thread the note missed
// only keeps looking at every instruction until its next look. The thread is
// tightened after the note, so that the note's own call is not met by the
// stop.
int lua_plugin_raise_stop(lua_State* L, LuaPluginLimits& limits) {
  lua_plugin_mark_cut(L, limits);
  const char* message = limits.stop == LuaStop::time     ? "exceeded its time budget"
                        : limits.stop == LuaStop::memory ? "not enough memory"
                                                         : "interrupted";
  const bool had_reserve = std::exchange(limits.reserve, true);
  const bool noted = lua_checkstack(L, 2);
  if (noted) {
    lua_pushcfunction(L, lua_plugin_note_cut);
    lua_pushlightuserdata(L, const_cast<char*>(message));
    lua_pcall(L, 1, 1, 0);  // the text, or the error that ended the note
  }
  limits.reserve = had_reserve;
  lua_plugin_tighten(L, limits);
  if (limits.call_thread != nullptr) lua_plugin_tighten(limits.call_thread, limits);
  // Without room for the note, the slots every hook and C function is given hold the text.
  if (!noted) lua_pushstring(L, message);
  return lua_error(L);
}

}  // namespace

// Whether the running call has to end; if so, L meets the stop at its next
// instruction.
bool lua_plugin_ending(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (!lua_plugin_call_must_end(limits)) return false;
  lua_plugin_tighten(L, limits);
  return true;
}

// A memory error that plugin code caught, or that a function of ours passes
// on as an error of another kind: the call ends all the same, as though the
// limit had stopped it, at the next instruction as a cut does. A refusal that
// Lua's emergency collection made good raises no error and counts for nothing.
void lua_plugin_note_failure(lua_State* L, int status) {
  if (status != LUA_ERRMEM) return;
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (limits.depth == 0 || limits.closing) return;
  if (limits.stop == LuaStop::none) limits.stop = LuaStop::memory;
  lua_plugin_tighten(L, limits);
  if (limits.call_thread != nullptr) lua_plugin_tighten(limits.call_thread, limits);
}

namespace {

// Every few instructions of plugin code, and at the next instruction or
// call once the budget alarm went off.
void lua_plugin_count_hook(lua_State* L, lua_Debug* event) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (!lua_plugin_call_must_end(limits)) {
    // The alarm's look came early (its clock is not the hook clock): back
    // to the usual count.
    if (lua_gethookcount(L) != LUA_PLUGIN_HOOK_INSTRUCTIONS || lua_gethookmask(L) != LUA_MASKCOUNT)
      lua_plugin_arm_hook(L);
    return;
  }
  // A yield leaves the call even through the plugin's own pcall. Only a
  // count event may yield.
  if (event->event == LUA_HOOKCOUNT && L == limits.call_thread && lua_isyieldable(L)) {
    lua_yield(L, 0);
    return;
  }
  lua_plugin_raise_stop(L, limits);
}

// Inside the budget alarm's signal handler, on the thread of the overdue
// call: the thread that runs plugin code looks at its next instruction.
void lua_plugin_budget_alarm() {
  if (lua_State* thread = t_running_thread.load(std::memory_order_relaxed)) lua_plugin_look_at_next(thread);
}

}  // namespace

// The work meter's look (lua_work_meter.h): every few thousand steps of our
// own C loops, and after each call out of them once the alarm went off.
void lua_plugin_work_check(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (lua_plugin_call_must_end(limits)) lua_plugin_raise_stop(L, limits);
}

namespace {

// Puts the usual hook back on every thread a call tightened. Allocates
// nothing and raises nothing: it runs outside any protected call.
void lua_plugin_relax(lua_State* L, LuaPluginLimits& limits) {
  limits.tightened = false;
  lua_plugin_arm_hook(limits.main);
  if (!lua_checkstack(L, 3)) return;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_CUT_THREADS_KEY) == LUA_TTABLE) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      lua_pop(L, 1);
      if (lua_State* thread = lua_tothread(L, -1)) lua_plugin_arm_hook(thread);
    }
  }
  lua_pop(L, 1);
}

// Marks code of the state as running for as long as it lives. The outermost
// entry takes the limits from the configuration, starts the clock, puts the
// call under the budget alarm and tells the stop watchdog whose call runs.
// A call that begins once a stop was asked for is stopped before it starts.
class LuaPluginEntry {
 public:
  explicit LuaPluginEntry(lua_State* L, std::string_view plugin = {}, std::string_view hook = {})
      : L_(L),
        limits_(lua_plugin_limits(L)),
        outer_thread_(t_running_thread.exchange(L, std::memory_order_relaxed)) {
    if (limits_.depth++ > 0) return;
    outermost_ = true;
    limits_.finalizing = 0;
    mark_plugin_call_begin(plugin, hook);
    TumbleforgeServer& server = *limits_.server;
    limits_.clock = server.plugin_manager != nullptr ? &server.plugin_manager->hook_clock() : &server.clock;
    limits_.budget_ms = server.config.plugin_hook_budget_ms;
    limits_.limit =
        static_cast<std::size_t>(std::max(1, server.config.plugin_memory_limit_mb)) * LUA_PLUGIN_MIB;
    // Read in the order opposite to the one a stop writes them: a stop
    // this call does not see before it starts is counted as one that ends it.
    limits_.interrupts = g_plugin_interrupts.load(std::memory_order_acquire);
    stopped_before_start_ = plugin_stop_requested();
    limits_.stop = stopped_before_start_ ? LuaStop::stop_requested : LuaStop::none;
    const double budget_seconds = std::max(0.0, limits_.budget_ms) / 1000.0;
    limits_.deadline = limits_.clock->monotonic() + budget_seconds;
    alarm_.emplace(budget_seconds);
    // A stop counted since then rang before the alarm watched this call.
    if (g_plugin_interrupts.load(std::memory_order_relaxed) != limits_.interrupts) lua_plugin_sound_stop();
  }
  ~LuaPluginEntry() {
    t_running_thread.store(outer_thread_, std::memory_order_relaxed);
    if (--limits_.depth > 0) return;
    alarm_.reset();
    mark_plugin_call_end();
    if (limits_.tightened) lua_plugin_relax(L_, limits_);
  }
  LuaPluginEntry(const LuaPluginEntry&) = delete;
  LuaPluginEntry& operator=(const LuaPluginEntry&) = delete;

  // Whether the call was stopped before it began: it runs no plugin code.
  bool stopped_before_start() const { return stopped_before_start_; }

  // How the call ended, `end` as its steps saw it: a call that returned
  // past its budget ran out of it, whatever it spent the time on (a C call
  // that no hook reaches, a parse, a finalizer). The outermost entry times
  // its call; an inner one leaves that to it.
  LuaCallEnd timed(LuaCallEnd end) const {
    if (!outermost_ || (end != LuaCallEnd::ok && end != LuaCallEnd::error)) return end;
    if (limits_.clock->monotonic() < limits_.deadline) return end;
    limits_.stop = LuaStop::time;
    return LuaCallEnd::time;
  }

 private:
  lua_State* L_;
  LuaPluginLimits& limits_;
  lua_State* outer_thread_;
  bool outermost_ = false;
  bool stopped_before_start_ = false;
  std::optional<LuaBudgetAlarmWatch> alarm_;
};

// Runs `run` (a protected call of plugin code), answering what it answered;
// `refused` tells whether an allocation was refused meanwhile.
template <class Run>
int lua_plugin_run_counted(LuaPluginLimits& limits, bool& refused, Run run) {
  const bool was_refused = std::exchange(limits.refused, false);
  const int status = run();
  refused = limits.refused;
  limits.refused = was_refused;
  return status;
}

// The text of a call that ended for its limits.
std::string lua_plugin_end_text(LuaCallEnd end, const LuaPluginLimits& limits) {
  switch (end) {
    case LuaCallEnd::time:
      return fmt::format("exceeded its time budget of {} ms", limits.budget_ms);
    case LuaCallEnd::memory:
      return fmt::format("exceeded its memory limit of {} MiB", limits.limit / LUA_PLUGIN_MIB);
    case LuaCallEnd::stop_requested:
      return "interrupted: the server is stopping";
    case LuaCallEnd::ok:
    case LuaCallEnd::error:
      break;
  }
  return {};
}

}  // namespace

// Why a plugin call ran out, if it did.
LuaCallEnd lua_plugin_stop_end(const LuaPluginLimits& limits) {
  if (limits.stop == LuaStop::time) return LuaCallEnd::time;
  if (limits.stop == LuaStop::memory) return LuaCallEnd::memory;
  if (limits.stop == LuaStop::stop_requested) return LuaCallEnd::stop_requested;
  return LuaCallEnd::ok;
}

namespace {

// The same, counting a refused allocation as running out of memory.
LuaCallEnd lua_plugin_limit_end(const LuaPluginLimits& limits, bool refused) {
  const LuaCallEnd end = lua_plugin_stop_end(limits);
  return end == LuaCallEnd::ok && refused ? LuaCallEnd::memory : end;
}

// Throws what a call that ended so tells the plugin manager: an overrun for
// the limits, an error otherwise.
void lua_plugin_throw_for(LuaCallEnd end, const std::string& error, const LuaPluginLimits& limits) {
  switch (end) {
    case LuaCallEnd::ok:
      return;
    case LuaCallEnd::time:
    case LuaCallEnd::memory:
      throw PluginOverrun(lua_plugin_end_text(end, limits));
    case LuaCallEnd::stop_requested:
      throw std::runtime_error(lua_plugin_end_text(end, limits));
    case LuaCallEnd::error:
      throw std::runtime_error(error);
  }
}

// How a host step that failed ended: an allocation of ours that the limit
// refused counts as the plugin's.
LuaCallEnd lua_plugin_failed_step_end(int status) {
  return status == LUA_ERRMEM ? LuaCallEnd::memory : LuaCallEnd::error;
}

// ------------------------------------------------------------------ host steps

// Every step of ours inside a plugin state runs as a C function under
// lua_pcall: an error there (a metamethod the plugin left in the way, a
// failed allocation) ends the step with a status instead of reaching Lua's
// panic handler, which aborts the process. Plugin code itself only ever
// runs inside a step, so the main thread always has a frame of ours below
// it and a plugin can neither resume nor close it.
//
// The step's data waits in the state's limits, not on the Lua stack: plugin
// code can reach a running step's function (debug.getinfo on the main
// thread), and calling it finds nothing to work on.
//
// Lua raises errors with longjmp: a step's function and everything it calls
// hold trivially destructible values only and throw no C++ exception.
struct LuaStepEnd {
  int status = LUA_OK;
  std::string error;  // a failed step's error; its object is popped
};

// What lua_pcall runs for the step `Body`: takes the step's data at its
// first statement, so that plugin code that reaches this function later
// finds nothing to work on.
template <class Data, int (*Body)(lua_State*, Data&)>
int lua_plugin_step_entry(lua_State* L) {
  const LuaHostStep step = std::exchange(lua_plugin_limits(L).step, LuaHostStep{});
  if (step.body != lua_plugin_step_entry<Data, Body>)
    return luaL_error(L, "a step of the plugin host, not callable from a plugin");
  return Body(L, *static_cast<Data*>(step.data));
}

// Runs Body(L, data) under lua_pcall with the `nargs` values on top of the
// stack as its arguments, which it takes, and leaves `nresults` results on
// success, nothing on a failure.
template <auto Body, class Data>
LuaStepEnd lua_plugin_host_step(lua_State* L, Data& data, int nargs, int nresults) {
  constexpr lua_CFunction entry = lua_plugin_step_entry<Data, Body>;
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (!lua_checkstack(L, nresults + 2)) {
    lua_pop(L, nargs);
    return LuaStepEnd{LUA_ERRMEM, "Lua stack exhausted"};
  }
  lua_pushcfunction(L, entry);
  lua_insert(L, -(nargs + 1));
  // A step of ours may run inside another's call before that one took its
  // data: the slot is given back as it was found.
  const LuaHostStep outer = std::exchange(limits.step, LuaHostStep{entry, &data});
  LuaStepEnd end;
  end.status = lua_pcall(L, nargs, nresults, 0);
  limits.step = outer;
  if (end.status != LUA_OK) {
    // Read without converting, so that it cannot raise.
    end.error = lua_type(L, -1) == LUA_TSTRING
                    ? std::string(lua_tostring(L, -1))
                    : std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    lua_pop(L, 1);
  }
  return end;
}

// The string at `index` (a step's result); empty for anything else. Reads
// without converting, so it cannot raise.
std::string lua_plugin_text_at(lua_State* L, int index) {
  std::size_t length = 0;
  const char* text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
  return text != nullptr ? std::string(text, length) : std::string();
}

// ------------------------------------------------------------------ the module

int lua_plugin_panic(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_plugin_log().critical("Unprotected Lua error: {}",
                            message != nullptr ? escape_control(message, LineBreaks::kept) : "?");
  return 0;  // Lua aborts
}

void lua_plugin_warning(void* data, const char* piece, int continued) noexcept;

}  // namespace

// One plugin file's Lua state and the table its top-level code returned.
class LuaPluginModule {
 public:
  LuaPluginModule(std::string module_name, TumbleforgeServer& server)
      : name(std::move(module_name)), limits_(std::make_unique<LuaPluginLimits>()) {
    limits_->server = &server;
    limits_->clock = &server.clock;
    state = lua_newstate(lua_plugin_alloc, limits_.get());
    if (state == nullptr) throw LuaPluginLoadError("cannot create a Lua state for " + name);
    limits_->main = state;
    lua_plugin_set_mark(state, nullptr);  // Lua leaves the space as the allocator gave it
    limits_->module = this;
    lua_atpanic(state, lua_plugin_panic);
    lua_setwarnf(state, lua_plugin_warning, limits_.get());
    // Coroutines copy the hook of the thread that makes them.
    lua_plugin_arm_hook(state);
    start_lua_budget_alarm(lua_plugin_budget_alarm);
  }
  ~LuaPluginModule() {
    // Lua's finalizers run here with its hooks off: ours, which run no
    // plugin code now (see lua_finalizer_queue.h), and the io library's, which close
    // files and wait for io.popen commands. The close is watched as a call
    // of its own, which the stop watchdog ends when it never returns. The
    // server may be going too, so no clock is asked: any hook that does run
    // ends at its first look.
    mark_plugin_call_begin(label(), "the close of its Lua state");
    limits_->closing = true;
    limits_->depth += 1;
    lua_close(state);
    mark_plugin_call_end();
  }
  LuaPluginModule(const LuaPluginModule&) = delete;
  LuaPluginModule& operator=(const LuaPluginModule&) = delete;

  std::string name;
  lua_State* state = nullptr;
  // The plugins made from this state, by name.
  std::vector<std::string> plugins;

  // The plugins' names, or the module's before there are any.
  std::string label() const {
    if (plugins.empty()) return name;
    std::string joined = plugins.front();
    for (std::size_t i = 1; i < plugins.size(); ++i) joined += ", " + plugins[i];
    return joined;
  }

 private:
  // Declared before nothing that outlives it: the allocator uses it until lua_close returns.
  std::unique_ptr<LuaPluginLimits> limits_;
};

namespace {

// Lua's warnings of a state (errors in its finalizers, which Lua otherwise
// drops), gathered piece by piece: the first one is logged, the others not.
// Runs where the error happened, inside a collection step perhaps: it
// touches no Lua state.
void lua_plugin_warning(void* data, const char* piece, int continued) noexcept {
  auto& limits = *static_cast<LuaPluginLimits*>(data);
  try {
    if (!limits.warned && limits.warning.size() < LUA_PLUGIN_WARNING_BYTES) {
      limits.warning += std::string_view(piece).substr(0, LUA_PLUGIN_WARNING_BYTES - limits.warning.size());
    }
    if (continued != 0) return;
    if (!limits.warned && !limits.warning.empty()) {
      limits.warned = true;
      lua_plugin_log().warning("Plugin {} warns: {} (its later warnings are not logged)",
                               limits.module != nullptr ? limits.module->label() : std::string(),
                               limits.warning);
    }
  } catch (...) {
    // A warning that cannot be logged is dropped.
  }
  limits.warning.clear();
}

// ------------------------------------------------------------------ running a call

struct LuaRun {
  int nargs = 0;
  int nresults = 0;
  bool traceback = false;
  LuaCallEnd end = LuaCallEnd::ok;
};

// A new spare coroutine in place of one that failed. The old one is let go
// first, which allocates nothing (its slot in the registry is only emptied):
// when the new one is refused, the collection Lua makes before it gives up
// frees whatever the old one held, a stopped call's locals among them.
// Refused all the same, it leaves the slot empty for the next call to fill
// (lua_plugin_resume).
void lua_plugin_renew_spare(lua_State* L, LuaPluginLimits& limits) {
  limits.spare = nullptr;
  lua_pushnil(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_SPARE_KEY);
  limits.spare = lua_newthread(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_SPARE_KEY);
}

// Pushes the text of the error object on top of `thread`, converting on L
// alone (where an error is caught).
void lua_plugin_push_error_text(lua_State* L, lua_State* thread) {
  switch (lua_type(thread, -1)) {
    case LUA_TSTRING: {
      std::size_t length = 0;
      const char* text = lua_tolstring(thread, -1, &length);
      lua_pushlstring(L, text, length);
      return;
    }
    case LUA_TNUMBER:
      if (lua_isinteger(thread, -1)) {
        lua_pushinteger(L, lua_tointeger(thread, -1));
      } else {
        lua_pushnumber(L, lua_tonumber(thread, -1));
      }
      lua_tostring(L, -1);
      return;
    default:
      lua_pushfstring(L, "(error object is a %s value)", luaL_typename(thread, -1));
  }
}

// Inside a host step. The function below `run.nargs` arguments on top of the
// stack runs as a coroutine of its own under the state's limits. They are
// replaced by the text of a plain error (nil otherwise) and `run.nresults`
// results (nils after a failure); `run.end` tells how the call ended.
void lua_plugin_resume(lua_State* L, LuaRun& run) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  luaL_checkstack(L, run.nresults + 4, "too many results");
  // The spare coroutine when it is free; a call from inside a call makes a
  // new one, anchored on the stack below the function. A spare in use stays
  // in its slot, which anchors it; an empty slot means its renewal was
  // refused, and this call makes it.
  if (limits.spare == nullptr) {
    const bool lost = lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_SPARE_KEY) == LUA_TNIL;
    lua_pop(L, 1);
    if (lost) lua_plugin_renew_spare(L, limits);
  }
  lua_State* thread = limits.spare;
  const bool spare = thread != nullptr;
  if (!spare) {
    thread = lua_newthread(L);
    lua_insert(L, -(run.nargs + 2));
  }
  if (!lua_checkstack(thread, run.nargs + 1)) luaL_error(L, "too many arguments");
  limits.spare = nullptr;
  // Armed at every call: nothing an earlier call did to the hook lasts.
  lua_plugin_arm_hook(thread);
  lua_xmove(L, thread, run.nargs + 1);
  lua_State* const outer_thread = std::exchange(limits.call_thread, thread);
  int produced = 0;
  bool refused = false;
  const int status = lua_plugin_run_counted(limits, refused, [&] {
    return lua_plugin_run_on(thread, [&] { return lua_resume(thread, L, run.nargs, &produced); });
  });
  limits.call_thread = outer_thread;
  // A call that ran past its budget, or caught a memory error, counts as
  // such even when it then returned.
  if (status == LUA_OK && limits.stop != LuaStop::time && limits.stop != LuaStop::memory) {
    lua_settop(thread, std::min(produced, run.nresults));
    for (int missing = produced; missing < run.nresults; ++missing) lua_pushnil(thread);
    lua_pushnil(L);
    lua_xmove(thread, L, run.nresults);
    if (!spare) {
      lua_remove(L, -(run.nresults + 2));
    } else if (limits.stop == LuaStop::none) {
      limits.spare = thread;
    } else {
      lua_plugin_renew_spare(L, limits);
    }
    return;
  }
  run.end = lua_plugin_stop_end(limits);
  if (run.end == LuaCallEnd::ok) {
    // A plain error leaves its text on the stack.
    if (status == LUA_YIELD) {
      run.end = LuaCallEnd::error;
      lua_pushliteral(L, "attempt to yield from outside a coroutine");
    } else if (status == LUA_ERRMEM || refused) {
      run.end = LuaCallEnd::memory;
    } else {
      run.end = LuaCallEnd::error;
      lua_plugin_push_error_text(L, thread);
      if (run.traceback && push_lua_traceback_protected(L, thread, lua_tostring(L, -1), 0)) lua_remove(L, -2);
    }
    // Close what the failed call left open: its __close handlers are plugin
    // code and run under the call's limits, which may still end the call.
    // A stopped call's are never run: the stop may have been raised from the
    // hook, which leaves hooks off on the coroutine.
    bool refused_closing = false;
    lua_plugin_run_counted(limits, refused_closing, [&] {
      return lua_plugin_run_on(thread, [&] { return lua_closethread(thread, L); });
    });
    const LuaCallEnd closing = lua_plugin_limit_end(limits, refused_closing);
    if (closing != LuaCallEnd::ok) {
      if (run.end == LuaCallEnd::error) lua_pop(L, 1);
      run.end = closing;
    }
  }
  if (run.end != LuaCallEnd::error) lua_pushnil(L);
  if (spare) {
    lua_plugin_renew_spare(L, limits);
  } else {
    lua_remove(L, -2);
  }
  for (int missing = 0; missing < run.nresults; ++missing) lua_pushnil(L);
}

// The end of a host step that ran plugin code as `run`: the finalizers
// waiting run, unless the call already ran out of its limits.
void lua_plugin_finish_call(lua_State* L, LuaRun& run) {
  if (lua_plugin_limits(L).pending_finalizers == 0) return;
  if (run.end != LuaCallEnd::ok && run.end != LuaCallEnd::error) return;
  const LuaCallEnd finalized = lua_plugin_run_finalizers(L);
  if (finalized != LuaCallEnd::ok) run.end = finalized;
}

// ------------------------------------------------------------------ values handed to Lua

void lua_plugin_set_field(lua_State* L, const char* key, long long value) {
  lua_pushinteger(L, static_cast<lua_Integer>(value));
  lua_setfield(L, -2, key);
}

void lua_plugin_set_field(lua_State* L, const char* key, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void lua_plugin_set_flag(lua_State* L, const char* key, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  lua_setfield(L, -2, key);
}

// A snapshot of the player: changing it changes nothing on the server.
void lua_plugin_push_player(lua_State* L, const Player* player) {
  if (player == nullptr) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, 0, 9);
  lua_plugin_set_field(L, "id", player->id);
  lua_plugin_set_field(L, "name", std::string_view(player->name));
  lua_plugin_set_field(L, "team", player->team);
  lua_plugin_set_flag(L, "admin", player->admin);
  lua_plugin_set_flag(L, "alive", player->alive);
  lua_plugin_set_flag(L, "bot", player->is_bot);
  lua_plugin_set_field(L, "kills", player->kills);
  lua_plugin_set_field(L, "deaths", player->deaths);
  lua_plugin_set_field(L, "score", player->score);
}

void lua_plugin_push_arg(lua_State* L, const ModeEventArg& arg) {
  std::visit(
      [L](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          lua_pushnil(L);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Player>>) {
          lua_plugin_push_player(L, value.get());
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          lua_pushinteger(L, static_cast<lua_Integer>(value));
        } else if constexpr (std::is_same_v<T, double>) {
          lua_pushnumber(L, value);
        } else if constexpr (std::is_same_v<T, bool>) {
          lua_pushboolean(L, value ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          lua_pushlstring(L, value.data(), value.size());
        } else {
          lua_createtable(L, static_cast<int>(std::min<std::size_t>(value.size(), 1 << 20)), 0);
          lua_Integer index = 0;
          for (const Cell& cell : value) {
            lua_createtable(L, 3, 0);
            const int axes[3] = {cell.x, cell.y, cell.z};
            for (int axis = 0; axis < 3; ++axis) {
              lua_pushinteger(L, axes[axis]);
              lua_rawseti(L, -2, axis + 1);
            }
            lua_rawseti(L, -2, ++index);
          }
        }
      },
      arg);
}

// ------------------------------------------------------------------ the host API

// A host call's bad argument; reported to the plugin as a Lua error.
class LuaHostArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TumbleforgeServer& lua_host_server(lua_State* L) {
  return *lua_plugin_limits(L).server;
}

// Every host call runs its body as a protected call of its own, under the
// state's memory limit like everything else in the state: a push that the
// limit refuses raises there. A body throws C++ errors for what it refuses
// and holds no object with a destructor across a Lua call that may raise:
// it reads texts as views of the Lua strings on its stack, cut before
// anything is copied. A body's pushes may run a collection step, which runs
// no plugin code (a plugin's finalizers wait for the end of its call); no
// body keeps an iterator into the server across a push all the same.
//
// What the protected call runs: takes the slot for the text of a C++ error
// at its first statement, as a host step takes its data, so that plugin
// code that reaches this function finds nothing to work on.
template <int (*Body)(lua_State*)>
int lua_host_body(lua_State* L) {
  std::string* const failure = std::exchange(lua_plugin_limits(L).host_failure, nullptr);
  if (failure == nullptr) return luaL_error(L, "a step of the plugin host, not callable from a plugin");
  int results = -1;
  try {
    results = Body(L);
  } catch (const std::exception& error) {
    *failure = error.what();
  } catch (...) {
    *failure = "host call failed";
  }
  if (results >= 0) return results;
  lua_pushlstring(L, failure->data(), failure->size());
  return lua_error(L);
}

template <int (*Body)(lua_State*)>
int lua_host_guard(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  // The state closes when its plugins go, perhaps with the server itself.
  if (limits.closing) return luaL_error(L, "the server is out of reach while the plugin's state closes");
  int status = LUA_OK;
  {
    std::string failure;
    const int nargs = lua_gettop(L);
    lua_pushcfunction(L, lua_host_body<Body>);
    lua_insert(L, 1);
    // Given back as found, as a host step's data (lua_plugin_host_step).
    std::string* const outer = std::exchange(limits.host_failure, &failure);
    status = lua_pcall(L, nargs, LUA_MULTRET, 0);
    limits.host_failure = outer;
  }
  // The error object waits on the stack; nothing with a destructor is left.
  if (status != LUA_OK) {
    lua_plugin_note_failure(L, status);
    return lua_error(L);
  }
  return lua_gettop(L);
}

// The text at `index` (a string, or a number as its text) as a view of the
// Lua string on the stack.
std::string_view lua_host_text_arg(lua_State* L, int index, const char* what) {
  std::size_t length = 0;
  const char* text = lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER
                         ? lua_tolstring(L, index, &length)
                         : nullptr;
  if (text == nullptr) throw LuaHostArgumentError(std::string(what) + " must be a string");
  return {text, length};
}

// A line a plugin hands to players, or a reason: cut to its characters.
std::string_view lua_host_line(lua_State* L, int index) {
  return cut_code_points(lua_host_text_arg(L, index, "the text"), LUA_PLUGIN_TEXT_CHARACTERS);
}

// A player named by id (integer) or by the beginning of its name.
Player* lua_host_find_player(lua_State* L, int index) {
  TumbleforgeServer& server = lua_host_server(L);
  if (lua_type(L, index) == LUA_TNUMBER) {
    int is_integer = 0;
    const lua_Integer id = lua_tointegerx(L, index, &is_integer);
    if (is_integer == 0) return nullptr;
    auto found = server.players.find(static_cast<int>(id));
    return found != server.players.end() && id >= 0 && id <= 255 ? found->second.get() : nullptr;
  }
  if (lua_type(L, index) == LUA_TSTRING) {
    // Longer than any name: the beginning of none.
    const std::string_view name = lua_host_text_arg(L, index, "name");
    return name.size() <= LUA_PLUGIN_TEXT_CHARACTERS ? server.get_player_by_name(name) : nullptr;
  }
  throw LuaHostArgumentError("a player is named by its id or name");
}

Player& lua_host_require_player(lua_State* L, int index) {
  Player* player = lua_host_find_player(L, index);
  if (player == nullptr) throw LuaHostArgumentError("no such player");
  return *player;
}

int lua_host_players(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  lua_createtable(L, static_cast<int>(server.players.size()), 0);
  lua_Integer index = 0;
  for (const auto& [id, player] : server.players) {
    lua_plugin_push_player(L, player.get());
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

int lua_host_get_player(lua_State* L) {
  lua_plugin_push_player(L, lua_host_find_player(L, 1));
  return 1;
}

int lua_host_teams(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  lua_createtable(L, static_cast<int>(server.teams.size()), 0);
  lua_Integer index = 0;
  for (const auto& [id, team] : server.teams) {
    lua_createtable(L, 0, 4);
    lua_plugin_set_field(L, "id", team->id);
    lua_plugin_set_field(L, "name", std::string_view(team->name));
    lua_plugin_set_field(L, "score", team->score);
    long long members = 0;
    for (const auto& [player_id, player] : server.players) members += player->team == team->id ? 1 : 0;
    lua_plugin_set_field(L, "players", members);
    lua_rawseti(L, -2, ++index);
  }
  return 1;
}

// server.send_message(player, text): a system chat line to one player.
int lua_host_send_message(lua_State* L) {
  Player& player = lua_host_require_player(L, 1);
  const std::string_view line = lua_host_line(L, 2);
  send_message(lua_host_server(L), player, line);
  return 0;
}

// server.broadcast(text): a system chat line to everyone in game.
int lua_host_broadcast(lua_State* L) {
  const std::string_view line = lua_host_line(L, 1);
  lua_host_server(L).broadcast_message(line, CHAT_SYSTEM);
  return 0;
}

// A longer text cannot make an overlay line: no variable that
// resolve_freeform_variables replaces has a value shorter than a quarter of
// its name, so the text would keep more than MAX_ANNOUNCEMENT_LENGTH
// characters. It is refused before it is copied.
constexpr std::size_t LUA_HOST_OVERLAY_SOURCE_CHARACTERS = 4 * MAX_ANNOUNCEMENT_LENGTH;

// server.announce(text): the top-of-screen overlay; false when the text was refused.
int lua_host_announce(lua_State* L) {
  const std::string_view text = lua_host_text_arg(L, 1, "the text");
  bool shown = cut_code_points(text, LUA_HOST_OVERLAY_SOURCE_CHARACTERS).size() == text.size();
  if (shown) {
    try {
      lua_host_server(L).broadcast_message(text);
    } catch (const std::invalid_argument&) {
      shown = false;
    }
  }
  lua_pushboolean(L, shown ? 1 : 0);
  return 1;
}

// server.kick(player, reason)
int lua_host_kick(lua_State* L) {
  Player& player = lua_host_require_player(L, 1);
  const std::string_view reason =
      lua_isnoneornil(L, 2) ? std::string_view("Kicked by plugin") : lua_host_line(L, 2);
  lua_plugin_log().info("Plugin kicked {}: {}", log_text(player.name), log_text(reason));
  player.disconnect(ERROR_KICKED);
  return 0;
}

// server.ban(player, seconds, reason): 0 or nil seconds bans for good.
int lua_host_ban(lua_State* L) {
  TumbleforgeServer& server = lua_host_server(L);
  Player& player = lua_host_require_player(L, 1);
  double seconds = 0.0;
  if (!lua_isnoneornil(L, 2)) {
    if (lua_type(L, 2) != LUA_TNUMBER)
      throw LuaHostArgumentError("the ban length must be a number of seconds");
    seconds = std::max(0.0, static_cast<double>(lua_tonumber(L, 2)));
  }
  const std::string_view reason =
      lua_isnoneornil(L, 3) ? std::string_view("Banned by plugin") : lua_host_line(L, 3);
  bool stored = false;
  {
    const std::string key =
        player.connection != nullptr ? address_host(&player.connection->link(), &server) : "";
    // Loopback carries the host's own client and every relayed player.
    const bool bannable =
        !key.empty() && key != UNKNOWN_CLIENT_KEY && !is_loopback_host(key) && server.ban_manager;
    const BanAddResult added = bannable
                                   ? server.ban_manager->add(key, player.name, std::string(reason), seconds)
                                   : BanAddResult{false, "no address to ban"};
    stored = added.added;
    lua_plugin_log().info("Plugin banned {}: {}{}", log_text(player.name), log_text(reason),
                          stored ? "" : " (no ban stored: " + added.refusal + "; disconnected only)");
  }
  player.disconnect(seconds > 0.0 ? ERROR_TEMP_BANNED : ERROR_BANNED);
  lua_pushboolean(L, stored ? 1 : 0);
  return 1;
}

// server.log(level, text) with level "debug", "info", "warning" or "error".
int lua_host_log(lua_State* L) {
  const std::string_view level = lua_host_text_arg(L, 1, "the level");
  const std::string_view text = lua_host_text_arg(L, 2, "the text");
  const std::optional<LogLevel> parsed = parse_log_level(level);
  if (!parsed || *parsed == LogLevel::critical)
    throw LuaHostArgumentError("unknown log level: " + log_text(level));
  lua_plugin_log().log(*parsed, log_text(text));
  return 0;
}

// No configuration key is longer.
constexpr std::size_t LUA_HOST_CONFIG_KEY_BYTES = 256;

// server.config("section.key"): the configured value, or nil for an unknown
// key and for secrets.
int lua_host_config(lua_State* L) {
  const std::string_view dotted = lua_host_text_arg(L, 1, "the key");
  const std::size_t dot = dotted.find('.');
  if (dot == std::string_view::npos) throw LuaHostArgumentError("config keys are named section.key");
  if (dotted.size() > LUA_HOST_CONFIG_KEY_BYTES) {
    lua_pushnil(L);
    return 1;
  }
  const std::string_view section = dotted.substr(0, dot);
  const std::string_view key = dotted.substr(dot + 1);
  ServerConfig& config = lua_host_server(L).config;
  for (const ConfigKey& entry : config_keys()) {
    if (entry.section != section || entry.key != key) continue;
    if (entry.secret || entry.retired) break;
    std::visit(
        [&](auto bind) {
          using B = decltype(bind);
          if constexpr (std::is_same_v<B, std::monostate>) {
            lua_pushnil(L);
          } else {
            const auto& value = bind(config);
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, bool>) {
              lua_pushboolean(L, value ? 1 : 0);
            } else if constexpr (std::is_same_v<V, double>) {
              lua_pushnumber(L, value);
            } else if constexpr (std::is_integral_v<V>) {
              lua_pushinteger(L, static_cast<lua_Integer>(value));
            } else if constexpr (std::is_same_v<V, std::string>) {
              lua_pushlstring(L, value.data(), value.size());
            } else {
              lua_createtable(L, static_cast<int>(value.size()), 0);
              lua_Integer index = 0;
              for (const auto& item : value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
                  lua_pushlstring(L, item.data(), item.size());
                } else {
                  lua_pushinteger(L, static_cast<lua_Integer>(item));
                }
                lua_rawseti(L, -2, ++index);
              }
            }
          }
        },
        entry.field);
    return 1;
  }
  lua_pushnil(L);
  return 1;
}

constexpr luaL_Reg LUA_HOST_FUNCTIONS[] = {
    {"players", lua_host_guard<lua_host_players>},
    {"get_player", lua_host_guard<lua_host_get_player>},
    {"teams", lua_host_guard<lua_host_teams>},
    {"send_message", lua_host_guard<lua_host_send_message>},
    {"broadcast", lua_host_guard<lua_host_broadcast>},
    {"announce", lua_host_guard<lua_host_announce>},
    {"kick", lua_host_guard<lua_host_kick>},
    {"ban", lua_host_guard<lua_host_ban>},
    {"log", lua_host_guard<lua_host_log>},
    {"config", lua_host_guard<lua_host_config>},
    {nullptr, nullptr},
};

// A new state's libraries: the standard ones as plugins get them (our
// bounded pattern functions among them), the host API as `server` and the
// defaults every class falls back to as `BasePlugin`; and what the host
// keeps in the registry.
int lua_plugin_setup_step(lua_State* L, LuaPluginLimits& limits) {
  for (void* weak_keys : {static_cast<void*>(&LUA_CUT_THREADS_KEY), static_cast<void*>(&LUA_FINALIZED_KEY)}) {
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawsetp(L, LUA_REGISTRYINDEX, weak_keys);
  }
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, lua_plugin_queue_finalizer);
  lua_setfield(L, -2, "__gc");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_SENTINEL_KEY);
  // Two array slots, so that the queue's finalizer never allocates.
  lua_createtable(L, 2, 0);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_PENDING_KEY);
  lua_plugin_renew_spare(L, limits);

  luaL_openlibs(L);
  install_bounded_lua_patterns(L, lua_plugin_work_check);
  install_bounded_lua_output(L);
  lua_plugin_use_console_streams(L);
  install_lua_module_search(L);
  install_lua_traceback(L);
  lua_plugin_change_libraries(L);

  lua_createtable(L, 0, static_cast<int>(std::size(LUA_HOST_FUNCTIONS)));
  luaL_setfuncs(L, LUA_HOST_FUNCTIONS, 0);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &LUA_HOST_API_KEY);
  lua_setglobal(L, LUA_HOST_GLOBAL);

  lua_createtable(L, 0, 4);
  lua_plugin_set_field(L, "name", "Base Plugin");
  lua_plugin_set_field(L, "version", "1.0.0");
  lua_plugin_set_field(L, "author", "Unknown");
  lua_plugin_set_field(L, "description", "");
  lua_setglobal(L, LUA_BASE_PLUGIN_GLOBAL);
  freeze_lua_library_names(L);
  return 0;
}

// ------------------------------------------------------------------ lookups

constexpr int LUA_PLUGIN_INDEX_DEPTH = 16;

// Calls the __index function below a table and a key on top of the stack,
// as plugin code under the call's limits, and leaves what it answered (nil
// when it failed). Answers whether it ran out of them.
LuaCallEnd lua_plugin_call_index(lua_State* L) {
  LuaPluginLimits& limits = lua_plugin_limits(L);
  bool refused = false;
  const int status = lua_plugin_run_counted(limits, refused, [L] { return lua_pcall(L, 2, 1, 0); });
  if (status != LUA_OK) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return lua_plugin_limit_end(limits, refused || status == LUA_ERRMEM);
}

// Inside a host step. Pushes table[key] as Lua's indexing sees it (through
// __index tables and functions) and answers its type. Chains of tables are
// walked raw. An __index function runs as plugin code: its error reads as
// nil; when it runs out of the call's limits, `end` tells which.
int lua_plugin_lookup(lua_State* L, int table, std::string_view key, LuaCallEnd& end) {
  table = lua_absindex(L, table);
  luaL_checkstack(L, 6, "too deep a lookup");
  lua_pushlstring(L, key.data(), key.size());
  const int key_index = lua_gettop(L);
  lua_pushvalue(L, table);
  for (int depth = 0;; ++depth) {
    // key, current table
    if (depth == LUA_PLUGIN_INDEX_DEPTH) {
      lua_pushnil(L);
      break;
    }
    lua_pushvalue(L, key_index);
    if (lua_rawget(L, -2) != LUA_TNIL || !lua_getmetatable(L, -2)) break;
    // key, current, nil, metatable
    lua_pushliteral(L, "__index");
    const int index_type = lua_rawget(L, -2);
    if (index_type == LUA_TTABLE) {
      lua_replace(L, -4);
      lua_pop(L, 2);
      continue;
    }
    if (index_type != LUA_TFUNCTION) {
      lua_pop(L, 2);
      break;
    }
    lua_replace(L, -3);
    lua_pop(L, 1);
    lua_insert(L, -2);  // key, function, current
    lua_pushvalue(L, key_index);
    const LuaCallEnd ran = lua_plugin_call_index(L);
    if (ran != LuaCallEnd::ok) end = ran;
    break;
  }
  // key, ..., the value
  lua_replace(L, key_index);
  lua_settop(L, key_index);
  return lua_type(L, -1);
}

// Leaves the value on top as text when it is a string or a number, else
// replaces it with `fallback` (or nil).
void lua_plugin_as_text(lua_State* L, const char* fallback) {
  if (lua_type(L, -1) == LUA_TNUMBER) {
    lua_tostring(L, -1);
  } else if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    if (fallback != nullptr) {
      lua_pushstring(L, fallback);
    } else {
      lua_pushnil(L);
    }
  }
}

// ------------------------------------------------------------------ plugin instances

constexpr const char* LUA_PLUGIN_TEXT_FIELDS[] = {"name", "version", "author", "description"};

struct LuaInstanceSetup {
  int class_ref = LUA_NOREF;
  int instance_ref = LUA_NOREF;
  LuaCallEnd end = LuaCallEnd::ok;
};

// instance = setmetatable({server = <the host API>}, {__index = class});
// answers the instance's text fields (nil where it has none).
int lua_plugin_instance_step(lua_State* L, LuaInstanceSetup& setup) {
  lua_createtable(L, 0, 1);
  lua_pushstring(L, LUA_HOST_GLOBAL);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &LUA_HOST_API_KEY);
  lua_rawset(L, -3);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "__index");
  lua_rawgeti(L, LUA_REGISTRYINDEX, setup.class_ref);
  lua_rawset(L, -3);
  lua_setmetatable(L, -2);
  const int instance = lua_gettop(L);
  lua_pushvalue(L, instance);
  setup.instance_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  for (const char* field : LUA_PLUGIN_TEXT_FIELDS) {
    lua_plugin_lookup(L, instance, field, setup.end);
    lua_plugin_as_text(L, nullptr);
  }
  return static_cast<int>(std::size(LUA_PLUGIN_TEXT_FIELDS));
}

// The event's hook of an instance, looked up and, when asked, called.
struct LuaHookCall {
  int instance_ref = LUA_NOREF;
  std::string_view event;
  const std::vector<ModeEventArg>* args = nullptr;  // none: look it up only
  LuaRun run;
  bool found = false;
};

// Answers the text of a plain error (nil otherwise).
int lua_plugin_hook_step(lua_State* L, LuaHookCall& hook) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, hook.instance_ref);
  hook.found = lua_plugin_lookup(L, -1, hook.event, hook.run.end) == LUA_TFUNCTION;
  if (!hook.found || hook.args == nullptr || hook.run.end != LuaCallEnd::ok) {
    lua_pushnil(L);
    // A lookup alone leaves the finalizers to the call that follows it.
    if (hook.args != nullptr) lua_plugin_finish_call(L, hook.run);
    return 1;
  }
  lua_insert(L, -2);  // the hook, self
  luaL_checkstack(L, static_cast<int>(hook.args->size()) + 8, "too many hook arguments");
  for (const ModeEventArg& arg : *hook.args) lua_plugin_push_arg(L, arg);
  hook.run.nargs = static_cast<int>(hook.args->size()) + 1;
  hook.run.nresults = 0;
  lua_plugin_resume(L, hook.run);
  lua_plugin_finish_call(L, hook.run);
  return 1;
}

int lua_plugin_unref_step(lua_State* L, int& ref) {
  luaL_unref(L, LUA_REGISTRYINDEX, ref);
  return 0;
}

void lua_plugin_unref(lua_State* L, int ref) noexcept {
  if (ref == LUA_NOREF) return;
  lua_plugin_host_step<lua_plugin_unref_step>(L, ref, 0, 0);
}

class LuaPlugin final : public BasePlugin {
 public:
  LuaPlugin(TumbleforgeServer& server, std::shared_ptr<LuaPluginModule> module, int class_ref)
      : BasePlugin(server), module_(std::move(module)) {
    lua_State* L = module_->state;
    const LuaPluginLimits& limits = lua_plugin_limits(L);
    LuaPluginEntry running(L, module_->name, "class setup");
    if (running.stopped_before_start()) lua_plugin_throw_for(LuaCallEnd::stop_requested, {}, limits);
    const int top = lua_gettop(L);
    LuaInstanceSetup setup{class_ref};
    const LuaStepEnd step = lua_plugin_host_step<lua_plugin_instance_step>(
        L, setup, 0, static_cast<int>(std::size(LUA_PLUGIN_TEXT_FIELDS)));
    instance_ref_ = setup.instance_ref;
    if (step.status != LUA_OK) {
      lua_plugin_unref(L, instance_ref_);
      lua_plugin_throw_for(running.timed(lua_plugin_failed_step_end(step.status)), step.error, limits);
    }
    std::string* fields[] = {&name, &version, &author, &description};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (lua_type(L, top + 1 + static_cast<int>(i)) == LUA_TSTRING)
        *fields[i] = lua_plugin_text_at(L, top + 1 + static_cast<int>(i));
    }
    lua_settop(L, top);
    const LuaCallEnd end = running.timed(setup.end);
    if (end != LuaCallEnd::ok) {
      lua_plugin_unref(L, instance_ref_);
      lua_plugin_throw_for(end, {}, limits);
    }
    module_->plugins.push_back(name);
  }

  ~LuaPlugin() override { lua_plugin_unref(module_->state, instance_ref_); }

  void on_load() override { run_hook("on_load", {}, true); }
  void on_unload() override { run_hook("on_unload", {}, true); }
  void on_enable() override { run_hook("on_enable", {}, true); }
  void on_disable() override { run_hook("on_disable", {}, true); }

  // A lookup that runs out of the call's limits throws as the hook's call would.
  bool has_hook(std::string_view event) const override { return hook_step(event, nullptr, false); }

  void call_hook(std::string_view event, const std::vector<ModeEventArg>& args) override {
    run_hook(event, args, false);
  }

 private:
  void run_hook(std::string_view event, const std::vector<ModeEventArg>& args, bool traceback) {
    hook_step(event, &args, traceback);
  }

  // Looks up the hook of `event` and, given arguments, calls
  // instance:event(args...) when it is a function. A call stopped by the
  // plugin's limits, or that returned past its budget, throws
  // PluginOverrun. Answers whether there is a hook.
  bool hook_step(std::string_view event, const std::vector<ModeEventArg>* args, bool traceback) const {
    lua_State* L = module_->state;
    const LuaPluginLimits& limits = lua_plugin_limits(L);
    LuaPluginEntry running(L, name, event);
    if (running.stopped_before_start()) lua_plugin_throw_for(LuaCallEnd::stop_requested, {}, limits);
    const int top = lua_gettop(L);
    LuaHookCall hook;
    hook.instance_ref = instance_ref_;
    hook.event = event;
    hook.args = args;
    hook.run.traceback = traceback;
    const LuaStepEnd step = lua_plugin_host_step<lua_plugin_hook_step>(L, hook, 0, 1);
    if (step.status != LUA_OK)
      lua_plugin_throw_for(running.timed(lua_plugin_failed_step_end(step.status)), step.error, limits);
    const std::string error = lua_plugin_text_at(L, -1);
    lua_settop(L, top);
    lua_plugin_throw_for(running.timed(hook.run.end), error, limits);
    return hook.found;
  }

  std::shared_ptr<LuaPluginModule> module_;
  int instance_ref_ = LUA_NOREF;
};

// ------------------------------------------------------------------ classes of a module

// Whether a step of ours that looked something up has to end: the lookup
// ran out of the call's limits, or an __index function no hook looks into
// (a C function) ran until the call had to end. `end` tells why.
bool lua_plugin_lookups_end(lua_State* L, LuaCallEnd& end) {
  if (end != LuaCallEnd::ok) return true;
  LuaPluginLimits& limits = lua_plugin_limits(L);
  if (!lua_work_alarm_raised() || !lua_plugin_call_must_end(limits)) return false;
  end = lua_plugin_stop_end(limits);
  return true;
}

// The table the top-level code returned is the one argument. Answers a
// list of its classes as (key, reference, name) triples; a class under a
// key that is not a string is known by its name. `end` tells whether a
// lookup of a name ran out of the call's limits; no lookup follows one
// that did.
int lua_plugin_classes_step(lua_State* L, LuaCallEnd& end) {
  // Gathered first: the lookups below run plugin code, which could change
  // the table under a traversal.
  lua_newtable(L);  // 2: key, class, key, class, ...
  int gathered = 0;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    if (lua_type(L, -1) != LUA_TTABLE) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, -2);
    lua_rawseti(L, 2, ++gathered);
    lua_rawseti(L, 2, ++gathered);
  }
  lua_createtable(L, gathered / 2 * 3, 0);  // 3: the triples
  int made = 0;
  for (int i = 1; i < gathered; i += 2) {
    lua_rawgeti(L, 2, i + 1);
    const int plugin_class = lua_gettop(L);
    lua_plugin_lookup(L, plugin_class, "name", end);
    lua_plugin_as_text(L, "Base Plugin");
    const int name = lua_gettop(L);
    if (lua_rawgeti(L, 2, i) == LUA_TSTRING) {
      lua_rawseti(L, 3, ++made);
    } else {
      lua_pop(L, 1);
      lua_pushvalue(L, name);
      lua_rawseti(L, 3, ++made);
    }
    lua_pushvalue(L, plugin_class);
    lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
    lua_rawseti(L, 3, ++made);
    lua_rawseti(L, 3, ++made);  // the name
    lua_pop(L, 1);
    if (lua_plugin_lookups_end(L, end)) break;
  }
  return 1;
}

struct LuaClassEntry {
  std::string key;
  int ref = LUA_NOREF;
  std::string name;
};

// The classes of the table on top of the stack, which it pops.
std::vector<PluginClass> lua_plugin_classes(const std::shared_ptr<LuaPluginModule>& module,
                                            std::string_view file_stem) {
  lua_State* L = module->state;
  const LuaPluginLimits& limits = lua_plugin_limits(L);
  LuaPluginEntry running(L, module->name, "class setup");
  if (running.stopped_before_start())
    throw LuaPluginLoadError(lua_plugin_end_text(LuaCallEnd::stop_requested, limits));
  const int table = lua_gettop(L);
  if (lua_type(L, table) != LUA_TTABLE)
    throw LuaPluginLoadError(module->name + " must return a table of plugin classes, not a " +
                             luaL_typename(L, table) + " value");
  LuaCallEnd end = LuaCallEnd::ok;
  const LuaStepEnd step = lua_plugin_host_step<lua_plugin_classes_step>(L, end, 1, 1);
  if (step.status != LUA_OK) {
    const LuaCallEnd failed = running.timed(lua_plugin_failed_step_end(step.status));
    throw LuaPluginLoadError(failed == LuaCallEnd::error ? step.error : lua_plugin_end_text(failed, limits));
  }
  std::vector<LuaClassEntry> entries;
  const lua_Integer count = static_cast<lua_Integer>(lua_rawlen(L, -1));
  for (lua_Integer i = 1; i + 2 <= count; i += 3) {
    LuaClassEntry entry;
    lua_rawgeti(L, -1, i);
    entry.key = lua_plugin_text_at(L, -1);
    lua_rawgeti(L, -2, i + 1);
    entry.ref = static_cast<int>(lua_tointeger(L, -1));
    lua_rawgeti(L, -3, i + 2);
    entry.name = lua_plugin_text_at(L, -1);
    lua_pop(L, 3);
    entries.push_back(std::move(entry));
  }
  lua_settop(L, table - 1);
  end = running.timed(end);
  if (end != LuaCallEnd::ok) {
    for (const LuaClassEntry& entry : entries) lua_plugin_unref(L, entry.ref);
    throw LuaPluginLoadError(lua_plugin_end_text(end, limits));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LuaClassEntry& a, const LuaClassEntry& b) { return a.key < b.key; });

  std::vector<PluginClass> classes;
  for (LuaClassEntry& entry : entries) {
    const int ref = entry.ref;
    classes.push_back(PluginClass{entry.key, std::move(entry.name), std::string(file_stem),
                                  [module, ref](TumbleforgeServer& owner) -> std::shared_ptr<BasePlugin> {
                                    return std::make_shared<LuaPlugin>(owner, module, ref);
                                  }});
  }
  return classes;
}

// The top-level code of a file, loaded as text and run as a plugin call.
struct LuaChunk {
  std::string_view source;
  const char* chunk_name = nullptr;
  LuaRun run;
};

// Answers the text of a failure (nil on success) and what the code returned.
int lua_plugin_chunk_step(lua_State* L, LuaChunk& chunk) {
  // Text only: Lua's loader does not check precompiled chunks. The parse is
  // plugin work: the call's budget may end it.
  const int loaded = load_lua_text(L, chunk.source, chunk.chunk_name, LUA_TEXT_ONLY);
  if (loaded != LUA_OK) {
    const LuaCallEnd stopped = lua_plugin_stop_end(lua_plugin_limits(L));
    chunk.run.end = stopped != LuaCallEnd::ok ? stopped
                    : loaded == LUA_ERRMEM    ? LuaCallEnd::memory
                                              : LuaCallEnd::error;
    if (chunk.run.end != LuaCallEnd::error) {
      lua_pop(L, 1);
      lua_pushnil(L);
    }
    lua_pushnil(L);
    return 2;
  }
  chunk.run.nresults = 1;
  chunk.run.traceback = true;
  lua_plugin_resume(L, chunk.run);
  lua_plugin_finish_call(L, chunk.run);
  return 2;
}

}  // namespace

std::vector<PluginClass> load_lua_plugin_source(TumbleforgeServer& server, std::string_view source,
                                                std::string_view module_name, std::string_view file_stem) {
  auto module = std::make_shared<LuaPluginModule>(std::string(module_name), server);
  lua_State* L = module->state;
  LuaPluginLimits& limits = lua_plugin_limits(L);
  {
    LuaPluginEntry running(L, module->name, "top-level code");
    if (running.stopped_before_start())
      throw LuaPluginLoadError(lua_plugin_end_text(LuaCallEnd::stop_requested, limits));
    const LuaStepEnd setup = lua_plugin_host_step<lua_plugin_setup_step>(L, limits, 0, 0);
    if (setup.status != LUA_OK)
      throw LuaPluginLoadError("cannot prepare a Lua state for " + module->name + ": " + setup.error);
    const std::string chunk_name = "=" + module->name;
    LuaChunk chunk;
    chunk.source = source;
    chunk.chunk_name = chunk_name.c_str();
    const int top = lua_gettop(L);
    const LuaStepEnd ran = lua_plugin_host_step<lua_plugin_chunk_step>(L, chunk, 0, 2);
    const LuaCallEnd end =
        running.timed(ran.status != LUA_OK ? lua_plugin_failed_step_end(ran.status) : chunk.run.end);
    if (end != LuaCallEnd::ok) {
      throw LuaPluginLoadError(end != LuaCallEnd::error ? lua_plugin_end_text(end, limits)
                               : ran.status != LUA_OK   ? ran.error
                                                        : lua_plugin_text_at(L, top + 1));
    }
    lua_remove(L, top + 1);
  }
  return lua_plugin_classes(module, file_stem);
}

void request_plugin_stop() noexcept {
  g_plugin_stop_requested.store(true, std::memory_order_relaxed);
  g_plugin_interrupts.fetch_add(1, std::memory_order_release);
  lua_plugin_sound_stop();
}

bool plugin_stop_requested() noexcept {
  return g_plugin_stop_requested.load(std::memory_order_relaxed);
}

void clear_plugin_stop() noexcept {
  g_plugin_stop_requested.store(false, std::memory_order_relaxed);
}

std::vector<PluginClass> load_lua_plugin_module(TumbleforgeServer& server, const std::filesystem::path& file,
                                                std::string_view module_name, std::string_view file_stem) {
  // A regular file only, whose open never waits: the loader looked at it,
  // but a pipe put at the name since would hold the start.
  std::error_code error;
  const std::optional<std::string> text =
      read_file_at_most(file, LUA_PLUGIN_SOURCE_MAX_BYTES, error, FileKinds::regular_only);
  if (!text) throw LuaPluginLoadError("cannot read " + file.string() + ": " + error.message());
  return load_lua_plugin_source(server, *text, module_name, file_stem);
}

}  // namespace tf
