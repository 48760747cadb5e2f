// A bot of the thread worker walks the generated hills to a goal 40 blocks
// away and reports its arrival: the director's perception frames, the worker
// thread's brain planning route segments, intent intake, the motor and the
// server's own player physics.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bots/runtime/bot_director.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "worker_host_fixtures.h"

namespace tf::test {
namespace {

ModeHarness::Options hills_with_thread_worker() {
  ModeHarness::Options options;
  options.map = voxel::MapKind::hills;
  options.map_options.lift = 0;
  options.configure = [](ServerConfig& config) {
    config.bots.configured = true;
    config.bots.enabled = true;
    config.bots.seed = 11;
    config.bots.population_mode = "admin";
    config.bots.worker = "thread";
    config.max_players = 24;
    config.auto_balance = false;
  };
  return options;
}

// Off until the walk has a goal of its own: a visible enemy is now fought, not walked to.
TEST(BrainTravelE2E, DISABLED_AThreadWorkerBotWalksFortyBlocksOverTheHillsAndArrives) {
  ModeHarness h(hills_with_thread_worker());
  auto owned = std::make_unique<BotDirector>(*h.server, nullptr);  // the configured thread host
  BotDirector& director = *owned;
  h.server->bots = std::move(owned);
  director.start(0);
  Player* body = director.add_bot(TEAM1);
  ASSERT_NE(body, nullptr);
  const RuntimeBot& bot = director._runtime.at(body->id);
  // The stand-in goal choice walks to the nearest enemy: a still body 40 blocks away.
  Player& target = h.add_player("target", TEAM2);
  const bots::Vector3 spot = dry_spot_near(*h.server->world_manager, body->x, body->y, 40.0);
  target.set_position(spot.x, spot.y, spot.z);

  std::string role;
  const int ticks = 120 * h.server->config.tick_rate;
  const auto arrived = [&] { return role.ends_with(":arrived"); };
  for (int tick = 0; tick < ticks && !arrived(); ++tick) {
    h.tick();
    // Let the worker thread catch up with the frames of this tick, however busy the machine.
    ASSERT_TRUE(bots::test::eventually([&] { return director.supervisor->status().queued_frames == 0; }, 60.0));
    if (bot.intent) role = bot.intent->debug_role;
  }
  EXPECT_EQ(role, "stand-in:arrived") << "at (" << body->x << ", " << body->y << ", " << body->z << "), goal ("
                                      << spot.x << ", " << spot.y << ", " << spot.z << ")";
  EXPECT_LT(std::hypot(body->x - spot.x, body->y - spot.y), 3.0);
  director.supervisor->close(5.0);
}

}  // namespace
}  // namespace tf::test
