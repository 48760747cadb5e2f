/*
 * Checks how the motor pass turns a bot's intent into movement keys, jump, hover and fire. A
 * typical test stands a bot at the site, hands it an intent, runs passes of the bench and reads
 * back the player's input and the bot's own records. Two clocks matter: jump pulses and fire holds
 * count the server's loop number, which tests set by hand, while intent expiry, landing and burial
 * follow the bench's time. The route test calls its functions on hand-made intents without a
 * server. The view runs along +x, so +y is right, and z grows downward.
 */
#include "bots/runtime/bot_movement_motor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "world/construction_safety.h"

namespace tf::test {
namespace {

using bots::MovementAffordance;
using bots::Vector3;

// Radians in one degree: multiply by it to get radians, divide by it to get degrees.
constexpr double DEGREES = 3.14159265358979323846 / 180.0;

// The pressed movement keys as a short name: "up", "up+left", "" for none.
std::string pressed(const Player& body) {
  std::string out;
  const auto add = [&out](bool key, const char* name) {
    if (!key) return;
    if (!out.empty()) out += '+';
    out += name;
  };
  // The order of these calls fixes the order inside the name, so up with jump reads "up+jump" and
  // the tests can compare whole strings.
  add(body.input.up, "up");
  add(body.input.down, "down");
  add(body.input.left, "left");
  add(body.input.right, "right");
  add(body.input.jump, "jump");
  return out;
}

// The direction of the pressed keys relative to the view (degrees, right positive).
double keyed_degrees(const std::map<std::string, int>& counts) {
  double forward = 0.0;
  double side = 0.0;
  for (const auto& [keys, count] : counts) {
    const double f = (keys.find("up") != std::string::npos) - (keys.find("down") != std::string::npos);
    const double s = (keys.find("right") != std::string::npos) - (keys.find("left") != std::string::npos);
    // A diagonal is scaled to length one, so a pass with up+right weighs as much as a pass with up
    // alone: it adds 0.707 forward and 0.707 sideways.
    const double length = std::hypot(f, s);
    // No keys, or opposite keys that cancel, give no direction and would divide by zero below.
    if (length == 0.0) continue;
    forward += count * f / length;
    side += count * s / length;
  }
  return std::atan2(side, forward) / DEGREES;
}

// One bot standing at the site with a bench of its own, so loop count, clock and world are not
// shared between tests.
struct WalkingBot {
  WalkingBot() : bot(bench.join()) { bench.stand(bot, SITE + 0.5, SITE + 0.5); }
  Player& body() { return *bot.player; }
  // Returned by reference so that a test can set the loop number directly; a pass is then judged
  // at exactly that tick.
  long long& tick() { return bench.d.h.server->loop_count; }
  // Replaces the whole intent, including jump flag and route leg. A higher frame number makes it a
  // newer intent, which the jump rules depend on.
  void want(Vector3 direction, std::int64_t frame = 1) {
    bot.intent = MotorBench::intent(bot, direction, frame);
  }

  // Must stay declared before the bot: members are initialised in declaration order, and the
  // reference below comes from joining this bench.
  MotorBench bench;
  RuntimeBot& bot;
};

// ------------------------------------------------------------------ keys

TEST(MotorKeys, OctantKeysOweTheirErrorSoTheMeanHeadingIsRight) {
  WalkingBot w;
  struct Case {
    double degrees;  // relative to the view, right positive
    std::vector<std::string> allowed;
  };
  // The negative and positive 20 degree cases mirror each other, and -70 lies 20 degrees from left
  // but 25 from up+left, so the first name listed is the nearer octant.
  const Case cases[] = {
      {0.0, {"up"}},
      {180.0, {"down"}},
      {-20.0, {"up", "up+left"}},
      {20.0, {"up", "up+right"}},
      {-70.0, {"left", "up+left"}},
  };
  for (const Case& c : cases) {
    // The cases share one bot, so the direction still owed from the previous heading is cleared
    // first.
    w.bot.key_residual = {};
    w.want({std::cos(c.degrees * DEGREES), std::sin(c.degrees * DEGREES), 0.0});
    std::map<std::string, int> counts;
    // One pass can press just one of eight directions, so the heading is right only on average.
    // For 20 degrees about 55% of the passes must press up and 45% up+right: 0.45 * 0.707 sideways
    // over 0.55 + 0.45 * 0.707 forward is the tangent of roughly 20 degrees.
    for (int i = 0; i < 400; ++i) {
      w.bench.pass(w.bot);
      ++counts[pressed(w.body())];
    }
    for (const auto& [keys, count] : counts) {
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), keys), c.allowed.end())
          << c.degrees << " pressed " << keys << " " << count << " times";
    }
    EXPECT_NEAR(keyed_degrees(counts), c.degrees, 2.0) << c.degrees;
    if (c.allowed.size() == 2) {
      EXPECT_GT(counts[c.allowed[0]], counts[c.allowed[1]]) << c.degrees << ": the nearer octant most often";
      EXPECT_GT(counts[c.allowed[1]], 0) << c.degrees;
    }
  }
}

