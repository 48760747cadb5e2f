/*
 * Checks a team's bookkeeping without a server: membership, score and captures, the intel's holder
 * and position, and the packed colour. Members are compared by address and kept in joining order.
 * Scores saturate at the int range, and a reset clears the results but keeps the setup.
 */
#include <gtest/gtest.h>

#include <climits>

#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"

namespace tf {
namespace {

TEST(Team, MembersAreUniqueAndRemovingAStrangerChangesNothing) {
  Team team(TEAM1, "Blue", {44, 117, 179});
  Player a(0, "a", TEAM1), b(1, "b", TEAM1);
  team.add_player(a);
  team.add_player(b);
  // Adding a second time neither duplicates a nor moves it, so the order stays a, b.
  team.add_player(a);
  EXPECT_EQ(team.players, (std::vector<Player*>{&a, &b}));
  Player stranger(2, "c", TEAM2);
  team.remove_player(stranger);
  EXPECT_EQ(team.player_count(), 2);
  team.remove_player(a);
  EXPECT_EQ(team.players, (std::vector<Player*>{&b}));
}

TEST(Team, LockedScoreStillCountsCaptures) {
  Team team(TEAM2, "Green", {137, 179, 44});
  team.add_capture();
  EXPECT_EQ(team.captures, 1);
  EXPECT_EQ(team.score, 1);
  team.locked_score = true;
  // The lock freezes the score for captures and plain points alike: captures goes to 2 while score
  // stays 1.
  team.add_capture();
  team.add_score(5);
  EXPECT_EQ(team.captures, 2);
  EXPECT_EQ(team.score, 1);
}

TEST(Team, TeamAndPlayerScoresStopAtTheEndsOfTheWireField) {
  struct Case {
    int start;
    long long points;
    int expected;
  };
  const Case cases[] = {
      {0, 1, 1},
      {5, -7, -2},
      {INT_MAX, 1, INT_MAX},
      {INT_MAX - 1, 1, INT_MAX},
      {2, static_cast<long long>(INT_MAX) + 1, INT_MAX},  // a configured kill and its bonus
      {INT_MIN, -1, INT_MIN},
      {-3, LLONG_MIN, INT_MIN},
      {INT_MAX, LLONG_MIN, INT_MIN},
      {INT_MIN, LLONG_MAX, INT_MAX},
      {INT_MAX, -1, INT_MAX - 1},
  };
  // Points are wider than the score, so the sum is clamped, not narrowed: 2 + 2147483648 gives
  // 2147483647. For -3 and LLONG_MIN even a long long sum would overflow, so adding first and
  // clamping afterwards is not enough.
  for (const Case& c : cases) {
    Team team(TEAM1, "Blue", {44, 117, 179});
    team.score = c.start;
    team.add_score(c.points);
    EXPECT_EQ(team.score, c.expected) << c.start << " + " << c.points;
    Player player(0, "p", TEAM1);
    player.score = c.start;
    player.add_score(c.points);
    EXPECT_EQ(player.score, c.expected) << c.start << " + " << c.points;
  }
}

TEST(Team, ResetKeepsMembersIntelRestingPlaceAndFlags) {
  Team team(TEAM1, "Blue", {44, 117, 179});
  Player holder(0, "h", TEAM2);
  // Joins although created for TEAM2: add_player does not compare teams.
  team.add_player(holder);
  team.set_intel_position(10, 20, 30);
  team.pick_up_intel(holder);
  team.add_score(3);
  team.add_capture();
  team.infinite_blocks = true;
  team.reset();
  EXPECT_EQ(team.score, 0);
  EXPECT_EQ(team.captures, 0);
  EXPECT_EQ(team.intel_holder, nullptr);
  EXPECT_EQ(team.player_count(), 1);
  EXPECT_EQ(team.intel_position, (Team::Position{10, 20, 30}));
  EXPECT_TRUE(team.infinite_blocks);
}

TEST(Team, IntelMirrorFollowsPickUpDropAndReturn) {
  Team team(TEAM1, "Blue", {44, 117, 179});
  Player carrier(0, "c", TEAM2);
  team.set_intel_position(1, 2, 3);
  // A pick-up sets the holder and leaves the position alone; a drop or return supplies a new one
  // and clears the holder.
  team.pick_up_intel(carrier);
  EXPECT_EQ(team.intel_holder, &carrier);
  EXPECT_EQ(team.intel_position, (Team::Position{1, 2, 3}));
  team.drop_intel(4, 5, 6);
  EXPECT_EQ(team.intel_holder, nullptr);
  EXPECT_EQ(team.intel_position, (Team::Position{4, 5, 6}));
  team.pick_up_intel(carrier);
  team.return_intel({7, 8, 9});
  EXPECT_EQ(team.intel_holder, nullptr);
  EXPECT_EQ(team.intel_position, (Team::Position{7, 8, 9}));
}

TEST(Team, ColorInt) {
  // The first component is the high byte: 2883584 + 29952 + 179 = 2913715, or 0x2C75B3.
  EXPECT_EQ(Team(TEAM1, "Blue", {44, 117, 179}).color_int(), 44 * 65536 + 117 * 256 + 179);
}

}  // namespace
}  // namespace tf
