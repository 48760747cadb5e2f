/*
 * Checks how ModePolicyMemory steadies mode decisions over time: it keeps a bot's committed post
 * while small or early changes arrive, and lets go when the situation changes. Frames are fed to
 * one memory in sequence, and the returned position shows whether the old post was held or the new
 * one taken. Further tests call the helpers directly, covering the anchor rule, the test for a
 * committed decision and the gate that decides whether a bot may fight a target under its current
 * decision. Because results depend on earlier calls, the order of the decide calls within a test
 * matters.
 */
#include <gtest/gtest.h>

#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_policy_memory.h"
#include "bots/strategy/mode_roles.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::ObjectiveRow;
using test::player;

// The tutorial's passive decision is committed and posts the bot where it
// stands: moving the bot moves the raw post.
PerceptionFrame tutorial_at(double now, Vector3 position, std::int64_t id = 1,
                            std::vector<ObjectiveRow> objectives = {}) {
  return make_frame("tut", now, {{.id = id, .team = 0, .position = position}}, std::move(objectives));
}

// Expects a decision to exist, since the result is dereferenced unchecked. Several tests call it
// only to record a post in the memory and ignore the position.
Vector3 decided(ModePolicyMemory& memory, const PerceptionFrame& frame, std::int64_t id = 1) {
  return memory.decide(frame, player(frame, id))->position;
}

TEST(ModePolicyMemory, CommittedPostsHoldAgainstJitterAndEarlyMoves) {
  const Vector3 start{100, 100, 30};
  struct Case {
    const char* what;
    double later;
    Vector3 moved;
    bool held;
  };
  // Small jitter is held however late it comes, while a larger move waits until the post is 8 s
  // old. A gain of 7 breaks the hold at once: the bot already stands on the new post, so the old
  // one is 7 further away. Smaller z is higher up, so 29.5 is half a unit above 30.
  const Case cases[] = {
      {"2.5 across and 0.5 up", 20.0, {102.5, 100, 29.5}, true},
      {"a fixed post 5 away within 8 s", 7.9, {105, 100, 30}, true},
      {"a fixed post 5 away after 8 s", 8.0, {105, 100, 30}, false},
      {"a post 7 nearer the bot", 1.0, {107, 100, 30}, false},
      {"3 across but 1.5 down, late", 20.0, {102, 100, 31.5}, false},
  };
  for (const Case& c : cases) {
    // A memory per case keeps one case's anchor from deciding the next.
    ModePolicyMemory memory;
    EXPECT_EQ(decided(memory, tutorial_at(0.0, start)), start) << c.what;
    EXPECT_EQ(decided(memory, tutorial_at(c.later, c.moved)), c.held ? start : c.moved) << c.what;
  }
}

TEST(ModePolicyMemory, AMovedPostRestartsItsClock) {
  ModePolicyMemory memory;
  decided(memory, tutorial_at(0.0, {100, 100, 30}));
  // At 9 s the first post is past its 8 s, so the move of 5 is accepted and becomes the new
  // anchor.
  EXPECT_EQ(decided(memory, tutorial_at(9.0, {105, 100, 30})), (Vector3{105, 100, 30}));
  // Held again: the anchor began at 9 s.
  EXPECT_EQ(decided(memory, tutorial_at(12.0, {110, 100, 30})), (Vector3{105, 100, 30}));
}

TEST(ModePolicyMemory, ChangedSituationsReleaseEveryHold) {
  // A move of 4 is too small and too early to release a post by itself, as the last check of this
  // test shows.
  const Vector3 start{100, 100, 30}, moved{104, 100, 30};
  struct Case {
    const char* what;
    PerceptionFrame later;
  };
  auto new_epoch = tutorial_at(1.0, moved);
  new_epoch.mode_epoch = 2;
  auto new_life = tutorial_at(1.0, moved);
  new_life.players[0].life_id = 2;
  auto new_phase = tutorial_at(1.0, moved);
  new_phase.mode_phase = "Build";
  const Case cases[] = {
      {"a new objective", tutorial_at(1.0, moved, 1, {{"ctf_intel", 1, {9, 9, 9}, -1, 1}})},
      {"an older frame", tutorial_at(4.0, moved)},
      {"a new mode epoch", new_epoch},
      {"a new life", new_life},
      {"a new phase", new_phase},
  };
  for (const Case& c : cases) {
    ModePolicyMemory memory;
    decided(memory, tutorial_at(5.0, start));
    EXPECT_EQ(decided(memory, c.later), moved) << c.what;
  }
  // A carrier moving its objective changes nothing the memory compares.
  ModePolicyMemory memory;
  // The intel jumps from x 9 to 60 while its carrier and state stay the same, so the post is kept.
  // Comparing positions of carried objectives would release it on nearly every step of the
  // carrier.
  decided(memory, tutorial_at(5.0, start, 1, {{"ctf_intel", 1, {9, 9, 9}, 7, 2}}));
  EXPECT_EQ(decided(memory, tutorial_at(6.0, moved, 1, {{"ctf_intel", 1, {60, 9, 9}, 7, 2}})), start);
}

