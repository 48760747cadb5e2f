// The gameplay thread's share of 32 bots on a live server: the director's
// update plus drain_actions(1) of every tick, with the process worker
// deciding beside it on a generated hills map, measured over 60 s after a
// 10 s warm-up (the bots join, the worker loads the map). Target: a mean of
// at most 1 ms per tick; the p99 and the mean of each update phase
// ("bots_intents", "bots_perception", "bots_motors", counted over the ticks
// that reached it) are reported beside it. The timings are the server's own
// per-tick measurements; network, physics and the rest of the tick are left
// out of the figure.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string_view>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/ring_buffer.h"
#include "bench_support.h"
#include "bots/runtime/bot_director.h"
#include "bots/runtime/worker_host.h"
#include "core/server.h"
#include "runtime/config.h"
#include "runtime/metrics.h"
#include "voxel/map_generator.h"

namespace {

constexpr int BOT_COUNT = 32;
constexpr auto WARM_UP = std::chrono::seconds(10);
constexpr auto MEASURED = std::chrono::seconds(60);

std::vector<double> samples_of(const tf::RuntimeMetrics& metrics, std::string_view name) {
  std::vector<double> out;
  const auto found = metrics.subsystem_samples_ms.find(name);
  if (found == metrics.subsystem_samples_ms.end()) return out;
  for (std::size_t i = 0; i < found->second.size(); ++i) out.push_back(found->second[i]);
  return out;
}

double mean_of(const std::vector<double>& values) {
  return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void BM_DirectorShareOf32ProcessWorkerBots(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  tf::bots::set_worker_program_path(TF_WORKER_PROGRAM);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tf-director-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "maps");
  {
    const auto file = tf::voxel::generate_map_file(tf::voxel::MapKind::hills);
    std::ofstream out(root / "maps" / "BenchHills.vxl", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  for (auto _ : state) {
    tf::ServerConfig config;
    config.port = tf::bench::free_udp_port();
    config.plugins_enabled = false;
    config.maps_path = (root / "maps").string();
    config.bans_path = (root / "bans.json").string();
    config.default_map = "BenchHills";
    config.default_mode = "tdm";
    // The population keeps its human slots free; room for them on top of the bots.
    config.max_players = BOT_COUNT + config.bots.reserve_human_slots;
    config.bots.configured = true;
    config.bots.enabled = true;
    config.bots.worker = "process";
    config.bots.population_mode = "fixed";
    config.bots.max_bots = BOT_COUNT;
    asio::io_context io;
    tf::TumbleforgeServer server(config, tf::system_clock());
    server.start();
    server.spawn_loops(io, [](std::exception_ptr) {});
    std::vector<double> update_ms;
    std::vector<double> drain_ms;
    std::vector<double> intents_ms;
    std::vector<double> perception_ms;
    std::vector<double> motors_ms;
    std::size_t bots = 0;
    asio::steady_timer warm(io, WARM_UP);
    asio::steady_timer done(io, WARM_UP + MEASURED);
    // Both run on the gameplay loop's own thread, between ticks.
    warm.async_wait([&](const asio::error_code&) { server.metrics->reset_timing_samples(); });
    done.async_wait([&](const asio::error_code&) {
      update_ms = samples_of(*server.metrics, "bots");
      drain_ms = samples_of(*server.metrics, "bot_actions");
      intents_ms = samples_of(*server.metrics, "bots_intents");
      perception_ms = samples_of(*server.metrics, "bots_perception");
      motors_ms = samples_of(*server.metrics, "bots_motors");
      bots = server.bots ? server.bots->bots.size() : 0;
      server.stop();
    });
    io.run();

    const std::size_t ticks = std::min(update_ms.size(), drain_ms.size());
    std::vector<double> share(ticks);
    for (std::size_t i = 0; i < ticks; ++i) share[i] = update_ms[i] + drain_ms[i];
    const double mean = mean_of(share);
    std::sort(share.begin(), share.end());
    state.counters["bots"] = static_cast<double>(bots);
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["mean_ms"] = mean;
    state.counters["p99_ms"] = share.empty() ? 0.0 : share[(share.size() - 1) * 99 / 100];
    state.counters["max_ms"] = share.empty() ? 0.0 : share.back();
    state.counters["intents_mean_ms"] = mean_of(intents_ms);
    state.counters["perception_mean_ms"] = mean_of(perception_ms);
    state.counters["motors_mean_ms"] = mean_of(motors_ms);
    if (bots < BOT_COUNT) state.SkipWithError("fewer than 32 bots joined");
    else if (ticks == 0) state.SkipWithError("no tick was measured");
    else if (mean > 1.0) state.SkipWithError("the bots took more than 1 ms of the tick on average");
  }
  std::filesystem::remove_all(root);
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_DirectorShareOf32ProcessWorkerBots)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
