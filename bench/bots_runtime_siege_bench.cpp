// The zombie siege service's cost per objective rebuild on the gameplay
// thread: a survivor on a structure of 2,500 voxels with 16 infected bots
// around it, the analyses stepped under the default 1 ms budget (target: each
// call within the budget plus one step, p99 under 3 ms over 1,000 calls).
// The solid probe reads an in-memory voxel set, not the server's map.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "base/log.h"
#include "bots/runtime/zombie_siege_service.h"
#include "gamedata/enums.h"

namespace {

using namespace tf::bots;

class SiegeBenchSilentSink final : public tf::LogSink {
 public:
  void emit(tf::LogRecord&&) override {}
};

constexpr int GROUND = 200;

struct Tower {
  std::set<Cell> cells;
  Tower() {
    // 10 x 10 x 25: a solid block tower of 2,500 voxels on flat ground.
    for (int x = 100; x < 110; ++x)
      for (int y = 100; y < 110; ++y)
        for (int z = GROUND - 25; z < GROUND; ++z) cells.insert({x, y, z});
  }
  bool solid(int x, int y, int z) const {
    if (x < 0 || x >= 512 || y < 0 || y >= 512 || z < 0 || z > 239) return false;
    return z >= GROUND || cells.contains({x, y, z});
  }
};

void BM_SiegeObjectives(benchmark::State& state) {
  SiegeBenchSilentSink sink;
  tf::LogSink* previous = tf::log_sink();
  tf::set_log_sink(&sink);
  const Tower tower;
  const SolidProbe probe = [&tower](int x, int y, int z) { return tower.solid(x, y, z); };
  SiegeRound round;
  round.mode_identity = &tower;
  round.map_name = "tower";
  round.active = true;
  round.survivors = {{1, {104.5, 104.5, GROUND - 25 - 2.25}, true, true, false, {}}};
  for (int i = 0; i < 16; ++i) {
    const double x = i < 8 ? 98.5 + i * 2 : 112.5;
    const double y = i < 8 ? 98.5 : 98.5 + (i - 8) * 2;
    round.zombies.push_back({10 + i, {x, y, GROUND - 2.25}, true, true, true, {tf::SPADE_TOOL}});
  }
  ZombieSiegeService service;
  std::vector<double> micros;
  double now = 1000.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(service.objectives_for(round, probe, now));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    now += 0.1;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
  state.counters["plans"] = static_cast<double>(service.stats.plans);
  tf::set_log_sink(previous);
}
BENCHMARK(BM_SiegeObjectives)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
