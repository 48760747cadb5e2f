// Multi-hill from the first activation to the draw: fallback hills and their
// rotation, first entry, claims and take-overs with their announcements and
// colours, team points and presence pay with missed periods, the contested
// shout's cooldown, kill extras, expiry airstrikes and the end at the limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gamedata/modes.h"
#include "modes/mode_test_support.h"
#include "modes/multi_hill_mode.h"
#include "projectiles/projectile_engine.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Plays multi-hill matches on a test server and checks ownership, pay, announcements, map packets
// and timing. HillMatch builds the server with one player per team standing off the hills. A test
// then moves players and ticks the harness, because the mode only notices a new position on a
// tick, and reads the result from the mode's fields or from the packets recorded for a player.
// Where a payout depends on elapsed time, the test rewinds the mode's own timestamp instead of
// waiting, so the due amount falls on the very next tick.
void mh_overlay(ServerConfig& config, const std::string& key, ConfigValue value) {
  set_mode_overlay(config, "mh", key, std::move(value));
}

struct HillMatch {
  explicit HillMatch(std::function<void(ServerConfig&)> configure = {})
      : harness(objective_options("mh", ObjectiveMap::no_bases,
                                  [configure](ServerConfig& config) {
                                    // Zero switches the idle limit off, so players who stand still
                                    // for many seconds keep counting on a hill. It is set before
                                    // the test's own configure runs, which can therefore override
                                    // it.
                                    config.objective_afk_seconds = 0.0;
                                    if (configure) configure(config);
                                  })),
        mh(harness.mode_as<MultiHillMode>()),
        ann(join("Ann", TEAM1)),
        bob(join("Bob", TEAM2)) {}

  // Joins far from every hill.
  Player& join(const std::string& name, int team) {
    Player& player = harness.add_player(name, team);
    off_hills(player);
    return player;
  }
  void off_hills(Player& player) {
    // Each id gets its own column three blocks from the next, so id 0 stands at x 20 and id 1 at x
    // 23, and players parked here do not overlap.
    const auto at = standing_on(*harness.server->world_manager, 20 + 3 * player.id, 20);
    player.set_position(at[0], at[1], at[2]);
  }
  // Puts the player on the surface at the hill's centre column, moved dx blocks along x so that
  // several players can share a hill without sharing a column. The hill is an index into mh.zones,
  // and one out of range throws.
  void on_hill(Player& player, int hill, int dx = 0) {
    const auto& centre = mh.zones.at(static_cast<size_t>(hill)).center;
    const auto at = standing_on(*harness.server->world_manager, static_cast<int>(centre[0]) + dx,
                                static_cast<int>(centre[1]));
    player.set_position(at[0], at[1], at[2]);
  }
  std::vector<int> paid(const Player& subject, int reason) { return paid_for(harness, subject, reason); }
  int count_announced(const Player& player, const std::string& id) {
    return announcement_count(harness, player, id);
  }
  bool announced(const Player& player, const std::string& id, const std::vector<std::string>& parameters) {
    return was_announced(harness, player, id, parameters);
  }
  Team& team(int id) { return *harness.server->teams.at(id); }
  // Narrows the team's colour channels to bytes, the form in which a zone packet carries them, so
  // the two can be compared directly.
  protocol::Color color_of(int id) {
    const auto c = team(id).color;
    return {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
            static_cast<std::uint8_t>(c[2])};
  }

  // The harness has to stay the first member: members are built in declaration order, and mh, ann
  // and bob are references obtained through it. They are valid only as long as this HillMatch
  // lives.
  ModeHarness harness;
  MultiHillMode& mh;
  Player& ann;
  Player& bob;
};

