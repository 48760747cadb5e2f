/*
 * Tests how a bot's requested direction becomes one it can really move in, in three layers. A
 * surface probe judges a single spot for a body and a movement affordance, the heading test judges
 * a whole direction and caches its answer, and steering keeps, slides, turns or drops the request.
 * Each test carves its terrain into a flat map and places bots by hand. Height runs downward:
 * GROUND_Z is the top ground cell, GROUND_Z - 1 the first cell above it. Caches are checked by
 * planting an answer that a new probe would not give.
 */
#include "bots/runtime/bot_steering.h"

#include <gtest/gtest.h>

#include <cmath>

#include "bots/runtime/motor_fixture.h"

namespace tf::test {
namespace {

using bots::MovementAffordance;
using bots::Vector3;

// One degree in radians: multiply to get radians, divide to get degrees.
constexpr double DEGREES = 3.14159265358979323846 / 180.0;

// Counted from +x toward +y. A zero vector also yields 0, so callers check for a stopped bot
// separately.
double heading_degrees(const Vector3& v) {
  return std::atan2(v.y, v.x) / DEGREES;
}

// Steering reports that nothing is open with an exact zero vector, so no tolerance is needed.
bool is_zero(const Vector3& v) {
  return v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
}

// Every cell of the box solid (or air).
void box(WorldManager& world, int x0, int x1, int y0, int y1, int z0, int z1, bool solid = true) {
  fill_cells(world, x0, x1, y0, y1, z0, z1, solid);
}

// A column emptied down to the sea bed: open water.
void pond(WorldManager& world, int x0, int x1, int y0, int y1) {
  box(world, x0, x1, y0, y1, GROUND_Z, 238, false);
}

// ------------------------------------------------------------------ surface probe

TEST(SurfaceProbe, JetpackWaterBodyAndSupport) {
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    pond(world, SITE + 10, SITE + 12, SITE, SITE + 2);
    box(world, SITE + 11, SITE + 11, SITE + 2, SITE + 2, 237, 237);          // a lid under the surface
    box(world, SITE + 5, SITE + 5, SITE, SITE, GROUND_Z - 2, GROUND_Z - 1);  // a two-block wall
    box(world, SITE + 6, SITE + 6, SITE, SITE, GROUND_Z - 1, GROUND_Z - 1);  // a one-block step
  });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  Player& body = *bot.player;
  WorldManager& world = bench.world();
  // Probes one spot directly, without the director's cached headings, so a change to the body
  // shows in the very next call.
  const auto live = [&](double x, double y, MovementAffordance affordance, int drop = 1) {
    return bots::probe_surface_is_live(world, body, x, y, affordance, drop);
  };
  const double ground_x = SITE + 2.5;
  EXPECT_TRUE(live(ground_x, SITE + 0.5, MovementAffordance::WALK));

  // Jetpack: only a worn pack in clear air above the water flies.
  EXPECT_FALSE(live(ground_x, SITE + 0.5, MovementAffordance::JETPACK));
  body.jetpack_id = JETPACK_NORMAL;
  EXPECT_TRUE(live(ground_x, SITE + 0.5, MovementAffordance::JETPACK));
  EXPECT_FALSE(live(SITE + 5.5, SITE + 0.5, MovementAffordance::JETPACK)) << "the wall fills the body";
  // Only the flag changes while the body stays on dry ground, so the refusal comes from wade
  // alone.
  body.wade = true;
  EXPECT_FALSE(live(ground_x, SITE + 0.5, MovementAffordance::JETPACK));
  body.wade = false;

  // Body: a two-block wall stops a walk; a jump only looks for its landing.
  EXPECT_FALSE(live(SITE + 5.5, SITE + 0.5, MovementAffordance::WALK));
  EXPECT_TRUE(live(SITE + 6.5, SITE + 0.5, MovementAffordance::WALK)) << "a one-block step is climbed";

  // Water: a dry body never walks into it; a swimmer needs only the surface cells clear.
  EXPECT_FALSE(live(SITE + 10.5, SITE + 0.5, MovementAffordance::WALK));
  // The body is still dry here: asking to swim is enough to open the water that a walk may not
  // enter.
  EXPECT_TRUE(live(SITE + 10.5, SITE + 0.5, MovementAffordance::SWIM));
  EXPECT_FALSE(live(SITE + 11.5, SITE + 2.5, MovementAffordance::SWIM)) << "under the lid";
  body.wade = true;
  EXPECT_TRUE(live(SITE + 10.5, SITE + 0.5, MovementAffordance::WALK)) << "a wading body swims on";
  // Wading lifts the ban on water but not the need for clear surface cells, so the lid still
  // blocks.
  EXPECT_FALSE(live(SITE + 11.5, SITE + 2.5, MovementAffordance::WALK));
}

