// Target choice, team orders and goal selection of the worker brain.

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "bots/brain/brain_choose_coordinator.h"
#include "bots/brain/simple_bot_brain.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::ReducedBrainWorld;
using test::STANDING_Z;

// Shared origin for most of these tests. Several expected coordinates are worked out from its x
// and y of 100.5, so moving it means recalculating them.
const Vector3 HERE{100.5, 100.5, STANDING_Z};

// Only x and y move and the height stays, so distances are purely horizontal: offset(10, 6) lies
// sqrt(136), about 11.7 blocks, from HERE.
Vector3 offset(double dx, double dy) { return {HERE.x + dx, HERE.y + dy, HERE.z}; }

// Works on a by-value copy, so the caller's player stays unturned. With the view along +x, a
// negative dx in the target table means behind the bot.
PlayerSnapshot facing_east(PlayerSnapshot player) {
  player.orientation = {1.0, 0.0, 0.0};
  return player;
}

// The default carrier of -1 matches no player id used here, so an objective built without one is
// carried by nobody.
ObjectiveSnapshot objective(std::string kind, int team, Vector3 position, std::int64_t carrier = -1) {
  ObjectiveSnapshot snapshot;
  snapshot.kind = std::move(kind);
  snapshot.team = team;
  snapshot.position = position;
  snapshot.carrier_id = carrier;
  return snapshot;
}

// Rows fill this struct by position, so adding or moving a field means editing the rows too. The
// -1 defaults stand for no attacker and no tracked enemy.
struct TargetCase {
  const char* name;
  std::vector<PlayerSnapshot> enemies;
  std::int64_t damage_source = -1;
  // Seconds before the frame time of 100. An age of 1.5 puts the hit at 98.5, while 99 puts it at
  // 1.0, far too old to matter.
  double damage_age = 99.0;
  std::int64_t contact = -1;
  std::string mode;
  std::vector<ObjectiveSnapshot> objectives;
  std::int64_t expected;  // -1: no target
};

