// The plugins phase of a tick: on_tick through the manager to three Lua
// plugins whose hooks return at once (budget checks and lua_pcall included).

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

void BM_OnTickToThreeLuaPlugins(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  tf::SystemClock clock;
  tf::TumbleforgeServer server(tf::ServerConfig{}, clock);
  tf::PluginManager& manager = *server.plugin_manager;
  for (const tf::PluginClass& plugin_class :
       tf::load_lua_plugin_source(server, THREE_IDLE_PLUGINS, "tumbleforge_user_plugin_bench"))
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
BENCHMARK(BM_OnTickToThreeLuaPlugins);

}  // namespace
