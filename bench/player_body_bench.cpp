// Body step speed through the player: one body stepped among 32 others
// (target: at most 2 us a step) and a whole tick of 64 bodies, each among the
// other 63 that are enemies (target: well under 0.2 ms). The bodies walk,
// strafe and sprint over a flat map with a field of one- and two-cell blocks.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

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

namespace {

using tf::bench::SilentSink;
using NullLink = tf::bench::CountingLink;

constexpr double DT = 1.0 / 60.0;

struct Crowd {
  explicit Crowd(int count) : server(make_config(), clock) {
    server.world_manager->load_map("no_such_map");
    // Scattered blocks so walkers meet ledges and walls.
    for (int i = 0; i < 200; ++i) {
      const int x = 230 + (i * 37) % 50;
      const int y = 230 + (i * 53) % 50;
      for (int h = 1; h <= 1 + i % 2; ++h)
        server.world_manager->set_block(x, y, tf::WorldManager::FLAT_MAP_Z - h, true, 0x808080);
    }
    for (int i = 0; i < count; ++i) {
      auto connection = std::make_shared<tf::Connection>(server, std::make_unique<NullLink>(),
                                                         static_cast<std::uint32_t>(i), 1U);
      connection->in_game = true;
      auto player =
          std::make_shared<tf::Player>(i, "p" + std::to_string(i), i % 2 == 0 ? tf::TEAM1 : tf::TEAM2,
                                       tf::DEFAULT_WEAPON_TOOL, connection.get());
      connection->player = player.get();
      player->spawn(240.5 + (i % 8) * 3.0, 240.5 + (i / 8) * 3.0, tf::WorldManager::FLAT_MAP_Z - 2.25);
      player->set_orientation_vector(std::cos(i * 0.7), std::sin(i * 0.7), 0.0);
      player->update_input(true, false, i % 3 == 0, false, false, i % 5 == 0, false, i % 2 == 0);
      connections.push_back(connection);
      server.players.emplace(i, player);
      bodies.push_back(player.get());
    }
    // Settle, so the measured steps are walking, not landing.
    for (int i = 0; i < 30; ++i)
      for (tf::Player* p : bodies) p->update(DT);
  }

  static tf::ServerConfig make_config() {
    tf::ServerConfig config;
    config.same_team_collision = true;  // every other body is in every list
    config.maps_path = "no_such_folder";
    return config;
  }

  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  std::vector<std::shared_ptr<tf::Connection>> connections;
  std::vector<tf::Player*> bodies;
};

void BM_BodyStepAmong32(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  Crowd crowd(33);
  tf::Player& body = *crowd.bodies.front();
  int n = 0;
  for (auto _ : state) {
    body.update(DT);
    // Bring it back into the crowd every two seconds of walking.
    if (++n % 120 == 0) body.set_position(240.5, 240.5, tf::WorldManager::FLAT_MAP_Z - 2.25);
    benchmark::DoNotOptimize(body.x);
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_BodyStepAmong32);

void BM_TickOf64Bodies(benchmark::State& state) {
  SilentSink sink;
  tf::set_log_sink(&sink);
  Crowd crowd(64);
  for (auto _ : state) {
    for (tf::Player* p : crowd.bodies) p->update(DT);
    benchmark::DoNotOptimize(crowd.bodies.front()->x);
  }
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_TickOf64Bodies)->Unit(benchmark::kMicrosecond);

}  // namespace
