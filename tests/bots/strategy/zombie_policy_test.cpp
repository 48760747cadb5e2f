/*
 * Checks ZombieBotPolicy for both sides of the zombie mode: survivors who fortify, regroup or
 * escape, and infected who prepare, follow horde orders or hunt. Frames are built from player rows
 * and objective rows, and a fresh policy decides for one bot at a time, so nothing carries over
 * between calls. The tests cover the phase first, then orders addressed to a bot, then the marked
 * last survivor, then what is left when none of these apply. The final test checks that the mode
 * codes lead to policies of their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/vip_policy.h"
#include "bots/strategy/zombie_policy.h"
#include "gamedata/enums.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

// The mode's sides are ordinary teams, but the team alone does not make a survivor: a player on
// this side with a zombie class counts as turned, as ActivePhaseWithoutOrders shows.
constexpr int SURVIVORS = TEAM1;
constexpr int INFECTED = TEAM2;

PerceptionFrame zombie_frame(std::string phase, double now, const std::vector<PlayerRow>& players,
                             const std::vector<ObjectiveRow>& objectives) {
  return test::make_phase_frame("zombie", std::move(phase), now, players, objectives);
}

std::optional<ModeBotDecision> zombie_decision(const PerceptionFrame& frame, std::int64_t id) {
  return ZombieBotPolicy{}.decide(frame, player(frame, id));
}

// Gives "none" when the policy makes no decision for the bot.
std::string zombie_role(const PerceptionFrame& frame, std::int64_t id) {
  return test::policy_role<ZombieBotPolicy>(frame, id);
}

TEST(ZombiePolicy, PreparationSendsSurvivorsToTheRefugeAndTheInfectedToFortifyTheirAnchor) {
  const Vector3 refuge{200, 200, 20};
  const Vector3 infected_anchor{400, 400, 30};
  const std::vector<PlayerRow> players = {
      {.id = 5, .team = SURVIVORS, .position = {150, 150, 30}},
      {.id = 7, .team = INFECTED, .position = {390, 400, 30}, .class_id = CLASS_FAST_ZOMBIE},
      {.id = 9, .team = INFECTED, .position = {300, 300, 30}, .class_id = CLASS_ZOMBIE}};
  const std::vector<ObjectiveRow> objectives = {{"team_anchor", SURVIVORS, {100, 100, 30}},
                                                {"team_anchor", INFECTED, infected_anchor},
                                                {"zombie_refuge", SURVIVORS, refuge, -1, 2}};
  // Differently written or empty phases must all count as preparation, so the same expectations
  // run for each of them.
  for (const char* phase : {"countdown", "Waiting", ""}) {
    const auto frame = zombie_frame(phase, 10.0, players, objectives);
    const auto survivor = zombie_decision(frame, 5);
    ASSERT_TRUE(survivor) << phase;
    EXPECT_EQ(survivor->role, "zombie_prepare_refuge");
    EXPECT_EQ(survivor->position, _formation_point(refuge, 5, 2.5));  // 5 mod 3 = 2
    // The slot keeps the refuge's own height of 20, not the bot's 30, so the bot is sent to the
    // refuge's level.
    EXPECT_EQ(survivor->position.z, refuge.z);
    EXPECT_EQ(survivor->directive, "fortify");
    EXPECT_EQ(survivor->posture, ModeBotPosture::BUILD);
    // From (150, 150), bot 9 is about 212 blocks away and bot 7 about 347, so bot 9 is the one to
    // watch.
    EXPECT_EQ(survivor->watch_position, (Vector3{300, 300, 30}));  // the nearest live enemy

    const auto infected = zombie_decision(frame, 7);
    ASSERT_TRUE(infected) << phase;
    EXPECT_EQ(infected->role, "zombie_prepare_fortify");
    EXPECT_EQ(infected->directive, "fortify");
    EXPECT_EQ(infected->position, _formation_point(infected_anchor, 7, 19.0));  // 7 mod 4 = 3
    EXPECT_FALSE(infected->sprint);
    EXPECT_DOUBLE_EQ(infected->objective_priority, 0.92);
  }
  // Without a refuge the survivor fortifies its own anchor; without an anchor
  // an infected bot has nothing to prepare.
  const auto bare = zombie_frame("countdown", 10.0, players, {{"team_anchor", SURVIVORS, {100, 100, 30}}});
  EXPECT_EQ(zombie_role(bare, 5), "zombie_prepare_fortify");
  EXPECT_EQ(zombie_role(bare, 7), "none");
}

TEST(ZombiePolicy, HordeOrdersByState) {
  const Vector3 goal{210, 200, 32};
  const Vector3 target_at{200, 200, 20};
  const Vector3 me{230, 200, 32};
  // One row per order state. at_target tells whether the bot is sent to the target player's
  // position or to the goal stored in the order; the remaining fields are the expected values of
  // the decision.
  struct Case {
    int state;
    const char* role;
    bool at_target;
    const char* directive;
    double arrival;
    double priority;
    double engagement;
  };
  const Case cases[] = {
      {0, "zombie_hunt_survivor", true, "", 1.25, 0.98, 160.0},
      {1, "zombie_hunt_flank", false, "", 2.5, 0.97, 14.0},
      {2, "zombie_siege_dig", false, "siege", 1.5, 0.99, 4.5},
      {3, "zombie_siege_climb", true, "climb", 1.5, 0.98, 4.5},
      {4, "zombie_siege_surround", false, "", 2.0, 0.96, 4.5},
      {5, "zombie_hunt_tunnel", false, "siege", 1.5, 0.99, 4.5},
  };
  for (const Case& c : cases) {
    // The fourth value is the bot the order is for and the fifth its state. The attacker field,
    // set below, holds the id of the player the order aims at.
    ObjectiveRow order{"zombie_order", INFECTED, goal, 7, c.state};
    order.attacker = 5;
    // Two decoys sit in this frame. The first order belongs to bot 8, so taking the first row
    // without matching the id would send bot 7 to (1, 1, 1). Survivor 6 stands one block from bot
    // 7, so picking the nearest enemy instead of the ordered target 5 would show as well.
    const auto frame = zombie_frame("active", 30.0,
                                    {{.id = 7, .team = INFECTED, .position = me, .class_id = CLASS_ZOMBIE},
                                     {.id = 5, .team = SURVIVORS, .position = target_at},
                                     {.id = 6, .team = SURVIVORS, .position = {229, 200, 32}}},
                                    {{"zombie_order", INFECTED, {1, 1, 1}, 8, 2}, order});
    const auto d = zombie_decision(frame, 7);
    ASSERT_TRUE(d) << c.state;
    EXPECT_EQ(d->role, c.role);
    EXPECT_EQ(d->position, c.at_target ? target_at : goal) << c.role;
    EXPECT_EQ(d->directive, c.directive) << c.role;
    EXPECT_DOUBLE_EQ(d->arrival_radius, c.arrival) << c.role;
    EXPECT_DOUBLE_EQ(d->objective_priority, c.priority) << c.role;
    EXPECT_DOUBLE_EQ(d->engagement_radius, c.engagement) << c.role;
    EXPECT_EQ(d->posture, ModeBotPosture::ASSAULT);
    // State 0 leaves the watch position empty. The other states watch the target, including those
    // that walk to the goal instead.
    EXPECT_EQ(d->watch_position, c.state == 0 ? std::nullopt : std::optional<Vector3>(target_at)) << c.role;
  }

  // State 6 is no role: the bot hunts the nearest survivor instead (6, not
  // the order's target 5). Outside the active phase orders are ignored too.
  ObjectiveRow stray{"zombie_order", INFECTED, goal, 7, 6};
  stray.attacker = 5;
  const std::vector<PlayerRow> players = {
      {.id = 7, .team = INFECTED, .position = me, .class_id = CLASS_ZOMBIE},
      {.id = 5, .team = SURVIVORS, .position = target_at},
      {.id = 6, .team = SURVIVORS, .position = {229, 200, 32}}};
  const auto six = zombie_frame("active", 30.0, players, {stray});
  const auto hunt = zombie_decision(six, 7);
  ASSERT_TRUE(hunt);
  EXPECT_EQ(hunt->role, "zombie_hunt_survivor");
  EXPECT_EQ(hunt->position, (Vector3{229, 200, 32}));
  // State 2 is a valid order in the table above, so only the phase can be the reason it is ignored
  // here.
  stray.state = 2;
  EXPECT_EQ(zombie_role(zombie_frame("intermission", 30.0, players, {stray}), 7), "zombie_hunt_survivor");

  // A target no longer in the frame (or dead) is replaced by the order's goal.
  ObjectiveRow climb{"zombie_order", INFECTED, goal, 7, 3};
  climb.attacker = 5;
  const auto gone = zombie_frame("active", 30.0,
                                 {{.id = 7, .team = INFECTED, .position = me, .class_id = CLASS_ZOMBIE},
                                  {.id = 5, .team = SURVIVORS, .position = target_at, .alive = false}},
                                 {climb});
  const auto d = zombie_decision(gone, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->position, goal);
  EXPECT_EQ(d->watch_position, goal);
}

TEST(ZombiePolicy, ASurroundOrderWalksWithinTwelveBlocks) {
  const Vector3 goal{200, 200, 30};
  // The bot stands on the same y and z as the goal, so gap is the exact distance. At 12.0 it still
  // walks, so the limit itself belongs to the walking range; at 12.5 it sprints. The order names
  // no target and the frame has no survivor, yet it is followed.
  for (const auto& [gap, sprint] : {std::pair{12.0, false}, std::pair{12.5, true}}) {
    const auto frame = zombie_frame(
        "active", 30.0,
        {{.id = 7, .team = INFECTED, .position = {200 + gap, 200, 30}, .class_id = CLASS_ZOMBIE}},
        {{"zombie_order", INFECTED, goal, 7, 4}});
    const auto d = zombie_decision(frame, 7);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, "zombie_siege_surround");
    EXPECT_EQ(d->sprint, sprint) << gap;
  }
}

TEST(ZombiePolicy, TheLastSurvivorRunsForTheRefugeOrFlees) {
  const Vector3 me{100, 100, 30};
  const Vector3 refuge{140, 100, 30};  // 40 away
  // 38 from the survivor and 5 from the refuge.
  const double zx = 100 + 3019.0 / 80.0;
  const Vector3 ambush{zx, 100 + std::sqrt(1444.0 - (zx - 100) * (zx - 100)), 30};
  // A row without an expected position must name a zombie, since the loop then works out the
  // flight point from the zombie's position.
  struct Case {
    const char* what;
    Vector3 refuge;
    std::optional<Vector3> zombie;
    std::optional<Vector3> expected;  // none: flee 22 blocks from the zombie
  };
  // The refuge is chosen when it is within reach and the zombie is not closer to it. In the first
  // row the survivor needs 40 blocks and the zombie 50, so it runs there. In the second the zombie
  // needs only 5, so it flees. A refuge 50 away is left out even with the zombie 60 from it, which
  // puts the limit somewhere from 40 up to below 50.
  const Case cases[] = {
      {"zombie 10 behind, 50 from the refuge", refuge, Vector3{90, 100, 30}, refuge},
      {"zombie 38 away but 5 from the refuge", refuge, ambush, std::nullopt},
      {"refuge 50 away", {150, 100, 30}, Vector3{90, 100, 30}, std::nullopt},
      {"refuge 40 away, no enemy", refuge, std::nullopt, refuge},
      {"refuge 50 away, no enemy, no anchor: away from the map centre",
       {150, 100, 30},
       std::nullopt,
       _away_from(me, {256, 256, 30}, 22.0)},
  };
  for (const Case& c : cases) {
    std::vector<PlayerRow> players = {{.id = 5, .team = SURVIVORS, .position = me}};
    if (c.zombie)
      players.push_back({.id = 7, .team = INFECTED, .position = *c.zombie, .class_id = CLASS_ZOMBIE});
    const auto frame =
        zombie_frame("active", 50.0, players,
                     {{"zombie_refuge", SURVIVORS, c.refuge}, {"last_survivor", SURVIVORS, me, 5}});
    const auto d = zombie_decision(frame, 5);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->role, "zombie_last_survivor_escape") << c.what;
    EXPECT_EQ(d->posture, ModeBotPosture::EVASIVE);
    EXPECT_DOUBLE_EQ(d->engagement_radius, 7.0);
    const Vector3 expected = c.expected ? *c.expected : _away_from(me, *c.zombie, 22.0);
    EXPECT_NEAR(d->position.x, expected.x, 1e-9) << c.what;
    EXPECT_NEAR(d->position.y, expected.y, 1e-9) << c.what;
    // Arrival is tight, 1.5, when the refuge is the goal and loose, 4.0, for any flight point. An
    // empty expected never equals the refuge, so those rows get 4.0.
    EXPECT_DOUBLE_EQ(d->arrival_radius, c.expected == c.refuge ? 1.5 : 4.0) << c.what;
    if (!c.expected) {
      EXPECT_NEAR(_distance(d->position, me), 22.0, 1e-9) << c.what;
    }
  }
  // The other side hunts the marked survivor before anything else but orders.
  const auto frame =
      zombie_frame("active", 50.0,
                   {{.id = 5, .team = SURVIVORS, .position = me},
                    {.id = 6, .team = SURVIVORS, .position = {300, 300, 30}},
                    {.id = 7, .team = INFECTED, .position = {290, 300, 30}, .class_id = CLASS_ZOMBIE}},
                   {{"last_survivor", SURVIVORS, me, 5}});
  const auto hunt = zombie_decision(frame, 7);
  ASSERT_TRUE(hunt);
  EXPECT_EQ(hunt->role, "zombie_hunt_last_survivor");
  EXPECT_EQ(hunt->position, me);
  EXPECT_DOUBLE_EQ(hunt->objective_priority, 1.0);
}

TEST(ZombiePolicy, ActivePhaseWithoutOrders) {
  const Vector3 own{100, 100, 30};
  const Vector3 enemy{400, 400, 30};
  const std::vector<ObjectiveRow> anchors = {{"team_anchor", SURVIVORS, own},
                                             {"team_anchor", INFECTED, enemy}};
  // Player 5 is on the survivors' team but has a zombie class. Bot 7 must not take it for prey,
  // although it is alive and an opponent by team.
  const std::vector<PlayerRow> infected_only = {
      {.id = 5, .team = SURVIVORS, .position = {90, 90, 30}, .class_id = CLASS_JUMP_ZOMBIE},
      {.id = 7, .team = INFECTED, .position = {300, 300, 30}, .class_id = CLASS_ZOMBIE}};
  // Every survivor already turned: the infected sweep the survivors' anchor.
  const auto swept = zombie_frame("active", 40.0, infected_only, anchors);
  const auto breach = zombie_decision(swept, 7);
  ASSERT_TRUE(breach);
  EXPECT_EQ(breach->role, "zombie_infected_breach");
  EXPECT_EQ(breach->position, _formation_point(own, 7, 12.0));

  const std::vector<PlayerRow> survivor = {{.id = 5, .team = SURVIVORS, .position = {90, 90, 30}}};
  // Now there is no infected player in the frame. The survivor gathers around its own anchor, in a
  // slot set by its id at radius 12.
  const auto regroup = zombie_decision(zombie_frame("active", 40.0, survivor, anchors), 5);
  ASSERT_TRUE(regroup);
  EXPECT_EQ(regroup->role, "zombie_survivor_regroup");
  EXPECT_EQ(regroup->position, _formation_point(own, 5, 12.0));
  EXPECT_EQ(regroup->directive, "fortify");
  EXPECT_FALSE(regroup->sprint);

  // The anchors stay in the list, so this shows that a refuge goes before the own anchor.
  std::vector<ObjectiveRow> with_refuge = anchors;
  with_refuge.push_back({"zombie_refuge", SURVIVORS, {150, 150, 10}});
  EXPECT_EQ(zombie_role(zombie_frame("active", 40.0, survivor, with_refuge), 5), "zombie_survivor_refuge");
  // With neither a refuge nor an anchor there is no place to hold, and no enemy to take its place.
  EXPECT_EQ(zombie_role(zombie_frame("active", 40.0, survivor, {}), 5), "none");
}

TEST(ObjectiveModes, ZombieVipHillTerritoryAndOccupationHaveTheirOwnPolicies) {
  // mode_policy_for returns a reference, so comparing addresses tells whether a code ends up at
  // the same policy object as this one. The dynamic casts below go further and check the concrete
  // type for two of the codes.
  const ModeBotPolicy& patrol = mode_policy_for("lobby_mode");
  for (const char* code : {"zom", "vip", "mh", "tc", "oc"})
    EXPECT_NE(&mode_policy_for(code), &patrol) << code;
  EXPECT_NE(dynamic_cast<const ZombieBotPolicy*>(&mode_policy_for("zom")), nullptr);
  EXPECT_NE(dynamic_cast<const VIPBotPolicy*>(&mode_policy_for("vip")), nullptr);
}

}  // namespace
}  // namespace tf::bots
