/*
 * Checks which role, target and posture VIPBotPolicy gives a bot in the vip mode. Each test builds
 * frames from player rows and objective rows, asks for a bot's decision and compares it. The
 * objective rows steer the choice: when a vip or team_anchor row is missing, the policy moves to
 * another role or to no decision at all. Most checks use a fresh policy object, so the frame alone
 * decides. The last test sends its calls through one ModePolicyMemory, where earlier calls and
 * rising frame times change the answer.
 */
#include <gtest/gtest.h>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policy_memory.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/vip_policy.h"
#include "gamedata/enums.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

PerceptionFrame vip_frame(std::string phase, double now, const std::vector<PlayerRow>& players,
                          const std::vector<ObjectiveRow>& objectives) {
  return test::make_phase_frame("vip", std::move(phase), now, players, objectives);
}

// Passes no earlier role, so the result shows what the frame alone leads to. The optional is empty
// when the policy has nothing for this bot.
std::optional<ModeBotDecision> vip_decision(const PerceptionFrame& frame, std::int64_t id) {
  return VIPBotPolicy{}.decide(frame, player(frame, id));
}

// Yields "none" when there is no decision, which lets a test compare plain strings without
// unwrapping an optional.
std::string vip_role(const PerceptionFrame& frame, std::int64_t id) {
  return test::policy_role<VIPBotPolicy>(frame, id);
}

// All four points share y and z, so distances are plain differences in x: the VIPs stand 200
// apart, our anchor is 40 behind our VIP and theirs is 150 behind their VIP.
const Vector3 OUR_ANCHOR{60, 100, 30};
const Vector3 THEIR_ANCHOR{450, 100, 30};
const Vector3 OUR_VIP{100, 100, 30};
const Vector3 THEIR_VIP{300, 100, 30};

TEST(VipPolicy, OutsideTheActivePhaseEveryoneFormsUp) {
  const std::vector<PlayerRow> players = {{.id = 2, .team = TEAM1, .position = OUR_VIP}};
  const auto with_anchor =
      vip_frame("selecting", 5.0, players, {{"team_anchor", TEAM1, OUR_ANCHOR}, {"vip", TEAM1, OUR_VIP, 2}});
  const auto d = vip_decision(with_anchor, 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, "vip_form_up");
  EXPECT_EQ(d->position, _formation_point(OUR_ANCHOR, 2, 7.0));
  EXPECT_EQ(d->posture, ModeBotPosture::DEFEND);
  EXPECT_FALSE(d->sprint);
  // An empty phase counts as not active. With no team_anchor row, the own VIP's position becomes
  // the centre of the formation, at the same radius of 7.
  EXPECT_EQ(vip_decision(vip_frame("", 5.0, players, {{"vip", TEAM1, OUR_VIP, 2}}), 2)->position,
            _formation_point(OUR_VIP, 2, 7.0));
  // The only anchor belongs to the other team and there is no vip row, so the bot has no centre to
  // form up on.
  EXPECT_EQ(vip_role(vip_frame("waiting", 5.0, players, {{"team_anchor", TEAM2, THEIR_ANCHOR}}), 2), "none");
}

TEST(VipPolicy, AVipAloneOnItsSideAttacks) {
  const std::vector<PlayerRow> players = {{.id = 2, .team = TEAM1, .position = OUR_VIP},
                                          {.id = 8, .team = TEAM2, .position = THEIR_VIP}};
  // The fourth value of a vip row is the id of the player who is the VIP; here it makes bot 2 the
  // VIP itself, not an escort.
  const auto frame = vip_frame(
      "active", 20.0, players,
      {{"team_anchor", TEAM2, THEIR_ANCHOR}, {"vip", TEAM1, OUR_VIP, 2}, {"vip", TEAM2, THEIR_VIP, 8}});
  const auto hunt = vip_decision(frame, 2);
  ASSERT_TRUE(hunt);
  EXPECT_EQ(hunt->role, "vip_lone_hunt");
  EXPECT_EQ(hunt->position, THEIR_VIP);
  EXPECT_DOUBLE_EQ(hunt->arrival_radius, 1.0);
  EXPECT_TRUE(hunt->sprint);
  // Player 8 is still alive in this frame, but its vip row is gone. The policy goes by the row, so
  // the lone VIP heads for the enemy anchor instead of for player 8.
  const auto mop = vip_decision(
      vip_frame("active", 20.0, players, {{"team_anchor", TEAM2, THEIR_ANCHOR}, {"vip", TEAM1, OUR_VIP, 2}}),
      2);
  ASSERT_TRUE(mop);
  EXPECT_EQ(mop->role, "vip_mop_up");
  EXPECT_EQ(mop->position, THEIR_ANCHOR);
  // A dead teammate still counts: the VIP is not alone and rallies.
  std::vector<PlayerRow> with_dead = players;
  with_dead.push_back({.id = 4, .team = TEAM1, .position = {500, 500, 30}, .alive = false});
  EXPECT_EQ(vip_role(vip_frame("active", 20.0, with_dead,
                               {{"vip", TEAM1, OUR_VIP, 2}, {"vip", TEAM2, THEIR_VIP, 8}}),
                     2),
            "vip_rally");
}

