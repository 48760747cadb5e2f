// Choosing where a base ring goes and handing out its first step, as one
// cooperative decision does it (target: at most 20 ms at the 95th
// percentile): `find_schematic_site` for "base_ring" near a point of the
// generated hills map, registering the choice in a fresh registry, and one
// claim pass by a builder standing at the ring's edge. The occupancy is the
// worker's collision world loaded from the map file; the points lie on a
// grid over the middle of the map, so some searches find no flat enough
// ground and stop early, as they do in play; "p95_found_ms" counts only the
// calls that found a site and ran the claim. Wall-clock time of the whole
// call is measured per iteration.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/skills/schematic_catalogue.h"
#include "bots/skills/schematic_sites.h"
#include "bot_maps.h"
#include "voxel/map_generator.h"

namespace {

namespace sc = tf::bots::schematics;

const tf::bots::SimpleVoxelWorld& hills_world() { return tf::bench::hills_nav_world(); }

// Body positions on the terrain top of a grid over the map's middle.
std::vector<tf::bots::Vector3> search_points(const tf::bots::SimpleVoxelWorld& world) {
  std::vector<tf::bots::Vector3> points;
  for (int gy = 0; gy < 8; ++gy) {
    for (int gx = 0; gx < 8; ++gx) {
      const int x = 128 + gx * 36;
      const int y = 128 + gy * 36;
      int top = 0;
      while (top < 239 && !world.solid_cell(x, y, top)) ++top;
      points.push_back({x + 0.5, y + 0.5, top - sc::EYE_ABOVE_SUPPORT});
    }
  }
  return points;
}

void BM_BaseRingSiteAndClaim(benchmark::State& state) {
  const tf::bots::SimpleVoxelWorld& world = hills_world();
  auto solid = [&world](int x, int y, int z) { return world.solid_cell(x, y, z); };
  const sc::Schematic& ring = *sc::get("base_ring");
  const std::vector<tf::bots::Vector3> points = search_points(world);
  const sc::Identity builder{1, 1, 1};

  std::vector<double> calls;
  std::vector<double> found;  // calls that registered a site and ran the claim
  std::size_t index = 0;
  int sites = 0;
  int claims = 0;
  for (auto _ : state) {
    const tf::bots::Vector3& point = points[index++ % points.size()];
    const auto began = std::chrono::steady_clock::now();
    sc::SchematicSites registry;
    const std::optional<sc::SiteChoice> choice = sc::find_schematic_site(solid, ring, point, {.seed = 1});
    if (choice) {
      sc::SchematicSite* site = registry.create(2, choice->plan, "objective", builder, 0.0);
      const sc::Cell& anchor = choice->placement().anchor;
      const tf::bots::Vector3 edge{anchor.x + 9.5, anchor.y + 0.5, point.z};
      if (site != nullptr) {
        ++sites;
        claims += registry.claim(*site, builder, edge, solid, 0.0).has_value() ? 1 : 0;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(took.count());
    calls.push_back(took.count() * 1000.0);
    if (choice) found.push_back(calls.back());
  }
  if (calls.empty()) return;
  auto p95 = [](std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  };
  state.counters["p95_ms"] = p95(calls);
  state.counters["max_ms"] = calls.back();
  state.counters["p95_found_ms"] = p95(found);
  state.counters["sites"] = sites;
  state.counters["claims"] = claims;
}
BENCHMARK(BM_BaseRingSiteAndClaim)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(128);

}  // namespace
