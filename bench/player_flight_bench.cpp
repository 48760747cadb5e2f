// Body steps with the flight rules doing their most work: a burning jetpack
// (fuel, hand-off and thrust through the mover) and an armed parachute held
// over shallow ground, which probes the map's clearance under five points
// every frame. Each step goes through the real mover on the flat map; the
// player has a connection whose link only counts, so no packets are built.

#include <benchmark/benchmark.h>

#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "core/server_world.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace {

using tf::bench::SilentSink;
using NullLink = tf::bench::CountingLink;

constexpr double DT = 1.0 / 60.0;
constexpr double HIGH_Z = 10.0;

struct Flyer {
  Flyer() : server(make_config(), clock) {
    server.world_manager->load_map("no_such_map");
    connection = std::make_shared<tf::Connection>(server, std::make_unique<NullLink>(), 0U, 1U);
    connection->in_game = true;
    player = std::make_shared<tf::Player>(0, "flyer", tf::TEAM1, tf::DEFAULT_WEAPON_TOOL, connection.get());
    connection->player = player.get();
    server.players.emplace(0, player);
    player->spawn(240.5, 240.5, HIGH_Z);
  }

  static tf::ServerConfig make_config() {
    tf::ServerConfig config;
    config.maps_path = "no_such_folder";
    return config;
  }

  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  std::shared_ptr<tf::Connection> connection;
  std::shared_ptr<tf::Player> player;
};

void BM_JetpackBurningStep(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  Flyer flyer;
  tf::Player& p = *flyer.player;
  p.jetpack_id = tf::voxel::JETPACK_UGCBUILDER;  // never runs dry
  p.input.hover = true;
  int n = 0;
  for (auto _ : state) {
    p.update(DT);
    if (++n % 240 == 0) p.set_position(240.5, 240.5, HIGH_Z);
    benchmark::DoNotOptimize(p.z);
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_JetpackBurningStep);

void BM_ParachuteArmedOverShallowGround(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  Flyer flyer;
  // A tower right under one hull corner keeps the clearance short.
  for (int z = 16; z < tf::WorldManager::FLAT_MAP_Z; ++z)
    flyer.server.world_manager->set_block(241, 241, z, true, 0x808080);
  tf::Player& p = *flyer.player;
  p.parachute_id = tf::PARACHUTE_ID;
  p.set_position(240.7, 240.7, HIGH_Z);
  p.update(DT);
  p.input.jump = true;
  for (auto _ : state) {
    p.update(DT);
    if (!p._parachute_deploy_pending || p.z > HIGH_Z + 2.0) {
      p.set_position(240.7, 240.7, HIGH_Z);
      p.set_velocity(0.0, 0.0, 0.0);
      p._parachute_deploy_pending = true;
    }
    benchmark::DoNotOptimize(p.z);
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_ParachuteArmedOverShallowGround);

}  // namespace
