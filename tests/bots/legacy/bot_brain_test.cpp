/*
 * Feeds hand-made perception frames to a brain over the shared flat field, then checks both the
 * intent that comes back and the memory kept for each bot. In the LegacyBrainTest fixtures,
 * decide() numbers a frame and hands it to the brain, and the tests read the result through
 * state_of() and team_reports(). Time comes from the instant written in each frame, since no test
 * here advances the ManualClock. Contacts, reports and schedules outlive a call, so the order of
 * calls within a test matters.
 */
#include "bots/legacy/bot_brain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bots/strategy/mode_geometry.h"
#include "brain_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::field_bot;
using test::field_world;
using test::fixed_objective;

constexpr double DEG = std::numbers::pi / 180.0;

// The ranking is visible enemy, objective, contact, stimulus, then patrol. Rows with several facts
// set pin that order: objective with contact gives "objective", contact with stimulus gives
// "investigate", and all four give "engage".
TEST(LegacyBrainStateTest, ChooserTakesTheFirstFactInPriorityOrder) {
  struct Case {
    bool visible, objective, contact, stimulus;
    std::string_view branch;
  };
  const Case cases[] = {
      {false, false, false, false, "patrol"},    {true, false, false, true, "engage"},
      {false, true, true, false, "objective"},   {false, false, false, true, "sound"},
      {false, false, true, true, "investigate"}, {true, true, true, true, "engage"},
  };
  _DecisionComposer composer;
  EXPECT_EQ(composer.result(), "patrol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(composer.choose(c.visible, c.objective, c.contact, c.stimulus), c.branch);
  }
  EXPECT_EQ(composer.choose(false, false, true), "investigate");  // no stimulus by default
}

TEST(LegacyBrainStateTest, VectorsAndContactAges) {
  // A length of 0.0000005 counts as no direction at all and gives the zero vector, not a unit
  // vector blown up from noise.
  EXPECT_EQ(normalized_xy(0.0000005, 0.0), (Vector3{}));
  EXPECT_EQ(normalized_xy(0.0, -3.0), (Vector3{0.0, -1.0, 0.0}));
  // The differences are 3, 4 and 12, so the sum is 9 + 16 + 144 = 169, with no square root taken.
  EXPECT_DOUBLE_EQ(_distance_squared({1, 2, 3}, {4, 6, 15}), 169.0);
  const LastSeenContact contact{7, 1, {}, {}, 12.0};
  EXPECT_EQ(contact.age(11.0), 0.0);  // sampled after now
  EXPECT_DOUBLE_EQ(contact.age(14.5), 2.5);
  EXPECT_TRUE(is_zombie_class(CLASS_FAST_ZOMBIE));
  EXPECT_FALSE(is_zombie_class(CLASS_MEDIC));
}

class LegacyBrainTest : public ::testing::Test {
 protected:
  // Both defaults matter: with a rate of 0 the tests expect an intent from every frame that has a
  // usable observer, and with no mode decision the objective source answers nullopt.
  explicit LegacyBrainTest(double decision_hz = 0.0, std::optional<ModeBotDecision> mode = std::nullopt)
      : brain(field_world(), 7, decision_hz, 24.0, clock, fixed_objective(std::move(mode))) {}

  // The id is raised before use, so the first frame is 1 and frame_id afterwards still holds the
  // id of the frame just decided, which the patrol test compares with the intent.
  std::optional<BotIntent> decide(std::int64_t observer, double at,
                                  const std::vector<PlayerSnapshot>& players) {
    return brain.decide(brain_frame(++frame_id, observer, at, players));
  }

  // Must stay declared above brain: members are built in declaration order, and the brain is
  // constructed with this clock.
  ManualClock clock;
  BotBrain brain;
  std::int64_t frame_id = 0;
};

class LegacyBrainPacingTest : public LegacyBrainTest {
 protected:
  LegacyBrainPacingTest() : LegacyBrainTest(8.0) {}
};

