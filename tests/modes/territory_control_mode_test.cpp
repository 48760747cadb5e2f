// Territory control: generated and authored territories with their first
// owners, continuous capture with neutralisation and take-over, contests,
// presence pay, the HUD packets (entering, leaving, progress, late joiners),
// entry announcements and the win by holding every territory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gamedata/modes.h"
#include "modes/mode_test_support.h"
#include "modes/territory_control_mode.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::GROUND_Z;

void tc_overlay(ServerConfig& config, const std::string& key, ConfigValue value) {
  set_mode_overlay(config, "tc", key, std::move(value));
}

// Authored territories at these x positions along y 256, in this order.
ModeHarness::Options territory_options(std::vector<double> xs,
                                       std::function<void(ServerConfig&)> configure = {}) {
  // The wrapper sets its own default before calling the test's configure, so a test can still
  // override it.
  ModeHarness::Options options =
      objective_options("tc", ObjectiveMap::authored_bases, [configure](ServerConfig& config) {
        config.objective_afk_seconds = 0.0;
        if (configure) configure(config);
      });
  // The fixture's own preparation is copied out first, because the next statement replaces it and
  // the new function has to call it. Both captures are by value, since the function runs after
  // this one has returned.
  auto bases = options.prepare_world;
  options.prepare_world = [bases, xs](TumbleforgeServer& server) {
    bases(server);
    WorldManager& world = *server.world_manager;
    for (double x : xs)
      world.map_metadata.neutral_base_zones.push_back(
          authored_base_zone(world, TEAM_NEUTRAL, x, 256.0, GROUND_Z - 4, GROUND_Z + 4, 6.0));
  };
  return options;
}

struct TerritoryMatch {
  explicit TerritoryMatch(std::vector<double> xs = {250.0}, std::function<void(ServerConfig&)> configure = {})
      : harness(territory_options(std::move(xs), std::move(configure))),
        tc(harness.mode_as<TerritoryControlMode>()),
        ann(join("Ann", TEAM1)),
        bob(join("Bob", TEAM2)) {}

  Player& join(const std::string& name, int team) {
    Player& player = harness.add_player(name, team);
    away(player);
    return player;
  }
  // Parks a player at y 20, far from the authored territories along y 256. The x position grows by
  // 3 per player id, so id 4 stands at 32 and no two players share a column.
  void away(Player& player) {
    const auto at = standing_on(*harness.server->world_manager, 20 + 3 * player.id, 20);
    player.set_position(at[0], at[1], at[2]);
  }
  // The offset dx shifts the player along x from the territory's centre, which lets several
  // players stand in one territory without sharing a column. An index outside the list makes at
  // throw.
  void inside(Player& player, int index, int dx = 0) {
    const auto& centre = tc.territories.at(static_cast<size_t>(index)).zone.center;
    const auto at = standing_on(*harness.server->world_manager, static_cast<int>(centre[0]) + dx,
                                static_cast<int>(centre[1]));
    player.set_position(at[0], at[1], at[2]);
  }
  Territory& territory(int index) { return tc.territories.at(static_cast<size_t>(index)); }
  // One packet type carries every territory event, so the action field is what separates entering,
  // leaving, progress and the initial state.
  std::vector<protocol::TerritoryBaseState> states(const Player& player, int action) {
    std::vector<protocol::TerritoryBaseState> out;
    for (const auto& packet : harness.packets(player, protocol::TerritoryBaseState::ID)) {
      const auto state = packet.as<protocol::TerritoryBaseState>();
      if (state.action == action) out.push_back(state);
    }
    return out;
  }
  std::vector<int> paid(const Player& subject, int reason) { return paid_for(harness, subject, reason); }
  bool announced(const Player& player, const std::string& id, const std::vector<std::string>& parameters) {
    return was_announced(harness, player, id, parameters);
  }
  int count_announced(const Player& player, const std::string& id) {
    return announcement_count(harness, player, id);
  }
  Team& team(int id) { return *harness.server->teams.at(id); }

  // Members are built in the order they are declared here. The mode reference needs the harness,
  // and join places Ann and Bob through it, so the harness has to stay first.
  ModeHarness harness;
  TerritoryControlMode& tc;
  Player& ann;
  Player& bob;
};

