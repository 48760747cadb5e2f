/*
 * Checks the queue that holds world edits until their owner's input has caught up. Each test
 * enqueues mutations whose callbacks write a name to a log, then calls commit_ready, which stands
 * for one mutation phase and returns the number applied. Every edit ends in either apply or
 * cancel, and the log shows which one and in what order. The tests set last_applied_input_loop and
 * loop_count by hand to decide when an edit is ready or expired.
 */
#include "session/world_mutations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/player_fixture.h"
#include "runtime/metrics.h"

namespace tf {
namespace {

using test::PlayerServerFixture;

// Records what happened to each mutation by name.
struct MutationLog {
  // Names are appended as the callbacks run, so the order in the list is the commit order.
  std::vector<std::string> applied;
  std::vector<std::string> cancelled;
};

// The callbacks keep a reference to the log but their own copy of the name, so the log must still
// exist whenever the service runs one of them.
PendingWorldMutation mutation(MutationLog& log, const std::string& name, int owner, long long label,
                              long long tick, int cells = 1) {
  PendingWorldMutation m;
  m.owner_id = owner;
  m.action_loop = label;
  m.enqueued_tick = tick;
  m.kind = "block_build";
  m.cell_count = cells;
  m.apply = [&log, name] { log.applied.push_back(name); };
  m.cancel = [&log, name] { log.cancelled.push_back(name); };
  return m;
}

TEST(WorldMutations, CommitsOnlyOnceTheOwnersLastAppliedLabelReachesIt) {
  PlayerServerFixture fx;
  Player& human = fx.add_human(1, "Ash");
  Player& bot = fx.add_human(2, "Bolt");
  bot.is_bot = true;
  MutationLog log;
  WorldMutationService& service = *fx.server->world_mutations;
  ASSERT_TRUE(service.enqueue(mutation(log, "human", 1, 50, 0)));
  // Label 999 is far ahead of anything the bot has applied, which shows that labels don't hold
  // back a bot's edits.
  ASSERT_TRUE(service.enqueue(mutation(log, "bot", 2, 999, 0)));

  EXPECT_EQ(service.commit_ready(), 1) << "a bot's edit commits at the next mutation phase";
  EXPECT_EQ(log.applied, std::vector<std::string>{"bot"});
  // 49 is one short of label 50, so the edit stays queued. Reaching exactly 50 is enough.
  human.last_applied_input_loop = 49;
  EXPECT_EQ(service.commit_ready(), 0);
  EXPECT_EQ(service.pending_count(), 1U);
  human.last_applied_input_loop = 50;
  EXPECT_EQ(service.commit_ready(), 1);
  EXPECT_EQ(log.applied, (std::vector<std::string>{"bot", "human"}));
  EXPECT_TRUE(log.cancelled.empty());
  EXPECT_EQ(fx.server->metrics->committed_world_mutations, 2);
}

TEST(WorldMutations, BudgetsSpreadCommitsOverTicksInQueueOrder) {
  PlayerServerFixture fx;
  fx.add_human(1, "Ash").last_applied_input_loop = 1000;
  MutationLog log;
  WorldMutationService& service = *fx.server->world_mutations;
  // All labels are below 1000, so every edit is ready and only the budget of 256 per phase limits
  // the commits.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(service.enqueue(mutation(log, std::to_string(i), 1, i, 0)));
  EXPECT_EQ(service.commit_ready(), 256);
  EXPECT_EQ(service.commit_ready(), 44);
  ASSERT_EQ(log.applied.size(), 300U);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(log.applied[i], std::to_string(i));

  // Cells: a record that does not fit waits while a later smaller one
  // commits; a zero-cost line uses no budget at all.
  log = {};
  fx.server->config.world_mutation_cell_budget = 64;
  ASSERT_TRUE(service.enqueue(mutation(log, "sixty", 1, 0, 0, 60)));
  ASSERT_TRUE(service.enqueue(mutation(log, "ten", 1, 0, 0, 10)));
  ASSERT_TRUE(service.enqueue(mutation(log, "four", 1, 0, 0, 4)));
  ASSERT_TRUE(service.enqueue(mutation(log, "free", 1, 0, 0, 0)));
  // Sixty leaves 4 of 64 cells, so ten has to wait, four uses up the rest and free costs nothing.
  EXPECT_EQ(service.commit_ready(), 3);
  EXPECT_EQ(log.applied, (std::vector<std::string>{"sixty", "four", "free"}));
  EXPECT_EQ(service.commit_ready(), 1);
  EXPECT_EQ(log.applied.back(), "ten");
}

TEST(WorldMutations, FarFutureLabelIsCancelledAtExactlyTheTimeout) {
  PlayerServerFixture fx;
  fx.add_human(1, "Ash").last_applied_input_loop = 10;
  MutationLog log;
  WorldMutationService& service = *fx.server->world_mutations;
  fx.server->loop_count = 500;
  ASSERT_TRUE(service.enqueue(mutation(log, "far", 1, 1'000'000, 500)));
  // 679 is 179 ticks after enqueueing and changes nothing. The edit expires at 680, exactly 180
  // ticks after it was queued.
  fx.server->loop_count = 679;
  service.commit_ready();
  EXPECT_TRUE(log.cancelled.empty());
  fx.server->loop_count = 680;
  service.commit_ready();
  EXPECT_EQ(log.cancelled, std::vector<std::string>{"far"});
  EXPECT_EQ(service.pending_count(), 0U);
  EXPECT_EQ(fx.server->metrics->expired_world_mutations, 1);
}

TEST(WorldMutations, FullQueueCancelsAtOnceAndOwnersAreCancelledInOrder) {
  ServerConfig config;
  config.world_mutation_queue_limit = 64;
  PlayerServerFixture fx(config);
  fx.add_human(1, "Ash");
  fx.add_human(2, "Bolt");
  MutationLog log;
  WorldMutationService& service = *fx.server->world_mutations;
  // Even numbers belong to owner 1 and odd ones to owner 2, which gives 32 each and fills the
  // queue.
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(service.enqueue(mutation(log, std::to_string(i), 1 + i % 2, 5, 0)));
  // A refused edit is cancelled inside enqueue, so the caller must not cancel it again.
  EXPECT_FALSE(service.enqueue(mutation(log, "over", 1, 5, 0)));
  EXPECT_EQ(log.cancelled, std::vector<std::string>{"over"});
  EXPECT_EQ(fx.server->metrics->rejected_world_mutations, 1);

  log.cancelled.clear();
  EXPECT_EQ(service.cancel_owner(2), 32);
  ASSERT_EQ(log.cancelled.size(), 32U);
  // Owner 2 holds 1, 3, 5 and so on up to 63, cancelled in the order they were queued.
  EXPECT_EQ(log.cancelled.front(), "1");
  EXPECT_EQ(log.cancelled.back(), "63");
  EXPECT_EQ(service.pending_count(), 32U);

  // An owner that left without its own cancel: expired at the next phase.
  fx.server->players.erase(1);
  log.cancelled.clear();
  // Edits whose owner is gone are cancelled without waiting for the timeout, and they don't count
  // in the returned number.
  EXPECT_EQ(service.commit_ready(), 0);
  EXPECT_EQ(log.cancelled.size(), 32U);
  EXPECT_TRUE(log.applied.empty());
}

}  // namespace
}  // namespace tf
