// The director's perception work per tick on the gameplay thread: 12 bots
// and 24 players at the default 10 Hz, every tick of a second timed (building
// ticks and publishing ticks alike). Target: the 99th percentile tick within
// the 0.75 ms main-thread budget (a release build on an idle machine). The worker host here only counts the frames it
// is offered (the real hosts' submit_frame is timed in the host benchmarks).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bots/runtime/bot_perception.h"
#include "bots/runtime/bot_services.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "runtime/config.h"

namespace {

class PerceptionBenchSilentSink final : public tf::LogSink {
 public:
  void emit(tf::LogRecord&&) override {}
};

// Stands in for a real worker: it accepts every frame, never asks for a snapshot and returns no
// intents, so the measured time is the director's side alone.
class CountingHost final : public tf::bots::WorkerHost {
 public:
  void start(tf::bots::SnapshotHandle) override {}
  void close(double) override {}
  void publish_map(tf::bots::SnapshotHandle) override {}
  void publish_prefab_geometry(tf::bots::PrefabGeometryHandle) override {}
  void publish_world_change(const tf::bots::VoxelChange&, std::int64_t, std::int64_t) override {}
  bool snapshot_required() const override { return false; }
  // The frame arrives by value and is dropped on return, so its destruction is part of the timed
  // tick.
  bool submit_frame(tf::bots::PerceptionFrame frame) override {
    ++frames;
    benchmark::DoNotOptimize(frame);
    return true;
  }
  std::vector<tf::bots::BotIntent> drain_intents(int) override { return {}; }
  tf::bots::WorkerStatus status() const override { return {}; }
  long long frames = 0;
};

void BM_PerceptionTicks(benchmark::State& state) {
  PerceptionBenchSilentSink sink;
  tf::set_log_sink(&sink);
  // Simulated time moves only by explicit advances, so the perception schedule does not depend on
  // the machine's speed.
  tf::ManualClock clock;
  tf::ServerConfig config;
  config.max_players = 32;
  tf::TumbleforgeServer server(config, clock);
  auto owned_host = std::make_unique<CountingHost>();
  // Ownership passes to the director on the next line. This pointer stays usable for reading the
  // count because the director lives until the end of the function.
  CountingHost* host = owned_host.get();
  tf::BotDirector director(server, std::move(owned_host));
  for (int id = 0; id < 24; ++id) {
    auto player = std::make_shared<tf::Player>(id, "P" + std::to_string(id), id % 2 == 0 ? tf::TEAM1 : tf::TEAM2,
                                               nullptr);
    player->alive = player->spawned = true;
    player->set_position(100.0 + id, 200.0, 60.0);
    player->loadout = {tf::SPADE_TOOL, tf::BLOCK_TOOL, tf::RIFLE_TOOL, tf::GRENADE_TOOL};
    server.players.insert({id, player});
    // Ids 0 to 11 go on to become bots; 12 to 23 remain plain players that the bots can perceive.
    if (id >= 12) continue;
    player->is_bot = true;
    player->bot_generation = 1;
    tf::RuntimeBot runtime;
    runtime.player = player;
    runtime.generation = 1;
    // Staggers the first due times across one 100 ms period: bot 0 is due at once, bot 6 after 50
    // ms, bot 11 after about 92 ms. With equal times all 12 would fall due on the same tick.
    runtime.next_perception_at = clock.monotonic() + id / 120.0;
    // The bot is registered directly in the director's table, since neither the server nor the
    // director is started here.
    director._runtime.emplace(id, std::move(runtime));
  }
  const int ticks_per_second = 60;
  std::vector<double> ticks_ms;
  // One iteration is one simulated second, adding 60 samples. The clock is advanced before the
  // timed section of each tick.
  for (auto _ : state) {
    for (int tick = 0; tick < ticks_per_second; ++tick) {
      clock.advance(1.0 / ticks_per_second);
      const auto start = std::chrono::steady_clock::now();
      director.perception->publish_due_perception(clock.monotonic());
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ticks_ms.push_back(ms);
    }
  }
  std::sort(ticks_ms.begin(), ticks_ms.end());
  // With 60 samples the index is 59 * 99 / 100 = 58, the second slowest tick.
  const double p99_ms = ticks_ms.empty() ? 0.0 : ticks_ms[(ticks_ms.size() - 1) * 99 / 100];
  state.counters["p99_tick_ms"] = p99_ms;
  state.counters["slowest_tick_ms"] = ticks_ms.empty() ? 0.0 : ticks_ms.back();
  // Iterations equal simulated seconds, so this quotient is a rate; 12 bots at 10 Hz should give
  // about 120.
  state.counters["frames_per_second"] =
      static_cast<double>(host->frames) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  // Turns the target into a failed run. It is checked after the loop, over the ticks of all
  // iterations, and the slowest tick alone does not trigger it.
  if (p99_ms > 0.75) state.SkipWithError("the 99th percentile perception tick took more than 0.75 ms");
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_PerceptionTicks)->Unit(benchmark::kMillisecond);

}  // namespace
