// Score rows, the HUD clock value, award rows and the end-of-round scene packets.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modes/mode_test_support.h"
#include "session/scoreboard.h"

namespace tf::test {
namespace {

// The top value lies just below 3600 seconds, and both 7200 and infinity end there. NaN compares
// false with either bound, so it needs a result of its own, which is 0. A value inside the range,
// such as 61.5, passes unchanged.
TEST(ScoreboardTest, TheHudClockIsHeldToOneHour) {
  const std::pair<double, double> cases[] = {
      {7200.0, 3599.999},  {-3.0, 0.0},
      {std::nan(""), 0.0}, {std::numeric_limits<double>::infinity(), 3599.999},
      {61.5, 61.5},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(scoreboard::hud_clock_seconds(given), shown) << given;
}

TEST(ScoreboardTest, HeadlinesAreClampedNeverRefused) {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.clear_packets();
  scoreboard::send_show_text_message(*harness.server, 12, 500.0);
  scoreboard::send_show_text_message(*harness.server, -1, -5.0);
  const auto sent = harness.packets(ann, protocol::ShowTextMessage::ID);
  ASSERT_EQ(sent.size(), 2u);
  // Ids are held to 0..8 and durations to 0..120 seconds: 12 with 500 becomes 8 with 120, and -1
  // with -5 becomes 0 with 0.
  EXPECT_EQ(sent[0].as<protocol::ShowTextMessage>().message_id, 8);
  EXPECT_EQ(sent[0].as<protocol::ShowTextMessage>().duration, 120.0F);
  EXPECT_EQ(sent[1].as<protocol::ShowTextMessage>().message_id, 0);
  EXPECT_EQ(sent[1].as<protocol::ShowTextMessage>().duration, 0.0F);
}

// Two teammates who compete for TEAM1's awards and one opponent who receives the packets. The
// players are references filled from the harness, so it must be declared before them.
struct AwardFixture {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);

  static RoundCombatStats& stats(Player& player) {
    // The stats are optional on a player, so they are created on first use and later calls add to
    // the same object.
    if (!player.round_combat_stats) player.round_combat_stats.emplace();
    return *player.round_combat_stats;
  }
  std::vector<scoreboard::AwardRow> team1() { return scoreboard::choose_team_awards(*harness.server, TEAM1); }
};

TEST(ScoreboardTest, AwardsGoToTheBestCountedEvidence) {
  AwardFixture f;
  EXPECT_TRUE(f.team1().empty()) << "nobody earned anything";
  // Fewest shots needs three kills; fewer shots rank higher.
  AwardFixture::stats(f.ann).increment(MOST_KILLS, 3);
  AwardFixture::stats(f.ann).accumulate("shots", 40.0);
  AwardFixture::stats(f.amy).increment(MOST_KILLS, 3);
  AwardFixture::stats(f.amy).accumulate("shots", 55.0);
  f.ann.score = 10;
  f.amy.score = 20;
  // Both have 3 kills, so Amy's 20 points against 10 bring her MOST_KILLS. Ann wins the other row
  // with 40 shots against 55.
  EXPECT_EQ(f.team1(),
            (std::vector<scoreboard::AwardRow>{{f.amy.id, MOST_KILLS}, {f.ann.id, FEWEST_SHOTS_FIRED}}))
      << "equal kills go to the higher score";

  // 55 - 54 leaves Amy one shot, which beats Ann's 40.
  AwardFixture::stats(f.amy).accumulate("shots", -54.0);         // one shot, but still three kills
  AwardFixture::stats(f.ann).increment(BIGGEST_KILL_STREAK, 1);  // a streak of 1 never wins
  f.ann.score = 20;
  // Scores are now level at 20, so Ann's one death against none leaves MOST_KILLS with Amy.
  f.ann.deaths = 1;
  EXPECT_EQ(f.team1(),
            (std::vector<scoreboard::AwardRow>{{f.amy.id, MOST_KILLS}, {f.amy.id, FEWEST_SHOTS_FIRED}}))
      << "equal score: fewer deaths";
  // Kills, score and deaths are now all equal, and only the player id is left to decide.
  f.amy.deaths = 1;
  EXPECT_EQ(f.team1().front(), (scoreboard::AwardRow{std::min(f.ann.id, f.amy.id), MOST_KILLS}))
      << "then the lower id";
}

TEST(ScoreboardTest, MoreThanThreeAwardsAreCutToThreeInTypeOrder) {
  AwardFixture f;
  // MOST_DISTANCE_RAN is counted first here, yet the result is expected in type order, not in the
  // order of counting.
  for (int stat : {MOST_DISTANCE_RAN, MOST_KILLS, MOST_HEADSHOTS, MOST_ASSISTS, MOST_DOMINATIONS})
    AwardFixture::stats(f.ann).increment(stat);
  // Each draw picks an index among the rows left: 0.0 gives index 0 of five, and 0.99 x 4 = 3.96
  // gives index 3 of four.
  f.harness.random.script({0.0, 0.99});  // drop the first row, then the last of the four left
  EXPECT_EQ(f.team1(), (std::vector<scoreboard::AwardRow>{
                           {f.ann.id, MOST_KILLS}, {f.ann.id, MOST_HEADSHOTS}, {f.ann.id, MOST_ASSISTS}}));
}

TEST(ScoreboardTest, AwardRowsGoOutOncePerRoundAndJoinersSeeOnlyIdsTheyKnow) {
  AwardFixture f;
  AwardFixture::stats(f.ann).increment(MOST_KILLS);
  AwardFixture::stats(f.amy).increment(MOST_HEADSHOTS);
  f.harness.clear_packets();
  scoreboard::broadcast_game_stats(*f.harness.server, TEAM1);
  scoreboard::broadcast_game_stats(*f.harness.server, TEAM1);
  const auto sent = f.harness.packets(f.bob, protocol::GameStats::ID);
  // The first call sends one packet for each team, TEAM1's with two rows and TEAM2's with none.
  // The second call adds nothing.
  ASSERT_EQ(sent.size(), 2u);
  const auto blue = sent[0].as<protocol::GameStats>();
  EXPECT_EQ(blue.noOfStats, 2);
  EXPECT_EQ(sent[1].as<protocol::GameStats>().noOfStats, 0);

  // A client that never learned of Amy gets only Ann's row on the end screen.
  f.harness.mode().ended = true;
  Connection& bob = f.harness.connection_of(f.bob);
  // Amy's award was already broadcast, so her row has to be filtered out for this one client when
  // the packets are sent again.
  bob.known_player_lives.erase(f.amy.id);
  f.harness.clear_packets();
  scoreboard::reveal_to(*f.harness.server, bob);
  const auto replay = f.harness.packets(f.bob, protocol::GameStats::ID);
  ASSERT_EQ(replay.size(), 2u);
  const auto kept = replay[0].as<protocol::GameStats>();
  EXPECT_EQ(kept.noOfStats, 1);
  EXPECT_EQ(kept.player_ids, std::vector<std::uint8_t>{static_cast<std::uint8_t>(f.ann.id)});
  for (const ScoreRow& row : score_rows(f.harness, f.bob)) {
    // Replayed rows only restate totals, so they carry no reason.
    EXPECT_EQ(row.reason, NO_SCORE_REASON);
    if (row.type == SCORE_PLAYER) {
      EXPECT_NE(row.specifier, f.amy.id);
    }
  }
}

TEST(ScoreboardTest, AModeStartResetsRoundScores) {
  AwardFixture f;
  f.ann.score = 300;
  f.ann.kills = 3;
  AwardFixture::stats(f.ann).increment(MOST_KILLS);
  // Sets the sent flag and fills the stored packets. Left in place, they would keep the next
  // round's awards from going out.
  scoreboard::broadcast_game_stats(*f.harness.server, std::nullopt);
  f.harness.clear_packets();
  f.harness.mode().on_mode_start();
  EXPECT_EQ(f.ann.score, 0);
  EXPECT_EQ(f.ann.kills, 0);
  // The reset clears the counts but leaves the stats object in place, as this line reads through
  // it.
  EXPECT_EQ(f.ann.round_combat_stats->award(MOST_KILLS), 0);
  EXPECT_FALSE(f.harness.server->_game_stats_sent);
  EXPECT_TRUE(f.harness.server->_game_stats_packets.empty());
  EXPECT_EQ(player_rows(f.harness, f.bob, f.ann.id), (std::vector<std::pair<int, int>>{{0, 0}}));
}

}  // namespace
}  // namespace tf::test
