/*
 * Checks how the human team's advantage turns into bot strength. An edge is computed from kills,
 * deaths and team scores, each team gets a target from it, update() moves a per-team factor toward
 * that target at a bounded rate, and the factor then rescales every bot's profile. The updates
 * take explicit times and depend on the one before, so their order within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/runtime/bot_services.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "player/team.h"
#include "runtime/config.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

// Humans of TEAM1 with the given round counters, the team scores and two bots a side.
struct Balance {
  explicit Balance(int kills, int deaths, int own_score, int other_score) {
    d.director->start(4);
    Player& human = d.h.add_player("Human", TEAM1);
    human.kills = kills;
    human.deaths = deaths;
    d.h.server->teams.at(TEAM1)->score = own_score;
    d.h.server->teams.at(TEAM2)->score = other_score;
  }
  BotSkillBalancer& balancer() { return *d.h.server->bot_skill_balance; }

  // Built before the constructor body runs, so the configuration change is handed over ahead of
  // start(4).
  DirectorHarness d{[](ServerConfig& c) { c.bots.population_mode = "admin"; }};
};

// The humans' own bots get minus half the opposing target: 0.6060 becomes -0.3030. The largest
// shift is 0.35, hence 0.6060 * 0.35 = 0.2121.
TEST(BotSkillBalance, WorkedExample) {
  Balance b(8, 2, 10, 4);
  const TumbleforgeServer& server = *b.d.h.server;
  EXPECT_NEAR(human_edge(server, TEAM1, 6, 0.15), 0.6060, 1e-4);
  const std::map<int, double> targets = b.balancer().compute_targets();
  EXPECT_NEAR(targets.at(TEAM2), 0.6060, 1e-4) << "the bots opposing the humans";
  EXPECT_NEAR(targets.at(TEAM1), -0.3030, 1e-4) << "the humans' own bots";
  EXPECT_NEAR(targets.at(TEAM2) * BotSkillBalancer::DEFAULT_MAX_SHIFT, 0.2121, 1e-4);
}

// The dead band is cut off and the rest stretched back to the full range: (0.1717 - 0.15) / (1 -
// 0.15) = 0.0255. Without a kill or death even a 10 to 0 score gives no edge.
TEST(BotSkillBalance, EdgeConfidenceDeadBandAndNoEvents) {
  Balance few(2, 0, 3, 3);
  EXPECT_NEAR(human_edge(*few.d.h.server, TEAM1, 6, 0.0), 0.1717, 1e-4);
  EXPECT_NEAR(human_edge(*few.d.h.server, TEAM1, 6, 0.15), 0.0255, 1e-4);
  Balance none(0, 0, 10, 0);
  EXPECT_EQ(human_edge(*none.d.h.server, TEAM1, 6, 0.15), 0.0);
  for (const auto& [team, target] : none.balancer().compute_targets()) EXPECT_EQ(target, 0.0) << team;
  Balance behind(0, -5, 0, 0);
  EXPECT_EQ(human_edge(*behind.d.h.server, TEAM1, 6, 0.15), 0.0) << "a negative count counts as 0";
}

TEST(BotSkillBalance, FactorsStepAtTheRateWithTheFirstAndLongGapsBounded) {
  Balance b(8, 2, 10, 4);
  BotSkillBalancer& balancer = b.balancer();
  balancer.update(100.0);
  EXPECT_NEAR(balancer.factors.at(TEAM2), 0.03, 1e-12) << "the first update counts one second";
  EXPECT_NEAR(balancer.factors.at(TEAM1), -0.03, 1e-12);
  // The rate is 0.03 a second, so five counted seconds add 0.15 to the 0.03 already there.
  balancer.update(109.0);
  EXPECT_NEAR(balancer.factors.at(TEAM2), 0.18, 1e-12) << "a 9 s pause counts as 5 s";
  // Steps of up to 0.15 would carry the factor far past 0.6060 in 30 updates, so it has to stop at
  // the target.
  for (int i = 0; i < 30; ++i) balancer.update(110.0 + i * 5.0);
  EXPECT_NEAR(balancer.factors.at(TEAM2), 0.6060, 1e-4) << "no overshoot";
  EXPECT_NEAR(balancer.factors.at(TEAM1), -0.3030, 1e-4);

  b.d.settings().skill_balance = false;
  const double before = balancer.factors.at(TEAM2);
  balancer.update(256.0);
  EXPECT_NEAR(balancer.factors.at(TEAM2), before - 0.03, 1e-12) << "off decays at the rate";
}

TEST(BotSkillBalance, ProfilesAreScaledFromTheirBaseAndSmallChangesLeaveThem) {
  Balance b(8, 2, 10, 4);
  BotSkillBalancer& balancer = b.balancer();
  RuntimeBot* enemy = nullptr;
  for (auto& [id, runtime] : b.d.director->_runtime)
    if (runtime.player->team == TEAM2) enemy = &runtime;
  ASSERT_NE(enemy, nullptr);
  const bots::BotProfile base = enemy->profile;
  const BalanceLimits limits = band_limits({});
  balancer.update(100.0);
  EXPECT_EQ(enemy->profile, scale_profile(base, 0.03 * 0.35, limits));
  EXPECT_EQ(balancer.base_profile(enemy->player->id, enemy->generation), base);

  // The planted skill shows whether the profile was written. After 0.3 s the factor has only gone
  // from 0.03 to 0.039; one second later it is 0.069 and the plant is overwritten.
  enemy->profile.skill = 0.123;  // a change below 0.01 does not rewrite the profile
  balancer.update(100.3);
  EXPECT_EQ(enemy->profile.skill, 0.123);
  balancer.update(101.3);
  EXPECT_EQ(enemy->profile, scale_profile(base, balancer.factors.at(TEAM2) * 0.35, limits))
      << "always from the base profile";
}

TEST(BotSkillBalance, ScalingStaysInsideTheAllowedBands) {
  bots::BotProfile normal;
  normal.difficulty = "normal";
  normal.skill = 0.7;
  normal.reaction_time = 0.3;
  normal.tracking_delay = 0.1;
  normal.turn_speed = 4.0;
  normal.turn_acceleration = 12.0;
  normal.aim_noise = 0.08;
  EXPECT_EQ(scale_profile(normal, 0.0, band_limits({"normal"})), normal);

  // A shift of 0.3 is worth 0.12 of skill, but the normal band stops 0.7 at 0.72. Recoil control
  // follows the clamped skill, not the requested one.
  const bots::BotProfile sharp = scale_profile(normal, 0.3, band_limits({"normal"}));
  EXPECT_DOUBLE_EQ(sharp.skill, 0.72);
  EXPECT_DOUBLE_EQ(sharp.recoil_control, 0.3 + 0.65 * 0.72);
  EXPECT_NEAR(sharp.turn_speed, 4.6, 1e-12);
  EXPECT_NEAR(scale_profile(normal, 0.3, band_limits({"normal", "hard"})).skill, 0.82, 1e-12)
      << "a hard bot may use the union";

  // A skill already above the band is not pulled back into it, yet a downward shift still applies
  // in full: 0.95 - 0.12 = 0.83.
  bots::BotProfile outside = normal;
  outside.skill = 0.95;
  EXPECT_DOUBLE_EQ(scale_profile(outside, 0.3, band_limits({"normal"})).skill, 0.95) << "never pushed further out";
  EXPECT_NEAR(scale_profile(outside, -0.3, band_limits({"normal"})).skill, 0.83, 1e-12);

  // A name that matches no difficulty gives a first range wider than the normal one, whose upper
  // end is 0.72.
  const BalanceLimits all = band_limits({"bogus"});
  EXPECT_EQ(all[0].first, 0.2);
  EXPECT_EQ(all[0].second, 0.9);
}

}  // namespace
}  // namespace tf::test
