#pragma once

// A mode harness whose bot director runs the configured thread worker host:
// the real perception frames, the worker thread's brain, intent intake, the
// motor and the server's own physics. The run is stepped tick by tick and
// waits for the worker thread after each one, so a busy machine only slows
// it down. The worker loads the map as it was loaded from its file: build
// test terrain after the run starts, so that it reaches the worker as changes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "support/mode_harness.h"
#include "voxel/map_generator.h"
#include "worker_host_fixtures.h"

namespace tf::test {

struct ThreadDirectorRun {
  explicit ThreadDirectorRun(voxel::MapKind map) : ThreadDirectorRun(options(map)) {}
  explicit ThreadDirectorRun(ModeHarness::Options harness) : h(std::move(harness)) {
    auto owned = std::make_unique<BotDirector>(*h.server, nullptr);  // the configured thread host
    director = owned.get();
    h.server->bots = std::move(owned);
    director->start(0);
  }
  ~ThreadDirectorRun() { director->supervisor->close(5.0); }
  ThreadDirectorRun(const ThreadDirectorRun&) = delete;
  ThreadDirectorRun& operator=(const ThreadDirectorRun&) = delete;

  // The bots of these runs: the thread worker host, an admin population, one seed.
  static void thread_worker_bots(ServerConfig& config, std::int64_t seed = 11) {
    config.bots.configured = true;
    config.bots.enabled = true;
    config.bots.seed = seed;
    config.bots.population_mode = "admin";
    config.bots.worker = "thread";
    config.max_players = 24;
    config.auto_balance = false;
  }

  // The map kind with its ground where the generator puts it; `also` adjusts
  // the configuration after the bot settings.
  static ModeHarness::Options options(voxel::MapKind map, std::function<void(ServerConfig&)> also = {}) {
    ModeHarness::Options out;
    out.map = map;
    out.map_options.lift = 0;
    out.configure = [also = std::move(also)](ServerConfig& config) {
      thread_worker_bots(config);
      if (also) also(config);
    };
    return out;
  }

  // One tick, then the worker thread catches up with that tick's frames.
  // False when the worker never does (a minute of real time).
  [[nodiscard]] bool step() {
    h.tick();
    return bots::test::eventually([&] { return director->supervisor->status().queued_frames == 0; }, 60.0);
  }

  // The debug role of the bot's current intent, or "".
  std::string role(int player_id) const {
    const RuntimeBot& bot = director->_runtime.at(player_id);
    return bot.intent ? bot.intent->debug_role : std::string();
  }

  ModeHarness h;
  BotDirector* director = nullptr;
};

}  // namespace tf::test