TEST(MultiHillModeTest, FallbackHillsLieOnTheLineBetweenTheBasesAndRotateInOrder) {
  HillMatch match([](ServerConfig& config) {
    mh_overlay(config, "max_active_bases", ConfigValue::make_integer(2));
    mh_overlay(config, "base_active_time", ConfigValue::make_integer(30));
  });
  MultiHillMode& mh = match.mh;
  EXPECT_EQ(mh.score_limit, 100);
  EXPECT_EQ(mh.time_limit, 1500.0);
  EXPECT_EQ(mh.max_active_bases, 2);
  EXPECT_EQ(mh.base_active_time, 30.0);
  ASSERT_EQ(mh.zones.size(), 5u);
  WorldManager& world = *match.harness.server->world_manager;
  const auto first = world.spawn_search.team_base_anchor(TEAM1);
  const auto second = world.spawn_search.team_base_anchor(TEAM2);
  const double length = std::hypot(second[0] - first[0], second[1] - first[1]);
  for (auto [hill, fraction] : {std::pair{0, 0.35}, std::pair{1, 0.5}, std::pair{2, 0.65}}) {
    const auto& centre = mh.zones[static_cast<size_t>(hill)].center;
    // The dot product with the base line, divided by its length, gives how far along that line the
    // centre lies. The tolerance of 1.5 leaves room for centres that are moved to whole blocks.
    const double along =
        ((centre[0] - first[0]) * (second[0] - first[0]) + (centre[1] - first[1]) * (second[1] - first[1])) /
        length;
    EXPECT_NEAR(along, fraction * length, 1.5) << "hill " << hill;
  }
  const Bounds box = mh.zones[0].bounds;
  EXPECT_EQ(box.x1 - box.x0, 32);
  EXPECT_EQ(box.z1 - box.z0, 17);

  std::vector<std::vector<int>> activations;
  // A cycle is 30 s of activity and a 10 s break. Running 30.25 s lands just inside the break, and
  // 9.75 s more completes the 40 s, so the next round begins with the following hills already
  // active.
  for (int round = 0; round < 4; ++round) {
    activations.push_back(mh.active_zones);
    EXPECT_EQ(mh.phase, MultiHillMode::Phase::active);
    match.harness.run_for(30.25);
    EXPECT_EQ(mh.phase, MultiHillMode::Phase::intermission);
    EXPECT_TRUE(mh.active_zones.empty());
    match.harness.run_for(9.75);
  }
  // Five hills taken two at a time do not divide evenly: the third activation wraps from hill 4 to
  // hill 0, and the fourth carries on from 1 instead of starting over.
  EXPECT_EQ(activations, (std::vector<std::vector<int>>{{0, 1}, {2, 3}, {4, 0}, {1, 2}}));
}

TEST(MultiHillModeTest, OnlyTheLowestIdOfTheFirstArrivalsIsPaidForBeingFirst) {
  HillMatch match;
  Player& cid = match.join("Cid", TEAM1);
  match.harness.tick();
  // Cid is placed first, but one tick sees both arrivals, so the order of these calls cannot
  // decide who was first. Ann wins the bonus by her lower id.
  match.on_hill(cid, 0);
  match.on_hill(match.ann, 0, 2);
  match.harness.tick();
  EXPECT_EQ(match.paid(match.ann, MH_FIRST_SCORE_REASON), (std::vector<int>{250}));
  EXPECT_TRUE(match.paid(cid, MH_FIRST_SCORE_REASON).empty());
  // Both claimed it for blue.
  EXPECT_EQ(match.paid(match.ann, MH_CLAIM_SCORE_REASON), (std::vector<int>{150}));
  EXPECT_EQ(match.paid(cid, MH_CLAIM_SCORE_REASON), (std::vector<int>{150}));
  // All three texts name Ann, the player credited with the claim; only the announcement id changes
  // with the receiver, for herself, her team mate and her enemy.
  EXPECT_TRUE(match.announced(match.ann, "MULTIHILL_OCCUPIED_YOU", {"Ann"}));
  EXPECT_TRUE(match.announced(cid, "MULTIHILL_OCCUPIED_FRIENDLY", {"Ann"}));
  EXPECT_TRUE(match.announced(match.bob, "MULTIHILL_OCCUPIED_ENEMY", {"Ann"}));
  // Leaving and coming back within the same activation pays no second time.
  match.off_hills(match.ann);
  match.off_hills(cid);
  match.harness.tick();
  // Bob has not stood on this hill before and plays for the other team, so the missing bonus shows
  // that it is spent once for the activation, not once per player or team.
  match.on_hill(match.bob, 0);
  match.harness.tick();
  EXPECT_TRUE(match.paid(match.bob, MH_FIRST_SCORE_REASON).empty());
}

