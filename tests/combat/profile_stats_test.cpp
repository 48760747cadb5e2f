// Retail profile counters.

#include "combat/profile_stats.h"

#include <gtest/gtest.h>

#include "player/player_fixture.h"

namespace tf::test {
namespace {

// Checks the per-player counters that kills, deaths, score changes, shots, movement and idle time
// feed. Tests either cause real damage and deaths or call the profile_stats functions directly,
// then read a snapshot that maps a statistic id to a pair of count and score. The count and score
// helpers return 0 for an id that has no entry, so a test that must tell an absent entry from a
// zero looks at the map itself.
struct ProfileFixture : ::testing::Test {
  ProfileFixture() {
    for (Player* p : {&a, &b, &mate}) p->spawn(100.5, 100.5, 40.0);
  }
  long long count(const Player& p, int stat) {
    const auto values = profile_stats::snapshot(p);
    auto found = values.find(stat);
    return found != values.end() ? found->second.first : 0;
  }
  long long score(const Player& p, int stat) {
    const auto values = profile_stats::snapshot(p);
    auto found = values.find(stat);
    return found != values.end() ? found->second.second : 0;
  }

  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM2);
  Player& mate = fx.add_human(2, "Cy", TEAM1);
};

TEST_F(ProfileFixture, RifleHeadshotByAClassicSoldierCountsThePerClassStatistic) {
  a.apply_class_selection(normalize_class_selection(CLASS_CLASSIC_SOLDIER, {}));
  a.set_tool(RIFLE_TOOL);
  b.damage(200.0, &a, HEADSHOT_KILL);
  EXPECT_EQ(count(a, KILL_SCORE_REASON), 1);
  EXPECT_EQ(count(a, KILL_SCORE_HEADSHOT_REASON), 1);
  EXPECT_EQ(count(a, CLASSIC_SOLDIER_RIFLE_KILLS), 1);
  EXPECT_EQ(count(b, DEATH_SCORE_REASON), 1);
  // The following score push adds score without adding to the count.
  a.score += 10;
  profile_stats::score_changed(a, KILL_SCORE_REASON);
  EXPECT_EQ(count(a, KILL_SCORE_REASON), 1);
  EXPECT_EQ(score(a, KILL_SCORE_REASON), 10);
}

TEST_F(ProfileFixture, SoldierRifleKillHasNoPerClassStatistic) {
  a.set_tool(RIFLE_TOOL);
  b.damage(200.0, &a);
  const auto values = profile_stats::snapshot(a);
  // The exact size matters here: an extra per-class entry would go unnoticed if the test looked up
  // the kill counter alone.
  ASSERT_EQ(values.size(), 1U);
  EXPECT_EQ(values.begin()->first, KILL_SCORE_REASON);
}

TEST_F(ProfileFixture, SuicidesTeamKillsTransitionsAndEndedModesCountAsTheyShould) {
  b.die(&b);
  EXPECT_EQ(count(b, SUICIDE_SCORE_REASON), 1);
  mate.die(&a);
  EXPECT_EQ(count(a, KILL_SCORE_TEAMKILL_REASON), 1);
  EXPECT_EQ(count(a, KILL_SCORE_REASON), 0);
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a, TEAM_CHANGE_KILL);
  // The player has now gone down twice, by suicide and by team change, yet one death is counted.
  EXPECT_EQ(count(b, DEATH_SCORE_REASON), 1);
  fx.start_mode();
  // The flag is set before the kill, which would otherwise raise the kill count to 1.
  fx.server->mode->ended = true;
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a);
  EXPECT_EQ(count(a, KILL_SCORE_REASON), 0);
}

