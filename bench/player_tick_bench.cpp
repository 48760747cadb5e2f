// The players phase of one tick for 64 humans, each with one buffered client
// frame (target: well under 0.5 ms). The humans walk, strafe and sprint over
// the flat map; the frames are recorded outside the measured time, as the
// packet drain does before the phase.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_support.h"
#include "core/server.h"
#include "core/server_world.h"
#include "core/tick_scheduler.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"

namespace {

using QuietSink = tf::bench::SilentSink;
using QuietLink = tf::bench::CountingLink;

constexpr double DT = 1.0 / 60.0;

// Ownership is split: server.players holds the shared pointers that keep the players alive, while
// humans and each connection hold raw ones, so no player may leave that map while the room is in
// use.
struct Room {
  explicit Room(int count) : server(make_config(), clock) {
    server.world_manager->load_map("no_such_map");
    for (int i = 0; i < count; ++i) {
      auto connection = std::make_shared<tf::Connection>(server, std::make_unique<QuietLink>(),
                                                         static_cast<std::uint32_t>(i), 1U);
      connection->in_game = true;
      auto player = std::make_shared<tf::Player>(i, "p" + std::to_string(i), i % 2 == 0 ? tf::TEAM1 : tf::TEAM2,
                                                 tf::DEFAULT_WEAPON_TOOL, connection.get());
      connection->player = player.get();
      // Eight to a row, 3 apart, with integer division picking the row: player 10 spawns at x
      // 246.5, y 243.5.
      player->spawn(240.5 + (i % 8) * 3.0, 240.5 + (i / 8) * 3.0, tf::WorldManager::FLAT_MAP_Z - 2.25);
      // Each player was given only a raw connection pointer, so this list keeps the connections
      // alive.
      connections.push_back(connection);
      server.players.emplace(i, player);
      humans.push_back(player.get());
    }
  }

  static tf::ServerConfig make_config() {
    tf::ServerConfig config;
    config.maps_path = "no_such_folder";
    return config;
  }

  // One frame per human, as the packet drain would record it.
  void receive_frames() {
    // The benchmark calls the players phase directly, so the tick count and clock are moved on
    // here, before the frames are stamped with the new tick.
    ++server.loop_count;
    clock.advance(DT);
    for (std::size_t i = 0; i < humans.size(); ++i) {
      tf::MovementFlags flags{};
      flags[0] = true;                     // forward
      // The strafing third changes every 90 labels: humans 0, 3, 6 at labels 1 to 89, then 2, 5, 8
      // from label 90.
      flags[2] = (label / 90 + i) % 3 == 0;  // strafing now and then
      flags[7] = i % 2 == 0;               // sprint
      tf::ActionFlags actions{};
      actions[4] = true;
      // Headings start 0.7 rad apart and turn 0.01 rad a frame, a full circle in about 628 frames,
      // so nobody keeps walking one way.
      const double angle = 0.7 * static_cast<double>(i) + 0.01 * static_cast<double>(label);
      humans[i]->record_input_frame(label, flags, {std::cos(angle), std::sin(angle), 0.0}, actions,
                                    server.loop_count);
    }
    // Raised once after the loop, so all humans share a label within a tick and each sees
    // consecutive labels.
    ++label;
  }

  // Must stay declared above the server, which is constructed with it.
  tf::ManualClock clock;
  tf::TumbleforgeServer server;
  std::vector<std::shared_ptr<tf::Connection>> connections;
  std::vector<tf::Player*> humans;
  long long label = 1;
};

void BM_PlayersPhase64HumansOneFrameEach(benchmark::State& state) {
  QuietSink sink;
  tf::set_log_sink(&sink);
  Room room(64);
  // One simulated second of untimed rounds, each recording and consuming frames just as the
  // measured loop does.
  for (int i = 0; i < 60; ++i) {
    room.receive_frames();
    room.server.simulation_runtime->_simulate_players();
  }
  for (auto _ : state) {
    room.receive_frames();
    const auto start = std::chrono::steady_clock::now();
    room.server.simulation_runtime->_simulate_players();
    const auto end = std::chrono::steady_clock::now();
    // Only the phase between the two clock reads is reported; this pairs with UseManualTime in the
    // registration.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["applied"] = static_cast<double>(room.humans.front()->input_counters.applied);
  // The sink is a local, so it is detached before it goes out of scope.
  tf::set_log_sink(nullptr);
}
BENCHMARK(BM_PlayersPhase64HumansOneFrameEach)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