TEST(MultiHillModeTest, TeamPointsAndPresencePayCatchUpAfterAStall) {
  HillMatch match;
  MultiHillMode& mh = match.mh;
  ModeHarness& harness = match.harness;
  match.ann.health = 50;
  match.on_hill(match.ann, 0);
  harness.tick();
  ASSERT_EQ(mh.zone_owner[0], std::optional<int>(TEAM1));
  harness.tick();
  EXPECT_EQ(match.ann.health, match.ann.max_health) << "an owner on his hill is resupplied";

  // 3.5 s since the last count: 3 points now, half a second carried over.
  const int before = match.team(TEAM1).score;
  // The coming tick advances the clock by 1/64 s before the mode reads it, so this is the time at
  // which that tick will count. A 64th is exact in binary, which lets the remainder be compared
  // without a tolerance.
  const double counted = harness.clock.wall() + 1.0 / 64.0;
  mh._last_score_at = counted - 3.5;
  harness.tick();
  EXPECT_EQ(match.team(TEAM1).score, before + 3);
  EXPECT_DOUBLE_EQ(mh._last_score_at, counted - 0.5);
  const auto rows = score_rows(harness, match.bob);
  // The catch-up reaches the enemy as a row holding the team's new absolute score, not the three
  // points gained.
  EXPECT_NE(
      std::find(rows.begin(), rows.end(), ScoreRow{SCORE_TEAM, MH_CONTROL_SCORE_REASON, TEAM1, before + 3}),
      rows.end());

  // The presence payout 11 s overdue: three periods at once, next one due 4 s on.
  const double now = harness.clock.wall() + 1.0 / 64.0;
  // With a period of 5 s, payouts fell due 11, 6 and 1 s ago. The three at 150 each arrive as a
  // single payment of 450, and the next due time keeps the old rhythm, 4 s ahead.
  mh._next_personal_score_at = now - 11.0;
  harness.tick();
  EXPECT_EQ(match.paid(match.ann, MH_OCCUPY_SCORE_REASON), (std::vector<int>{450}));
  EXPECT_DOUBLE_EQ(mh._next_personal_score_at, now + 4.0);

  // A late joiner sees the hill in its owner's colour, then the start cue.
  Player& eve = match.join("Eve", TEAM2);
  // Joining may already have sent Eve zone packets, so the record is emptied to leave just what
  // reveal_to sends. Pay must be read before this point, since paid_for measures from zero.
  harness.clear_packets();
  mh.reveal_to(harness.connection_of(eve));
  const auto zones = harness.packets(eve, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].as<protocol::MinimapZone>().color, match.color_of(TEAM1));
  EXPECT_EQ(zones[0].as<protocol::MinimapZone>().icon_id, ZONE_ICON_MULTIHILL);
  EXPECT_TRUE(match.announced(eve, "MULTI_HILL_START", {}));
}

TEST(MultiHillModeTest, ATakeOverRecoloursTheHillAndTheContestedShoutCoolsDown) {
  HillMatch match;
  ModeHarness& harness = match.harness;
  MultiHillMode& mh = match.mh;
  Player& dee = match.join("Dee", TEAM2);
  match.on_hill(match.ann, 0);
  harness.tick();
  match.off_hills(match.ann);
  // Counted after the claim has coloured the hill, so that the take-over can be shown to add
  // exactly one zone packet.
  const size_t zones_before = harness.packets(match.ann, protocol::MinimapZone::ID).size();
  match.on_hill(match.bob, 0);
  match.on_hill(dee, 0, 2);
  harness.tick();
  EXPECT_EQ(mh.zone_owner[0], std::optional<int>(TEAM2));
  // Team points use this reason too, but paid reads player rows alone, so they do not mix with the
  // 100 each capturer receives.
  EXPECT_EQ(match.paid(match.bob, MH_CONTROL_SCORE_REASON), (std::vector<int>{100}));
  EXPECT_EQ(match.paid(dee, MH_CONTROL_SCORE_REASON), (std::vector<int>{100}));
  EXPECT_TRUE(match.announced(match.ann, "MULTIHILL_LOST", {}));
  EXPECT_TRUE(match.announced(dee, "MULTIHILL_OCCUPIED_FRIENDLY", {"Bob"}));
  const auto zones = harness.packets(match.ann, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), zones_before + 1);
  EXPECT_EQ(zones.back().as<protocol::MinimapZone>().color, match.color_of(TEAM2));

  // Blue steps on: contested, green keeps it and its team points stop.
  match.on_hill(match.ann, 0, -2);
  harness.tick();
  EXPECT_TRUE(mh.zone_contested[0]);
  EXPECT_EQ(mh.zone_owner[0], std::optional<int>(TEAM2));
  const int green = match.team(TEAM2).score;
  // Each pass ends the contest for one tick and starts it again. With the first contest that makes
  // four starts within a fraction of a second, and a single shout.
  for (int flip = 0; flip < 3; ++flip) {
    match.off_hills(match.ann);
    harness.tick();
    match.on_hill(match.ann, 0, -2);
    harness.tick();
  }
  EXPECT_EQ(match.count_announced(match.bob, "MULTIHILL_CONTESTED"), 1);
  // These five seconds serve two checks: the owner's score must stand still while the hill is
  // contested, and the shout's cooldown must run out so that the next new contest is announced.
  harness.run_for(5.0);
  EXPECT_EQ(match.team(TEAM2).score, green);
  match.off_hills(match.ann);
  harness.tick();
  match.on_hill(match.ann, 0, -2);
  harness.tick();
  EXPECT_EQ(match.count_announced(match.bob, "MULTIHILL_CONTESTED"), 2);
  // Contest pay went to both sides.
  EXPECT_FALSE(match.paid(match.ann, MH_CONTEST_SCORE_REASON).empty());
  EXPECT_FALSE(match.paid(match.bob, MH_CONTEST_SCORE_REASON).empty());
  // Contest pay repeats while the contest lasts, so only the first payment is compared with a
  // fixed amount.
  EXPECT_EQ(match.paid(match.bob, MH_CONTEST_SCORE_REASON).front(), 50);
}