// A heading of length 0.1 counts as standing still. The owed direction has to be dropped with it,
// or the leftover would bend the first steps of the next heading.
TEST(MotorKeys, ShortHeadingPressesNothingAndForgetsTheOwedDirection) {
  WalkingBot w;
  w.want({0.1, 0.0, 0.0});
  w.bot.key_residual = {0.3, -0.2};
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "");
  EXPECT_EQ(w.bot.key_residual, (PlanarVector{}));
  PlanarVector residual{0.5, 0.5};
  EXPECT_EQ(bots::movement_keys(residual, 0.05, 0.05), (bots::KeyPress{}));
  EXPECT_EQ(residual, (PlanarVector{}));
}

TEST(MotorKeys, KeysAreWrittenOnlyWhenTheyChange) {
  WalkingBot w;
  w.want({1, 0, 0});
  w.bench.pass(w.bot);
  ASSERT_TRUE(w.body().input.up);
  // The player's own input is left alone while the keys stay the same.
  w.body().input.up = false;
  // The up key was cleared by hand, yet the wanted keys are the same as last time. That it stays
  // cleared shows the motor compares with what it last wrote, not with the body's input.
  w.bench.pass(w.bot);
  EXPECT_FALSE(w.body().input.up);
  w.want({-1, 0, 0}, 2);
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "down");
  // An expired intent releases everything.
  w.bot.intent->expires_at = w.bench.d.now();
  // An expiry equal to the current time already counts as expired.
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "");
  // An intent of another life is dropped.
  w.want({1, 0, 0}, 3);
  // The intent must carry the player's current replication generation. On a mismatch the motor
  // discards the intent itself besides releasing the keys.
  w.bot.intent->life_id = w.body().replication_generation + 1;
  w.bench.pass(w.bot);
  EXPECT_FALSE(w.bot.intent.has_value());
  EXPECT_EQ(pressed(w.body()), "");
}

// ------------------------------------------------------------------ jumping and water

TEST(MotorJump, OnePulsePerIntentAndARearmAfterIt) {
  WalkingBot w;
  w.want({1, 0, 0}, 5);
  w.bot.intent->movement.jump = true;
  w.tick() = 100;
  std::vector<bool> held;
  // The passes run at loops 100 to 107. Jump is down at 100, 101 and 102, and from 103 on frame 5
  // has used up its jump although its flag is still set.
  for (int i = 0; i < 8; ++i) {
    w.bench.pass(w.bot);
    held.push_back(w.body().input.jump);
    ++w.tick();
  }
  EXPECT_EQ(held, (std::vector<bool>{true, true, true, false, false, false, false, false}))
      << "held through the pulse's two ticks, then never again for the same intent";

  // A newer intent may jump once the re-arm is over: 4 ticks after the pulse began.
  w.tick() = 200;
  w.want({1, 0, 0}, 6);
  w.bot.intent->movement.jump = true;
  w.bench.pass(w.bot);
  ASSERT_TRUE(w.body().input.jump);
  // Loop 203 is past the hold of the pulse begun at 200 but one short of the four-tick re-arm, so
  // the newer frame 7 has to wait.
  w.tick() = 203;
  w.want({1, 0, 0}, 7);
  w.bot.intent->movement.jump = true;
  w.bench.pass(w.bot);
  EXPECT_FALSE(w.body().input.jump) << "still re-arming";
  w.tick() = 204;
  // The refusal at 203 did not use up frame 7: the same intent gets its jump as soon as the re-arm
  // ends.
  w.bench.pass(w.bot);
  EXPECT_TRUE(w.body().input.jump);
}

