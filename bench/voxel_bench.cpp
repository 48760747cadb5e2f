// Map speed and size: loading a generated 512 x 512 map with hills and
// water (target: at most 50 ms), the loaded map's memory (at most 32 MB),
// the collision query (a few nanoseconds), and the full map-sync stream: its
// build on a worker (target: at most 70 ms) and its gameplay-thread share
// (capture, under 2 ms).

#include <benchmark/benchmark.h>

#include <random>

#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/map_sync.h"
#include "world/server_map.h"
#include "world/world_manager.h"

namespace {

using namespace tf;

// Generated on the first call and kept, so callers that fetch it before their loop leave the
// generator out of their time.
const voxel::Bytes& hills_file() {
  static const voxel::Bytes bytes = voxel::generate_map_file(voxel::MapKind::hills);
  return bytes;
}

void BM_LoadHillsMap(benchmark::State& state) {
  const voxel::Bytes& bytes = hills_file();
  std::size_t memory = 0;
  for (auto _ : state) {
    // The map is local to the iteration, so freeing it is part of the measured time as well as
    // parsing it.
    ServerVXL map = ServerVXL::from_bytes(bytes);
    memory = map.memory_bytes();
    benchmark::DoNotOptimize(map);
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["map_MB"] = static_cast<double>(memory) / 1e6;
}
BENCHMARK(BM_LoadHillsMap)->Unit(benchmark::kMillisecond);

void BM_GetSolid(benchmark::State& state) {
  static const ServerVXL map = ServerVXL::from_bytes(hills_file());
  // The fixed seed gives the same cells on each run, and drawing them ahead of the loop keeps the
  // generator's cost out of a query that takes nanoseconds.
  std::mt19937 rng(1);
  std::vector<voxel::Cell> cells(4096);
  for (auto& c : cells)
    c = {static_cast<int>(rng() % 512), static_cast<int>(rng() % 512), static_cast<int>(rng() % 240)};
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because the list holds 4096 cells, a power of two: i = 4096 gives
    // cell 0 again.
    const voxel::Cell& c = cells[i++ & 4095];
    benchmark::DoNotOptimize(map.get_solid(c.x, c.y, c.z));
  }
}
BENCHMARK(BM_GetSolid);

void BM_Clipbox(benchmark::State& state) {
  static const ServerVXL map = ServerVXL::from_bytes(hills_file());
  double x = 10.3;
  for (auto _ : state) {
    // The limit is tested before the step, so x can pass 500 by less than 0.7 and still lies
    // inside the 512-wide map.
    x = x > 500 ? 10.3 : x + 0.7;
    benchmark::DoNotOptimize(map.clipbox(x, 200.5, 210.2));
  }
}
BENCHMARK(BM_Clipbox);

struct SyncWorld {
  ServerConfig config;
  std::unique_ptr<WorldManager> world;
  SyncWorld() {
    world = std::make_unique<WorldManager>(config);
    auto map = std::make_shared<ServerVXL>(ServerVXL::from_bytes(hills_file()));
    // Installed through a load of the same bytes from memory.
    world->map = map;
    world->map_raw_bytes = std::make_shared<const voxel::Bytes>(hills_file());
    // Marks 256 different columns, from (0, 0) and (2, 1) up to (510, 255), so a capture has
    // changed terrain to handle.
    for (int i = 0; i < 256; ++i) world->mark_column_dirty(i * 2, i);
  }
};

void BM_FullMapSyncBuild(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the world is then set up only once.
  static SyncWorld w;
  // Captured ahead of the loop, so only build_chunks() is timed here; BM_MapSyncCapture times the
  // capture.
  const auto snapshot = w.world->capture_map_sync(w.world->dirty_columns, true);
  std::size_t chunks = 0;
  for (auto _ : state) {
    const auto built = snapshot->build_chunks();
    chunks = built ? built->size() : 0;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_FullMapSyncBuild)->Unit(benchmark::kMillisecond);

void BM_MapSyncCapture(benchmark::State& state) {
  static SyncWorld w;
  for (auto _ : state) benchmark::DoNotOptimize(w.world->capture_map_sync(w.world->dirty_columns, true));
}
BENCHMARK(BM_MapSyncCapture)->Unit(benchmark::kMicrosecond);

void BM_Raycast(benchmark::State& state) {
  static const auto map = std::make_shared<const ServerVXL>(ServerVXL::from_bytes(hills_file()));
  const voxel::World world(map);
  double x = 20.5;
  for (auto _ : state) {
    x = x > 480 ? 20.5 : x + 1.3;
    // The direction has unit length (0.36 + 0.64 = 1) and points down, as z grows towards the bed:
    // 128 units along it would lead from z 150 to 252.4.
    benchmark::DoNotOptimize(world.hitscan_accurate({x, 250.5, 150.0}, {0.6, 0.0, 0.8}, 128.0));
  }
}
BENCHMARK(BM_Raycast);

}  // namespace

namespace {

void BM_GenerateHills(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tf::voxel::generate_map(tf::voxel::MapKind::hills));
}
BENCHMARK(BM_GenerateHills)->Unit(benchmark::kMillisecond);

void BM_WriteHills(benchmark::State& state) {
  static const tf::voxel::VXL map = tf::voxel::generate_map(tf::voxel::MapKind::hills);
  for (auto _ : state) benchmark::DoNotOptimize(map.generate_vxl(176));
}
BENCHMARK(BM_WriteHills)->Unit(benchmark::kMillisecond);

}  // namespace