// Rows come in near pairs that bracket a limit: a hit 1.5 s ago still reveals an enemy behind, one
// 2.5 s ago does not; 15 behind is noticed, 25 is not. Together they fix the ranking: an urgent
// enemy (a recent attacker, or one as near as 4) comes first, then a marked carrier, then the
// tracked contact, then the nearest, with the lower id breaking a tie. Between two urgent enemies
// the tracked one is kept, otherwise the nearer wins.
TEST(ChoosingTargets, FieldOfViewUrgencyMarksAndDistanceOnAFrameTable) {
  const auto enemy = [](std::int64_t id, double dx, double dy) { return brain_player(id, 3, offset(dx, dy)); };
  // This enemy is close, in front, the latest attacker and the tracked contact all at once, so its
  // row shows that spawn protection overrides every one of those reasons.
  PlayerSnapshot shielded = enemy(5, 5.0, 0.0);
  shielded.spawn_protected = true;
  const std::vector<TargetCase> cases = {
      {"25 behind", {enemy(2, -25.0, 0.0)}, -1, 99.0, -1, "", {}, -1},
      {"25 behind, hit 1.5 s ago", {enemy(2, -25.0, 0.0)}, 2, 1.5, -1, "", {}, 2},
      {"25 behind, hit 2.5 s ago", {enemy(2, -25.0, 0.0)}, 2, 2.5, -1, "", {}, -1},
      {"25 behind, tracked", {enemy(2, -25.0, 0.0)}, -1, 99.0, 2, "", {}, 2},
      {"15 behind", {enemy(2, -15.0, 0.0)}, -1, 99.0, -1, "", {}, 2},
      {"beyond sight range", {enemy(2, 161.0, 0.0)}, -1, 99.0, -1, "", {}, -1},
      {"spawn protected", {shielded}, 5, 0.1, 5, "", {}, -1},
      {"equal distance: lower id", {enemy(9, 10.0, 6.0), enemy(4, 10.0, -6.0)}, -1, 99.0, -1, "", {}, 4},
      {"recent hit beats nearer", {enemy(2, 30.0, 0.0), enemy(3, 6.0, 0.0)}, 2, 0.5, -1, "", {}, 2},
      {"at 4 beats both", {enemy(2, 30.0, 0.0), enemy(3, 6.0, 0.0), enemy(4, 0.0, 4.0)}, 2, 0.5, -1, "", {}, 4},
      {"urgent contact keeps it",
       {enemy(2, 30.0, 0.0), enemy(3, 6.0, 0.0), enemy(4, 0.0, 4.0)},
       2,
       0.5,
       2,
       "",
       {},
       2},
      {"tracked beats nearer", {enemy(2, 30.0, 0.0), enemy(3, 6.0, 0.0)}, -1, 99.0, 2, "", {}, 2},
      {"intel carrier beats nearer",
       {enemy(7, 40.0, 0.0), enemy(8, 10.0, 0.0)},
       -1,
       99.0,
       8,
       "ctf",
       {objective("ctf_intel", 2, offset(40.0, 0.0), 7)},
       7},
      {"urgent beats intel carrier",
       {enemy(7, 40.0, 0.0), enemy(9, 3.0, 0.0)},
       -1,
       99.0,
       -1,
       "ctf",
       {objective("ctf_intel", 2, offset(40.0, 0.0), 7)},
       9},
      {"their intel carried: no mark",
       {enemy(7, 40.0, 0.0), enemy(8, 10.0, 0.0)},
       -1,
       99.0,
       -1,
       "ctf",
       {objective("ctf_intel", 3, offset(40.0, 0.0), 7)},
       8},
      {"vip of another team",
       {enemy(7, 40.0, 0.0), enemy(8, 10.0, 0.0)},
       -1,
       99.0,
       -1,
       "vip",
       {objective("vip", 3, offset(40.0, 0.0), 7)},
       7},
  };
  // A new world, brain and state for each row keep one row's contact memory from deciding the
  // next.
  for (const TargetCase& c : cases) {
    ReducedBrainWorld world;
    SimpleBotBrain brain(world, 8.0);
    PlayerSnapshot self = facing_east(brain_player(1, 2, HERE));
    self.last_damage_source_id = c.damage_source;
    self.last_damage_at = 100.0 - c.damage_age;
    // The bot itself must go in first, because the call below takes frame.players.front() as the
    // player who is looking.
    std::vector<PlayerSnapshot> players = {self};
    players.insert(players.end(), c.enemies.begin(), c.enemies.end());
    PerceptionFrame frame = brain_frame(players, 100.0);
    frame.mode_id = c.mode;
    frame.objectives = c.objectives;
    _BotState state;
    state.contact_id = c.contact;
    state.contact_generation = 1;
    const PlayerSnapshot* target = brain._visible_target(frame, frame.players.front(), state, std::nullopt);
    // A null target becomes -1, so rows that expect nobody share one comparison with the others.
    EXPECT_EQ(target ? target->player_id : -1, c.expected) << c.name;
  }
}

// Follows one state through four looks: first sight, the same enemy moved, sight lost, and a bot
// that cannot shoot. The state is reused on purpose, since each step checks what the earlier ones
// left in it.
TEST(ChoosingTargets, ContactMemoryFollowsTheTargetAndStaysWithoutOne) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  _BotState state;
  PerceptionFrame frame = brain_frame({brain_player(1, 2, HERE), brain_player(2, 3, offset(10.0, 0.0))}, 100.0);
  ASSERT_NE(brain._visible_target(frame, frame.players.front(), state, std::nullopt), nullptr);
  EXPECT_EQ(state.contact_id, 2);
  EXPECT_EQ(state.acquired_at, 100.0);
  // Contact memory runs 4 s past the latest sighting: 100 + 4 here, and 101 + 4 = 105 after the
  // second look.
  EXPECT_DOUBLE_EQ(state.contact_until, 104.0);
  frame.created_at = 101.0;
  frame.players[1].position = offset(12.0, 0.0);
  brain._visible_target(frame, frame.players.front(), state, std::nullopt);
  EXPECT_EQ(state.acquired_at, 100.0);  // the same enemy: reaction time runs on
  EXPECT_EQ(state.contact_position, offset(12.0, 0.0));

  // Losing sight returns no target but must not wipe or extend the memory. Had this look at 102
  // renewed it, the limit would read 106 instead of 105.
  world.sight = false;
  frame.created_at = 102.0;
  EXPECT_EQ(brain._visible_target(frame, frame.players.front(), state, std::nullopt), nullptr);
  EXPECT_DOUBLE_EQ(state.contact_until, 105.0);  // unchanged: still chased

  world.sight = true;
  // A reference into the frame, so clearing can_shoot changes both the player passed in and the
  // one the frame holds. Sight is back on, which leaves can_shoot as the cause of the null result.
  PlayerSnapshot& self = frame.players.front();
  self.can_shoot = false;
  EXPECT_EQ(brain._visible_target(frame, self, state, std::nullopt), nullptr);
}

