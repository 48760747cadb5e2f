/*
 * Checks what the multi-hill, territory and occupation bot policies decide on small hand-built
 * frames. A test lists players and objectives as rows, make_frame turns them into a
 * PerceptionFrame, and the policy decides for one player looked up in that frame. The assertions
 * then read the role, position, directive, posture or priority of the result. Many distances and
 * times sit on both sides of a limit, so a moved threshold shows up as a different role. The
 * occupation policy remembers disposal points between calls, so the tests of those points reuse
 * one policy object and depend on the order of their calls.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/strategy/area_policies.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

// Reduces a decision to its role so that a test can compare one string. An empty optional becomes
// "none", so a policy that declines to decide fails or passes a comparison instead of being
// dereferenced.
template <class Policy>
std::string area_role(const Policy& policy, const PerceptionFrame& frame, std::int64_t id) {
  const auto d = policy.decide(frame, player(frame, id));
  return d ? d->role : "none";
}

// A hill row without a holder (-1). The tests pass a negative expires_in for a hill that has no
// rotation time, and state 1 for a contested one.
ObjectiveRow hill(int team, Vector3 at, double expires_in, int state = 0) {
  ObjectiveRow r{"mh_hill", team, at, -1, state};
  r.expires_in = expires_in;
  return r;
}

// The attacker is the team laying siege, with -1 for none. It is separate from state, where 1
// means contested: the siege test sets only the attacker, the guard test only the state.
ObjectiveRow territory(int team, Vector3 at, int attacker = -1, int state = 0) {
  ObjectiveRow r{"tc_territory", team, at, -1, state};
  r.attacker = attacker;
  return r;
}

// ---- multi-hill

TEST(MultiHillPolicy, BotsLeaveAHillAboutToRotateOut) {
  const MultiHillBotPolicy policy;
  const Vector3 centre{200, 200, 30};
  // The gap column below is built around this value: 16 is the last gap that evades and 17 the
  // first that does not.
  EXPECT_DOUBLE_EQ(_strike_clearance(), 16.0);
  struct Case {
    double gap;
    double expires_in;
    bool evade;
  };
  // Evading needs a gap of at most 16 and 0 to 7 seconds left, both ends included. With 6 s left a
  // bot 17 out only awaits the rotation, and so does a bot 10 out with 7.5 s left, because waiting
  // starts at 14 s. A time of -1 is no rotation at all, so that bot claims the hill.
  const Case cases[] = {{10, 6, true},    {17, 6, false}, {16, 7, true},
                        {10, 7.5, false}, {10, 0, true},  {10, -1, false}};
  for (const Case& c : cases) {
    const auto frame = make_frame("mh", 10.0, {{.id = 4, .team = TEAM1, .position = {200 + c.gap, 200, 30}}},
                                  {hill(TEAM2, centre, c.expires_in)});
    const auto d = policy.decide(frame, player(frame, 4));
    // The lines below dereference the decision, so an empty one has to end the test here.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, c.evade ? "multihill_evade_airstrike"
                               : (c.expires_in >= 0 && c.expires_in <= 14 ? "multihill_await_rotation"
                                                                          : "multihill_claim"))
        << c.gap << " " << c.expires_in;
    if (c.evade) {
      // Gaps of 10 and 16 both lead to x = 224, which is 24 from the centre: the retreat point is
      // measured from the hill and not from where the bot stands.
      EXPECT_NEAR(d->position.x, 224.0, 1e-9);
      EXPECT_EQ(d->posture, ModeBotPosture::SURVIVE);
      EXPECT_DOUBLE_EQ(d->objective_priority, 1.0);
    }
  }
}

TEST(MultiHillPolicy, HillsRotatingSoonAreNotWorthTheTrip) {
  const MultiHillBotPolicy policy;
  const Vector3 me{100, 100, 30};
  // The arguments are the seconds left for the hostile hill 100 away and for the neutral hill 200
  // away.
  const auto frame = [&](double a, double b) {
    return make_frame("mh", 10.0, {{.id = 4, .team = TEAM1, .position = me}},
                      {hill(TEAM2, {200, 100, 30}, a), hill(TEAM_NEUTRAL, {100, 300, 30}, b)});
  };
  // With 12 s and 3 s left neither hill is worth walking to, so the bot stays where it is. The
  // frames built inside the call live until the end of the full expression, which covers the
  // lookup and the decision; a reference into them must not be kept longer.
  const auto wait = policy.decide(frame(12, 3), player(frame(12, 3), 4));
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->role, "multihill_await_rotation");
  EXPECT_EQ(wait->position, me);
  EXPECT_FALSE(wait->sprint);
  EXPECT_EQ(wait->posture, ModeBotPosture::BALANCED);
  // A hill without a rotation time is always live; one 15 s off is live too.
  EXPECT_EQ(policy.decide(frame(12, -1), player(frame(12, -1), 4))->position, (Vector3{100, 300, 30}));
  // At 15 s the nearer hill is a target again, while 12 s was too short.
  EXPECT_EQ(policy.decide(frame(15, 3), player(frame(15, 3), 4))->position, (Vector3{200, 100, 30}));
  // No hills at all: the patrol decision.
  const auto patrol = make_frame("mh", 10.0, {{.id = 4, .team = TEAM1, .position = me}},
                                 {{"team_anchor", TEAM2, {400, 400, 30}}});
  EXPECT_EQ(area_role(policy, patrol, 4), "team_assault_enemy_side");
}

TEST(MultiHillPolicy, OwnedHillsKeepTheirNearestGuards) {
  const MultiHillBotPolicy policy;
  const Vector3 own{100, 100, 30};
  // The living bots are 10, 30 and 50 from the owned hill. Bot 6 would be nearest at 5 but is
  // dead; if it counted, it would take the only guard place in the split case and bot 3 would
  // leave.
  const std::vector<PlayerRow> squad = {{.id = 3, .team = TEAM1, .position = {110, 100, 30}},
                                        {.id = 4, .team = TEAM1, .position = {130, 100, 30}},
                                        {.id = 5, .team = TEAM1, .position = {150, 100, 30}},
                                        {.id = 6, .team = TEAM1, .position = {105, 100, 30}, .alive = false}};
  // Nothing left to take: every bot guards.
  const auto held = make_frame("mh", 10.0, squad, {hill(TEAM1, own, -1)});
  for (std::int64_t id : {3, 4, 5}) EXPECT_EQ(area_role(policy, held, id), "multihill_defend") << id;
  const auto guard = policy.decide(held, player(held, 3));
  EXPECT_EQ(guard->position, _formation_point(own, 3, 4.0));
  EXPECT_EQ(guard->directive, "fortify");  // 3 mod 3 = 0
  EXPECT_EQ(policy.decide(held, player(held, 4))->directive, "");

  // With a hill to take only the nearest member guards (squad under 5).
  const auto split = make_frame("mh", 10.0, squad, {hill(TEAM1, own, -1), hill(TEAM2, {300, 100, 30}, -1)});
  EXPECT_EQ(area_role(policy, split, 3), "multihill_defend");
  EXPECT_EQ(area_role(policy, split, 4), "multihill_claim");
  EXPECT_EQ(area_role(policy, split, 5), "multihill_claim");
  // Five members: two guards.
  std::vector<PlayerRow> five = squad;
  // The living members now stand 10, 30, 50, 60 and 70 from the hill, so the second guard place
  // goes to bot 4 and bot 5 still leaves.
  five.push_back({.id = 7, .team = TEAM1, .position = {160, 100, 30}});
  five.push_back({.id = 8, .team = TEAM1, .position = {170, 100, 30}});
  const auto big = make_frame("mh", 10.0, five, {hill(TEAM1, own, -1), hill(TEAM2, {300, 100, 30}, -1)});
  EXPECT_EQ(area_role(policy, big, 4), "multihill_defend");
  EXPECT_EQ(area_role(policy, big, 5), "multihill_claim");

  // Contested, the owned hill becomes a target.
  const auto contested =
      make_frame("mh", 10.0, squad, {hill(TEAM1, own, -1, 1), hill(TEAM2, {300, 100, 30}, -1)});
  // The limit on guards does not apply to a contested hill. It is also the nearer target for each
  // bot: 10, 30 and 50 away, against 190, 170 and 150 to the hostile hill.
  for (std::int64_t id : {3, 4, 5}) EXPECT_EQ(area_role(policy, contested, id), "multihill_contest") << id;
}

// ---- territory control

TEST(TerritoryPolicy, SlotsZeroAndOneRelieveASiege) {
  const TerritoryControlBotPolicy policy;
  // Slots count the bots of the team, so bot 3 is slot 0 and bot 5 slot 1. The human with id 1
  // takes none; otherwise both would move up by one, and bot 5 as slot 2 would not relieve the
  // siege at 90.
  const auto at = [](double gap) {
    return make_frame("tc", 10.0,
                      {{.id = 3, .team = TEAM1, .position = {100, 100, 30}},
                       {.id = 5, .team = TEAM1, .position = {100, 100, 30}},
                       {.id = 1, .team = TEAM1, .position = {0, 0, 30}, .bot = false},
                       {.id = 2, .team = TEAM2, .position = {300, 300, 30}}},
                      {territory(TEAM2, {400, 400, 30}), territory(TEAM1, {100 + gap, 100, 30}, TEAM2),
                       territory(TEAM1, {100, 500, 30}, TEAM1)});
  };
  EXPECT_EQ(area_role(policy, at(90), 5), "territory_relieve_siege");  // slot 1
  // Slot 1 answers a siege up to 90 away, the limit included. One step further it goes back to
  // capturing, while slot 0 still goes at 300.
  EXPECT_EQ(area_role(policy, at(91), 5), "territory_capture");
  EXPECT_EQ(area_role(policy, at(300), 3), "territory_relieve_siege");  // slot 0
  // The goal is the besieged territory itself, at x = 100 + 300, and not the hostile one at (400,
  // 400).
  EXPECT_EQ(policy.decide(at(300), player(at(300), 3))->position, (Vector3{400, 100, 30}));
}

TEST(TerritoryPolicy, GuardsAndPushes) {
  const TerritoryControlBotPolicy policy;
  // Ids 2, 4 and 6 become slots 0, 1 and 2. They share one position, so distance cannot explain a
  // difference between their roles.
  const std::vector<PlayerRow> players = {{.id = 2, .team = TEAM1, .position = {100, 100, 30}},
                                          {.id = 4, .team = TEAM1, .position = {100, 100, 30}},
                                          {.id = 6, .team = TEAM1, .position = {100, 100, 30}}};
  const Vector3 near_own{120, 100, 30};
  // Slot 0 guards the nearest own territory; the others push to the nearest hostile one.
  const auto frame =
      make_frame("tc", 40.0, players,
                 {territory(TEAM1, {300, 100, 30}), territory(TEAM1, near_own),
                  territory(TEAM_NEUTRAL, {200, 100, 30}), territory(TEAM2, {150, 100, 30}, -1, 1)});
  const auto guard = policy.decide(frame, player(frame, 2));
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->role, "territory_defend");
  // The beat is computed from the frame as well as from the bot and the territory, so the expected
  // point must use the same frame as the decision. The chosen territory is 20 away, the other own
  // one 200.
  EXPECT_EQ(guard->position, _guard_beat(frame, player(frame, 2), near_own, 4.0));
  // Bot 2 fortifies although 2 mod 3 is not 0, so the rule for hill guards does not carry over to
  // territories.
  EXPECT_EQ(guard->directive, "fortify");
  EXPECT_EQ(area_role(policy, frame, 4), "territory_contest");  // the contested one at 50
  // Every territory ours: the pushers go to the nearest own one.
  const auto ours =
      make_frame("tc", 40.0, players, {territory(TEAM1, {300, 100, 30}), territory(TEAM1, near_own, -1, 1)});
  EXPECT_EQ(policy.decide(ours, player(ours, 2))->directive, "");  // contested: no fortifying
  EXPECT_EQ(area_role(policy, ours, 4), "territory_contest");
  // With nothing hostile left the role follows the state and not the owner: an own territory that
  // is not contested still gives the capture role.
  EXPECT_EQ(area_role(policy, make_frame("tc", 40.0, players, {territory(TEAM1, near_own)}), 6),
            "territory_capture");
}

// ---- occupation (TEAM1 attacks, TEAM2 defends the target)

const Vector3 TARGET{256, 256, 30};

// A carrier that recomputed its goal from its current position would see the goal shift as it
// walked, so the policy stores the point under a key that includes the life.
TEST(OccupationPolicy, ADefendingCarrierKeepsOneDisposalPointPerLife) {
  const OccupationBotPolicy policy;
  // Every call builds a new frame, so what stays the same between calls is held by the policy.
  // Passing -1 as carried stands for empty hands.
  const auto decide = [&](Vector3 at, std::int64_t life, std::int64_t carried = BOMB_PICKUP) {
    const auto frame =
        make_frame("oc", 10.0, {{.id = 4, .team = TEAM2, .position = at, .carried = carried, .life = life}},
                   {{"oc_target", TEAM2, TARGET}});
    return policy.decide(frame, player(frame, 4));
  };
  const auto first = decide({266, 256, 30}, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, "occupation_dispose_bomb");
  EXPECT_NEAR(first->position.x, 300.0, 1e-9);  // 44 from the target
  EXPECT_EQ(first->posture, ModeBotPosture::SURVIVE);
  EXPECT_EQ(decide({280, 260, 30}, 1)->position, first->position);  // fixed for the carry
  EXPECT_EQ(policy.disposal_points(), 1u);

  // The distances in these tests fit the larger of 44 and the bot's own distance plus 26, in the
  // direction in which the bot stands from the target: 10 out gives 44, 30 out gives 56, and 40
  // out in the next test gives 66.
  EXPECT_NEAR(decide({256, 286, 30}, 2)->position.y, 312.0, 1e-9);  // a new life, 30 out: 56 from the target
  EXPECT_EQ(policy.disposal_points(), 2u);
  // Empty hands erase only the entry of the life being decided, so the point of life 1 remains and
  // the count falls from 2 to 1.
  EXPECT_NE(decide({256, 286, 30}, 2, -1)->role, "occupation_dispose_bomb");
  EXPECT_EQ(policy.disposal_points(), 1u);  // dropped with the bomb
}

TEST(OccupationPolicy, TheDisposalMapIsClearedAtCapacity) {
  const OccupationBotPolicy policy;
  const auto carry = [&](std::int64_t life, Vector3 at) {
    const auto frame = make_frame(
        "oc", 10.0, {{.id = 4, .team = TEAM2, .position = at, .carried = BOMB_PICKUP, .life = life}},
        {{"oc_target", TEAM2, TARGET}});
    return policy.decide(frame, player(frame, 4))->position;
  };
  // Each life is a new key, so the loop fills the map exactly to its capacity without clearing it.
  // The next new key empties the map before its own point is stored, which leaves one entry.
  for (std::int64_t life = 1; life <= static_cast<std::int64_t>(DISPOSE_CAPACITY); ++life)
    carry(life, {266, 256, 30});
  EXPECT_EQ(policy.disposal_points(), DISPOSE_CAPACITY);
  // Life 1 still carries after the clear: it gets a new point from where it stands.
  carry(500, {266, 256, 30});
  EXPECT_EQ(policy.disposal_points(), 1u);
  // The bot is 40 from the target (256 - 216), so its new point is 66 out: 256 - 66 = 190. The
  // point stored for life 1 in the loop lay along x, and had it survived, y would still be 256.
  EXPECT_NEAR(carry(1, {256, 216, 30}).y, 190.0, 1e-9);
  EXPECT_EQ(policy.disposal_points(), 2u);
}

TEST(OccupationPolicy, DefendersHuntInterceptDenyAndGuard) {
  const OccupationBotPolicy policy;
  // Bots 1..6 of the defending side: slots 0..5.
  std::vector<PlayerRow> defenders;
  for (std::int64_t id = 1; id <= 6; ++id)
    defenders.push_back({.id = id, .team = TEAM2, .position = {256.0 + id, 300, 30}});
  std::vector<PlayerRow> players = defenders;
  players.push_back({.id = 20, .team = TEAM1, .position = {256, 400, 30}, .carried = BOMB_PICKUP});
  // The fourth value of a bomb row is the id of its holder, here player 20, and -1 for a loose
  // bomb. The fifth is 1 when the bomb is armed.
  const auto hunted = make_frame("oc", 10.0, players,
                                 {{"oc_target", TEAM2, TARGET}, {"oc_bomb", TEAM1, {256, 400, 30}, 20, 0}});
  for (std::int64_t id = 1; id <= 6; ++id) {
    const auto d = policy.decide(hunted, player(hunted, id));
    ASSERT_TRUE(d);
    // Slots 0 and 3 stay at the base while 1, 2, 4 and 5 hunt, so a distant carrier never draws
    // the whole team away from the target.
    EXPECT_EQ(d->role, (id - 1) % 3 == 0 ? "occupation_defend_base" : "occupation_hunt_carrier") << id;
    if (d->role == "occupation_hunt_carrier") {
      EXPECT_DOUBLE_EQ(d->objective_priority, 0.94);
    }
  }
  // Armed loose bombs within 36 of the target are intercepted.
  for (const auto& [gap, role] :
       {std::pair{36.0, "occupation_intercept_live_bomb"}, std::pair{37.0, "occupation_defend_base"}}) {
    const auto frame =
        make_frame("oc", 10.0, defenders,
                   {{"oc_target", TEAM2, TARGET}, {"oc_bomb", TEAM_NEUTRAL, {256 + gap, 256, 30}, -1, 1}});
    EXPECT_EQ(area_role(policy, frame, 1), role) << gap;
  }
  // An unarmed bomb with an enemy 24 from it: only the nearest empty-handed
  // defender denies it (bot 2 carries a diamond and does not count).
  const Vector3 bomb{256, 340, 30};
  // The bomb is 2 from bot 2, 10 from bot 1 and 20 from bot 3, so bot 1 is the nearest with free
  // hands. The enemy is exactly 24 from it, which still counts.
  std::vector<PlayerRow> deny = {
      {.id = 1, .team = TEAM2, .position = {256, 330, 30}},
      {.id = 2, .team = TEAM2, .position = {256, 338, 30}, .carried = DIAMOND_PICKUP},
      {.id = 3, .team = TEAM2, .position = {256, 320, 30}},
      {.id = 9, .team = TEAM1, .position = {256, 364, 30}}};
  const auto denied =
      make_frame("oc", 10.0, deny, {{"oc_target", TEAM2, TARGET}, {"oc_bomb", TEAM_NEUTRAL, bomb, -1, 0}});
  EXPECT_EQ(area_role(policy, denied, 1), "occupation_deny_bomb");
  EXPECT_EQ(area_role(policy, denied, 3), "occupation_defend_base");
  // Row 3 is the enemy. At 24.5 from the bomb it is no longer a threat to it, and bot 1 returns to
  // the base.
  deny[3].position = {256, 364.5, 30};
  const auto safe =
      make_frame("oc", 10.0, deny, {{"oc_target", TEAM2, TARGET}, {"oc_bomb", TEAM_NEUTRAL, bomb, -1, 0}});
  EXPECT_EQ(area_role(policy, safe, 1), "occupation_defend_base");
  const auto guard = policy.decide(safe, player(safe, 3));
  EXPECT_EQ(guard->position, _formation_point(TARGET, 3, 6.0));
  EXPECT_EQ(guard->directive, "fortify");
}

TEST(OccupationPolicy, AttackersDeliverEscortRetrieveAndHunt) {
  const OccupationBotPolicy policy;
  const Vector3 carrier_at{100, 100, 30};
  // Bots 2 and 3, at 10 and 20 from the carrier, escort it. Bot 4 is left for the loose bomb,
  // which lies 10 from it.
  const std::vector<PlayerRow> players = {
      {.id = 1, .team = TEAM1, .position = carrier_at, .carried = BOMB_PICKUP},
      {.id = 2, .team = TEAM1, .position = {110, 100, 30}},
      {.id = 3, .team = TEAM1, .position = {120, 100, 30}},
      {.id = 4, .team = TEAM1, .position = {130, 100, 30}}};
  const std::vector<ObjectiveRow> objectives = {{"oc_target", TEAM2, TARGET},
                                                {"oc_bomb", TEAM1, carrier_at, 1, 0},
                                                {"oc_bomb", TEAM_NEUTRAL, {140, 100, 30}, -1, 0}};
  const auto frame = make_frame("oc", 10.0, players, objectives);
  const auto deliver = policy.decide(frame, player(frame, 1));
  EXPECT_EQ(deliver->role, "occupation_deliver_bomb");
  EXPECT_EQ(deliver->position, TARGET);
  EXPECT_EQ(policy.decide(frame, player(frame, 2))->position, _formation_point(carrier_at, 2, 4.5));
  EXPECT_EQ(area_role(policy, frame, 3), "occupation_escort_carrier");
  EXPECT_EQ(area_role(policy, frame, 4), "occupation_retrieve_bomb");
  // Without a target the carrier falls through to the later rules.
  const auto blind = make_frame("oc", 10.0, players, {objectives[1], objectives[2]});
  EXPECT_EQ(area_role(policy, blind, 1), "occupation_retrieve_bomb");
  // An enemy carrying: attackers hunt at any distance; nothing else: pressure.
  const auto enemy_carry =
      make_frame("oc", 10.0, {players[3], {.id = 9, .team = TEAM2, .position = {500, 500, 30}}},
                 {{"oc_bomb", TEAM2, {500, 500, 30}, 9, 0}});
  // The holder is about 545 away. Without a target row the bot is treated as an attacker, hence
  // 0.92 here and 0.94 for a defender on the same hunt.
  const auto hunt = policy.decide(enemy_carry, player(enemy_carry, 4));
  EXPECT_EQ(hunt->role, "occupation_hunt_carrier");
  EXPECT_DOUBLE_EQ(hunt->objective_priority, 0.92);
  const auto pressure = make_frame("oc", 10.0, {players[3]}, {{"team_anchor", TEAM2, {400, 400, 30}}});
  const auto push = policy.decide(pressure, player(pressure, 4));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->role, "occupation_pressure_enemy_side");
  EXPECT_DOUBLE_EQ(push->arrival_radius, 5.0);
  EXPECT_DOUBLE_EQ(push->engagement_radius, 120.0);
  // With neither an objective nor an enemy anchor there is nowhere to push, and the decision is
  // empty, so a caller has to check the optional.
  EXPECT_EQ(area_role(policy, make_frame("oc", 10.0, {players[3]}), 4), "none");
}

}  // namespace
}  // namespace tf::bots
