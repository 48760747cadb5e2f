// Breach coordination: the dig face queue and its owner, yielding, timeouts,
// swing pacing, the queue behind a digging team-mate and a vanished target.

#include <gtest/gtest.h>

#include "bots/brain/simple_bot_brain.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"
#include "unstuck_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::ScriptedBrainWorld;
using test::STANDING_Z;

// Forty blocks east of the observer. Its role is the prefix of the debug roles below, as in
// "assault:route_breach".
const _Goal GOAL{{std::string("g")}, {140.5, 100.5, STANDING_Z}, "assault", 2.0, false, std::nullopt};
// A wall cell at body height just east of (100, 100).
const VoxelCoordinate WALL{101, 100, 198};

// A step from node (100, 100) to its eastern neighbour that needs WALL dug out first. The source
// and destination nodes are also the key under which a failed edge is blocked. The default
// estimate is 4 swings x 0.3 s = 1.2 s.
RouteStep dig_step(int swings = 4, double interval = 0.3) {
  RouteStep step;
  step.waypoint = NavNode{101, 100, 200}.position();
  step.affordance = MovementAffordance::BREACH;
  BreachPlan plan;
  plan.source = {100, 100, 200};
  plan.destination = {101, 100, 200};
  plan.target_cell = WALL;
  plan.tool_id = SPADE_TOOL;
  plan.fire_interval = interval;
  plan.estimated_swings = swings;
  step.breach = plan;
  return step;
}

// Without an aim the player carries a spade but reports no swing, so others do not count it as
// digging. With one, the time and acceptance of that last swing decide whether it still matters.
PlayerSnapshot digger_at(std::int64_t id, Vector3 position, std::optional<Vector3> aim = std::nullopt,
                         double at = 100.0, bool accepted = true) {
  PlayerSnapshot player = brain_player(id, 2, position);
  player.loadout = {RIFLE_TOOL, SPADE_TOOL};
  if (aim) {
    player.last_action_kind = "melee";
    player.last_action_position = aim;
    player.last_action_at = at;
    player.last_action_accepted = accepted;
  }
  return player;
}

// GoogleTest builds a new fixture for each test, so timers, blocked edges and edited cells do not
// leak between tests. Within one test they persist over calls to dig(), which is what the timing
// checks need.
class BreachTest : public ::testing::Test {
 protected:
  BreachTest() { world.solid_cells.insert({WALL.x, WALL.y, WALL.z}); }
  // The first player is the observer, and the shared `state` carries the dig's start, last swing
  // and yield time from one call to the next.
  BotIntent dig(const std::vector<PlayerSnapshot>& players, double now, const RouteStep& step = dig_step()) {
    return brain._breach_intent(brain_frame(players, now), players.front(), state, GOAL, step, now);
  }

  ScriptedBrainWorld world;
  // Declared after `world`, which it is built on and whose later edits it sees; the order also
  // destroys the brain first.
  SimpleBotBrain brain{world, 8.0};
  _BotState state;
  PlayerSnapshot self = digger_at(5, {100.5, 100.5, STANDING_Z});
};

TEST_F(BreachTest, ADigGivesUpAfterThreeTimesItsEstimateAndAtLeastThreeSeconds) {
  struct Row {
    int swings;
    double interval;
    double gives_up_after;
  };
  for (const Row& row : {Row{4, 0.3, 5.1}, Row{1, 0.2, 3.0}}) {
    SCOPED_TRACE(row.swings);
    // The start of the dig is kept in the state, so a row that inherited it would time out too
    // early.
    state = _BotState{};
    // Filled in so that the check for an empty route at the end shows that the failure cleared it.
    state.route = {dig_step(row.swings, row.interval)};
    const RouteStep step = dig_step(row.swings, row.interval);
    EXPECT_EQ(dig({self}, 100.0, step).debug_role, "assault:route_breach");
    EXPECT_EQ(dig({self}, 100.0 + row.gives_up_after - 0.01, step).debug_role, "assault:route_breach");
    const BotIntent failed = dig({self}, 100.0 + row.gives_up_after + 1e-6, step);
    EXPECT_EQ(failed.debug_role, "assault:breach_failed");
    EXPECT_EQ(failed.action.kind, BotActionKind::NONE);
    EXPECT_TRUE(state.blocked_edges.contains({{100, 100, 200}, {101, 100, 200}}));
    // The stored value is a time 60 s after the failure: for the first row 105.1 + 60 = 165.1.
    EXPECT_DOUBLE_EQ(state.blocked_edges.at({{100, 100, 200}, {101, 100, 200}}), 160.0 + row.gives_up_after + 1e-6);
    EXPECT_TRUE(state.route.empty());
  }
}