// Anchors of team 2 (own) and team 3 on one line of constant y.
PerceptionFrame anchored_frame(PlayerSnapshot self, double own_x, double enemy_x, double y) {
  PerceptionFrame frame = brain_frame({std::move(self)}, 100.0);
  // With equal y the axis runs along x, so its length is enemy_x - own_x and a bot's progress is
  // its x minus own_x, divided by that length.
  frame.objectives = {objective("team_anchor", 2, {own_x, y, STANDING_Z}),
                      objective("team_anchor", 3, {enemy_x, y, STANDING_Z})};
  return frame;
}

// Whether a bot flanks varies with its id, so forty ids are tried and the test asks only that some
// do and some do not. The two refusals come first, then the life of an accepted flank: waiting,
// start, and end by contact.
TEST(ChoosingGoals, FlankingNeedsALongAxisAndAnEarlyStart) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  int flanked = 0;
  for (std::int64_t id = 1; id <= 40; ++id) {
    // Each pair is the axis length and the fraction already walked. The first is refused for being
    // too short even from the start; the second is long enough, but at 0.35 x 200 = 70 blocks
    // along the bot is too far forward.
    for (const auto& [axis, along] : {std::pair{120.0, 0.0}, std::pair{200.0, 0.35}}) {
      PlayerSnapshot self = brain_player(id, 2, {100.5 + axis * along, 256.5, STANDING_Z});
      const PerceptionFrame frame = anchored_frame(self, 100.5, 100.5 + axis, 256.5);
      _BotState state;
      EXPECT_FALSE(brain._flank_approach_goal(frame, self, state, 100.0)) << id << " " << axis;
      // A refusal is recorded as a decision too: decided is set while the point stays empty, which
      // tells it apart from a state not yet examined.
      EXPECT_TRUE(state.flank_decided);
      EXPECT_FALSE(state.flank_point);
    }
    // From its own anchor on a 200 axis a bot may choose to flank, and waits until 0.1 of the axis.
    PlayerSnapshot self = brain_player(id, 2, {100.5, 256.5, STANDING_Z});
    PerceptionFrame frame = anchored_frame(self, 100.5, 300.5, 256.5);
    _BotState state;
    // No goal yet even for a bot that picked a flank point, because it stands at 0 of the axis.
    // The choice shows only in state.flank_point, which the next line reads.
    EXPECT_FALSE(brain._flank_approach_goal(frame, self, state, 100.0));
    if (!state.flank_point) continue;
    ++flanked;
    // The flank may last 75 s from the decision at 100.
    EXPECT_DOUBLE_EQ(state.flank_until, 175.0);
    // Puts the bot 40 blocks along, at 0.2 of the axis and past the 0.1 start mark. Only self
    // changes; the frame still holds the copy made at the anchor.
    self.position.x = 100.5 + 0.2 * 200.0;
    std::optional<_Goal> goal = brain._flank_approach_goal(frame, self, state, 110.0);
    ASSERT_TRUE(goal) << id;
    EXPECT_EQ(goal->role, "tdm_flank_approach");
    EXPECT_EQ(goal->key, (GoalKey{std::string("flank"), self.life_id}));
    EXPECT_EQ(goal->arrival_radius, 10.0);
    EXPECT_TRUE(goal->sprint);
    EXPECT_TRUE(state.flank_started);
    // A fresh contact ends the flank for the rest of the life.
    state.contact_position = HERE;
    // Still in the future at 111, so the contact counts as fresh.
    state.contact_until = 112.0;
    EXPECT_FALSE(brain._flank_approach_goal(frame, self, state, 111.0));
    // Erasing the contact must not revive the flank. At 113 the 175 limit is still far off, so the
    // empty result comes from the earlier cancellation and not from a timeout.
    state.contact_until = 0.0;
    EXPECT_FALSE(brain._flank_approach_goal(frame, self, state, 113.0));
  }
  // Both bounds matter: zero would mean the accepted branch above never ran, and forty would mean
  // the choice no longer varies between bots.
  EXPECT_GT(flanked, 0);
  EXPECT_LT(flanked, 40);
}

