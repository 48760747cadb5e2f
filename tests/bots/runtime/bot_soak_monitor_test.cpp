/*
 * Feeds hand-made snapshots and intents to the soak monitor and reads its fault counters. Each
 * observe() call is one sample with an explicit time, and the monitor carries position, action and
 * timing over from earlier samples of the same bot. Times therefore rise within a monitor, and
 * cases that must not influence each other get a monitor of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bots/runtime/bot_soak_monitor.h"
#include "gamedata/enums.h"

namespace tf::test {
namespace {

// Every snapshot has player id 3 and generation 1, so successive calls describe one bot; a second
// player needs another id. The eye sits at the position itself, which keeps look angles easy to
// work out.
bots::PlayerSnapshot bot_at(double x, double y, double z, int team = TEAM1) {
  bots::PlayerSnapshot snapshot;
  snapshot.player_id = 3;
  snapshot.generation = 1;
  snapshot.team = team;
  snapshot.alive = snapshot.spawned = true;
  snapshot.position = {x, y, z};
  snapshot.eye = {x, y, z};
  return snapshot;
}

// Aims at the centre of the cell, so equal cell coordinates give an identical action each time.
bots::BotIntent build_at(int x, int y, int z) {
  bots::BotIntent intent;
  intent.action.kind = bots::BotActionKind::BUILD;
  intent.action.position = bots::Vector3{x + 0.5, y + 0.5, z + 0.5};
  intent.debug_role = "fortify";
  return intent;
}

// 601 samples 0.1 s apart span 60 s. The time without moving is recorded, but an idle bot adds to
// no loop or stall counter.
TEST(BotSoakMonitor, StandingStillIsNoFault) {
  BotSoakMonitor monitor;
  bots::BotIntent idle;
  idle.debug_role = "defend";
  for (int i = 0; i <= 600; ++i) monitor.observe(i * 0.1, bot_at(100, 100, 50), idle, {});
  EXPECT_EQ(monitor.action_loops, 0);
  EXPECT_EQ(monitor.jump_loops, 0);
  EXPECT_EQ(monitor.navigation_stalls, 0);
  EXPECT_NEAR(monitor.max_stationary_seconds, 60.0, 1e-9);
}

TEST(BotSoakMonitor, ARepeatedBuildWithoutProgressIsOneLoopAndMovingResetsIt) {
  BotSoakMonitor monitor;
  for (int i = 0; i <= 40; ++i) monitor.observe(i * 0.1, bot_at(100, 100, 50), build_at(101, 100, 50), {});
  EXPECT_EQ(monitor.action_loops, 1) << "once per signature";
  // A move of a quarter block restarts the timing at 4.1 s and lets the same action count again.
  // At 7.0 s only 2.9 s have passed; at 7.2 s it is 3.1 s and the second loop is counted.
  monitor.observe(4.1, bot_at(100.25, 100, 50), build_at(101, 100, 50), {});
  for (int i = 42; i <= 70; ++i) monitor.observe(i * 0.1, bot_at(100.25, 100, 50), build_at(101, 100, 50), {});
  EXPECT_EQ(monitor.action_loops, 1) << "2.9 s since the move";
  monitor.observe(7.2, bot_at(100.25, 100, 50), build_at(101, 100, 50), {});
  EXPECT_EQ(monitor.action_loops, 2);

  BotSoakMonitor jumping;
  bots::BotIntent jump;
  jump.movement.jump = true;
  // Moves 0.3 blocks a sample, 15 blocks in 5 s. The later runs start at 10 s and 20 s and at
  // distant places, so neither continues the run before it.
  for (int i = 0; i <= 50; ++i) jumping.observe(i * 0.1, bot_at(100 + i * 0.3, 100, 50), jump, {});
  EXPECT_EQ(jumping.jump_loops, 0) << "a jumping bot that gets somewhere";
  bots::BotIntent step = build_at(100, 100, 51);
  step.movement.jump = true;
  step.movement.affordance = bots::MovementAffordance::BUILD_STEP;
  for (int i = 0; i <= 50; ++i) jumping.observe(10 + i * 0.1, bot_at(200, 100, 50), step, {});
  EXPECT_EQ(jumping.jump_loops, 0) << "a build step";
  for (int i = 0; i <= 25; ++i) jumping.observe(20 + i * 0.1, bot_at(300, 100, 50), jump, {});
  EXPECT_EQ(jumping.jump_loops, 1);
}

// The lower bound belongs to the volume and the upper one does not: z = -16 passes and z = 240
// fails. NaN needs its own case because every ordered comparison with it is false, so a check that
// only asks whether a value is out of range would accept it.
TEST(BotSoakMonitor, LookTargetsMustLieInTheMapVolume) {
  const struct {
    bots::Vector3 target;
    bool valid;
  } cases[] = {{{10, 10, -16}, true},  {{10, 10, 240}, false}, {{10, 10, 239.9}, true},
               {{512, 10, 5}, false},  {{-0.1, 10, 5}, false}, {{10, 10, NAN}, false}};
  for (const auto& c : cases) {
    BotSoakMonitor monitor;
    bots::BotIntent intent;
    intent.look = bots::LookIntent{c.target};
    monitor.observe(0.0, bot_at(10, 10, 5), intent, {});
    EXPECT_EQ(monitor.invalid_looks, c.valid ? 0 : 1) << c.target.x << " " << c.target.z;
  }
  BotSoakMonitor steep;
  bots::BotIntent up;
  // From the eye at (10, 10, 5) the target is 3 blocks away horizontally and 9 vertically, about
  // 72 degrees off the horizontal.
  up.look = bots::LookIntent{{10, 13, 14}};
  steep.observe(0.0, bot_at(10, 10, 5), up, {});
  EXPECT_EQ(steep.steep_looks, 1);
}

// The reach is 8 blocks inclusive, and a team mate at 4 blocks does not count.
TEST(BotSoakMonitor, BuildingWithAnEnemyInReach) {
  const struct {
    double enemy_x;
    int team;
    long long violations;
  } cases[] = {{108.0, TEAM2, 1}, {108.01, TEAM2, 0}, {104.0, TEAM1, 0}};
  for (const auto& c : cases) {
    BotSoakMonitor monitor;
    std::vector<bots::PlayerSnapshot> roster{bot_at(c.enemy_x, 100, 50, c.team)};
    // The observed bot already has id 3, so the other player must differ.
    roster[0].player_id = 9;
    monitor.observe(0.0, bot_at(100, 100, 50), build_at(99, 100, 50), roster);
    EXPECT_EQ(monitor.priority_violations, c.violations) << c.enemy_x;
  }
  BotSoakMonitor zombie;
  bots::PlayerSnapshot climber = bot_at(100, 100, 50);
  climber.class_id = CLASS_ZOMBIE;
  bots::BotIntent climb = build_at(100, 100, 49);
  climb.debug_role = "zombie_build_climb";
  // About 5.1 blocks away, well within the reach that counts as a violation for another builder.
  // Smaller z is higher, so this enemy stands 5 levels above the bot.
  const std::vector<bots::PlayerSnapshot> above{bot_at(101, 100, 45, TEAM2)};
  zombie.observe(0.0, climber, climb, above);
  EXPECT_EQ(zombie.priority_violations, 0) << "a zombie climbing toward a victim above";
}

TEST(BotSoakMonitor, SummaryKeysInOrder) {
  BotSoakMonitor monitor;
  monitor.observe(0.0, bot_at(1, 1, 1), build_at(2, 1, 1), {});
  monitor.observe(0.1, bot_at(1, 1, 1), bots::BotIntent{}, {});
  monitor.observe(0.2, bot_at(1, 1, 1), bots::BotIntent{}, {});
  std::vector<std::string> keys;
  // The ordered variant keeps insertion order, where plain nlohmann::json would sort the keys and
  // make this comparison meaningless.
  const nlohmann::ordered_json summary = monitor.summary();
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"samples", "bots_observed", "priority_violations", "action_loops",
                                            "jump_loops", "navigation_stalls", "invalid_looks", "steep_looks",
                                            "water_samples", "max_stationary_seconds", "max_water_seconds",
                                            "roles", "actions"}));
  // The build came first but occurs once, against two samples without an action. Neither
  // first-seen nor alphabetical order would put idle ahead of fortify.
  EXPECT_EQ(summary["actions"].begin().key(), "none") << "most common first";
  EXPECT_EQ(summary["roles"].begin().key(), "idle");
}

}  // namespace
}  // namespace tf::test