TEST(MultiHillModeTest, KillsOnAndAroundHillsPayDefendAndAssault) {
  HillMatch match;
  Player& cid = match.join("Cid", TEAM2);
  match.on_hill(match.ann, 0);
  match.harness.tick();
  // Ann on her own hill kills Bob anywhere.
  match.mh.on_player_kill(&match.ann, &match.bob, 0);
  EXPECT_EQ(match.paid(match.ann, MH_DEFEND_SCORE_REASON), (std::vector<int>{100}));
  // Cid off the hills kills Ann on the hill his team does not own.
  match.mh.on_player_kill(&cid, &match.ann, 0);
  EXPECT_EQ(match.paid(cid, MH_ASSAULT_SCORE_REASON), (std::vector<int>{50}));
  // Bob off the hills kills Cid off the hills: nothing extra.
  match.mh.on_player_kill(&match.bob, &cid, 0);
  EXPECT_TRUE(match.paid(match.bob, MH_ASSAULT_SCORE_REASON).empty());
  EXPECT_TRUE(match.mh.escape_watch_objective_player(match.ann));
  EXPECT_FALSE(match.mh.escape_watch_objective_player(cid));
}

TEST(MultiHillModeTest, ExpiringHillsAreStruckAndTheNextComeTenSecondsLater) {
  HillMatch match([](ServerConfig& config) {
    mh_overlay(config, "max_active_bases", ConfigValue::make_integer(2));
    mh_overlay(config, "base_active_time", ConfigValue::make_integer(30));
  });
  ModeHarness& harness = match.harness;
  // Stops a tenth of a second before expiry and clears the record, so what is counted afterwards
  // was sent around the expiry itself.
  harness.run_for(29.9);
  harness.clear_packets();
  while (match.mh.phase == MultiHillMode::Phase::active) harness.tick();
  // The loop stops on the first tick that is no longer active, so the clock still shows the moment
  // of expiry and the ten second gap can be compared exactly.
  const double expired_at = harness.clock.wall();
  EXPECT_TRUE(match.announced(match.ann, "BASE_DEPLETED", {}));
  EXPECT_EQ(harness.server->projectile_engine->projectiles.size(), 10u);
  EXPECT_EQ(harness.packets(match.ann, protocol::MinimapZoneClear::ID).size(), 2u);
  EXPECT_DOUBLE_EQ(match.mh._next_activation_at, expired_at + 10.0);
  harness.clear_packets();
  // The two runs straddle the ten seconds: nothing may appear by 9.9 s, and both new hills must be
  // shown by 10.1 s.
  harness.run_for(9.9);
  EXPECT_TRUE(harness.packets(match.ann, protocol::MinimapZone::ID).empty());
  harness.run_for(0.2);
  EXPECT_EQ(harness.packets(match.ann, protocol::MinimapZone::ID).size(), 2u);
}

TEST(MultiHillModeTest, TheScoreLimitWinsAndEqualScoresDraw) {
  for (bool both_hold : {true, false}) {
    HillMatch match([](ServerConfig& config) {
      // Two hills must be active at once, or Bob could not hold hill 1 while Ann holds hill 0.
      mh_overlay(config, "max_active_bases", ConfigValue::make_integer(2));
      mh_overlay(config, "score_limit", ConfigValue::make_integer(10));
    });
    ModeHarness& harness = match.harness;
    match.on_hill(match.ann, 0);
    if (both_hold) match.on_hill(match.bob, 1);
    harness.tick();
    match.team(TEAM1).score = 9;
    match.team(TEAM2).score = 9;
    // Makes exactly one second due on the next tick. From 9 each, two holders both reach 10 and
    // draw, while Ann alone wins 10 to 9. The end must thus be judged after both teams have been
    // given their point.
    match.mh._last_score_at = harness.clock.wall() + 1.0 / 64.0 - 1.0;
    harness.tick();
    EXPECT_TRUE(match.mh.ended);
    EXPECT_EQ(match.announced(match.ann, "GAME_DRAWN", {}), both_hold);
    EXPECT_EQ(match.team(TEAM1).score, 10);
  }
}

}  // namespace
}  // namespace tf::test
