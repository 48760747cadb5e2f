// One world-update snapshot tick for a full server: 32 live players, each a
// recipient, built once, sliced per recipient into observer parts and owner
// packets, framed and handed to the transport.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <array>
#include <memory>
#include <string>

#include "base/clock.h"
#include "bench_support.h"
#include "runtime/config.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "session/connection.h"
#include "session/world_update_replication.h"
#include "snapshot_world.h"

namespace {

using tf::bench::CountingLink;

using tf::Bytes;

using tf::bench::full_server;
using tf::bench::FullServer;
constexpr int PLAYERS = FullServer::PLAYERS;

// Every iteration is a snapshot tick: all observer parts and every owner row.
void BM_SnapshotTick32Players(benchmark::State& state) {
  FullServer& world = full_server();
  const auto sent = [&] {
    std::size_t packets = 0;
    for (const CountingLink* link : world.links) packets += link->packets;
    return packets;
  };
  const std::size_t before = sent();
  for (auto _ : state) {
    world.server->loop_count += 2;
    for (const auto& [id, player] : world.server->players)
      player->last_applied_input_loop = world.server->loop_count;
    world.server->replication->broadcast_world_updates();
  }
  state.counters["packets_per_tick"] =
      benchmark::Counter(static_cast<double>(sent() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SnapshotTick32Players)->Unit(benchmark::kMicrosecond);

// The serialization alone, shared by every recipient of a tick.
void BM_BuildSnapshot32Players(benchmark::State& state) {
  FullServer& world = full_server();
  for (auto _ : state) benchmark::DoNotOptimize(world.server->replication->build_world_update_data());
}
BENCHMARK(BM_BuildSnapshot32Players)->Unit(benchmark::kMicrosecond);

// Slicing one serialized snapshot into 32 recipients' observer parts.
void BM_SplitSnapshotFor32Recipients(benchmark::State& state) {
  FullServer& world = full_server();
  const Bytes data = world.server->replication->build_world_update_data();
  const auto view = tf::parse_world_update(data);
  for (auto _ : state) {
    for (int recipient = 0; recipient < PLAYERS; ++recipient) {
      std::vector<tf::ByteView> rows;
      rows.reserve(view->rows.size());
      for (const tf::ByteView row : view->rows) {
        if (row[0] != recipient) rows.push_back(row);
      }
      benchmark::DoNotOptimize(tf::split_observer_parts(view->prefix, rows, view->tail, 1329));
    }
  }
}
BENCHMARK(BM_SplitSnapshotFor32Recipients)->Unit(benchmark::kMicrosecond);

}  // namespace