// Checks that a side without room is swapped for the other one instead of being given up or pulled
// in to the edge.
TEST(ChoosingGoals, AFlankPointPastTheMapEdgeIsTriedOnTheOtherSide) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  // The left of an eastward axis is +y: near y 480 only the right side fits, near y 30 only the left.
  for (const double y : {480.5, 30.5}) {
    int flanked = 0;
    for (std::int64_t id = 1; id <= 40; ++id) {
      PlayerSnapshot self = brain_player(id, 2, {100.5, y, STANDING_Z});
      const PerceptionFrame frame = anchored_frame(self, 100.5, 300.5, y);
      _BotState state;
      // The returned goal is ignored, since a bot at its own anchor gets none yet; the chosen
      // point is read from the state.
      brain._flank_approach_goal(frame, self, state, 100.0);
      if (!state.flank_point) continue;
      ++flanked;
      EXPECT_GE(state.flank_point->y, 16.0);
      EXPECT_LE(state.flank_point->y, 496.0);
      // Rules out a point merely clamped to the limit: from y 480.5 the limit 496 is just 15.5
      // away. More than 33 sideways fits on one side only, as 480.5 + 33 = 513.5 and 30.5 - 33 =
      // -2.5 both fall outside 16 to 496.
      EXPECT_GT(std::abs(state.flank_point->y - y), 33.0) << id;
    }
    EXPECT_GT(flanked, 1) << y;
  }
}

// Keeps role, priority and the arrival radius of 3 fixed, so calls differ only in the point and
// the time.
ModeBotDecision support_decision(Vector3 position) {
  return make_mode_decision(position, "tdm_squad_support", ModeBotPosture::ESCORT, 0.58, true, 3.0, 34.0);
}

// The bot never moves, so its support order makes no progress. After about 15 s with a failed
// escape and corridor the order is swapped for an assault on the enemy anchor, and 30 s later
// support is accepted again.
TEST(ChoosingGoals, SquadSupportGoingNowhereAssaultsTheEnemySideForThirtySeconds) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  const Vector3 post = offset(60.0, 0.0);
  const Vector3 enemy_anchor{400.5, 100.5, STANDING_Z};
  PerceptionFrame frame = brain_frame({self}, 100.0);
  frame.objectives = {objective("team_anchor", 3, enemy_anchor)};
  _BotState state;
  double now = 100.0;
  // Time advances after each call. The 0.125 step is exact in binary, so the clock gathers no
  // rounding error, and it stays below the 1 s gap beyond which waiting time is not counted.
  const auto step = [&] {
    const ModeBotDecision chosen = brain._optional_support_decision(frame, self, state, support_decision(post), now);
    now += 0.125;
    return chosen;
  };
  EXPECT_EQ(step().role, "tdm_squad_support");
  // The travel stages then report an escape search and a corridor that could not start.
  state.support_escape_attempted = true;
  // The failed goal equals the current post, tying the failure to this order. Failure alone is not
  // enough: the loop that follows still expects support until 114.9.
  state.support_failed_goal = post;
  state.support_failure_at = now;
  while (now < 114.9) EXPECT_EQ(step().role, "tdm_squad_support") << now;
  while (now < 115.2) step();
  // The loop before this leaves a short stretch unchecked around the 15 s limit, so the exact step
  // of the switch is not fixed by the test.
  ModeBotDecision assault = step();
  EXPECT_EQ(assault.role, "team_assault_enemy_side");
  EXPECT_EQ(assault.position, enemy_anchor);
  EXPECT_EQ(assault.arrival_radius, 5.0);
  EXPECT_EQ(assault.posture, ModeBotPosture::ASSAULT);
  EXPECT_DOUBLE_EQ(assault.objective_priority, 0.6);
  EXPECT_TRUE(assault.sprint);
  // Works back from the retry time to the moment of rejection, so the 30 s checks need not know
  // which step caused it.
  const double rejected_at = state.support_retry_at - 30.0;
  while (now < rejected_at + 29.9) EXPECT_EQ(step().role, "team_assault_enemy_side") << now;
  while (now < rejected_at + 30.0) step();
  EXPECT_EQ(step().role, "tdm_squad_support");

  // Other roles pass untouched; a new point 8 or more away lifts a rejection.
  EXPECT_EQ(brain._optional_support_decision(frame, self, state, make_mode_decision(post, "x", ModeBotPosture::ASSAULT, 0.5, true, 3.0, 10.0), now).role, "x");
  // Sets up a rejection by hand with 20 s left, so it cannot expire during the next two calls and
  // only the distance between points can lift it.
  state.support_retry_at = now + 20.0;
  state.support_rejected_goal = post;
  EXPECT_EQ(brain._optional_support_decision(frame, self, state, support_decision(offset(60.0, 7.0)), now).role,
            "team_assault_enemy_side");
  // Exactly 8 blocks from the rejected post, so the limit is inclusive; the 7 of the call before
  // is too close.
  EXPECT_EQ(brain._optional_support_decision(frame, self, state, support_decision(offset(60.0, 8.0)), now).role,
            "tdm_squad_support");
}

