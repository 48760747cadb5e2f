/*
 * Exercises the brain's movement steps one at a time, without going through a whole decision. The
 * path tests share one brain and one bot state, and watch how queries to the world are rationed by
 * a token bucket and by a spacing for each bot. The other tests call static BotBrain functions,
 * with a hand-filled _BrainState where one is needed, and read back what changed. Results depend
 * on what earlier calls left in that state, so the calls and their times must stay in order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/legacy/bot_brain.h"
#include "brain_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_BODY_Z;
using test::field_bot;
using test::field_world;
using test::fixed_objective;

// Uses the same body height as field_bot(), so distances between these points are purely
// horizontal.
Vector3 field_point(double x, double y) {
  return {x, y, FIELD_BODY_Z};
}

class PathRequestTest : public ::testing::Test {
 protected:
  // The rate is the number of path queries per second that all bots of this brain share.
  explicit PathRequestTest(double rate = 24.0)
      : brain(field_world(), 3, 0.0, rate, clock, fixed_objective()) {}

  // Asks for bot 1's direction toward `goal` at `now`; answers whether the world was queried.
  bool queried(double now, const Vector3& goal) {
    // Indexing creates the state on first use, so bot 1 counts among the bots that share the
    // bucket.
    _BrainState& state = brain.states()[{1, 1}];
    // Read before the call, because a granted query is recognised only by the new request time it
    // leaves behind. The returned direction cannot tell, as it equals the stored one either way.
    const double before = state.next_path_request_at;
    const Vector3 direction = brain._path_direction(start, goal, state, now, 1, {}, {});
    EXPECT_EQ(direction, state.last_path_direction);
    return state.next_path_request_at != before;
  }

  _BrainState& own() { return brain.states()[{1, 1}]; }

  ManualClock clock;
  BotBrain brain;
  Vector3 start = field_point(250.5, 250.5);
};

TEST_F(PathRequestTest, EachBotGetsItsShareOfTheBucketAndAMovedGoalAsksAtOnce) {
  // Indexing alone adds 11 states. With bot 1 that makes 12, so each may ask every 12 / 24 = 0.5
  // s.
  for (std::int64_t bot = 2; bot <= 12; ++bot) brain.states()[{bot, 1}];
  const Vector3 goal = field_point(280.5, 250.5);
  EXPECT_TRUE(queried(10.0, goal));
  EXPECT_NEAR(own().next_path_request_at, 10.5, 1e-12);  // 12 bots / 24 per second
  EXPECT_GT(own().last_path_direction.x, 0.9);
  EXPECT_FALSE(queried(10.25, goal));
  EXPECT_FALSE(queried(10.49, field_point(280.5, 256.4)));  // moved 5.9: the same route
  // The due time itself is enough: a request at exactly 10.5 is granted.
  EXPECT_TRUE(queried(10.5, goal));
  // The next slot would be 11.0, but a goal moved by 6.0 or more does not wait for it. A smaller
  // shift, such as the 5.9 above, keeps the old route and the old spacing.
  EXPECT_TRUE(queried(10.6, field_point(286.5, 250.5)));  // moved 6.0: a new route
  EXPECT_EQ(own().path_goal, field_point(286.5, 250.5));
}

class EmptyBucketTest : public PathRequestTest {
 protected:
  EmptyBucketTest() : PathRequestTest(1.0) {}
};

TEST_F(EmptyBucketTest, WithoutATokenTheBotKeepsItsLastDirection) {
  EXPECT_DOUBLE_EQ(brain.path_tokens(), 1.0);
  EXPECT_TRUE(queried(10.0, field_point(280.5, 250.5)));
  // The only token went at 10.0 and half a token has come back by 10.5. The new goal is stored
  // even so, while the direction stays as it was until a query can be paid for.
  EXPECT_FALSE(queried(10.5, field_point(250.5, 280.5)));  // a new route, but no token
  EXPECT_EQ(own().path_goal, field_point(250.5, 280.5));
  EXPECT_GT(own().last_path_direction.x, 0.9);            // still the old heading
  EXPECT_TRUE(queried(11.0, field_point(250.5, 280.5)));  // refilled at 1 per second
  EXPECT_GT(own().last_path_direction.y, 0.9);
}

TEST(LegacyProgressTest, LongJumpsAndNewLivesAreDiscontinuities) {
  struct Case {
    Vector3 move;
    bool discontinuity;
  };
  // The limit is 16 blocks in a straight line over all three axes: 11.3 on two axes gives about
  // 15.98 and passes, 11.4 gives about 16.12 and is a jump.
  const Case cases[] = {
      {{15.9, 0, 0}, false}, {{16.0, 0, 0}, true},     {{0, 0, -15.9}, false},
      {{0, 0, 16.0}, true},  {{11.3, 11.3, 0}, false}, {{11.4, 11.4, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.move.x + c.move.y + c.move.z);
    _BrainState state;
    state.life_id = 1;
    state.contacts.push_back({9, 1, {}, {}, 1.0});
    state.path_goal = field_point(300, 300);
    state.stuck_attempts = 3;
    // The first call has no earlier position to compare with, so it only sets the baseline and
    // cannot report a jump.
    EXPECT_FALSE(BotBrain::_record_progress(state, {100, 100, 100}, 10.0, 1));
    const bool jumped =
        BotBrain::_record_progress(state, {100 + c.move.x, 100 + c.move.y, 100 + c.move.z}, 10.5, 1);
    EXPECT_EQ(jumped, c.discontinuity);
    EXPECT_EQ(state.contacts.empty(), c.discontinuity);
    EXPECT_EQ(state.path_goal.has_value(), !c.discontinuity);
  }

  _BrainState state;
  state.life_id = 1;
  state.contacts.push_back({9, 1, {}, {}, 1.0});
  state.path_goal = field_point(300, 300);
  state.escape_build_cell = VoxelCoordinate{1, 2, 3};
  state.stuck_attempts = 5;
  BotBrain::_record_progress(state, {100, 100, 100}, 10.0, 1);
  // The bot has not moved at all; the change of life from 1 to 2 is enough to wipe the contacts,
  // the route and the recovery, and to restart the progress timer.
  EXPECT_TRUE(BotBrain::_record_progress(state, {100, 100, 100}, 10.5, 2));
  EXPECT_EQ(state.life_id, 2);
  EXPECT_TRUE(state.contacts.empty());
  EXPECT_FALSE(state.path_goal || state.escape_build_cell);
  EXPECT_EQ(state.stuck_attempts, 0);
  EXPECT_EQ(state.last_progress_at, 10.5);
}

TEST(LegacyProgressTest, OnlyMovementAlongTheRouteIsProgress) {
  _BrainState state;
  state.path_goal = field_point(300.5, 100.5);
  // Progress is measured along this direction, so a step in y counts for nothing here and neither
  // does a change of height.
  state.last_path_direction = {1, 0, 0};
  state.stuck_attempts = 2;
  BotBrain::_record_progress(state, field_point(100.5, 100.5), 10.0, std::nullopt);
  BotBrain::_record_progress(state, field_point(100.5, 101.5), 11.0, std::nullopt);  // sideways
  EXPECT_EQ(state.last_progress_at, 10.0);
  EXPECT_EQ(state.stuck_attempts, 2);
  BotBrain::_record_progress(state, {100.5, 101.5, FIELD_BODY_Z - 3.0}, 11.5, std::nullopt);  // a jump
  EXPECT_EQ(state.last_progress_at, 10.0);
  // Only 0.3 blocks forward, yet enough to restart the local timer and clear the stuck attempts.
  // The strategic and regional timers need a greater gain and stay at 11.0.
  BotBrain::_record_progress(state, field_point(100.8, 101.5), 12.0, std::nullopt);
  EXPECT_EQ(state.last_progress_at, 12.0);
  EXPECT_EQ(state.stuck_attempts, 0);
  EXPECT_EQ(state.strategic_progress_at, 11.0);  // measured from the first move; 3 blocks nearer not yet
  EXPECT_EQ(state.regional_progress_at, 11.0);
  // From x 100.5 to 104.6 the bot has come 4.1 blocks nearer the goal, which moves both slower
  // timers.
  BotBrain::_record_progress(state, field_point(104.6, 101.5), 12.5, std::nullopt);
  EXPECT_EQ(state.strategic_progress_at, 12.5);
  EXPECT_EQ(state.regional_progress_at, 12.5);  // 4 blocks from where it was measured first

  // A strategic stall keeps the recovery going even while the bot shuffles forward.
  state.stuck_attempts = 4;
  // Half a block forward renews the local timer, but the last strategic progress was at 12.5, 6.1
  // s ago, so this time the attempts are not cleared.
  BotBrain::_record_progress(state, field_point(105.1, 101.5), 18.6, std::nullopt);
  EXPECT_EQ(state.last_progress_at, 18.6);
  EXPECT_EQ(state.stuck_attempts, 4);
}

TEST(LegacyMovementTest, JetpackNeedsTenFuel) {
  PlayerSnapshot observer = field_bot(1, 2, 250.5, 250.5);
  observer.jetpack_id = JETPACK_NORMAL;
  observer.jetpack_fuel = 9.9;
  AffordanceSet abilities = BotBrain::_movement_abilities(observer);
  EXPECT_FALSE(abilities.has(MovementAffordance::JETPACK));
  EXPECT_TRUE(abilities.has(MovementAffordance::CROUCH) && abilities.has(MovementAffordance::JUMP) &&
              abilities.has(MovementAffordance::DROP));
  // Walking is not listed among the abilities, even for a bot on foot.
  EXPECT_FALSE(abilities.has(MovementAffordance::WALK));
  observer.jetpack_fuel = 10.0;
  EXPECT_TRUE(BotBrain::_movement_abilities(observer).has(MovementAffordance::JETPACK));
  // Fuel is still 10.0, so the refusal comes from the kind of pack alone.
  observer.jetpack_id = PARACHUTE_NORMAL;
  EXPECT_FALSE(BotBrain::_movement_abilities(observer).has(MovementAffordance::JETPACK));
}

TEST(LegacyMovementTest, TravellersLookAFewBlocksAheadAlongTheirRoute) {
  const PlayerSnapshot observer = field_bot(1, 2, 250.5, 250.5);
  const Vector3 high_goal{290.5, 250.5, observer.eye.z - 5.0};
  // The goal is 5 blocks above the eye, but the look rises by only 2, so a high goal does not make
  // the bot stare upward. The 10 blocks ahead hold although the goal is 40 away.
  EXPECT_EQ(BotBrain::_navigation_look(observer, {1, 0, 0}, high_goal),
            (Vector3{observer.eye.x + 10.0, observer.eye.y, observer.eye.z - 2.0}));
  // The route turns north: the look follows the route, 10 ahead.
  EXPECT_EQ(BotBrain::_navigation_look(observer, {0, 1, 0}, high_goal),
            (Vector3{observer.eye.x, observer.eye.y + 10.0, observer.eye.z - 2.0}));
  // No route direction: toward a near goal, at least 4 ahead.
  EXPECT_EQ(BotBrain::_navigation_look(observer, {}, {250.5, 252.5, observer.eye.z + 1.0}),
            (Vector3{observer.eye.x, observer.eye.y + 4.0, observer.eye.z + 1.0}));
  // Standing on the goal: along its facing.
  EXPECT_EQ(BotBrain::_navigation_look(observer, {}, observer.position),
            (Vector3{observer.eye.x + 4.0, observer.eye.y, observer.eye.z + 1.5}));
}

TEST(LegacyFeedbackTest, ARejectedConstructionBacksOffOnceAndAttemptsStopAtEight) {
  PlayerSnapshot observer = field_bot(1, 2, 250.5, 250.5);
  observer.last_action_kind = "place_prefab";
  observer.last_action_accepted = false;
  observer.last_action_frame = 5;
  _BrainState state;
  state.path_goal = field_point(300, 300);
  state.route_escape_goal = field_point(260, 260);
  // Set later than the back-off of 10.0 + 2.5 = 12.5, to show that a rejection can lengthen a
  // cooldown but not shorten it.
  state.next_breach_at = 20.0;
  BotBrain::_consume_action_feedback(observer, state, 10.0);
  EXPECT_EQ(state.last_action_feedback_frame, 5);
  EXPECT_EQ(state.stuck_attempts, 1);
  EXPECT_EQ(state.next_cover_build_at, 12.5);
  EXPECT_EQ(state.next_zombie_build_at, 12.5);
  EXPECT_EQ(state.next_breach_at, 20.0);  // a later cooldown stays
  EXPECT_FALSE(state.path_goal || state.route_escape_goal);
  // The same snapshot can reach the brain in several frames, so the action's frame number keeps
  // one rejection from being counted twice.
  BotBrain::_consume_action_feedback(observer, state, 11.0);  // the same frame again
  EXPECT_EQ(state.stuck_attempts, 1);
  EXPECT_EQ(state.next_cover_build_at, 12.5);

  // These are 14 new rejections on top of the first, which would make 15 without the cap of 8.
  for (std::int64_t frame = 6; frame < 20; ++frame) {
    observer.last_action_frame = frame;
    BotBrain::_consume_action_feedback(observer, state, 12.0);
  }
  EXPECT_EQ(state.stuck_attempts, 8);

  // An accepted build and a rejected shot change nothing but the frame seen.
  for (const auto& [kind, accepted] : {std::pair{"build", true}, std::pair{"fire", false}}) {
    // A fresh state has not yet seen the observer's last action frame, 19, so the feedback is
    // really processed and not skipped as a repeat.
    _BrainState quiet;
    observer.last_action_kind = kind;
    observer.last_action_accepted = accepted;
    BotBrain::_consume_action_feedback(observer, quiet, 10.0);
    EXPECT_EQ(quiet.last_action_feedback_frame, observer.last_action_frame);
    EXPECT_EQ(quiet.stuck_attempts, 0);
    EXPECT_EQ(quiet.next_world_action_at, 0.0);
  }
}

}  // namespace
}  // namespace tf::bots
