// Bots in the battlefield's river leave it through the whole bot path: the
// director's perception frames, the worker brain deciding each one, intent
// intake, the motor and the server's own player physics, in which a swimmer
// rests a cell deep in the sea bed and steps up onto a bank one level above
// the water only from a standstill, without jumping. The places of the first
// test are those where bots of a live match swam for 15 to 40 s. The brain
// decides in the frame hand-off itself, so the runs do not depend on thread
// timing.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bots/brain/worker_decisions.h"
#include "bots/nav/simple_navigation.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"

namespace tf::test {
namespace {

struct Swimmer {
  double x;
  double y;
  int class_id;
  int team;
  const char* bank;  // what lies beside the swimmer
  // Where on the bank the bot walks for a second before it is put into the
  // river, so that it swims with the goal it took there; none: it starts in
  // the water, without a goal.
  std::optional<double> walks_at_x = std::nullopt;
};

// Seconds of game time until the swimmer stands on dry ground, at most `limit`;
// the roles it went through.
std::pair<double, std::string> time_ashore(const Swimmer& swimmer, double limit) {
  MotorBench bench(voxel::MapKind::battlefield);
  BotDirector& director = bench.director();
  ModeHarness& h = bench.d.h;
  RuntimeBot& bot = bench.join(swimmer.team);
  Player& body = *bot.player;
  body.set_class_id(swimmer.class_id);

  bots::SimpleVoxelWorld nav;
  nav.load(director._make_map_snapshot());
  bots::SimpleBotBrain brain(nav, 8.0, h.clock);
  std::string roles;
  run_brain_inline(bench, nav, brain, body.id, [&](const bots::BotIntent& intent) {
    if (!roles.ends_with(intent.debug_role + " ")) roles += intent.debug_role + " ";
  });
  const int rate = h.server->config.tick_rate;
  if (swimmer.walks_at_x) {
    MotorBench::stand(bot, bench.world(), *swimmer.walks_at_x, swimmer.y);
    for (int tick = 0; tick < rate; ++tick) h.tick();
    roles += "| ";
  }
  body.set_position(swimmer.x, swimmer.y, voxel::BED_Z - 1.25);
  body.set_velocity(0.0, 0.0, 0.0);
  int tick = 0;
  for (; tick < limit * rate && !on_dry_ground(body, bench.world()); ++tick) h.tick();
  return {static_cast<double>(tick) / rate, roles};
}

TEST(BotRiverExit, SwimmersBesideALowBankLeaveTheRiverWithinAFewSeconds) {
  // Before the exit jump was paced, a soldier took 9 to 20 s to get out at
  // the low banks, and more than 5 s across the river from the tall one: it
  // bobbed against a bank until the step stalled, and swam on to the next.
  const std::vector<Swimmer> swimmers = {
      {261.55, 255.48, CLASS_SOLDIER, TEAM1, "one level up"},
      {259.55, 229.34, CLASS_SOLDIER, TEAM2, "one level up"},
      {260.55, 243.5, CLASS_ROCKETEER, TEAM1, "one level up"},
      {256.55, 175.5, CLASS_SOLDIER, TEAM2, "three levels up; one level up across the river"},
  };
  constexpr double LIMIT = 5.0;
  for (const Swimmer& swimmer : swimmers) {
    const auto [seconds, roles] = time_ashore(swimmer, LIMIT);
    EXPECT_LT(seconds, LIMIT) << "class " << swimmer.class_id << " of team " << swimmer.team << " at ("
                              << swimmer.x << ", " << swimmer.y << "), " << swimmer.bank << "; roles "
                              << roles;
  }
}

// Bots that got into the river on their way to a goal step out onto a low
// bank near them, rather than climbing out elsewhere or digging in:
// - the jump onto the bank is held while the body rests on the sea bed below
//   the landing (held only for a body risen over the lip, it gave way to the
//   water mode's other ways out at every rest, and the first bot took 11 s);
// - a low bank onto the ground the goal stands on counts as a swim, though
//   that ground is not the map's main ground (read as no swim at all, it let
//   the second bot dig a stair into the bank instead: 17 s).
TEST(BotRiverExit, SwimmersWithAGoalStepOutOntoALowBankNearThem) {
  const std::vector<Swimmer> swimmers = {
      {257.5, 256.5, CLASS_SOLDIER, TEAM1, "one level up, east", 265.5},
      {253.0, 145.5, CLASS_SOLDIER, TEAM2,
       "two and three levels up; one level up on the goal's side five rows on", 245.0},
  };
  constexpr double LIMIT = 5.0;
  for (const Swimmer& swimmer : swimmers) {
    const auto [seconds, roles] = time_ashore(swimmer, LIMIT);
    EXPECT_LT(seconds, LIMIT) << "team " << swimmer.team << " at (" << swimmer.x << ", " << swimmer.y << "), "
                              << swimmer.bank << "; roles " << roles;
  }
}

}  // namespace
}  // namespace tf::test
