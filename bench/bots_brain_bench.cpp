// One worker decision round of 32 bots (16 a side) on a generated 512 x 512
// hills map, through the worker's own batch step: planning budget, pacing,
// pipeline and route planning all included. Targets per decision: mean at
// most 0.5 ms, p99 at most 10 ms (the counters "decision_mean_ms" and
// "decision_p99_ms"); a batch of 32 frames must stay far inside the worker's
// 5 s lease. Frames are built in memory: the channel and its encoding are
// not part of the measured cost.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bots/brain/worker_decisions.h"
#include "voxel/map_generator.h"

namespace {

using tf::bots::PerceptionFrame;
using tf::bots::PlayerSnapshot;

constexpr int BOTS = 32;

tf::bots::MapSnapshot hills_snapshot() {
  tf::voxel::MapGenOptions options;
  options.lift = 0;
  tf::bots::MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.map_name = "bench-hills";
  snapshot.raw_vxl = tf::voxel::generate_map_file(tf::voxel::MapKind::hills, options);
  return snapshot;
}

// Two teams facing each other across the middle of the map, standing on
// the atlas's primary support of their columns.
std::vector<PlayerSnapshot> bench_players(const tf::bots::SimpleVoxelWorld& world) {
  const tf::bots::NavigationAtlas& atlas = *world.atlas();
  std::vector<PlayerSnapshot> players;
  for (int id = 0; id < BOTS; ++id) {
    const int team = id % 2;
    int x = team == 0 ? 160 : 352;
    int y = 176 + (id / 2) * 10;
    // Walk along the row to the first dry column.
    while (atlas.primary_support[static_cast<std::size_t>(y * atlas.width + x)] == tf::bots::NO_SUPPORT) ++x;
    const int support = atlas.primary_support[static_cast<std::size_t>(y * atlas.width + x)];
    PlayerSnapshot player;
    player.player_id = id;
    player.generation = 1;
    player.team = 2 + team;
    player.alive = player.spawned = true;
    player.is_bot = true;
    player.position = {x + 0.5, y + 0.5, support - 2.25};
    player.eye = player.position;
    player.life_id = 1;
    player.health = 100;
    players.push_back(player);
  }
  return players;
}

void BM_BrainDecisionRound32(benchmark::State& state) {
  tf::bots::SimpleVoxelWorld world(tf::bots::PlanningBudget(24.0, 8.0));
  world.load(hills_snapshot());
  tf::bots::SimpleBotBrain brain(world, 8.0);
  const std::vector<PlayerSnapshot> players = bench_players(world);
  tf::bots::DecisionTiming timing;
  std::int64_t frame_id = 0;
  double now = 1000.0;
  std::vector<PerceptionFrame> frames;
  for (auto _ : state) {
    state.PauseTiming();
    frames.clear();
    now += 0.125;
    for (const PlayerSnapshot& bot : players) {
      PerceptionFrame frame;
      frame.frame_id = ++frame_id;
      frame.map_epoch = 1;
      frame.mode_epoch = 1;
      frame.observer_id = bot.player_id;
      frame.observer_generation = bot.generation;
      frame.created_at = now;
      frame.mode_id = "tdm";
      frame.players = players;
      frames.push_back(std::move(frame));
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(tf::bots::decide_batch_frames(brain, frames, &timing));
  }
  state.counters["decision_mean_ms"] = timing.mean_ms();
  state.counters["decision_p99_ms"] = timing.p99_ms();
  state.counters["decision_max_ms"] = timing.max_ms();
  state.counters["decisions"] = static_cast<double>(timing.count());
}
BENCHMARK(BM_BrainDecisionRound32)->Unit(benchmark::kMillisecond);

}  // namespace
