// The worker hosts' cost on the gameplay thread: submit_frame of one
// 32-player perception frame and drain_intents(12), per host, with the worker
// running beside it (target: p99 at most 20 us); and the record codec's round
// trip of that frame, as the process host's bridge and child pay it (target:
// at most 50 us). The host benchmarks time the calls alone: the process host's
// socket writes happen on its bridge thread, outside the timed calls.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/log.h"
#include "bots/records/record_codec.h"
#include "bots/runtime/process_worker_host.h"
#include "bots/runtime/thread_worker_host.h"

namespace {

using namespace tf::bots;

// Both host benchmarks install this sink through a raw pointer to a local, so they must reset the
// global sink before that local goes out of scope.
class RuntimeBenchSilentSink final : public tf::LogSink {
 public:
  void emit(tf::LogRecord&&) override {}
};

// Fills every player slot with live, fully equipped players, so the frame carries its full load of
// nested lists. Values derive from the id alone and repeat between runs: id 5 is on team 3 at
// (105, 195, 60) and is no bot, while id 6 is on team 2 and is one.
PerceptionFrame full_frame(std::int64_t frame_id, std::int64_t observer) {
  PerceptionFrame frame;
  frame.frame_id = frame_id;
  frame.map_epoch = 1;
  frame.mode_epoch = 1;
  frame.observer_id = observer;
  frame.observer_generation = 1;
  frame.mode_id = "tdm";
  frame.mode_phase = "playing";
  for (int id = 0; id < MAX_FRAME_PLAYERS; ++id) {
    PlayerSnapshot player;
    player.player_id = id;
    player.generation = 1;
    player.team = 2 + id % 2;
    player.alive = true;
    player.spawned = true;
    player.position = {100.0 + id, 200.0 - id, 60.0};
    player.eye = {100.0 + id, 200.0 - id, 58.5};
    player.orientation = {1.0, 0.0, 0.0};
    player.velocity = {0.1, 0.2, 0.0};
    player.health = 100;
    player.tool = 6;
    player.blocks = 50;
    player.ammo_clip = 10;
    player.ammo_reserve = 50;
    player.is_bot = id % 3 == 0;
    player.weapon_tool = 6;
    player.loadout = {2, 5, 6, 14};
    player.prefabs = {"tower", "wall"};
    player.oriented_stock = {{14, 2}};
    player.deployable_stock = {{16, 1}};
    player.weapon_ammo = {{6, 10, 50}};
    player.last_action_kind = "fire";
    player.last_action_reason = "accepted";
    player.life_id = id + 1;
    frame.players.push_back(std::move(player));
  }
  BotProfile profile;
  profile.name = "Bench";
  profile.difficulty = "normal";
  profile.class_preferences = {0, 1};
  frame.profile = profile;
  return frame;
}

// Carries only an epoch and a name, without map bytes or changed cells. The epoch must stay equal
// to the `map_epoch` that full_frame writes.
std::shared_ptr<MapSnapshot> bench_snapshot() {
  auto snapshot = std::make_shared<MapSnapshot>();
  snapshot->map_epoch = 1;
  snapshot->map_name = "bench";
  return snapshot;
}

// Sorts the caller's samples in place, so their time order is lost. With 200 samples it reads
// index 198, with one sample index 0. Without samples the counter is left out, which also keeps
// `size() - 1` from wrapping.
void record_p99(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (!micros.empty())
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Frames rotate over 32 bots, as the director submits them.
void submit_and_drain(benchmark::State& state, WorkerHost& host) {
  const PerceptionFrame prototype = full_frame(0, 0);
  std::vector<double> micros;
  std::int64_t frame_id = 0;
  std::vector<PerceptionFrame> ready;
  for (auto _ : state) {
    // Copying the prototype is costly beside the timed calls, so frames are made 256 at a time
    // with the timer paused.
    if (ready.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i) {
        PerceptionFrame frame = prototype;
        frame.frame_id = ++frame_id;
        // The remainder keeps the observer among the players in the frame: with 32 slots, frame 33
        // belongs to observer 1.
        frame.observer_id = frame_id % MAX_FRAME_PLAYERS;
        ready.push_back(std::move(frame));
      }
      state.ResumeTiming();
    }
    // Taking the frame out of the batch comes before the first clock reading, so the sample holds
    // the two host calls only.
    PerceptionFrame frame = std::move(ready.back());
    ready.pop_back();
    const auto begin = std::chrono::steady_clock::now();
    host.submit_frame(std::move(frame));
    // The returned intents are a temporary, so freeing them also falls inside the sample.
    benchmark::DoNotOptimize(host.drain_intents(12));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  record_p99(state, micros);
}

// The sink is set before the host exists and removed only after close, so that the worker's log
// records have somewhere to go while it runs.
void BM_ThreadHostSubmitAndDrain(benchmark::State& state) {
  RuntimeBenchSilentSink sink;
  tf::set_log_sink(&sink);
  AIThreadSupervisor host;
  host.start(bench_snapshot());
  submit_and_drain(state, host);
  host.close();
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_ThreadHostSubmitAndDrain)->Unit(benchmark::kMicrosecond);

void BM_ProcessHostSubmitAndDrain(benchmark::State& state) {
  RuntimeBenchSilentSink sink;
  tf::set_log_sink(&sink);
  ProcessHostOptions options;
  options.worker_program = TF_WORKER_PROGRAM;
  // The options are moved into the host here, so the program path has to be set before this line.
  AIWorkerSupervisor host({}, std::move(options));
  host.start(bench_snapshot());
  submit_and_drain(state, host);
  host.close();
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_ProcessHostSubmitAndDrain)->Unit(benchmark::kMicrosecond);

// One sample covers encoding and decoding together. Both results are still alive at the second
// clock reading, so freeing them is not counted in the p99.
void BM_FrameCodecRoundTrip(benchmark::State& state) {
  // Wrapping the frame as a worker input happens once, before the loop, and stays out of the
  // samples.
  const WorkerInput frame = full_frame(1, 0);
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const Bytes encoded = encode_worker_input(frame);
    WorkerInput decoded = decode_worker_input(encoded);
    benchmark::DoNotOptimize(decoded);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    bytes = encoded.size();
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  record_p99(state, micros);
}
BENCHMARK(BM_FrameCodecRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