TEST_F(ProfileFixture, ScoreLossesAreNeverRecorded) {
  a.score = 30;
  profile_stats::score_changed(a, KILL_SCORE_ASSIST_REASON);
  // A loss adds nothing but still moves the reference point. The next rise is measured from 20, so
  // 25 adds 5 and the total becomes 30 + 5 = 35, with two gains counted.
  a.score = 20;
  profile_stats::score_changed(a, KILL_SCORE_ASSIST_REASON);
  EXPECT_EQ(score(a, KILL_SCORE_ASSIST_REASON), 30);
  a.score = 25;
  profile_stats::score_changed(a, KILL_SCORE_ASSIST_REASON);
  EXPECT_EQ(score(a, KILL_SCORE_ASSIST_REASON), 35);
  EXPECT_EQ(count(a, KILL_SCORE_ASSIST_REASON), 2);
  EXPECT_EQ(count(a, COM_TDM_ASSIST), 2);  // the commendation aggregate follows its reasons
  EXPECT_EQ(score(a, COM_TDM_ASSIST), 35);
}

TEST_F(ProfileFixture, OneHitPerShotWhateverItStrikes) {
  a.set_tool(SHOTGUN_TOOL);
  profile_stats::shot(a);
  // Four strikes from one shot, one of them on a team mate, still make a single hit.
  for (Player* target : {&b, &b, &mate, &b}) profile_stats::hit(a, target);
  EXPECT_EQ(count(a, profile_stats::shots_stat(SHOTGUN_TOOL)), 1);
  EXPECT_EQ(count(a, profile_stats::hits_stat(SHOTGUN_TOOL)), 1);
}

TEST_F(ProfileFixture, TenthsOfABlockAddUpAndTeleportsCountNothing) {
  a.airborne = false;
  // This tick comes before any movement, so the later ones have a position to measure from.
  profile_stats::tick(a, *fx.server, 1.0 / 60.0);
  for (int i = 0; i < 9; ++i) {
    a.x += 0.1;
    profile_stats::tick(a, *fx.server, 1.0 / 60.0);
  }
  // Nine steps of 0.1 make 0.9, which is not yet a whole block; the remainder is carried into the
  // tenth step.
  EXPECT_EQ(count(a, COMBAT_DISTANCE_RAN_TOTAL), 0);
  a.x += 0.1;
  profile_stats::tick(a, *fx.server, 1.0 / 60.0);
  EXPECT_EQ(count(a, COMBAT_DISTANCE_RAN_TOTAL), 1);
  // Three blocks within a sixtieth of a second is treated as a teleport and leaves the total at 1.
  a.x += 3.0;
  profile_stats::tick(a, *fx.server, 1.0 / 60.0);
  EXPECT_EQ(count(a, COMBAT_DISTANCE_RAN_TOTAL), 1);
}

TEST_F(ProfileFixture, StillPlayersAreAwayAndTeammatesAreNoOpponents) {
  // 120 ticks of 0.5 s make the 60 s expected below.
  for (int i = 0; i < 120; ++i) profile_stats::tick(b, *fx.server, 0.5);
  ASSERT_TRUE(b.profile_stats);
  EXPECT_DOUBLE_EQ(b.profile_stats->afk_seconds, 60.0);
  EXPECT_EQ(b.profile_stats->active_seconds, 0.0);
  a.o_y = 0.5;  // the first aim change makes the player active
  profile_stats::tick(a, *fx.server, 0.5);
  a.o_y = 0.6;
  profile_stats::tick(a, *fx.server, 0.5);
  ASSERT_TRUE(a.profile_stats);
  EXPECT_GT(a.profile_stats->active_seconds, 0.0);
  // One enemy and one team mate are on the server, so the count is 1 and not 2.
  EXPECT_EQ(a.profile_stats->human_opponents, 1);
}

TEST(ProfileStatsRecord, RefusesUnknownIdsAndNegativeDeltas) {
  ProfileStats stats;
  EXPECT_THROW(stats.add(251), std::invalid_argument);
  EXPECT_THROW(stats.add(1066), std::invalid_argument);
  EXPECT_THROW(stats.add(5, -1), std::invalid_argument);
  EXPECT_NO_THROW(stats.add(3065));
  // The three refused calls left no entry behind; the single one comes from 3065.
  EXPECT_TRUE(stats.values.size() == 1);
}

}  // namespace
}  // namespace tf::test
