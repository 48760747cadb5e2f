/*
 * Feeds hand-built perception frames to the CTF policy and checks the role, position and posture
 * it gives one bot, under the mode names "ctf" and "cctf". Decisions come from a temporary
 * CTFBotPolicy, so nothing carries over between expectations and each outcome depends on its frame
 * alone. Intel rows end with a carrier id, -1 for nobody, and a state, which the cases here use as
 * 0 at home, 1 dropped and 2 carried. Roles compete, so many frames are arranged to rule out the
 * roles that would otherwise win; moving a player or an objective can change which rule a test
 * exercises.
 */
#include <gtest/gtest.h>

#include "bots/strategy/ctf_policy.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_roles.h"
#include "strategy_fixtures.h"

namespace tf::bots {
namespace {

using test::make_frame;
using test::ObjectiveRow;
using test::player;
using test::PlayerRow;

// Both bases share y and z, so distances along the line between them can be read off x alone.
const Vector3 OWN_BASE{50, 256, 30};
const Vector3 ENEMY_BASE{460, 256, 30};

// Folds an empty decision into "none", so a test can expect no role without first checking the
// optional.
std::string role_of(const PerceptionFrame& frame, std::int64_t id) {
  const auto d = CTFBotPolicy{}.decide(frame, player(frame, id));
  return d ? d->role : "none";
}

TEST(CtfPolicy, CarriersRunHomeFirst) {
  // Bot 1 holds the enemy intel while enemy 20 holds ours, so capturing and intercepting are both
  // open and the capture has to win.
  const std::vector<PlayerRow> players = {{.id = 1, .team = 0, .position = {300, 256, 30}, .carried = 77}};
  const std::vector<ObjectiveRow> with_base = {{"ctf_intel", 0, {40, 40, 30}, 20, 2},
                                               {"ctf_base", 0, OWN_BASE},
                                               {"ctf_intel", 1, {300, 256, 30}, 1, 2}};
  const auto ctf = make_frame("ctf", 10.0, players, with_base);
  const auto d = CTFBotPolicy{}.decide(ctf, player(ctf, 1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->role, "ctf_capture");
  EXPECT_EQ(d->position, OWN_BASE);
  EXPECT_EQ(d->posture, ModeBotPosture::EVASIVE);
  // The same frame under "cctf" gives the same choice with the classic_ prefix on the role.
  EXPECT_EQ(role_of(make_frame("cctf", 10.0, players, with_base), 1), "classic_ctf_capture");
  // Without its own base the carrier falls through (here to the intercept).
  EXPECT_EQ(role_of(make_frame("ctf", 10.0, players, {with_base[0], with_base[2]}), 1),
            "ctf_intercept_carrier");
}

TEST(CtfPolicy, AnEnemyCarrierDrawsEveryEmptyHandedBotOutsideClassic) {
  // The three teammates stand 10, 150 and 350 from their base, so neither closeness to home nor
  // distance from the carrier may exempt one from the chase.
  const std::vector<PlayerRow> players = {{.id = 1, .team = 0, .position = {60, 256, 30}},
                                          {.id = 2, .team = 0, .position = {200, 256, 30}},
                                          {.id = 3, .team = 0, .position = {400, 256, 30}},
                                          {.id = 20, .team = 1, .position = {100, 100, 30}, .carried = 5}};
  const std::vector<ObjectiveRow> objectives = {
      {"ctf_base", 0, OWN_BASE}, {"ctf_intel", 0, {100, 100, 30}, 20, 2}, {"ctf_intel", 1, ENEMY_BASE}};
  const auto ctf = make_frame("ctf", 10.0, players, objectives);
  const auto cctf = make_frame("cctf", 10.0, players, objectives);
  for (std::int64_t id : {1, 2, 3}) {
    EXPECT_EQ(role_of(ctf, id), "ctf_intercept_carrier") << id;
    EXPECT_NE(role_of(cctf, id), "ctf_intercept_carrier") << id;
    EXPECT_TRUE(role_of(cctf, id).starts_with("classic_ctf_")) << id;
  }
  // The intercept heads for the spot where the stolen intel and its carrier both stand, with no
  // formation offset.
  EXPECT_EQ(CTFBotPolicy{}.decide(ctf, player(ctf, 2))->position, (Vector3{100, 100, 30}));
}

TEST(CtfPolicy, TeammatesEscortOurCarrierButNotTheCarrierItself) {
  const auto frame = make_frame("ctf", 10.0,
                                {{.id = 1, .team = 0, .position = {300, 200, 30}},
                                 {.id = 2, .team = 0, .position = {320, 256, 30}, .carried = 9}},
                                {{"ctf_base", 0, OWN_BASE}, {"ctf_intel", 1, {320, 256, 30}, 2, 2}});
  const auto escort = CTFBotPolicy{}.decide(frame, player(frame, 1));
  ASSERT_TRUE(escort);
  EXPECT_EQ(escort->role, "ctf_escort");
  // The escort takes a formation point around the carrier instead of the carrier's own position;
  // the second argument equals the escort's id.
  EXPECT_EQ(escort->position, _formation_point({320, 256, 30}, 1, 4.5));
  EXPECT_EQ(role_of(frame, 2), "ctf_capture");
}

TEST(CtfPolicy, TheTwoNearestRecoverADroppedIntel) {
  // All far from the base, so nobody defends; the enemy intel is carried by an
  // enemy so nobody attacks.
  const Vector3 drop{200, 256, 30};
  // Bots 4, 5 and 6 are the closest to the drop, at 2, 1 and 1, but are unspawned, dead and
  // hostile. If one of them took up a place among the nearest two, bot 2 would lose its role.
  const auto frame = make_frame(
      "ctf", 10.0,
      {{.id = 3, .team = 0, .position = {200, 236, 30}},
       {.id = 1, .team = 0, .position = {210, 256, 30}},
       {.id = 2, .team = 0, .position = {200, 276, 30}},
       {.id = 4, .team = 0, .position = {202, 256, 30}, .spawned = false},
       {.id = 5, .team = 0, .position = {201, 256, 30}, .alive = false},
       {.id = 6, .team = 1, .position = {200, 257, 30}}},
      {{"ctf_base", 0, OWN_BASE}, {"ctf_intel", 0, drop, -1, 1}, {"ctf_intel", 1, {400, 256, 30}, 30, 2}});
  // Bot 1 is 10 away, while bots 2 and 3 tie at 20. The tie goes to the lower id even though bot 3
  // is listed first, so the order of players in the frame does not decide it.
  EXPECT_EQ(role_of(frame, 1), "ctf_recover_intel");
  EXPECT_EQ(role_of(frame, 2), "ctf_recover_intel");
  EXPECT_EQ(role_of(frame, 3), "none");
  EXPECT_EQ(CTFBotPolicy{}.decide(frame, player(frame, 1))->position, drop);
}

TEST(CtfPolicy, ClassicIgnoresDropsOutOfSightButAttacksAnIntelAtHome) {
  const Vector3 observer{50, 100, 30};  // 100 from its base: never a defender
  const Vector3 far_away{50, 261, 30};  // 161 from the observer
  // Only the states and positions of the two intels vary; the carrier stays -1 throughout.
  const auto frame = [&](int enemy_state, Vector3 enemy_at, int own_state, Vector3 own_at) {
    return make_frame("cctf", 10.0, {{.id = 1, .team = 0, .position = observer}},
                      {{"ctf_base", 0, {50, 200, 30}},
                       {"ctf_intel", 0, own_at, -1, own_state},
                       {"ctf_intel", 1, enemy_at, -1, enemy_state}});
  };
  // Both intels lie dropped 161 away, just out of sight, so neither recovering nor attacking is
  // offered.
  EXPECT_EQ(role_of(frame(1, far_away, 1, far_away), 1), "none");
  // At y 259 the drops are 159 from the observer and count as seen. With both in reach, recovering
  // our own comes before attacking theirs.
  EXPECT_EQ(role_of(frame(1, {50, 259, 30}, 1, {50, 259, 30}), 1), "classic_ctf_recover_intel");
  EXPECT_EQ(role_of(frame(1, {50, 259, 30}, 0, far_away), 1), "classic_ctf_attack_intel");
  // An intel at home needs no sighting: this one is about 600 away and is still attacked.
  EXPECT_EQ(role_of(frame(0, {500, 500, 30}, 0, far_away), 1), "classic_ctf_attack_intel");
}

TEST(CtfPolicy, DefendersByTheSizeOfTheSquad) {
  struct Case {
    const char* what;
    std::vector<double> distances;
    int defenders;
  };
  // Distances are measured along x from the base. With 10, 20 and 30 one bot defends, but moving
  // the second in to 15 makes it near enough to the first to join. At 91 or beyond nobody is
  // drafted, whatever the squad size calls for.
  const Case cases[] = {
      {"squad of 2", {10, 20}, 0},
      {"squad of 3", {10, 20, 30}, 1},
      {"squad of 3, two about equally near", {10, 15, 30}, 2},
      {"squad of 6", {10, 20, 30, 40, 50, 60}, 1},
      {"squad of 7", {10, 20, 30, 40, 50, 60, 70}, 2},
      {"squad of 3, all far", {91, 100, 110}, 0},
  };
  for (const Case& c : cases) {
    std::vector<PlayerRow> players;
    for (std::size_t i = 0; i < c.distances.size(); ++i) {
      players.push_back({.id = static_cast<std::int64_t>(i + 1),
                         .team = 0,
                         .position = {OWN_BASE.x + c.distances[i], OWN_BASE.y, OWN_BASE.z}});
    }
    // A dead teammate on the base itself must not count. Included, it would turn the squad of 2
    // into 3 and the squad of 6 into 7, and both expected numbers would change.
    players.push_back({.id = 40, .team = 0, .position = OWN_BASE, .alive = false});
    // With no intel in the frame, recovering, intercepting and attacking cannot draw bots away
    // from the base.
    const auto frame = make_frame("ctf", 10.0, players, {{"ctf_base", 0, OWN_BASE}});
    int defenders = 0;
    for (const PlayerRow& p : players) {
      if (p.alive) defenders += role_of(frame, p.id) == "ctf_defend";
    }
    EXPECT_EQ(defenders, c.defenders) << c.what;
  }
}

TEST(CtfPolicy, GuardPostsMoveEverySixteenSecondsWithAPicketEveryThirdBeat) {
  // Calls the guard helper directly for bot 0, so the expected formation keys show the effect of
  // time with no id mixed in.
  const auto at = [](double now, std::int64_t carrier) {
    const auto f =
        make_frame("ctf", now, {{.id = 0, .team = 0}}, {{"ctf_intel", 1, {250, 256, 30}, carrier, 0}});
    return _guard_point(f, f.players[0], OWN_BASE, &f.objectives[0]);
  };
  EXPECT_EQ(at(0.0, -1), _formation_point(OWN_BASE, 0, 7.0));
  EXPECT_EQ(at(15.9, -1), at(0.0, -1));
  // Each 16 second beat adds 5 to the key and 4 to the radius: 0 and 7, then 5 and 11, then 10 and
  // 15.
  EXPECT_EQ(at(16.0, -1), _formation_point(OWN_BASE, 5, 11.0));
  // The third beat sends the guard 26 out from the base towards the enemy intel. Once somebody
  // carries that intel, as in the next check, the ordinary formation point is used.
  EXPECT_EQ(at(32.0, -1), (Vector3{76, 256, 30}));
  EXPECT_EQ(at(32.0, 8), _formation_point(OWN_BASE, 10, 15.0));
}

TEST(CtfPolicy, AttackersHalfwayRallyForAFollower) {
  struct Case {
    const char* what;
    Vector3 intel;
    Vector3 me;
    std::vector<Vector3> allies;
    double hit_at;
    bool rally;
  };
  // The base is at x 50, so an intel at 250 puts halfway at 150. A rally needs a long enough
  // route, a follower more than 18 but less than 71 behind, nobody further ahead and no recent
  // hit. The ally at {160, 290} counts as ahead because it is about 96 from the intel against the
  // bot's 100.
  const Case cases[] = {
      {"150 apart", {200, 256, 30}, {125, 256, 30}, {{95, 256, 30}}, 0.0, false},
      {"200 apart, ally 40 behind", {250, 256, 30}, {150, 256, 30}, {{110, 256, 30}}, 0.0, true},
      {"ally within 18", {250, 256, 30}, {150, 256, 30}, {{133, 256, 30}}, 0.0, false},
      {"ally just outside 18", {250, 256, 30}, {150, 256, 30}, {{131.9, 256, 30}}, 0.0, true},
      {"ally 71 behind", {250, 256, 30}, {150, 256, 30}, {{79, 256, 30}}, 0.0, false},
      {"another ally ahead", {250, 256, 30}, {150, 256, 30}, {{110, 256, 30}, {160, 290, 30}}, 0.0, false},
      {"hurt 4 s ago", {250, 256, 30}, {150, 256, 30}, {{110, 256, 30}}, 6.0, false},
      {"not yet halfway", {250, 256, 30}, {120, 256, 30}, {{80, 256, 30}}, 0.0, false},
  };
  for (const Case& c : cases) {
    // The frame is at 10 s, so the default hit_at of 0 is old enough not to matter, while 6 means
    // a hit 4 s ago.
    std::vector<PlayerRow> players = {{.id = 1, .team = 0, .position = c.me, .hit_at = c.hit_at}};
    for (std::size_t i = 0; i < c.allies.size(); ++i) {
      players.push_back({.id = static_cast<std::int64_t>(10 + i), .team = 0, .position = c.allies[i]});
    }
    const auto frame =
        make_frame("ctf", 10.0, players, {{"ctf_base", 0, OWN_BASE}, {"ctf_intel", 1, c.intel}});
    const auto d = CTFBotPolicy{}.decide(frame, player(frame, 1));
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->role, c.rally ? "ctf_rally" : "ctf_attack_intel") << c.what;
    // Rallying means waiting in place, facing the intel without sprinting, until the follower
    // closes up.
    if (c.rally) {
      EXPECT_EQ(d->position, c.me);
      EXPECT_EQ(d->watch_position, c.intel);
      EXPECT_FALSE(d->sprint);
    } else {
      EXPECT_EQ(d->position, c.intel) << c.what;
    }
  }
}

}  // namespace
}  // namespace tf::bots
