// Corridor and water work of the bot worker. One corridor slice (512
// expansions of the layered search, surface samples included) has a target of
// at most 2 ms at the 95th percentile; a water step that falls back to the
// bounded shore search over its full 8192 columns, at most 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "voxel/map_generator.h"

namespace {

using tf::bots::SimpleVoxelWorld;

SimpleVoxelWorld& corridor_hills_world() {
  static SimpleVoxelWorld world = [] {
    tf::voxel::MapGenOptions options;
    options.lift = 0;
    tf::bots::MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.raw_vxl = tf::voxel::generate_map_file(tf::voxel::MapKind::hills, options);
    SimpleVoxelWorld w;
    w.load(snapshot);
    return w;
  }();
  return world;
}

// The standing position over the dry single-layer column nearest to (x, y).
tf::bots::Vector3 corridor_dry_point(const SimpleVoxelWorld& world, int x, int y) {
  const tf::bots::NavigationAtlas& atlas = *world.atlas();
  for (int r = 0; r < 64; ++r)
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        const auto index = static_cast<std::size_t>((y + dy) * atlas.width + x + dx);
        if ((atlas.flags[index] & tf::bots::ColumnFlag::DRY) && atlas.layer_count[index] == 1)
          return {x + dx + 0.5, y + dy + 0.5, atlas.primary_support[index] - 2.25};
      }
  return {x + 0.5, y + 0.5, 100.0};
}

void BM_CorridorSlice(benchmark::State& state) {
  SimpleVoxelWorld& world = corridor_hills_world();
  const tf::bots::Vector3 pairs[][2] = {
      {corridor_dry_point(world, 40, 40), corridor_dry_point(world, 470, 470)},
      {corridor_dry_point(world, 470, 40), corridor_dry_point(world, 40, 470)},
      {corridor_dry_point(world, 256, 30), corridor_dry_point(world, 256, 480)},
  };
  std::size_t next_pair = 0;
  std::unique_ptr<tf::bots::CorridorSearch> search;
  std::vector<double> slices;
  for (auto _ : state) {
    if (!search || search->done()) {
      const auto& [from, to] = pairs[next_pair++ % std::size(pairs)];
      search = world.begin_corridor(from, to);
      if (!search) {
        state.SkipWithError("no corridor endpoints on the generated map");
        return;
      }
    }
    const auto began = std::chrono::steady_clock::now();
    search->advance();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    slices.push_back(took.count() * 1000.0);
  }
  if (slices.empty()) return;
  std::sort(slices.begin(), slices.end());
  state.counters["p95_ms"] = slices[std::min(slices.size() - 1, slices.size() * 95 / 100)];
}
BENCHMARK(BM_CorridorSlice)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// 512 x 512 columns of open sea: only the sea bed is solid.
const SimpleVoxelWorld& open_sea_world() {
  static const SimpleVoxelWorld world = [] {
    tf::bots::Bytes vxl;
    vxl.reserve(512u * 512u * 8u);
    for (int i = 0; i < 512 * 512; ++i)
      for (std::uint8_t b : {0, 239, 239, 0, 0x80, 0x80, 0x80, 0x7F}) vxl.push_back(b);
    tf::bots::MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.raw_vxl = std::move(vxl);
    SimpleVoxelWorld w;
    w.load(snapshot);
    return w;
  }();
  return world;
}

void BM_WaterStepShoreSearch(benchmark::State& state) {
  // No bank anywhere: the atlas has no route and the shore search takes all
  // of its 8192 columns before it gives up.
  const SimpleVoxelWorld& world = open_sea_world();
  const tf::bots::Vector3 swimmer{256.5, 256.5, 236.75};
  for (auto _ : state) benchmark::DoNotOptimize(world.water_step(swimmer));
}
BENCHMARK(BM_WaterStepShoreSearch)->Unit(benchmark::kMillisecond);

}  // namespace
