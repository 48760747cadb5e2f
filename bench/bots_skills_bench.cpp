// The climb search at its full cap of 2500 expansions, on the collision world
// of a whole map: out of a 1 x 1 pit five deep in level ground, and from the
// middle of a lake walled in by cliffs, each toward a point beyond the search
// square so that the search never ends early (target: at most 12 ms a search,
// Release, one thread: one skill-driver slice). A third case is the common
// one: the pit search that finds its way onto main ground.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "bots/nav/simple_navigation.h"
#include "bots/skills/ascent_search.h"

namespace {

constexpr int BENCH_TOP = 200;
constexpr int CX = 256;
constexpr int CY = 256;

tf::bots::Bytes flat_map_bytes() {
  tf::bots::Bytes out;
  for (int i = 0; i < 512 * 512; ++i) {
    const bool corner = i == 0;  // one sea-bed column keeps the map's depth
    const int top = corner ? 239 : BENCH_TOP;
    for (int b : {0, top, top, 0}) out.push_back(static_cast<std::uint8_t>(b));
    for (int b : {0x80, 0x80, 0x80, 0x7F}) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

enum class ClimbFixture { pit, lake };

tf::bots::SimpleVoxelWorld climb_world(ClimbFixture kind) {
  tf::bots::MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.raw_vxl = flat_map_bytes();
  auto& cells = snapshot.changed_cells;
  if (kind == ClimbFixture::pit) {
    for (int z = BENCH_TOP; z < BENCH_TOP + 5; ++z) cells.push_back({CX, CY, z, false});
  } else {
    // A 41 x 41 lake, its banks cliffs 12 high.
    for (int y = CY - 20; y <= CY + 20; ++y)
      for (int x = CX - 20; x <= CX + 20; ++x)
        for (int z = BENCH_TOP; z < 239; ++z) cells.push_back({x, y, z, false});
    for (int y = CY - 21; y <= CY + 21; ++y)
      for (int x = CX - 21; x <= CX + 21; ++x) {
        if (std::abs(x - CX) <= 20 && std::abs(y - CY) <= 20) continue;
        for (int z = BENCH_TOP - 12; z < BENCH_TOP; ++z) cells.push_back({x, y, z, true});
      }
  }
  tf::bots::SimpleVoxelWorld world;
  world.load(snapshot);
  return world;
}

tf::DigProfile bench_spade() {
  tf::DigProfile p;
  p.tool_id = 2;
  p.block_damage = 2.5;
  p.pattern = tf::DIG_COLUMN;
  p.fire_interval = 0.1;
  return p;
}

void BM_AscentSearchAtCap(benchmark::State& state) {
  const auto kind = static_cast<ClimbFixture>(state.range(0));
  const auto world = climb_world(kind);
  const tf::bots::CollisionWorldReader reader(world);
  const tf::bots::NavNode start =
      kind == ClimbFixture::pit ? tf::bots::NavNode{CX, CY, BENCH_TOP + 5} : tf::bots::NavNode{CX, CY, 239};
  const tf::bots::ClimbAbilities abilities(bench_spade(), 10, true);
  tf::bots::AscentOptions options;
  options.radius = 28;
  std::int64_t expansions = 0;
  for (auto _ : state) {
    tf::bots::AscentSearch search(reader, start,
                                  tf::bots::AscentGoal::toward({CX + 100.5, CY + 0.5, BENCH_TOP - 2.25}),
                                  abilities, options);
    search.advance(10.0);
    expansions += search.expansions();
    benchmark::DoNotOptimize(search.status());
  }
  state.counters["expansions"] =
      static_cast<double>(expansions) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetLabel(kind == ClimbFixture::pit ? "pit" : "lake");
}
BENCHMARK(BM_AscentSearchAtCap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AscentSearchOutOfPit(benchmark::State& state) {
  const auto world = climb_world(ClimbFixture::pit);
  const tf::bots::CollisionWorldReader reader(world);
  const tf::bots::NavNode start{CX, CY, BENCH_TOP + 5};
  const tf::bots::ClimbAbilities abilities(bench_spade(), 10, true);
  tf::bots::AscentOptions options;
  options.radius = 28;
  for (auto _ : state) {
    auto goal = tf::bots::AscentGoal::main_ground(reader, start, 28);
    tf::bots::AscentSearch search(reader, start, std::move(*goal), abilities, options);
    benchmark::DoNotOptimize(search.advance(10.0));
  }
}
BENCHMARK(BM_AscentSearchOutOfPit)->Unit(benchmark::kMicrosecond);

}  // namespace
