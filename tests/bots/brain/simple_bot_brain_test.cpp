/*
 * Runs SimpleBotBrain against a scripted world and checks what it answers and what it remembers.
 * Many tests feed frames to decide in order of time: a call finds or renews the _BotState of one
 * player and generation, may pick a goal and a route, and returns an intent or nothing. A later
 * answer therefore depends on earlier frames, and tests switch the world's sight between frames to
 * turn a fight into a chase. Others call an inner step with a state of their own, or use the
 * worker functions, which add map and terrain checks and the planning queue.
 */
#include "bots/brain/simple_bot_brain.h"

#include <gtest/gtest.h>

#include "bots/brain/worker_decisions.h"
#include "brain_fixtures.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::ReducedBrainWorld;
using test::STANDING_Z;

const Vector3 HERE{100.5, 100.5, STANDING_Z};
const Vector3 THERE{120.5, 100.5, STANDING_Z};

TEST(SimpleBotBrain, DecidesABotAtMostOncePerDecisionInterval) {
  ReducedBrainWorld world;
  world.sight = false;
  SimpleBotBrain brain(world, 8.0);
  const std::vector<PlayerSnapshot> pair = {brain_player(1, 2, HERE), brain_player(2, 3, THERE)};
  std::vector<bool> decided;
  // Eight decisions a second are 0.125 s apart: 100.1 comes before 100.125 and is refused, 100.2
  // is due, the same time again is not. The last frame is a hair before 100.2 + 0.125, so a
  // rounding error in the frame time must not cost a bot its turn.
  for (double now : {100.0, 100.1, 100.2, 100.2, 100.325 - 1e-10})
    decided.push_back(brain.decide(brain_frame(pair, now)).has_value());
  EXPECT_EQ(decided, (std::vector<bool>{true, false, true, false, true}));

  SimpleBotBrain slow(world, 0.5);  // never paced slower than once a second
  EXPECT_DOUBLE_EQ(slow.decision_interval(), 1.0);
}

TEST(SimpleBotBrain, IntentsCarryTheFrameAndLiveForPointFourSeconds) {
  ReducedBrainWorld world;
  ManualClock clock(0.0, 50.0);  // the worker's clock behind the frame's
  SimpleBotBrain brain(world, 8.0, clock);
  PerceptionFrame frame = brain_frame({brain_player(1, 2, HERE), brain_player(2, 3, THERE)}, 99.5);
  brain.decide(frame);  // the enemy is seen once...
  world.sight = false;  // ...then hides: the bot chases its last position
  frame.created_at = 100.0;
  std::optional<BotIntent> intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->created_at, 100.0);
  EXPECT_DOUBLE_EQ(intent->expires_at, 100.4);
  EXPECT_EQ(intent->frame_id, 9);
  EXPECT_EQ(intent->mode_epoch, 2);
  EXPECT_EQ(intent->life_id, 41);
  EXPECT_EQ(intent->debug_role, "chase_last_seen");
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
  EXPECT_GT(intent->movement.direction.x, 0.99);

  clock.advance(100.0);  // now ahead of the frames
  frame.created_at = 101.0;
  intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  // An intent takes the later of the two times: the clock is now at 50 + 100 = 150 and the frame
  // at 101. Stamped with the frame's time it would have expired at 101.4, before the worker's
  // present.
  EXPECT_EQ(intent->created_at, 150.0);
  EXPECT_DOUBLE_EQ(intent->expires_at, 150.4);

  // Alone: no goal, an idle answer that neither moves nor looks.
  frame = brain_frame({brain_player(1, 2, HERE)}, 104.0);  // the contact forgotten
  intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "idle_no_goal");
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_FALSE(intent->look.has_value());
  EXPECT_FALSE(brain.state_of(1, 1)->goal.has_value());
}

// A clock that moves one millisecond each time it is read.
class SteppingClock final : public Clock {
 public:
  double wall() const override { return monotonic(); }
  // Two reads in a row are 0.001 apart, so a stage's total seconds count how many times it was
  // timed. The time has to be mutable because reading a clock is const.
  double monotonic() const override { return now_ += 0.001; }

 private:
  mutable double now_ = 0.0;
};