// At 8 decisions a second the interval is 0.125 s. The frame at 10.13 is slightly late, yet the
// next slot is 10.25 and not 10.255, so small delays do not add up. The frame at 11.0 is 0.625 s
// behind its slot of 10.375, so the schedule starts again from now, at 11.125.
TEST_F(LegacyBrainPacingTest, TheScheduleKeepsItsCadenceAndRestartsWhenLate) {
  const std::vector<PlayerSnapshot> alone{field_bot(1, 2, 250.5, 250.5)};
  EXPECT_DOUBLE_EQ(brain.decision_interval(), 0.125);
  const std::pair<double, double> steps[] = {
      {10.00, 10.125}, {10.13, 10.25}, {10.25, 10.375}, {11.0, 11.125}};
  for (const auto& [at, next] : steps) {
    SCOPED_TRACE(at);
    EXPECT_TRUE(decide(1, at, alone));
    EXPECT_NEAR(brain.state_of(1, 1)->next_decision_at, next, 1e-9);
  }
}

TEST_F(LegacyBrainPacingTest, AnEarlyFrameStillRecordsItsSighting) {
  const PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);
  ASSERT_TRUE(decide(1, 10.0, {self, field_bot(9, 3, 210.5, 250.5)}));
  EXPECT_TRUE(brain.state_of(1, 1)->contacts.empty());  // behind the bot
  // The first decision put the next one at 10.125, so this frame is too early for an intent.
  // Perception must run all the same, or an enemy glimpsed between two decisions would be lost.
  EXPECT_FALSE(decide(1, 10.05, {self, field_bot(9, 3, 270.5, 250.5, std::numbers::pi)}));
  const _BrainState* state = brain.state_of(1, 1);
  ASSERT_EQ(state->contacts.size(), 1u);
  EXPECT_EQ(state->contacts[0].position.x, 270.5);
  EXPECT_EQ(state->target_id, 9);
  EXPECT_EQ(brain.team_reports().size(), 1u);
}

TEST_F(LegacyBrainTest, AMissingDeadOrUnspawnedObserverYieldsNothing) {
  PlayerSnapshot dead = field_bot(1, 2, 250.5, 250.5);
  dead.alive = false;
  PlayerSnapshot unspawned = field_bot(1, 2, 250.5, 250.5);
  unspawned.spawned = false;
  PlayerSnapshot other_generation = field_bot(1, 2, 250.5, 250.5);
  other_generation.generation = 2;
  // The last of the three fails because brain_frame() asks for observer generation 1 while the
  // snapshot carries generation 2.
  for (const PlayerSnapshot& observer : {dead, unspawned, other_generation}) {
    EXPECT_FALSE(decide(1, 10.0, {observer, field_bot(2, 2, 260.5, 250.5)}));
  }
  EXPECT_FALSE(decide(1, 10.0, {field_bot(2, 2, 260.5, 250.5)}));
  EXPECT_TRUE(brain.states().empty());
  // The frames carry map epoch 1, so a value still at -1 shows that they were turned away before
  // the brain took over anything from them.
  EXPECT_EQ(brain.map_epoch(), -1);
}

TEST_F(LegacyBrainTest, TheViewConeWidensOnceTheBotKnowsOfAnEnemy) {
  const PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);  // facing +x
  // Puts the enemy 20 blocks away at the given angle from the bot's facing, so that only the angle
  // varies between the cases.
  const auto enemy_at = [](double degrees) {
    return field_bot(9, 3, 250.5 + 20.0 * std::cos(degrees * DEG), 250.5 + 20.0 * std::sin(degrees * DEG));
  };
  for (double degrees : {70.0, -70.0, 100.0}) {
    SCOPED_TRACE(degrees);
    EXPECT_TRUE(brain._visible_enemies(brain_frame(1, 1, 10.0, {self, enemy_at(degrees)}), self, {}).empty());
  }
  EXPECT_EQ(brain._visible_enemies(brain_frame(1, 1, 10.0, {self, enemy_at(55.0)}), self, {}).size(), 1u);

  _BrainState alerted;
  // The known contact is player 42, not the enemy being tested: knowing of one enemy widens the
  // cone for others too. The edge moves from between 55 and 70 degrees to between 89 and 100.
  alerted.contacts.push_back({42, 1, {300, 300, 190}, {}, 9.0});
  for (double degrees : {70.0, -89.0}) {
    SCOPED_TRACE(degrees);
    EXPECT_EQ(
        brain._visible_enemies(brain_frame(1, 1, 10.0, {self, enemy_at(degrees)}), self, alerted).size(), 1u);
  }
  EXPECT_TRUE(
      brain._visible_enemies(brain_frame(1, 1, 10.0, {self, enemy_at(100.0)}), self, alerted).empty());

  // Teammates, the dead and the far are never seen; one straight overhead is.
  PlayerSnapshot dead = enemy_at(0.0);
  dead.alive = false;
  PlayerSnapshot above = field_bot(9, 3, 250.5, 250.5);
  // z grows downward, so subtracting raises the eye. With x and y equal to the bot's there is no
  // horizontal bearing to hold against the cone, and the enemy must still count as seen.
  above.eye.z -= 10.0;
  const PlayerSnapshot far = field_bot(9, 3, 250.5 + 161.0, 250.5);
  const PlayerSnapshot mate = field_bot(9, 2, 270.5, 250.5);
  for (const PlayerSnapshot& other : {dead, far, mate})
    EXPECT_TRUE(brain._visible_enemies(brain_frame(1, 1, 10.0, {self, other}), self, {}).empty());
  EXPECT_EQ(brain._visible_enemies(brain_frame(1, 1, 10.0, {self, above}), self, {}).size(), 1u);

  // In a live decision, the unalerted bot ignores the enemy at 70 degrees until a report alerts it.
  ASSERT_TRUE(decide(1, 10.0, {self, enemy_at(70.0)}));
  EXPECT_TRUE(brain.state_of(1, 1)->contacts.empty());
}

