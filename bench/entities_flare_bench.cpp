// The entity phase of a round that has accumulated many flare blocks, and
// the occupancy and support checks a flare placement packet costs.

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "entities/entity_behaviors.h"
#include "gamedata/enums.h"
#include "runtime/config.h"
#include "world/world_manager.h"

namespace {

using tf::bench::SilentSink;

// Flares on the flat ground (z 62) and `others` plain crates scattered about.
// With `height` above 0 the flares stand in pillars that tall, each held only
// by its foot; with 0 they form one path snaking 21 cells above the ground,
// held up by a column at its start, so each flare's support is the whole path.
struct FlareRound {
  explicit FlareRound(int flares, int others, int height) : server(tf::ServerConfig{}, clock) {
    server.world_manager->generate_flat_map();
    tf::EntityRegistry& registry = *server.entity_registry;
    const int ground = tf::WorldManager::FLAT_MAP_Z;
    auto place = [&](int x, int y, int z) {
      tf::EntityPlacement placement;
      placement.kind = "flare_block";
      placement.behavior = std::make_shared<tf::FlareBlockBehavior>();
      registry.place(tf::FLARE_BLOCK, x, y, z, std::move(placement));
    };
    if (height > 0) {
      for (int i = 0; i < flares; ++i) {
        const int pillar = i / height;
        place(10 + (pillar % 100) * 4, 10 + (pillar / 100) * 4, ground - 1 - i % height);
      }
    } else {
      const int top = ground - 21;
      int placed = 0;
      for (int z = ground - 1; z > top && placed < flares; --z, ++placed) place(10, 10, z);
      int x = 10, y = 10, direction = 1;
      while (placed < flares) {
        place(x, y, top);
        ++placed;
        if ((direction > 0 && x == 409) || (direction < 0 && x == 10)) {
          // Turn through one cell so that neighbouring rows never touch.
          if (placed < flares) place(x, y + 1, top), ++placed;
          y += 2;
          direction = -direction;
        } else {
          x += direction;
        }
      }
    }
    for (int i = 0; i < others; ++i)
      registry.place(tf::AMMO_CRATE, 12.5 + (i % 120) * 4, 12.5 + (i / 120) * 4, ground - 1);
    ctx = server._build_entity_ctx();
  }

  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  tf::EntityContext ctx;
};

// One entity phase: every flare asks for its support. Target: under 1 ms
// with 2,000 flares and 4,000 other entities.
void BM_FlareEntityTick(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  const int flares = static_cast<int>(state.range(0));
  FlareRound round(flares, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  tf::EntityRegistry& registry = *round.server.entity_registry;
  const std::size_t members = registry.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.tick(round.ctx, 8192));
  }
  if (registry.size() != members) state.SkipWithError("a supported flare was removed");
  state.counters["flares"] = flares;
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_FlareEntityTick)
    ->Args({0, 4000, 20})  // the phase without flares, for comparison
    ->Args({400, 0, 20})
    ->Args({2000, 4000, 20})
    ->Args({2000, 4000, 0})  // one path of 2,000 held by its start
    ->Unit(benchmark::kMicrosecond);

// The checks one PlaceFlareBlock packet runs before its cadence gate, on a
// cell beside a pillar; the step's indexes are already built.
void BM_FlarePlacementChecks(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  FlareRound round(2000, 4000, 20);
  tf::EntityRegistry& registry = *round.server.entity_registry;
  const tf::WorldManager& world = *round.server.world_manager;
  const tf::EntityCell cell{11, 10, tf::WorldManager::FLAT_MAP_Z - 10};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tf::entity_occupies_cell(registry, cell));
    benchmark::DoNotOptimize(tf::flare_is_supported(world, registry, cell));
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_FlarePlacementChecks)->Unit(benchmark::kNanosecond);

}  // namespace
