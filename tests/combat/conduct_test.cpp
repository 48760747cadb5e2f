/*
 * Checks how harm to teammates turns into grief points, a warning and a kick, and how idle time
 * turns into a warning and a kick. Grief tests pass explicit times to record_team_harm, which
 * scores the harm and may mark a kick as pending, and conduct::tick then carries the kick out.
 * Idle tests advance the clock by calling tick once per simulated second, while observe_input and
 * note_activity are tested on a bare Player. Both halves read the per-player state in
 * _conduct_grief and _conduct_afk, which may be absent.
 */
#include "combat/conduct.h"

#include <gtest/gtest.h>

#include "player/player_fixture.h"

namespace tf {
namespace {

using test::PlayerServerFixture;

// The full broadcast line includes the player's name, so it must stay in step with the "Wrecker"
// added by GriefFixture.
const std::string GRIEF_KICK_TEXT = "Wrecker was kicked for team griefing.";

struct GriefFixture : PlayerServerFixture {
  GriefFixture() {
    start_mode();
    source = &add_human(0, "Wrecker", TEAM1);
    // Ids start at 1 because the source holds id 0, so mates[i] has id i + 1 and peer_of(i + 1).
    for (int i = 1; i <= 4; ++i) mates.push_back(&add_human(i, "mate" + std::to_string(i), TEAM1));
    enemy = &add_human(5, "enemy", TEAM2);
  }
  Player* source = nullptr;
  std::vector<Player*> mates;
  Player* enemy = nullptr;
};

// Both kills share the time 10.0 and count as one incident: the first adds 4 points, the second
// only 2, so the total stops at 6. That is enough for the warning but not for a kick, and the
// later tick confirms that no disconnect follows.
TEST(Grief, OneGrenadeIntoACrowdIsCappedPerIncident) {
  GriefFixture fx;
  EXPECT_DOUBLE_EQ(
      conduct::record_team_harm(fx.server.get(), fx.mates[0], fx.source, 100, true, GRENADE_KILL, 10.0), 4.0);
  EXPECT_DOUBLE_EQ(
      conduct::record_team_harm(fx.server.get(), fx.mates[1], fx.source, 100, true, GRENADE_KILL, 10.0), 2.0);
  EXPECT_DOUBLE_EQ(fx.source->_conduct_grief->points, 6.0);
  EXPECT_TRUE(fx.peer_of(0).received_text(conduct::GRIEF_WARNING));
  EXPECT_FALSE(fx.source->_conduct_grief->kick_pending);
  conduct::tick(*fx.server, 1.0, 11.0);
  EXPECT_TRUE(fx.peer_of(0).disconnects.empty());
}

TEST(Grief, PointsDecayAndTheWarningRearms) {
  GriefFixture fx;
  // Two kills at the same moment leave 6 points, and the expected values below follow a loss of 1
  // point per 60 seconds: 6 - 60/60 = 5, 6 - 240/60 = 2, 6 - 360/60 = 0.
  conduct::record_team_harm(fx.server.get(), fx.mates[0], fx.source, 100, true, 0, 0.0);
  conduct::record_team_harm(fx.server.get(), fx.mates[1], fx.source, 100, true, 0, 0.0);
  EXPECT_TRUE(fx.source->_conduct_grief->warned);
  EXPECT_DOUBLE_EQ(conduct::grief_points(*fx.source, 60.0), 5.0);
  EXPECT_TRUE(fx.source->_conduct_grief->warned);
  EXPECT_DOUBLE_EQ(conduct::grief_points(*fx.source, 240.0), 2.0);
  // Reading the points also updates the stored state: the warning is still spent at 5 points but
  // armed again at 2, so a later relapse can warn again.
  EXPECT_FALSE(fx.source->_conduct_grief->warned);
  EXPECT_DOUBLE_EQ(conduct::grief_points(*fx.source, 360.0), 0.0);
}

// Kills 4 seconds apart are separate incidents, so each adds the full 4 points. With decay the
// total is 12 - 8/60, about 11.87.
TEST(Grief, ThirdSpacedTeamKillKicksAtTheNextTick) {
  GriefFixture fx;
  test::LogCapture capture;
  conduct::record_team_harm(fx.server.get(), fx.mates[0], fx.source, 100, true, 0, 0.0);
  EXPECT_FALSE(fx.peer_of(0).received_text(conduct::GRIEF_WARNING));
  conduct::record_team_harm(fx.server.get(), fx.mates[1], fx.source, 100, true, 0, 4.0);
  EXPECT_TRUE(fx.peer_of(0).received_text(conduct::GRIEF_WARNING));
  conduct::record_team_harm(fx.server.get(), fx.mates[2], fx.source, 100, true, 0, 8.0);
  EXPECT_NEAR(fx.source->_conduct_grief->points, 11.87, 0.01);
  EXPECT_TRUE(fx.source->_conduct_grief->kick_pending);
  // Recording harm only marks the kick as pending. The disconnect must wait for the next tick, so
  // the peer is still connected here.
  EXPECT_TRUE(fx.peer_of(0).disconnects.empty());
  EXPECT_TRUE(
      capture.contains("conduct team-harm source=0 name='Wrecker' victim=3 name='mate3' hp=100 killed=True "
                       "kill_type=0 indirect=False +4.00 points=11.87"));

  conduct::tick(*fx.server, 1.0, 9.0);
  EXPECT_EQ(fx.peer_of(0).disconnects, (std::vector<int>{ERROR_KICK_GRIEFING}));
  EXPECT_TRUE(
      capture.contains("conduct kick player=0 name='Wrecker' reason=griefing team_kills=3 team_damage=300"));
  // The notice reaches everyone else on the server, including the enemy with id 5, not just the
  // teammates.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(fx.peer_of(i).received_text(GRIEF_KICK_TEXT)) << i;
  EXPECT_EQ(fx.source->_conduct_grief->points, 0.0);
}

TEST(Grief, ExemptionsAndNonGriefAddNothing) {
  GriefFixture fx;
  auto harm = [&](Player* victim, Player* source, double hp, bool killed, int kill_type = 0) {
    return conduct::record_team_harm(fx.server.get(), victim, source, hp, killed, kill_type, 1.0);
  };
  EXPECT_EQ(harm(fx.enemy, fx.source, 100, true), 0.0);   // another team
  EXPECT_EQ(harm(fx.source, fx.source, 100, true), 0.0);  // self
  EXPECT_EQ(harm(fx.mates[0], fx.source, 100, true, TEAM_CHANGE_KILL), 0.0);
  EXPECT_EQ(harm(fx.mates[0], fx.source, 0.7, false), 0.0);  // rounds down to nothing
  EXPECT_EQ(harm(fx.mates[0], nullptr, 100, true), 0.0);
  fx.source->admin = true;
  EXPECT_EQ(harm(fx.mates[0], fx.source, 100, true), 0.0);
  // The admin flag is cleared first so that the bot flag alone explains the next zero.
  fx.source->admin = false;
  fx.source->is_bot = true;
  EXPECT_EQ(harm(fx.mates[0], fx.source, 100, true), 0.0);
}

// Two players of a side that is not a playable team are not teammates: a
// spectator, the neutral side and a team id with no record earn no grief,
// while the same harm between members of a playable team does.
TEST(Grief, OnlyPlayableTeamsEarnGrief) {
  struct SideCase {
    int team;
    bool earns;
  };
  for (const SideCase& c : {SideCase{TEAM1, true}, SideCase{TEAM2, true}, SideCase{TEAM_SPECTATOR, false},
                            SideCase{TEAM_NEUTRAL, false}, SideCase{7, false}, SideCase{-1, false}}) {
    // A fresh server per case keeps grief from one team out of the next.
    PlayerServerFixture fx;
    fx.start_mode();
    Player& source = fx.add_human(0, "Wrecker", c.team);
    Player& victim = fx.add_human(1, "mate", c.team);
    const double added = conduct::record_team_harm(fx.server.get(), &victim, &source, 100, true, 0, 1.0);
    EXPECT_EQ(added > 0.0, c.earns) << "team " << c.team;
    // Harm that earns nothing must not even create a grief record, which is stricter than adding
    // zero points.
    EXPECT_EQ(source._conduct_grief.has_value(), c.earns) << "team " << c.team;
  }
}

TEST(Grief, BlastsAreChargedToTheTeammateWhoSetThemOff) {
  GriefFixture fx;
  Player* owner = fx.mates[0];
  {
    conduct::BlastInstigatorScope teammate_shot(fx.server.get(), fx.source);
    // A chained detonation keeps the outermost instigator.
    conduct::BlastInstigatorScope chained(fx.server.get(), fx.enemy);
    EXPECT_EQ(conduct::current_blast_instigator(fx.server.get()), fx.source);
    // The owner is hurt by their own explosive, but a teammate set it off, so the harm moves from
    // the owner to that teammate.
    EXPECT_EQ(conduct::attribute_damage_source(fx.server.get(), owner, owner), fx.source);
  }
  EXPECT_EQ(conduct::current_blast_instigator(fx.server.get()), nullptr);
  {
    conduct::BlastInstigatorScope enemy_shot(fx.server.get(), fx.enemy);
    // An instigator from the other team does not take over the blame, so the owner stays the
    // source.
    EXPECT_EQ(conduct::attribute_damage_source(fx.server.get(), owner, owner), owner);
  }
  // With no scope open, the source passed in comes back unchanged.
  EXPECT_EQ(conduct::attribute_damage_source(fx.server.get(), owner, fx.source), fx.source);
}

struct IdleCase {
  int team;
  double warn_at;
  double kick_at;
};

TEST(Idle, WarnsThenKicksAtTheLimit) {
  for (const IdleCase& c : {IdleCase{TEAM1, 540, 600}, IdleCase{TEAM_SPECTATOR, 1740, 1800}}) {
    PlayerServerFixture fx;
    fx.start_mode();
    Player& player = fx.add_human(0, "Sleeper", c.team);
    // A spectator is idle-checked although not alive, whereas a player on a team must be alive for
    // the clock to run.
    player.alive = c.team != TEAM_SPECTATOR;
    test::LogCapture capture;
    const auto seconds = static_cast<int>(c.kick_at);
    for (int second = 1; second <= seconds; ++second) {
      conduct::tick(*fx.server);
      // Received text stays on record, so this flips to true at warn_at and holds from then on.
      // Both cases warn 60 seconds before the kick.
      const bool warned =
          fx.peer_of(0).received_text("You are AFK. Move or you will be kicked in 60 seconds.");
      EXPECT_EQ(warned, second >= c.warn_at) << second;
      if (second < seconds) {
        ASSERT_TRUE(fx.peer_of(0).disconnects.empty()) << second;
      }
    }
    EXPECT_EQ(fx.peer_of(0).disconnects, (std::vector<int>{ERROR_AFK_TIMEOUT}));
    EXPECT_TRUE(fx.peer_of(0).received_text("Sleeper was kicked for being AFK."));
    EXPECT_TRUE(capture.contains(
        "conduct kick player=0 name='Sleeper' reason=afk idle=" + std::to_string(seconds) + "s"));
    // Another tick after the kick must not disconnect the same peer twice.
    conduct::tick(*fx.server);
    EXPECT_EQ(fx.peer_of(0).disconnects.size(), 1U);
  }
}

TEST(Idle, ClockStandsStillWhileDeadLoadingOrBetweenRounds) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(0, "p", TEAM1);
  player.alive = true;
  for (int i = 0; i < 100; ++i) conduct::tick(*fx.server);  // no mode started
  fx.start_mode();
  player.alive = false;
  for (int i = 0; i < 100; ++i) conduct::tick(*fx.server);
  // Each blocking condition is lifted before the next is set, so every run of 100 ticks tests one
  // cause alone.
  player.alive = true;
  player.connection->in_game = false;
  for (int i = 0; i < 100; ++i) conduct::tick(*fx.server);
  player.connection->in_game = true;
  fx.server->mode->ended = true;
  for (int i = 0; i < 100; ++i) conduct::tick(*fx.server);
  fx.server->mode->ended = false;
  conduct::tick(*fx.server);
  // Exactly 1.0 shows that the 400 blocked ticks left no idle time and only the last one counted.
  EXPECT_DOUBLE_EQ(player._conduct_afk->idle_seconds, 1.0);
}

TEST(Idle, ZeroLimitDisablesEveryIdleKick) {
  ServerConfig config;
  config.conduct.afk_kick_seconds = 0.0;
  PlayerServerFixture fx(config);
  fx.start_mode();
  Player& spectator = fx.add_human(0, "s", TEAM_SPECTATOR);
  // 2000 ticks go past even the 1800-second spectator limit, so a kick would have shown up by now.
  for (int i = 0; i < 2000; ++i) conduct::tick(*fx.server);
  EXPECT_TRUE(fx.peer_of(0).disconnects.empty());
  EXPECT_FALSE(spectator._conduct_afk);
}

TEST(Idle, OnlyChangedInputCountsAsActivity) {
  Player player(0, "p", TEAM1);
  const MovementFlags still{};
  MovementFlags walking{};
  walking[0] = true;
  ActionFlags idle_actions{};
  // The first observation has nothing to compare with and counts as activity; repeating the same
  // input does not.
  EXPECT_TRUE(conduct::observe_input(player, still, Vec3d{1, 0, 0}, idle_actions));
  EXPECT_FALSE(conduct::observe_input(player, still, Vec3d{1, 0, 0}, idle_actions));
  EXPECT_TRUE(conduct::observe_input(player, walking, Vec3d{1, 0, 0}));
  ActionFlags palette = idle_actions;
  palette[8] = true;  // not a watched action
  EXPECT_FALSE(conduct::observe_input(player, walking, Vec3d{1, 0, 0}, palette));
  ActionFlags hover = idle_actions;
  hover[7] = true;
  EXPECT_TRUE(conduct::observe_input(player, walking, Vec3d{1, 0, 0}, hover));
  // A slow turn counts every second frame.
  std::vector<bool> active;
  // Aim is compared with the last aim that counted, not with the previous frame. Frame 1 is 0.015
  // away and too small, frame 2 is 0.030 away and counts, and frame 3 is again only 0.015 from
  // frame 2. Comparing neighbouring frames would never notice this turn.
  for (int frame = 1; frame <= 4; ++frame) {
    active.push_back(conduct::observe_input(player, walking, Vec3d{1, 0.015 * frame, 0}, hover));
  }
  EXPECT_EQ(active, (std::vector<bool>{false, true, false, true}));
  player._conduct_afk->idle_seconds = 100;
  player._conduct_afk->warned = true;
  conduct::note_activity(player);
  EXPECT_EQ(player._conduct_afk->idle_seconds, 0.0);
  EXPECT_FALSE(player._conduct_afk->warned);
}

}  // namespace
}  // namespace tf
