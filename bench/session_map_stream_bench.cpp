// The gameplay thread's share of a join's map stream: freezing the snapshot
// and binding the joiner to the terrain journal (one event-loop turn under
// the map-sync lock), and queueing the stream's packets. The compression of
// a first joiner runs on a worker thread and is measured apart, as the cost
// that never touches the gameplay thread.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/clock.h"
#include "bench_support.h"
#include "hills_server.h"
#include "core/map_journal.h"
#include "core/server.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session/loader_handshake.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace {

using tf::bench::CountingLink;

using tf::Bytes;

// A server with a generated hilly map and one loading connection.
struct Joiner {
  Joiner() {
    server->_on_connect_sync(&peer, 168);
    connection = server->get_connection(&peer);
    connection->use_link(std::make_unique<CountingLink>());
  }

  tf::bench::HillsServer hills{"tf-map-stream-XXXXXX"};
  std::unique_ptr<tf::TumbleforgeServer>& server = hills.server;
  ENetPeer peer{};
  tf::Connection* connection = nullptr;
};

// A later joiner of the same revision: capture (served from the cache),
// journal binding and the queueing of every chunk.
void BM_MapStreamGameplayShareCached(benchmark::State& state) {
  Joiner joiner;
  tf::WorldManager& world = *joiner.server->world_manager;
  const auto warm = world.iter_full_sync_chunks();
  std::size_t chunks = warm ? warm->size() : 0;
  for (auto _ : state) {
    const auto snapshot = world.capture_map_sync(world.dirty_columns, true);
    joiner.server->map_journal->mark_map_snapshot_complete(joiner.connection->connection_id(),
                                                           "127.0.0.1:50000");
    const auto built = snapshot->build_chunks();  // the cached list: no work
    tf::send_map_sync_stream(*joiner.connection, *built);
    benchmark::DoNotOptimize(built);
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_MapStreamGameplayShareCached)->Unit(benchmark::kMillisecond);

// A first joiner after terrain changes: the capture with 64 changed columns
// serialised on the gameplay thread (the compression itself is not).
void BM_MapStreamCaptureAfterEdits(benchmark::State& state) {
  Joiner joiner;
  tf::WorldManager& world = *joiner.server->world_manager;
  for (int i = 0; i < 64; ++i) world.set_block(100 + i, 200, 100, true, 0x336699);
  for (auto _ : state) {
    const auto snapshot = world.capture_map_sync(world.dirty_columns, true);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_MapStreamCaptureAfterEdits)->Unit(benchmark::kMillisecond);

// The compression of a full stream, which runs on a map-sync worker thread.
void BM_MapStreamWorkerCompression(benchmark::State& state) {
  Joiner joiner;
  tf::WorldManager& world = *joiner.server->world_manager;
  const auto snapshot = world.capture_map_sync({}, true);
  for (auto _ : state) {
    tf::MapSyncSnapshot fresh = *snapshot;
    fresh.cached_chunks.reset();
    benchmark::DoNotOptimize(fresh.build_chunks());
  }
}
BENCHMARK(BM_MapStreamWorkerCompression)->Unit(benchmark::kMillisecond);

}  // namespace