TEST(SimpleBotBrain, AStageProfileTimesTheStagesEnteredAndChangesNoIntent) {
  ReducedBrainWorld plain_world;
  // Each brain has its own world and both share one clock, so the profile is the one difference
  // between them.
  ReducedBrainWorld profiled_world;
  ManualClock clock(0.0, 50.0);
  SimpleBotBrain plain(plain_world, 8.0, clock);
  SimpleBotBrain profiled(profiled_world, 8.0, clock);
  SteppingClock timer;
  BrainStageProfile profile(timer);
  // The brain gets the address of a local, so the profile must live as long as the brain decides.
  profiled.stage_profile = &profile;
  const auto entries = [&](BrainStage stage) { return profile.entries[static_cast<std::size_t>(stage)]; };
  const auto seconds = [&](BrainStage stage) { return profile.seconds[static_cast<std::size_t>(stage)]; };

  // The enemy in sight: the mode decision and the target are chosen, then fought.
  PerceptionFrame frame = brain_frame({brain_player(1, 2, HERE), brain_player(2, 3, THERE)}, 99.5);
  std::optional<BotIntent> expected = plain.decide(frame);
  std::optional<BotIntent> intent = profiled.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent, expected);
  EXPECT_GE(entries(BrainStage::COMBAT), 1);
  EXPECT_EQ(entries(BrainStage::CHOICE), 2);
  EXPECT_EQ(entries(BrainStage::ROUTES), 0);
  EXPECT_EQ(entries(BrainStage::WATER), 0);

  // Hidden again: the bot chases the last sighting along a route.
  plain_world.sight = profiled_world.sight = false;
  frame.created_at = 100.0;
  expected = plain.decide(frame);
  intent = profiled.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent, expected);
  EXPECT_EQ(intent->debug_role, "chase_last_seen");
  EXPECT_EQ(entries(BrainStage::ROUTES), 1);
  // Every entry is timed between two reads of the profile's clock.
  for (BrainStage stage : {BrainStage::ROUTES, BrainStage::COMBAT, BrainStage::CHOICE})
    EXPECT_NEAR(seconds(stage), 0.001 * static_cast<double>(entries(stage)), 1e-9) << brain_stage_name(stage);
}

TEST(SimpleBotBrain, AnswersOnlyLiveSpawnedObservers) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot dead = brain_player(1, 2, HERE, false);
  EXPECT_FALSE(brain.decide(brain_frame({dead})).has_value());
  PlayerSnapshot unspawned = brain_player(1, 2, HERE);
  unspawned.spawned = false;
  EXPECT_FALSE(brain.decide(brain_frame({unspawned})).has_value());
  PerceptionFrame stranger = brain_frame({brain_player(1, 2, HERE)});
  // The frame asks for generation 2 of a player listed with generation 1, so no body in it answers
  // to the observer.
  stranger.observer_generation = 2;
  EXPECT_FALSE(brain.decide(stranger).has_value());
  EXPECT_EQ(brain.roster(), 0u);
}

TEST(SimpleBotBrain, RecordsFollowLivesAndGoStale) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot first = brain_player(1, 2, HERE);
  PlayerSnapshot second = first;
  second.generation = 2;
  ASSERT_TRUE(brain.decide(brain_frame({first}, 100.0)).has_value());
  ASSERT_TRUE(brain.decide(brain_frame({second}, 101.0)).has_value());
  EXPECT_NE(brain.state_of(1, 1), nullptr);
  EXPECT_NE(brain.state_of(1, 2), nullptr);
  // The old life's record (decided until 100.125) goes once 15 s stale.
  ASSERT_TRUE(brain.decide(brain_frame({second}, 115.1)).has_value());
  // The limit is 100.125 + 15 = 115.125: the record is still there at 115.1 and gone at 115.3. It
  // is the other life's decision that clears it away.
  EXPECT_NE(brain.state_of(1, 1), nullptr);
  ASSERT_TRUE(brain.decide(brain_frame({second}, 115.3)).has_value());
  EXPECT_EQ(brain.state_of(1, 1), nullptr);

  // A listed bot that died, or is on another life, goes at once.
  PlayerSnapshot other = brain_player(5, 2, THERE);
  ASSERT_TRUE(brain.decide(brain_frame({other}, 116.0)).has_value());
  other.alive = false;
  // The decision is bot 1's; seeing bot 5 dead in its frame is enough to drop that bot's record.
  ASSERT_TRUE(brain.decide(brain_frame({second, other}, 116.5)).has_value());
  EXPECT_EQ(brain.state_of(5, 1), nullptr);

  // The same epoch again keeps everything; a new one drops everything.
  brain.reset_for_map(1);
  EXPECT_NE(brain.state_of(1, 2), nullptr);
  brain.reset_for_map(2);
  EXPECT_EQ(brain.roster(), 0u);
}

