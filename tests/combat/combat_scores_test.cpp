// Assists, kill steals and round awards.

#include "combat/combat_scores.h"

#include <gtest/gtest.h>

#include "combat/profile_stats.h"
#include "player/player_fixture.h"
#include "protocol/packets.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

// Two players of one team face a victim of the other. The players are references into fx, so fx
// must stay declared before them: members are initialised in the order of declaration, and the
// constructor body spawns the players only after that.
struct ScoresFixture : ::testing::Test {
  ScoresFixture() {
    for (Player* p : {&a, &b, &victim}) p->spawn(100.5, 100.5, 40.0);
  }
  // Reads the value of one round award. The awards outlive a respawn, so tests with several lives
  // compare differences or running totals.
  long long award(Player& p, int stat) { return combat_scores::round_stats(p).award(stat); }

  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM1);
  Player& victim = fx.add_human(2, "Vic", TEAM2);
};

// An assist needs at least 50 damage from the helper; a steal needs the killer to have dealt less
// than 50. At 60 and 40 both are paid, at 50 and 50 only the assist, at 40 and 60 neither.
TEST_F(ScoresFixture, AssistAndKillStealFollowTheFiftyPointThreshold) {
  const struct {
    int by_a;
    int by_b;
    bool assist;
    bool steal;
  } cases[] = {{60, 40, true, true}, {50, 50, true, false}, {40, 60, false, false}};
  for (const auto& c : cases) {
    // Each case starts from a full life of 100, which the two hits use up exactly. The death also
    // empties the list of contributions.
    victim.spawn(1.0, 1.0, 1.0);
    const long long score = a.score;
    const long long assists = award(a, MOST_ASSISTS);
    const long long steals = award(b, MOST_KILL_STEALS);
    victim.damage(c.by_a, &a);
    fx.clock.advance(1.0);
    EXPECT_TRUE(victim.damage(c.by_b, &b));
    EXPECT_EQ(award(a, MOST_ASSISTS) - assists, c.assist ? 1 : 0) << c.by_a;
    EXPECT_EQ(a.score - score, c.assist ? combat_scores::GENERIC_SCORE_ASSIST : 0) << c.by_a;
    EXPECT_EQ(award(b, MOST_KILL_STEALS) - steals, c.steal ? 1 : 0) << c.by_a;
    EXPECT_TRUE(victim.damage_contributions.empty());
  }
}

TEST_F(ScoresFixture, PaidAssistSendsTheAssistantsRowAndFeedsItsProfile) {
  // Registers the current life of a with each connection before the kill, so the score row that
  // follows belongs to a player they know.
  for (auto& [peer, connection] : fx.server->connections) remember_player_life(*connection, a);
  victim.damage(60.0, &a);
  victim.damage(40.0, &b);
  std::optional<protocol::SetScore> row;
  for (const Bytes& packet : fx.peer_of(2).sent) {
    // The first byte is the packet's id and the body starts after it. The loop keeps the last
    // matching row.
    if (!packet.empty() && packet[0] == protocol::SetScore::ID)
      row = protocol::SetScore::from_body(std::span<const std::uint8_t>(packet).subspan(1));
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->type, SCORE_PLAYER);
  EXPECT_EQ(row->reason, KILL_SCORE_ASSIST_REASON);
  EXPECT_EQ(row->specifier, a.id);
  EXPECT_EQ(row->value, 50);
  EXPECT_EQ(profile_stats::snapshot(a).at(KILL_SCORE_ASSIST_REASON),
            (std::pair<long long, long long>{1, 50}));
}

// After 60 + 10 = 70 damage, healing 30 leaves 40, so each share is scaled by 40 / 70: 60 becomes
// about 34.3 and 10 about 5.7. The first share is now below 50, and the kill pays no assist.
TEST_F(ScoresFixture, HealingShrinksContributionsInProportion) {
  victim.damage(60.0, &a);
  victim.damage(10.0, &b);
  victim.heal(30.0);
  EXPECT_NEAR(victim.damage_contributions.at(a.id).damage, 60.0 * 40.0 / 70.0, 1e-9);
  EXPECT_NEAR(victim.damage_contributions.at(b.id).damage, 10.0 * 40.0 / 70.0, 1e-9);
  victim.damage(100.0, &b);
  EXPECT_EQ(award(a, MOST_ASSISTS), 0);
}

