// The worker's snapshot of a live map after a long match: three cells dug
// out of 20,000 columns and three built on the column beside each, on a
// generated hilly map. The gameplay thread's share is the capture (the solidity words of the
// edited columns and the recorded block health); it is set beside the
// joiner's capture of the same columns (their span records), which the
// gameplay thread pays for every joiner. Decoding the file and comparing the
// columns runs on a thread of its own and is measured apart. Target: the
// capture within 1 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_support.h"
#include "hills_server.h"
#include "bots/runtime/live_map_snapshot.h"
#include "core/server.h"
#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace {

constexpr int EDITED_COLUMNS = 20000;

struct EditedMap {
  EditedMap() {
    tf::WorldManager& world = *server->world_manager;
    for (int i = 0; i < EDITED_COLUMNS; ++i) {
      const int x = 16 + (i % 240) * 2;
      const int y = 16 + (i / 240) * 5;
      const int top = world.surface_z(x, y);
      if (top >= tf::voxel::WATER_Z) continue;
      std::vector<tf::voxel::Cell> dug;
      for (int z = top; z < top + 3 && z < tf::voxel::WATER_Z; ++z) dug.push_back({x, y, z});
      world.destroy_blocks(dug);
      for (int z = top - 3; z < top; ++z) world.set_block(x, y + 1, z, true, 0x606060, 20.0);
    }
  }

  tf::bench::SilentSink sink;
  tf::bench::HillsServer hills{"tf-live-map-XXXXXX", &sink};
  std::unique_ptr<tf::TumbleforgeServer>& server = hills.server;
};

EditedMap& edited_map() {
  static EditedMap instance;
  return instance;
}

void BM_LiveMapCaptureOnTheGameplayThread(benchmark::State& state) {
  const tf::WorldManager& world = *edited_map().server->world_manager;
  for (auto _ : state) {
    tf::bots::LiveMapCapture capture;
    tf::bots::capture_live_map(world, capture);
    benchmark::DoNotOptimize(capture.columns.data());
  }
  state.counters["columns"] = static_cast<double>(world.dirty_columns.size());
  state.counters["built_cells"] = static_cast<double>(world.block_ledgers().block_health.size());
}
BENCHMARK(BM_LiveMapCaptureOnTheGameplayThread)->Unit(benchmark::kMicrosecond);

// For comparison: what a joiner's capture of the same columns costs.
void BM_JoinerCaptureOfTheSameColumns(benchmark::State& state) {
  tf::WorldManager& world = *edited_map().server->world_manager;
  for (auto _ : state) {
    const auto snapshot = world.capture_map_sync(world.dirty_columns, true);
    benchmark::DoNotOptimize(snapshot.get());
  }
}
BENCHMARK(BM_JoinerCaptureOfTheSameColumns)->Unit(benchmark::kMicrosecond);

void BM_LiveMapBuildOffTheGameplayThread(benchmark::State& state) {
  tf::bots::LiveMapCapture capture;
  tf::bots::capture_live_map(*edited_map().server->world_manager, capture);
  std::size_t cells = 0;
  for (auto _ : state) {
    const tf::bots::MapSnapshot snapshot = tf::bots::build_live_map_snapshot(capture);
    cells = snapshot.changed_cells.size();
    benchmark::DoNotOptimize(snapshot.changed_cells.data());
  }
  state.counters["changed_cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_LiveMapBuildOffTheGameplayThread)->Unit(benchmark::kMillisecond);

}  // namespace
