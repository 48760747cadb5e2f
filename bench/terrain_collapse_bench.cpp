// Collapse after a dig. A typical dig on hilly ground must stay under a
// millisecond; the large floating cases show what the work budget bounds.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "voxel/vxl.h"
#include "world/collapse.h"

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

}  // namespace