// Covers what stops or resets the no-progress clock: breaching, a long gap between calls, getting
// closer, and arriving.
TEST(ChoosingGoals, SupportProgressOrADigThroughKeepsThePoint) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  const Vector3 post = offset(60.0, 0.0);
  PerceptionFrame frame = brain_frame({self}, 100.0);
  frame.objectives = {objective("team_anchor", 3, {400.5, 100.5, STANDING_Z})};
  _BotState state;
  brain._optional_support_decision(frame, self, state, support_decision(post), 100.0);
  RouteStep dig;
  dig.affordance = MovementAffordance::BREACH;
  state.route = {dig};
  // 160 steps of 0.125 make 20 s, longer than the 15 s that would get a point rejected if the time
  // counted.
  for (int i = 1; i <= 160; ++i)
    brain._optional_support_decision(frame, self, state, support_decision(post), 100.0 + i * 0.125);
  EXPECT_EQ(state.support_no_progress_time, 0.0);  // digging through counts as work
  state.route.clear();
  // The last step of the loop was at 120.0, so 0.1 s is added once the breach step is gone from
  // the route.
  brain._optional_support_decision(frame, self, state, support_decision(post), 120.1);
  EXPECT_NEAR(state.support_no_progress_time, 0.1, 1e-9);
  // 1.1 s after the previous call. A gap that long is dropped whole, not cut to 1 s, so the total
  // stays at 0.1.
  brain._optional_support_decision(frame, self, state, support_decision(post), 121.2);  // a gap over 1 s
  EXPECT_NEAR(state.support_no_progress_time, 0.1, 1e-9);
  // Shortens the way to the post from 60 to 55 blocks, enough to count as progress and zero the
  // clock.
  self.position = offset(5.0, 0.0);  // 4 or more blocks closer
  brain._optional_support_decision(frame, self, state, support_decision(post), 120.2);
  EXPECT_EQ(state.support_no_progress_time, 0.0);
  // Arriving clears everything.
  self.position = offset(58.0, 0.0);
  // Set by hand so that the check below proves arrival clears it. At 58 the bot is 2 blocks from
  // the post, inside the arrival radius of 3.
  state.support_escape_attempted = true;
  brain._optional_support_decision(frame, self, state, support_decision(post), 120.3);
  EXPECT_FALSE(state.support_progress_anchor);
  EXPECT_FALSE(state.support_escape_attempted);
}

