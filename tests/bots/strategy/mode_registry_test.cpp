/*
 * Checks how mode names become codes, how a code selects a policy and a strategy, and the small
 * geometry helpers behind the bots' goals. A frame carries a mode name; objective_decision_for
 * picks the policy for it and returns a role, a posture and sometimes a watch point. The geometry
 * tests call the helpers directly with hand-worked positions. Each test builds its own frames, so
 * no order between tests matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::player;

TEST(ModeIdentity, NamesNormaliseToPolicyCodes) {
  // Case is folded, outer blanks and hyphens are dropped, and an inner run of them counts as one
  // separator. A name without a known code keeps its words joined by underscores, so "Free For
  // All" gives free_for_all.
  const std::pair<const char*, const char*> cases[] = {
      {"  Zombies ", "zom"},
      {"team-deathmatch", "tdm"},
      {"Capture  The Flag", "ctf"},
      {"classicctf", "cctf"},
      {"Multi-Hill", "mh"},
      {"diamond mine", "dia"},
      {"territorycontrol", "tc"},
      {"arena", "arena"},
      {"Free For  All", "free_for_all"},
      {"Capture-The-Flag", "ctf"},
      {"Team  Deathmatch", "tdm"},
      {"Diamond Mine", "dia"},
      {"CCTF", "cctf"},
      {"Lobby Mode", "lobby_mode"},
      {"", ""},
      {"multi - hill", "mh"},
      {"\tTutorial\n", "tut"},
      {"-vip-", "vip"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(canonical_mode_id(text), code) << '"' << text << '"';
}

TEST(ModeRegistry, CodesShareOnePolicyAndUnknownCodesPatrol) {
  // Comparing addresses shows that two codes share one policy object, which equal contents would
  // not prove.
  EXPECT_EQ(&mode_policy_for("nor"), &mode_policy_for("tdm"));
  EXPECT_EQ(&mode_policy_for("tut"), &mode_policy_for("ugc"));
  EXPECT_NE(&mode_policy_for("ctf"), &mode_policy_for("cctf"));
  EXPECT_NE(&mode_policy_for("nor"), &mode_policy_for("lobby_mode"));
  EXPECT_EQ(&mode_policy_for("lobby_mode"), &mode_policy_for(""));

  // The raw name is neither a code nor an alias, so this also runs the path from name to the
  // patrol policy.
  const auto frame = make_frame("Lobby Mode", 5.0, {{.id = 3, .team = 0, .position = {100, 100, 30}}},
                                {{"team_anchor", 1, {300, 300, 30}}});
  const auto d = objective_decision_for(frame, player(frame, 3));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, roles::TEAM_ASSAULT_ENEMY_SIDE);
  EXPECT_EQ(d->posture, ModeBotPosture::BALANCED);
  EXPECT_DOUBLE_EQ(d->objective_priority, 0.45);
  EXPECT_DOUBLE_EQ(d->arrival_radius, 5.0);
}

TEST(ModeRegistry, StrategiesFallBackToNormalAndMismatchStopsTheStart) {
  EXPECT_EQ(mode_strategy_for("dia").default_posture, ModeBotPosture::MINE);
  EXPECT_EQ(mode_strategy_for("tdm").default_posture, ModeBotPosture::ASSAULT);
  EXPECT_EQ(mode_strategy_for("lobby_mode").code, "nor");

  const std::array<std::string_view, 2> two = {"nor", "tdm"};
  const std::array<std::string_view, 2> swapped = {"tdm", "nor"};
  const std::array<std::string_view, 3> three = {"nor", "tdm", "ctf"};
  // The same codes in another order pass; an extra one on either side must not.
  EXPECT_NO_THROW(check_mode_registries(two, swapped));
  try {
    check_mode_registries(two, three);
    FAIL() << "a registry mismatch passed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "bot policy and strategy registries must cover exactly the same modes");
  }
}

TEST(ModeRegistry, GuardingPosturesWatchTheEnemyAnchorOrVip) {
  // The tutorial's passive decision (SURVIVE) gets a watch point; the patrol
  // decision (BALANCED) does not.
  const std::vector<test::PlayerRow> me = {{.id = 2, .team = 0, .position = {50, 50, 30}}};
  // The VIP is listed first and the anchor still wins, so the choice goes by kind and not by place
  // in the list.
  const auto with_anchor =
      make_frame("tut", 1.0, me, {{"vip", 1, {9, 9, 9}}, {"team_anchor", 1, {200, 60, 30}}});
  EXPECT_EQ(objective_decision_for(with_anchor, player(with_anchor, 2))->watch_position,
            (Vector3{200, 60, 30}));
  // The anchor here belongs to the bot's own team and is passed over, leaving the enemy VIP.
  const auto with_vip = make_frame("tut", 1.0, me, {{"team_anchor", 0, {1, 1, 1}}, {"vip", 1, {9, 9, 9}}});
  EXPECT_EQ(objective_decision_for(with_vip, player(with_vip, 2))->watch_position, (Vector3{9, 9, 9}));
  EXPECT_FALSE(objective_decision_for(make_frame("tut", 1.0, me), player(make_frame("tut", 1.0, me), 2))
                   ->watch_position);
  const auto patrol = make_frame("zz", 1.0, me, {{"team_anchor", 1, {200, 60, 30}}});
  EXPECT_FALSE(objective_decision_for(patrol, player(patrol, 2))->watch_position);
  EXPECT_FALSE(objective_goal_for(make_frame("zz", 1.0, me), player(make_frame("zz", 1.0, me), 2)));
}

TEST(ModeGeometry, FormationPointsSpreadByTheGoldenAngleAndStayOnTheMap) {
  const Vector3 centre{200, 200, 40};
  const Vector3 k0 = _formation_point(centre, 0, 10.0);
  EXPECT_NEAR(k0.x, 210.0, 1e-9);
  EXPECT_NEAR(k0.y, 200.0, 1e-9);
  const Vector3 k1 = _formation_point(centre, 1, 10.0);
  EXPECT_NEAR(std::atan2(k1.y - 200.0, k1.x - 200.0) * 180.0 / std::numbers::pi, 137.508, 1e-3);
  // Key -1 turns the other way, so its point mirrors k1 across y = 200: the y values add up to
  // 400.
  const Vector3 negative = _formation_point(centre, -1, 10.0);  // -137.5 degrees
  EXPECT_NEAR(negative.x, k1.x, 1e-9);
  EXPECT_NEAR(negative.y, 400.0 - k1.y, 1e-9);

  // Key 0 adds the whole radius to x: 505 + 10 = 515, cut back to 510.
  const Vector3 edge = _formation_point({505, 3, 17}, 0, 10.0);
  EXPECT_EQ(edge, (Vector3{510.0, 3.0, 17.0}));
  const Vector3 corner = _formation_point({2, 2, 17}, 2, 10.0);  // about 275 degrees: +x small, -y
  EXPECT_DOUBLE_EQ(corner.y, 1.0);
  EXPECT_DOUBLE_EQ(corner.z, 17.0);
}

TEST(ModeGeometry, StepsTowardAndAwayStayHorizontal) {
  const Vector3 start{100, 100, 30};
  // The step is capped at the distance left, 10 of the 50 asked for, and z stays that of the
  // start.
  EXPECT_EQ(_toward(start, {110, 100, 5}, 50.0), (Vector3{110, 100, 30}));
  EXPECT_EQ(_toward(start, {110, 100, 5}, -4.0), start);
  EXPECT_EQ(_toward(start, {100, 100, 5}, 4.0), start);
  EXPECT_EQ(_toward({0, 0, 3}, {0, 0, 9}, 4.0), (Vector3{0, 0, 3}));  // no step, no clamp
  // The target is 5 away (3, 4), so a step of 2.5 covers half of each axis.
  const Vector3 half = _toward(start, {103, 104, 0}, 2.5);
  EXPECT_NEAR(half.x, 101.5, 1e-9);
  EXPECT_NEAR(half.y, 102.0, 1e-9);

  // Identical points give no direction to flee in, so +x is used.
  EXPECT_EQ(_away_from(start, start, 6.0), (Vector3{106, 100, 30}));
  const Vector3 fled = _away_from(start, {100, 110, 0}, 6.0);
  EXPECT_NEAR(fled.y, 94.0, 1e-9);
  EXPECT_EQ(_away_from({508, 100, 30}, {500, 100, 30}, 6.0).x, 510.0);
  EXPECT_EQ(_standing_on(4, 5, 60), (Vector3{4.5, 5.5, 57.75}));
}

TEST(ModeGeometry, NearestCellTiesGoToTheSmallestCell) {
  const std::vector<VoxelCoordinate> cells = {{11, 10, 10}, {9, 10, 10}, {10, 9, 10}, {30, 30, 30}};
  // The first three cell centres all lie exactly 1 away; 9 is the lowest x, so that cell wins.
  EXPECT_EQ(_nearest_cell({10.5, 10.5, 10.5}, cells), (VoxelCoordinate{9, 10, 10}));
  EXPECT_EQ(_nearest_cell({31, 31, 31}, cells), (VoxelCoordinate{30, 30, 30}));
}

TEST(ModeGeometry, PassiveSlotsNeedTwoBotsAndCountSlotsNotIds) {
  const auto alone = make_frame("ctf", 0.0, {{.id = 4, .team = 0}, {.id = 6, .team = 1}});
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(_passive_slot(alone, player(alone, 4), n)) << n;

  // Team 0 bots 3, 8 and 20 hold slots 0, 1 and 2 whatever their ids.
  auto team = make_frame("ctf", 0.0,
                         {{.id = 8, .team = 0},
                          {.id = 3, .team = 0, .alive = false},
                          {.id = 20, .team = 0},
                          {.id = 5, .team = 1}});
  EXPECT_EQ(_team_slot(team, player(team, 3)), 0);
  EXPECT_EQ(_team_slot(team, player(team, 20)), 2);
  EXPECT_EQ(_team_bot_count(team, player(team, 8)), 3);
  EXPECT_TRUE(_passive_slot(team, player(team, 3), 2));
  EXPECT_FALSE(_passive_slot(team, player(team, 8), 2));
  EXPECT_TRUE(_passive_slot(team, player(team, 20), 2));
}

TEST(ModeGeometry, GuardBeatChangesEveryEighteenSeconds) {
  const auto at = [](double now) {
    const auto f = make_frame("mh", now, {{.id = 0, .team = 0}});
    return _guard_beat(f, f.players[0], {200, 200, 30}, 6.0);
  };
  // Player 0: beat = floor(now / 18); beat 0 is key 0 at radius 6.
  EXPECT_EQ(at(0.0), _formation_point({200, 200, 30}, 0, 6.0));
  EXPECT_EQ(at(17.9), at(0.0));
  // Each beat adds 5 to the key, and the radius grows by 2.5 over three beats before it starts
  // again: 6, 8.5, 11.
  EXPECT_EQ(at(18.0), _formation_point({200, 200, 30}, 5, 8.5));
  EXPECT_EQ(at(36.0), _formation_point({200, 200, 30}, 10, 11.0));
  EXPECT_EQ(at(-1.0), _formation_point({200, 200, 30}, -5, 11.0));  // beat -1, (-1 mod 3) = 2
}

}  // namespace
}  // namespace tf::bots