TEST(SurfaceProbe, ClimbAndDropLimitsPerAffordance) {
  // Steps of growing height up and down along y; each row is one level more.
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    // Row SITE + level holds a column raised by that many blocks beside one lowered by as many. At
    // level 3, cells GROUND_Z - 3 to GROUND_Z - 1 are filled and GROUND_Z to GROUND_Z + 2 are
    // emptied.
    for (int level = 1; level <= 5; ++level) {
      box(world, SITE + 1, SITE + 1, SITE + level, SITE + level, GROUND_Z - level, GROUND_Z - 1);  // up
      box(world, SITE + 2, SITE + 2, SITE + level, SITE + level, GROUND_Z, GROUND_Z + level - 1,
          false);  // down
    }
  });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  // walk_drop is the allowance passed in; the other two numbers are the greatest level still
  // accepted. The allowance sets the limit for walking and crouching, whereas DROP reaches 4 and
  // JUMP 3 even with an allowance of 1.
  struct Case {
    MovementAffordance affordance;
    int walk_drop;
    int max_climb;
    int max_drop;
  };
  const Case cases[] = {
      {MovementAffordance::WALK, 1, 1, 1},   {MovementAffordance::WALK, 4, 1, 4},
      {MovementAffordance::CROUCH, 2, 1, 2}, {MovementAffordance::DROP, 1, 1, 4},
      {MovementAffordance::JUMP, 1, 2, 3},
  };
  for (const Case& c : cases) {
    for (int level = 1; level <= 5; ++level) {
      // The body stays at its starting place for all rows, so heights are compared with where it
      // stands and not with the ground next to the probed spot.
      const double y = SITE + level + 0.5;
      const bool up =
          bots::probe_surface_is_live(bench.world(), *bot.player, SITE + 1.5, y, c.affordance, c.walk_drop);
      const bool down =
          bots::probe_surface_is_live(bench.world(), *bot.player, SITE + 2.5, y, c.affordance, c.walk_drop);
      // A climb of more than one block also fills the body's own cells, which only a jump ignores.
      EXPECT_EQ(up, level <= c.max_climb) << bots::movement_affordance_value(c.affordance) << " up " << level;
      EXPECT_EQ(down, level <= c.max_drop)
          << bots::movement_affordance_value(c.affordance) << " down " << level;
    }
  }
}

// ------------------------------------------------------------------ heading test

TEST(HeadingTest, CachesOnItsFineKey) {
  // On open flat ground a real probe answers true, so false can only be the planted value. Each
  // probe overwrites the stored result, which is why false is planted again before the next key
  // change.
  MotorBench bench;
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  BotDirector& director = bench.director();
  ASSERT_TRUE(director._waypoint_is_live(bot, {1, 0, 0}));
  ASSERT_TRUE(bot.waypoint_probe_key.has_value());
  // A planted answer is what the same key gives back: nothing was probed again.
  bot.waypoint_probe_result = false;
  EXPECT_FALSE(director._waypoint_is_live(bot, {1, 0, 0}));
  EXPECT_FALSE(director._waypoint_is_live(bot, {1.001, 0, 0})) << "a hundredth of a heading is the same key";
  // Headings are told apart in steps of about a hundredth: 1.001 falls on the same step as 1,
  // while 0.02 is two steps from 0.
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0.02, 0})) << "another heading probes";
  bot.waypoint_probe_result = false;
  bot.player->set_position(bot.player->x + 0.125, bot.player->y, bot.player->z);
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0.02, 0})) << "an eighth of a block is another key";
  bot.waypoint_probe_result = false;
  // Only the version number changes and no cell does, so the counter by itself must invalidate the
  // answer.
  ++bench.world().topology_version;
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0.02, 0})) << "a terrain change is another key";
}

