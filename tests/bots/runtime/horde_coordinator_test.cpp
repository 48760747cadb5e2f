/*
 * Checks how the horde coordinator shares survivors among zombies and turns each bot's situation
 * into an order with a role, a goal and sometimes cells to dig. The tests pass hand-placed
 * members, survivors and siege plans with an explicit time, then compare orders and metrics. A
 * coordinator remembers targets and progress between calls, so cases that need a clean start build
 * a new one, while the hysteresis and stuck cases call the same one repeatedly with rising times
 * or moved survivors. Some plans get a voxel probe and fit goals to the terrain; others run
 * without one.
 */
#include "bots/runtime/horde_coordinator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "voxel_set.h"

namespace tf::bots {
namespace {

using test::VoxelSet;

// The floor height shared by the tests. Z grows downwards: G - 1 is the first cell above the
// ground, and G - 10 is ten blocks up.
constexpr int G = 200;

// Flags keep their defaults, so a test changes `is_bot` or `can_dig` afterwards where it matters.
HordeMember bot(std::int64_t id, double x, double y, int floor = G) {
  return {id, VoxelSet::standing_on(x, y, floor)};
}

// A survivor nobody was sent to gets no entry at all, so comparing whole maps also catches one
// left out.
std::map<std::int64_t, int> count_targets(const std::map<std::int64_t, std::int64_t>& assigned) {
  std::map<std::int64_t, int> counts;
  for (const auto& [zombie, target] : assigned) ++counts[target];
  return counts;
}

TEST(HordeCoordinator, TargetsSpreadUnderTheCapAndKeepTheirPreviousChoice) {
  HordeCoordinator horde;
  const std::vector<SurvivorTarget> two{{1, VoxelSet::standing_on(100.5, 100.5, G)},
                                        {2, VoxelSet::standing_on(120.5, 100.5, G)}};
  std::vector<HordeMember> six;
  // Each bot is hypot(10, 5), about 11.2 blocks, from both survivors, so distance alone cannot
  // produce the even split.
  for (int id = 10; id < 16; ++id) six.push_back(bot(id, 110.5, id % 2 == 0 ? 95.5 : 105.5));
  EXPECT_EQ(count_targets(horde.assign_targets(six, two)), (std::map<std::int64_t, int>{{1, 3}, {2, 3}}));

  // Hysteresis: the previous target at 20 against a cheapest at 15 is kept, at 28 it is not.
  HordeCoordinator keeper;
  const HordeMember lone = bot(5, 100.5, 100.5);
  const SurvivorTarget old_far{1, VoxelSet::standing_on(120.5, 100.5, G)};
  // With a single survivor on offer the choice is forced, which plants the previous target that
  // the next two calls build on. The same coordinator must be used for all three.
  keeper.assign_targets(std::vector{lone}, std::vector{old_far});
  const SurvivorTarget cheaper{2, VoxelSet::standing_on(85.5, 100.5, G)};
  // The old target costs 5 more than the cheaper one here and 13 more in the next call; only the
  // larger gap makes the bot switch.
  EXPECT_EQ(keeper.assign_targets(std::vector{lone}, std::vector{old_far, cheaper}).at(5), 1);
  const SurvivorTarget moved_off{1, VoxelSet::standing_on(128.5, 100.5, G)};
  EXPECT_EQ(keeper.assign_targets(std::vector{lone}, std::vector{moved_off, cheaper}).at(5), 2);

  // A full target costs 1000 more: human infected load survivor 1 to the cap (3 infected, 2 survivors: cap
  // 3).
  HordeCoordinator loaded;
  std::vector<HordeMember> crowd{bot(1, 101.5, 100.5), bot(2, 99.5, 100.5), bot(3, 100.5, 101.5)};
  crowd[0].is_bot = crowd[1].is_bot = false;
  const std::vector<SurvivorTarget> far_apart{{7, VoxelSet::standing_on(100.5, 100.5, G)},
                                              {8, VoxelSet::standing_on(400.5, 400.5, G)}};
  // Humans count towards the load but receive no target themselves, so only bot 3 is in the
  // result. Two humans are below the cap of 3, so it still joins the near survivor.
  EXPECT_EQ(loaded.assign_targets(crowd, far_apart), (std::map<std::int64_t, std::int64_t>{{3, 7}}));
  crowd.push_back(bot(4, 100.5, 99.5));
  crowd[0].is_bot = false;
  crowd.push_back(bot(5, 100.5, 98.5));
  crowd[2].is_bot = false;
  // Three humans at survivor 7 reach the cap of max(1, ceil(5 / 2)) + 1 = 4 after one bot joins them.
  const auto assigned = loaded.assign_targets(crowd, far_apart);
  // The second bot finds survivor 7 full. Going there would cost over 1000, while survivor 8 is
  // only about 424 blocks away (300 on each axis), so it takes the long way.
  EXPECT_EQ(count_targets(assigned), (std::map<std::int64_t, int>{{7, 1}, {8, 1}}));
  EXPECT_TRUE(loaded.assign_targets(crowd, {}).empty());
}

TEST(HordeCoordinator, TheNearestTwoHuntAndTheFollowersFlankWithinRange) {
  VoxelSet world;
  world.ground = G;
  HordeCoordinator horde;
  const std::vector<SurvivorTarget> target{{1, VoxelSet::standing_on(200.5, 200.5, G)}};
  std::vector<HordeMember> hunters;
  // Each id equals the bot's distance from the survivor, so `orders.at(20)` is the bot 20 blocks
  // away.
  for (double d : {5.0, 8.0, 20.0, 30.0, 60.0}) hunters.push_back(bot(static_cast<int>(d), 200.5 + d, 200.5));
  const auto orders = horde.plan(hunters, target, {}, 0.0, world.probe());
  std::vector<std::string> roles;
  for (const HordeMember& h : hunters) roles.push_back(orders.at(h.player_id).role);
  // The last bot is no follower: at 60 blocks it is beyond flanking range and simply hunts.
  EXPECT_EQ(roles, (std::vector<std::string>{"hunt", "hunt", "flank", "flank", "hunt"}));
  for (std::int64_t id : {20, 30}) {
    const Vector3& goal = orders.at(id).goal;
    // The tolerance covers the snap to a column's centre, which moves the goal slightly off the
    // 6-block ring.
    EXPECT_NEAR(std::hypot(goal.x - 200.5, goal.y - 200.5), 6.0, 1.0);
    EXPECT_DOUBLE_EQ(goal.z, G - PLAYER_SUPPORT_OFFSET);
    EXPECT_EQ(orders.at(id).role_code(), 1);
  }
  EXPECT_EQ(orders.at(5).goal, target[0].position);
}

// Three dig sites ten blocks apart, each of them a one-cell cut just above the ground.
SiegeInfo three_site_siege() {
  CollapsePlan plan;
  plan.cut = {{100, 100, G - 1}, {110, 100, G - 1}, {120, 100, G - 1}};
  plan.sites = plan.cut;
  plan.cost = 3;
  return {true, G, plan, 0.0};
}

TEST(HordeCoordinator, ASiegeStaffsTheClawSitesAndRingsTheRest) {
  const std::vector<SurvivorTarget> target{{1, VoxelSet::standing_on(110.5, 100.5, G - 10)}};
  const std::map<std::int64_t, SiegeInfo> sieges{{1, three_site_siege()}};
  struct Case {
    int bots;
    int diggers;
    int surround;
  };
  for (const Case& c : {Case{8, 6, 2}, Case{7, 3, 4}}) {
    // A new coordinator for each case, so `dig_orders` counts this plan alone and no earlier
    // target or progress carries over.
    HordeCoordinator horde;
    std::vector<HordeMember> zombies;
    for (int i = 0; i < c.bots; ++i) zombies.push_back(bot(20 + i, 100.5 + 3 * i, 104.5));
    const auto orders = horde.plan(zombies, target, sieges, 0.0);
    std::map<std::string, int> roles;
    std::map<Cell, int> per_site;
    for (const auto& [id, order] : orders) {
      ++roles[order.role];
      if (order.role == "dig_root") {
        ++per_site[*order.aim];
        EXPECT_EQ(order.cells, std::vector<Cell>{*order.aim});
        // Without a probe the stand spot is the site's column at the horde's floor.
        EXPECT_EQ(order.goal, (Vector3{order.aim->x + 0.5, order.aim->y + 0.5, G - PLAYER_SUPPORT_OFFSET}));
      }
    }
    EXPECT_EQ(roles["dig_root"], c.diggers) << c.bots;
    EXPECT_EQ(roles["surround"], c.surround) << c.bots;
    // Every site is staffed in both cases. Seven bots give exactly one digger per site, eight give
    // six diggers for the three; one bot fewer therefore costs three diggers.
    EXPECT_EQ(per_site.size(), 3u);
    EXPECT_EQ(horde.metrics().dig_orders, c.diggers);
  }

  // Without a plan only bots that can dig or build climb; the rest ring at 7 and 9 alternately.
  HordeCoordinator horde;
  std::vector<HordeMember> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(bot(30 + i, 110.5 + 2 + i, 100.5));
    // Only bot 32 can dig; the others stand 2 to 6 blocks from the survivor with nothing to climb
    // with.
    five.back().can_dig = i == 2;
  }
  const std::map<std::int64_t, SiegeInfo> no_plan{{1, SiegeInfo{true, G, std::nullopt, 0.0}}};
  const auto orders = horde.plan(five, target, no_plan, 0.0);
  EXPECT_EQ(orders.at(32).role, "climb");
  std::vector<double> radii;
  for (std::int64_t id : {30, 31, 33, 34}) {
    ASSERT_EQ(orders.at(id).role, "surround");
    radii.push_back(std::round(std::hypot(orders.at(id).goal.x - 110.5, orders.at(id).goal.y - 100.5)));
  }
  // The alternation counts ring bots only. Bot 33 is the third of them and gets 7; had the climber
  // 32 taken a turn, it would get 9.
  EXPECT_EQ(radii, (std::vector<double>{7.0, 9.0, 7.0, 9.0}));
}

TEST(HordeCoordinator, TheWatchdogEscalatesAStuckHunterAndRelaxesAfterProgress) {
  VoxelSet world;
  world.ground = G;
  world.box(187, 190, G - 5, 190, 210, G - 1);  // a wall between the bot and the survivor
  HordeCoordinator horde;
  const std::vector<SurvivorTarget> target{{1, VoxelSet::standing_on(200.5, 200.5, G)}};
  // The member is built anew on each call, so the stuck history lives in the coordinator under id
  // 9. The calls below depend on each other and must keep their order.
  auto plan_at = [&](double now, double x) {
    return horde.plan(std::vector{bot(9, x, 200.5)}, target, {}, now, world.probe()).at(9);
  };
  EXPECT_EQ(plan_at(0.0, 185.5).role, "hunt");
  EXPECT_EQ(plan_at(3.5, 185.5).stuck_level, 0);
  // 7 s with less than 1.5 blocks of gain: level 1, a flank on the 9-block ring.
  const HordeOrder flank = plan_at(7.0, 185.9);
  EXPECT_EQ(flank.role, "flank");
  EXPECT_EQ(flank.stuck_level, 1);
  EXPECT_NEAR(std::hypot(flank.goal.x - 200.5, flank.goal.y - 200.5), 9.0, 1.0);
  // 7 s more: within 20 blocks and able to dig, it tunnels through the wall.
  const HordeOrder tunnel = plan_at(14.0, 185.5);
  EXPECT_EQ(tunnel.role, "tunnel");
  EXPECT_EQ(tunnel.stuck_level, 2);
  ASSERT_FALSE(tunnel.cells.empty());
  // The path starts at the wall's near face, x = 187, in the bot's own row and at the lowest layer
  // above the ground.
  EXPECT_EQ(tunnel.cells.front(), (Cell{187, 200, G - 1}));
  EXPECT_EQ(tunnel.aim, tunnel.cells.front());
  EXPECT_EQ(tunnel.goal, target[0].position);
  // One event for each rise in level, at 7 s and at 14 s.
  EXPECT_EQ(horde.metrics().stuck_events, 2);
  EXPECT_EQ(horde.metrics().tunnel_orders, 1);
  // Progress within 10 s of the last change keeps the level; after 10 s it drops by one.
  EXPECT_EQ(plan_at(20.0, 187.5).stuck_level, 2);
  EXPECT_EQ(plan_at(24.0, 189.5).stuck_level, 1);

  // A bot that keeps moving away from its anchor is never counted as stuck.
  HordeCoordinator wanderer;
  double y = 150.5;
  for (double now = 0.0; now <= 40.0; now += 7.0, y += 5.0) {
    // The survivor keeps pace 30 blocks to the side, so the distance never shrinks. Only the 5
    // blocks walked between calls show that the bot is not stuck.
    const auto order = wanderer.plan(
        std::vector{bot(4, 150.5, y)},
        std::vector{SurvivorTarget{1, VoxelSet::standing_on(150.5 + 30.0, y, G)}}, {}, now, world.probe());
    EXPECT_EQ(order.at(4).stuck_level, 0);
  }
  EXPECT_EQ(wanderer.metrics().stuck_events, 0);
}

TEST(HordeCoordinator, AStuckDiggerTunnelsToItsStandSpotThenDigs) {
  VoxelSet world;
  world.ground = G;
  world.box(100, 100, G - 10, 100, 100, G - 1);  // the pillar
  world.box(104, 96, G - 3, 104, 104, G - 1);    // a low wall between the digger and its stand spot
  CollapsePlan plan;
  plan.cut = {{100, 100, G - 1}};
  plan.sites = plan.cut;
  const std::map<std::int64_t, SiegeInfo> sieges{{1, SiegeInfo{true, G, plan, 0.0}}};
  const std::vector<SurvivorTarget> target{{1, VoxelSet::standing_on(100.5, 100.5, G - 10)}};
  HordeCoordinator horde;
  HordeOrder order;
  // Three plans from the same spot raise the level at 7 s and again at 14 s; only the last order
  // is kept.
  for (double now : {0.0, 7.0, 14.0})
    order = horde.plan(std::vector{bot(3, 106.5, 100.5)}, target, sieges, now, world.probe()).at(3);
  EXPECT_EQ(order.role, "tunnel");
  EXPECT_EQ(order.stuck_level, 2);
  ASSERT_GE(order.cells.size(), 2u);
  EXPECT_EQ(order.cells.front().x, 104);
  EXPECT_EQ(order.cells.back(), (Cell{100, 100, G - 1}));
  // Unlike a hunter's tunnel, whose aim is its first cell, a digger's tunnel still aims at the
  // site, which is also its last cell.
  EXPECT_EQ(order.aim, (Cell{100, 100, G - 1}));
}

TEST(HordeCoordinator, FreeHelpersWithAndWithoutAProbe) {
  const Vector3 point{10.2, 20.7, 100.0};
  // With an empty probe the point comes back untouched, not even moved to its column's centre.
  EXPECT_EQ(standable_near({}, point, G), point);
  EXPECT_TRUE(tunnel_cells({}, {0, 0, 0}, {5, 5, 0}).empty());
  EXPECT_EQ(dig_stand_spot({}, {5, 6, 7}, G), (Vector3{5.5, 6.5, G - PLAYER_SUPPORT_OFFSET}));

  VoxelSet world;
  world.ground = G;
  world.box(10, 20, G - 2, 10, 20, G - 1);  // a step two high
  // The height comes from the terrain near the given floor, not from the point: its z of 100 plays
  // no part, and the result stands on top of the step.
  EXPECT_EQ(standable_near(world.probe(), point, G), (Vector3{10.5, 20.5, G - 2 - PLAYER_SUPPORT_OFFSET}));
  EXPECT_EQ(standable_near(world.probe(), {30.5, 30.5, 0}, G),
            (Vector3{30.5, 30.5, G - PLAYER_SUPPORT_OFFSET}));
  // Off the map there is nowhere to stand. In the next check the ground lies ten blocks below the
  // floor asked for, too far to be accepted, though the step of two above was.
  EXPECT_FALSE(standable_near(world.probe(), {-3.0, 30.5, 0}, G).has_value());
  EXPECT_FALSE(standable_near(world.probe(), {30.5, 30.5, 0}, G - 10).has_value());

  const Vector3 target{50.0, 50.0, 100.0};
  const std::vector<Vector3> hunters{
      {50.5, 50.5, 103.0}, {51.0, 51.0, 102.0}, {55.0, 50.0, 104.0}, {50.0, 49.0, 110.0}};
  // The first two are within 1.5 blocks sideways and 2 or 3 below the target. The third is 5
  // blocks to the side and the fourth 10 below, which leaves two.
  EXPECT_EQ(pile_count(target, hunters), 2);
  EXPECT_EQ(role_code("tunnel"), 5);
  EXPECT_EQ(role_code("nothing"), -1);
}

}  // namespace
}  // namespace tf::bots
