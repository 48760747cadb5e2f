/*
 * Steps players on the flat map to check what blasts, landings and movement do to a body. A blast
 * push is queued for a coming input frame and applied when that frame is consumed, or at once when
 * it cannot be queued. Landing damage is scaled by air time and by a recent push from the player's
 * own rocket, then let through or dropped by the server's rules. A disguise breaks on movement
 * buttons or on drifting from its anchor, with a grace period for frames older than its
 * activation. Tests move the clock by hand, and frame-driven ones advance the loop count with it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "gamedata/enums.h"
#include "player/explosion_impulse.h"
#include "player/player.h"

#include "player/flat_world.h"

namespace tf {
namespace {

using test::DT;
using test::FlatWorld;
using test::STANDING_EYE_Z;

// Input frames hold their buttons by index, unlike InputState with its named fields.
constexpr std::size_t RIGHT = 3;

MovementFlags buttons(std::initializer_list<std::size_t> down) {
  MovementFlags flags{};
  for (std::size_t index : down) flags[index] = true;
  return flags;
}

// Used by the test that reads the debug note left by an applied push.
ServerConfig capturing() {
  ServerConfig config;
  config.movement_debug_capture = true;
  return config;
}

// Records one client frame and runs the tick that consumes it.
void frame_and_tick(FlatWorld& w, Player& p, long long label) {
  // The frame has to be in the buffer before simulate_tick runs, or the tick would have no new
  // frame to consume.
  p.record_input_frame(label, MovementFlags{}, Vec3d{1.0, 0.0, 0.0}, std::nullopt, w.server->loop_count);
  ++w.server->loop_count;
  w.clock.advance(DT);
  p.simulate_tick(DT);
}

// Two blocks to the low-x side of the body at 100.5 and level with its eye, so the push runs along
// +x. For a standing body the falloff at radius 8 is (64 - 4.5625) / 64, about 0.929.
const Vec3d BLAST_BESIDE = {98.5, 100.5, STANDING_EYE_Z};

// Distance and direction use different points. Falloff is measured to a point 0.75 below the
// target position, since z grows downwards, while the push runs towards the position itself. A
// centre level with the measuring point therefore still lifts the body.
TEST(ExplosionImpulse, PushesAwayFromTheCentreScaledByFalloff) {
  const Vec3d centre = {0.0, 0.0, 0.75};  // level with a standing body's measuring point
  const Vec3d target = {2.0, 0.0, 0.0};
  // falloff (16 - 4) / 16 = 0.75: length 1 + 0.75 x (3 - 1) = 2.5 along (2, 0, -0.75).
  const auto impulse = explosion_impulse(centre, target, 4.0, 1.0, 3.0);
  ASSERT_TRUE(impulse);
  // About 2.136, so the expected push is roughly 2.341 in x and -0.878 in z.
  const double length = std::sqrt(4.0 + 0.75 * 0.75);
  EXPECT_NEAR((*impulse)[0], 2.0 / length * 2.5, 1e-12);
  EXPECT_NEAR((*impulse)[2], -0.75 / length * 2.5, 1e-12);
  EXPECT_FALSE(explosion_impulse(centre, {5.0, 0.0, 0.0}, 4.0, 1.0, 3.0)) << "outside the radius";
  // The measuring point is 0.75 away and well inside the radius, but the direction has zero length
  // and cannot be normalised, so there is no push.
  EXPECT_FALSE(explosion_impulse(centre, centre, 4.0, 1.0, 3.0)) << "on the centre";
  EXPECT_FALSE(explosion_impulse(centre, target, 4.0, 0.0, 0.0)) << "zero knockback";
  // With false the measuring point is already level with the centre, the nearest it can be for
  // this target.
  EXPECT_LT(explosion_falloff(centre, target, 4.0, true), explosion_falloff(centre, target, 4.0, false));
}

TEST(ExplosionImpulse, QueuedPushAppliesOnTheFrameItTargetsFromThatFramesPosition) {
  FlatWorld w(capturing());
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  // A hundred frames settle the body and bring the receive sequence to a known value for the
  // target below.
  for (long long label = 1; label <= 100; ++label) frame_and_tick(w, p, label);
  ASSERT_EQ(p._input_buffer.receive_sequence(), 100);

  // The target is counted from the newest received frame: 100 + 3 = 103.
  EXPECT_EQ(p.queue_explosion_impulse(3, BLAST_BESIDE, 8.0, 0.5, 1.0), 103);
  frame_and_tick(w, p, 101);
  frame_and_tick(w, p, 102);
  EXPECT_FALSE(p.last_applied_explosion_impulse_debug);
  EXPECT_EQ(p._pending_explosion_impulses.size(), 1U);
  // Read right before the due tick, because the push has to be worked out from where the body
  // stands at that moment, before the frame moves it.
  const Vec3d before = p.position();
  frame_and_tick(w, p, 103);
  ASSERT_TRUE(p.last_applied_explosion_impulse_debug);
  const ExplosionImpulseNote& note = *p.last_applied_explosion_impulse_debug;
  EXPECT_EQ(note.input_sequence, 103);
  EXPECT_EQ(note.target_input_sequence, 103);
  EXPECT_EQ(note.position, before);
  EXPECT_EQ(note.impulse, *explosion_impulse(BLAST_BESIDE, before, 8.0, 0.5, 1.0));
  EXPECT_TRUE(p._pending_explosion_impulses.empty());
  EXPECT_GT(p.x, before[0]) << "pushed away from the blast";
}

TEST(ExplosionImpulse, AFullQueueAndBotsApplyAtOnce) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  for (std::size_t i = 0; i < PENDING_VELOCITY_IMPULSE_LIMIT; ++i)
    ASSERT_TRUE(p.queue_explosion_impulse(3, BLAST_BESIDE, 8.0, 0.5, 1.0));
  // Queued pushes leave the velocity untouched until their frame comes.
  EXPECT_EQ(p.vx, 0.0);
  // With no room left, the push is applied immediately instead of being lost. The empty result
  // tells the caller that no frame was targeted, and the queue keeps its size.
  EXPECT_FALSE(p.queue_explosion_impulse(3, BLAST_BESIDE, 8.0, 0.5, 1.0));
  EXPECT_GT(p.vx, 0.0);
  EXPECT_EQ(p._pending_explosion_impulses.size(), PENDING_VELOCITY_IMPULSE_LIMIT);

  Player& bot = w.live(1, 120.5, 100.5, STANDING_EYE_Z);
  bot.is_bot = true;
  // A bot gets the immediate path even with an empty queue.
  EXPECT_FALSE(bot.queue_explosion_impulse(3, {118.5, 100.5, STANDING_EYE_Z}, 8.0, 0.5, 1.0));
  EXPECT_GT(bot.vx, 0.0);
  EXPECT_TRUE(bot._pending_explosion_impulses.empty());
}

// No frame has been recorded yet, so the offsets become the target labels 5 and 2, with 0 raised
// to 1.
TEST(ExplosionImpulse, ApplyingThroughASequenceTakesOnlyTheDuePushes) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  p.queue_explosion_impulse(5, BLAST_BESIDE, 8.0, 0.5, 1.0);
  p.queue_explosion_impulse(2, BLAST_BESIDE, 8.0, 0.5, 1.0);
  p.queue_explosion_impulse(0, BLAST_BESIDE, 8.0, 0.5, 1.0);  // at least one frame on
  // Takes nothing, which shows that the offset of 0 was not stored as label 0.
  p._apply_explosion_impulses_through(0);
  EXPECT_EQ(p._pending_explosion_impulses.size(), 3U);
  // Takes labels 2 and 1. The push for label 5 was queued first, yet it must not hold back the due
  // ones queued after it.
  p._apply_explosion_impulses_through(2);
  ASSERT_EQ(p._pending_explosion_impulses.size(), 1U);
  EXPECT_EQ(p._pending_explosion_impulses.front().target_input_sequence, 5);
}

struct AirCase {
  const char* name;
  double air_frames;
  double expected;  // of 30
};

class FallDamageAirTime : public ::testing::TestWithParam<AirCase> {};

// The share of damage is (frames - 1) / 3, held between 0 and 1: two frames give 1/3 of 30 = 10,
// three give 20, and four or more the full 30.
TEST_P(FallDamageAirTime, ShortHopsCostAFractionOfTheLanding) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  EXPECT_NEAR(p.scaled_fall_damage(30.0, GetParam().air_frames / 60.0), GetParam().expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, FallDamageAirTime,
                         ::testing::Values(AirCase{"one_frame", 1, 0.0}, AirCase{"two_frames", 2, 10.0},
                                           AirCase{"three_frames", 3, 20.0}, AirCase{"four_frames", 4, 30.0},
                                           AirCase{"long_fall", 90, 30.0}),
                         [](const auto& named) { return std::string(named.param.name); });

struct PushCase {
  const char* name;
  int kill_type;
  double seconds_before_takeoff;
  double expected;  // of 30 after a long flight
};

class RocketJumpLanding : public ::testing::TestWithParam<PushCase> {};

// A qualifying push leaves a fifth of the damage, 30 x 0.2 = 6. The 1.0 s flight is long enough
// that air time takes nothing off, so any cut comes from the push.
TEST_P(RocketJumpLanding, OwnRocketPushJustBeforeTakeOffCutsTheLanding) {
  const PushCase& c = GetParam();
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  // The body must be known to stand on the ground first, so that the later jump counts as a fresh
  // take-off.
  p.update(DT);
  ASSERT_FALSE(p.airborne);
  p.note_own_blast_push(c.kill_type);
  w.clock.advance(c.seconds_before_takeoff);
  p.input.jump = true;
  p.update(DT);
  ASSERT_TRUE(p.airborne);
  // Updates do not move the clock, so the gap between push and take-off is exactly the case's
  // value.
  EXPECT_DOUBLE_EQ(p._airborne_since, w.clock.monotonic());
  EXPECT_NEAR(p.scaled_fall_damage(30.0, 1.0), c.expected, 1e-9);
}

// The 0.4 s and 0.6 s cases bracket the time limit. The grenade push is more recent than both, so
// its kill type is what rules it out.
INSTANTIATE_TEST_SUITE_P(Cases, RocketJumpLanding,
                         ::testing::Values(PushCase{"rocket_0_4_s_before", ROCKET_KILL, 0.4, 6.0},
                                           PushCase{"rocket2_0_4_s_before", ROCKET2_KILL, 0.4, 6.0},
                                           PushCase{"builder_rocket_0_4_s_before", UGC_ROCKET2_KILL, 0.4,
                                                    6.0},
                                           PushCase{"rocket_0_6_s_before", ROCKET_KILL, 0.6, 30.0},
                                           PushCase{"grenade_0_1_s_before", GRENADE_KILL, 0.1, 30.0}),
                         [](const auto& named) { return std::string(named.param.name); });

// A fall from high above the flat map, stepped until the body lands.
int health_after_long_fall(bool fall_damage) {
  ServerConfig config;
  config.fall_damage = fall_damage;
  FlatWorld w(config);
  Player& p = w.live(0, 100.5, 100.5, 0.0);
  // 900 steps are 15 simulated seconds, a bound that keeps a body that fails to land from hanging
  // the test. Death also ends the loop.
  for (int i = 0; i < 900 && !p.last_landed && p.alive; ++i) p.update(DT);
  // Holds with fall damage off as well: the physics still reports the fall, and the server setting
  // decides whether it costs health.
  EXPECT_GT(p.last_fall_result, 0);
  if (p.alive) {
    EXPECT_TRUE(p.last_landed);
    EXPECT_EQ(p._fall_air_time, 0.0) << "closed with the landing";
  }
  return p.health;
}

TEST(FallDamage, ALongFallHurtsOnlyWithFallDamageOn) {
  EXPECT_LT(health_after_long_fall(true), 100);
  EXPECT_EQ(health_after_long_fall(false), 100);
}

struct LandingRuleCase {
  const char* name;
  bool fall_damage;
  bool water_rule;
  double z;
  int health;
};

class LandingRule : public ::testing::TestWithParam<LandingRuleCase> {};

// No fall is simulated. The landing state is written by hand and the rule called directly, so a
// hurtful landing costs 30 x 2/3 = 20 and leaves 80 health.
TEST_P(LandingRule, FallDamageAndTheWaterRuleDecideWhetherALandingHurts) {
  const LandingRuleCase& c = GetParam();
  ServerConfig config;
  config.fall_damage = c.fall_damage;
  // Both settings must be in place before FlatWorld is built, because it takes the config by
  // value.
  config.game_rules.values["RULE_ENABLE_FALL_ON_WATER_DAMAGE"] = c.water_rule;
  FlatWorld w(config);
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  // Height alone picks the surface: 59.75 is standing eye height on the flat map, and 237.5 counts
  // as water.
  p.z = c.z;
  p.last_fall_result = 30;
  p._fall_air_time = 3.0 / 60.0;  // two thirds of the landing
  p._apply_landing_rule();
  EXPECT_EQ(p.health, c.health);
}

// The fall_damage_off cases keep the water rule on, showing that it cannot bring damage back by
// itself.
INSTANTIATE_TEST_SUITE_P(Cases, LandingRule,
                         ::testing::Values(LandingRuleCase{"on_land", true, false, 59.75, 80},
                                           LandingRuleCase{"fall_damage_off", false, true, 59.75, 100},
                                           LandingRuleCase{"water_with_rule", true, true, 237.5, 80},
                                           LandingRuleCase{"water_without_rule", true, false, 237.5, 100},
                                           LandingRuleCase{"water_fall_damage_off", false, true, 237.5, 100}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(FallDamage, TheRocketMarkEndsWithTheLanding) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, 20.0);
  p.note_own_blast_push(ROCKET_KILL);
  // The clock stands still during this loop, so the mark is removed by the landing and not by
  // running out of time.
  for (int i = 0; i < 900 && !p.last_landed; ++i) p.update(DT);
  ASSERT_TRUE(p.last_landed);
  EXPECT_FALSE(p._rocket_jump_blast_at);
}

// ------------------------------------------------------------------ disguise

Player& disguised_at_rest(FlatWorld& w) {
  // The body settles before the disguise goes on, so the anchor is first set by an update that the
  // caller makes.
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  p.update(DT);
  p.disguised = true;
  return p;
}

struct DisguiseCase {
  const char* name;
  InputState input;
  Vec3d aim;
  bool breaks;
};

class DisguiseButtons : public ::testing::TestWithParam<DisguiseCase> {};

// The anchor is set with neutral input first, so a break in the second update comes from the
// case's own buttons or aim.
TEST_P(DisguiseButtons, MovementAndJumpButtonsBreakItCrouchAndTurningDoNot) {
  const DisguiseCase& c = GetParam();
  FlatWorld w;
  Player& p = disguised_at_rest(w);
  p.update(DT);  // sets the anchor
  p.input = c.input;
  p.set_orientation_vector(c.aim[0], c.aim[1], c.aim[2]);
  p.update(DT);
  EXPECT_EQ(p.disguised, !c.breaks);
}

// Taking a pointer to member lets each table row hold exactly one button down.
InputState with(bool InputState::*button) {
  InputState input;
  input.*button = true;
  return input;
}

INSTANTIATE_TEST_SUITE_P(Cases, DisguiseButtons,
                         ::testing::Values(DisguiseCase{"up", with(&InputState::up), {1, 0, 0}, true},
                                           DisguiseCase{"down", with(&InputState::down), {1, 0, 0}, true},
                                           DisguiseCase{"left", with(&InputState::left), {1, 0, 0}, true},
                                           DisguiseCase{"right", with(&InputState::right), {1, 0, 0}, true},
                                           DisguiseCase{"jump", with(&InputState::jump), {1, 0, 0}, true},
                                           DisguiseCase{
                                               "crouch", with(&InputState::crouch), {1, 0, 0}, false},
                                           DisguiseCase{"turn", InputState{}, {0, -1, 0}, false}),
                         [](const auto& named) { return std::string(named.param.name); });

struct PushAsideCase {
  const char* name;
  double dx;
  bool breaks;
};

class DisguisePush : public ::testing::TestWithParam<PushAsideCase> {};

TEST_P(DisguisePush, AHorizontalMoveBeyondHalfABlockBreaksIt) {
  FlatWorld w;
  Player& p = disguised_at_rest(w);
  p.update(DT);
  // Without an anchor, the next update would set one at the shifted position and no shift could
  // break the disguise.
  ASSERT_TRUE(p._disguise_anchor);
  // Moves the body with no button held, leaving the distance from the anchor as the sole cause of
  // a break.
  p.set_position(p.x + GetParam().dx, p.y, p.z);
  p.update(DT);
  EXPECT_EQ(p.disguised, !GetParam().breaks);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisguisePush,
                         ::testing::Values(PushAsideCase{"pushed_0_6", 0.6, true},
                                           PushAsideCase{"nudged_0_4", 0.4, false}),
                         [](const auto& named) { return std::string(named.param.name); });

// Queues client frames 1 to 9 with the right button held, so the
// activation label 8 is plausible from the start.
void queue_moving_frames(FlatWorld& w, Player& p) {
  // All nine frames are buffered before the first tick, and each tick then consumes one label.
  for (long long label = 1; label <= 9; ++label)
    p.record_input_frame(label, buttons({RIGHT}), Vec3d{1.0, 0.0, 0.0}, std::nullopt, w.server->loop_count);
}

// Like frame_and_tick, but records nothing, because the frames are already queued.
void tick(FlatWorld& w, Player& p) {
  ++w.server->loop_count;
  w.clock.advance(DT);
  p.simulate_tick(DT);
}

TEST(Disguise, FramesBeforeTheActivationFrameBreakNothingWithinItsDeadline) {
  FlatWorld w;
  Player& p = disguised_at_rest(w);
  queue_moving_frames(w, p);
  // The pair holds the activation label and the clock time at which the grace runs out. Eight
  // ticks take about 0.13 s, well inside the 1.5 s.
  p._disguise_pending_input = std::pair<long long, double>{8, w.clock.monotonic() + 1.5};
  // Labels 1 to 8 step with the buttons of the frame before (the first with
  // none), all older than the activation label 8: the anchor follows.
  for (long long label = 1; label <= 8; ++label) {
    tick(w, p);
    ASSERT_EQ(p.last_applied_input_loop, label);
    ASSERT_TRUE(p.disguised) << "label " << label;
    // The anchor moves along with the body, so distance covered during the grace is not held
    // against the disguise afterwards.
    ASSERT_EQ(p._disguise_anchor, p.position()) << "label " << label;
  }
  // Shows that the held button really took effect; a body standing still would have kept its
  // disguise anyway.
  EXPECT_GT(std::hypot(p.x - 100.5, p.y - 100.5), 0.05) << "the body did move";
  // The ninth tick steps with the buttons of frame 8, the activation frame, so the grace no longer
  // covers them.
  tick(w, p);
  EXPECT_FALSE(p.disguised) << "the activation frame's own buttons count";
  EXPECT_FALSE(p._disguise_pending_input);
}

TEST(Disguise, APassedDeadlineEndsTheGrace) {
  FlatWorld w;
  Player& p = disguised_at_rest(w);
  queue_moving_frames(w, p);
  p._disguise_pending_input = std::pair<long long, double>{8, w.clock.monotonic() + 1.5};
  w.clock.advance(1.5);
  // This tick passes the deadline and drops the grace, but still steps without buttons, so the
  // disguise is not checked yet.
  tick(w, p);
  EXPECT_FALSE(p._disguise_pending_input);
  // Steps with the buttons of frame 1. That label is older than 8, yet with the grace gone it
  // breaks the disguise.
  tick(w, p);
  EXPECT_FALSE(p.disguised);
}

}  // namespace
}  // namespace tf