TEST(VipPolicy, TheVipRetreatsFromFreshFireAndOtherwiseRalliesOnAFriend) {
  // Only the age and the origin of the hit vary, so any change of role comes from those two. The
  // frame time stays at 20.0: a hit at 14.0 is 6 s old and still fresh, one at 13.0 is 7 s old and
  // no longer counts.
  const auto frame = [](double hit_at, std::optional<Vector3> from) {
    return vip_frame(
        "active", 20.0,
        {{.id = 2, .team = TEAM1, .position = OUR_VIP, .hit_at = hit_at, .hit_by = 8, .hit_from = from},
         {.id = 3, .team = TEAM1, .position = {105, 100, 30}},  // nearer the enemy VIP
         {.id = 4, .team = TEAM1, .position = {90, 100, 30}},   // the friend
         {.id = 5, .team = TEAM1, .position = {100, 141, 30}},  // 41 away
         {.id = 6, .team = TEAM1, .position = {95, 100, 30}, .spawned = false},
         {.id = 8, .team = TEAM2, .position = THEIR_VIP}},
        {{"team_anchor", TEAM1, OUR_ANCHOR}, {"vip", TEAM1, OUR_VIP, 2}, {"vip", TEAM2, THEIR_VIP, 8}});
  };
  const auto retreat = vip_decision(frame(14.0, Vector3{100, 80, 30}), 2);
  ASSERT_TRUE(retreat);
  EXPECT_EQ(retreat->role, "vip_retreat");
  // The shot came from 20 blocks away along y, so the VIP moves 14 blocks straight on in the
  // opposite direction: y goes from 100 to 114 while x and z stay.
  EXPECT_EQ(retreat->position, (Vector3{100, 114, 30}));
  EXPECT_EQ(retreat->posture, ModeBotPosture::EVASIVE);
  // Hurt but from nowhere known: back to the own anchor.
  EXPECT_EQ(vip_decision(frame(14.0, std::nullopt), 2)->position, OUR_ANCHOR);

  const auto rally = vip_decision(frame(13.0, Vector3{100, 80, 30}), 2);
  ASSERT_TRUE(rally);
  EXPECT_EQ(rally->role, "vip_rally");
  // Bot 3 is 5 blocks away but only 195 from the enemy VIP, against the VIP's own 200. Bot 6 is as
  // close but not spawned, and bot 5 is 41 away. Bot 4, 10 blocks away on the far side from the
  // enemy, is the one chosen.
  EXPECT_EQ(rally->position, (Vector3{90, 100, 30}));
  EXPECT_EQ(rally->directive, "vip_shelter");
  EXPECT_FALSE(rally->sprint);
  EXPECT_DOUBLE_EQ(rally->arrival_radius, 6.0);
}

