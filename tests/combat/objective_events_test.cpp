// Objective kill events, distractions and escorts.

#include "combat/objective_events.h"

#include <gtest/gtest.h>

#include "combat/combat_scores.h"
#include "player/player_fixture.h"

namespace tf::test {
namespace {

// Checks how a kill near objectives is classified, when it counts as a distraction, what a kill
// event pays and who counts as an escort. The killer stands at x 0 and the victim, the victim's
// carrier and the killer's own carrier at x 10, 11 and 12, so the radii passed in the tests decide
// each outcome. The player references are filled through fx, so fx must stay declared before them;
// the constructor body then spawns the players before moving them.
struct ObjectiveFixture : ::testing::Test {
  ObjectiveFixture() {
    for (Player* p : {&killer, &carrier, &victim, &victim_carrier}) p->spawn(0.0, 0.0, 0.0);
    killer.set_position(0, 0, 0);
    victim.set_position(10, 0, 0);
    carrier.set_position(12, 0, 0);
    victim_carrier.set_position(11, 0, 0);
  }
  PlayerServerFixture fx;
  Player& killer = fx.add_human(0, "K", TEAM1);
  Player& carrier = fx.add_human(1, "C", TEAM1);
  Player& victim = fx.add_human(2, "V", TEAM2);
  Player& victim_carrier = fx.add_human(3, "W", TEAM2);
};

TEST_F(ObjectiveFixture, FirstMatchingEventWins) {
  Player* carriers[] = {&carrier};
  const BlastVec near_victim[] = {{10, 1, 0}};
  const BlastVec near_killer[] = {{0, 1, 0}};
  using combat_scores::classify_objective_kill;
  // The flag outranks the carrier standing 2 blocks from the victim, which by itself would give
  // carrier_defend.
  EXPECT_EQ(classify_objective_kill(killer, victim, true, carriers, {}, {}, 5, 5), "intercept");
  EXPECT_EQ(classify_objective_kill(killer, victim, false, carriers, near_victim, {}, 5, 5),
            "carrier_defend");
  // The first limit is now 1, so the carrier 2 blocks away drops out, while the point 1 block from
  // the victim is still within the second limit of 5.
  EXPECT_EQ(classify_objective_kill(killer, victim, false, carriers, near_victim, {}, 1, 5), "defend");
  EXPECT_EQ(classify_objective_kill(killer, victim, false, {}, {}, near_killer, 5, 5), "assault");
  EXPECT_EQ(classify_objective_kill(killer, victim, false, {}, {}, near_victim, 5, 5), "assault_enemy");
  EXPECT_FALSE(classify_objective_kill(killer, victim, false, {}, {}, {}, 5, 5));
}

TEST_F(ObjectiveFixture, DistractionsNeedALivingCarrierOfTheVictimsTeam) {
  Player* carriers[] = {&victim_carrier};
  EXPECT_TRUE(combat_scores::is_distraction(victim, &killer, WEAPON_KILL, carriers, 2.0));
  EXPECT_FALSE(combat_scores::is_distraction(victim, &killer, TEAM_CHANGE_KILL, carriers, 2.0));
  // The carrier is 1 block from the victim: inside 2.0, outside 0.5.
  EXPECT_FALSE(combat_scores::is_distraction(victim, &killer, WEAPON_KILL, carriers, 0.5));
  victim_carrier.die();
  EXPECT_FALSE(combat_scores::is_distraction(victim, &killer, WEAPON_KILL, carriers, 2.0));
}

TEST_F(ObjectiveFixture, KillEventsPayFromTheModesTables) {
  const std::map<std::string, int> amounts = {{"defend", 15}, {"assault", 5}};
  const std::map<std::string, int> reasons = {{"defend", KILL_SCORE_DEFEND_REASON}};
  EXPECT_TRUE(combat_scores::award_kill_event(fx.server.get(), &killer, "defend", amounts, reasons));
  EXPECT_EQ(killer.score, 15);
  EXPECT_EQ(combat_scores::round_stats(killer).award(MOST_DEFENDS), 1);
  // An amount of 5 is not enough by itself; without an entry in reasons the event is refused.
  EXPECT_FALSE(combat_scores::award_kill_event(fx.server.get(), &killer, "assault", amounts, reasons));
  EXPECT_FALSE(combat_scores::award_kill_event(fx.server.get(), &killer, std::nullopt, amounts, reasons));
}

TEST_F(ObjectiveFixture, EscortsKeepTheirPlaceWithinTheHysteresis) {
  combat_scores::EscortTracker tracker(3.0, 1.0);
  // The victim and the carrier itself are also within 3 blocks, but neither may be returned as an
  // escort.
  Player* candidates[] = {&killer, &victim, &carrier};
  killer.set_position(9.5, 0, 0);  // 2.5 from the carrier at 12
  EXPECT_EQ(tracker.escorts(carrier, candidates), (std::vector<Player*>{&killer}));
  killer.set_position(8.5, 0, 0);  // 3.5: still an escort inside the band
  EXPECT_EQ(tracker.escorts(carrier, candidates).size(), 1U);
  killer.set_position(7.5, 0, 0);  // 4.5: gone
  EXPECT_TRUE(tracker.escorts(carrier, candidates).empty());
  killer.set_position(8.5, 0, 0);  // a newcomer to the band needs the plain radius
  EXPECT_TRUE(tracker.escorts(carrier, candidates).empty());
}

}  // namespace
}  // namespace tf::test