// In water jump is a steady hold and not a pulse. The loop number moves on by 6 between passes,
// longer than a pulse lasts, and the pulse's end stays at -1 throughout.
TEST(MotorWater, WadingSwimmerHoldsJump) {
  WalkingBot w;
  w.bot.intent = MotorBench::intent(w.bot, {1, 0, 0}, 1, MovementAffordance::SWIM);
  w.tick() = 50;
  for (int i = 0; i < 10; ++i) {
    w.body().wade = true;
    w.bench.pass(w.bot);
    EXPECT_TRUE(w.body().input.jump) << i;
    EXPECT_EQ(w.bot.jump_until_loop, -1);
    w.tick() += 6;
  }
  EXPECT_GT(w.bot.wade_observed_until, w.bench.d.now()) << "the lease runs";
}

TEST(MotorWater, LandingEndsTheSwimAndBrakesUntilANewerIntent) {
  WalkingBot w;
  const double now = w.bench.d.now();
  w.bot.intent = MotorBench::intent(w.bot, {1, 0, 0}, 3, MovementAffordance::SWIM);
  // Made before the landing below, which is what marks this intent as outdated afterwards.
  w.bot.intent->created_at = now - 0.1;
  w.bot.wade_observed_until = now + 0.3;  // it waded a moment ago
  w.body().set_velocity(0.2, 0.0, 0.0);
  w.body().grounded = true;

  // A grounded body that no longer wades while the wade lease still runs counts as landed. The
  // observer notes the time, ends the lease, marks frame 3 as already jumped and presses the brake
  // at once, before the next motor pass.
  w.bench.d.director->observe_player_physics(w.body(), now);
  EXPECT_EQ(w.bot.water_landed_at, now);
  EXPECT_EQ(w.bot.wade_observed_until, 0.0);
  EXPECT_EQ(w.bot.last_jump_frame, 3);
  EXPECT_EQ(pressed(w.body()), "down") << "pushing against the drift";

  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "down") << "the old swim intent drives nothing";
  w.body().set_velocity(0.0, -0.1, 0.0);
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "right") << "against a leftward drift";
  // The brake follows the velocity of the moment, and a drift of 0.01 is slow enough to let go of
  // the keys.
  w.body().set_velocity(0.01, 0.0, 0.0);
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "");

  // Moves the clock on so that the next intent is created later than the landing; that ends the
  // braking.
  w.bench.d.h.stall(0.05);
  w.bot.intent = MotorBench::intent(w.bot, {1, 0, 0}, 4, MovementAffordance::SWIM);
  w.bot.intent->created_at = w.bench.d.now();
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "up") << "a newer intent moves again";
}

// The intent asks for no movement, but the body wades in a pit dug into the flat map. The motor
// then takes its heading from the goal 8 blocks ahead and holds jump, unless the role is a water
// role.
TEST(MotorWater, AStrandedLandIntentSwimsOnTowardItsGoal) {
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    fill_cells(world, SITE - 10, SITE + 10, SITE - 10, SITE + 10, GROUND_Z, 238, false);
  });
  RuntimeBot& bot = bench.join();
  Player& body = *bot.player;
  body.set_position(SITE + 0.5, SITE + 0.5, 236.0);
  body.set_orientation_vector(1.0, 0.0, 0.0);
  for (const char* role : {"stand-in", "water_exit"}) {
    bot.intent = MotorBench::intent(bot, {0, 0, 0}, bot.intent ? bot.intent->frame_id + 1 : 1);
    bot.intent->debug_goal = Vector3{SITE + 8.5, SITE + 0.5, 200.0};
    bot.intent->debug_role = role;
    body.wade = true;
    bench.pass(bot);
    if (std::string(role) == "stand-in")
      EXPECT_EQ(pressed(body), "up+jump") << "swims toward the goal";
    else
      EXPECT_EQ(pressed(body), "") << "the worker's own water roles are left alone";
  }
}