TEST(VipPolicy, TheLowestIdBotBesideTheVipGuards) {
  const std::vector<ObjectiveRow> both = {
      {"team_anchor", TEAM2, THEIR_ANCHOR}, {"vip", TEAM1, OUR_VIP, 1}, {"vip", TEAM2, THEIR_VIP, 8}};
  // The row order and the distances are mixed on purpose with the ids. Player 0 has the lowest id
  // but is no bot, player 1 is the VIP, and bot 4 is the farthest of the three escorts at 100
  // blocks, so neither nearness nor list order can explain the guard.
  const std::vector<PlayerRow> three = {{.id = 1, .team = TEAM1, .position = OUR_VIP},
                                        {.id = 0, .team = TEAM1, .position = {0, 0, 30}, .bot = false},
                                        {.id = 9, .team = TEAM1, .position = {110, 100, 30}},
                                        {.id = 4, .team = TEAM1, .position = {200, 100, 30}},
                                        {.id = 6, .team = TEAM1, .position = {120, 100, 30}},
                                        {.id = 8, .team = TEAM2, .position = THEIR_VIP}};
  const auto frame = vip_frame("active", 20.0, three, both);
  EXPECT_EQ(vip_role(frame, 4), "vip_guard_formation");
  EXPECT_EQ(vip_decision(frame, 4)->position, OUR_VIP);
  EXPECT_EQ(vip_role(frame, 6), "vip_flank_attack");
  EXPECT_EQ(vip_role(frame, 9), "vip_flank_attack");
  EXPECT_TRUE(vip_decision(frame, 9)->sprint);
  // The retained attacker is not turned into the guard.
  const auto kept = VIPBotPolicy{}.decide(frame, player(frame, 4), roles::VIP_FLANK_ATTACK);
  EXPECT_EQ(kept->role, "vip_flank_attack");

  // Keeps the VIP, bot 4 and the enemy VIP. As the only escort, bot 4 attacks, although it has the
  // lowest id; a guard is named only when another bot is left to attack.
  const auto alone = vip_frame("active", 20.0, {three[0], three[3], three[5]}, both);
  EXPECT_EQ(vip_role(alone, 4), "vip_flank_attack");
}

TEST(VipPolicy, WithoutTheOwnVipEveryoneWalksToTheEnemyVipThenMopsUp) {
  const std::vector<PlayerRow> players = {{.id = 3, .team = TEAM1, .position = {110, 100, 30}},
                                          {.id = 4, .team = TEAM1, .position = {200, 100, 30}},
                                          {.id = 8, .team = TEAM2, .position = THEIR_VIP}};
  // There is no vip row for TEAM1. Bots 3 and 4 get the same role, so the lowest id earns no guard
  // duty here.
  const auto sudden = vip_frame("active", 20.0, players,
                                {{"team_anchor", TEAM2, THEIR_ANCHOR}, {"vip", TEAM2, THEIR_VIP, 8}});
  for (std::int64_t id : {3, 4}) {
    const auto d = vip_decision(sudden, id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->role, "vip_sudden_death_assault");
    EXPECT_FALSE(d->sprint);
    EXPECT_EQ(d->position, THEIR_VIP);
  }
  // With both vip rows gone, the enemy anchor is the remaining goal; the call after it removes
  // that too and gets no decision.
  const auto both_dead = vip_frame("active", 20.0, players, {{"team_anchor", TEAM2, THEIR_ANCHOR}});
  for (std::int64_t id : {3, 4}) EXPECT_EQ(vip_role(both_dead, id), "vip_mop_up");
  EXPECT_EQ(vip_role(vip_frame("active", 20.0, players, {}), 3), "none");
}

TEST(VipPolicy, TheMemoryKeepsAnAttackerFromBecomingTheGuardForEightSeconds) {
  const std::vector<ObjectiveRow> both = {{"vip", TEAM1, OUR_VIP, 1}, {"vip", TEAM2, THEIR_VIP, 8}};
  // Bot 4 is the lowest escort id, so switching its alive flag moves the guard role to bot 6 under
  // the policy's own rule.
  const auto frame = [&](double now, bool lowest_alive) {
    return vip_frame("active", now,
                     {{.id = 1, .team = TEAM1, .position = OUR_VIP},
                      {.id = 4, .team = TEAM1, .position = {110, 100, 30}, .alive = lowest_alive},
                      {.id = 6, .team = TEAM1, .position = {120, 100, 30}},
                      {.id = 7, .team = TEAM1, .position = {130, 100, 30}},
                      {.id = 8, .team = TEAM2, .position = THEIR_VIP}},
                     both);
  };
  // One memory has to serve all the calls below, in order of time, since the role kept from the
  // first call is what the later ones are tested against.
  ModePolicyMemory memory;
  const auto role_at = [&](double now, bool lowest_alive) {
    const auto f = frame(now, lowest_alive);
    const auto d = memory.decide(f, player(f, 6));
    return d ? d->role : "none";
  };
  EXPECT_EQ(role_at(10.0, true), "vip_flank_attack");
  EXPECT_EQ(role_at(12.0, false), "vip_flank_attack");  // the raw policy would make bot 6 the guard
  EXPECT_EQ(role_at(17.9, false), "vip_flank_attack");
  // The hold runs from the first choice at 10.0. The calls at 12.0 and 17.9 return the same role
  // but do not extend it, so at 18.0, after exactly 8 s, the guard role gets through.
  EXPECT_EQ(role_at(18.0, false), "vip_guard_formation");
}

}  // namespace
}  // namespace tf::bots