TEST_F(ScoresFixture, StaleOrOtherLifeContributionsPayNoAssist) {
  victim.damage(60.0, &a);
  // Six seconds are too long for the assist, while the one second in the threshold test was not.
  fx.clock.advance(6.0);
  victim.damage(100.0, &b);
  EXPECT_EQ(award(a, MOST_ASSISTS), 0);
  victim.spawn(1.0, 1.0, 1.0);
  victim.damage(60.0, &a);
  a.spawn(1.0, 1.0, 1.0);  // the attacker's next life earns nothing from the last one
  victim.damage(100.0, &b);
  EXPECT_EQ(award(a, MOST_ASSISTS), 0);
}

TEST_F(ScoresFixture, DeathAwardsCountOncePerLife) {
  victim.damage(100.0, &a, HEADSHOT_KILL);
  // The fatal hit has already recorded this death. A second call for the same life must change
  // nothing, so the awards below stay at 1.
  combat_scores::record_death(fx.server.get(), victim, &a, HEADSHOT_KILL);
  EXPECT_EQ(award(a, MOST_KILLS), 1);
  EXPECT_EQ(award(a, MOST_HEADSHOTS), 1);
  EXPECT_EQ(award(victim, MOST_HEADSHOTS_RECEIVED), 1);
  EXPECT_EQ(award(victim, MOST_DAMAGE_TAKEN), 100);
  fx.clock.advance(1.0);  // a hit in the last life names no attacker for this one
  victim.spawn(1.0, 1.0, 1.0);
  victim.damage(200.0, nullptr, FALL_KILL);
  EXPECT_EQ(award(victim, MOST_SUICIDES), 1);
  victim.spawn(1.0, 1.0, 1.0);
  // A death without an attacker counts as a suicide after a fall, but not after an airstrike, so
  // the award stays at 1.
  victim.damage(200.0, nullptr, AIRSTRIKE_KILL);
  EXPECT_EQ(award(victim, MOST_SUICIDES), 1);
}

// The hits fall at seconds 0, 2 and 6. The second comes too soon after the first and is not
// counted, which leaves 2.
TEST_F(ScoresFixture, SurvivedAirstrikesAreCountedThreeSecondsApart) {
  const double gaps[] = {0.0, 2.0, 4.0};
  for (double gap : gaps) {
    fx.clock.advance(gap);
    victim.damage(1.0, nullptr, AIRSTRIKE_KILL);
  }
  EXPECT_EQ(award(victim, MOST_AIRSTRIKES_SURVIVED), 2);
}

TEST_F(ScoresFixture, RoundTickCountsGroundStepsButNotTeleports) {
  a.airborne = false;
  combat_scores::round_tick(a, *fx.server, 1.0 / 60.0);
  a.x += 1.5;
  combat_scores::round_tick(a, *fx.server, 1.0 / 60.0);
  a.x += 2.5;
  combat_scores::round_tick(a, *fx.server, 1.0 / 60.0);
  EXPECT_NEAR(combat_scores::round_stats(a).measures.at(std::to_string(MOST_DISTANCE_RAN)), 1.5, 1e-9);
  EXPECT_EQ(award(a, MOST_DISTANCE_RAN), 1);
}

}  // namespace
}  // namespace tf::test