// Uses one state and changes just the priority and the time, so each change of goal has a single
// cause.
TEST(ChoosingGoals, SelectionOrderCommittedObjectiveChaseThenDecision) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  const PerceptionFrame frame = brain_frame({self}, 100.0);
  _BotState state;
  state.contact_id = 4;
  state.contact_generation = 1;
  state.contact_position = offset(30.0, 0.0);
  // Valid at 100 but expired at exactly 101, the time used further down, so the end of the memory
  // is exclusive.
  state.contact_until = 101.0;

  ModeBotDecision decision = make_mode_decision(offset(0.0, 50.0), "squad_advance", ModeBotPosture::BALANCED, 0.5,
                                                false, 0.2, 160.0);
  std::optional<_Goal> goal = brain._select_goal(frame, self, state, decision, 100.0);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->role, "chase_last_seen");
  // The key holds the contact's id and generation, so a change in either makes a different chase
  // goal.
  EXPECT_EQ(goal->key, (GoalKey{std::string("contact"), std::int64_t{4}, std::int64_t{1}}));
  EXPECT_EQ(goal->arrival_radius, 1.75);

  // At 0.7 the objective outranks a live chase, while at 0.5 the same contact won.
  decision.objective_priority = 0.7;  // committed
  goal = brain._select_goal(frame, self, state, decision, 100.0);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->key, (GoalKey{std::string("objective"), std::string("squad_advance")}));
  // The decision asked for 0.2; the goal raises it to 0.75.
  EXPECT_EQ(goal->arrival_radius, 0.75);
  EXPECT_FALSE(goal->sprint);

  decision.objective_priority = 0.5;
  goal = brain._select_goal(frame, self, state, decision, 101.0);  // the contact expired
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->role, "squad_advance");
  // With the contact expired and no decision given, there is nothing left to pursue.
  EXPECT_FALSE(brain._select_goal(frame, self, state, std::nullopt, 101.0));
}

TEST(ChoosingGoals, AnAssaultSearchesTheEnemyGroundAfterArriving) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  const PerceptionFrame frame = brain_frame({self}, 100.0);
  // The point is 2 blocks from the bot, within the radius of 5, so it has already arrived. Search
  // points are laid around this point and not around the bot: x is 102.5, and 26 blocks west of it
  // gives 76.5.
  const ModeBotDecision decision = make_mode_decision(offset(2.0, 0.0), "team_assault_enemy_side",
                                                      ModeBotPosture::ASSAULT, 0.6, true, 5.0, 160.0);
  _BotState state;
  std::optional<_Goal> goal = brain._assault_search_goal(self, state, decision, 100.0);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->role, "team_assault_enemy_side");  // arrived, not yet searching
  // The 3 s since arrival are enough to turn the assault into a search.
  goal = brain._assault_search_goal(self, state, decision, 103.0);
  ASSERT_TRUE(goal);
  EXPECT_EQ(goal->role, "team_assault_search");
  EXPECT_EQ(goal->key, (GoalKey{std::string("assault_search"), std::int64_t{1}}));
  // Radius 20 + 6 x (1 mod 3) = 26 at angle (1 + 3) x pi/4 = pi: due west.
  EXPECT_EQ(goal->position, (Vector3{76.5, 100.5, STANDING_Z}));
  // Away from the point, the next one comes only after 45 s.
  goal = brain._assault_search_goal(self, state, decision, 147.9);
  EXPECT_EQ(goal->key, (GoalKey{std::string("assault_search"), std::int64_t{1}}));
  // The 45 s run from the first search point at 103, so 148.0 is the first moment for the next one
  // and 147.9 is still too early. The number in the key rises with each point.
  goal = brain._assault_search_goal(self, state, decision, 148.0);
  EXPECT_EQ(goal->key, (GoalKey{std::string("assault_search"), std::int64_t{2}}));
}

// A coordinator that hands out one fixed order.
class OrderingCoordinator final : public TeamCoordinator {
 public:
  // Ignores its arguments and returns a copy of next, so it never answers with nullopt, and an
  // edit to next takes effect on the following call.
  std::optional<TacticalOrder> order(const PerceptionFrame&, const PlayerSnapshot&, const PlayerSnapshot*,
                                     const std::optional<ModeBotDecision>&) override {
    return next;
  }
  void reset() override {}
  void forget(std::int64_t, std::int64_t) override {}
  BehaviorMetrics metrics() const override { return {}; }
  TacticalOrder next;
};