TEST(ModePolicyMemory, EscortsFollowTheirCarrier) {
  // Only the carrier and its intel move between frames; the escort stays put, so a shift in its
  // post can only come from following.
  const auto escort_frame = [](double now, double carrier_x) {
    return make_frame("ctf", now,
                      {{.id = 1, .team = 0, .position = {100, 100, 30}},
                       {.id = 2, .team = 0, .position = {carrier_x, 120, 30}, .carried = 50}},
                      {{"ctf_intel", 1, {carrier_x, 120, 30}, 2, 2}});
  };
  ModePolicyMemory memory;
  const auto first = memory.decide(escort_frame(0.0, 100), player(escort_frame(0.0, 100), 1));
  ASSERT_EQ(first->role, roles::CTF_ESCORT);
  const auto second = escort_frame(1.0, 104);
  // The carrier moved by 4 and the post moves by the same 4 within a second, a change that would
  // be held for a fixed post.
  EXPECT_NEAR(decided(memory, second).x, first->position.x + 4.0, 1e-9);
}

TEST(ModePolicyMemory, AnchorHoldRulesOfVipRoles) {
  const auto decision = [](std::string_view role, Vector3 p) {
    return make_mode_decision(p, std::string(role), ModeBotPosture::ASSAULT, 0.95, true, 3.0, 160.0);
  };
  const Vector3 far{400, 400, 30};
  // Built by hand so that the anchor's age can be set exactly: it starts at 10 s, which makes 13.9
  // and 14.0 fall on either side of a 4 s hold. The hold applies even though the proposed point is
  // hundreds of units away.
  _ModeCommitment retreat{.signature = {},
                          .decision = decision(roles::VIP_RETREAT, {100, 100, 30}),
                          .role_since = 0,
                          .anchor_since = 10.0,
                          .last_seen = 10.0};
  EXPECT_TRUE(_anchor_hold(retreat, decision(roles::VIP_RETREAT, far), {90, 90, 30}, 13.9));
  EXPECT_FALSE(_anchor_hold(retreat, decision(roles::VIP_RETREAT, far), {90, 90, 30}, 14.0));

  // A strike role holds a jittered point until the bot reaches it.
  _ModeCommitment strike = retreat;
  // The copy keeps the anchor time of 10 s, so both checks below run with an anchor only 1 s old.
  strike.decision = decision(roles::VIP_LONE_HUNT, {100, 100, 30});
  EXPECT_TRUE(_anchor_hold(strike, decision(roles::VIP_LONE_HUNT, {102, 100, 30}), {80, 100, 30}, 11.0));
  // The bot is 3.4 from the anchor and counts as having arrived, so the new point is taken; at 20
  // away it was still held.
  EXPECT_FALSE(_anchor_hold(strike, decision(roles::VIP_LONE_HUNT, {102, 100, 30}), {103.4, 100, 30}, 11.0));
  EXPECT_TRUE(_tracks_live_position("zombie_last_survivor_escape"));
  EXPECT_TRUE(_tracks_live_position(roles::TDM_SQUAD_SUPPORT));
  EXPECT_FALSE(_tracks_live_position(roles::CTF_DEFEND));
}

