// A bot of the thread worker walks the generated hills to its mode's post 40
// blocks away and reports its arrival: the director's perception frames, the worker
// thread's brain planning route segments, intent intake, the motor and the
// server's own player physics.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "bots/runtime/bot_director.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "thread_director_fixture.h"

namespace tf::test {
namespace {

TEST(BrainTravelE2E, AThreadWorkerBotWalksFortyBlocksOverTheHillsToItsPostAndArrives) {
  // Goals from the mode alone, no team tasks.
  ThreadDirectorRun run(ThreadDirectorRun::options(
      voxel::MapKind::hills, [](ServerConfig& config) { config.bots.behavior_version = "classic"; }));
  ModeHarness& h = run.h;
  BotDirector& director = *run.director;
  Player* body = director.add_bot(TEAM1);
  ASSERT_NE(body, nullptr);
  const RuntimeBot& bot = director._runtime.at(body->id);
  // No enemy is in the match: the bot's goal is its mode's post on the enemy's
  // side, which does not move with the bot. Once the bot names it, the body is
  // set down 40 blocks away from it.
  const std::string role = "team_assault_enemy_side";
  std::optional<bots::Vector3> goal;
  for (int tick = 0; tick < 10 * h.server->config.tick_rate && !goal; ++tick) {
    ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    if (bot.intent && bot.intent->debug_goal && bot.intent->debug_role.starts_with(role))
      goal = bot.intent->debug_goal;
  }
  ASSERT_TRUE(goal.has_value()) << "the bot never walked to its post";
  const bots::Vector3 start = dry_spot_near(*h.server->world_manager, goal->x, goal->y, 40.0);
  body->set_position(start.x, start.y, start.z);

  std::string last_role;
  const int ticks = 120 * h.server->config.tick_rate;
  const auto arrived = [&] { return last_role.ends_with(":arrived"); };
  for (int tick = 0; tick < ticks && !arrived(); ++tick) {
    ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    if (bot.intent) last_role = bot.intent->debug_role;
  }
  const std::string where = "at (" + std::to_string(body->x) + ", " + std::to_string(body->y) + ", " +
                            std::to_string(body->z) + "), goal (" + std::to_string(goal->x) + ", " +
                            std::to_string(goal->y) + ", " + std::to_string(goal->z) + ")";
  EXPECT_EQ(last_role, role + ":arrived") << where;
  ASSERT_TRUE(bot.intent && bot.intent->debug_goal);
  EXPECT_EQ(*bot.intent->debug_goal, *goal) << "the same goal throughout";
  // A mode post counts as reached within its arrival radius of 5 blocks.
  EXPECT_LE(std::hypot(body->x - goal->x, body->y - goal->y), 5.0) << where;
}

}  // namespace
}  // namespace tf::test
