// The plugins phase of a tick: on_tick through the manager to three Lua
// plugins whose hooks return at once (budget checks and lua_pcall included),
// and to three that make a few objects and protected calls.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "admin/lua_plugins.h"
#include "admin/plugin_manager.h"
#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "runtime/config.h"
#include "runtime/metrics.h"

namespace {

constexpr const char* THREE_IDLE_PLUGINS = R"lua(
local function idle(name)
  local plugin = { name = name }
  function plugin:on_tick(loop_count) end
  return plugin
end
return { A = idle("A"), B = idle("B"), C = idle("C") }
)lua";

// Three plugins whose on_tick makes objects the way plugin code usually
// does: a few instances through setmetatable (one with a finalizer) and a
// few protected calls, one of them failing into a message handler.
constexpr const char* THREE_BUSY_PLUGINS = R"lua(
local Point = {}
Point.__index = Point
local Handle = { __gc = function(handle) handle.closed = true end }
local function fails() error("no such player") end
local function busy(name)
  local plugin = { name = name }
  function plugin:on_tick(loop_count)
    for i = 1, 4 do setmetatable({ x = i, y = loop_count }, Point) end
    setmetatable({}, Handle)
    pcall(math.floor, loop_count)
    pcall(fails)
    xpcall(fails, function(message) return message end)
  end
  return plugin
end
return { A = busy("A"), B = busy("B"), C = busy("C") }
)lua";

void run_on_tick(benchmark::State& state, const char* source) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  tf::SystemClock clock;
  tf::TumbleforgeServer server(tf::ServerConfig{}, clock);
  tf::PluginManager& manager = *server.plugin_manager;
  for (const tf::PluginClass& plugin_class :
       tf::load_lua_plugin_source(server, source, "tumbleforge_user_plugin_bench"))
    manager.load_plugin(plugin_class);
  if (manager.plugin_count() != 3) state.SkipWithError("plugins did not load");
  std::int64_t loop_count = 0;
  for (auto _ : state) {
    manager.call_event("on_tick", {tf::ModeEventArg{loop_count++}}, 2.0);
  }
  // Only a preempted iteration passes 2 ms and skips the rest of its plugins.
  state.counters["skipped"] = static_cast<double>(server.metrics->skipped_plugin_callbacks);
  tf::set_log_sink(nullptr);
}

void BM_OnTickToThreeLuaPlugins(benchmark::State& state) {
  run_on_tick(state, THREE_IDLE_PLUGINS);
}
BENCHMARK(BM_OnTickToThreeLuaPlugins);

void BM_OnTickToThreeLuaPluginsMakingObjectsAndProtectedCalls(benchmark::State& state) {
  run_on_tick(state, THREE_BUSY_PLUGINS);
}
BENCHMARK(BM_OnTickToThreeLuaPluginsMakingObjectsAndProtectedCalls);

}  // namespace
