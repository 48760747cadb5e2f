// The legacy worker's hot paths: the fallback A* spending its whole 2048
// nodes toward a goal it cannot reach (target: at most 1 ms), over columns the
// atlas answers and over edited columns the voxel classifier answers; and one
// tactical rebuild pass of 64 cells (target: at most 2 ms).

#include <benchmark/benchmark.h>

#include <vector>

#include "base/log.h"
#include "bot_maps.h"
#include "bots/legacy/worker_voxel_world.h"

namespace {

using tf::bots::MovementAffordance;
using tf::bots::Vector3;

constexpr int BENCH_TOP = 200;

class SilentSink final : public tf::LogSink {
 public:
  void emit(tf::LogRecord&&) override {}
};

tf::bots::WorkerVoxelWorld& legacy_world(bool edited) {
  static SilentSink silent;  // the missing native binding's warning
  tf::set_log_sink(&silent);
  static auto make = [](bool edit) {
    auto world = std::make_unique<tf::bots::WorkerVoxelWorld>();
    tf::bots::MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    snapshot.raw_vxl = tf::bench::flat_bot_map_bytes(BENCH_TOP);
    world->load(snapshot);
    // A tower on the goal column: nothing reaches it, so every search records
    // its full node budget.
    std::vector<tf::bots::VoxelChange> tower;
    for (int z = 100; z < BENCH_TOP; ++z) tower.push_back({300, 256, z, true});
    if (edit)  // an edit in every column around: the atlas no longer answers there
      for (int y = 180; y < 330; ++y)
        for (int x = 200; x < 320; ++x) tower.push_back({x, y, 20, true});
    world->apply({1, 1, tower});
    return world;
  };
  static auto atlas = make(false);
  static auto voxels = make(true);
  return edited ? *voxels : *atlas;
}

void BM_LegacyAStarFullBudget(benchmark::State& state) {
  tf::bots::WorkerVoxelWorld& world = legacy_world(state.range(0) != 0);
  const tf::bots::AffordanceSet abilities{MovementAffordance::WALK, MovementAffordance::CROUCH,
                                          MovementAffordance::JUMP, MovementAffordance::DROP};
  const Vector3 start{250.5, 256.5, BENCH_TOP - 2.25};
  const Vector3 goal{300.5, 256.5, 97.75};
  std::size_t points = 0;
  for (auto _ : state) {
    const tf::bots::FallbackPath path = world.a_star(start, goal, abilities);
    points = path.points.size();
    benchmark::DoNotOptimize(path.points.data());
  }
  state.counters["path_points"] = static_cast<double>(points);
  state.SetLabel(state.range(0) != 0 ? "voxel classifier" : "atlas");
}
BENCHMARK(BM_LegacyAStarFullBudget)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TacticalRebuild64(benchmark::State& state) {
  tf::bots::CompactVoxelMap map(tf::bench::flat_bot_map_bytes(BENCH_TOP));
  tf::bots::TacticalMap tactical;
  tactical.attach(&map);
  while (tactical.rebuild() > 0) {
  }
  for (auto _ : state) {
    // 64 distinct cells; marking them costs next to nothing.
    for (int i = 0; i < tf::bots::TacticalMap::DEFAULT_REBUILD_BUDGET; ++i)
      tactical.mark_dirty(i * 16 % 512, i * 8);
    benchmark::DoNotOptimize(tactical.rebuild());
  }
}
BENCHMARK(BM_TacticalRebuild64)->Unit(benchmark::kMicrosecond);

}  // namespace