TEST(SimpleBotBrain, ACarriedObjectiveOrTheRightToShootStartsTheLifeAfresh) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  // Each round builds up a life with a goal and a route, then changes one thing: the carried
  // object, the right to shoot, the life id or the mode epoch. Any of the four has to wipe the
  // plans, since they were made for other circumstances.
  for (int change = 0; change < 4; ++change) {
    PlayerSnapshot self = brain_player(1, 2, HERE);
    PerceptionFrame before = brain_frame({self, brain_player(2, 3, THERE)}, 99.5 + change);
    world.sight = true;
    brain.decide(before);  // seen once, then chased
    world.sight = false;
    before.created_at += 0.5;
    ASSERT_TRUE(brain.decide(before).has_value());
    _BotState& state = *brain.state_of(1, 1);
    ASSERT_TRUE(state.goal.has_value());
    ASSERT_FALSE(state.route.empty());
    state.contact_id = 2;
    state.contact_position = THERE;
    // A time far ahead, so that a 0 afterwards can come from nothing but the reset.
    state.next_oriented_at = state.next_deploy_at = 500.0;
    PerceptionFrame after = before;
    after.created_at += 0.5;
    PlayerSnapshot& body = after.players.front();
    if (change == 0) body.carried_entity_id = 33;
    if (change == 1) body.can_shoot = false;
    if (change == 2) body.life_id += 1;
    if (change == 3) after.mode_epoch += 1;
    const _BotState& renewed = brain._renew_state(after, body);
    EXPECT_FALSE(renewed.goal.has_value()) << change;
    EXPECT_TRUE(renewed.route.empty()) << change;
    EXPECT_EQ(renewed.contact_id, -1) << change;
    EXPECT_FALSE(renewed.contact_position.has_value()) << change;
    EXPECT_EQ(renewed.next_oriented_at, 0.0) << change;
    EXPECT_EQ(renewed.next_deploy_at, 0.0) << change;
    EXPECT_EQ(renewed.carried_entity_id, body.carried_entity_id) << change;
    EXPECT_EQ(renewed.mode_epoch, after.mode_epoch) << change;
    // Resetting to the epoch already in use would keep the records, so the brain goes to another
    // epoch and back to be empty for the next round.
    brain.reset_for_map(100 + change);
    brain.reset_for_map(1);
  }
}

TEST(SimpleBotBrain, TheRecordDecidedLongestAgoMakesRoomForThe129th) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  // The decisions lie 10 ms apart, 1.28 s in all, so bot 0's record is the oldest but far from the
  // 15 s at which it would go stale; the limit of 128 alone pushes it out.
  for (int bot = 0; bot < 129; ++bot) {
    PlayerSnapshot self = brain_player(bot, 2, HERE);
    ASSERT_TRUE(brain.decide(brain_frame({self}, 100.0 + bot * 0.01)).has_value());
  }
  EXPECT_EQ(brain.roster(), 128u);
  EXPECT_EQ(brain.state_of(0, 1), nullptr);
  EXPECT_NE(brain.state_of(1, 1), nullptr);
  EXPECT_NE(brain.state_of(128, 1), nullptr);
}

TEST(SimpleBotBrain, ResetBotForgetsOneLifeEverywhere) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  auto coordinator = std::make_unique<test::CountingCoordinator>();
  // Taken before the move: the brain owns the coordinator from then on, and the reference stays
  // good as long as the brain keeps it.
  test::CountingCoordinator& team = *coordinator;
  brain.cooperative = std::move(coordinator);
  ASSERT_TRUE(brain.decide(brain_frame({brain_player(1, 2, HERE)})).has_value());
  ASSERT_TRUE(brain.decide(brain_frame({brain_player(2, 2, THERE)})).has_value());
  brain.reset_bot(1, 1);
  EXPECT_EQ(brain.state_of(1, 1), nullptr);
  EXPECT_NE(brain.state_of(2, 1), nullptr);
  EXPECT_EQ(team.forgotten, 1);
  const int resets = team.resets;  // the first frame's map already reset it once
  brain.reset_for_map(7);
  EXPECT_EQ(team.resets, resets + 1);
}

TEST(SimpleBotBrain, OnlyCooperativeFramesAskForATeamOrder) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  auto coordinator = std::make_unique<test::CountingCoordinator>();
  test::CountingCoordinator& team = *coordinator;
  brain.cooperative = std::move(coordinator);
  world.sight = false;
  PerceptionFrame frame = brain_frame({brain_player(1, 2, HERE), brain_player(2, 3, THERE)});
  frame.behavior_version = "classic";
  std::optional<BotIntent> intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(team.asked, 0);
  EXPECT_EQ(intent->debug_role, "idle_no_goal");

  frame.behavior_version = "cooperative";
  // 0.2 s on, past the 0.125 s between decisions, or the frame would be refused for its time and
  // not show who was asked.
  frame.created_at += 0.2;
  intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(team.asked, 1);
  EXPECT_EQ(intent->debug_role, "team_order");

  EXPECT_EQ(format_behavior_metrics(behavior_metrics_snapshot(brain)),
            "{'counters': {'orders': 1}, 'events': [{'kind': 'lease', 'task_id': 7, 'reason': 'granted', "
            "'at': 1.5}], 'active_projects': 1, 'project_kinds': {'bridge': 1}, 'active_lives': 2}");
  SimpleBotBrain alone(world, 8.0);
  EXPECT_EQ(format_behavior_metrics(behavior_metrics_snapshot(alone)), "{}");
}

TEST(SimpleBotBrain, ADropOffGuardThatGainsNothingMinesForAWhile) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  for (const std::int64_t id : {7, 9, 13}) {
    const PlayerSnapshot self = brain_player(id, 2, HERE);
    _BotState state;
    ModeBotDecision guard;
    guard.role = "diamond_guard_dropoff";
    guard.position = THERE;
    guard.arrival_radius = 3.0;
    // Ten seconds without getting closer end the guard, and the mining lasts 35 s plus id % 7, so
    // bots 7, 9 and 13 return at 45, 47 and 51 and not all at once.
    const double retry = 10.0 + 35.0 + static_cast<double>(id % 7);
    for (double now = 0.0; now < 9.95; now += 0.5)
      EXPECT_EQ(brain._dropoff_guard(self, state, guard, now)->role, "diamond_guard_dropoff") << now;
    std::optional<ModeBotDecision> mining = brain._dropoff_guard(self, state, guard, 10.0);
    ASSERT_TRUE(mining.has_value());
    EXPECT_EQ(mining->role, "diamond_mine_blocks");
    EXPECT_EQ(mining->directive, "mine");
    EXPECT_EQ(mining->posture, ModeBotPosture::MINE);
    // The bot digs where it stands: the position is its own, with a radius of half a block.
    EXPECT_EQ(mining->arrival_radius, 0.5);
    EXPECT_EQ(mining->position, self.position);
    EXPECT_DOUBLE_EQ(state.guard_retry_at, retry) << id;
    EXPECT_EQ(brain._dropoff_guard(self, state, guard, retry - 0.01)->role, "diamond_mine_blocks");
    EXPECT_EQ(brain._dropoff_guard(self, state, guard, retry)->role, "diamond_guard_dropoff");
  }
  // Getting a block closer every few seconds keeps the guard on its post.
  PlayerSnapshot walker = brain_player(3, 2, HERE);
  _BotState state;
  ModeBotDecision guard;
  guard.role = "diamond_guard_dropoff";
  guard.position = {200.5, 100.5, STANDING_Z};
  for (double now = 0.0; now < 30.0; now += 0.5) {
    // Half a block a second gains a full block every 2 s, well inside the 10 s allowed, which
    // restart with the gain.
    walker.position.x = HERE.x + now * 0.5;
    EXPECT_EQ(brain._dropoff_guard(walker, state, guard, now)->role, "diamond_guard_dropoff") << now;
  }
  // Any other role forgets the guard target.
  ModeBotDecision other = guard;
  other.role = "dia_collect";
  brain._dropoff_guard(walker, state, other, 31.0);
  EXPECT_FALSE(state.guard_target.has_value());
}

TEST(SimpleBotBrain, ReloadsAFirearmRunningLowWhenCalm) {
  // The table below counts on these clip sizes; if the weapon data change, the test stops here
  // with a clear reason.
  ASSERT_EQ(find_hitscan_profile(RIFLE_TOOL)->clip_size, 10);
  ASSERT_EQ(find_hitscan_profile(SHOTGUN2_TOOL)->clip_size, 2);
  struct Case {
    int tool;
    int clip;
    int reserve;
    double calm;  // seconds since the last damage
    bool reloading;
    bool reloads;
  };
  // A clip of 4 in 10 reloads and 5 in 10 does not; for the clip of 2 it is 0 and 1, so exactly
  // half is enough to go on. The rows that start low but do not reload each lack one condition:
  // rounds in reserve, 2 s of calm, or no reload under way.
  const Case cases[] = {
      {RIFLE_TOOL, 4, 20, 2.0, false, true},   {RIFLE_TOOL, 5, 20, 2.0, false, false},
      {RIFLE_TOOL, 0, 20, 2.0, false, true},   {RIFLE_TOOL, 3, 0, 2.0, false, false},
      {RIFLE_TOOL, 3, 20, 1.0, false, false},  {RIFLE_TOOL, 3, 20, 2.0, true, false},
      {SHOTGUN2_TOOL, 0, 5, 2.0, false, true}, {SHOTGUN2_TOOL, 1, 5, 2.0, false, false},
  };
  for (const Case& c : cases) {
    ReducedBrainWorld world;
    SimpleBotBrain brain(world, 8.0);
    PlayerSnapshot self = brain_player(1, 2, HERE);
    self.tool = self.weapon_tool = c.tool;
    self.weapon_ammo = {{c.tool, c.clip, c.reserve}};
    self.reloading = c.reloading;
    self.last_damage_at = 100.0 - c.calm;
    const std::optional<BotIntent> intent = brain.decide(brain_frame({self}, 100.0));
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->action.kind == BotActionKind::RELOAD, c.reloads) << c.tool << " clip " << c.clip;
    if (c.reloads) {
      EXPECT_EQ(intent->action.tool_id, c.tool);
    }
  }
  // Looking at a visible enemy leaves the trigger alone.
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  self.tool = self.weapon_tool = RIFLE_TOOL;
  self.weapon_ammo = {{RIFLE_TOOL, 1, 20}};
  const PerceptionFrame frame = brain_frame({self, brain_player(2, 3, THERE)});
  BotIntent aiming = intent_answering(frame);
  aiming.tool_id = RIFLE_TOOL;
  aiming.look = LookIntent{THERE, true};
  EXPECT_EQ(brain._with_reload(frame, aiming)->action.kind, BotActionKind::NONE);
  aiming.look->visible = false;
  EXPECT_EQ(brain._with_reload(frame, aiming)->action.kind, BotActionKind::RELOAD);
}

// A swimmer in open water west of the shore at x = 110.
class SwimmerTest : public ::testing::Test {
 protected:
  SwimmerTest() {
    world.shore_x = 110;
    world.occupancy = false;  // no skill may start
    RouteStep step;
    step.waypoint = {104.5, 100.5, 239 - 2.25};
    step.entry_edge = NavEdge{{100, 100, 239}, {104, 100, 239}};
    world.exit_step = step;
  }
  PlayerSnapshot swimmer(double x) const {
    PlayerSnapshot self = brain_player(1, 2, {x, 100.5, 239 - 2.25});
    // In the water and off the ground; 236.75 is 2.25 above cell 239, as z grows downwards.
    self.wade = true;
    self.grounded = false;
    return self;
  }
  std::optional<BotIntent> decide(const PlayerSnapshot& self, double now) {
    return brain.decide(brain_frame({self}, now));
  }
  // Needs a decision first: before that there is no record, and state_of gives null.
  const _BotState& state() const { return *brain.state_of(1, 1); }

  ReducedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
};

TEST_F(SwimmerTest, AStuckSwimmerTurnsToRecoveryAndBlocksItsWaterEdge) {
  double now = 100.0;
  std::optional<BotIntent> intent = decide(swimmer(100.5), now);
  ASSERT_TRUE(intent.has_value());
  EXPECT_TRUE(state().water_committed);
  EXPECT_EQ(intent->debug_role, "water_exit");
  EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
  // Creeping at the waypoint, never 4 blocks from where the window began.
  for (int i = 1; now + 0.125 < 104.5 - 1e-9; ++i) {
    now = 100.0 + i * 0.125;
    intent = decide(swimmer(100.5 + i * 0.1), now);
    ASSERT_TRUE(intent.has_value());
    ASSERT_FALSE(state().water_recovery) << now;
  }
  intent = decide(swimmer(102.5), 104.5);
  ASSERT_TRUE(intent.has_value());
  EXPECT_TRUE(state().water_recovery);
  EXPECT_EQ(intent->debug_role, "water_exit:cycle_blocked");
  EXPECT_EQ(intent->movement.direction, (Vector3{}));
  const NavEdge edge = *world.exit_step->entry_edge;
  ASSERT_TRUE(state().blocked_edges.contains(edge));
  // The edge is closed for 20 s so that the next search for a way out must take another.
  EXPECT_DOUBLE_EQ(state().blocked_edges.at(edge), 104.5 + 20.0);
  EXPECT_TRUE(state().route.empty());
}

TEST_F(SwimmerTest, ASwimmerMakingHeadwayNeverTurnsToRecovery) {
  // Half a block per decision is 4 blocks a second, so the window is restarted again and again.
  // The run lasts 4.75 s, longer than the 4.5 s window, and ends at 109.5, still short of the
  // shore at 110.
  for (int i = 0; i <= 38; ++i) {
    ASSERT_TRUE(decide(swimmer(90.5 + i * 0.5), 200.0 + i * 0.125).has_value());
    ASSERT_FALSE(state().water_recovery) << i;
  }
}

TEST_F(SwimmerTest, WaterFieldsOutliveALandingByTwoSeconds) {
  ASSERT_TRUE(decide(swimmer(100.5), 100.0).has_value());
  ASSERT_TRUE(decide(swimmer(102.5), 104.5).has_value());  // stuck: recovery
  ASSERT_TRUE(state().water_recovery);

  PlayerSnapshot landed = brain_player(1, 2, {111.5, 100.5, STANDING_Z});
  ASSERT_TRUE(decide(landed, 105.0).has_value());
  // Landing ends the water mode at once, but the recovery fields wait: dry since 105.0, kept at
  // 106.0, cleared at 107.0. A brief touch of ground thus does not wipe what the swimmer learned
  // about the way that failed.
  EXPECT_FALSE(state().water_committed);
  ASSERT_TRUE(state().water_dry_since.has_value());
  EXPECT_EQ(*state().water_dry_since, 105.0);
  ASSERT_TRUE(decide(landed, 106.0).has_value());
  EXPECT_TRUE(state().water_recovery);
  EXPECT_TRUE(state().water_escape_position.has_value());
  ASSERT_TRUE(decide(landed, 107.0).has_value());
  EXPECT_FALSE(state().water_recovery);
  EXPECT_FALSE(state().water_escape_position.has_value());
  EXPECT_FALSE(state().water_dry_since.has_value());
  EXPECT_EQ(state().water_escape_at, 107.0);
}

TEST_F(SwimmerTest, ABodyBalancedAtTheBankStaysInWaterMode) {
  PlayerSnapshot balanced = swimmer(105.5);
  balanced.wade = false;  // the wading bit dropped, the water support is right under it
  ASSERT_TRUE(decide(balanced, 100.0).has_value());
  EXPECT_TRUE(state().water_committed);
  // Contact is judged from the body's height over the water as well as from the wading bit.
  EXPECT_TRUE(brain._water_contact(balanced));
  PlayerSnapshot high = balanced;
  high.position.z -= 3.0;  // far above the water: no contact
  EXPECT_FALSE(brain._water_contact(high));
}

