// The cost of one tick with nothing to do, and the CPU an idle server uses.

#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <chrono>
#include <ctime>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "core/tick_scheduler.h"
#include "runtime/config.h"

namespace {

using tf::bench::free_udp_port;
using tf::bench::SilentSink;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Every phase runs with nothing to do: no players, no events, no entities.
void BM_EmptyTick(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  tf::ManualClock clock;
  tf::TumbleforgeServer server(tf::ServerConfig{}, clock);
  server.running = true;
  tf::SimulationRuntime& runtime = *server.simulation_runtime;
  for (auto _ : state) {
    ++server.loop_count;
    runtime.step();
    clock.advance(server.tick_interval);
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_EmptyTick);

// A started server with no peers, both loops running for 10 s on this thread.
// Reports the gameplay thread's CPU use in percent of one core; above 3 % fails.
void BM_IdleServerCpu(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  for (auto _ : state) {
    tf::ServerConfig config;
    config.port = free_udp_port();
    config.plugins_enabled = false;
    asio::io_context io;
    tf::TumbleforgeServer server(config, tf::system_clock());
    server.start();
    server.spawn_loops(io, [](std::exception_ptr) {});
    asio::steady_timer stop_after(io, std::chrono::seconds(10));
    stop_after.async_wait([&](const asio::error_code&) { server.stop(); });

    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    io.run();
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double percent = 100.0 * cpu / wall;
    state.counters["cpu_percent"] = percent;
    state.counters["ticks"] = static_cast<double>(server.loop_count);
    if (percent >= 3.0) state.SkipWithError("idle server used 3 % of a core or more");
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_IdleServerCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
