// One block edit with its ledgers and the feed: at most a microsecond with
// listeners subscribed that do no work of their own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "runtime/config.h"
#include "world/world_manager.h"

namespace {

std::unique_ptr<tf::WorldManager> flat_world(int listeners) {
  auto world = std::make_unique<tf::WorldManager>(tf::ServerConfig{});
  world->generate_flat_map();
  for (int i = 0; i < listeners; ++i) {
    world->subscribe_mutations([](int, int, int, bool, std::uint32_t, std::uint64_t) {});
  }
  return world;
}

// A build and the removal of the same cell, cycling over a patch of columns.
void BM_SetBlockBuildAndClear(benchmark::State& state) {
  auto world = flat_world(static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const int x = 100 + (i & 63);
    const int y = 100 + ((i >> 6) & 63);
    benchmark::DoNotOptimize(world->set_block(x, y, 61, true, 0x336699, 9.0));
    benchmark::DoNotOptimize(world->set_block(x, y, 61, false));
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SetBlockBuildAndClear)->Arg(0)->Arg(3);

void BM_SetBlockPaint(benchmark::State& state) {
  auto world = flat_world(3);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(world->set_block(200 + (i & 127), 200, 62, true, static_cast<std::uint32_t>(i)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetBlockPaint);

void BM_ApplyBlockDamageSurviving(benchmark::State& state) {
  auto world = flat_world(3);
  int i = 0;
  for (auto _ : state) {
    const int x = i & 511;
    const int y = (i >> 9) & 511;
    benchmark::DoNotOptimize(world->apply_block_damage(x, y, 100, 0.25));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApplyBlockDamageSurviving);

}  // namespace