namespace tf::test {
namespace {

TEST_F(ScoresFixture, BuildingDestroyingAndShootingFillTheirAwards) {
  // Height runs against the third coordinate: the smallest value, 200, is the highest block, and
  // 239 - 200 = 39.
  const Cell cells[] = {{1, 1, 230}, {1, 2, 200}, {1, 3, 239}};
  combat_scores::record_blocks_placed(fx.server.get(), a, cells);
  EXPECT_EQ(award(a, MOST_BLOCKS_PLACED), 3);
  EXPECT_EQ(award(a, HIGHEST_BLOCK), 39);
  // The pieces add up to the 59 blocks passed along, but the collapse award keeps only the
  // largest, 40. The following call with 0 blocks leaves both awards as they are.
  const long long chunks[] = {12, 40, 7};
  combat_scores::record_blocks_destroyed(fx.server.get(), a, 59, chunks);
  combat_scores::record_blocks_destroyed(fx.server.get(), a, 0);
  EXPECT_EQ(award(a, MOST_BLOCKS_DESTROYED), 59);
  EXPECT_EQ(award(a, BIGGEST_COLLAPSING_OBJECT), 40);
  combat_scores::record_shot(fx.server.get(), a);
  combat_scores::record_shot(fx.server.get(), a);
  EXPECT_EQ(combat_scores::round_stats(a).measures.at(combat_scores::SHOTS_MEASURE), 2.0);
  combat_scores::record_crate(fx.server.get(), a, MOST_AMMO_CRATES_COLLECTED);
  EXPECT_EQ(award(a, MOST_AMMO_CRATES_COLLECTED), 1);
}

// An event pays only if it has points, a player who is on the server and a mode that is not
// retiring. Each refusal returns false and leaves the score at the 10 from the first call.
TEST_F(ScoresFixture, ScoreEventsArePaidOnlyToPlayableOwnersWhileScoringIsOpen) {
  EXPECT_TRUE(
      combat_scores::award_score_event(fx.server.get(), &a, 10, KILL_SCORE_DEFEND_REASON, MOST_DEFENDS));
  EXPECT_EQ(a.score, 10);
  EXPECT_EQ(award(a, MOST_DEFENDS), 1);
  EXPECT_FALSE(combat_scores::award_score_event(fx.server.get(), &a, 0, KILL_SCORE_DEFEND_REASON));
  EXPECT_FALSE(combat_scores::award_score_event(fx.server.get(), nullptr, 10, KILL_SCORE_DEFEND_REASON));
  Player detached(9, "gone", TEAM1);
  EXPECT_FALSE(combat_scores::award_score_event(fx.server.get(), &detached, 10, KILL_SCORE_DEFEND_REASON));
  fx.start_mode();
  fx.server->mode->retiring = true;
  EXPECT_FALSE(combat_scores::award_score_event(fx.server.get(), &a, 10, KILL_SCORE_DEFEND_REASON));
  EXPECT_EQ(a.score, 10);
}

// A total recorded under the assist reason is added to COM_TDM_ASSIST as well, so both show 2. A
// kill is eligible only between enemies, and not when a team change caused it.
TEST_F(ScoresFixture, ProfileTotalsFeedTheirCommendationAggregates) {
  combat_scores::record_profile_total(a, KILL_SCORE_ASSIST_REASON, 2);
  const auto values = profile_stats::snapshot(a);
  EXPECT_EQ(values.at(KILL_SCORE_ASSIST_REASON).first, 2);
  EXPECT_EQ(values.at(COM_TDM_ASSIST).first, 2);
  EXPECT_TRUE(combat_scores::eligible_kill(&a, &victim, WEAPON_KILL));
  EXPECT_FALSE(combat_scores::eligible_kill(&a, &b, WEAPON_KILL));
  EXPECT_FALSE(combat_scores::eligible_kill(&a, &victim, TEAM_CHANGE_KILL));
}

}  // namespace
}  // namespace tf::test

namespace tf::test {
namespace {

TEST_F(ScoresFixture, ThreeQuickCrouchesOverADeadEnemyTeabagOncePerDeath) {
  fx.server->config.game_rules.values["RULE_POINTS_FROM_TEABAGGING"] = true;
  // The victim dies here and a stands 1.5 away. The later position is 4 away, which is too far.
  victim.set_position(10.0, 10.0, 40.0);
  victim.die(&b);
  a.set_position(11.0, 10.5, 41.0);
  const auto crouches = [&](int presses, double gap) {
    bool done = false;
    for (int i = 0; i < presses; ++i) {
      fx.clock.advance(gap);
      // The call stands before "|| done" so that each crouch is recorded; the other way round, the
      // calls would stop after the first success.
      done = combat_scores::record_teabag_crouch(fx.server.get(), a, fx.clock.monotonic()) || done;
    }
    return done;
  };
  // At 0.6 seconds apart, three crouches span 1.2 seconds, which is too long; at 0.4 they span 0.8
  // and count. The extra second before the next series keeps these presses out of it.
  EXPECT_FALSE(crouches(3, 0.6));  // too slow
  fx.clock.advance(1.0);
  EXPECT_TRUE(crouches(3, 0.4));
  EXPECT_EQ(award(a, MOST_TEABAGS), 1);
  EXPECT_EQ(a.score, combat_scores::TEABAG_SCORE);
  EXPECT_EQ(profile_stats::snapshot(a).at(COMBAT_TEABAG_TOTAL).first, 1);
  EXPECT_FALSE(crouches(6, 0.4));  // the same death again
  // A new life and a new death make the same victim count again; without them the six crouches
  // above brought nothing.
  victim.spawn(10.0, 10.0, 40.0);
  fx.clock.advance(1.0);
  victim.die(&b);
  fx.clock.advance(1.0);
  EXPECT_TRUE(crouches(3, 0.4));
  a.set_position(14.0, 10.0, 41.0);  // out of reach
  victim.spawn(10.0, 10.0, 40.0);
  fx.clock.advance(1.0);
  victim.die(&b);
  fx.clock.advance(1.0);
  EXPECT_FALSE(crouches(3, 0.4));
}

}  // namespace
}  // namespace tf::test