TEST_F(LegacyBrainTest, TeammatesLearnOfASightingLateAndTheOtherTeamNever) {
  const PlayerSnapshot spotter = field_bot(1, 2, 250.5, 250.5);                 // faces the enemy
  const PlayerSnapshot mate = field_bot(2, 2, 240.5, 250.5, std::numbers::pi);  // faces away
  const PlayerSnapshot enemy = field_bot(9, 3, 270.5, 250.5, std::numbers::pi);
  const PlayerSnapshot enemy_mate = field_bot(10, 3, 280.5, 270.5, std::numbers::pi / 2);
  std::vector<PlayerSnapshot> players{spotter, mate, enemy, enemy_mate};
  ASSERT_TRUE(decide(1, 10.0, players));
  ASSERT_EQ(brain.team_reports().size(), 1u);
  // Copied, because later decisions add to the list while the test still needs the times of this
  // first report.
  const _TeamReport report = brain.team_reports()[0];
  // The delay runs from 0.4 to 1.0 s after the sighting at 10.0. The checks on the teammate below
  // rely on these two bounds: 10.39 is too early for any delay and 11.0 is late enough for every
  // one.
  EXPECT_GE(report.deliver_at, 10.4);
  EXPECT_LE(report.deliver_at, 11.0);
  EXPECT_DOUBLE_EQ(report.expires_at, report.deliver_at + CONTACT_LIFETIME);

  players[2].position.y += 6.0;  // the enemy moves on; the report keeps the sighting
  players[2].eye.y += 6.0;
  ASSERT_TRUE(decide(1, 10.5, players));  // a second sighting within 1 s
  EXPECT_EQ(brain.team_reports().size(), 1u);

  // This frame is older than the one just decided for bot 1, which works because each bot is asked
  // on its own timeline here.
  ASSERT_TRUE(decide(2, 10.39, players));
  EXPECT_EQ(brain.state_of(2, 1)->contact(9), nullptr);
  // The mate faces away from the enemy, so a contact it holds now can only have come through the
  // report.
  ASSERT_TRUE(decide(2, 11.0, players));
  const LastSeenContact* learnt = brain.state_of(2, 1)->contact(9);
  ASSERT_NE(learnt, nullptr);
  EXPECT_EQ(learnt->position, enemy.position);
  // The position is the one seen at 10.0, before the enemy moved 6 blocks, but the age counts from
  // delivery, so a late report does not arrive already stale.
  EXPECT_DOUBLE_EQ(learnt->seen_at, report.deliver_at);
  for (double at : {10.5, 11.0, 12.0}) {
    ASSERT_TRUE(decide(10, at, players));
    EXPECT_EQ(brain.state_of(10, 1)->contact(9), nullptr);
  }
  ASSERT_TRUE(decide(1, 11.0, players));  // a second later the spotter reports again
  EXPECT_EQ(brain.team_reports().size(), 2u);
}

