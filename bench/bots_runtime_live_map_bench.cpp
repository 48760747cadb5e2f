// The worker's snapshot of a live map after a long match: three cells dug
// out of 20,000 columns and three built on the column beside each, on a
// generated hilly map. The gameplay thread's share is the capture (a view of
// the world's edited columns: a copy of their tile pointers); it is set
// beside the joiner's capture of the same columns (their span records), which
// the gameplay thread pays for every joiner. Reading the columns out of the
// view, decoding the file and comparing them runs on a thread of its own and
// is measured apart. Target: the capture within 1 ms, whatever the edits.
//
// Then a whole worker start on a map dug across its surface, per worker host.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bench_support.h"
#include "bots/runtime/bot_director.h"
#include "bots/runtime/live_map_snapshot.h"
#include "bots/runtime/process_worker_host.h"
#include "bots/runtime/thread_worker_host.h"
#include "core/server.h"
#include "hills_server.h"
#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace {

constexpr int EDITED_COLUMNS = 20000;

struct EditedMap {
  EditedMap() {
    tf::WorldManager& world = *server->world_manager;
    for (int i = 0; i < EDITED_COLUMNS; ++i) {
      const int x = 16 + (i % 240) * 2;
      const int y = 16 + (i / 240) * 5;
      const int top = world.surface_z(x, y);
      if (top >= tf::voxel::WATER_Z) continue;
      std::vector<tf::voxel::Cell> dug;
      for (int z = top; z < top + 3 && z < tf::voxel::WATER_Z; ++z) dug.push_back({x, y, z});
      world.destroy_blocks(dug);
      for (int z = top - 3; z < top; ++z) world.set_block(x, y + 1, z, true, 0x606060, 20.0);
    }
  }

  tf::bench::SilentSink sink;
  tf::bench::HillsServer hills{"tf-live-map-XXXXXX", &sink};
  std::unique_ptr<tf::TumbleforgeServer>& server = hills.server;
};

EditedMap& edited_map() {
  static EditedMap instance;
  return instance;
}

void BM_LiveMapCaptureOnTheGameplayThread(benchmark::State& state) {
  tf::WorldManager& world = *edited_map().server->world_manager;
  for (auto _ : state) {
    tf::bots::LiveMapCapture capture;
    tf::bots::capture_live_map(world, capture);
    benchmark::DoNotOptimize(capture.edits.tiles.data());
  }
  state.counters["columns"] = static_cast<double>(world.dirty_columns.size());
  state.counters["built_cells"] = static_cast<double>(world.block_ledgers().block_health.size());
}
BENCHMARK(BM_LiveMapCaptureOnTheGameplayThread)->Unit(benchmark::kMicrosecond);

// For comparison: what a joiner's capture of the same columns costs.
void BM_JoinerCaptureOfTheSameColumns(benchmark::State& state) {
  tf::WorldManager& world = *edited_map().server->world_manager;
  for (auto _ : state) {
    const auto snapshot = world.capture_map_sync(world.dirty_columns, true);
    benchmark::DoNotOptimize(snapshot.get());
  }
}
BENCHMARK(BM_JoinerCaptureOfTheSameColumns)->Unit(benchmark::kMicrosecond);

