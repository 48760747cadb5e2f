#include "bots/runtime/zombie_siege_service.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/clock.h"
#include "gamedata/enums.h"
#include "modes/zombie_mode.h"
#include "support/harness.h"
#include "voxel_set.h"

namespace tf::bots {
namespace {

using tf::bots::test::VoxelSet;

constexpr int G = 200;
constexpr double NOW = 1000.0;

// A budget clock that moves on at every reading, so that each call of the
// service gets through only a few job steps whatever the machine's speed.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(double tick) : tick_(tick) {}
  double wall() const override { return monotonic(); }
  double monotonic() const override { return now_ += tick_; }

 private:
  double tick_;
  mutable double now_ = 0.0;
};

SiegePlayer zombie(std::int64_t id, double x, double y, bool is_bot = true) {
  return {id, VoxelSet::standing_on(x, y, G), true, true, is_bot, {SPADE_TOOL, ZOMBIEHAND_TOOL}};
}

// A survivor on a pillar ten high with two bots at its foot.
struct SiegeFixture : ::testing::Test {
  SiegeFixture() {
    world.ground = G;
    world.box(100, 100, G - 10, 100, 100, G - 1);
    round.mode_identity = &round;
    round.map_name = "pillars";
    round.active = true;
    round.survivors = {{1, VoxelSet::standing_on(100.5, 100.5, G - 10), true, true, false, {}}};
    round.zombies = {zombie(10, 103.5, 100.5), zombie(11, 97.5, 100.5)};
  }
  std::vector<ObjectiveSnapshot> call(double now = NOW) {
    return service.objectives_for(round, world.probe(), now);
  }

  VoxelSet world;
  SiegeRound round;
  ManualClock clock;
  TickingClock budget_clock{0.0004};
  ZombieSiegeService service{SIEGE_BUDGET_SECONDS, &clock, &budget_clock};
};

TEST_F(SiegeFixture, APillarSurvivorIsIsolatedThenPlannedThenDugOut) {
  tf::test::LogCapture log;
  call();
  const SiegeInfo* first = service.siege_of(1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isolated);
  EXPECT_FALSE(first->plan.has_value());
  EXPECT_EQ(first->floor_z, G);
  EXPECT_TRUE(service.job_running());  // the plan job went first in the queue

  std::vector<ObjectiveSnapshot> orders;
  int calls = 1;
  while (!service.siege_of(1)->plan && calls < 1000) {
    orders = call();
    ++calls;
  }
  ASSERT_TRUE(service.siege_of(1)->plan.has_value());
  EXPECT_GT(calls, 3);  // spread over several calls by the budget
  EXPECT_EQ(service.stats.plans_found, 1);
  EXPECT_TRUE(log.contains("Zombie siege: survivor 1 collapse cut 1 voxels (1 claw sites, cost 1)"));

  orders = call();
  ASSERT_EQ(orders.size(), 2u);
  const ObjectiveSnapshot& digger = orders[0].state == 2 ? orders[0] : orders[1];
  EXPECT_EQ(digger.kind, "zombie_order");
  EXPECT_EQ(digger.team, ZOMBIE_TEAM);
  EXPECT_EQ(digger.state, role_code("dig_root"));
  EXPECT_EQ(digger.cells, (std::vector<Cell>{{100, 100, G - 1}}));
  EXPECT_EQ(digger.attacker, 1);
  EXPECT_EQ(orders[0].carrier_id, 10);
  EXPECT_EQ(orders[1].carrier_id, 11);
  EXPECT_EQ(service.debug_rows().size(), 2u);

  // Once the cut is dug the plan is not kept at the next isolation test.
  world.removed.insert({100, 100, G - 1});
  for (int i = 0; i < 5; ++i) call(NOW + ISOLATION_TTL);
  const std::vector<Cell> old_cut{{100, 100, G - 1}};
  EXPECT_FALSE(service.siege_of(1)->plan.has_value() && service.siege_of(1)->plan->cut == old_cut);
}

TEST_F(SiegeFixture, OtherModesAndOtherPhasesGiveNoOrdersAndForget) {
  EXPECT_TRUE(service.objectives_for(std::nullopt, world.probe(), NOW).empty());
  EXPECT_TRUE(service.objectives(nullptr, nullptr, NOW).empty());
  EXPECT_EQ(service.analysis_count(), 0u);

  EXPECT_EQ(call().size(), 2u);
  EXPECT_EQ(service.analysis_count(), 1u);
  round.active = false;  // COUNTDOWN
  EXPECT_TRUE(call().empty());
  EXPECT_EQ(service.analysis_count(), 0u);
  EXPECT_TRUE(service.last_orders.empty());
  EXPECT_FALSE(service.job_running());

  // Only human infected: no orders, and the last ones are emptied; the analyses stay.
  round.active = true;
  EXPECT_EQ(call().size(), 2u);
  round.zombies = {zombie(10, 103.5, 100.5, false)};
  EXPECT_TRUE(call().empty());
  EXPECT_TRUE(service.last_orders.empty());
  EXPECT_EQ(service.analysis_count(), 1u);

  // A new map resets everything.
  round.zombies = {zombie(10, 103.5, 100.5)};
  round.map_name = "other";
  call();
  EXPECT_EQ(service.stats.analyses, 3);
}

TEST_F(SiegeFixture, AFarSurvivorIsNeverAnalysedAndAMovedOneIsRetested) {
  round.survivors.push_back({2, VoxelSet::standing_on(300.5, 300.5, G), true, true, false, {}});
  round.zombies.push_back(zombie(12, 250.5, 300.5));  // 50 blocks from survivor 2
  for (int i = 0; i < 400; ++i) call();
  EXPECT_FALSE(service.has_analysis(2));
  EXPECT_EQ(service.last_orders.at(12).role, "hunt");
  EXPECT_EQ(service.last_orders.at(12).target_id, 2);

  const std::int64_t tests = service.stats.analyses;
  round.survivors[0].position.x += 3.0;  // stepped off the pillar into the air
  call();
  call();
  EXPECT_GT(service.stats.analyses, tests);
}

TEST_F(SiegeFixture, AFailureLogsOncePerMinuteAndResets) {
  tf::test::LogCapture log;
  const SolidProbe broken = [](int, int, int) -> bool { throw std::runtime_error("probe broke"); };
  const std::string message = "zombie siege planning failed; horde falls back to hunting";
  EXPECT_TRUE(service.objectives_for(round, broken, NOW).empty());
  EXPECT_TRUE(service.last_orders.empty());
  EXPECT_EQ(service.analysis_count(), 0u);
  EXPECT_FALSE(service.job_running());
  EXPECT_TRUE(service.objectives_for(round, broken, NOW).empty());
  EXPECT_EQ(log.count(message), 1u);
  clock.advance(61.0);
  EXPECT_TRUE(service.objectives_for(round, broken, NOW).empty());
  EXPECT_EQ(log.count(message), 2u);
  // The next good call plans again from scratch.
  EXPECT_EQ(call().size(), 2u);
  EXPECT_EQ(service.analysis_count(), 1u);
}

TEST_F(SiegeFixture, WithoutAProbeTheHordeOnlyPursues) {
  const auto orders = service.objectives_for(round, {}, NOW);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].state, role_code("hunt"));
  EXPECT_EQ(service.analysis_count(), 0u);
  EXPECT_EQ(piles_now({}, {}), 0);
}

}  // namespace
}  // namespace tf::bots
