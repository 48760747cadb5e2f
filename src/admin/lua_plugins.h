#pragma once

// Plugins written in Lua 5.4. A plugin file returns a table of plugin
// classes, keyed by class name; a class is a table with the optional fields
// name, version, author and description and a function per hook, each called
// as a method (`function Greeter:on_tick(loop_count) ... end`). Every plugin
// instance and the file's top-level code see the host API as `server`:
// players, teams, chat and overlay lines, kick, ban, log and config reads.
//
// One Lua state per file; its classes share it, and it lives as long as any
// of its plugins. Everything runs on the gameplay thread.
//
// Each call into a plugin (a hook, the lookup of a hook, the file's
// top-level code and its parse) runs under a time budget (`[plugins]
// hook_budget_ms`, measured on the plugin manager's hook clock) and each
// state under a memory limit (`[plugins] memory_limit_mb`); a call that
// passes either is stopped and fails with PluginOverrun. A call is timed
// when it returns too: one that returned past its budget is an overrun
// whatever it spent the time on. The budget holds inside C calls and the
// plugin's own coroutines too: the clock is looked at in time, not only in
// instructions (lua_budget_alarm.h); string.find, match, gmatch, gsub, rep,
// table.move and table.sort are our own bounded versions (lua_patterns.h),
// load and its kin parse in pieces (lua_chunk_loader.h), and debug.sethook,
// which would take the budget's hook, is refused. No plugin code runs where
// Lua's hooks are off: xpcall runs no message handler once a call has to
// end, and a plugin's finalizers run as its code, after a collection or at
// the end of a call, never inside Lua's collection step. The memory limit
// holds whatever runs in the state; a memory error the plugin catches ends
// its call all the same. The first error of a finalizer is logged as a
// warning.
//
// Plain Lua cannot reach what the host relies on: the debug functions that
// write into other functions, metatables or the registry are refused, load,
// loadfile, dofile and require take text chunks only, and every step of
// ours inside a state runs protected, so nothing a plugin does to its own
// globals can abort the process.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin/plugin_manager.h"

namespace tf {

class TumbleforgeServer;

inline constexpr std::string_view LUA_PLUGIN_EXTENSION = ".lua";
// A plugin's source is read whole before it runs: a larger file is no plugin.
inline constexpr std::uintmax_t LUA_PLUGIN_SOURCE_MAX_BYTES = std::uintmax_t{64} << 20;

// A plugin file that cannot be read or whose top-level code failed; the
// message carries the Lua error and its traceback.
class LuaPluginLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the file's top-level code with `module_name` as chunk name and answers
// the plugin classes of the table it returns, in ascending order of their
// names. Throws LuaPluginLoadError.
std::vector<PluginClass> load_lua_plugin_module(TumbleforgeServer& server, const std::filesystem::path& file,
                                                std::string_view module_name, std::string_view file_stem);

// The server is stopping: ends the plugin call running now as the end of
// its budget would, wherever it runs (a hook that never returns would
// otherwise keep the event loop from hearing the signal); no overrun of the
// plugin's. No plugin call starts from then on (the manager dispatches
// nothing, and a hook called directly fails as interrupted before any of it
// runs), so the stop waits for the call running at the ask at most; the
// stop watchdog (plugin_watchdog.h) bounds that one. Safe to call from a
// signal handler, where it is meant to be called.
void request_plugin_stop() noexcept;
// Whether a stop was requested since the last clear.
bool plugin_stop_requested() noexcept;
// For a new serving session in the same process.
void clear_plugin_stop() noexcept;

// Kills the process group of the os.execute command a plugin waits on now,
// if any: for the stop watchdog, just before it ends the process.
void end_running_plugin_command() noexcept;

// The same for a chunk held in memory (tests and benchmarks).
std::vector<PluginClass> load_lua_plugin_source(TumbleforgeServer& server, std::string_view source,
                                                std::string_view module_name,
                                                std::string_view file_stem = {});

}  // namespace tf