// The pond cell begins 2.5 blocks ahead of the body and ends at 3.5, beyond the near step but
// inside the far reach of 3.65.
TEST(HeadingTest, FastDryWalkerStopsShortOfWater) {
  MotorBench bench(voxel::MapKind::flat,
                   [](WorldManager& world) { pond(world, SITE + 3, SITE + 3, SITE, SITE); });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  BotDirector& director = bench.director();
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0, 0})) << "standing, only the near step counts";
  bot.player->set_velocity(0.3, 0.0, 0.0);  // far probes reach 3.65 blocks
  // Place and heading are the same as in the first call, so the answer given at a standstill must
  // not be reused once the speed differs.
  EXPECT_FALSE(director._waypoint_is_live(bot, {1, 0, 0}));
  EXPECT_FALSE(director._waypoint_is_live(bot, {1, 0, 0}, MovementAffordance::CROUCH));
  EXPECT_TRUE(director._waypoint_is_live(bot, {-1, 0, 0})) << "away from the water";
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0, 0}, MovementAffordance::JUMP)) << "only walks look far";
  // Wading drops the far look for water, again without the bot having moved or turned.
  bot.player->wade = true;
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0, 0})) << "a wading body is already wet";
}

TEST(HeadingTest, WalkDropAllowanceAndTheDropFallback) {
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    // Ahead along +x the ground lies four levels lower; along +y one level.
    box(world, SITE + 1, SITE + 8, SITE - 3, SITE + 3, GROUND_Z, GROUND_Z + 3, false);
    box(world, SITE - 3, SITE + 0, SITE + 1, SITE + 8, GROUND_Z, GROUND_Z, false);
  });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  BotDirector& director = bench.director();
  // The ground ahead is four levels down, so allowances 1 to 3 refuse it and 4 accepts it; the
  // single level along +y passes with each. The bot never moves, so the cached answer has to
  // depend on the allowance too.
  for (int allowance = 1; allowance <= 4; ++allowance) {
    bot.walk_drop_allowance = allowance;
    EXPECT_EQ(director._waypoint_is_live(bot, {1, 0, 0}), allowance == 4) << allowance;
    EXPECT_TRUE(director._waypoint_is_live(bot, {0, 1, 0})) << allowance;
  }
  // Back to the smallest allowance, to show that DROP does not take its limit from it.
  bot.walk_drop_allowance = 1;
  EXPECT_TRUE(director._waypoint_is_live(bot, {1, 0, 0}, MovementAffordance::DROP));
}

// ------------------------------------------------------------------ steering

TEST(Steering, SlidesAlongAWallOrTurnsButNeverBack) {
  // The walls are three blocks high, more than the single block a walk can climb, so the only ways
  // on are around or along them.
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    // A long wall across x = SITE + 1, one block thick.
    box(world, SITE + 1, SITE + 1, SITE - 6, SITE + 6, GROUND_Z - 3, GROUND_Z - 1);
    // A dead end: a corridor one cell wide closed at its far end.
    box(world, SITE - 20, SITE - 14, SITE + 19, SITE + 19, GROUND_Z - 3, GROUND_Z - 1);
    box(world, SITE - 20, SITE - 14, SITE + 21, SITE + 21, GROUND_Z - 3, GROUND_Z - 1);
    box(world, SITE - 14, SITE - 14, SITE + 20, SITE + 20, GROUND_Z - 3, GROUND_Z - 1);
  });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  // Headings up to 30 degrees either side of the wall's normal. Each must come back as a slide
  // along an axis or as a turn of 20, 40 or 60 degrees.
  for (const double angle : {-30.0, -10.0, 10.0, 30.0}) {
    const Vector3 request{std::cos(angle * DEGREES), std::sin(angle * DEGREES), 0.0};
    const Vector3 answer = bench.steer(bot, request);
    ASSERT_FALSE(is_zero(answer)) << angle;
    EXPECT_NEAR(std::hypot(answer.x, answer.y), 1.0, 1e-9) << "the strength is kept";
    // The remainder brings the difference into -180 to 180, so a turn across the half circle is
    // not read as nearly a full one.
    const double turn = std::remainder(heading_degrees(answer) - angle, 360.0);
    // A slide leaves one horizontal component at zero.
    const bool axis = std::fabs(answer.x) < 1e-9 || std::fabs(answer.y) < 1e-9;
    const bool rotated = std::fabs(std::fabs(turn) - 20.0) < 1e-6 ||
                         std::fabs(std::fabs(turn) - 40.0) < 1e-6 || std::fabs(std::fabs(turn) - 60.0) < 1e-6;
    EXPECT_TRUE(axis || rotated) << angle << " answered " << heading_degrees(answer);
    // A positive dot product means less than 90 degrees from the request. Sliding along the wall
    // from 30 degrees gives sin 30 = 0.5.
    EXPECT_GT(answer.x * request.x + answer.y * request.y, 0.0) << "never backward, " << angle;
  }
  // An oblique heading slides along the wall's axis.
  const Vector3 slide = bench.steer(bot, {std::cos(30 * DEGREES), std::sin(30 * DEGREES), 0.25});
  // The part along the wall is only 0.5 of the request; it is stretched back to the full
  // horizontal length of 1, and z takes no part in that.
  EXPECT_NEAR(slide.x, 0.0, 1e-9);
  EXPECT_NEAR(slide.y, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(slide.z, 0.25) << "the requested z stays";

  // A head-on request has no part along the wall to slide with, and the turns open to a walker
  // still lead into it.
  EXPECT_TRUE(is_zero(bench.steer(bot, {1, 0, 0}))) << "head-on into a long wall nothing is open";
  // The bot stands in the last open cell of the corridor, with walls ahead and on both sides. The
  // way out is behind it, and steering does not turn back.
  bench.stand(bot, SITE - 14.5, SITE + 20.5);
  EXPECT_TRUE(is_zero(bench.steer(bot, {1, 0, 0}))) << "a dead end";
}

