// Planning a structure as block lines, as a bot's decision does it once a site
// is chosen (target: 50 ms per plan, the base ring included): every catalogue
// entry in every quarter turn, and a synthetic 400-cell slab, the most cells
// one plan takes on. The occupancy is the worker's collision world loaded from
// a generated flat map; bridges span a pit dug ahead of their bank.

#include <benchmark/benchmark.h>

#include <string>

#include "bots/nav/simple_navigation.h"
#include "bots/skills/build_planner.h"
#include "bots/skills/schematic_catalogue.h"
#include "voxel/map_generator.h"

namespace {

namespace sc = tf::bots::schematics;

constexpr int GROUND_Z = tf::voxel::FLAT_GROUND_Z;
constexpr sc::Column ANCHOR{256, 256};

tf::bots::SimpleVoxelWorld flat_world(std::vector<tf::bots::VoxelChange> changes = {}) {
  tf::voxel::MapGenOptions options;
  options.lift = 0;
  tf::bots::MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.raw_vxl = tf::voxel::generate_map_file(tf::voxel::MapKind::flat, options);
  snapshot.changed_cells = std::move(changes);
  tf::bots::SimpleVoxelWorld world;
  world.load(snapshot);
  return world;
}

// The flat world, and one per rotation with a pit ahead of the anchor for bridges.
const tf::bots::SimpleVoxelWorld& world_for(bool bridge, int rotation) {
  static const tf::bots::SimpleVoxelWorld flat = flat_world();
  static const std::vector<tf::bots::SimpleVoxelWorld> banks = [] {
    std::vector<tf::bots::SimpleVoxelWorld> worlds;
    for (int r = 0; r < 4; ++r) {
      std::vector<tf::bots::VoxelChange> pit;
      for (int f = 1; f <= 14; ++f) {
        for (int u = -10; u <= 10; ++u) {
          const sc::Column c = sc::local_to_world(ANCHOR, r, u, f);
          for (int z = GROUND_Z; z < GROUND_Z + 8; ++z) pit.push_back({c.first, c.second, z, false});
        }
      }
      worlds.push_back(flat_world(std::move(pit)));
    }
    return worlds;
  }();
  return bridge ? banks[static_cast<std::size_t>(rotation)] : flat;
}

void BM_PlanCatalogueEntry(benchmark::State& state) {
  const sc::Schematic& entry = sc::library()[static_cast<std::size_t>(state.range(0))];
  const int rotation = static_cast<int>(state.range(1));
  const tf::bots::SimpleVoxelWorld& world = world_for(entry.has_tag("bridge"), rotation);
  auto solid = [&world](int x, int y, int z) { return world.solid_cell(x, y, z); };
  const sc::FitResult fitted = sc::fit(entry, solid, ANCHOR, GROUND_Z, rotation);
  if (!fitted.placement) {
    state.SkipWithError(("no fit: " + std::string(fitted.reason)).c_str());
    return;
  }
  std::size_t steps = 0;
  for (auto _ : state) {
    const sc::BuildPlan plan = sc::plan_build(solid, *fitted.placement);
    steps = plan.steps.size();
    benchmark::DoNotOptimize(plan.estimated_seconds);
  }
  state.SetLabel(entry.name() + " r" + std::to_string(rotation) + ", " + std::to_string(entry.block_count()) +
                 " cells, " + std::to_string(steps) + " steps");
}
BENCHMARK(BM_PlanCatalogueEntry)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 13, 1), benchmark::CreateDenseRange(0, 3, 1)})
    ->Unit(benchmark::kMillisecond);

// A 20 x 20 slab on the ground: 400 cells, every one of them to build.
void BM_PlanSyntheticSlab(benchmark::State& state) {
  const tf::bots::SimpleVoxelWorld& world = world_for(false, 0);
  auto solid = [&world](int x, int y, int z) { return world.solid_cell(x, y, z); };
  std::vector<sc::Cell> slab;
  for (int x = 0; x < 20; ++x) {
    for (int y = 0; y < 20; ++y) slab.push_back({246 + x, 246 + y, GROUND_Z - 1});
  }
  const sc::Placement placement = sc::structure_placement("slab", slab);
  std::size_t steps = 0;
  bool feasible = false;
  for (auto _ : state) {
    const sc::BuildPlan plan = sc::plan_build(solid, placement);
    steps = plan.steps.size();
    feasible = plan.feasible();
    benchmark::DoNotOptimize(plan.estimated_seconds);
  }
  state.SetLabel("400 cells, " + std::to_string(steps) + " steps" + (feasible ? "" : ", not feasible"));
}
BENCHMARK(BM_PlanSyntheticSlab)->Unit(benchmark::kMillisecond);

}  // namespace