TEST_F(LegacyBrainTest, AnewLifeGetsAFreshState) {
  PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);
  const PlayerSnapshot enemy = field_bot(9, 3, 270.5, 250.5);
  ASSERT_TRUE(decide(1, 10.0, {self, enemy}));
  // The key stays {1, 1} across lives, so a new life is recognised by life_id in the snapshot and
  // not by a new entry. The values planted here must be gone after the next decision.
  _BrainState& state = brain.states().at({1, 1});
  state.next_breach_at = 50.0;
  ASSERT_FALSE(state.contacts.empty());
  self.life_id = 2;
  ASSERT_TRUE(decide(1, 10.5, {self, field_bot(9, 3, 250.5, 290.5)}));  // the enemy now out of sight
  const _BrainState* fresh = brain.state_of(1, 1);
  EXPECT_EQ(fresh->life_id, 2);
  EXPECT_EQ(fresh->next_breach_at, 0.0);
  EXPECT_TRUE(fresh->contacts.empty());

  // A bot that leaves the frames is forgotten.
  ASSERT_TRUE(decide(9, 11.0, {enemy}));
  // The frame just decided lists player 9 alone, so a decision for one bot also drops the state of
  // players that are absent from its frame.
  EXPECT_EQ(brain.state_of(1, 1), nullptr);
}

TEST_F(LegacyBrainTest, PatrolIntentIsShortLivedAndCarriesTheWeapon) {
  PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);
  self.weapon_tool = RIFLE_TOOL;
  self.loadout = {SPADE_TOOL, RIFLE_TOOL};
  const std::optional<BotIntent> intent = decide(1, 10.0, {self});
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->bot_id, 1);
  EXPECT_EQ(intent->frame_id, frame_id);
  // The stamp is compared with the brain's clock and not with the frame's time of 10.0. Whoever
  // checks the expiry 0.4 s later has to use that same clock.
  EXPECT_EQ(intent->created_at, clock.monotonic());
  EXPECT_NEAR(intent->expires_at - intent->created_at, 0.4, 1e-9);
  EXPECT_EQ(intent->tool_id, RIFLE_TOOL);
  EXPECT_EQ(intent->life_id, -1);
  EXPECT_EQ(intent->priority, BotIntentPriority::ROUTINE);
  EXPECT_FALSE(intent->movement.sprint);
  EXPECT_NEAR(std::hypot(intent->movement.direction.x, intent->movement.direction.y), 1.0, 1e-12);
  ASSERT_TRUE(intent->look);
  EXPECT_FALSE(intent->look->visible);
  // Only the horizontal distance is fixed, at 8 blocks from the eye. A bot travelling to an
  // objective looks 10 ahead instead.
  EXPECT_NEAR(std::hypot(intent->look->target.x - self.eye.x, intent->look->target.y - self.eye.y), 8.0,
              1e-9);
  ASSERT_EQ(intent->debug_path.size(), 2u);
  EXPECT_EQ(intent->debug_role, "");

  self.loadout = {SPADE_TOOL};  // a weapon not in the loadout is not taken
  EXPECT_EQ(decide(1, 11.0, {self})->tool_id, -1);
}

ModeBotDecision decision_at(const Vector3& position, double priority) {
  ModeBotDecision decision;
  decision.position = position;
  decision.role = "tdm_anchor";
  decision.objective_priority = priority;
  decision.arrival_radius = 6.0;
  return decision;
}

TEST(LegacyBrainObjectiveTest, APressingObjectiveStopsInvestigatingContacts) {
  const PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5, std::numbers::pi);
  // The two values sit on either side of the limit: 0.69 still lets the bot chase a contact, while
  // 0.7 itself already counts as pressing.
  for (double priority : {0.69, 0.7}) {
    SCOPED_TRACE(priority);
    ManualClock clock;
    // The objective is where the bot stands, so it has arrived and only the contact can lead it.
    BotBrain brain(field_world(), 1, 0.0, 24.0, clock, fixed_objective(decision_at(self.position, priority)));
    // This first decision creates the state that the next line fetches with at(), which would
    // throw without it. The contact planted there is 0.7 s old when the second frame is decided.
    brain.decide(brain_frame(1, 1, 10.0, {self}));
    brain.states().at({1, 1}).contacts.push_back({9, 1, {280.5, 250.5, test::FIELD_BODY_Z}, {}, 9.5});
    const std::optional<BotIntent> intent = brain.decide(brain_frame(2, 1, 10.2, {self}));
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->movement.sprint, priority < 0.7);  // investigating sprints; patrol walks
  }
}

