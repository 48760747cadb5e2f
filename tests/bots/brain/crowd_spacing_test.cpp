/*
 * Checks two ways bots of a team keep from blocking each other: a detour that sends a stuck group
 * back and aside, and a steering change that bends a heading away from close mates. The detour
 * tests work over time: run_crowd replays rounds of decisions, each own bot keeps its
 * CrowdDetourState between calls, and callbacks record which edges and routes the detour threw
 * away. The spacing tests hold no state: spaced builds one frame with the observer in it and
 * returns the adjusted movement, which is compared with a direction worked out by hand.
 */
#include "bots/brain/crowd_spacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tf::bots {
namespace {

constexpr int OURS = 1;
constexpr int THEIRS = 2;
// The sideways part of a unit vector whose forward part is 0.35: sqrt(1 - 0.1225), about 0.937.
const double LATERAL_035 = std::sqrt(1.0 - 0.35 * 0.35);

PlayerSnapshot crowd_member(std::int64_t id, double x, double y, double z = 50.0, int team = OURS,
                            bool is_bot = true) {
  PlayerSnapshot player;
  player.player_id = id;
  player.generation = 1;
  player.team = team;
  player.is_bot = is_bot;
  player.alive = true;
  player.spawned = true;
  player.position = {x, y, z};
  // Life ids start at 100 so that they differ from player ids; an intent carrying the player id as
  // its life would fail the check against 100 + id.
  player.life_id = 100 + id;
  return player;
}

PerceptionFrame crowd_frame(const std::vector<PlayerSnapshot>& players, std::int64_t observer,
                            double now = 0.0) {
  PerceptionFrame frame;
  frame.frame_id = 77;
  frame.map_epoch = 3;
  frame.mode_epoch = 4;
  frame.topology_version = 5;
  frame.observer_id = observer;
  frame.observer_generation = 1;
  frame.created_at = now;
  frame.players = players;
  return frame;
}

// Returns a reference into the given vector, which must outlive it. An unknown id throws, so a
// mistyped id ends the test instead of comparing against a wrong body.
const PlayerSnapshot& member(const std::vector<PlayerSnapshot>& players, std::int64_t id) {
  for (const PlayerSnapshot& p : players)
    if (p.player_id == id) return p;
  throw std::logic_error("no such member");
}

// One bot's side of a run: its crowd fields and what its navigation was told.
struct CrowdRecord {
  CrowdDetourState state;
  std::vector<double> excluded;  // lifetimes
  int routes_cleared = 0;
  std::vector<BotIntent> intents;
  std::vector<double> detoured_at;
};

// Every bot of the table decides at 4 Hz for `seconds`, each frame moving
// the bots by `step` along x; the goal lies on the x axis ahead of them.
std::map<std::int64_t, CrowdRecord> run_crowd(std::vector<PlayerSnapshot> players, double goal_x,
                                              double seconds, double step = 0.0) {
  std::map<std::int64_t, CrowdRecord> records;
  // Quarter seconds add up exactly in binary, so a round falls on 3.0 itself and the tests can
  // compare times for equality. The end is included: 3.5 seconds give 15 rounds.
  for (double now = 0.0; now <= seconds; now += 0.25) {
    for (const PlayerSnapshot& self : players) {
      if (!self.is_bot || self.team != OURS) continue;
      CrowdRecord& record = records[self.player_id];
      const PerceptionFrame frame = crowd_frame(players, self.player_id, now);
      CrowdDetourEffects effects;
      effects.weapon_tool = 3;
      // The callback keeps a reference into the map, which stays valid when later bots add their
      // entries.
      effects.invalidate_current_edge = [&record](double lifetime) { record.excluded.push_back(lifetime); };
      effects.clear_route = [&record] { ++record.routes_cleared; };
      // The goal takes the bot's own y and z, so its direction is exactly +x and the distance is a
      // plain difference of x.
      const CrowdGoal goal{{goal_x, self.position.y, self.position.z}, "attack"};
      const double distance = std::abs(goal_x - self.position.x);
      if (auto intent = _crowd_detour_intent(frame, self, record.state, goal, distance, now, effects)) {
        record.intents.push_back(*intent);
        record.detoured_at.push_back(now);
      }
    }
    // The bots move after the whole round, so all of them decide on the same positions.
    for (PlayerSnapshot& p : players) p.position.x += step;
  }
  return records;
}

std::set<std::int64_t> detoured(const std::map<std::int64_t, CrowdRecord>& records) {
  std::set<std::int64_t> ids;
  for (const auto& [id, record] : records)
    if (!record.intents.empty()) ids.insert(id);
  return ids;
}

// Four bots of one team at a choke, the goal 50 blocks on.
std::vector<PlayerSnapshot> choke_of_four() {
  // The ids run 11, 3, 8, 5 along x, so ranking by id and ranking by place give different answers.
  // The ends of the line are 3 blocks apart.
  return {crowd_member(11, 100, 100), crowd_member(3, 101, 100), crowd_member(8, 102, 100),
          crowd_member(5, 103, 100)};
}

TEST(CrowdDetour, StuckCohortOfFourSendsAllButTheLowestIdAround) {
  const std::vector<PlayerSnapshot> players = choke_of_four();
  // The goal is 53 to 50 blocks from the bots. The run goes on for two rounds past 3.0, which
  // shows that a bot already on its detour is not given a second one.
  const auto records = run_crowd(players, 153.0, 3.5);
  EXPECT_EQ(detoured(records), (std::set<std::int64_t>{5, 8, 11}));
  EXPECT_TRUE(records.at(3).excluded.empty());
  EXPECT_EQ(records.at(3).routes_cleared, 0);

  // Roster 3, 5, 8, 11: centred ranks -1.5, -0.5, 0.5, 1.5; the goal lies
  // along +x, so the left side is +y. Each point is 12 back and 8 + 2|rank| aside.
  struct Expected {
    std::int64_t id;
    double x;
    double y;
  };
  // Bot 5 has rank -0.5: 8 + 1 = 9 to the right, so y = 91, and 12 back from 103 is x = 91. Bot 11
  // has rank 1.5: 8 + 3 = 11 to the left, so y = 111 and x = 88.
  for (const Expected& e : {Expected{5, 103 - 12.0, 100 - 9.0}, Expected{8, 102 - 12.0, 100 + 9.0},
                            Expected{11, 100 - 12.0, 100 + 11.0}}) {
    SCOPED_TRACE(e.id);
    const CrowdRecord& record = records.at(e.id);
    ASSERT_EQ(record.intents.size(), 1U);
    EXPECT_EQ(record.detoured_at, std::vector<double>{3.0});  // not a decision before 3 s of standing
    EXPECT_EQ(record.excluded, std::vector<double>{20.0});
    EXPECT_EQ(record.routes_cleared, 1);
    const BotIntent& intent = record.intents.front();
    const Vector3 point{e.x, e.y, 50.0};
    EXPECT_EQ(record.state.crowd_detour_goal, point);
    // 3.0, when the detour began, plus 20 s, the same span for which the edge is excluded.
    EXPECT_DOUBLE_EQ(record.state.crowd_detour_until, 23.0);
    EXPECT_EQ(intent.debug_role, "attack:crowd_detour");
    EXPECT_EQ(intent.movement, MovementIntent{});
    EXPECT_FALSE(intent.look.has_value());
    EXPECT_EQ(intent.tool_id, 3);
    EXPECT_EQ(intent.priority, BotIntentPriority::TRAVERSAL);
    EXPECT_EQ(intent.debug_goal, (Vector3{153.0, 100.0, 50.0}));
    EXPECT_EQ(intent.debug_path, (std::vector<Vector3>{member(players, e.id).position, point}));
    EXPECT_EQ(intent.bot_id, e.id);
    EXPECT_EQ(intent.frame_id, 77);
    EXPECT_EQ(intent.topology_version, 5);
    EXPECT_EQ(intent.life_id, 100 + e.id);
  }
}

TEST(CrowdDetour, SmallOrNearOrMovingCrowdsNeverDetour) {
  const auto three = [] {
    auto p = choke_of_four();
    p.pop_back();
    return p;
  };
  // Puts another body in the place of bot 5, so each of these cases spoils the group in one
  // respect.
  const auto with_fourth = [&](PlayerSnapshot fourth) {
    auto p = three();
    p.push_back(fourth);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<PlayerSnapshot> players;
    double goal_x;
    double step;
  };
  const std::vector<Case> cases = {
      {"three stuck bots", three(), 153.0, 0.0},
      {"four stuck bots 30 from the goal", choke_of_four(), 133.0, 0.0},
      {"four stuck bots just under 40 from the goal", choke_of_four(), 139.9, 0.0},
      {"a human is the fourth", with_fourth(crowd_member(5, 103, 100, 50, OURS, false)), 153.0, 0.0},
      {"the fourth is an enemy bot", with_fourth(crowd_member(5, 103, 100, 50, THEIRS)), 153.0, 0.0},
      {"the fourth stands 2.5 higher", with_fourth(crowd_member(5, 103, 100, 47.5)), 153.0, 0.0},
      {"the fourth is 7.5 away", with_fourth(crowd_member(5, 100, 107.5)), 153.0, 0.0},
      {"four bots gaining a block a second", choke_of_four(), 170.0, 0.25},
  };
  for (const Case& c : cases) {
    // Eight seconds is well past the 3 s after which the full group detours. In the moving case
    // the front bot ends at 103 + 8 = 111, still 59 from the goal at 170, so its progress and not
    // nearness keeps it on course.
    const auto records = run_crowd(c.players, c.goal_x, 8.0, c.step);
    EXPECT_TRUE(detoured(records).empty()) << c.name;
    for (const auto& [id, record] : records) EXPECT_TRUE(record.excluded.empty()) << c.name << " " << id;
  }
}

TEST(CrowdDetour, DetourEndsOnArrivalOrExpiryAndTheClockStartsAgain) {
  const std::vector<PlayerSnapshot> players = choke_of_four();
  const PlayerSnapshot& self = member(players, 8);
  const CrowdGoal goal{{153.0, 100.0, 50.0}, "attack"};
  struct Case {
    const char* name;
    Vector3 body;
    double now;
    bool ends;
  };
  for (const Case& c : {Case{"walking it", {95.0, 104.0, 50.0}, 10.0, false},
                        Case{"within 1.25 of the point", {90.0, 109.9, 50.0}, 10.0, true},
                        Case{"20 s have passed", {95.0, 104.0, 50.0}, 23.0, true}}) {
    CrowdDetourState state;
    // The state bot 8 would hold after a detour begun at 3.0: 102 - 12 = 90 and 100 + 9 = 109,
    // valid until 23.0.
    state.crowd_detour_goal = Vector3{90.0, 109.0, 50.0};
    state.crowd_detour_until = 23.0;
    state.crowd_anchor = Vector3{102.0, 100.0, 50.0};
    state.crowd_progress_at = 3.0;
    PlayerSnapshot moved = self;
    moved.position = c.body;
    // The frame must show the moved body too, since the call gets both the frame and the snapshot.
    std::vector<PlayerSnapshot> now_players = players;
    for (PlayerSnapshot& p : now_players)
      if (p.player_id == 8) p = moved;
    int excluded = 0;
    CrowdDetourEffects effects;
    effects.invalidate_current_edge = [&](double) { ++excluded; };
    const auto intent =
        _crowd_detour_intent(crowd_frame(now_players, 8, c.now), moved, state, goal, 55.0, c.now, effects);
    EXPECT_FALSE(intent.has_value()) << c.name;
    EXPECT_EQ(excluded, 0) << c.name;
    EXPECT_EQ(state.crowd_detour_goal.has_value(), !c.ends) << c.name;
    if (c.ends) {
      // Ending pulls the deadline back to now, so an arrival at 10.0 does not leave 23.0 standing.
      EXPECT_DOUBLE_EQ(state.crowd_detour_until, c.now) << c.name;
      // Out of the cohort's reach, the progress test starts over.
      EXPECT_FALSE(state.crowd_anchor.has_value()) << c.name;
      EXPECT_DOUBLE_EQ(state.crowd_progress_at, c.now) << c.name;
    }
  }
}

struct SpacingCase {
  const char* name;
  std::vector<PlayerSnapshot> others;  // the observer is bot 7 at (100, 100, 50)
  Vector3 desired;
  MovementAffordance affordance;
  BotActionKind action;
  Vector3 expected;
};

MovementIntent spaced(const std::vector<PlayerSnapshot>& others, std::int64_t observer, Vector3 observer_at,
                      Vector3 desired, MovementAffordance affordance = MovementAffordance::WALK,
                      BotActionKind action = BotActionKind::NONE) {
  std::vector<PlayerSnapshot> players = others;
  // The observer joins the list it is spaced from, so the adjustment has to pass over its own
  // entry.
  players.push_back(crowd_member(observer, observer_at.x, observer_at.y, observer_at.z));
  MovementIntent movement;
  movement.direction = desired;
  movement.affordance = affordance;
  movement.sprint = true;
  BotAction act;
  act.kind = action;
  return _crowd_adjusted_movement(crowd_frame(players, observer), movement, act);
}

// The push grows as the mate gets nearer: at 1.5 blocks nothing happens, at 1.0 the heading turns
// 45 degrees, and at about 0.5 the turn is stopped with 0.35 still forward. The length of the
// wanted movement is kept, so a slow walk of 0.5 becomes 0.354 by -0.354, and its vertical part is
// dropped. Building, digging, deploying and jumping keep their direction.
TEST(CrowdSpacing, PushesAwayFromMatesButKeepsAShareOfTheHeading) {
  using MA = MovementAffordance;
  using AK = BotActionKind;
  const Vector3 ahead{1.0, 0.0, 0.0};
  const auto mate = [](double x, double y, double z = 50.0) { return crowd_member(9, x, y, z); };
  const std::vector<SpacingCase> cases = {
      {"a mate ahead, a little to +y: sideways to -y, 0.35 forward",
       {mate(100.5, 100.05)},
       ahead,
       MA::WALK,
       AK::NONE,
       {0.35, -LATERAL_035, 0.0}},
      {"a mate dead ahead: no side to push to", {mate(100.5, 100.0)}, ahead, MA::WALK, AK::NONE, ahead},
      {"a mate one block to +y, slow walk: bent half way",
       {mate(100.0, 101.0)},
       {0.5, 0.0, 0.3},
       MA::CROUCH,
       AK::NONE,
       {0.5 * std::sqrt(0.5), -0.5 * std::sqrt(0.5), 0.0}},
      {"swimming is spaced as well",
       {mate(100.0, 101.0)},
       ahead,
       MA::SWIM,
       AK::NONE,
       {std::sqrt(0.5), -std::sqrt(0.5), 0.0}},
      {"firing is spaced",
       {mate(100.0, 101.0)},
       ahead,
       MA::WALK,
       AK::FIRE,
       {std::sqrt(0.5), -std::sqrt(0.5), 0.0}},
      {"placing a line", {mate(100.0, 101.0)}, ahead, MA::WALK, AK::BUILD_LINE, ahead},
      {"placing a block", {mate(100.0, 101.0)}, ahead, MA::WALK, AK::BUILD, ahead},
      {"digging", {mate(100.0, 101.0)}, ahead, MA::WALK, AK::MINE, ahead},
      {"placing a prefab", {mate(100.0, 101.0)}, ahead, MA::WALK, AK::PLACE_PREFAB, ahead},
      {"deploying", {mate(100.0, 101.0)}, ahead, MA::WALK, AK::DEPLOY, ahead},
      {"jumping", {mate(100.0, 101.0)}, ahead, MA::JUMP, AK::NONE, ahead},
      {"a mate 1.5 away", {mate(100.0, 101.5)}, ahead, MA::WALK, AK::NONE, ahead},
      {"a mate 2.5 higher", {mate(100.0, 100.5, 47.5)}, ahead, MA::WALK, AK::NONE, ahead},
      {"a human mate", {crowd_member(9, 100.0, 100.5, 50.0, OURS, false)}, ahead, MA::WALK, AK::NONE, ahead},
      {"an enemy bot", {crowd_member(9, 100.0, 100.5, 50.0, THEIRS)}, ahead, MA::WALK, AK::NONE, ahead},
      {"a mate at no number", {mate(std::nan(""), 100.0)}, ahead, MA::WALK, AK::NONE, ahead},
      {"standing still", {mate(100.0, 100.5)}, {0.0, 0.0, 0.0}, MA::WALK, AK::NONE, {0.0, 0.0, 0.0}},
  };
  for (const SpacingCase& c : cases) {
    const MovementIntent out = spaced(c.others, 7, {100.0, 100.0, 50.0}, c.desired, c.affordance, c.action);
    EXPECT_NEAR(out.direction.x, c.expected.x, 1e-9) << c.name;
    EXPECT_NEAR(out.direction.y, c.expected.y, 1e-9) << c.name;
    EXPECT_NEAR(out.direction.z, c.expected.z, 1e-9) << c.name;
    EXPECT_TRUE(out.sprint) << c.name;
    EXPECT_EQ(out.affordance, c.affordance) << c.name;
  }
}

// Bodies on one spot give no direction to push in, so the ids decide. Both calls must agree on the
// order, or the pair would move aside together and stay on one spot.
TEST(CrowdSpacing, TwoBotsOnOneSpotGoToOppositeSides) {
  const Vector3 spot{100.0, 100.0, 50.0};
  const Vector3 ahead{0.0, 1.0, 0.0};
  // Heading +y, the left is -x: the lower id goes left, the higher right.
  const MovementIntent low = spaced({crowd_member(9, spot.x, spot.y)}, 4, spot, ahead);
  const MovementIntent high = spaced({crowd_member(4, spot.x, spot.y)}, 9, spot, ahead);
  EXPECT_NEAR(low.direction.x, -LATERAL_035, 1e-9);
  EXPECT_NEAR(high.direction.x, LATERAL_035, 1e-9);
  EXPECT_NEAR(low.direction.y, 0.35, 1e-9);
  EXPECT_NEAR(high.direction.y, 0.35, 1e-9);
  // Without an observer entry the movement is left alone.
  PerceptionFrame frame = crowd_frame({crowd_member(9, spot.x, spot.y)}, 4);
  MovementIntent movement;
  movement.direction = ahead;
  EXPECT_EQ(_crowd_adjusted_movement(frame, movement, BotAction{}), movement);
}

}  // namespace
}  // namespace tf::bots
