// Collapse after a dig. A typical dig on hilly ground must stay under a
// millisecond; the large floating cases show what the work budget bounds.
// Spread over ticks, the worst search the work budget allows must keep every
// tick's share under 4 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include "runtime/config.h"
#include "voxel/vxl.h"
#include "world/collapse.h"
#include "world/world_manager.h"

namespace {

int hill_top(int x, int y) {
  return 150 +
         static_cast<int>(25.0 * std::sin(x / 23.0) * std::cos(y / 31.0) + 10.0 * std::sin((x + y) / 11.0));
}

tf::voxel::VXL hilly_map() {
  tf::voxel::VXL map;
  for (int x = 0; x < 512; ++x) {
    for (int y = 0; y < 512; ++y) map.fill_column(x, y, hill_top(x, y), 238);
  }
  return map;
}

std::vector<std::vector<tf::Cell>> spade_digs(tf::voxel::VXL& map) {
  std::vector<std::vector<tf::Cell>> digs;
  for (int i = 0; i < 64; ++i) {
    int x = 20 + (i * 37) % 470;
    int y = 20 + (i * 53) % 470;
    int z = hill_top(x, y) + 1;
    std::vector<tf::Cell> cells{{x, y, z - 1}, {x, y, z}, {x, y, z + 1}};
    for (const auto& c : cells) map.remove_point(c.x, c.y, c.z);
    digs.push_back(cells);
  }
  return digs;
}

void BM_CollapseTypicalDig(benchmark::State& state) {
  tf::voxel::VXL map = hilly_map();
  auto digs = spade_digs(map);
  auto solid = [&](int x, int y, int z) { return map.get_solid(x, y, z); };
  std::size_t i = 0;
  for (auto _ : state) {
    auto chunks = tf::find_unsupported_chunks(digs[i++ % digs.size()], solid);
    benchmark::DoNotOptimize(chunks.data());
  }
}
BENCHMARK(BM_CollapseTypicalDig)->Unit(benchmark::kMicrosecond);

// A full-map floating layer loses its only pillar: every one of its 262,144
// cells is searched and falls.
void BM_CollapseFloatingLayer(benchmark::State& state) {
  tf::voxel::VXL map;
  for (int x = 0; x < 512; ++x) {
    for (int y = 0; y < 512; ++y) map.fill_column(x, y, 100, 100);
  }
  map.fill_column(256, 256, 101, 238);
  map.remove_point(256, 256, 101);
  std::vector<tf::Cell> removed{{256, 256, 101}};
  auto solid = [&](int x, int y, int z) { return map.get_solid(x, y, z); };
  for (auto _ : state) {
    auto chunks = tf::find_unsupported_chunks(removed, solid);
    benchmark::DoNotOptimize(chunks.data());
  }
}
BENCHMARK(BM_CollapseFloatingLayer)->Unit(benchmark::kMillisecond);

// The search cost per unit of work budget: one component run to exhaustion
// with a budget of 18 million examinations (a tenth of the real one).
void BM_CollapseBudgetExhaustion(benchmark::State& state) {
  tf::voxel::VXL map;
  for (int x = 0; x < 512; ++x) {
    for (int y = 0; y < 512; ++y) map.fill_column(x, y, 60, 100);
  }
  map.fill_column(256, 256, 101, 238);
  map.remove_point(256, 256, 101);
  std::vector<tf::Cell> removed{{256, 256, 101}};
  auto solid = [&](int x, int y, int z) { return map.get_solid(x, y, z); };
  const std::int64_t budget = tf::COLLAPSE_WORK_BUDGET / 10;
  for (auto _ : state) {
    tf::CollapseStats stats;
    auto chunks = tf::find_unsupported_chunks(removed, solid, budget, &stats);
    benchmark::DoNotOptimize(chunks.data());
    state.counters["exhausted"] = static_cast<double>(stats.exhausted);
  }
}
BENCHMARK(BM_CollapseBudgetExhaustion)->Unit(benchmark::kMillisecond)->Iterations(3);

// The gameplay thread's own processor time, so that a tick preempted by other
// processes on a busy machine is not counted as work the budget allowed.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};
using Clock = ThreadClock;

// The world manager's spread search, tick by tick: a layer z_top..z_bottom
// over the whole map loses its only pillar. Counters: the longest tick's
// share, the number of ticks and the whole search's time. Only the search is
// measured; dropping the found cells is the caller's work.
void spread_collapse(benchmark::State& state, int z_top, int z_bottom) {
  tf::ServerConfig config;
  tf::WorldManager world(config);
  world.generate_flat_map();
  *world.map = tf::ServerVXL{};
  for (int x = 0; x < 512; ++x) {
    for (int y = 0; y < 512; ++y) world.map->fill_column(x, y, z_top, z_bottom);
  }
  world.map->fill_column(256, 256, z_bottom + 1, 238);
  const std::vector<tf::Cell> removed = world.destroy_blocks(std::vector<tf::Cell>{{256, 256, z_bottom + 1}});
  auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  double max_tick_ms = 0.0;
  double total_ms = 0.0;
  std::int64_t ticks = 0;
  std::size_t cells = 0;
  for (auto _ : state) {
    bool finished = false;
    world.advance_collapse_searches();  // a fresh tick's share
    Clock::time_point tick = Clock::now();
    const Clock::time_point begun = tick;
    world.find_unsupported_chunks_spread(removed, [&](tf::CollapseChunks chunks) {
      finished = true;
      cells = 0;
      for (const auto& chunk : chunks) cells += chunk.size();
    });
    ticks = 0;
    max_tick_ms = 0.0;
    while (!finished) {
      world.advance_collapse_searches();
      max_tick_ms = std::max(max_tick_ms, ms_since(tick));
      ++ticks;
      tick = Clock::now();
    }
    total_ms = ms_since(begun);
  }
  state.counters["max_tick_ms"] = max_tick_ms;
  state.counters["ticks"] = static_cast<double>(ticks);
  state.counters["total_ms"] = total_ms;
  state.counters["fallen_cells"] = static_cast<double>(cells);
}

// The worst case: more than 10 million connected cells, searched until the
// full work budget (180 million examinations) runs out; nothing falls.
void BM_CollapseSpreadBudgetExhaustion(benchmark::State& state) {
  spread_collapse(state, 60, 100);
}
BENCHMARK(BM_CollapseSpreadBudgetExhaustion)->Unit(benchmark::kMillisecond)->Iterations(1);

// A single full-map layer of 262,144 cells falls.
void BM_CollapseSpreadFloatingLayer(benchmark::State& state) {
  spread_collapse(state, 100, 100);
}
BENCHMARK(BM_CollapseSpreadFloatingLayer)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