TEST(MotorJetpack, ThrustOnJumpOrOnTheBuildersHover) {
  WalkingBot w;
  struct Case {
    int jetpack;
    double fuel;
    bool thrust;
    bool jump;
    bool hover;
  };
  // Thrust needs a pack, fuel and the request together. The normal pack answers with jump, the
  // builder's pack with hover and no jump; the last three rows each lack one of the three
  // conditions.
  const Case cases[] = {
      {JETPACK_NORMAL, 50.0, true, true, false},
      {JETPACK_UGCBUILDER, 50.0, true, false, true},
      {JETPACK_NORMAL, 0.0, true, false, false},
      {JETPACK_NORMAL, 50.0, false, false, false},
      {0, 50.0, true, false, false},
  };
  std::int64_t frame = 0;
  for (const Case& c : cases) {
    w.body().jetpack_id = c.jetpack;
    w.body().jetpack_fuel = c.fuel;
    w.bot.intent = MotorBench::intent(w.bot, {0, 0, 0}, ++frame, MovementAffordance::JETPACK);
    w.bot.intent->movement.jetpack_thrust = c.thrust;
    w.bench.pass(w.bot);
    EXPECT_EQ(w.body().input.jump, c.jump) << c.jetpack << " " << c.fuel << " " << c.thrust;
    EXPECT_EQ(w.body().input.hover, c.hover) << c.jetpack << " " << c.fuel << " " << c.thrust;
  }
}

// ------------------------------------------------------------------ buried bodies

TEST(MotorBuried, SixSecondsBelowTheSeaBedEndInAnOrdinaryDeath) {
  LogCapture logs;
  WalkingBot w;
  Player& body = w.body();
  const int score = body.score;
  body.set_position(SITE + 0.5, SITE + 0.5, 237.95);
  w.bench.pass(w.bot);
  ASSERT_TRUE(w.bot.buried_since.has_value());
  // 5.875 and 0.125 are exact in binary and add up to exactly 6, so the two checks sit just before
  // the limit and right on it.
  w.bench.d.h.stall(5.875);
  w.bench.pass(w.bot);
  EXPECT_TRUE(body.alive);
  w.bench.d.h.stall(0.125);
  w.bench.pass(w.bot);
  EXPECT_FALSE(body.alive);
  EXPECT_EQ(w.bench.d.director->terrain_recoveries, 1);
  EXPECT_FALSE(w.bot.buried_since.has_value());
  EXPECT_TRUE(logs.contains(fmt::format("Bot {} remained below solid waterbed at (", body.id)));
  EXPECT_TRUE(logs.contains("; normal death recovery"));
  const auto& events = w.bench.d.h.server->_mode_events;
  const auto death = std::find_if(events.begin(), events.end(),
                                  [](const ModeEvent& event) { return event.name == "on_player_death"; });
  ASSERT_NE(death, events.end());
  EXPECT_EQ(std::get<std::int64_t>(death->args.at(2)), FALL_KILL);
  // The score is compared after a server tick, so that the queued death event has had its turn.
  w.bench.d.h.tick();
  EXPECT_EQ(body.score, score) << "no suicide penalty";
}

TEST(MotorBuried, MovingTwoBlocksRestartsTheWait) {
  WalkingBot w;
  Player& body = w.body();
  body.set_position(SITE + 0.5, SITE + 0.5, 237.95);
  w.bench.pass(w.bot);
  w.bench.d.h.stall(4.0);
  body.set_position(SITE + 2.4, SITE + 0.5, 237.95);
  w.bench.pass(w.bot);
  EXPECT_EQ(w.bot.buried_anchor->x, SITE + 0.5) << "1.9 blocks is the same spot";
  // This is 0.1 from the previous place but 2.0 from the anchor. Distance is measured from the
  // anchor, so a slow creep adds up and restarts the wait too.
  body.set_position(SITE + 2.5, SITE + 0.5, 237.95);
  w.bench.pass(w.bot);
  EXPECT_EQ(w.bot.buried_anchor->x, SITE + 2.5) << "2.0 blocks away the wait restarts";
  w.bench.d.h.stall(5.875);
  w.bench.pass(w.bot);
  EXPECT_TRUE(body.alive) << "9.875 s buried, but only 5.875 s at this spot";
  w.bench.d.h.stall(0.125);
  w.bench.pass(w.bot);
  EXPECT_FALSE(body.alive);

  // Out of the bed the record is forgotten.
  WalkingBot other;
  other.body().set_position(SITE + 0.5, SITE + 0.5, 237.95);
  other.bench.pass(other.bot);
  ASSERT_TRUE(other.bot.buried_since.has_value());
  other.bench.stand(other.bot, SITE + 0.5, SITE + 0.5);
  other.bench.pass(other.bot);
  EXPECT_FALSE(other.bot.buried_since.has_value());
  EXPECT_FALSE(other.bot.buried_anchor.has_value());
}

// ------------------------------------------------------------------ route legs and teammates

TEST(MotorRoute, LegsEndAtTheWaypointOrOnceItIsPassed) {
  bots::BotIntent intent;
  intent.movement.direction = {1, 0, 0};
  intent.movement.travel_source = Vector3{0, 0, 100};
  intent.movement.travel_waypoint = Vector3{10, 0, 100};
  struct Case {
    Vector3 body;
    bool done;
  };
  // The leg runs along x from 0 to 10. At {10.3, 0.5} the waypoint is 0.58 away, outside the 0.35
  // radius, so that row ends the leg just by having passed it close to the line.
  const Case cases[] = {
      {{9.7, 0, 100}, true},       // within 0.35
      {{9.6, 0, 100}, false},      // 0.4 short
      {{10.3, 0.5, 100}, true},    // passed, 0.5 off the line
      {{10.3, 0.6, 100}, false},   // passed, but 0.6 off the line
      {{9.8, 0.2, 101}, true},     // one block below is still level
      {{9.8, 0.2, 101.5}, false},  // more than one block below: a climb remains
      {{10.3, 0.1, 99}, true},     // above it
  };
  for (const Case& c : cases) {
    const Vector3 direction = bots::travel_movement_direction(c.body, intent);
    // A finished leg shows as a zero horizontal heading.
    EXPECT_EQ(direction.x == 0 && direction.y == 0, c.done)
        << c.body.x << ", " << c.body.y << ", " << c.body.z;
  }
  // Off the leg, the heading aims back at the waypoint with the requested strength.
  intent.movement.direction = {0.5, 0, 0.3};
  // From {5, 1} the waypoint lies 5 ahead and 1 to the left, about -11.3 degrees. The horizontal
  // length 0.5 and the z part 0.3 are taken over from the request.
  const Vector3 back = bots::travel_movement_direction({5, 1, 100}, intent);
  EXPECT_NEAR(std::hypot(back.x, back.y), 0.5, 1e-9);
  EXPECT_NEAR(std::atan2(back.y, back.x), std::atan2(-1.0, 5.0), 1e-9);
  EXPECT_DOUBLE_EQ(back.z, 0.3);
  // An offset the worker chose from the leg survives.
  intent.movement.direction = {std::cos(30 * DEGREES), std::sin(30 * DEGREES), 0};
  const Vector3 offset = bots::travel_movement_direction({5, 0, 100}, intent);
  EXPECT_NEAR(std::atan2(offset.y, offset.x), 30 * DEGREES, 1e-9);

  // Without a plain walking leg the request is used as it is.
  intent.movement.direction = {1, 0, 0};
  bots::BotIntent seen = intent;
  seen.look = bots::LookIntent{{20, 0, 100}, true};
  bots::BotIntent acting = intent;
  acting.action.kind = bots::BotActionKind::FIRE;
  bots::BotIntent jetting = intent;
  jetting.movement.affordance = MovementAffordance::JETPACK;
  // The body is 0.2 from the waypoint, where a walking leg would return zero. Getting the request
  // back unchanged proves that a look, an action or a jetpack switches the leg off.
  for (const bots::BotIntent* other : {&seen, &acting, &jetting}) {
    EXPECT_FALSE(bots::has_travel_target(*other));
    EXPECT_EQ(bots::travel_movement_direction({9.8, 0, 100}, *other), (Vector3{1, 0, 0}));
  }
}

