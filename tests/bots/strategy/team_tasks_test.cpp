/*
 * Pins down the bookkeeping that bots of a team share: which project leases TeamTasks accepts,
 * when it drops them, how many cells a team may edit in a stretch of time, and how events are
 * logged. Each test builds fresh TeamTasks objects and passes the times in by hand, so no clock or
 * world takes part. The leases come from two builders whose defaults keep the rules apart, so that
 * a refusal points to the one rule under test. For the edit budget, asking with allow_mutation
 * costs nothing; the cells count once record_mutation has noted them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bots/strategy/team_tasks.h"

namespace tf::bots {
namespace {

constexpr int BLUE_TEAM = 2;

// The owner's player id equals the project id, so leases with different ids have different owners
// unless a test overwrites the owner. Without cells the lease reserves no ground.
TeamProject lease(std::int64_t id, std::string kind, int team, Vector3 position,
                  std::vector<VoxelCoordinate> cells = {}, double expires_at = 100.0) {
  return {.project_id = id,
          .team = team,
          .kind = std::move(kind),
          .owner = {id, 1, 1},
          .position = position,
          .lane = {},
          .created_at = 0.0,
          .expires_at = expires_at,
          .cells = std::move(cells)};
}

// A rampart of its own owner with one cell of its own.
TeamProject rampart(std::int64_t id, int team = BLUE_TEAM) {
  // The position follows the id too, so ramparts 1 to 8 stand one block apart, far inside the
  // seven blocks that other kinds must keep.
  return lease(id, "rampart", team, {static_cast<double>(id), 0, 0}, {{static_cast<int>(id), 0, 0}});
}

TEST(TeamTasks, RampartsRefuseTheNinthAnOverlapAndABusyOwner) {
  TeamTasks tasks;
  for (int id = 1; id <= 8; ++id) ASSERT_TRUE(tasks.reserve(rampart(id))) << id;
  EXPECT_FALSE(tasks.reserve(rampart(9)));
  EXPECT_TRUE(tasks.reserve(rampart(9, BLUE_TEAM + 1))) << "the limit is per team";
  // Eight for one team and one for the other; the refused request is not counted.
  EXPECT_EQ(tasks.metric("projects_started"), 9);

  TeamTasks overlap;
  ASSERT_TRUE(overlap.reserve(rampart(1)));
  TeamProject sharing = rampart(2);
  // This is the cell of rampart 1. Owner and count are fine, so the overlap alone causes the
  // refusal.
  sharing.cells.push_back({1, 0, 0});
  EXPECT_FALSE(overlap.reserve(sharing));

  TeamTasks busy;
  ASSERT_TRUE(busy.reserve(lease(1, "cover", BLUE_TEAM, {50, 50, 0})));
  TeamProject second = rampart(2);
  second.owner = {1, 1, 1};
  EXPECT_FALSE(busy.reserve(second));
  EXPECT_EQ(busy.projects.size(), 1u);
}

TEST(TeamTasks, OtherProjectsKeepToThreeSevenBlocksApart) {
  TeamTasks tasks;
  ASSERT_TRUE(tasks.reserve(lease(1, "cover", BLUE_TEAM, {0, 0, 0})));
  EXPECT_FALSE(tasks.reserve(lease(2, "outpost", BLUE_TEAM, {6.9, 0, 0})));
  EXPECT_TRUE(tasks.reserve(lease(3, "outpost", BLUE_TEAM, {7.0, 0, 0})));
  EXPECT_TRUE(tasks.reserve(lease(4, "bridge", BLUE_TEAM, {0, 20, 0})));
  // Leases 1, 3 and 4 already belong to this team and the nearest is 40 blocks off, so the refusal
  // comes from the count and not from the spacing.
  EXPECT_FALSE(tasks.reserve(lease(5, "breach", BLUE_TEAM, {0, 60, 0}))) << "a fourth";
  EXPECT_TRUE(tasks.reserve(lease(6, "breach", BLUE_TEAM + 1, {0, 0, 0}))) << "another team";
  EXPECT_TRUE(tasks.reserve(rampart(7))) << "ramparts are counted apart";

  TeamTasks owner;
  ASSERT_TRUE(owner.reserve(lease(1, "cover", BLUE_TEAM, {0, 0, 0})));
  TeamProject again = lease(2, "outpost", BLUE_TEAM, {40, 0, 0});
  again.owner = {1, 1, 1};
  EXPECT_FALSE(owner.reserve(again));
}

TEST(TeamTasks, TwelveLeasesStopOtherKindsWhileRampartsGoOnToTwentyFour) {
  TeamTasks tasks;
  std::int64_t id = 0;
  for (int team : {2, 3}) {
    // Eight ramparts fill team 2, and four for team 3 bring the total to twelve.
    for (int i = 0; i < (team == 2 ? 8 : 4); ++i) ASSERT_TRUE(tasks.reserve(rampart(++id, team)));
  }
  ASSERT_EQ(tasks.projects.size(), 12u);
  // Team 4 holds nothing and the spot is far from the rest, which leaves the total of twelve as
  // the reason.
  EXPECT_FALSE(tasks.reserve(lease(100, "cover", 4, {300, 300, 0})));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tasks.reserve(rampart(++id, 3)));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(tasks.reserve(rampart(++id, 4)));
  EXPECT_EQ(tasks.projects.size(), MAX_LEASES);
  EXPECT_FALSE(tasks.reserve(rampart(++id, 5)));
}

TEST(TeamTasks, ExpiryDropsLapsedAndOrphanedLeasesButWaitsForMissingOwners) {
  TeamTasks tasks;
  for (std::int64_t id = 1; id <= 4; ++id) {
    // Each lease goes to a team of its own, so four covers may share one spot.
    ASSERT_TRUE(tasks.reserve(lease(id, "cover", id, {0, 0, 0}, {}, id == 4 ? 10.0 : 100.0)));
  }
  TeamProject& first = tasks.projects.front();
  first.participants = {{{20, 1, 1}, 5.0}, {{21, 1, 1}, 5.1}, {{22, 1, 1}, 9.0}, {{23, 1, 1}, 9.0}};
  const ObservedSlots observed = {
      {{1, 1}, {true, 1}},   // alive in its life: kept
      {{2, 1}, {false, 1}},  // dead
      {{3, 1}, {true, 2}},   // another life
      {{22, 1}, {true, 7}},  // supporter in another life
  };
  tasks.expire(5.0, observed);
  std::vector<std::int64_t> kept;
  for (const TeamProject& p : tasks.projects) kept.push_back(p.project_id);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 4})) << "owner 4 is missing from the frame";
  std::vector<std::int64_t> supporters;
  for (const auto& [who, until] : tasks.projects.front().participants) supporters.push_back(who.player_id);
  EXPECT_EQ(supporters, (std::vector<std::int64_t>{21, 23})) << "a time equal to now is dropped";

  // Owner 4 is still missing, but lease 4 ran to 10.0: waiting for an owner does not prolong a
  // lease.
  tasks.expire(10.0, observed);
  ASSERT_EQ(tasks.projects.size(), 1u);
  EXPECT_EQ(tasks.projects.front().project_id, 1);
}

TEST(TeamTasks, EditBudgetBoundsRequestsAndItsWindow) {
  TeamTasks tasks;
  EXPECT_FALSE(tasks.allow_mutation(BLUE_TEAM, 0.0, 0));
  EXPECT_FALSE(tasks.allow_mutation(BLUE_TEAM, 0.0, 129));
  EXPECT_TRUE(tasks.allow_mutation(BLUE_TEAM, 0.0, 128));

  tasks.record_mutation(BLUE_TEAM, 0.0, 150);
  tasks.record_mutation(BLUE_TEAM, 2.0, 50);
  // 150 and 50 cells lie in the window, so 56 more reach exactly 256 and 57 would pass it.
  EXPECT_TRUE(tasks.allow_mutation(BLUE_TEAM, 5.0, 56));
  EXPECT_FALSE(tasks.allow_mutation(BLUE_TEAM, 5.0, 57));
  EXPECT_TRUE(tasks.allow_mutation(BLUE_TEAM + 1, 5.0, 128)) << "the budget is per team";
  EXPECT_FALSE(tasks.allow_mutation(BLUE_TEAM, 9.99, 128));
  // The entry of time 0 is exactly 10 s old and no longer counts.
  EXPECT_TRUE(tasks.allow_mutation(BLUE_TEAM, 10.0, 128));
  EXPECT_EQ(tasks.mutation_times[BLUE_TEAM].size(), 1u);
}

TEST(TeamTasks, AFullHistoryFoldsIntoItsNewestEntryUpToTheCap) {
  TeamTasks tasks;
  for (int i = 0; i < 32; ++i) tasks.record_mutation(BLUE_TEAM, 0.1 * i, 1);
  tasks.record_mutation(BLUE_TEAM, 4.0, 5);
  // A reference to the stored queue, so the records made below show through it.
  const std::deque<MutationEntry>& history = tasks.mutation_times[BLUE_TEAM];
  ASSERT_EQ(history.size(), 32u);
  EXPECT_EQ(history.back().cells, 6);
  EXPECT_DOUBLE_EQ(history.back().at, 4.0);

  // 6 plus three times 128 would be 390, but the entry is held at the cap.
  for (int i = 0; i < 3; ++i) tasks.record_mutation(BLUE_TEAM, 5.0, 128);
  EXPECT_EQ(history.back().cells, MUTATION_FOLD_CAP);
  // The older entries lapse; the folded one alone refuses until 10 s after 5.0.
  EXPECT_FALSE(tasks.allow_mutation(BLUE_TEAM, 14.9, 1));
  EXPECT_TRUE(tasks.allow_mutation(BLUE_TEAM, 15.0, 1));
}

TEST(TeamTasks, EventsKeepTheLast256AndCountEveryOne) {
  TeamTasks tasks;
  // One event more than is kept: id 0 falls out and id 1, of time 0.5, becomes the oldest, while
  // the metric still counts 257.
  for (int i = 0; i < 257; ++i) tasks.event("tasks_started", i, "heal", i * 0.5);
  ASSERT_EQ(tasks.events.size(), MAX_TEAM_EVENTS);
  EXPECT_EQ(tasks.events.front(), (TeamEvent{"tasks_started", 1, "heal", 0.5}));
  EXPECT_EQ(tasks.events.back().task_id, 256);
  EXPECT_EQ(tasks.metric("tasks_started"), 257);
  EXPECT_EQ(tasks.metric("tasks_failed"), 0);
  EXPECT_DOUBLE_EQ(tasks.mischief_ready_at(BLUE_TEAM), 0.0);
}

}  // namespace
}  // namespace tf::bots
