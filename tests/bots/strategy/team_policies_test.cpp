/*
 * Builds small hand-written game snapshots and checks which objective decision the bot policies
 * return for one chosen player. Most tests walk a table of cases: each row fills in player state,
 * make_frame turns it into a frame for a named mode, decide runs the policy, and the role,
 * position, priority and radii are compared. Rows tend to sit in pairs on either side of a
 * threshold, so a small shift in a limit makes a named case fail. Traits are not part of
 * make_frame here; tests that need them assign frame.profile before calling decide.
 */
#include <gtest/gtest.h>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/team_policies.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

// Both anchors share y 256 and z 30, so the line between them runs purely along x and expected
// posts can be worked out on one axis.
const Vector3 OWN_ANCHOR{60, 256, 30};
const Vector3 ENEMY_ANCHOR{450, 256, 30};
const std::vector<ObjectiveRow> ANCHORS = {{"team_anchor", 0, OWN_ANCHOR}, {"team_anchor", 1, ENEMY_ANCHOR}};

std::optional<ModeBotDecision> decide(const PerceptionFrame& frame, std::int64_t id) {
  return objective_decision_for(frame, player(frame, id));
}

// All three arguments are doubles, so swapping them still compiles; the order is caution,
// teamwork, aggression. Other BotProfile fields keep their defaults.
BotProfile profile(double caution, double teamwork, double aggression) {
  BotProfile p;
  p.caution = caution;
  p.teamwork = teamwork;
  p.aggression = aggression;
  return p;
}

// Two teammates and their own anchor are present, so the missing enemy anchor is what leaves each
// of these modes without a decision.
TEST(AnchorPolicies, NoEnemyAnchorGivesNothing) {
  const std::vector<PlayerRow> players = {{.id = 1, .team = 0, .position = {100, 100, 30}},
                                          {.id = 2, .team = 0, .position = {110, 100, 30}}};
  const std::vector<ObjectiveRow> own_only = {{"team_anchor", 0, OWN_ANCHOR}};
  for (const char* mode : {"nor", "tdm", "arena", "lobby"}) {
    const auto frame = make_frame(mode, 20.0, players, own_only);
    EXPECT_FALSE(objective_decision_for(frame, player(frame, 1))) << mode;
  }
}

TEST(DeathmatchPolicy, WoundedBotsRegroupOnlyWithinTheWindow) {
  struct Case {
    const char* what;
    int health;
    double hit_at;
    bool alone;
    std::string_view role;
  };
  // The frame time is 20.0, so hit_at 12.0 is exactly 8.0 s old and still counts, while 11.9 is
  // 8.1 s old and does not. Health 45 is likewise the last value that regroups.
  const Case cases[] = {
      {"45, hit 8.0 s ago", 45, 12.0, false, roles::TDM_REGROUP_WOUNDED},
      {"46, hit 8.0 s ago", 46, 12.0, false, roles::TEAM_ASSAULT_ENEMY_SIDE},
      {"45, hit 8.1 s ago", 45, 11.9, false, roles::TEAM_ASSAULT_ENEMY_SIDE},
      {"45, never hit", 45, 0.0, false, roles::TEAM_ASSAULT_ENEMY_SIDE},
      {"45, hit 8.0 s ago, alone", 45, 12.0, true, roles::TEAM_ASSAULT_ENEMY_SIDE},
  };
  for (const Case& c : cases) {
    // The enemy stands one unit away and must not be picked as the mate to join. Player 5 is a
    // teammate but not spawned, so in the "alone" case it must not count as company either.
    std::vector<PlayerRow> players = {
        {.id = 1, .team = 0, .position = {100, 100, 30}, .health = c.health, .hit_at = c.hit_at},
        {.id = 7, .team = 1, .position = {101, 100, 30}},
        {.id = 5, .team = 0, .position = {100, 150, 30}, .spawned = false},
    };
    if (!c.alone) players.push_back({.id = 2, .team = 0, .position = {100, 130, 30}});
    const auto frame = make_frame("tdm", 20.0, players, ANCHORS);
    const auto d = decide(frame, 1);
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->role, c.role) << c.what;
    if (c.role == roles::TDM_REGROUP_WOUNDED) {
      EXPECT_EQ(d->position, (Vector3{100, 130, 30}));
      EXPECT_EQ(d->posture, ModeBotPosture::SURVIVE);
      EXPECT_DOUBLE_EQ(d->engagement_radius, 10.0);
    }
  }
}