TEST(ModePolicyMemory, UncommittedDecisionsPassUnheldAndClearTheEntry) {
  ModePolicyMemory memory;
  decided(memory, tutorial_at(0.0, {100, 100, 30}));
  // The entry is looked up by bot id and life id, and must exist here or the final check would
  // prove nothing.
  ASSERT_TRUE(memory.holds(1, 1));
  // A lone team anchor leads to a general assault role, which is not a committed objective.
  const auto patrol = make_frame("tdm", 1.0, {{.id = 1, .team = 0, .position = {100, 100, 30}}},
                                 {{"team_anchor", 1, {300, 300, 30}}});
  const auto d = memory.decide(patrol, player(patrol, 1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, roles::TEAM_ASSAULT_ENEMY_SIDE);
  EXPECT_FALSE(mode_objective_committed(d));
  EXPECT_FALSE(memory.holds(1, 1));
}

TEST(ModePolicyMemory, TheLeastRecentlySeenBotMakesRoomAndForgetAndResetDrop) {
  ModePolicyMemory memory;
  // Fills the memory to its limit of 64, each bot seen one second after the previous one, so bot 1
  // starts as the oldest entry.
  for (std::int64_t id = 1; id <= 64; ++id)
    decided(memory, tutorial_at(static_cast<double>(id), {50, 50, 30}, id), id);
  decided(memory, tutorial_at(100.0, {50, 50, 30}, 1), 1);  // bot 1 seen again; bot 2 is now the oldest
  // The 65th bot exceeds the limit and pushes out bot 2. Eviction by insertion order would have
  // dropped bot 1 instead.
  decided(memory, tutorial_at(101.0, {50, 50, 30}, 65), 65);
  EXPECT_EQ(memory.size(), 64u);
  EXPECT_TRUE(memory.holds(1, 1));
  EXPECT_FALSE(memory.holds(2, 1));
  EXPECT_TRUE(memory.holds(65, 1));

  // The life must match as well: forgetting life 2 leaves the entry for life 1 alone.
  memory.forget(65, 2);
  EXPECT_TRUE(memory.holds(65, 1));
  memory.forget(65, 1);
  EXPECT_FALSE(memory.holds(65, 1));
  memory.reset();
  EXPECT_EQ(memory.size(), 0u);
  // Reset also returns the epoch to its pair of -1, so nothing of the previous round is left to
  // compare with.
  EXPECT_EQ(memory.epoch, (std::pair<std::int64_t, std::int64_t>{-1, -1}));
}

TEST(ModeObjectiveCommitted, PrefixesPriorityAndMining) {
  const auto d = [](const char* role, double priority, const char* directive = "") {
    auto decision = make_mode_decision({}, role, ModeBotPosture::BALANCED, priority, true, 3.0, 160.0);
    decision.directive = directive;
    return std::optional{decision};
  };
  // The tutorial, CTF and arena roles commit by prefix whatever their priority, as arena_regroup
  // does at 0.1. Other roles need a high priority, with 0.9 enough and the team and tdm roles here
  // at 0.78 or less falling short, or the "mine" directive.
  const std::pair<std::optional<ModeBotDecision>, bool> cases[] = {
      {std::nullopt, false},
      {d("team_assault_enemy_side", 0.7), false},
      {d("tdm_regroup_wounded", 0.78), false},
      {d("tdm_overwatch_lane", 0.52), false},
      {d("tut_passive", 1.0), true},
      {d("classic_ctf_defend", 0.74), true},
      {d("arena_regroup", 0.1), true},
      {d("anything", 0.9), true},
      {d("anything", 0.1, "mine"), true},
  };
  for (const auto& [decision, committed] : cases) {
    EXPECT_EQ(mode_objective_committed(decision), committed) << (decision ? decision->role : "none");
  }
}

TEST(ModeCombatGate, GuardsAnswerNearThemselvesOrTheirPostAndPassiveBotsOnlyDefend) {
  const auto decision = [](ModeBotPosture posture, double radius) {
    return std::optional{make_mode_decision({100, 100, 30}, "r", posture, 0.5, true, 3.0, radius)};
  };
  // The bot stands 30 from its post, so distance to the bot and distance to the post can be told
  // apart. Its last hit came from player 9 at 50 s.
  PlayerSnapshot bot;
  bot.position = {100, 70, 30};  // 30 from the post
  bot.last_damage_source_id = 9;
  bot.last_damage_at = 50.0;
  const auto enemy = [](std::int64_t id, Vector3 p) {
    PlayerSnapshot e;
    e.player_id = id;
    e.position = p;
    return e;
  };
  struct Case {
    const char* what;
    std::optional<ModeBotDecision> decision;
    PlayerSnapshot target;
    double now;
    bool allowed;
  };
  // Guards may engage close to themselves or within the radius of their post: at 20 from the bot
  // the post distance decides, 30 passing and 40 failing against 34, while at 14 the post no
  // longer matters. Assault measures the radius from the bot, so 33 passes and 35 fails. Passive
  // bots answer only point-blank targets or whoever hit them within 2 s, even from 200 away; 4.5
  // is point blank, 6 is not.
  const Case cases[] = {
      {"no decision", std::nullopt, enemy(1, {500, 500, 0}), 60.0, true},
      {"point blank", decision(ModeBotPosture::SURVIVE, 0.0), enemy(1, {104.5, 70, 30}), 60.0, true},
      {"20 from bot, 30 from post", decision(ModeBotPosture::DEFEND, 34.0), enemy(1, {118.856, 76.667, 30}),
       60.0, true},
      {"20 from bot, 40 from post", decision(ModeBotPosture::DEFEND, 34.0), enemy(1, {119.365, 65, 30}), 60.0,
       false},
      {"14 from a guard", decision(ModeBotPosture::ESCORT, 34.0), enemy(1, {100, 56, 30}), 60.0, true},
      {"assault within radius", decision(ModeBotPosture::ASSAULT, 34.0), enemy(1, {100, 37, 30}), 60.0, true},
      {"assault beyond radius", decision(ModeBotPosture::ASSAULT, 34.0), enemy(1, {100, 35, 30}), 60.0,
       false},
      {"passive, hit 2 s ago", decision(ModeBotPosture::SURVIVE, 0.0), enemy(9, {300, 70, 30}), 52.0, true},
      {"passive, hit 2.1 s ago", decision(ModeBotPosture::SURVIVE, 0.0), enemy(9, {300, 70, 30}), 52.1,
       false},
      {"passive, someone else", decision(ModeBotPosture::SURVIVE, 0.0), enemy(8, {106, 70, 30}), 50.5, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_decision_allows_combat(c.decision, bot, c.target, c.now), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace tf::bots