TEST(LegacyBrainObjectiveTest, TheObjectiveBranchTravelsWithTheDecisionsRole) {
  const PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);
  ManualClock clock;
  // The goal is 40 blocks along +x, well outside the arrival radius of 6, so the bot has to
  // travel.
  const Vector3 goal{290.5, 250.5, test::FIELD_BODY_Z};
  BotBrain brain(field_world(), 1, 0.0, 24.0, clock, fixed_objective(decision_at(goal, 0.5)));
  const std::optional<BotIntent> intent = brain.decide(brain_frame(1, 1, 10.0, {self}));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "tdm_anchor");
  EXPECT_TRUE(intent->movement.sprint);
  EXPECT_GT(intent->movement.direction.x, 0.9);
  ASSERT_TRUE(intent->look);
  EXPECT_NEAR(std::hypot(intent->look->target.x - self.eye.x, intent->look->target.y - self.eye.y), 10.0,
              1e-9);
  EXPECT_EQ(brain.state_of(1, 1)->path_goal, goal);
}

// The enemy is 20 blocks from the bot and about 44.7 from the objective, so a radius of 5 leaves
// it out and 50 takes it in by either measure. The radius limits fighting, not perception: the
// contact is stored in both cases.
TEST(LegacyBrainObjectiveTest, AnEnemyTheModeKeepsOutOfReachIsRememberedButNotEngaged) {
  const PlayerSnapshot self = field_bot(1, 2, 250.5, 250.5);
  const PlayerSnapshot enemy = field_bot(9, 3, 270.5, 250.5);
  for (double engagement_radius : {5.0, 50.0}) {
    SCOPED_TRACE(engagement_radius);
    ModeBotDecision decision = decision_at({250.5, 290.5, test::FIELD_BODY_Z}, 0.5);
    decision.engagement_radius = engagement_radius;
    ManualClock clock;
    BotBrain brain(field_world(), 1, 0.0, 24.0, clock, fixed_objective(decision));
    const std::optional<BotIntent> intent = brain.decide(brain_frame(1, 1, 10.0, {self, enemy}));
    ASSERT_TRUE(intent);
    EXPECT_NE(brain.state_of(1, 1)->contact(9), nullptr);
    // Out of reach the bot keeps to its objective; in reach it engages.
    EXPECT_EQ(intent->debug_role, engagement_radius < 20.0 ? "tdm_anchor" : "combat_engage");
  }
}

TEST(LegacyBrainDeterminismTest, OneSeedAndOneFrameSequenceGiveTheSameIntents) {
  const auto run = [] {
    ManualClock clock;
    // Each run gets its own brain and clock but shares field_world(), so equal results also show
    // that the first run left nothing in the world that alters the second.
    BotBrain brain(field_world(), 99, 8.0, 24.0, clock, fixed_objective());
    std::vector<PlayerSnapshot> players{field_bot(1, 2, 250.5, 250.5), field_bot(2, 2, 240.5, 260.5, 1.0),
                                        field_bot(9, 3, 270.5, 250.5, std::numbers::pi)};
    std::vector<BotIntent> intents;
    std::int64_t frame_id = 0;
    for (int step = 0; step < 40; ++step) {
      const double at = 10.0 + 0.1 * step;
      // Position and eye are separate fields and must move together. The enemy slides from y 250.5
      // to 270.0 over the 40 steps.
      players[2].position.y = players[2].eye.y = 250.5 + step * 0.5;
      for (std::int64_t bot : {1, 2, 9})
        if (auto intent = brain.decide(brain_frame(++frame_id, bot, at, players))) intents.push_back(*intent);
    }
    return intents;
  };
  const std::vector<BotIntent> first = run();
  // Guards against two empty runs comparing equal. There are 120 frames, but at 0.1 s apart some
  // come before a bot's 0.125 s interval is over and yield no intent.
  EXPECT_GT(first.size(), 40u);
  EXPECT_EQ(first, run());
}

}  // namespace
}  // namespace tf::bots