TEST(DeathmatchPolicy, ProfilesChooseSupportOverwatchOrAssault) {
  struct Case {
    const char* what;
    std::int64_t id;
    std::optional<BotProfile> traits;
    std::string_view role;
    double priority;
  };
  // The assault priorities fit 0.5 + 0.2 * aggression: 0.5 gives 0.6 and 0.55 gives 0.61.
  // Aggression 9.0 gives 0.7, the value for 1.0, so it is capped. With no profile the result is
  // 0.62, as for 0.6. Ids matter too: the same team-player traits give support for id 3 but
  // assault for id 4.
  const Case cases[] = {
      {"no profile", 1, std::nullopt, roles::TEAM_ASSAULT_ENEMY_SIDE, 0.62},
      {"no profile, id 12", 12, std::nullopt, roles::TEAM_ASSAULT_ENEMY_SIDE, 0.62},
      {"wild aggression", 1, profile(0.5, 0.5, 9.0), roles::TEAM_ASSAULT_ENEMY_SIDE, 0.7},
      {"team player, id 3", 3, profile(0.5, 0.7, 0.5), roles::TDM_SQUAD_SUPPORT, 0.58},
      {"team player, id 4", 4, profile(0.5, 0.7, 0.5), roles::TEAM_ASSAULT_ENEMY_SIDE, 0.6},
      {"cautious, id 4", 4, profile(0.76, 0.5, 0.54), roles::TDM_OVERWATCH_LANE, 0.52},
      {"cautious but aggressive", 4, profile(0.76, 0.5, 0.55), roles::TEAM_ASSAULT_ENEMY_SIDE, 0.61},
  };
  for (const Case& c : cases) {
    // The long mode name must reach the same policy as "tdm" in the other tests.
    auto frame = make_frame("Team Deathmatch", 20.0,
                            {{.id = c.id, .team = 0, .position = {100, 256, 30}},
                             {.id = 99, .team = 0, .position = {120, 256, 30}}},
                            ANCHORS);
    frame.profile = c.traits;
    const auto d = decide(frame, c.id);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->role, c.role) << c.what;
    EXPECT_NEAR(d->objective_priority, c.priority, 1e-12) << c.what;
  }
}

// One frame is reused for three decisions and edited between them, so the order of the steps
// matters. It starts with no profile, which yields the assault post.
TEST(DeathmatchPolicy, PostsAroundTheEnemyAnchorTheMateAndTheLane) {
  auto frame = make_frame(
      "tdm", 20.0,
      {{.id = 4, .team = 0, .position = {100, 256, 30}}, {.id = 99, .team = 0, .position = {120, 256, 30}}},
      ANCHORS);
  const auto assault = decide(frame, 4);
  EXPECT_EQ(assault->position, _formation_point(ENEMY_ANCHOR, 4, 11.0));
  EXPECT_EQ(assault->posture, ModeBotPosture::ASSAULT);
  EXPECT_DOUBLE_EQ(assault->arrival_radius, 5.0);

  frame.profile = profile(0.8, 0.5, 0.3);
  const auto lane = decide(frame, 4);
  // The bot is at x 100 and its mate at x 120, so the lane centre at 132 lies ahead of both,
  // towards the enemy anchor at 450.
  EXPECT_EQ(lane->position, _formation_point({132, 256, 30}, 4, 8.0));
  EXPECT_FALSE(lane->sprint);
  EXPECT_EQ(lane->watch_position, ENEMY_ANCHOR);

  // The id is changed in the frame itself because decide looks the player up by id; id 3 is one
  // that takes the support role.
  frame.players[0].player_id = 3;
  frame.profile = profile(0.5, 0.9, 0.3);
  const auto support = decide(frame, 3);
  // The support centre is 18 units beyond the mate, 120 + 18 = 138, on the enemy side.
  EXPECT_EQ(support->position, _formation_point({138, 256, 30}, 3, 4.0));

  // Team 1 bots take a different angle key around the same anchor.
  const auto other = make_frame("nor", 20.0, {{.id = 4, .team = 1, .position = {400, 256, 30}}},
                                {{"team_anchor", 0, OWN_ANCHOR}});
  // Here the key is 35 for id 4, whereas team 0 used the id itself. Team 0's anchor is the enemy
  // anchor for this bot.
  EXPECT_EQ(decide(other, 4)->position, _formation_point(OWN_ANCHOR, 35, 11.0));
}

