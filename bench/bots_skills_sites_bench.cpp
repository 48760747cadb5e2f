// The project site finders on the collision world of a whole 512 x 512
// generated map, each with 32 friendly positions (target: at most 2 ms a call
// at the 95th percentile; the slowest call is reported too). The map is level
// ground with a wall ahead of the bot for the breach and a four-column gap
// behind the bot for the bridge; the cover finder reads a small wall construct
// from the snapshot's geometry.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/skills/project_sites.h"
#include "gamedata/enums.h"

namespace {

using tf::bots::PlayerSnapshot;
using tf::bots::ProjectSite;
using tf::bots::SimpleVoxelWorld;
using tf::bots::Vector3;

// First solid layer of the level ground. z grows downwards, so the wall's cells lie at smaller z
// and a standing bot's eye is at TOP - 2.25.
constexpr int TOP = 200;
constexpr int CX = 256;
constexpr int CY = 256;

// Six cells in the plane x = 0, three wide and two high, stored once for each quarter turn
// together with their inclusive bounds.
tf::bots::PrefabGeometry small_wall() {
  std::vector<tf::bots::VoxelCoordinate> cells;
  for (int y = -1; y <= 1; ++y)
    for (int z = -1; z <= 0; ++z) cells.push_back({0, y, z});
  tf::bots::PrefabGeometry g;
  g.name = "prefab_small_wall";
  g.block_count = static_cast<int>(cells.size());
  for (std::size_t q = 0; q < 4; ++q) {
    g.cells_by_yaw[q] = cells;
    auto low = cells.front();
    auto high = cells.front();
    for (const auto& c : cells) {
      low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
      high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
    }
    g.bounds_by_yaw[q] = {low, high};
    // Turns the cells for the next pass, after this yaw is stored, so index q holds q quarter
    // turns. (0, 1, z) becomes (1, 0, z), and the bounds go from (0, -1, -1)..(0, 1, 0) to (-1, 0,
    // -1)..(1, 0, 0).
    for (auto& c : cells) c = {c.y, -c.x, c.z};
  }
  return g;
}

// Built on the first call and shared read-only by every finder's run, so loading the map stays out
// of the timings.
const SimpleVoxelWorld& site_world() {
  static const SimpleVoxelWorld world = [] {
    tf::bots::MapSnapshot snapshot;
    snapshot.map_epoch = 1;
    for (int i = 0; i < 512 * 512; ++i) {
      const int top = i == 0 ? 239 : TOP;  // one sea-bed column keeps the map's depth
      for (int b : {0, top, top, 0, 0x80, 0x80, 0x80, 0x7F}) snapshot.raw_vxl.push_back(static_cast<std::uint8_t>(b));
    }
    // The wall fills x = 261, y 253 to 259 and z 197 to 199, standing on the ground across the
    // line from the bot to `ahead`.
    for (int d = -3; d <= 3; ++d)
      for (int z = TOP - 3; z < TOP; ++z) snapshot.changed_cells.push_back({CX + 5, CY + d, z, true});
    // The gap is one cell wide in y and starts right behind the bot's own column: x 255 down to
    // 252, emptied from z 200 through 238.
    for (int x = CX - 1; x >= CX - 4; --x)
      for (int z = TOP; z < 239; ++z) snapshot.changed_cells.push_back({x, CY, z, false});
    snapshot.prefab_geometry = {small_wall()};
    SimpleVoxelWorld out;
    out.load(snapshot);
    return out;
  }();
  return world;
}

PlayerSnapshot site_bot() {
  PlayerSnapshot p;
  p.alive = p.spawned = p.grounded = true;
  p.position = p.eye = {CX + 0.5, CY + 0.5, TOP - 2.25};
  p.loadout = {tf::SPADE_TOOL, tf::BLOCK_TOOL, tf::SNIPER_TOOL, tf::PREFAB_TOOL, tf::LANDMINE_TOOL};
  // The same string as the name set in small_wall, whose geometry the snapshot carries.
  p.prefabs = {"prefab_small_wall"};
  p.blocks = 50;
  p.deployable_stock = {{tf::LANDMINE_TOOL, 2}};
  return p;
}

std::vector<Vector3> friends() {
  std::vector<Vector3> out;
  // Eight by four positions, x 235.5 to 270.5 and y 268.5 to 277.5, clear of the wall, the gap and
  // all three target points.
  for (int i = 0; i < 32; ++i) out.push_back({CX - 20.5 + (i % 8) * 5.0, CY + 12.5 + (i / 8) * 3.0, TOP - 2.25});
  return out;
}

using Finder = std::function<std::optional<ProjectSite>()>;

void run_finder(benchmark::State& state, const Finder& finder) {
  std::vector<double> calls;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(finder());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    calls.push_back(took.count() * 1000.0);
  }
  // Also reached when the caller has skipped the run with an error, as the loop then makes no
  // passes; calls.size() - 1 would wrap round on an empty vector.
  if (calls.empty()) return;
  std::sort(calls.begin(), calls.end());
  // With 300 calls the index is 285, which leaves 14 slower calls above it.
  state.counters["p95_ms"] = calls[std::min(calls.size() - 1, calls.size() * 95 / 100)];
  state.counters["max_ms"] = calls.back();
}

void BM_SiteFinder(benchmark::State& state) {
  const SimpleVoxelWorld& world = site_world();
  const PlayerSnapshot p = site_bot();
  const std::vector<Vector3> mates = friends();
  const Vector3 ahead{CX + 40.5, CY + 0.5, TOP - 2.25};
  const Vector3 behind{CX - 40.5, CY + 0.5, TOP - 2.25};
  const Vector3 aside{CX + 0.5, CY - 40.5, TOP - 2.25};
  // The benchmark argument indexes this list, so its order and length must stay in step with
  // DenseRange(0, 6) below. The lambdas capture locals by reference, which outlive run_finder.
  const std::vector<Finder> finders = {
      [&] { return tf::bots::find_sniper_outpost(world, p, ahead, mates); },
      [&] { return tf::bots::find_prefab_cover(world, p, aside, nullptr, false, mates); },
      [&] { return tf::bots::find_bridge_project(world, p, behind); },
      [&] { return tf::bots::find_mine_approach(world, p, ahead, mates); },
      [&] { return tf::bots::find_breach_project(world, p, ahead); },
      [&] { return tf::bots::find_decorative_site(world, p, mates); },
      [&] { return tf::bots::find_rampart_segment(world, p, p.position, mates); },
  };
  const auto& finder = finders[static_cast<std::size_t>(state.range(0))];
  // An untimed trial call, so that a finder that gives up without a site is reported as an error
  // and not as a fast time.
  if (!finder()) state.SkipWithError("the generated map offers this finder no site");
  run_finder(state, finder);
}
BENCHMARK(BM_SiteFinder)
    ->ArgName("finder")
    ->DenseRange(0, 6)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace
