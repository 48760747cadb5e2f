/*
 * Follows a bot's intent through the director: intake, target lock and aim, then the latched
 * action, its queue and the commit through the gateway. ActFixture bots run with recording
 * services, and most tests call the director's internal steps directly with chosen times, so each
 * stage can be checked without waiting for ticks. The usual order is _latch_action,
 * _try_pending_action, which queues an action once the aim fits, and drain_actions, which commits
 * from the queue; some tests call _commit_pending_action directly. RuntimeBot holds the state
 * these steps share. The last test runs the whole path in server ticks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "bots/runtime/bot_action_gateway.h"
#include "bots/runtime/bot_aim_motor.h"
#include "bots/strategy/engagement_envelope.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "gateway_fakes.h"
#include "intent_builder.h"
#include "player/player.h"
#include "player/world_update_row.h"
#include "protocol/packets.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

using bots::BotActionKind;
using bots::BotIntentPriority;

constexpr double DEGREE = std::numbers::pi / 180.0;

// Started director, bots of team 1 with fast and exact aim, a recording gateway.
struct ActFixture {
  // The director must be started and a bot added before its RuntimeBot can be looked up. The
  // recording gateway goes in last, and the fake pointer is good for as long as the director keeps
  // that gateway.
  explicit ActFixture(int count = 1) {
    d.director->start(0);
    for (int i = 0; i < count; ++i) {
      Player* bot = d.director->add_bot(TEAM1);
      bot->set_tool(RIFLE_TOOL, true);
      RuntimeBot& runtime = d.director->_runtime.at(bot->id);
      // Top skill without aim noise makes the aim repeatable; tests that need noise, overshoot or
      // slower reactions change the profile themselves.
      runtime.profile.skill = 1.0;
      runtime.profile.aim_noise = 0.0;
      runtime.profile.turn_speed = 8.0;
      runtime.profile.turn_acceleration = 60.0;
      bots_.push_back(bot);
    }
    auto owned = std::make_unique<FakeServices>(*d.h.server);
    fake = owned.get();
    d.director->gateway = std::make_unique<BotActionGateway>(*d.h.server, std::move(owned));
  }

  Player& bot(int i = 0) const { return *bots_.at(static_cast<std::size_t>(i)); }
  // Looked up by id on each call, so it throws once the bot has been removed from the director.
  RuntimeBot& runtime(int i = 0) const { return d.director->_runtime.at(bot(i).id); }
  double now() const { return d.now(); }

  // A point ahead of the bot and above its eye, in open air, with the bot looking at it.
  bots::Vector3 face_open_sky(int i = 0) const {
    const Vec3d eye = bot(i).eye();
    // The same direction as the returned point, which is 5 ahead and 5 up, so the aim error starts
    // at zero. Up is negative z.
    bot(i).set_orientation_vector(1.0, 0.0, -1.0);
    return {eye[0] + 5.0, eye[1], eye[2] - 5.0};
  }

  // A fire intent at a visible point, latched and current.
  bots::BotIntent latch_fire(int i, const bots::Vector3& point, std::int64_t frame,
                             BotIntentPriority priority = BotIntentPriority::COMBAT) {
    // Writes the intent and the latch straight into the runtime, past the intake.
    // last_intent_frame and the target lock therefore stay as they were, and a test that needs
    // them sets them by hand.
    bots::BotIntent intent = intent_for(*d.director, bot(i), frame);
    intent.expires_at = now() + 1.0;
    // The fields are the point, whether it is visible, the target's id and generation, and a
    // height offset for the aim. An id of -1 means a bare point with no player behind it.
    intent.look = bots::LookIntent{point, true, -1, 0, 0.0};
    intent.action.kind = BotActionKind::FIRE;
    intent.priority = priority;
    runtime(i).intent = intent;
    d.director->_latch_action(runtime(i), intent);
    return intent;
  }

  DirectorHarness d{[](ServerConfig& c) { c.bots.population_mode = "admin"; }};
  FakeServices* fake = nullptr;
  std::vector<Player*> bots_;
};

// ------------------------------------------------------------------ intake

TEST(BotIntentIntake, TakesTwelveATickInOrder) {
  ActFixture f;
  // Thirty intents with rising frames: three drains take 12, 12 and 6, which leaves 18, 6 and 0.
  // None is dropped for being too many; the rest wait for the next tick.
  for (int i = 1; i <= 30; ++i) f.d.host->intents.push_back(intent_for(*f.d.director, f.bot(), i));
  std::vector<std::size_t> left;
  for (int tick = 0; tick < 3; ++tick) {
    f.d.director->_drain_intents(f.now());
    left.push_back(f.d.host->intents.size());
  }
  EXPECT_EQ(left, (std::vector<std::size_t>{18, 6, 0}));
  EXPECT_EQ(f.runtime().last_intent_frame, 30);
}

TEST(BotIntentIntake, IgnoresWhatNoLongerBelongsToTheBot) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  Player& bot = f.bot();
  // An intent counts as accepted when its frame becomes the last one recorded. That works because
  // the frames tried here are all different.
  const auto drain = [&](const bots::BotIntent& intent) {
    f.d.host->intents.push_back(intent);
    f.d.director->_drain_intents(f.now());
    return runtime.last_intent_frame == intent.frame_id;
  };
  EXPECT_TRUE(drain(intent_for(*f.d.director, bot, 10)));

  bots::BotIntent old_generation = intent_for(*f.d.director, bot, 100);
  // Frame 100 is far newer than the accepted 10, so just the generation can be the reason for the
  // refusal.
  old_generation.bot_generation -= 1;
  EXPECT_FALSE(drain(old_generation)) << "the previous generation, even with a newer frame";

  // A respawn: a new life.
  const int old_life = bot.replication_generation;
  bot.replication_generation += 1;
  // Frame 11 is newer than the accepted 10, so the old life id is what turns it away.
  bots::BotIntent previous_life = intent_for(*f.d.director, bot, 11);
  previous_life.life_id = old_life;
  EXPECT_FALSE(drain(previous_life));
  bots::BotIntent any_life = intent_for(*f.d.director, bot, 12);
  any_life.life_id = -1;
  EXPECT_TRUE(drain(any_life)) << "life -1 survives the respawn";

  bots::BotIntent newer_terrain = intent_for(*f.d.director, bot, 13);
  newer_terrain.topology_version += 1;
  EXPECT_FALSE(drain(newer_terrain));
  bots::BotIntent expiring = intent_for(*f.d.director, bot, 14);
  // An expiry equal to the current time already counts as expired.
  expiring.expires_at = f.now();
  EXPECT_FALSE(drain(expiring));

  // Two in one drain: the newer wins, the older after it is ignored.
  f.d.host->intents.push_back(intent_for(*f.d.director, bot, 21));
  // Frame 20 is still newer than 12, the last one accepted before this drain, so it is ignored
  // just because 21 was taken first.
  f.d.host->intents.push_back(intent_for(*f.d.director, bot, 20));
  f.d.director->_drain_intents(f.now());
  EXPECT_EQ(runtime.last_intent_frame, 21);

  // The id now belongs to a human.
  Player& human = f.d.h.add_player("human", TEAM2);
  const std::shared_ptr<Player> held = f.d.h.server->players.at(bot.id);
  // The bot's runtime still exists, but the server's player table gives its id to someone else, so
  // the intent must not be applied. The entry is restored afterwards.
  f.d.h.server->players[bot.id] = f.d.h.server->players.at(human.id);
  EXPECT_FALSE(drain(intent_for(*f.d.director, bot, 30)));
  f.d.h.server->players[bot.id] = held;
}

TEST(BotIntentIntake, OnlyAHigherPriorityOrLeavingABreachCancelsTheLatch) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  f.latch_fire(0, f.face_open_sky(), 1, BotIntentPriority::COMBAT);
  // latch_fire goes past the intake, so the frame is set by hand to let frames 2 and 3 count as
  // newer.
  runtime.last_intent_frame = 1;
  bots::BotIntent combat = intent_for(*f.d.director, f.bot(), 2);
  combat.priority = BotIntentPriority::COMBAT;
  f.d.host->intents.push_back(combat);
  f.d.director->_drain_intents(f.now());
  EXPECT_TRUE(runtime.pending_action) << "an equal priority keeps it";
  bots::BotIntent survival = intent_for(*f.d.director, f.bot(), 3);
  survival.priority = BotIntentPriority::SURVIVAL;
  f.d.host->intents.push_back(survival);
  f.d.director->_drain_intents(f.now());
  EXPECT_FALSE(runtime.pending_action);

  f.latch_fire(0, f.face_open_sky(), 3, BotIntentPriority::COMBAT);
  // The breach is written into the current intent, the one the intake compares with the next. The
  // walk that follows has another affordance, and that alone drops the latch, without a higher
  // priority.
  runtime.intent->movement.affordance = bots::MovementAffordance::BREACH;
  bots::BotIntent walk = intent_for(*f.d.director, f.bot(), 4);
  walk.priority = BotIntentPriority::ROUTINE;
  f.d.host->intents.push_back(walk);
  f.d.director->_drain_intents(f.now());
  EXPECT_FALSE(runtime.pending_action) << "leaving a breach step drops the latched dig";
}

TEST(BotIntentIntake, ANewTargetStartsALockWithAnOvershootOnBigTurns) {
  ActFixture f(3);
  RuntimeBot& runtime = f.runtime();
  // Skill 0 leaves room for the overshoot that the fixture's skill of 1 would hide. The burst
  // count and the wall probe get stale values, so the test can see that a new lock resets them.
  runtime.profile.skill = 0.0;
  runtime.motor.yaw = 0.0;
  runtime.burst_remaining = 2;
  runtime.wall_probe_clear = false;
  Player& ahead = f.bot(1);
  Player& aside = f.bot(2);
  const Vec3d eye = f.bot().eye();
  // Seen from yaw 0, this target is about atan(0.5 / 10) = 0.05 rad to the side, while the next
  // one is a quarter turn, 1.57 rad.
  ahead.set_position(eye[0] + 10.0, eye[1] + 0.5, ahead.z);
  aside.set_position(eye[0], eye[1] + 10.0, aside.z);
  std::int64_t frame = 0;
  // The drain gets the time from the caller instead of the server clock, so the start and
  // confirmation times of the lock can be compared exactly.
  const auto look_at = [&](const Player& target, double at) {
    bots::BotIntent intent = intent_for(*f.d.director, f.bot(), ++frame);
    intent.look =
        bots::LookIntent{{target.x, target.y, target.z}, true, target.id, target.bot_generation, 0.0};
    f.d.host->intents.push_back(intent);
    f.d.director->_drain_intents(at);
  };

  look_at(ahead, 5.0);
  EXPECT_EQ(runtime.lock_player_id, ahead.id);
  EXPECT_EQ(runtime.lock_started_at, 5.0);
  EXPECT_EQ(runtime.burst_remaining, 0);
  EXPECT_TRUE(runtime.wall_probe_clear);
  EXPECT_EQ(runtime.motor.yaw_noise, 0.0) << "a small turn has no overshoot";

  // Same id and generation: the confirmation time moves on but the start stays, because the aim
  // settles over the time since the lock began.
  look_at(ahead, 5.3);
  EXPECT_EQ(runtime.lock_started_at, 5.0) << "the same target only renews the lease";
  EXPECT_EQ(runtime.lock_confirmed_at, 5.3);

  look_at(aside, 5.5);
  EXPECT_EQ(runtime.lock_player_id, aside.id);
  EXPECT_EQ(runtime.lock_started_at, 5.5);
  // The noise is positive like the turn itself, from yaw 0 towards +y, and lies between 0.05 and
  // 0.18 rad.
  EXPECT_GE(runtime.motor.yaw_noise, 0.05) << "a quarter turn to the left overshoots to the left";
  EXPECT_LE(runtime.motor.yaw_noise, 0.18);

  bots::BotIntent hidden = intent_for(*f.d.director, f.bot(), ++frame);
  // This names a player other than the locked one but marks it as not visible, so it neither takes
  // over the lock nor renews it.
  hidden.look = bots::LookIntent{{0, 0, 0}, false, ahead.id, 0, 0.0};
  f.d.host->intents.push_back(hidden);
  f.d.director->_drain_intents(6.0);
  EXPECT_EQ(runtime.lock_player_id, aside.id) << "an unseen target leaves the lock alone";
  EXPECT_EQ(runtime.lock_confirmed_at, 5.5);
}

// ------------------------------------------------------------------ aim

TEST(BotAimMotor, RecoilClimbsByTheWeaponAndTheBotsControl) {
  EXPECT_DOUBLE_EQ(bots::recoil_kick_for(RIFLE_TOOL), 0.055);
  EXPECT_DOUBLE_EQ(bots::recoil_kick_for(SMG_TOOL), 0.03);
  EXPECT_DOUBLE_EQ(bots::recoil_kick_for(SHOTGUN_TOOL), 0.075);
  EXPECT_DOUBLE_EQ(bots::recoil_kick_for(SPADE_TOOL), 0.0);
  EXPECT_DOUBLE_EQ(bots::recoil_kick_for(-1), 0.0);

  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  // Full control takes away three quarters of the kick: 0.055 * 0.25 = 0.01375. With no control
  // the whole 0.055 stays. The noise goes negative because a negative pitch looks up.
  for (const auto& [control, climb] : {std::pair{1.0, 0.01375}, std::pair{0.0, 0.055}}) {
    runtime.motor.pitch_noise = 0.0;
    runtime.profile.recoil_control = control;
    f.d.director->_apply_recoil(runtime);
    EXPECT_NEAR(runtime.motor.pitch_noise, -climb, 1e-12) << control;
  }
  // A spade has no kick, so neither axis may change; a sideways part drawn without a climb would
  // show in yaw_noise.
  f.bot().set_tool(SPADE_TOOL, true);
  runtime.motor.pitch_noise = 0.0;
  runtime.motor.yaw_noise = 0.0;
  f.d.director->_apply_recoil(runtime);
  EXPECT_EQ(runtime.motor.pitch_noise, 0.0);
  EXPECT_EQ(runtime.motor.yaw_noise, 0.0);
}

TEST(BotAimMotor, TheLockLeaseDecidesBetweenTheLiveEyeAndTheFrozenPoint) {
  ActFixture f(2);
  RuntimeBot& runtime = f.runtime();
  Player& target = f.bot(1);
  runtime.profile.tracking_delay = 0.2;
  // A moving target makes the delay visible: the aim point trails the live eye by speed times lag.
  target.set_velocity(2.0, 0.0, 0.0);
  const bots::LookIntent look{{1.0, 2.0, 3.0}, true, target.id, target.bot_generation, -0.25};
  runtime.lock_player_id = target.id;
  runtime.lock_generation = f.d.director->_player_generation_readonly(target);
  runtime.lock_started_at = 10.0;
  runtime.lock_confirmed_at = 10.0;

  // 0.44 s after the last confirmation the lease still holds. The aim has settled by 0.44 / 1.2 =
  // 0.367, so the lag shrinks from 0.2 to about 0.149 s, and at speed 2 the point trails the eye
  // by about 0.297. The look's offset of -0.25 raises it.
  const auto [live, settle] = f.d.director->_live_aim_point(runtime, look, 10.44);
  const Vec3d eye = target.eye();
  const double lag = 0.2 * (1.0 - 0.7 * (0.44 / 1.2));
  EXPECT_NEAR(settle, 0.44 / 1.2, 1e-12);
  EXPECT_NEAR(live.x, eye[0] - 2.0 * lag, 1e-9);
  EXPECT_NEAR(live.z, eye[2] - 0.25, 1e-9);

  // At 0.46 s the lease has run out. The aim falls back to the point stored in the look, and a
  // settle of 0 means there is no tracking.
  const auto [frozen, none] = f.d.director->_live_aim_point(runtime, look, 10.46);
  EXPECT_EQ(frozen, look.target);
  EXPECT_EQ(none, 0.0);

  runtime.lock_generation += 1;
  EXPECT_EQ(f.d.director->_lock_target(runtime, look, 10.1), nullptr) << "a new identity breaks the lock";
  // The identity is put back first, so that the next check fails because of the death alone.
  runtime.lock_generation -= 1;
  target.alive = false;
  EXPECT_EQ(f.d.director->_lock_target(runtime, look, 10.1), nullptr) << "so does death";
}

TEST(BotAimMotor, AGoalStraightAboveTurnsOnlyThePitchUpToItsLimit) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  runtime.motor.yaw = 0.7;
  runtime.motor.pitch = 0.0;
  const Vec3d eye = f.bot().eye();
  // Four seconds in steps of 0.1 s, enough to reach the pitch limit and come to rest there. With
  // no sideways distance to the goal there is no yaw to aim for, so the old 0.7 must stay.
  for (int i = 0; i < 40; ++i)
    f.d.director->_update_aim(runtime, {eye[0], eye[1], eye[2] - 20.0}, 0.1, 1.0, bots::AIM_COMBAT);
  EXPECT_DOUBLE_EQ(runtime.motor.yaw, 0.7);
  EXPECT_NEAR(runtime.motor.pitch, -bots::PITCH_LIMIT, 1e-9);
  // The check above allows a tiny error both ways; this one makes sure that the limit is not
  // passed at all.
  EXPECT_GE(runtime.motor.pitch, -bots::PITCH_LIMIT);
  EXPECT_NEAR(runtime.motor.pitch_velocity, 0.0, 1e-6);
  const Vec3d view = f.bot().orientation();
  EXPECT_NEAR(view[2], std::sin(-bots::PITCH_LIMIT), 1e-6);
  EXPECT_NEAR(std::atan2(view[1], view[0]), 0.7, 1e-6);

  // A goal at the eye itself leaves the view alone.
  runtime.motor.yaw_velocity = 1.0;
  f.d.director->_update_aim(runtime, {eye[0], eye[1], eye[2]}, 0.1);
  EXPECT_EQ(runtime.motor.yaw_velocity, 0.0);
  EXPECT_NEAR(runtime.motor.pitch, -bots::PITCH_LIMIT, 1e-9);
}

TEST(BotAimMotor, AYawAcrossPiTakesTheShortArcAndSettlesExactly) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  runtime.motor.yaw = 3.0;
  const Vec3d eye = f.bot().eye();
  // The goal is at yaw -3.0 and the view at 3.0. Across pi that is 2 * pi - 6, about 0.283 rad;
  // the other way round would be 6 rad.
  const bots::Vector3 goal{eye[0] + 10.0 * std::cos(-3.0), eye[1] + 10.0 * std::sin(-3.0), eye[2]};
  for (int i = 0; i < 30; ++i) {
    f.d.director->_update_aim(runtime, goal, 0.1, 1.0, bots::AIM_COMBAT);
    // On the short way the size of the yaw stays near 3. A turn the long way would sink below 2.9
    // in the first passes.
    EXPECT_GT(std::abs(runtime.motor.yaw), 2.9) << "never through zero, pass " << i;
  }
  // The goal may be reached as -3.0 or as the same angle one full turn away, so the difference is
  // wrapped before it is compared.
  EXPECT_NEAR(bots::_wrap(runtime.motor.yaw + 3.0), 0.0, 1e-3);
}

TEST(BotAimMotor, NoiseWandersOnlyInCombat) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  const Vec3d eye = f.bot().eye();
  const bots::Vector3 goal{eye[0] + 5.0, eye[1] + 2.0, eye[2] - 1.0};
  runtime.motor.yaw_noise = 0.1;
  runtime.profile.aim_noise = 0.5;
  f.d.director->_update_aim(runtime, goal, 0.1, 1.0, bots::AIM_PRECISE);
  // The noise fades by exp(-4 * dt), so 0.1 becomes about 0.067 after 0.1 s. The pitch noise stays
  // exactly 0 although aim_noise is 0.5, which shows that a precise aim adds no new noise.
  EXPECT_NEAR(runtime.motor.yaw_noise, 0.1 * std::exp(-0.4), 1e-12) << "decays, draws nothing";
  EXPECT_EQ(runtime.motor.pitch_noise, 0.0);
  f.d.director->_update_aim(runtime, goal, 0.1, 1.0, bots::AIM_COMBAT);
  EXPECT_NE(runtime.motor.pitch_noise, 0.0) << "combat draws";

  // Without aim noise a combat aim is exact.
  runtime.profile.aim_noise = 0.0;
  runtime.motor.yaw_noise = runtime.motor.pitch_noise = 0.0;
  // Three seconds of passes let the view settle. The goal offset of 5, 2, -1 has length sqrt(30),
  // about 5.48, so the view should end near 0.913, 0.365, -0.183.
  for (int i = 0; i < 30; ++i) f.d.director->_update_aim(runtime, goal, 0.1, 1.0, bots::AIM_COMBAT);
  EXPECT_EQ(runtime.motor.yaw_noise, 0.0);
  const Vec3d view = f.bot().orientation();
  const double size = std::sqrt(5.0 * 5.0 + 2.0 * 2.0 + 1.0);
  EXPECT_NEAR(view[0], 5.0 / size, 1e-3);
  EXPECT_NEAR(view[1], 2.0 / size, 1e-3);
  EXPECT_NEAR(view[2], -1.0 / size, 1e-3);
}

TEST(BotAimMotor, TheWalkingGazeHoldsThroughSmallChangesAndSnapsOnLargeOnes) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  runtime.profile.caution = 0.5;
  runtime.profile.skill = 0.5;
  runtime.motor.yaw = 0.0;
  BotDirector& director = *f.d.director;
  // The first call has no held gaze to compare with, so it takes the goal as it is. The following
  // steps build on the gaze held here, so their order matters.
  director._update_purposeful_gaze(runtime, 0.0, 0.0, 0.1, bots::AIM_TRAVEL);
  ASSERT_TRUE(runtime.motor.gaze_yaw);
  director._update_purposeful_gaze(runtime, 1.9 * DEGREE, 0.0, 0.1, bots::AIM_TRAVEL);
  EXPECT_EQ(*runtime.motor.gaze_yaw, 0.0) << "within the 2-degree dead zone";
  EXPECT_NEAR(runtime.motor.yaw, 0.0, 1e-12);

  // 12 degrees away from the held 0 moves the gaze target at once and starts its age again from 0.
  // The step is just 0.01 s, so little dwell time can build up between the calls.
  director._update_purposeful_gaze(runtime, 12.0 * DEGREE, 0.0, 0.01, bots::AIM_TRAVEL);
  EXPECT_DOUBLE_EQ(*runtime.motor.gaze_yaw, 12.0 * DEGREE);
  EXPECT_EQ(runtime.motor.gaze_age, 0.0);
  director._update_purposeful_gaze(runtime, 17.0 * DEGREE, 0.0, 0.01, bots::AIM_TRAVEL);
  EXPECT_DOUBLE_EQ(*runtime.motor.gaze_yaw, 12.0 * DEGREE) << "a 5-degree change waits for the dwell";
  // A hair over 12 degrees from the held gaze, so that rounding in the degree conversion does not
  // decide the result.
  director._update_purposeful_gaze(runtime, 24.01 * DEGREE, 0.0, 0.01, bots::AIM_TRAVEL);
  EXPECT_DOUBLE_EQ(*runtime.motor.gaze_yaw, 24.01 * DEGREE) << "12 degrees moves at once";
  for (int i = 0; i < 10; ++i)
    director._update_purposeful_gaze(runtime, 24.01 * DEGREE, 0.0, 0.1, bots::AIM_TRAVEL);
  EXPECT_NEAR(runtime.motor.yaw, 24.01 * DEGREE, 0.2 * DEGREE) << "and the view settles on it";

  // A traverse step has no dwell: 1.5 degrees moves the target at once.
  director._update_purposeful_gaze(runtime, 24.0 * DEGREE, 0.0, 0.01, bots::AIM_TRAVERSE);
  // A change of 1.5 degrees would sit inside the 2-degree dead zone of a travel gaze, so this
  // tells the two aim modes apart.
  director._update_purposeful_gaze(runtime, 25.5 * DEGREE, 0.0, 0.01, bots::AIM_TRAVERSE);
  EXPECT_DOUBLE_EQ(*runtime.motor.gaze_yaw, 25.5 * DEGREE);
}

TEST(BotAimMotor, IntegratorsStayWithinTheirLimits) {
  // From rest with an acceleration of 4 over 0.1 s the speed can reach 0.4, well below the speed
  // limit of 2.
  const bots::AxisMotion slow = bots::_second_order_axis(0.0, 0.0, 1.0, 2.0, 4.0, 0.1, false);
  EXPECT_NEAR(slow.velocity, 0.4, 1e-9) << "acceleration-limited";
  // The step asks for 10 s with an almost unlimited acceleration. With the time capped at 0.25 s
  // and the speed at 2, the axis can move 0.5 at most.
  const bots::AxisMotion capped = bots::_second_order_axis(0.0, 0.0, 1.0, 2.0, 1000.0, 10.0, false);
  EXPECT_LE(capped.current, 2.0 * 0.25 + 1e-9) << "dt is capped at 0.25 s";
  // The wrapped range includes -pi but not +pi, so pi itself turns into -pi. For the next line, -3
  // * pi / 2 plus a full turn is pi / 2.
  EXPECT_DOUBLE_EQ(bots::_wrap(std::numbers::pi), -std::numbers::pi);
  EXPECT_NEAR(bots::_wrap(-3.0 * std::numbers::pi / 2.0), std::numbers::pi / 2.0, 1e-12);
  double current = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
  double highest = 0.0;
  // Each step feeds its position, speed and acceleration into the next one. The highest position
  // is kept because the last value alone could hide an overshoot that has swung back.
  for (int i = 0; i < 20; ++i) {
    const bots::AxisMotion step =
        bots::_smooth_gaze_axis(current, velocity, acceleration, 1.0, 20.0, 12.0, 0.1, false);
    current = step.current;
    velocity = step.velocity;
    acceleration = step.acceleration;
    highest = std::max(highest, current);
  }
  EXPECT_LE(highest, 1.0 + 1e-9) << "critically damped: no overshoot";
  EXPECT_NEAR(current, 1.0, 1e-3);
}

// ------------------------------------------------------------------ latch and commit

TEST(BotActionLatch, TwoBotsConvergingInOneTickCommitOnConsecutiveTicks) {
  ActFixture f(2);
  for (int i = 0; i < 2; ++i) {
    f.latch_fire(i, f.face_open_sky(i), 1);
    // Both bots are queued at the same time, but drain_actions(1) commits at most one per call.
    // The second shot is not lost; it goes out with the next call, and the third call finds
    // nothing left.
    f.d.director->_try_pending_action(f.runtime(i), f.now());
  }
  ASSERT_EQ(f.d.director->_pending_gateway_actions.size(), 2u);
  EXPECT_EQ(f.d.director->drain_actions(1), 1);
  EXPECT_EQ(f.d.director->drain_actions(1), 1);
  EXPECT_EQ(f.d.director->drain_actions(1), 0);
  EXPECT_EQ(f.fake->calls, (std::vector<std::string>{"shot", "shot"}));
  EXPECT_EQ(f.runtime(0).feedback_action_kind, "fire");
  EXPECT_TRUE(f.runtime(0).feedback_action_accepted);
}

TEST(BotActionLatch, ConvergenceWaitsForTheViewVisibilityAndTheLane) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  const bots::Vector3 point = f.face_open_sky();
  f.latch_fire(0, point, 1);
  // Turned straight away from the point: the action stays latched but does not enter the queue
  // until the view fits.
  f.bot().set_orientation_vector(-1.0, 0.0, 0.0);
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty()) << "looking away";
  f.bot().set_orientation_vector(1.0, 0.0, -1.0);
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_EQ(f.d.director->_pending_gateway_actions.size(), 1u);
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_EQ(f.d.director->_pending_gateway_actions.size(), 1u) << "one entry per bot";

  // A look that is not visible never converges and lapses 0.15 s after its intent.
  f.d.director->_pending_gateway_actions.clear();
  // latch_fire returns a copy, so after the change the intent must be stored and latched again to
  // take effect.
  bots::BotIntent hidden = f.latch_fire(0, point, 2);
  hidden.look->visible = false;
  runtime.intent = hidden;
  f.d.director->_latch_action(runtime, hidden);
  // The latch outlives its intent by 0.15 s: it is still there at 0.14 s and gone at 0.16 s.
  f.d.director->_try_pending_action(runtime, hidden.expires_at + 0.14);
  EXPECT_TRUE(runtime.pending_action);
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty());
  f.d.director->_try_pending_action(runtime, hidden.expires_at + 0.16);
  EXPECT_FALSE(runtime.pending_action);
}

TEST(BotActionLatch, AMissClearsTheLatchWithoutRecoil) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  f.latch_fire(0, f.face_open_sky(), 1);
  // A fresh lock would keep an automatic shot latched after a hit, as in the burst test, so here
  // the miss alone must end it.
  runtime.lock_player_id = 5;
  runtime.lock_confirmed_at = f.now();
  f.fake->answer = false;
  f.d.director->_commit_pending_action(runtime, runtime.pending_action, f.now());
  EXPECT_FALSE(runtime.pending_action);
  EXPECT_EQ(runtime.motor.pitch_noise, 0.0);
  EXPECT_FALSE(runtime.feedback_action_accepted);
  // -1 stands for no hold on the primary button, as a refused shot must not look like firing to
  // other players.
  EXPECT_EQ(runtime.action_primary_until_loop, -1);
}

TEST(BotActionLatch, ABurstWaitsTheIntervalThenThePauseAfterItsLastShot) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  bots::BotIntent intent = f.latch_fire(0, f.face_open_sky(), 1);
  intent.action.burst = 3;
  intent.action.burst_pause = 0.5;
  f.d.director->_latch_action(runtime, intent);
  runtime.lock_player_id = 5;
  // The expected wait is the weapon's fire interval, but not less than one thirtieth of a second.
  const double interval = std::max(find_hitscan_profile(RIFLE_TOOL)->fire_interval, 1.0 / 30.0);
  const double start = f.now();
  std::vector<double> waits;
  for (int shot = 0; shot < 4; ++shot) {
    // The commit sets next_fire_at but does not itself wait for it. The fourth call comes 0.1 s
    // after the third, inside the pause, and still counts as the first shot of a new burst.
    const double at = start + 0.1 * shot;
    // The confirmation is renewed for each shot because a latch survives its commit just while the
    // lock is fresh.
    runtime.lock_confirmed_at = at;
    f.d.director->_commit_pending_action(runtime, runtime.pending_action, at);
    ASSERT_TRUE(runtime.pending_action) << "sustained while hitting under a lock";
    waits.push_back(runtime.next_fire_at - at);
  }
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_NEAR(waits[0], interval, 1e-9);
  EXPECT_NEAR(waits[1], interval, 1e-9);
  // The third shot uses up the burst of 3, so the pause of 0.5 s is added on top of the interval.
  EXPECT_NEAR(waits[2], interval + 0.5, 1e-9);
  EXPECT_NEAR(waits[3], interval, 1e-9) << "the next burst";
  EXPECT_LT(runtime.motor.pitch_noise, 0.0) << "each hit kicks";
  EXPECT_EQ(runtime.action_primary_until_loop, f.d.h.server->loop_count + 2);

  // The lock was last confirmed a full second ago, far past its lease, so the shot goes out but is
  // not repeated.
  runtime.lock_confirmed_at = start - 1.0;
  f.d.director->_commit_pending_action(runtime, runtime.pending_action, start);
  EXPECT_FALSE(runtime.pending_action) << "without a fresh lock the latch ends";
}

// The commit runs outside the bot's motor pass: an accepted shot presses
// primary at once, so the world updates of the next ticks show it, and the
// button lets go after tick + 2 whether or not a motor pass comes.
TEST(BotActionLatch, AnAcceptedShotHoldsPrimaryThroughTwoTicksFromItsCommit) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  f.latch_fire(0, f.face_open_sky(), 1);
  runtime.intent.reset();  // no later motor pass starts another action
  const long long committed_at = f.d.h.server->loop_count;
  f.d.director->_commit_pending_action(runtime, runtime.pending_action, f.now());
  EXPECT_TRUE(f.bot().input.primary_fire) << "pressed at the commit";
  EXPECT_NE(f.bot().pack_action_flags() & ACTION_FLAG_PRIMARY_FIRE, 0);
  // Two rounds of motor phases, so the bot's own motor pass falls into the loop too and must not
  // change the result. The button is down while the tick count is at most two past the commit, and
  // up from the third tick on.
  for (int tick = 1; tick <= 2 * BotDirector::MOTOR_PHASES; ++tick) {
    f.d.h.tick();
    EXPECT_EQ(f.bot().input.primary_fire, f.d.h.server->loop_count <= committed_at + 2) << "tick " << tick;
  }
}

TEST(BotActionLatch, ASwingWaitsForItsCadenceOrGivesUp) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  const auto latch_melee = [&] {
    bots::BotIntent intent = intent_for(*f.d.director, f.bot(), 1);
    intent.expires_at = f.now() + 1.0;
    intent.action.kind = BotActionKind::MELEE;
    intent.action.tool_id = SPADE_TOOL;
    runtime.intent = intent;
    f.d.director->_latch_action(runtime, intent);
  };
  latch_melee();
  // 0.2 s until the next swing is worth waiting for, so the latch stays but nothing is queued. At
  // 0.3 s the swing is given up and the latch cleared.
  f.bot().next_shot_time = f.now() + 0.2;
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_TRUE(runtime.pending_action);
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty());
  f.bot().next_shot_time = f.now() + 0.3;
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_FALSE(runtime.pending_action);

  // The swing above was given up, so it has to be latched again. The intent has no look, so there
  // is no aim to wait for.
  latch_melee();
  f.bot().next_shot_time = 0.0;
  f.d.director->_try_pending_action(runtime, f.now());
  EXPECT_EQ(f.d.director->_pending_gateway_actions.size(), 1u) << "no goal: swing at once";
}

TEST(BotActionLatch, RequestIdsAreAnsweredOncePerLife) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  bots::BotAction reload;
  reload.kind = BotActionKind::RELOAD;
  reload.request_id = 5;
  EXPECT_TRUE(f.d.director->_execute_task_action(runtime, reload));
  // The service would now refuse, so a result of true can only be the remembered answer to request
  // 5. The call count confirms that nothing ran twice.
  f.fake->answer = false;
  EXPECT_TRUE(f.d.director->_execute_task_action(runtime, reload)) << "the first answer";
  EXPECT_EQ(f.fake->calls.size(), 1u);
  // Request 3 is older than 5 and has no stored answer, so it is refused without asking the
  // service.
  reload.request_id = 3;
  EXPECT_FALSE(f.d.director->_execute_task_action(runtime, reload)) << "an older request";
  EXPECT_EQ(f.fake->calls.size(), 1u);
  // Answers belong to one life. After the respawn request 5 runs again and returns false, because
  // the fake still refuses.
  f.bot().replication_generation += 1;
  reload.request_id = 5;
  EXPECT_FALSE(f.d.director->_execute_task_action(runtime, reload)) << "a new life executes again";
  EXPECT_EQ(f.fake->calls.size(), 2u);
  // An id of 0 is not remembered, so both calls reach the service and the count goes from 2 to 4.
  reload.request_id = 0;
  f.d.director->_execute_task_action(runtime, reload);
  f.d.director->_execute_task_action(runtime, reload);
  EXPECT_EQ(f.fake->calls.size(), 4u) << "no id, no memory";

  // Seventy different ids go past the limit, and the memory must stay at COMMITTED_REQUEST_LIMIT
  // instead of growing with the length of a life.
  for (int id = 10; id < 10 + 70; ++id) {
    reload.request_id = id;
    f.d.director->_execute_task_action(runtime, reload);
  }
  EXPECT_EQ(runtime.committed_requests.size(), BotDirector::COMMITTED_REQUEST_LIMIT);
}

TEST(BotActionLatch, FeedbackReasons) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  // The frame in the feedback comes from here, not from the action, which carries none.
  runtime.last_action_frame = 9;
  bots::BotAction deploy;
  deploy.kind = BotActionKind::DEPLOY;
  deploy.tool_id = DYNAMITE_TOOL;
  deploy.request_id = 4;
  deploy.position = bots::Vector3{1, 2, 3};
  f.d.director->_record_action_result(runtime, deploy, false, 7.0);
  EXPECT_EQ(runtime.feedback_reason, "no_stock") << "dynamite is not in a rifleman's kit";
  EXPECT_EQ(runtime.feedback_action_kind, "deploy");
  EXPECT_EQ(runtime.feedback_action_frame, 9);
  EXPECT_EQ(runtime.feedback_request_id, 4);
  EXPECT_EQ(runtime.feedback_action_position, deploy.position);
  bots::BotAction build;
  // No tool is named, so missing stock cannot be the reason, and the refusal is put down to the
  // service.
  build.kind = BotActionKind::BUILD;
  build.request_id = 6;
  f.d.director->_record_action_result(runtime, build, false, 8.0);
  EXPECT_EQ(runtime.feedback_reason, "service_rejected");
  f.d.director->_record_action_result(runtime, build, true, 8.0);
  EXPECT_EQ(runtime.feedback_reason, "accepted");
  EXPECT_TRUE(runtime.feedback_task_accepted);
}

TEST(BotActionLatch, QueuedEntriesThatNoLongerMatchAreSkipped) {
  ActFixture f(2);
  f.latch_fire(0, f.face_open_sky(0), 1);
  f.d.director->_try_pending_action(f.runtime(0), f.now());
  // The queue still holds the entry for frame 1 while the latch now stands for frame 2. The stale
  // entry is thrown away and not counted as a commit, although both ask for the same shot.
  f.latch_fire(0, f.face_open_sky(0), 2);  // an equal, later request
  EXPECT_EQ(f.d.director->drain_actions(1), 0);
  EXPECT_TRUE(f.runtime(0).pending_action) << "the latch stays and may queue again";

  f.latch_fire(1, f.face_open_sky(1), 1);
  f.d.director->_try_pending_action(f.runtime(1), f.now());
  // The bot was alive when it was queued, so the drain has to check again at the time of the
  // commit.
  f.bot(1).alive = false;
  EXPECT_EQ(f.d.director->drain_actions(1), 0);
  EXPECT_TRUE(f.fake->calls.empty());

  f.latch_fire(0, f.face_open_sky(0), 3);
  f.d.director->_try_pending_action(f.runtime(0), f.now());
  // Here the entry must disappear with the removal itself, without a drain, since the bot it
  // belongs to is gone.
  f.d.director->remove_bot(f.bot(0), true);
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty()) << "retiring drops the entry";
}

TEST(BotActionLatch, NothingIsCommittedDuringATransition) {
  ActFixture f;
  f.latch_fire(0, f.face_open_sky(), 1);
  f.d.director->_try_pending_action(f.runtime(), f.now());
  ASSERT_EQ(f.d.director->_pending_gateway_actions.size(), 1u);
  // A set reconnect count stands for a running transition. It has to block both ends: the drain of
  // entries that are already queued and the queueing of new ones.
  f.d.director->_reconnect_count = 1;
  EXPECT_EQ(f.d.director->drain_actions(1), 0);
  f.d.director->_pending_gateway_actions.clear();
  f.d.director->_try_pending_action(f.runtime(), f.now());
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty()) << "nothing is queued either";
  f.d.director->_reconnect_count.reset();
}

TEST(BotActionLatch, ACarriedObjectiveStripsWeaponWork) {
  ActFixture f;
  RuntimeBot& runtime = f.runtime();
  f.latch_fire(0, f.face_open_sky(), 1);
  f.d.director->_try_pending_action(runtime, f.now());
  ASSERT_EQ(f.d.director->_pending_gateway_actions.size(), 1u);
  // Leftovers of a fight: a lock and a held primary button. They must go together with the latch
  // and the queue entry, or the carrier would keep aiming or firing.
  runtime.lock_player_id = 4;
  runtime.action_primary_until_loop = 99;
  runtime.action_primary_kind = BotActionKind::FIRE;
  f.bot().pickup_burdensome = true;
  // False means that the bot may not use weapons now. The intent itself stays, stripped of its
  // action and look, so the bot can go on moving with the objective.
  EXPECT_FALSE(f.d.director->_enforce_weapon_capability(runtime));
  EXPECT_FALSE(runtime.pending_action);
  EXPECT_TRUE(f.d.director->_pending_gateway_actions.empty());
  EXPECT_EQ(runtime.lock_player_id, -1);
  EXPECT_EQ(runtime.action_primary_until_loop, -1);
  ASSERT_TRUE(runtime.intent);
  EXPECT_EQ(runtime.intent->action.kind, BotActionKind::NONE);
  EXPECT_FALSE(runtime.intent->look);
  EXPECT_FALSE(f.bot().input.primary_fire);
  EXPECT_TRUE(f.bot().input.can_display_weapon);
}

// ------------------------------------------------------------------ end to end

TEST(BotActionsEndToEnd, AFireIntentReachesAClientAsTheBotsShot) {
  // Built without ActFixture, so the director keeps its own gateway and the shot runs through the
  // real services to the client.
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(0);
  Player& bot = *d.director->add_bot(TEAM1);
  Player& target = d.h.add_player("target", TEAM2);
  // The gun is picked from the loadout instead of being named, because the test depends on the
  // class the bot was given.
  const auto gun = std::find_if(bot.loadout.begin(), bot.loadout.end(),
                                [](int tool) { return find_hitscan_profile(tool) != nullptr; });
  ASSERT_NE(gun, bot.loadout.end());
  target.set_position(bot.x + 6.0, bot.y, bot.z);
  // One tick lets the new positions and the join traffic go out, and then the packets are dropped,
  // so the search below starts with an empty record.
  d.h.tick();
  d.h.clear_packets();

  bots::BotIntent intent = intent_for(*d.director, bot, 1);
  intent.expires_at = d.now() + 2.0;
  intent.priority = BotIntentPriority::COMBAT;
  const Vec3d aim_at = target.eye();
  intent.look = bots::LookIntent{{aim_at[0], aim_at[1], aim_at[2]},
                                 true,
                                 target.id,
                                 d.director->_player_generation_readonly(target),
                                 0.0};
  intent.action.kind = BotActionKind::FIRE;
  intent.action.tool_id = *gun;
  d.host->intents.push_back(intent);
  // This tick takes in the intent and sets the lock, which is checked before any aiming starts.
  d.h.tick();
  RuntimeBot& runtime = d.director->_runtime.at(bot.id);
  ASSERT_TRUE(runtime.intent);
  ASSERT_EQ(runtime.lock_player_id, target.id);
  // The bot's motor runs in the tick of its phase and selects the gun.
  for (int i = 0; i < 2 * BotDirector::MOTOR_PHASES && !runtime.motor_ran; ++i) d.h.tick();
  ASSERT_TRUE(runtime.motor_ran);
  // That first motor pass may already have latched or queued the shot. Clearing both makes the
  // passes below go through latch, aim and commit from the start.
  d.director->_clear_pending_action(runtime);
  d.director->_pending_gateway_actions.clear();

  // The motor passes latch the shot, turn the aim onto the target and commit
  // it once the aim has converged.
  std::vector<RecordedPacket> shots;
  // Stops at the first tick that brings a shot, so the count of one below means one packet for
  // that tick and no duplicate. Ninety ticks are the limit for the aim to converge.
  for (int tick = 0; tick < 90 && shots.empty(); ++tick) {
    d.h.tick();
    shots = d.h.packets(target, protocol::ShootFeedbackPacket::ID);
  }
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots.front().as<protocol::ShootFeedbackPacket>().shooter_id, bot.id);
  EXPECT_EQ(runtime.feedback_action_kind, "fire");
  EXPECT_EQ(bot.tool, *gun);
}

}  // namespace
}  // namespace tf::test
