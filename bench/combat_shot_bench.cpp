// One shotgun trigger pull (10 pellets) validated and resolved against 32
// players (target: at most 50 us): the origin and aim checks, the fire gate,
// the seeded pellets and a hit test per pellet against every enemy's five
// boxes and the terrain. The transports are counting stand-ins and report no
// round trip, so no rewind is installed (the rewound bodies would be read
// from the same per-tick history); log lines go to a silent sink.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "protocol/packets_combat.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "world/world_manager.h"

namespace {

constexpr double EYE_Z = tf::WorldManager::FLAT_MAP_Z - 2.25;

struct Range {
  Range() : server(make_config(), clock) {
    server.world_manager->load_map("no_such_map");
    for (int i = 0; i < 32; ++i) {
      auto connection = std::make_shared<tf::Connection>(server, std::make_unique<tf::bench::CountingLink>(),
                                                         static_cast<std::uint32_t>(i), 1U);
      connection->in_game = true;
      const int team = i == 0 || i > 16 ? tf::TEAM1 : tf::TEAM2;
      auto player = std::make_shared<tf::Player>(i, "p" + std::to_string(i), team, tf::DEFAULT_WEAPON_TOOL,
                                                 connection.get());
      connection->player = player.get();
      server.players.emplace(i, player);
      connections.push_back(connection);
      // Enemies in a fan 8 to 24 blocks ahead of the shooter; team-mates behind it.
      const double ahead = i == 0 ? 0.0 : (i <= 16 ? 8.0 + i : -5.0 - i);
      const double side = i == 0 ? 0.0 : ((i % 5) - 2) * 0.6;
      player->spawn(256.5 + ahead, 256.5 + side, EYE_Z);
      place(*player, {256.5 + ahead, 256.5 + side, EYE_Z});
      player->god_mode = i != 0;  // hits land, nobody dies
    }
    shooter = server.players.at(0).get();
    shooter->set_tool(tf::SHOTGUN_TOOL);
    clock.advance(5.0);  // past every spawn protection
  }

  static tf::ServerConfig make_config() {
    tf::ServerConfig config;
    config.maps_path = "no_such_folder";
    return config;
  }
  static void place(tf::Player& p, const tf::CombatVec& eye) {
    p.x = p.eye_x = eye[0];
    p.y = p.eye_y = eye[1];
    p.z = p.eye_z = eye[2];
    p.set_orientation_vector(1.0, 0.0, 0.0);
  }

  bool fire(const tf::CombatVec& aim) {
    clock.advance(1.1);  // the shotgun's interval
    shooter->ammo_clip = 5;
    shooter->reloading = false;
    tf::protocol::ShootPacket packet;
    packet.x = static_cast<float>(shooter->eye_x);
    packet.y = static_cast<float>(shooter->eye_y);
    packet.z = static_cast<float>(shooter->eye_z);
    packet.ori_x = static_cast<float>(aim[0]);
    packet.ori_y = static_cast<float>(aim[1]);
    packet.ori_z = static_cast<float>(aim[2]);
    packet.seed = static_cast<std::uint8_t>(seed++);
    return tf::get_combat_system(server).handle_shot(*shooter, packet);
  }

  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  std::vector<std::shared_ptr<tf::Connection>> connections;
  tf::Player* shooter = nullptr;
  int seed = 0;
};

void run(benchmark::State& state, const tf::CombatVec& aim) {
  tf::bench::SilentSink sink;
  tf::set_log_sink(&sink);
  Range range;
  long long hits = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    hits += range.fire(aim) ? 1 : 0;
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  tf::set_log_sink(nullptr);
}

void BM_ShotgunShotIntoACrowdOf32(benchmark::State& state) {
  run(state, {1.0, 0.0, 0.02});
}
BENCHMARK(BM_ShotgunShotIntoACrowdOf32)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Pellets that meet nobody and no terrain: every enemy's boxes are still tested.
void BM_ShotgunShotPast32Players(benchmark::State& state) {
  run(state, {0.7, 0.0, -0.7});
}
BENCHMARK(BM_ShotgunShotPast32Players)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
