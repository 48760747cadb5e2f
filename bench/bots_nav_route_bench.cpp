// The bounded route search: node expansions per second on a flat field, a
// maze and a cave (target: at least 1 M/s each, one thread), and one planning
// job spending its whole 512 expansions (walking search, then dig search), the
// route share of a bot decision (target: mean 0.5 ms, p99 10 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "bot_maps.h"
#include "bots/nav/simple_navigation.h"

namespace {

using tf::bots::MovementAffordance;

constexpr int BENCH_TOP = 200;

enum class RouteFixture { flat, maze, cave };

tf::bots::SimpleVoxelWorld route_bench_world(RouteFixture kind, bool budget) {
  tf::bots::MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.raw_vxl = tf::bench::flat_bot_map_bytes(BENCH_TOP);
  for (int y = 192; y < 320; ++y)
    for (int x = 192; x < 320; ++x) {
      if (kind == RouteFixture::maze && x % 4 == 0 && (y % 16) != (x % 16)) {
        for (int z = BENCH_TOP - 6; z < BENCH_TOP; ++z) snapshot.changed_cells.push_back({x, y, z, true});
      } else if (kind == RouteFixture::cave) {
        snapshot.changed_cells.push_back({x, y, BENCH_TOP - 4, true});
        if ((x * 7 + y * 13) % 11 == 0)
          for (int z = BENCH_TOP - 3; z < BENCH_TOP; ++z) snapshot.changed_cells.push_back({x, y, z, true});
      }
    }
  tf::bots::SimpleVoxelWorld world(budget ? std::optional<tf::bots::PlanningBudget>(tf::bots::PlanningBudget{})
                                          : std::nullopt);
  world.load(snapshot);
  return world;
}

// A goal on an unreachable column (a tall pillar) keeps every search at its cap.
void unreachable_goal(tf::bots::SimpleVoxelWorld& world) {
  std::vector<tf::bots::VoxelChange> pillar;
  for (int z = 100; z < BENCH_TOP; ++z) pillar.push_back({290, 256, z, true});
  world.apply({1, world.topology_version(), pillar});
}

void BM_RouteExpansions(benchmark::State& state) {
  const auto kind = static_cast<RouteFixture>(state.range(0));
  auto world = route_bench_world(kind, false);
  unreachable_goal(world);
  tf::bots::RouteOptions options;
  options.abilities = {MovementAffordance::JUMP};
  const tf::bots::Vector3 start{230.5, 250.5, BENCH_TOP - 2.25};
  const tf::bots::Vector3 goal{290.5, 256.5, 97.75};
  std::int64_t expansions = 0;
  for (auto _ : state) {
    const auto plan = world.plan(start, goal, options);
    expansions += plan.expansions;
    benchmark::DoNotOptimize(plan.steps.data());
  }
  state.counters["expansions/s"] = benchmark::Counter(static_cast<double>(expansions), benchmark::Counter::kIsRate);
  state.SetLabel(kind == RouteFixture::flat ? "flat" : kind == RouteFixture::maze ? "maze" : "cave");
}
BENCHMARK(BM_RouteExpansions)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_RoutePlanningJob(benchmark::State& state) {
  auto world = route_bench_world(RouteFixture::maze, true);
  // A shore with the goal across open water: nothing is closer than the
  // start, so the walking search ends empty and the dig search runs as well.
  std::vector<tf::bots::VoxelChange> water;
  for (int y = 150; y < 360; ++y)
    for (int x = 321; x < 330; ++x)
      for (int z = BENCH_TOP; z < 239; ++z) water.push_back({x, y, z, false});
  world.apply({1, world.topology_version(), water});
  tf::bots::RouteOptions options;
  options.abilities = {MovementAffordance::JUMP, MovementAffordance::BREACH};
  tf::DigProfile spade;
  spade.tool_id = 2;
  spade.block_damage = 5.0;
  spade.pattern = tf::DIG_COLUMN;
  spade.fire_interval = 0.2;
  options.dig_profile = spade;
  const tf::bots::Vector3 start{320.5, 256.5, BENCH_TOP - 2.25};
  const tf::bots::Vector3 goal{340.5, 256.5, 236.75};
  std::vector<double> micros;
  double now = 0.0;
  std::int64_t expansions = 0;
  for (auto _ : state) {
    now += 1.0;
    world.begin_planning({1, 0}, now);
    const auto began = std::chrono::steady_clock::now();
    const auto plan = world.plan(start, goal, options);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    world.end_planning();
    expansions += plan.expansions;
    benchmark::DoNotOptimize(plan.steps.data());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  const auto* budget = world.planning_budget();
  state.counters["expansions_per_job"] =
      static_cast<double>(budget->expansions) / static_cast<double>(std::max<std::int64_t>(1, budget->granted));
}
BENCHMARK(BM_RoutePlanningJob)->Unit(benchmark::kMicrosecond);

}  // namespace