// Strips the order down step by step to show which part wins: an action first, then a tool, then a
// hold, and at last the trip to its goal.
TEST(ChoosingOrders, AnOrderBecomesAnActionAToolAHoldOrATrip) {
  ReducedBrainWorld world;
  world.sight = false;
  SimpleBotBrain brain(world, 8.0);
  auto seat = std::make_unique<OrderingCoordinator>();
  // Taken before the pointer is moved into the brain. The move hands over ownership but leaves the
  // object in place, so this reference stays valid while the brain keeps that coordinator.
  OrderingCoordinator& coordinator = *seat;
  brain.cooperative = std::move(seat);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  self.loadout = {SPADE_TOOL, RIFLE_TOOL};
  self.weapon_tool = RIFLE_TOOL;
  TacticalOrder& order = coordinator.next;
  order.task_id = 11;
  order.role = "team_heal";
  order.goal = offset(20.0, 0.0);
  order.look = offset(1.0, 1.0);
  order.arrival_radius = 2.5;

  double now = 100.0;
  // Builds a new frame 1 s later on each call, while the brain and its memory carry over.
  const auto decide = [&] {
    PerceptionFrame frame = brain_frame({self}, now);
    frame.behavior_version = "cooperative";
    now += 1.0;
    return brain.decide(frame);
  };
  order.action.kind = BotActionKind::DEPLOY;
  order.action.tool_id = MEDPACK_TOOL;
  order.urgent = true;
  std::optional<BotIntent> intent = decide();
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->action.kind, BotActionKind::DEPLOY);
  EXPECT_EQ(intent->tool_id, MEDPACK_TOOL);
  EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
  // The goal is 20 blocks away, yet the bot stands still, because an order with an action is
  // carried out on the spot.
  EXPECT_EQ(intent->movement, MovementIntent{});
  ASSERT_TRUE(intent->look);
  EXPECT_EQ(intent->look->target, offset(1.0, 1.0));
  EXPECT_FALSE(intent->look->visible);
  EXPECT_EQ(intent->debug_role, "team_heal");
  EXPECT_EQ(intent->debug_goal, offset(20.0, 0.0));
  // Urgency changes only the priority class here, from SURVIVAL to TRAVERSAL.
  order.urgent = false;
  EXPECT_EQ(decide()->priority, BotIntentPriority::TRAVERSAL);

  order.action = BotAction{};
  order.tool_id = BLOCK_TOOL;
  intent = decide();
  EXPECT_EQ(intent->tool_id, BLOCK_TOOL);
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_EQ(intent->action.kind, BotActionKind::NONE);

  // With no tool named, a holding bot falls back on its own weapon, the rifle.
  order.tool_id = -1;
  order.hold = true;
  intent = decide();
  EXPECT_EQ(intent->tool_id, RIFLE_TOOL);
  EXPECT_EQ(intent->movement, MovementIntent{});
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);

  order.hold = false;
  intent = decide();
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
  // The goal is due east, so nearly the whole direction lies along x.
  EXPECT_GT(intent->movement.direction.x, 0.99);
  EXPECT_FALSE(intent->movement.sprint);
  const _BotState* state = brain.state_of(1, 1);
  ASSERT_TRUE(state->goal);
  // Task id and role are both part of the key, so a new order counts as a new goal even at the
  // same place.
  EXPECT_EQ(state->goal->key, (GoalKey{std::string("cooperative"), std::int64_t{11}, std::string("team_heal")}));
  EXPECT_EQ(state->goal->arrival_radius, 2.5);
}

// A rifleman with `clip` rounds loaded and 50 in reserve, also carrying a spade.
PlayerSnapshot rifleman(std::int64_t id, int team, const Vector3& position, int clip) {
  PlayerSnapshot player = brain_player(id, team, position);
  player.loadout = {RIFLE_TOOL, SPADE_TOOL};
  player.weapon_tool = RIFLE_TOOL;
  player.tool = RIFLE_TOOL;
  // The entry reads tool, loaded rounds, reserve. The 50 in reserve give an empty clip something
  // to reload from.
  player.weapon_ammo = {{RIFLE_TOOL, clip, 50}};
  player.health = 100;
  return player;
}

