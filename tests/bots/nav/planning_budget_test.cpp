/*
 * Exercises the rationing of route searches among bots: a budget hands out credits that refill
 * with time, keeps refused bots in a queue and records how much work was done. Time is always
 * passed in as a number, so refills and expiry can be traced by hand. The first tests drive the
 * budget and its per-turn job directly; the attribution tests go through the world, which asks on
 * behalf of the bot between begin_planning and end_planning. In most tests the burst of three is
 * spent first, because only then do requests start to queue.
 */
#include "bots/nav/planning_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "bots/nav/simple_navigation.h"

namespace tf::bots {
namespace {

// The second member is the same for all, so two keys are equal exactly when their ids are.
ObserverKey bot(int id) { return {id, 1}; }

// Reads an integer entry. A missing key fails the test and yields -1 so that it can carry on; a
// key holding a double makes std::get throw instead.
std::int64_t count_of(const BudgetSnapshot& snapshot, const std::string& key) {
  for (const auto& [name, value] : snapshot)
    if (name == key) return std::get<std::int64_t>(value);
  ADD_FAILURE() << "no key " << key;
  return -1;
}

double value_of(const BudgetSnapshot& snapshot, const std::string& key) {
  for (const auto& [name, value] : snapshot)
    if (name == key) return std::get<double>(value);
  ADD_FAILURE() << "no key " << key;
  return -1;
}

TEST(PlanningBudget, CreditsAndTheQueueDecideInOrder) {
  PlanningBudget budget;
  EXPECT_EQ(budget.burst(), 3);
  EXPECT_DOUBLE_EQ(budget.stale_seconds(), 1.0);
  const double t = 100.0;
  EXPECT_TRUE(budget.try_acquire(bot(1), t));
  EXPECT_TRUE(budget.try_acquire(bot(2), t));
  EXPECT_TRUE(budget.try_acquire(bot(3), t));
  EXPECT_FALSE(budget.try_acquire(bot(4), t));
  EXPECT_FALSE(budget.try_acquire(bot(5), t));
  EXPECT_EQ(budget.pending(), 2U);
  // At 24 requests a second, 1/24 s earns back exactly one credit.
  const double later = t + 1.0 / 24.0;
  // would_grant only looks: bot 4 is ahead in the queue, so bot 5 is turned down, and neither look
  // shows up in the counters.
  EXPECT_FALSE(budget.would_grant(bot(5), later));
  EXPECT_TRUE(budget.would_grant(bot(4), later));
  EXPECT_FALSE(budget.try_acquire(bot(5), later));  // not at the head
  EXPECT_TRUE(budget.try_acquire(bot(4), later));
  const BudgetSnapshot snapshot = budget.snapshot();
  // Five requests at t and two later make 7. Bots 1 to 4 were granted; bot 4 was refused once and
  // bot 5 twice, which leaves bot 5 waiting.
  EXPECT_EQ(count_of(snapshot, "requested"), 7);
  EXPECT_EQ(count_of(snapshot, "granted"), 4);
  EXPECT_EQ(count_of(snapshot, "deferred"), 3);
  EXPECT_EQ(count_of(snapshot, "pending"), 1);
}

TEST(PlanningBudget, OneGrantPerBotAndTimestamp) {
  PlanningBudget budget;
  EXPECT_TRUE(budget.try_acquire(bot(1), 5.0));
  // Two credits of the burst are still there, so this refusal comes from the timestamp and not
  // from a lack of credits.
  EXPECT_FALSE(budget.would_grant(bot(1), 5.0));
  EXPECT_FALSE(budget.try_acquire(bot(1), 5.0));
  // An earlier timestamp counts as the last one: still the same timestamp.
  EXPECT_FALSE(budget.try_acquire(bot(1), 4.0));
  EXPECT_TRUE(budget.try_acquire(bot(1), 5.5));
  // Only the two try_acquire refusals count; the would_grant look does not.
  EXPECT_EQ(budget.deferred, 2);
}

TEST(PlanningBudget, WaitersExpireUnlessRefreshed) {
  PlanningBudget budget;
  // Spends the burst at 10.0, so that the next two bots have to queue.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(budget.try_acquire(bot(id), 10.0));
  ASSERT_FALSE(budget.try_acquire(bot(4), 10.0));
  ASSERT_FALSE(budget.try_acquire(bot(5), 10.0));
  const ObserverKey five[] = {bot(5)};
  budget.refresh_waiters(five, 10.9);
  // At 11.01 bot 4 (last asked at 10.0) has expired; bot 5 (refreshed) heads the queue.
  EXPECT_TRUE(budget.try_acquire(bot(5), 11.01));
  EXPECT_EQ(budget.expired, 1);
  EXPECT_EQ(budget.pending(), 0U);
  // An infinite time is rejected with an exception, as it could not be compared sensibly with
  // later ones.
  EXPECT_THROW(budget.refresh_waiters(five, std::numeric_limits<double>::infinity()), std::invalid_argument);
  // Cancelling a bot that is not waiting must simply be accepted.
  budget.cancel(bot(9));
}

TEST(PlanningBudget, QueueHoldsAtMost128Waiters) {
  PlanningBudget budget;
  for (int id = 0; id < 3; ++id) ASSERT_TRUE(budget.try_acquire(bot(1000 + id), 1.0));
  for (int id = 0; id < MAX_PENDING_OBSERVERS; ++id) ASSERT_FALSE(budget.try_acquire(bot(id), 1.0));
  EXPECT_EQ(budget.queue_full, 0);
  // With 128 bots waiting, bot 500 is refused without a place, which is what queue_full counts.
  EXPECT_FALSE(budget.try_acquire(bot(500), 1.0));
  EXPECT_EQ(budget.queue_full, 1);
  EXPECT_FALSE(budget.try_acquire(bot(7), 1.0));  // already waiting: an ordinary refusal
  EXPECT_EQ(budget.queue_full, 1);
  EXPECT_EQ(budget.pending(), 128U);
  // Removing the head makes bot 1 the next in line. Half a second has earned new credits, and its
  // request is only 0.5 s old, so it has not expired.
  budget.cancel(bot(0));
  EXPECT_TRUE(budget.try_acquire(bot(1), 1.5));
}

TEST(PlanningBudget, RateScalesWithBotsAndFrequency) {
  PlanningBudget budget;
  budget.scale_for(2);
  EXPECT_DOUBLE_EQ(budget.requests_per_second(), 24.0);
  budget.scale_for(10);
  EXPECT_DOUBLE_EQ(budget.requests_per_second(), 60.0);
  EXPECT_EQ(budget.burst(), 8);
  // The rate is set anew for each count and not accumulated: no bots brings it back down from 60
  // to 24, and the burst from 8 to 3.
  budget.scale_for(0);
  EXPECT_DOUBLE_EQ(budget.requests_per_second(), 24.0);
  EXPECT_EQ(budget.burst(), 3);

  // A bot deciding every two seconds would drop out of a one-second window between two requests,
  // so the window widens to 4.0. The burst stays at 8, although 48 credits are earned per
  // decision.
  const PlanningBudget slow(24.0, 0.5);
  EXPECT_EQ(slow.burst(), 8);
  EXPECT_DOUBLE_EQ(slow.stale_seconds(), 4.0);
}

TEST(PlanningBudget, BadConstructionAndTimestampsRaise) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double rate, hz;
    const char* message;
  } cases[] = {
      {inf, 8.0, "planning rate must be finite and positive"},
      {nan, 8.0, "planning rate must be finite and positive"},
      {0.0, 8.0, "planning rate must be finite and positive"},
      {24.0, -1.0, "decision frequency must be finite and positive"},
      {24.0, nan, "decision frequency must be finite and positive"},
  };
  for (const auto& c : cases) {
    // Caught by hand because EXPECT_THROW checks only the type, while the text must also name the
    // argument at fault.
    try {
      PlanningBudget budget(c.rate, c.hz);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  PlanningBudget budget;
  try {
    (void)budget.try_acquire(bot(1), nan);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "planning timestamp must be finite");
  }
  // The timestamp is checked before anything is counted, so the rejected call leaves no trace.
  EXPECT_EQ(budget.requested, 0);
}

TEST(PlanningBudget, SamplesAndPercentile) {
  PlanningBudget budget;
  EXPECT_DOUBLE_EQ(value_of(budget.snapshot(), "work_p95_ms"), 0.0);
  // One search with 30 expansions that took 0.004 s; snapshots give milliseconds, hence 4.0 below.
  budget.finish(PlanningJob{1, 30}, 0.004);
  EXPECT_DOUBLE_EQ(value_of(budget.snapshot(), "work_p95_ms"), 4.0);
  for (int i = 2; i <= 20; ++i) budget.finish(PlanningJob{2, 10}, (21 - i) / 1000.0);  // 19 ms .. 1 ms
  // A duration that is not finite adds no sample and no work time; otherwise a single NaN would
  // spoil the sum for good.
  budget.finish(PlanningJob{}, std::numeric_limits<double>::quiet_NaN());
  const BudgetSnapshot snapshot = budget.snapshot();
  // 20 samples: 1 .. 19 ms and 4 ms again; the 19th smallest is 18.
  EXPECT_EQ(count_of(snapshot, "samples"), 20);
  EXPECT_DOUBLE_EQ(value_of(snapshot, "work_p95_ms"), 18.0);
  EXPECT_DOUBLE_EQ(value_of(snapshot, "work_max_ms"), 19.0);
  EXPECT_EQ(count_of(snapshot, "searches"), 1 + 19 * 2);
  EXPECT_EQ(count_of(snapshot, "expansions"), 30 + 19 * 10);
  // The work time sums every finite duration: 4 ms and 1 .. 19 ms.
  EXPECT_NEAR(budget.work_seconds, 0.004 + 0.190, 1e-12);
  const char* keys[] = {"requested", "granted",  "deferred",    "expired",     "queue_full", "pending", "searches",
                        "expansions", "samples", "work_p95_ms", "work_max_ms", "rate",       "burst"};
  // Both the number and the order of the keys are fixed, so adding or moving an entry has to be
  // matched here.
  ASSERT_EQ(snapshot.size(), std::size(keys));
  for (std::size_t i = 0; i < snapshot.size(); ++i) EXPECT_EQ(snapshot[i].first, keys[i]);
  EXPECT_NE(format_budget_snapshot(snapshot).find("burst=3"), std::string::npos);
  // The window keeps the newest samples: after 300 runs of 1 ms the earlier 19 ms is gone and the
  // maximum falls to 1.0.
  for (int i = 0; i < 300; ++i) budget.finish(PlanningJob{}, 0.001);
  EXPECT_EQ(count_of(budget.snapshot(), "samples"), MAX_PROFILE_SAMPLES);
  EXPECT_DOUBLE_EQ(value_of(budget.snapshot(), "work_max_ms"), 1.0);
}

TEST(PlanningBudget, JobAllowsTwoSearchesAnd512Expansions) {
  PlanningJob job;
  EXPECT_EQ(job.begin_search(256), 256);
  job.expansions = 200;
  // Of the 512 expansions 200 are used, so a request for 400 is cut to 312. The third search gets
  // 0 because two have already begun.
  EXPECT_EQ(job.begin_search(400), 312);
  EXPECT_EQ(job.begin_search(256), 0);
  PlanningJob spent;
  EXPECT_EQ(spent.begin_search(256), 256);
  spent.expansions = 512;
  EXPECT_EQ(spent.begin_search(256), 0);
  // A search that is granted nothing is not counted as begun.
  EXPECT_EQ(spent.searches, 1);
}

TEST(PlanningAttribution, WorldFilesRequestsForTheRunningBot) {
  SimpleVoxelWorld world{PlanningBudget{}};
  PlanningBudget& budget = *world.planning_budget();
  EXPECT_TRUE(world.planning_available());  // no observer: unrationed
  // Uses up the burst at 2.0, so that a bot asking through the world at that time is refused and
  // queued.
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(budget.try_acquire(bot(id), 2.0));

  world.begin_planning(bot(4), 2.0);
  EXPECT_FALSE(world.planning_available());
  EXPECT_TRUE(world.planning_requested());
  EXPECT_EQ(budget.pending(), 1U);
  world.end_planning(true);  // route work was requested: the place stays
  EXPECT_EQ(budget.pending(), 1U);
  EXPECT_FALSE(world.planning_observer());

  world.begin_planning(bot(5), 2.0);
  EXPECT_FALSE(world.planning_available());
  world.end_planning();
  EXPECT_EQ(budget.pending(), 2U);
  // This time bot 5 never asks whether planning is available, and that is what costs it its place.
  world.begin_planning(bot(5), 2.01);
  EXPECT_FALSE(world.planning_requested());
  world.end_planning(true);  // nothing asked this time: the turn is given away
  EXPECT_EQ(budget.pending(), 1U);

  // A world built without a budget never refuses, even with a bot running.
  SimpleVoxelWorld unrationed;
  unrationed.begin_planning(bot(1), 1.0);
  EXPECT_TRUE(unrationed.planning_available());
}

TEST(PlanningAttribution, LoadResetsTheScheduleButKeepsCounters) {
  SimpleVoxelWorld world{PlanningBudget{}};
  // This reference is used again after load, which must therefore reset the budget in place and
  // not replace it.
  PlanningBudget& budget = *world.planning_budget();
  for (int id = 1; id <= 4; ++id) (void)budget.try_acquire(bot(id), 2.0);
  // The turn is left open on purpose, so that load has an observer to clear.
  world.begin_planning(bot(9), 2.0);
  MapSnapshot empty;
  world.load(empty);
  EXPECT_FALSE(world.planning_observer());
  EXPECT_EQ(budget.pending(), 0U);
  EXPECT_DOUBLE_EQ(budget.credits(), 3.0);
  EXPECT_EQ(budget.requested, 4);
}

}  // namespace
}  // namespace tf::bots