void BM_LiveMapBuildOffTheGameplayThread(benchmark::State& state) {
  tf::bots::LiveMapCapture capture;
  tf::bots::capture_live_map(*edited_map().server->world_manager, capture);
  std::size_t cells = 0;
  for (auto _ : state) {
    const tf::bots::MapSnapshot snapshot = tf::bots::build_live_map_snapshot(capture);
    cells = snapshot.changed_cells.size();
    benchmark::DoNotOptimize(snapshot.changed_cells.data());
  }
  state.counters["changed_cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_LiveMapBuildOffTheGameplayThread)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ a worker start on a dug map

// A long match on the whole map: the top three cells of every dry column dug
// out (well over 500,000 cells) and one cell built with a recorded health on
// every eighth column.
struct DugMap {
  DugMap() {
    tf::WorldManager& world = *server->world_manager;
    for (int y = 1; y < tf::voxel::MAP_EDGE - 1; ++y) {
      std::vector<tf::voxel::Cell> row;
      for (int x = 1; x < tf::voxel::MAP_EDGE - 1; ++x) {
        const int top = world.surface_z(x, y);
        for (int z = top; z < top + 3 && z < tf::voxel::WATER_Z - 1; ++z) row.push_back({x, y, z});
      }
      dug += world.destroy_blocks(row).size();
    }
    for (int y = 2; y < tf::voxel::MAP_EDGE - 2; y += 2) {
      for (int x = 2 + (y / 2) % 4; x < tf::voxel::MAP_EDGE - 2; x += 4) {
        const int top = world.surface_z(x, y);
        if (top >= tf::voxel::WATER_Z - 1) continue;
        if (world.set_block(x, y, top - 1, true, 0x606060, 20.0)) ++built;
      }
    }
  }

  tf::bench::SilentSink sink;
  tf::bench::HillsServer hills{"tf-dug-map-XXXXXX", &sink};
  std::unique_ptr<tf::TumbleforgeServer>& server = hills.server;
  std::size_t dug = 0;
  std::size_t built = 0;
};

DugMap& dug_map() {
  static DugMap instance;
  return instance;
}

enum class WorkerKind { thread, process };

std::unique_ptr<tf::bots::WorkerHost> make_host(WorkerKind kind) {
  if (kind == WorkerKind::thread) return std::make_unique<tf::bots::AIThreadSupervisor>();
  tf::bots::ProcessHostOptions options;
  options.worker_program = TF_WORKER_PROGRAM;
  return std::make_unique<tf::bots::AIWorkerSupervisor>(tf::bots::WorkerSettings{}, std::move(options));
}

// The worker has its map: the thread host's snapshot is loaded, the process
// host's child has answered after taking in the whole transfer.
bool worker_has_map(const tf::bots::WorkerStatus& status, WorkerKind kind) {
  if (!status.running) return false;
  if (kind == WorkerKind::thread) return true;
  return status.last_heartbeat_batch_id >= 1 && !status.awaiting_snapshot_transfer_id;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The figures of one worker start.
struct StartFigures {
  double gameplay_max_ms = 0.0;
  double start_call_ms = 0.0;
  double load_s = 0.0;
  bool loaded = false;
};

// One worker start of a fresh director on the dug map: the director's start
// (the map's capture and whatever is handed over at once), then gameplay
// ticks of the director's update, each with one player edit (its feed
// reaches the worker host), until the worker has loaded the map, and a few
// ticks more. The director is left started in `director`.
StartFigures start_worker(tf::TumbleforgeServer& server, WorkerKind kind,
                          std::unique_ptr<tf::BotDirector>& director) {
  tf::WorldManager& world = *server.world_manager;
  const int edit_x = 3;
  const int edit_y = 3;
  const int edit_z = world.surface_z(edit_x, edit_y) - 1;
  StartFigures figures;
  director = std::make_unique<tf::BotDirector>(server, make_host(kind));
  const auto begun = std::chrono::steady_clock::now();
  auto step = std::chrono::steady_clock::now();
  director->start(0);
  figures.start_call_ms = elapsed_ms(step);
  figures.gameplay_max_ms = figures.start_call_ms;
  int ticks_after_load = -1;
  bool solid = false;
  while (ticks_after_load < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    step = std::chrono::steady_clock::now();
    solid = !solid;
    world.set_block(edit_x, edit_y, edit_z, solid, 0x404040, 9.0);
    director->update(server.tick_interval);
    const tf::bots::WorkerStatus status = director->status();
    figures.gameplay_max_ms = std::max(figures.gameplay_max_ms, elapsed_ms(step));
    if (ticks_after_load >= 0) {
      ++ticks_after_load;
    } else if (worker_has_map(status, kind)) {
      ticks_after_load = 0;
      figures.load_s = elapsed_ms(begun) / 1000.0;
    }
    if (elapsed_ms(begun) > 120000.0) return figures;
  }
  figures.loaded = true;
  return figures;
}

// One iteration is one worker start (above). `gameplay_max_ms` is the
// longest gameplay thread step over all iterations. Real worker hosts: the
// thread host's worker thread, the process host's bridge and child program.
// A start before those measured, for either host alike, is not counted: the
// process's first start pages its code in and comes right after seconds of
// work on the gameplay thread (digging the map), costs that only the host
// measured first would pay. Target: under 4 ms for both.
void run_worker_start(benchmark::State& state, WorkerKind kind) {
  DugMap& dug = dug_map();
  tf::TumbleforgeServer& server = *dug.server;
  server.config.bots.population_mode = "admin";
  double worst = 0.0;
  double start_worst = 0.0;
  double load_seconds = 0.0;
  std::size_t changed_cells = 0;
  std::unique_ptr<tf::BotDirector> director;
  start_worker(server, kind, director);
  director->close();
  director.reset();
  for (auto _ : state) {
    const StartFigures figures = start_worker(server, kind, director);
    if (!figures.loaded) {
      state.SkipWithError("the worker never loaded the map");
      break;
    }
    worst = std::max(worst, figures.gameplay_max_ms);
    start_worst = std::max(start_worst, figures.start_call_ms);
    load_seconds = std::max(load_seconds, figures.load_s);
    state.PauseTiming();
    director->close();
    director.reset();
    state.ResumeTiming();
  }
  changed_cells = dug.dug + dug.built;
  state.counters["gameplay_max_ms"] = worst;
  state.counters["start_call_ms"] = start_worst;
  state.counters["load_s"] = load_seconds;
  state.counters["edited_cells"] = static_cast<double>(changed_cells);
}

void BM_WorkerStartOnADugMapThreadHost(benchmark::State& state) {
  run_worker_start(state, WorkerKind::thread);
}
BENCHMARK(BM_WorkerStartOnADugMapThreadHost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WorkerStartOnADugMapProcessHost(benchmark::State& state) {
  run_worker_start(state, WorkerKind::process);
}
BENCHMARK(BM_WorkerStartOnADugMapProcessHost)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