// Runs the same fight twice, once free and once under a hold order, and expects the same action
// but no movement in the held one. Melee is the exception and keeps the combat stage's own intent.
TEST(ChoosingOrders, AHoldWithAVisibleEnemyFiresOrReloadsInPlace) {
  const struct {
    const char* name;
    int clip;
    double gap;
    double acquired_ago;
    BotActionKind action;
  } rows[] = {
      {"fires", 10, 20.0, 5.0, BotActionKind::FIRE},
      {"reloads", 0, 20.0, 5.0, BotActionKind::RELOAD},
      {"waits to react", 10, 20.0, 0.0, BotActionKind::NONE},
      {"swings up close", 0, 3.0, 5.0, BotActionKind::MELEE},
  };
  TacticalOrder order;
  order.task_id = 4;
  order.role = "team_hold_lane";
  // Two blocks from the bot with a radius of 2, so it stands just within its post.
  order.goal = offset(2.0, 0.0);
  order.arrival_radius = 2.0;
  order.hold = true;
  for (const auto& row : rows) {
    ReducedBrainWorld world;
    SimpleBotBrain brain(world, 8.0);
    const PlayerSnapshot self = rifleman(1, 2, HERE, row.clip);
    const PlayerSnapshot enemy = rifleman(2, 3, offset(row.gap, 0.0), 10);
    PerceptionFrame frame = brain_frame({self, enemy}, 100.0);
    BotProfile profile;
    profile.reaction_time = 0.3;
    frame.profile = profile;
    _BotState state;
    // Set against the 0.3 s reaction time: an enemy noticed 5 s ago may be fought at once, one
    // noticed just now may not.
    state.acquired_at = 100.0 - row.acquired_ago;
    // The free run gets its own state with the same start time, so nothing it records can affect
    // the held run.
    _BotState free_state;
    free_state.acquired_at = state.acquired_at;

    // Left to itself, the combat stage moves while it fights.
    const std::optional<BotIntent> free = brain._combat_intent(frame, self, free_state, enemy, std::nullopt, 100.0);
    ASSERT_TRUE(free) << row.name;
    ASSERT_EQ(free->action.kind, row.action) << row.name;

    const std::optional<BotIntent> held =
        brain._cooperative_intent(frame, self, state, profile, &frame.players[1], order, 100.0);
    ASSERT_TRUE(held) << row.name;
    EXPECT_EQ(held->action.kind, row.action) << row.name;
    EXPECT_EQ(held->priority, BotIntentPriority::COMBAT) << row.name;
    if (row.action == BotActionKind::MELEE) {  // any other fighting action is left as the combat stage made it
      EXPECT_EQ(held->debug_role, "combat_visible") << row.name;
      continue;
    }
    // Proves the free bot really moves; without this, the standstill check below could pass for a
    // fight that needed no movement.
    EXPECT_GT(std::hypot(free->movement.direction.x, free->movement.direction.y), 0.1) << row.name;
    MovementIntent in_place;
    // Crouching is taken over from the result, so either stance passes, while the rest of the
    // movement must equal the default.
    in_place.crouch = held->movement.crouch;
    EXPECT_EQ(held->movement, in_place) << row.name;
    EXPECT_EQ(held->debug_role, "team_hold_lane") << row.name;
    EXPECT_EQ(held->debug_goal, offset(2.0, 0.0)) << row.name;
  }
}

TEST(ChoosingOrders, TheSeatedCoordinatorReportsItsBooks) {
  SimpleVoxelWorld voxels;
  SimpleBotBrain brain(voxels, 8.0);
  ASSERT_NE(brain.cooperative, nullptr);
  // Casting to a reference throws std::bad_cast if another coordinator type is seated, which fails
  // the test at once.
  auto& seat = dynamic_cast<CooperativeCoordinator&>(*brain.cooperative);
  seat.behavior().teams.metrics["leases"] = 3;
  // Recording an event also raises a counter of the same name, which is why the report shows
  // 'lease': 1 beside the 'leases': 3 set by hand.
  seat.behavior().teams.event("lease", 7, "granted", 1.5);
  TeamProject bridge;
  bridge.project_id = 7;
  bridge.kind = "bridge";
  seat.behavior().teams.projects.push_back(bridge);
  EXPECT_EQ(format_behavior_metrics(behavior_metrics_snapshot(brain)),
            "{'counters': {'lease': 1, 'leases': 3}, 'events': [{'kind': 'lease', 'task_id': 7, 'reason': 'granted', "
            "'at': 1.5}], 'active_projects': 1, 'project_kinds': {'bridge': 1}, 'active_lives': 0}");
  // A map change must clear counters, events and projects alike, or figures from the old map would
  // leak into the new one.
  brain.reset_for_map(5);
  EXPECT_EQ(format_behavior_metrics(behavior_metrics_snapshot(brain)),
            "{'counters': {}, 'events': [], 'active_projects': 0, 'project_kinds': {}, 'active_lives': 0}");

  ReducedBrainWorld reduced;
  // A brain on the reduced world seats no coordinator of its own, so the pointer may be null and
  // the order test above has to put one in.
  EXPECT_EQ(SimpleBotBrain(reduced, 8.0).cooperative, nullptr);
}

}  // namespace
}  // namespace tf::bots
