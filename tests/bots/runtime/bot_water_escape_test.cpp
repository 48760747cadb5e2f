// A bot dropped into a lake of the generated hills swims out onto dry ground
// through the whole bot path: the director's perception frames, the worker
// brain deciding each one, intent intake, the motor and the server's own
// player physics. The brain decides in the frame hand-off itself, so the run
// does not depend on thread timing.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bots/brain/worker_decisions.h"
#include "bots/nav/simple_navigation.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"

namespace tf::test {
namespace {

TEST(BotWaterEscape, ABotDroppedInALakeReachesDryGroundWithinAMinute) {
  MotorBench bench(voxel::MapKind::hills);
  BotDirector& director = bench.director();
  ModeHarness& h = bench.d.h;
  WorldManager& world = bench.world();
  RuntimeBot& bot = bench.join(TEAM1);
  const std::optional<std::pair<int, int>> spot = lake_spot(world);
  ASSERT_TRUE(spot) << "the generated hills have no lake";
  Player& body = *bot.player;
  body.set_position(spot->first + 0.5, spot->second + 0.5, voxel::BED_Z - 2.25);
  body.set_velocity(0.0, 0.0, 0.0);
  body.grounded = false;
  body.wade = true;

  bots::SimpleVoxelWorld nav;
  nav.load(director._make_map_snapshot());
  bots::SimpleBotBrain brain(nav, 8.0, h.clock);
  std::vector<std::string> roles;
  run_brain_inline(bench, nav, brain, body.id, [&](const bots::BotIntent& intent) {
    if (roles.empty() || roles.back() != intent.debug_role) roles.push_back(intent.debug_role);
  });

  const auto ashore = [&] { return on_dry_ground(body, world); };
  ASSERT_FALSE(ashore());
  const int ticks = 60 * h.server->config.tick_rate;
  int tick = 0;
  for (; tick < ticks && !ashore(); ++tick) h.tick();
  std::string trail;
  for (const std::string& role : roles) trail += role + " ";
  ASSERT_TRUE(ashore()) << "still at (" << body.x << ", " << body.y << ", " << body.z << ") wade " << body.wade
                        << " after roles " << trail;
  EXPECT_LT(body.z, voxel::WATER_Z - 1.0);
  ASSERT_FALSE(roles.empty());
  EXPECT_TRUE(roles.front().starts_with("water_")) << trail;
  EXPECT_GT(tick, h.server->config.tick_rate) << "a swim of six blocks or more takes over a second";
}

}  // namespace
}  // namespace tf::test