TEST(SimpleBotBrain, AFailingDecisionResetsOnlyThatBot) {
  tf::test::LogCapture logs;
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  world.sight = false;
  // Bot 1 stands at y = 100.5 and its planning throws; bot 2 at 150.5 plans normally.
  world.on_plan = [](const Vector3& start) {
    if (start.y < 101.0) throw std::runtime_error("injected");
  };
  // This first decision has no goal and so no planning, or it would throw here; it is needed to
  // create the record that gets the contact.
  ASSERT_TRUE(brain.decide(brain_frame({brain_player(1, 2, HERE)}, 99.0)).has_value());
  brain.state_of(1, 1)->contact_position = THERE;  // bot 1 chases a contact it saw before
  brain.state_of(1, 1)->contact_until = 103.0;
  std::vector<PerceptionFrame> frames = {
      brain_frame({brain_player(2, 2, {100.5, 150.5, STANDING_Z}), brain_player(9, 3, THERE)}, 100.0, 12),
      brain_frame({brain_player(1, 2, HERE), brain_player(9, 3, THERE)}, 100.0, 11),
  };
  // The batch goes on after a failure: the exception costs bot 1 its record and its answer, and
  // bot 2 is untouched.
  const std::vector<BotIntent> intents = decide_batch_frames(brain, frames);
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents.front().bot_id, 2);
  EXPECT_TRUE(logs.contains("Bot 1/1 decision failed; resetting its controller"));
  EXPECT_EQ(brain.state_of(1, 1), nullptr);
  EXPECT_NE(brain.state_of(2, 1), nullptr);
  // The failed bot's planning turn was released, the other's too.
  ASSERT_EQ(world.releases.size(), 2u);
  EXPECT_TRUE(world.releases[0]);
  EXPECT_TRUE(world.releases[1]);
}

TEST(SimpleBotBrain, FramesOfAnotherMapOrOfTerrainNotYetReceivedGetNothing) {
  ReducedBrainWorld world;
  world.epoch = 3;
  world.version = 4;
  world.sight = false;
  SimpleBotBrain brain(world, 8.0);
  const std::vector<PlayerSnapshot> pair = {brain_player(1, 2, HERE), brain_player(2, 3, THERE)};
  PerceptionFrame frame = brain_frame(pair, 100.0);
  frame.map_epoch = 3;
  // Version 5 is newer than the world's 4: the terrain the frame speaks of has not arrived.
  frame.topology_version = 5;
  EXPECT_FALSE(decide_current_frame(world, brain, frame).has_value());
  EXPECT_TRUE(world.planning.empty());  // the planning budget is not touched
  // An older version is fine: the decision is made on the world's terrain and the intent carries
  // its version 4. The time is still 100.0, which shows that the refused frame did not use up the
  // bot's turn.
  frame.topology_version = 3;
  std::optional<BotIntent> intent = decide_current_frame(world, brain, frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->topology_version, 4);
  frame.map_epoch = 2;
  frame.created_at += 1.0;
  EXPECT_FALSE(decide_current_frame(world, brain, frame).has_value());
  // A throttled frame keeps the bot's place in the planning queue.
  frame.map_epoch = 3;
  // 0.05 s after the decision at 100.0, so the pacing refuses it while map and terrain fit.
  frame.created_at = 100.05;
  EXPECT_FALSE(decide_current_frame(world, brain, frame).has_value());
  EXPECT_FALSE(world.releases.back());
}

TEST(SimpleBotBrain, RefreshScalesTheBudgetToTheBotsOfTheFrames) {
  SimpleVoxelWorld world(PlanningBudget(24.0, 8.0));
  std::vector<PlayerSnapshot> players;
  for (int id = 0; id < 10; ++id) players.push_back(brain_player(id, 2, HERE));
  std::vector<PerceptionFrame> frames = {brain_frame(players, 100.0)};
  refresh_planning_observers(world, frames);
  // One frame lists ten bots, so the budget follows the bots in the frames and not the number of
  // frames.
  EXPECT_EQ(world.planning_budget()->requests_per_second(), 60.0);
  refresh_planning_observers(world, {});
  EXPECT_EQ(world.planning_budget()->requests_per_second(), 60.0);
}