// A jump is judged at its landing, 2.05 blocks on. From SITE + 0.5 that is SITE + 2.55: solid
// ground behind the one-cell pit, but still inside the three-cell one. The pits are nine levels
// deep, more than any affordance may drop.
TEST(Steering, JumpsAreNeverRotated) {
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    box(world, SITE + 1, SITE + 1, SITE, SITE, GROUND_Z, GROUND_Z + 8, false);  // a narrow pit: jumpable
    box(world, SITE + 1, SITE + 3, SITE + 10, SITE + 10, GROUND_Z, GROUND_Z + 8, false);  // a wide one
  });
  RuntimeBot& bot = bench.join();
  bench.stand(bot, SITE + 0.5, SITE + 0.5);
  EXPECT_EQ(bench.steer(bot, {1, 0, 0}, MovementAffordance::JUMP), (Vector3{1, 0, 0}))
      << "landing 2.05 ahead";

  // Still in the pit's row but a tenth of a block from its edge, so a small turn toward +y leaves
  // the row. The jump must stop instead of taking that way.
  bench.stand(bot, SITE + 0.5, SITE + 10.9);
  EXPECT_TRUE(is_zero(bench.steer(bot, {1, 0, 0}, MovementAffordance::JUMP)));
  const Vector3 walk = bench.steer(bot, {1, 0, 0});
  EXPECT_FALSE(is_zero(walk)) << "a walk over the same ground turns past the pit";
  EXPECT_GT(walk.y, 0.0);
}

TEST(Steering, OppositeParitiesTurnToOppositeSides) {
  // Open water on the line ahead: a fast walker turns; 20 degrees still
  // crosses it, 40 clears it on either side.
  MotorBench bench(voxel::MapKind::flat,
                   [](WorldManager& world) { pond(world, SITE + 3, SITE + 3, SITE, SITE); });
  RuntimeBot& first = bench.join();
  RuntimeBot& second = bench.join();
  // The sum of id and generation picks the side, so the test proves nothing unless the two bots
  // differ in parity.
  ASSERT_NE((first.player->id + first.generation) % 2, (second.player->id + second.generation) % 2);
  double sides[2] = {};
  int index = 0;
  for (RuntimeBot* bot : {&first, &second}) {
    bench.stand(*bot, SITE + 0.5, SITE + 0.5);
    bot->player->set_velocity(0.3, 0.0, 0.0);
    const Vector3 answer = bench.steer(*bot, {1, 0, 0});
    EXPECT_NEAR(std::fabs(heading_degrees(answer)), 40.0, 1e-6);
    // An odd sum prefers the negative side, an even one the positive. Both sides are equally open
    // here, so parity alone decides.
    const double preferred = (bot->player->id + bot->generation) % 2 != 0 ? -1.0 : 1.0;
    EXPECT_GT(answer.y * preferred, 0.0) << "the preferred side first";
    sides[index++] = answer.y;
  }
  // The product is negative only if the two answers point to opposite sides.
  EXPECT_LT(sides[0] * sides[1], 0.0);
}

