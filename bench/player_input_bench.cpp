// Recording client frames: the time per frame and the heap allocations per
// frame (target: none in steady state). Allocations are counted by replacing
// the global operator new for this whole program; only the measured calls are
// counted, so the other benchmarks linked here are unaffected apart from one
// relaxed atomic increment per allocation.
//
// The player benchmark records through Player::record_input_frame, as the
// client-data handler does after its rate limit (the packet decode, the
// handler itself and the network thread are left out, and log records go to a
// sink that drops them); the frames are consumed by the real players phase
// outside the measured time. The buffer benchmarks drive the input
// queue and the label timelines alone, without a server.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "runtime/config.h"
#include "core/server.h"
#include "core/server_world.h"
#include "core/tick_scheduler.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/client_input_buffer.h"
#include "player/label_timelines.h"
#include "player/player.h"
#include "session/connection.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr double DT = 1.0 / 60.0;

std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

tf::MovementFlags walking(long long label) {
  tf::MovementFlags flags{};
  flags[0] = true;
  flags[2] = (label / 90) % 3 == 0;
  return flags;
}

tf::ActionFlags holding_weapon(long long label) {
  tf::ActionFlags actions{};
  actions[2] = (label / 45) % 2 == 0;  // zoom now and then
  actions[4] = true;
  return actions;
}

tf::Vec3d aim(long long label) {
  const double angle = 0.01 * static_cast<double>(label);
  return {std::cos(angle), std::sin(angle), 0.0};
}

struct OneHuman {
  OneHuman() : server(make_config(), clock) {
    server.world_manager->load_map("no_such_map");
    connection =
        std::make_shared<tf::Connection>(server, std::make_unique<tf::bench::CountingLink>(), 0U, 1U);
    connection->in_game = true;
    auto owned = std::make_shared<tf::Player>(0, "p0", tf::TEAM1, tf::DEFAULT_WEAPON_TOOL, connection.get());
    connection->player = owned.get();
    owned->spawn(240.5, 240.5, tf::WorldManager::FLAT_MAP_Z - 2.25);
    server.players.emplace(0, owned);
    player = owned.get();
  }

  static tf::ServerConfig make_config() {
    tf::ServerConfig config;
    config.maps_path = "no_such_folder";
    return config;
  }

  void record_next() {
    player->record_input_frame(label, walking(label), aim(label), holding_weapon(label), server.loop_count);
    ++label;
  }
  void tick() {
    ++server.loop_count;
    clock.advance(DT);
    server.simulation_runtime->_simulate_players();
  }

  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  std::shared_ptr<tf::Connection> connection;
  tf::Player* player = nullptr;
  long long label = 1;
};

// One frame recorded per tick and consumed by the next players phase.
void BM_RecordInputFrameThroughPlayer(benchmark::State& state) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  OneHuman room;
  for (int i = 0; i < 600; ++i) {
    room.record_next();
    room.tick();
  }
  std::uint64_t counted = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations();
    const auto start = std::chrono::steady_clock::now();
    room.record_next();
    const auto end = std::chrono::steady_clock::now();
    counted += allocations() - before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    room.tick();
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kAvgIterations);
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_RecordInputFrameThroughPlayer)->UseManualTime()->Unit(benchmark::kNanosecond);

// The queue, the timelines and the owner counter as the player drives them,
// without a server.
struct BufferRig {
  tf::InputArrival arrival(long long label, long long tick) {
    tf::InputArrival a;
    a.label = label;
    a.movement_flags = walking(label);
    a.orientation = aim(label);
    a.action_flags = holding_weapon(label);
    a.received_server_tick = tick;
    a.owner_sequence = owner.claim_sequence();
    return a;
  }
  void receive(long long label, long long tick) {
    const tf::InputArrival a = arrival(label, tick);
    timelines.record_received(label, a.action_flags, a.received_server_tick);
    benchmark::DoNotOptimize(buffer.record(a));
  }
  void consume(long long tick) {
    std::optional<std::pair<long long, tf::ReceivedInputFrame>> next = buffer.pop_lowest();
    if (!next) return;
    buffer.add_queue_delay_sample(tick, next->second.received_server_tick.value_or(tick));
    buffer.mark_applied(next->first, next->second);
    const tf::Vec3d& o = next->second.orientation;
    timelines.record_simulated(
        next->first, {0.5F, 0.5F, 60.0F},
        {static_cast<float>(o[0]), static_cast<float>(o[1]), static_cast<float>(o[2])});
  }

  tf::ClientInputBuffer buffer;
  tf::LabelTimelines timelines;
  tf::OwnerTimeline owner;
};

// A frame's whole life in the buffer: received (every 16th pair swapped on the
// wire, so the reorder buckets work too) and consumed two frames later.
void BM_InputBufferFrameLifecycle(benchmark::State& state) {
  BufferRig rig;
  long long label = 1;
  auto step = [&] {
    const long long tick = label;
    if (label % 16 == 0) {
      rig.receive(label + 1, tick);
      rig.receive(label, tick);
    } else if (label % 16 != 1) {
      rig.receive(label, tick);
    }
    if (label > 2) rig.consume(tick);
    ++label;
  };
  for (int i = 0; i < 1000; ++i) step();
  const std::uint64_t before = allocations();
  for (auto _ : state) step();
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InputBufferFrameLifecycle)->Unit(benchmark::kNanosecond);

// A client that sends and is never stepped: the queue sits at its bound and
// every frame pushes out the lowest one.
void BM_InputBufferFullQueue(benchmark::State& state) {
  BufferRig rig;
  long long label = 1;
  for (; label <= 1000; ++label) rig.receive(label, label);
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    rig.receive(label, label);
    ++label;
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InputBufferFullQueue)->Unit(benchmark::kNanosecond);

}  // namespace