TEST(SimpleBotBrain, SkillCommandsBecomeIntentsUntilTheSkillEnds) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  PlayerSnapshot self = brain_player(1, 2, HERE);
  self.weapon_tool = RIFLE_TOOL;
  self.loadout = {RIFLE_TOOL};
  const PerceptionFrame frame = brain_frame({self});
  _BotState state;
  state.goal = _Goal{{std::string("post")}, THERE, "post", 2.0, true, std::nullopt};
  state.route = {RouteStep{}};
  state.escape_goal = THERE;

  SkillCommand command;
  command.status = "running";
  command.role = "water_climb:jump";
  command.direction = {1.0, 0.0, 0.0};
  command.jump = true;
  command.look = Vector3{101.5, 100.5, STANDING_Z};
  std::optional<BotIntent> intent = brain._skill_result(frame, self, state, command, 100.0);
  ASSERT_TRUE(intent.has_value());
  // The role's prefix sets the priority: water work is survival, a climb is traversal. With no
  // tool in the command the weapon stays in hand.
  EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
  EXPECT_EQ(intent->tool_id, RIFLE_TOOL);
  EXPECT_TRUE(intent->movement.jump);
  EXPECT_EQ(intent->debug_goal, THERE);
  EXPECT_EQ(intent->debug_path, (std::vector<Vector3>{HERE}));
  ASSERT_TRUE(intent->look.has_value());
  EXPECT_FALSE(intent->look->visible);

  command.role = "climb:pillar";
  command.tool_id = BLOCK_TOOL;
  intent = brain._skill_result(frame, self, state, command, 100.0);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->priority, BotIntentPriority::TRAVERSAL);
  EXPECT_EQ(intent->tool_id, BLOCK_TOOL);
  EXPECT_FALSE(state.route.empty());

  command.status = "done";
  EXPECT_FALSE(brain._skill_result(frame, self, state, command, 100.0).has_value());
  // A finished skill may have moved the body, so the old route and escape goal need not start from
  // where it now is; both go when the skill ends.
  EXPECT_TRUE(state.route.empty());
  EXPECT_FALSE(state.escape_goal.has_value());
  EXPECT_FALSE(brain._skill_result(frame, self, state, std::nullopt, 100.0).has_value());
}

TEST(SimpleBotBrain, ANinthBlockedEdgeEvictsTheOneExpiringFirst) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  _BotState state;
  const auto edge = [](int x) { return EdgeKey{{x, 0, 200}, {x + 1, 0, 200}}; };
  // Edge 3 expires at 112 and the others at 160, so the ninth edge pushes out edge 3 although edge
  // 0 was entered first.
  for (int i = 0; i < 8; ++i) brain._remember_blocked_edge(state, edge(i), 100.0, i == 3 ? 12.0 : 60.0);
  brain._remember_blocked_edge(state, edge(5), 101.0, 60.0);  // renewing never evicts
  EXPECT_EQ(state.blocked_edges.size(), 8u);
  EXPECT_EQ(state.blocked_edges.at(edge(5)), 161.0);
  brain._remember_blocked_edge(state, edge(8), 101.0);
  EXPECT_EQ(state.blocked_edges.size(), 8u);
  EXPECT_FALSE(state.blocked_edges.contains(edge(3)));
  // An edge ending at 160.0 is already over at 160.0; edge 5 was renewed to 161 and edge 8 was
  // added at 101.
  brain._prune_blocked_edges(state, 160.0);
  EXPECT_EQ(state.blocked_edges.size(), 2u);  // the renewed one and the new one
  EXPECT_EQ(state.blocked_edge_since.size(), 2u);
}

TEST(SimpleBotBrain, FallbackProfileForFramesWithoutOne) {
  const BotProfile profile = _fallback_profile(12);
  EXPECT_EQ(profile.name, "Bot12");
  EXPECT_EQ(profile.difficulty, "normal");
  EXPECT_EQ(profile.skill, 0.55);
  EXPECT_EQ(profile.reaction_time, 0.32);
  EXPECT_EQ(profile.turn_acceleration, 13.0);
  EXPECT_EQ(profile.preferred_range, 24.0);
  EXPECT_EQ(profile.aim_noise, 0.055);
  EXPECT_TRUE(profile.class_preferences.empty());
  // The offsets go ring by ring: entries 0 to 7 are the eight neighbours, 8 to 23 the sixteen
  // cells two away, so nearer cells come first.
  EXPECT_EQ(_MINE_RING[0], (std::pair<int, int>{-1, -1}));
  EXPECT_EQ(_MINE_RING[7], (std::pair<int, int>{1, 1}));
  EXPECT_EQ(_MINE_RING[8], (std::pair<int, int>{-2, -2}));
  EXPECT_EQ(_MINE_RING[23], (std::pair<int, int>{2, 2}));
}

}  // namespace
}  // namespace tf::bots
