// Multikill chains and domination relations behind KillAction.

#include "combat/kill_feed.h"

#include <gtest/gtest.h>

#include "player/player_fixture.h"

namespace tf::test {
namespace {

// The references bind to players created through fx, so fx must stay declared before them.
struct KillFeedFixture : ::testing::Test {
  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM2);
};

TEST_F(KillFeedFixture, ChainsAllowSixSecondsBetweenKills) {
  const struct {
    double at;
    // The gaps are 5, 6, 6.5 and 6 seconds: exactly 6 still extends the chain, while 6.5 starts
    // again at 1.
    int count;
  } kills[] = {{0.0, 1}, {5.0, 2}, {11.0, 3}, {17.5, 1}, {23.5, 2}};
  for (const auto& k : kills) EXPECT_EQ(kill_feed::register_multikill(a, 100.0 + k.at), k.count) << k.at;
  kill_feed::reset_multikill(a);
  // Only 0.5 seconds after the last kill, this would be the third in the chain without the reset.
  EXPECT_EQ(kill_feed::register_multikill(a, 124.0), 1);
}

// The count saturates; wrapping in a byte would leave 300 - 256 = 44.
TEST_F(KillFeedFixture, ChainStopsAt255) {
  for (int i = 0; i < 300; ++i) kill_feed::register_multikill(a, 1.0);
  EXPECT_EQ(a._multikill_count, 255);
}

// The returned pair reads as domination started, then revenge taken. Each is true only for the
// kill that causes the change, so the fifth kill reports nothing new.
TEST_F(KillFeedFixture, FourthUnansweredKillDominatesOnceAndRevengeEndsIt) {
  using Flags = std::pair<bool, bool>;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kill_feed::register_domination(a, b), (Flags{false, false}));
  EXPECT_EQ(kill_feed::register_domination(a, b), (Flags{true, false}));
  EXPECT_EQ(kill_feed::register_domination(a, b), (Flags{false, false}));
  EXPECT_TRUE(kill_feed::is_dominating(a, b));
  EXPECT_EQ(kill_feed::register_domination(b, a), (Flags{false, true}));
  EXPECT_FALSE(kill_feed::is_dominating(a, b));
  // Killing someone who killed you but does not dominate you is no revenge.
  EXPECT_EQ(kill_feed::register_domination(a, b), (Flags{false, false}));
  // The revenge kill cleared the earlier count, so these bring it to three and the next is the
  // fourth.
  for (int i = 0; i < 2; ++i) kill_feed::register_domination(a, b);
  EXPECT_EQ(kill_feed::register_domination(a, b), (Flags{true, false}));
}

TEST_F(KillFeedFixture, ForgettingAPlayerDropsRelationsBothWays) {
  for (int i = 0; i < 4; ++i) kill_feed::register_domination(a, b);
  kill_feed::register_domination(b, a);
  kill_feed::register_multikill(b, 1.0);
  kill_feed::forget_player(fx.server.get(), b);
  EXPECT_TRUE(b._unanswered_kills.empty() && b._dominating_ids.empty());
  EXPECT_FALSE(a._unanswered_kills.contains(b.id));
  EXPECT_EQ(b._multikill_count, 0);
  // Domination is rebuilt so that reset_all has something to clear.
  for (int i = 0; i < 4; ++i) kill_feed::register_domination(a, b);
  kill_feed::register_multikill(a, 1.0);
  kill_feed::reset_all(*fx.server);
  EXPECT_FALSE(kill_feed::is_dominating(a, b));
  EXPECT_EQ(a._multikill_count, 0);
}

}  // namespace
}  // namespace tf::test
