// Footprint expansion: the largest radius (8, 2103 cells and draws) must stay
// well under 100 microseconds, since explosions expand one per blast.

#include <benchmark/benchmark.h>

#include "terrain/block_damage_footprint.h"

namespace {

void BM_FootprintRadius8(benchmark::State& state) {
  int seed = 0;
  for (auto _ : state) {
    auto pairs = tf::footprint(16, 256.3, 256.7, 120.5, 7.25, seed++);
    benchmark::DoNotOptimize(pairs.data());
  }
}
BENCHMARK(BM_FootprintRadius8)->Unit(benchmark::kMicrosecond);

void BM_FootprintCube(benchmark::State& state) {
  int seed = 0;
  for (auto _ : state) {
    auto pairs = tf::footprint(3, 256.3, 256.7, 120.5, 7.5, seed++);
    benchmark::DoNotOptimize(pairs.data());
  }
}
BENCHMARK(BM_FootprintCube)->Unit(benchmark::kMicrosecond);

}  // namespace
