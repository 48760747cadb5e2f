// A bot of the thread worker walks the generated hills to a goal 40 blocks
// away and reports its arrival: the director's perception frames, the worker
// thread's brain planning route segments, intent intake, the motor and the
// server's own player physics.

#include <gtest/gtest.h>

#include <string>

#include "bots/runtime/bot_director.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "thread_director_fixture.h"

namespace tf::test {
namespace {

// Off until the walk has a goal of its own: a visible enemy is now fought, not walked to.
TEST(BrainTravelE2E, DISABLED_AThreadWorkerBotWalksFortyBlocksOverTheHillsAndArrives) {
  ThreadDirectorRun run(voxel::MapKind::hills);
  ModeHarness& h = run.h;
  BotDirector& director = *run.director;
  Player* body = director.add_bot(TEAM1);
  ASSERT_NE(body, nullptr);
  // The stand-in goal choice walks to the nearest enemy: a still body 40 blocks away.
  Player& target = h.add_player("target", TEAM2);
  const bots::Vector3 spot = dry_spot_near(*h.server->world_manager, body->x, body->y, 40.0);
  target.set_position(spot.x, spot.y, spot.z);

  std::string role;
  const int ticks = 120 * h.server->config.tick_rate;
  const auto arrived = [&] { return role.ends_with(":arrived"); };
  for (int tick = 0; tick < ticks && !arrived(); ++tick) {
    ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    role = run.role(body->id);
  }
  EXPECT_EQ(role, "stand-in:arrived") << "at (" << body->x << ", " << body->y << ", " << body->z << "), goal ("
                                      << spot.x << ", " << spot.y << ", " << spot.z << ")";
  EXPECT_LT(std::hypot(body->x - spot.x, body->y - spot.y), 3.0);
}

}  // namespace
}  // namespace tf::test