TEST(TerritoryControlModeTest, ASingleAuthoredTerritoryGivesFiveGeneratedOnesSplitBetweenTheTeams) {
  TerritoryMatch match;
  TerritoryControlMode& tc = match.tc;
  ASSERT_EQ(tc.territories.size(), 5u);
  EXPECT_EQ(tc.score_limit, 5);
  EXPECT_EQ(tc.time_limit, 1500.0);
  // Progress is a single scale shared by both teams: 0 is fully TEAM1, 1 is fully TEAM2 and 0.5 is
  // neutral. Owner and progress therefore have to agree, as the two lists do entry by entry.
  const std::vector<int> owners = {TEAM1, TEAM1, TEAM_NEUTRAL, TEAM2, TEAM2};
  const std::vector<double> progress = {0.0, 0.0, 0.5, 1.0, 1.0};
  for (int i = 0; i < 5; ++i) {
    const Territory& territory = match.territory(i);
    EXPECT_EQ(territory.zone.index, i);
    EXPECT_EQ(territory.owner, owners[static_cast<size_t>(i)]);
    EXPECT_EQ(territory.progress, progress[static_cast<size_t>(i)]);
    EXPECT_EQ(territory.zone.bounds.x1 - territory.zone.bounds.x0, 30);
    if (i > 0) {
      EXPECT_GT(territory.zone.center[0], match.territory(i - 1).zone.center[0]);
    }
  }
  // The first centre lies 15 percent into a span of 300 blocks that starts at 100, so at about
  // 145, with some room for rounding to whole blocks.
  EXPECT_NEAR(match.territory(0).zone.center[0], 100.0 + 0.15 * 300.0, 1.5);
  // A team's score is the number of territories it owns, so the match opens at 2 to 2 with the
  // middle one counting for nobody.
  EXPECT_EQ(match.team(TEAM1).score, 2);
  EXPECT_EQ(match.team(TEAM2).score, 2);

  // A joiner is shown every territory: zone, initial state, activation.
  match.harness.clear_packets();
  tc.reveal_to(match.harness.connection_of(match.ann));
  const auto zones = match.harness.packets(match.ann, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), 5u);
  // Icons follow the territory index from the one for A, so index 4 shows the fifth icon.
  EXPECT_EQ(zones[4].as<protocol::MinimapZone>().icon_id, ZONE_ICON_TERRITORY_A + 4);
  EXPECT_EQ(zones[2].as<protocol::MinimapZone>().color, (protocol::Color{255, 255, 255}));
  const auto initial = match.states(match.ann, TC_INITIAL_INFO);
  ASSERT_EQ(initial.size(), 5u);
  EXPECT_EQ(initial[0].controlled_by, TEAM1);
  EXPECT_EQ(initial[3].controlled_by, TEAM2);
  EXPECT_EQ(match.states(match.ann, TC_BASE_ACTIVATE).size(), 5u);
  EXPECT_TRUE(match.announced(match.ann, "TC_START", {}));
}