TEST_F(BreachTest, SwingsFollowTheFireIntervalButNeverCloserThanAFiftiethOfASecond) {
  struct Row {
    double interval;
    std::vector<double> times;
    std::vector<bool> swings;
  };
  const std::vector<Row> rows = {
      {0.3, {100.0, 100.2, 100.3, 100.5, 100.6}, {true, false, true, false, true}},
      {0.01, {100.0, 100.03, 100.06, 100.09, 100.12}, {true, false, true, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interval);
    state = _BotState{};
    std::vector<bool> swung;
    for (double now : row.times) {
      const BotIntent intent = dig({self}, now, dig_step(4, row.interval));
      swung.push_back(intent.action.kind == BotActionKind::MELEE);
      if (swung.back()) {
        EXPECT_EQ(intent.action.tool_id, SPADE_TOOL);
        // The aim is the centre of WALL, half a block in on each axis.
        EXPECT_EQ(intent.action.position, (Vector3{101.5, 100.5, 198.5}));
      }
    }
    EXPECT_EQ(swung, row.swings);
  }
  BotIntent intent = dig({self}, 101.0);
  EXPECT_EQ(intent.movement.affordance, MovementAffordance::BREACH);
  EXPECT_EQ(intent.movement.direction, (Vector3{}));
  EXPECT_TRUE(intent.movement.crouch) << "the target is level with the body's lower half";
  EXPECT_EQ(intent.priority, BotIntentPriority::TRAVERSAL);
  RouteStep high = dig_step();
  high.breach->target_cell.z = 196;
  // The raised target is made solid too, because a target that has vanished leads to a replan
  // instead of a dig.
  world.solid_cells.insert({WALL.x, WALL.y, 196});
  intent = dig({self}, 102.0, high);
  EXPECT_FALSE(intent.movement.crouch) << "the target is above the head";
}

TEST_F(BreachTest, TheLowestIdOwnsTheFaceAndTheOthersWaitInSlots) {
  const Vector3 target{101.5, 100.5, 198.5};
  // Bots 2 and 3 swing at the face; the observer (5) stands on its own spot.
  const PlayerSnapshot two = digger_at(2, {100.6, 100.5, STANDING_Z}, target, 99.9, false);
  const PlayerSnapshot three = digger_at(3, {100.6, 100.6, STANDING_Z}, target, 99.9);
  // Shares the face but has no swing to report, so it must be missing from the queue.
  const PlayerSnapshot idle = digger_at(4, {100.6, 100.7, STANDING_Z});  // not swinging: no member
  const PlayerSnapshot far = digger_at(1, {104.5, 100.5, STANDING_Z}, target, 99.9);  // too far from the observer

  // The observer has to stay in front: brain_frame takes its identity from there, and dig() passes
  // the first player on.
  std::vector<PlayerSnapshot> players = {self, two, three, idle, far};
  const PerceptionFrame frame = brain_frame(players);
  // The queue holds pointers to players, so the frame is kept in a named variable that outlives
  // it.
  const std::vector<const PlayerSnapshot*> queue = brain._breach_queue(frame, self, target);
  std::vector<std::int64_t> ids;
  for (const PlayerSnapshot* player : queue) ids.push_back(player->player_id);
  // Order follows the id, not the list. The observer is in it without having swung, and bot 2
  // counts although its swing was refused.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 5}));

  // The observer's rank 2 slot: 1.0 + 2 x 1.15 from the target; it is nearer, so it backs away.
  BotIntent intent = dig(players, 100.0);
  EXPECT_EQ(intent.debug_role, "assault:breach_yield");
  // It stands 1.0 from the target and its slot is 3.3 away, at x = 98.2, so it walks west.
  EXPECT_LT(intent.movement.direction.x, -0.99);
  ASSERT_EQ(intent.debug_path.size(), 3U);
  EXPECT_NEAR(intent.debug_path[1].x, 101.5 - 3.3, 1e-9);
  EXPECT_EQ(intent.tool_id, SPADE_TOOL);
  // A yielding bot holds no claim on the face.
  EXPECT_FALSE(state.breach_key);

  // Slot distances by rank: 2.15 for rank 1, 4.45 for rank 3 and beyond.
  struct Row {
    std::vector<std::int64_t> ahead;
    double slot;
  };
  // The slot is 1.0 + rank x 1.15 with the rank held at 3: one ahead gives 2.15, three give 4.45,
  // and a fourth changes nothing.
  for (const Row& row : {Row{{2}, 2.15}, Row{{1, 2, 3}, 4.45}, Row{{1, 2, 3, 4}, 4.45}}) {
    std::vector<PlayerSnapshot> crowd = {self};
    for (std::int64_t id : row.ahead) crowd.push_back(digger_at(id, {100.6, 100.5, STANDING_Z}, target, 99.9));
    // A separate state keeps these side calls from touching the yield timer that runs on the
    // fixture's state.
    _BotState fresh;
    const BotIntent waiting =
        brain._breach_intent(brain_frame(crowd, 100.0), self, fresh, GOAL, dig_step(), 100.0);
    EXPECT_NEAR(waiting.debug_path[1].x, 101.5 - row.slot, 1e-9) << row.ahead.size();
  }

  // Yielding the same edge for 1.25 s gives it up; the others keep swinging.
  for (PlayerSnapshot& player : players)
    if (player.player_id == 2 || player.player_id == 3) player.last_action_at = 100.9;
  // The yield began at 100.0, so only 1.0 s has passed. The others' swings are refreshed before
  // each call, since stale ones would drop them from the queue.
  intent = dig(players, 101.0);
  EXPECT_EQ(intent.debug_role, "assault:breach_yield");
  for (PlayerSnapshot& player : players)
    if (player.player_id == 2 || player.player_id == 3) player.last_action_at = 101.2;
  // Exactly 1.25 s after the first yield: the edge is blocked and the yield memory cleared, which
  // sends the bot on another way.
  intent = dig(players, 101.25);
  EXPECT_EQ(intent.debug_role, "assault:breach_detour");
  EXPECT_TRUE(state.blocked_edges.contains({{100, 100, 200}, {101, 100, 200}}));
  EXPECT_FALSE(state.yielded_breach_edge);

  // Alone at the face, the observer owns it.
  intent = dig({self}, 102.0);
  EXPECT_EQ(intent.debug_role, "assault:route_breach");
}

TEST_F(BreachTest, AVanishedTargetOrABodyThatCannotShootReplans) {
  state.route = {dig_step()};
  // The cell is marked as air and also taken out of the solid set, so both records of the scripted
  // world agree.
  world.air_cells.insert({WALL.x, WALL.y, WALL.z});
  world.solid_cells.clear();
  BotIntent intent = dig({self}, 100.0);
  EXPECT_EQ(intent.debug_role, "assault:breach_replan");
  EXPECT_EQ(intent.action.kind, BotActionKind::NONE);
  EXPECT_TRUE(state.route.empty());

  world.solid_cells.insert({WALL.x, WALL.y, WALL.z});
  world.air_cells.clear();
  // The wall is back, so the second replan can only come from the body that cannot shoot.
  self.can_shoot = false;
  intent = dig({self}, 100.5);
  EXPECT_EQ(intent.debug_role, "assault:breach_replan");
}

TEST_F(BreachTest, FollowersOfADiggingMateQueueBehindIt) {
  // The mate swings back toward the walker: its hit point, x = 104.5, lies four blocks from the
  // walker at 100.5.
  const PlayerSnapshot mate = digger_at(2, {105.5, 100.5, STANDING_Z}, Vector3{104.5, 100.5, 198.5}, 99.9);
  PlayerSnapshot walker = digger_at(3, {100.5, 100.5, STANDING_Z});
  std::vector<PlayerSnapshot> players = {walker, mate};
  PerceptionFrame frame = brain_frame(players, 100.0);
  const PlayerSnapshot* digger = brain._active_breach_digger(frame, walker, 100.0);
  ASSERT_NE(digger, nullptr);
  EXPECT_EQ(digger->player_id, 2);
  // Four blocks from the hit point: the lowest follower stands still.
  BotIntent intent = brain._breach_assist_queue_intent(frame, walker, GOAL, *digger);
  EXPECT_EQ(intent.debug_role, "assault:breach_assist_queue");
  EXPECT_EQ(intent.movement.direction, (Vector3{}));
  EXPECT_EQ(intent.priority, BotIntentPriority::TRAVERSAL);

  // One block from it: back off to 2.0.
  walker.position.x = 103.5;
  intent = brain._breach_assist_queue_intent(brain_frame({walker, mate}, 100.0), walker, GOAL, *digger);
  EXPECT_LT(intent.movement.direction.x, -0.99);
  EXPECT_NEAR(intent.debug_path[1].x, 104.5 - 2.0, 1e-9);

  // A refused swing, an old one, an enemy's, or one aimed too far: no digger.
  struct Row {
    const char* name;
    PlayerSnapshot other;
  };
  // Each variant breaks one condition of the accepted swing above: it was refused, is 0.9 s old
  // instead of 0.1, comes from team 3, or lands 5.5 blocks from the walker instead of 4. A refused
  // swing does not count here, though it does in the queue at the face.
  PlayerSnapshot refused = digger_at(2, {105.5, 100.5, STANDING_Z}, Vector3{104.5, 100.5, 198.5}, 99.9, false);
  PlayerSnapshot old = digger_at(2, {105.5, 100.5, STANDING_Z}, Vector3{104.5, 100.5, 198.5}, 99.1);
  PlayerSnapshot enemy = mate;
  enemy.team = 3;
  PlayerSnapshot far = digger_at(2, {108.5, 100.5, STANDING_Z}, Vector3{106.0, 100.5, 198.5}, 99.9);
  for (const Row& row : {Row{"refused", refused}, Row{"old", old}, Row{"enemy", enemy}, Row{"far", far}}) {
    // Undoes the move to 103.5, from where the "far" hit point would be only 2.5 away.
    walker.position.x = 100.5;
    EXPECT_EQ(brain._active_breach_digger(brain_frame({walker, row.other}, 100.0), walker, 100.0), nullptr)
        << row.name;
  }
}

}  // namespace
}  // namespace tf::bots
