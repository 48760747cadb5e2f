// The collision world's point queries, asked many times by every bot decision:
// `solid` (target: 5 ns) and `surface` answered from the atlas's per-column
// primary support (target: 20 ns). Both run on a generated 512 x 512 map.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bot_maps.h"
#include "voxel/map_generator.h"

namespace {

const tf::bots::SimpleVoxelWorld& hills_world() { return tf::bench::hills_nav_world(); }

struct QueryPoint {
  double x, y, z;
};

// A fixed spread of points over the map (a small LCG, so runs compare).
std::vector<QueryPoint> query_points(const tf::bots::SimpleVoxelWorld& world, bool on_surface) {
  std::vector<QueryPoint> points;
  std::uint32_t state = 12345;
  const auto next = [&state] { return (state = state * 1664525U + 1013904223U) >> 8; };
  const tf::bots::NavigationAtlas& atlas = *world.atlas();
  while (points.size() < 4096) {
    const int x = static_cast<int>(next() % 512);
    const int y = static_cast<int>(next() % 512);
    const auto index = static_cast<std::size_t>(y * atlas.width + x);
    if (!on_surface) {
      points.push_back({x + 0.3, y + 0.7, static_cast<double>(next() % 240)});
      continue;
    }
    const bool single = atlas.layer_count[index] == 1 && atlas.primary_support[index] != tf::bots::NO_SUPPORT &&
                        (atlas.flags[index] & tf::bots::ColumnFlag::WATER) == 0;
    if (single) points.push_back({x + 0.5, y + 0.5, atlas.primary_support[index] - 2.25 + (next() % 3)});
  }
  return points;
}

void BM_WorldSolid(benchmark::State& state) {
  const auto& world = hills_world();
  const auto points = query_points(world, false);
  std::size_t i = 0;
  for (auto _ : state) {
    const QueryPoint& p = points[i++ & 4095];
    benchmark::DoNotOptimize(world.solid(p.x, p.y, p.z));
  }
}
BENCHMARK(BM_WorldSolid);

void BM_WorldSurfaceFastPath(benchmark::State& state) {
  const auto& world = hills_world();
  const auto points = query_points(world, true);
  std::size_t i = 0;
  for (auto _ : state) {
    const QueryPoint& p = points[i++ & 4095];
    benchmark::DoNotOptimize(world.surface(p.x, p.y, p.z));
  }
}
BENCHMARK(BM_WorldSurfaceFastPath);

}  // namespace