TEST(MotorRoute, ArrivalStopsTheKeys) {
  WalkingBot w;
  w.want({1, 0, 0});
  w.bot.intent->movement.travel_source = Vector3{SITE - 5.0, SITE + 0.5, STANDING_Z};
  w.bot.intent->movement.travel_waypoint = Vector3{SITE + 0.7, SITE + 0.5, STANDING_Z};
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "");
  // The waypoint moves from 0.2 to 2.5 blocks ahead within the same intent, and the keys follow:
  // arrival is worked out again on each pass and is not remembered.
  w.bot.intent->movement.travel_waypoint = Vector3{SITE + 3.0, SITE + 0.5, STANDING_Z};
  w.bench.pass(w.bot);
  EXPECT_EQ(pressed(w.body()), "up");
}

TEST(MotorTeam, FriendlyPathCellsLieAheadOfWalkingTeammates) {
  MotorBench bench;
  RuntimeBot& walker = bench.join(TEAM1);
  RuntimeBot& stander = bench.join(TEAM1);
  walker.player->set_position(10.5, 10.5, 50.2);
  walker.intent = MotorBench::intent(walker, {1, 0, 0});
  stander.player->set_position(20.5, 20.5, 50.2);
  stander.intent = MotorBench::intent(stander, {0, 0, 0});
  BotDirector& director = bench.director();
  // From cell {10, 10} heading +x the corridor covers the next two columns, at the body's own
  // level 50 and the one below it, 51. The stander has no heading and adds nothing.
  const std::set<bots::VoxelCoordinate> expected = {{11, 10, 50}, {11, 10, 51}, {12, 10, 50}, {12, 10, 51}};
  EXPECT_EQ(director.friendly_path_cells(TEAM1), expected);
  EXPECT_EQ(director.friendly_path_cells(TEAM1, stander.player->id), expected);
  EXPECT_TRUE(director.friendly_path_cells(TEAM1, walker.player->id).empty());
  EXPECT_TRUE(director.friendly_path_cells(TEAM2).empty());

  // Construction keeps the corridor free for everyone but the walker.
  ConstructionSafetyService& safety = *bench.d.h.server->construction;
  const std::vector<voxel::Cell> cell = {{12, 10, 51}};
  EXPECT_EQ(safety.rejection_reason(stander.player->id, TEAM1, cell),
            ConstructionSafetyService::REASON_RESERVED);
  // This rules out the reservation alone; the cell may still be refused for another reason.
  EXPECT_NE(safety.rejection_reason(walker.player->id, TEAM1, cell),
            ConstructionSafetyService::REASON_RESERVED);

  walker.player->alive = false;
  EXPECT_TRUE(director.friendly_path_cells(TEAM1).empty()) << "the dead walk nowhere";
}

// ------------------------------------------------------------------ buttons

TEST(MotorButtons, PrimaryHeldThroughACommittedShot) {
  WalkingBot w;
  w.want({1, 0, 0});
  w.tick() = 300;
  w.bot.action_primary_until_loop = 302;
  w.bench.pass(w.bot);
  EXPECT_TRUE(w.body().input.primary_fire);
  EXPECT_TRUE(w.body().input.can_display_weapon);
  // The hold includes its last loop: 302 still fires, 303 releases.
  w.tick() = 302;
  w.bench.pass(w.bot);
  EXPECT_TRUE(w.body().input.primary_fire);
  w.tick() = 303;
  w.bench.pass(w.bot);
  EXPECT_FALSE(w.body().input.primary_fire);
  // The idle pass keeps the hold too.
  w.bot.action_primary_until_loop = 305;
  // Without an intent the motor takes its idle path, which must not cut a committed shot short.
  w.bot.intent.reset();
  w.bench.pass(w.bot);
  EXPECT_TRUE(w.body().input.primary_fire);
}

}  // namespace
}  // namespace tf::test