TEST(ArenaPolicy, PushesUnlessBadlyHurtThenJoinsTheNearestLivingMate) {
  struct Case {
    const char* what;
    int health;
    double hit_at;
    bool mate_alive;
    std::optional<std::string_view> role;
  };
  // Regrouping needs health below 55 and a recent hit: 3 s ago qualifies, 9 s ago does not. When
  // both hold but the mate is dead, the policy gives no decision instead of falling back to the
  // push.
  const Case cases[] = {
      {"healthy", 100, 19.0, true, roles::ARENA_ELIMINATION_PUSH},
      {"55, just hit", 55, 19.0, true, roles::ARENA_ELIMINATION_PUSH},
      {"54, hit 3 s ago", 54, 17.0, true, roles::ARENA_REGROUP},
      {"54, hit 9 s ago", 54, 11.0, true, roles::ARENA_ELIMINATION_PUSH},
      {"54, hit 3 s ago, mate dead", 54, 17.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto frame =
        make_frame("arena", 20.0,
                   {{.id = 1, .team = 0, .position = {100, 100, 30}, .health = c.health, .hit_at = c.hit_at},
                    {.id = 2, .team = 0, .position = {90, 90, 30}, .alive = c.mate_alive, .spawned = false}},
                   ANCHORS);
    const auto d = decide(frame, 1);
    ASSERT_EQ(d.has_value(), c.role.has_value()) << c.what;
    if (!d) continue;
    EXPECT_EQ(d->role, *c.role) << c.what;
    if (*c.role == roles::ARENA_REGROUP) {
      EXPECT_EQ(d->position, (Vector3{90, 90, 30}));
      EXPECT_FALSE(d->sprint);
    } else {
      EXPECT_EQ(d->position, enemy_side_assault_post(ENEMY_ANCHOR, frame.players[0]));
      EXPECT_DOUBLE_EQ(d->arrival_radius, 5.0);
      EXPECT_DOUBLE_EQ(d->engagement_radius, 120.0);
    }
  }
}

TEST(PassivePolicy, TutorialAndAuthoringBotsStayPut) {
  // The short and long tutorial names must give the same role. No anchors are supplied, so these
  // decisions cannot depend on objectives.
  for (const auto& [mode, role] : {std::pair{"tut", "tut_passive"}, std::pair{"Tutorial", "tut_passive"},
                                   std::pair{"ugc", "ugc_passive"}}) {
    const auto frame = make_frame(mode, 3.0, {{.id = 6, .team = 1, .position = {33, 44, 55}}});
    const auto d = decide(frame, 6);
    ASSERT_TRUE(d) << mode;
    EXPECT_EQ(d->role, role);
    // The target is the bot's own position, so it is already inside the arrival radius and has
    // nowhere to go.
    EXPECT_EQ(d->position, (Vector3{33, 44, 55}));
    EXPECT_DOUBLE_EQ(d->objective_priority, 1.0);
    EXPECT_DOUBLE_EQ(d->engagement_radius, 0.0);
    EXPECT_DOUBLE_EQ(d->arrival_radius, 1.0);
    EXPECT_FALSE(d->sprint);
  }
}

}  // namespace
}  // namespace tf::bots