TEST(TerritoryControlModeTest, AuthoredTerritoriesAreSortedAlongTheTeamAxisAndSpreadOverTheActiveBases) {
  // Ten territories from x 120 to 390, authored out of order.
  const std::vector<double> xs = {390, 120, 300, 150, 270, 180, 360, 210, 330, 240};
  TerritoryMatch match(xs);
  ASSERT_EQ(match.tc.territories.size(), 5u);
  // Sorted, the ten run from 120 to 390 in steps of 30. Five picks spaced evenly over indices 0 to
  // 9 fall at 0, 2.25, 4.5, 6.75 and 9. The expected positions are these rounded to the nearest,
  // with 4.5 going down to 4, which gives x 180 for the second pick and 240 for the third.
  std::vector<int> centres;
  for (const Territory& territory : match.tc.territories)
    centres.push_back(static_cast<int>(territory.zone.center[0]));
  // Sorted positions 0, 2, 4, 7 and 9.
  EXPECT_EQ(centres, (std::vector<int>{120, 180, 240, 330, 390}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(match.territory(i).zone.index, i);

  struct Case {
    std::int64_t configured;
    int used;
  };
  // The setting is held between 2 and 5: 1 is raised to 2, 9 is lowered to 5 and 3 is used as it
  // is.
  for (const Case& c : {Case{1, 2}, Case{9, 5}, Case{3, 3}}) {
    TerritoryMatch limited(xs, [&](ServerConfig& config) {
      tc_overlay(config, "max_active_bases", ConfigValue::make_integer(c.configured));
    });
    EXPECT_EQ(limited.tc.max_active_bases, c.used);
    EXPECT_EQ(limited.tc.territories.size(), static_cast<size_t>(c.used));
  }
  // Indices up to 9 are named by letter. Index 10 gets its number counted from one, hence 11.
  EXPECT_EQ(territory_name(0), "A");
  EXPECT_EQ(territory_name(9), "J");
  EXPECT_EQ(territory_name(10), "11");
}

TEST(TerritoryControlModeTest, TheCaptureRateGrowsWithTheNetNumberOfCapturers) {
  // The first capturer gives 1 percent. Each further one adds 0.75 up to five players, 0.6 up to
  // ten and 0.4 up to fifteen, where the rate stops at 9. Thirteen players give 7.0 plus three
  // times 0.4, which is 8.2. Zero or a negative net number gives nothing.
  const std::vector<std::pair<int, double>> table = {{-1, 0.0}, {0, 0.0},  {1, 1.0}, {2, 1.75},
                                                     {4, 3.25}, {5, 4.0},  {6, 4.6}, {10, 7.0},
                                                     {13, 8.2}, {15, 9.0}, {40, 9.0}};
  for (const auto& [players, rate] : table)
    EXPECT_NEAR(tc_capture_percent_per_tick(players), rate, 1e-9) << players;
}

TEST(TerritoryControlModeTest, OneBlueNeutralisesAGreenTerritoryInFiftySecondsAndTakesItInAHundred) {
  TerritoryMatch match;
  ModeHarness& harness = match.harness;
  harness.tick();
  match.inside(match.ann, 4);
  harness.clear_packets();
  // A capture step falls every half second, and a lone player moves progress by 0.005, which is 1
  // percent of the half scale between owned and neutral. After 49.75 seconds 99 steps have run:
  // progress is 0.505 and the amount sent is 99.
  harness.run_for(49.75);
  EXPECT_EQ(match.territory(4).owner, TEAM2);
  EXPECT_EQ(match.territory(4).attacker, TEAM1);
  const auto updates = match.states(match.bob, TC_BASE_CAPTURE_UPDATE);
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().attacked_by, TEAM1);
  EXPECT_NEAR(updates.back().capture_amount, 99.0, 0.01);
  // The hundredth step brings progress to exactly 0.5. The territory turns neutral and TEAM2 drops
  // from 2 to 1 before TEAM1 has gained anything.
  harness.run_for(0.25);
  EXPECT_EQ(match.territory(4).owner, TEAM_NEUTRAL);
  EXPECT_EQ(match.territory(4).progress, 0.5);
  EXPECT_EQ(match.team(TEAM2).score, 1);
  // The zone is sent again only when the owner changes, not with each of the hundred progress
  // steps.
  EXPECT_EQ(match.harness.packets(match.bob, protocol::MinimapZone::ID).size(), 1u);

  // Another hundred steps take progress from 0.5 to 0, TEAM1's end of the scale, and only then are
  // the points paid and the score raised to 3.
  harness.run_for(50.0);
  EXPECT_EQ(match.territory(4).owner, TEAM1);
  EXPECT_EQ(match.paid(match.ann, TC_CONTROL_SCORE_REASON), (std::vector<int>{100}));
  EXPECT_TRUE(match.announced(match.ann, "TC_CAPTURED_CAPTURINGTEAM", {"E", "2", "5"}));
  EXPECT_TRUE(match.announced(match.bob, "TC_CAPTURED_LOSINGTEAM", {"E", "1", "5"}));
  EXPECT_EQ(match.team(TEAM1).score, 3);
  // The row is read from Bob's packets to show that the losing side also receives TEAM1's new
  // score.
  const auto rows = score_rows(harness, match.bob);
  EXPECT_NE(std::find(rows.begin(), rows.end(), ScoreRow{SCORE_TEAM, TC_CONTROL_SCORE_REASON, TEAM1, 3}),
            rows.end());
}

TEST(TerritoryControlModeTest, AnyPresenceOfBothTeamsIsAContestThatPaysBothSides) {
  TerritoryMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = match.join("Cid", TEAM1);
  Player& dee = match.join("Dee", TEAM1);
  harness.tick();
  // Each blue gets an offset from the player id, so the three stand in different columns, with Bob
  // three blocks from the centre.
  for (Player* blue : {&match.ann, &cid, &dee}) match.inside(*blue, 2, blue->id - 2);
  match.inside(match.bob, 2, 3);
  harness.clear_packets();
  harness.run_for(0.5);
  EXPECT_TRUE(match.territory(2).contested);
  EXPECT_EQ(match.states(match.bob, TC_BASE_CONTENDED).size(), 1u);
  harness.run_for(10.0);
  // Three against one does not count as a net two capturers, which would move progress by 1.75
  // percent a step. While both teams are present, progress stands still and no update is sent.
  EXPECT_EQ(match.territory(2).progress, 0.5);
  EXPECT_TRUE(match.states(match.bob, TC_BASE_CAPTURE_UPDATE).empty());
  // Presence is paid every 5 seconds, so 10.5 seconds hold two payments. The outnumbered side
  // earns the same as the larger one.
  EXPECT_EQ(match.paid(match.ann, TC_CONTEND_SCORE_REASON), (std::vector<int>{25, 25}));
  EXPECT_EQ(match.paid(match.bob, TC_CONTEND_SCORE_REASON), (std::vector<int>{25, 25}));
  match.away(match.bob);
  harness.run_for(0.5);
  EXPECT_EQ(match.states(match.ann, TC_BASE_UNCONTENDED).size(), 1u);
}

TEST(TerritoryControlModeTest, AnAbandonedHalfCaptureKeepsItsProgressForLateJoiners) {
  TerritoryMatch match;
  ModeHarness& harness = match.harness;
  harness.tick();
  match.inside(match.bob, 2);
  harness.run_for(20.0);
  match.away(match.bob);
  harness.run_for(5.0);
  // Forty steps of 0.005 in 20 seconds move progress from 0.5 to 0.7. The 5 empty seconds after
  // that take nothing back.
  EXPECT_NEAR(match.territory(2).progress, 0.7, 1e-9);
  EXPECT_EQ(match.territory(2).owner, TEAM_NEUTRAL);
  Player& eve = match.join("Eve", TEAM1);
  harness.clear_packets();
  match.tc.reveal_to(harness.connection_of(eve));
  const auto initial = match.states(eve, TC_INITIAL_INFO);
  ASSERT_EQ(initial.size(), 5u);
  EXPECT_EQ(initial[2].controlled_by, TEAM_NEUTRAL);
  EXPECT_EQ(initial[2].attacked_by, TEAM2);
  // The amount is the share of the way from neutral to owned: 0.2 of 0.5 is 40 percent. The
  // attacker is still named although nobody stands there any more.
  EXPECT_NEAR(initial[2].capture_amount, 40.0, 1e-4);
}

TEST(TerritoryControlModeTest,
     EnteringAndLeavingReachOnlyThePlayerAndTheEntryShoutRepeatsAtMostEveryFiveSeconds) {
  TerritoryMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = match.join("Cid", TEAM1);
  harness.tick();
  harness.clear_packets();
  match.inside(match.ann, 3);
  harness.run_for(0.5);
  ASSERT_EQ(match.states(match.ann, TC_BASE_ENTERING).size(), 1u);
  EXPECT_EQ(match.states(match.ann, TC_BASE_ENTERING)[0].base_index, 3);
  EXPECT_TRUE(match.states(match.bob, TC_BASE_ENTERING).empty());
  EXPECT_TRUE(match.announced(match.ann, "TC_ENTER_BASE_PLAYER", {"D"}));
  EXPECT_TRUE(match.announced(cid, "TC_ENTER_BASE_TEAMMATES", {"D", "Ann"}));
  EXPECT_TRUE(match.announced(match.bob, "TC_ENTER_BASE_OPPOSITION", {"D", "Ann"}));
  match.away(match.ann);
  harness.run_for(0.5);
  EXPECT_EQ(match.states(match.ann, TC_BASE_LEAVING).size(), 1u);
  EXPECT_TRUE(match.states(cid, TC_BASE_LEAVING).empty());
  match.inside(match.ann, 3);
  harness.run_for(0.5);
  // This entry comes about a second after the first shout, so it is swallowed for the other
  // players. Four seconds outside then bring the next entry past the 5 second limit, and the count
  // rises to 2.
  EXPECT_EQ(match.count_announced(match.bob, "TC_ENTER_BASE_OPPOSITION"), 1);
  match.away(match.ann);
  harness.run_for(4.0);
  match.inside(match.ann, 3);
  harness.run_for(0.5);
  EXPECT_EQ(match.count_announced(match.bob, "TC_ENTER_BASE_OPPOSITION"), 2);
}

TEST(TerritoryControlModeTest, OwnersAreResuppliedAndHoldingEveryTerritoryWinsAtOnce) {
  TerritoryMatch match;
  ModeHarness& harness = match.harness;
  harness.tick();
  harness.clear_packets();
  match.bob.health = 30;
  match.inside(match.bob, 4);
  harness.run_for(0.5);
  EXPECT_EQ(match.bob.health, match.bob.max_health);
  harness.run_for(12.0);
  EXPECT_EQ(harness.packets(match.bob, protocol::Restock::ID).size(), 4u) << "two refills in 12 s";
  EXPECT_FALSE(match.paid(match.bob, TC_OCCUPY_SCORE_REASON).empty());
  EXPECT_EQ(match.paid(match.bob, TC_OCCUPY_SCORE_REASON).front(), 35);
  match.away(match.bob);

  // Kill bonuses: a killer in his own territory, a victim in one the killer's team does not own.
  match.inside(match.ann, 0);
  // The kill hook is called directly, so nobody dies and both players can be placed again for the
  // next case.
  match.tc.on_player_kill(&match.ann, &match.bob, 0);
  EXPECT_EQ(match.paid(match.ann, TC_DEFEND_SCORE_REASON), (std::vector<int>{100}));
  match.away(match.ann);
  // The victim now stands in TEAM1's own territory and the killer stands outside, so there is no
  // assault bonus. Territory 3 belongs to TEAM2, and there the same kill pays 50.
  match.inside(match.bob, 0);
  match.tc.on_player_kill(&match.ann, &match.bob, 0);
  EXPECT_TRUE(match.paid(match.ann, TC_ASSAULT_SCORE_REASON).empty());
  match.inside(match.bob, 3);
  match.tc.on_player_kill(&match.ann, &match.bob, 0);
  EXPECT_EQ(match.paid(match.ann, TC_ASSAULT_SCORE_REASON), (std::vector<int>{50}));
  match.away(match.bob);

  for (int i = 0; i < 4; ++i) {
    match.territory(i).owner = TEAM1;
    match.territory(i).progress = 0.0;
  }
  Territory& last = match.territory(4);
  last.owner = TEAM_NEUTRAL;
  // Exactly one step of a lone capturer from TEAM1's end, so the half second below is enough to
  // take the last territory. The score then reaches the limit of 5 and the match ends without
  // waiting for the clock.
  last.progress = 0.005;
  last.last_non_neutral_owner = TEAM2;
  match.inside(match.ann, 4);
  harness.run_for(0.5);
  EXPECT_EQ(last.owner, TEAM1);
  EXPECT_EQ(match.team(TEAM1).score, 5);
  EXPECT_TRUE(match.tc.ended);
}

TEST(TerritoryControlModeTest, AStallFoldsAtMostThreeCaptureTicksPaysEveryMissedPeriodAndTheClockDecides) {
  TerritoryMatch match(
      {250.0}, [](ServerConfig& config) { tc_overlay(config, "time_limit", ConfigValue::make_integer(60)); });
  ModeHarness& harness = match.harness;
  harness.tick();
  match.inside(match.ann, 2);
  match.inside(match.bob, 3);
  harness.run_for(0.5);
  ASSERT_NEAR(match.territory(2).progress, 0.495, 1e-12);
  // Fifteen seconds would be 30 capture steps, but only three are made up, so progress goes from
  // 0.495 to 0.48 and not to 0.345. Presence pay has no such limit: three missed periods of 35
  // arrive as one payment of 105.
  harness.stall(15.0);
  harness.tick();
  EXPECT_NEAR(match.territory(2).progress, 0.48, 1e-12);
  EXPECT_EQ(match.paid(match.bob, TC_OCCUPY_SCORE_REASON), (std::vector<int>{105}));
  // The next payment has to lie ahead of the clock by at most one period. A time left in the past
  // would pay again on the following ticks.
  EXPECT_GT(match.tc._next_presence_at, harness.clock.wall());
  EXPECT_LE(match.tc._next_presence_at, harness.clock.wall() + 5.0);

  // Two territories each when the clock runs out: a draw.
  harness.run_for(50.0);
  EXPECT_TRUE(match.tc.ended);
  EXPECT_EQ(match.territory(2).owner, TEAM_NEUTRAL);
  EXPECT_TRUE(match.announced(match.ann, "GAME_DRAWN", {}));
}

}  // namespace
}  // namespace tf::test