TEST(Steering, WadingSwimmerTurnsUpToEightyDegrees) {
  // A swimmer facing a shore wall: only the 80-degree turn is open water.
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    pond(world, SITE - 10, SITE + 10, SITE - 10, SITE + 10);
    // Fills the pond again along one column, so the wall runs the whole width of the water and
    // stands above its surface.
    box(world, SITE + 1, SITE + 1, SITE - 10, SITE + 10, 230, 238);
  });
  RuntimeBot& bot = bench.join();
  Player& body = *bot.player;
  // 0.6 blocks from the wall's face. The position and the wade flag are set by hand because the
  // bot is not put on ground here.
  body.set_position(SITE + 0.4, SITE + 0.5, 236.0);
  body.wade = true;
  const Vector3 answer = bench.steer(bot, {1, 0, 0}, MovementAffordance::SWIM);
  // This is wider than the 60 degrees at which a walker gives up; swimming nearly along the wall
  // is what keeps the swimmer moving.
  EXPECT_NEAR(std::fabs(heading_degrees(answer)), 80.0, 1e-6);
  EXPECT_TRUE(is_zero(bench.steer(bot, {1, 0, 0}, MovementAffordance::DROP))) << "no steering for a drop";
}

TEST(Steering, CacheLifetimeTravelAndTheTickBudget) {
  MotorBench bench(voxel::MapKind::flat, [](WorldManager& world) {
    box(world, SITE + 1, SITE + 1, SITE - 6, SITE + 6, GROUND_Z - 3, GROUND_Z - 1);
  });
  BotDirector& director = bench.director();
  RuntimeBot& first = bench.join();
  RuntimeBot& second = bench.join();
  RuntimeBot& third = bench.join();
  // All three share one spot 1.5 blocks from the wall, where the step ahead is open and a probe
  // returns the request unchanged.
  for (RuntimeBot* bot : {&first, &second, &third}) bench.stand(*bot, SITE - 0.5, SITE + 0.5);
  const Vector3 request{1, 0, 0};
  // Points sideways, which no probe of this request would answer here, so seeing it proves that
  // the cache was used.
  const Vector3 planted{0.0, -1.0, 0.0};

  // A fresh probe fills the cache; a planted answer shows when it is reused.
  ASSERT_EQ(bench.steer(second, request), request);
  second.steering_cache_direction = planted;
  EXPECT_EQ(bench.steer(second, request), planted) << "within 50 ms";
  bench.d.h.stall(0.04);
  EXPECT_EQ(bench.steer(second, request), planted) << "still within 50 ms of the probe";
  // Now 60 ms after the probe but only 20 ms after the last reuse, so reusing an answer does not
  // extend its life.
  bench.d.h.stall(0.02);
  EXPECT_EQ(bench.steer(second, request), request) << "expired: probed again";

  // Within one tick, once a probe ran, a compatible older cache is reused.
  second.steering_cache_direction = planted;
  // Makes the planted answer far older than 50 ms, so its reuse below can only come from the
  // tick's probe count.
  bench.d.h.stall(0.2);
  // The calls below go straight to the director, so the count carries over from one bot to the
  // next, as within a single tick.
  director._movement_probes_this_tick = 0;
  EXPECT_EQ(director._live_movement_direction(first, request, MovementAffordance::WALK, bench.d.now()),
            request);
  EXPECT_EQ(director._movement_probes_this_tick, 1);
  EXPECT_EQ(director._live_movement_direction(second, request, MovementAffordance::WALK, bench.d.now()),
            planted);
  EXPECT_EQ(director._movement_probes_this_tick, 1);
  EXPECT_EQ(director._live_movement_direction(third, request, MovementAffordance::WALK, bench.d.now()),
            request)
      << "no compatible cache: probed all the same";
  // The count favours old answers but is no hard limit: a bot that has none is still probed.
  EXPECT_EQ(director._movement_probes_this_tick, 2);

  // Travel beyond 1.75 blocks, or a changed key, misses the cache.
  second.steering_cache_direction = planted;
  // 1.9 blocks from the place of its last probe. The count is still above zero, so only the
  // distance prevents a reuse.
  second.player->set_position(SITE - 2.4, SITE + 0.5, second.player->z);
  EXPECT_EQ(director._live_movement_direction(second, request, MovementAffordance::WALK, bench.d.now()),
            request);
  second.steering_cache_direction = planted;
  // The call before has just probed at this place, so neither age nor travel can be the reason for
  // the miss, only the changed direction.
  EXPECT_EQ(director._live_movement_direction(second, {1, 0.1, 0}, MovementAffordance::WALK, bench.d.now()),
            (Vector3{1, 0.1, 0}));
}

}  // namespace
}  // namespace tf::test
