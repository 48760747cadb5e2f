/*
 * Steps a player body through small scenes at 60 steps a second and checks position, speed,
 * contact flags and damage. A Scene holds a private copy of an island map and a world on it;
 * body() places a player, settle() steps it until it rests, and a test then sets inputs and calls
 * update() repeatedly. z grows downwards, so a negative vertical speed is upwards and the feet lie
 * at the eye's z plus an offset. Other bodies are passed per call as snapshots from row(), which
 * go stale once the body moves.
 */
#include "voxel/player_mover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "voxel/movement_overrides.h"

namespace tf::voxel {
namespace {

constexpr double DT = 1.0 / 60.0;
constexpr int GROUND = 62;
// Eye height above the feet: on the ground a standing eye is at 62 - 2.25 = 59.75 and a crouched
// one at 62 - 1.35 = 60.65. The head reaches RADIUS above the eye, which makes the heights 2.7 and
// 1.8.
constexpr double STANDING = 2.25;
constexpr double CROUCHING = 1.35;
// Half the body's width: its side meets a wall this far from its centre.
constexpr double RADIUS = 0.45;
// Ground covers [LAND_LO, LAND_HI) in x and y; the rest of the map is open
// water over the bed.
constexpr int LAND_LO = 192;
constexpr int LAND_HI = 320;

std::shared_ptr<VXL> island() {
  auto map = std::make_shared<VXL>();
  for (int y = LAND_LO; y < LAND_HI; ++y)
    for (int x = LAND_LO; x < LAND_HI; ++x) map->fill_column(x, y, GROUND, BED_Z);
  return map;
}

// Built on first use and afterwards only copied, so the columns are not filled again for each
// scene and one test's edits cannot reach another.
const VXL& shared_island() {
  static const std::shared_ptr<VXL> map = island();
  return *map;
}

struct Scene {
  std::shared_ptr<VXL> map = std::make_shared<VXL>(shared_island());
  // Members are initialised in declaration order, so `map` has to stay above this line. The world
  // gets the same pointer, which is how blocks placed in scene.map later still reach existing
  // bodies.
  std::shared_ptr<World> world = std::make_shared<World>(map);

  Player body(double x, double y, double z) const {
    Player p(world);
    p.set_position(x, y, z);
    return p;
  }
};

// Steps until the body is on the ground (at most `limit` steps); returns the
// landing damage reported on the way.
int settle(Player& p, std::span<const CollisionBody> others = {}, int limit = 600) {
  int damage = 0;
  for (int i = 0; i < limit; ++i) {
    damage += p.update(DT, others);
    // Ground contact has to come with zero vertical speed. Running out of steps returns quietly,
    // so a caller that depends on the landing checks airborne() itself.
    if (!p.airborne() && p.velocity().z == 0.0) break;
  }
  return damage;
}

double feet(const Player& p) {
  return p.position().z + p.contact_offset();
}

CollisionBody row(const Player& p) {
  return {p.position().x, p.position().y, p.position().z, p.height()};
}

TEST(PlayerMover, DroppedBodySettlesOnTheSurfaceAndStaysThere) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 30.0);
  EXPECT_TRUE(p.airborne());
  const int damage = settle(p);
  EXPECT_FALSE(p.airborne());
  EXPECT_DOUBLE_EQ(p.position().z, GROUND - STANDING);
  EXPECT_DOUBLE_EQ(feet(p), GROUND);
  EXPECT_GT(damage, 0);  // thirty blocks is a hard landing for the default class
  const Vec3 rest = p.position();
  for (int i = 0; i < 600; ++i) {
    // Ten seconds at rest must bring no bounce, no sinking and no second landing damage.
    ASSERT_EQ(p.update(DT), 0) << i;
    ASSERT_FALSE(p.airborne()) << i;
    ASSERT_DOUBLE_EQ(p.position().z, rest.z) << i;
    ASSERT_EQ(p.velocity().z, 0.0) << i;
  }
  EXPECT_DOUBLE_EQ(p.position().x, rest.x);
  EXPECT_DOUBLE_EQ(p.position().y, rest.y);
}

TEST(PlayerMover, FreeFallFollowsTheLawStepByStep) {
  // These are 64, 26 and 160 steps of 1/64, so set_gravity keeps them exactly.
  for (double gravity : {1.0, 0.40625, 2.5}) {
    Scene scene;
    scene.world->set_gravity(gravity);
    Player p = scene.body(256.5, 256.5, 0.0);
    double vz = 0.0;
    double z = 0.0;
    for (int i = 0; i < 40; ++i) {
      // Speed first, then position with the new speed. From rest at gravity 1 the first step gives
      // (1/60) / (61/60) = 1/61, about 0.0164, and moves the body by 0.0087. The speed approaches
      // the gravity value without passing it.
      vz = (vz + DT * gravity) / (1.0 + DT);
      z += vz * DT * 32.0;
      ASSERT_EQ(p.update(DT), 0);
      ASSERT_DOUBLE_EQ(p.velocity().z, vz) << "gravity " << gravity << " step " << i;
      ASSERT_DOUBLE_EQ(p.position().z, z) << "gravity " << gravity << " step " << i;
      ASSERT_TRUE(p.airborne());
    }
  }
}

TEST(PlayerMover, LandingDamageIsTheEquivalentFreeFall) {
  ClassMovementTuning soldier;  // 10..40 blocks, 100 at most
  struct Case {
    double speed;
    int damage;
  };
  // Terminal speed is the gravity: a speed near it is a long fall.
  const std::vector<Case> cases = {{0.0, 0}, {-0.5, 0}, {0.2, 0}, {0.9999, 100}, {5.0, 100}};
  // Resting or rising costs nothing, and 0.2 matches a fall of less than one block. 5.0 is beyond
  // what a fall at gravity 1 can reach and counts as the longest one.
  for (const Case& c : cases)
    EXPECT_EQ(landing_damage_for_speed(c.speed, DT, 1.0, soldier), c.damage) << c.speed;
  // Between the two distances the damage grows with the speed.
  const int mid = landing_damage_for_speed(0.7, DT, 1.0, soldier);
  // By the free-fall law, 0.7 is reached after about 73 steps and 16.4 blocks, 0.8 after about 97
  // steps and 26.3 blocks, so both lie inside 10..40.
  const int high = landing_damage_for_speed(0.8, DT, 1.0, soldier);
  EXPECT_GT(mid, 0);
  EXPECT_GT(high, mid);
  EXPECT_LT(high, 100);
  // A class whose two distances coincide takes all or nothing.
  ClassMovementTuning sharp;
  sharp.falling_damage_min_distance = 10;
  sharp.falling_damage_max_distance = 10;
  // 0.9 matches a fall of about 45 blocks, 0.1 one of a fraction of a block.
  EXPECT_EQ(landing_damage_for_speed(0.9, DT, 1.0, sharp), 100);
  EXPECT_EQ(landing_damage_for_speed(0.1, DT, 1.0, sharp), 0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(landing_damage_for_speed(nan, DT, 1.0, soldier), 0);
  // Without gravity no fall can account for the speed, so the damage is 0.
  EXPECT_EQ(landing_damage_for_speed(0.9, DT, 0.0, soldier), 0);
}

TEST(PlayerMover, CrouchingMovesTheEyeAndStandingNeedsHeadroom) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  settle(p);
  p.set_crouch(true);
  EXPECT_TRUE(p.crouch());
  // The eye drops at once, before any update, while the feet stay at 62.
  EXPECT_NEAR(p.position().z, GROUND - CROUCHING, 1e-12);
  for (int i = 0; i < 60; ++i) p.update(DT);
  EXPECT_NEAR(p.position().z, GROUND - CROUCHING, 1e-9);
  EXPECT_FALSE(p.airborne());
  p.set_crouch(false);
  EXPECT_FALSE(p.crouch());
  EXPECT_DOUBLE_EQ(p.position().z, GROUND - STANDING);

  // Under a ceiling two cells above the ground the body cannot stand up.
  for (int y = 250; y <= 262; ++y)
    for (int x = 250; x <= 262; ++x) scene.map->set_point(x, y, GROUND - 3, 0x80FFFFFF);
  // The ceiling cells span z 59 to 60 and leave 2 blocks: enough for the crouched 1.8, too little
  // for the standing 2.7. Crouching takes the head from 59.3 to 60.2, clear of the ceiling, and
  // the refused stand-up leaves the eye where it was.
  p.set_crouch(true);
  p.update(DT);
  p.set_crouch(false);
  EXPECT_TRUE(p.crouch());
  EXPECT_NEAR(p.position().z, GROUND - CROUCHING, 1e-9);
}

TEST(PlayerMover, StandingUpIsBlockedByABodyOverhead) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  settle(p);
  p.set_crouch(true);
  // Another body whose feet hover just above the crouched head.
  const CollisionBody above{256.5, 256.5, GROUND - CROUCHING - RADIUS - STANDING - 0.1, STANDING + RADIUS};
  // The other body's feet are at 57.85 + 2.25 = 60.1, just over the crouched head at 60.2, whereas
  // a standing head would reach 59.3 and overlap it.
  p.set_crouch(false, std::span(&above, 1));
  EXPECT_TRUE(p.crouch());
  // Without the list the body overhead no longer counts, so the same call succeeds.
  p.set_crouch(false);
  EXPECT_FALSE(p.crouch());
}

TEST(PlayerMover, WalkingMeetsLedgesAndWalls) {
  struct Case {
    const char* name;
    int wall_cells;  // cells stacked on the ground at x 260..
    bool climbs;
  };
  const std::vector<Case> cases = {{"one-cell step", 1, true}, {"two-cell wall", 2, false}};
  for (const Case& c : cases) {
    Scene scene;
    for (int x = 260; x < 300; ++x)
      for (int y = 250; y < 263; ++y)
        for (int k = 1; k <= c.wall_cells; ++k) scene.map->set_point(x, y, GROUND - k, 0x80FFFFFF);
    Player p = scene.body(255.5, 256.5, 40.0);
    settle(p);
    p.set_orientation({1.0, 0.0, 0.0});
    // The first flag walks forwards along the aim, here +x.
    p.set_walk(true, false, false, false);
    for (int i = 0; i < 240; ++i) p.update(DT);
    EXPECT_FALSE(p.airborne()) << c.name;
    if (c.climbs) {
      EXPECT_GT(p.position().x, 262.0) << c.name;
      EXPECT_DOUBLE_EQ(feet(p), GROUND - 1) << c.name;
    } else {
      // The body's side, not its centre, stops at the wall face: 260 - 0.45 = 259.55.
      EXPECT_DOUBLE_EQ(p.position().x, 260.0 - RADIUS) << c.name;
      EXPECT_EQ(p.velocity().x, 0.0) << c.name;
      EXPECT_DOUBLE_EQ(feet(p), GROUND) << c.name;
    }
  }
}

TEST(PlayerMover, BodiesDoNotPassThroughEachOther) {
  Scene scene;
  Player walker = scene.body(250.5, 256.5, 40.0);
  // The 0.2 offset in y must not let the walker slip closer: the full 0.9 in x is still required.
  Player standing = scene.body(256.5, 256.7, 40.0);
  settle(walker);
  settle(standing);
  walker.set_orientation({1.0, 0.0, 0.0});
  walker.set_walk(true, false, false, false);
  for (int i = 0; i < 300; ++i) {
    // Fresh snapshots in every step, so the second body is moved against the place the walker has
    // just reached.
    const CollisionBody other = row(standing);
    walker.update(DT, std::span(&other, 1));
    const CollisionBody me = row(walker);
    standing.update(DT, std::span(&me, 1));
    ASSERT_LE(walker.position().x, standing.position().x - 2 * RADIUS + 1e-6) << i;
  }
  // Shows that the walker really arrived; the check in the loop would also hold for one that had
  // not moved.
  EXPECT_GT(walker.position().x, standing.position().x - 2 * RADIUS - 0.3);

  // A body dropped onto another comes to rest on it, not through it.
  Player faller = scene.body(256.5, 256.7, 20.0);
  // The lower body gets no more updates, so one snapshot serves for the whole fall.
  const CollisionBody below = row(standing);
  settle(faller, std::span(&below, 1));
  EXPECT_FALSE(faller.airborne());
  // Smaller z is higher: the feet stay above the other body's eye.
  EXPECT_LT(feet(faller), standing.position().z);

  // Two bodies put on one spot are not trapped: they can walk apart.
  Player a = scene.body(230.5, 230.5, 40.0);
  Player b = scene.body(230.5, 230.5, 40.0);
  settle(a);
  settle(b);
  a.set_orientation({1.0, 0.0, 0.0});
  a.set_walk(true, false, false, false);
  for (int i = 0; i < 60; ++i) {
    const CollisionBody other = row(b);
    a.update(DT, std::span(&other, 1));
  }
  // More than 1.5 blocks of travel, past the 0.9 within which the two bodies overlap.
  EXPECT_GT(a.position().x, 232.0);
}

TEST(PlayerMover, JumpLaunchesOnceFromTheGroundAndLandsSoftly) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  p.set_class_jump_multiplier(1.2);
  settle(p);
  p.input.jump = true;
  // The launch happens within this step, so the flag and the upward speed are read straight after
  // it.
  p.update(DT);
  EXPECT_TRUE(p.jump_this_frame());
  EXPECT_TRUE(p.airborne());
  EXPECT_LT(p.velocity().z, 0.0);
  p.input.jump = false;
  double highest_feet = feet(p);
  int damage = 0;
  int steps = 0;
  while (p.airborne() && steps < 300) {
    damage += p.update(DT);
    EXPECT_FALSE(p.jump_this_frame());
    // The highest point is the smallest z.
    highest_feet = std::min(highest_feet, feet(p));
    ++steps;
  }
  EXPECT_FALSE(p.airborne());
  EXPECT_EQ(damage, 0);
  EXPECT_DOUBLE_EQ(feet(p), GROUND);
  const double rise = GROUND - highest_feet;
  EXPECT_GT(rise, 1.0);
  EXPECT_LT(rise, 2.0);
  // Held jump in the air does not launch again.
  p.input.jump = true;
  // The first update launches from the ground; the second runs in the air with jump still held,
  // and that is the one checked.
  p.update(DT);
  p.update(DT);
  EXPECT_FALSE(p.jump_this_frame());
}

TEST(PlayerMover, SpeedFollowsSprintWalkAndCrouch) {
  // Builds a fresh scene per call, lets the body settle before the inputs under test are applied,
  // and returns the forward speed after four seconds of walking.
  auto top_speed = [](auto configure) {
    Scene scene;
    Player p = scene.body(200.5, 256.5, 40.0);
    p.set_class_accel_multiplier(0.7);
    p.set_class_sprint_multiplier(1.4);
    p.set_class_crouch_sneak_multiplier(0.5);
    settle(p);
    p.set_orientation({1.0, 0.0, 0.0});
    p.set_walk(true, false, false, false);
    configure(p);
    for (int i = 0; i < 240; ++i) p.update(DT);
    return p.velocity().x;
  };
  const double walk = top_speed([](Player&) {});
  const double sprint = top_speed([](Player& p) { p.input.sprint = true; });
  const double crouch = top_speed([](Player& p) { p.set_crouch(true); });
  const double sneak = top_speed([](Player& p) { p.input.sneak = true; });
  const double burdened = top_speed([](Player& p) { p.input.burdened = true; });
  EXPECT_GT(walk, 0.0);
  // The sprint multiplier replaces the walking one and does not stack on it: 1.4 / 0.7 = 2.
  // Crouching likewise gives 0.5 / 0.7, about 0.714.
  EXPECT_NEAR(sprint / walk, 2.0, 1e-6);
  EXPECT_NEAR(crouch / walk, 0.5 / 0.7, 1e-6);
  EXPECT_DOUBLE_EQ(sneak, crouch);
  EXPECT_LT(burdened, walk);
}

TEST(PlayerMover, ClassesThatMayNotSprintUphillTakeLedgesAtWalkingPace) {
  for (bool uphill : {true, false}) {
    Scene scene;
    for (int x = 230; x < 300; ++x)
      for (int y = 250; y < 263; ++y) scene.map->set_point(x, y, GROUND - 1, 0x80FFFFFF);
    Player p = scene.body(200.5, 256.5, 40.0);
    p.set_class_accel_multiplier(0.7);
    p.set_class_sprint_multiplier(1.4);
    p.set_class_can_sprint_uphill(uphill);
    settle(p);
    p.set_orientation({1.0, 0.0, 0.0});
    p.set_walk(true, false, false, false);
    p.input.sprint = true;
    // Negative means not climbed yet; the loop ends at the first step whose feet are on the ledge.
    // That comparison can be exact because 2.25 has no rounding error in binary.
    double speed_after_climb = -1.0;
    for (int i = 0; i < 600 && speed_after_climb < 0.0; ++i) {
      p.update(DT);
      if (feet(p) == GROUND - 1) speed_after_climb = p.velocity().x;
    }
    // 0.109375 is the top walking speed at multiplier 0.7. Sprinting doubles it, so the factor 1.5
    // below separates the two paces.
    const double walk = 0.625 * 0.7 / 4.0;
    if (uphill)
      EXPECT_GT(speed_after_climb, walk * 1.5);
    else
      EXPECT_LE(speed_after_climb, walk + 1e-12);
  }
}

TEST(PlayerMover, WaterTakesTheBodyToTheBedAndKeepsItStanding) {
  Scene scene;
  // Open water: no ground in this column, so the body sinks into the bed layer.
  Player p = scene.body(100.5, 100.5, 200.0);
  // Zero switches off the damage for landing in water, so settle() has to report none.
  p.set_class_fall_on_water_damage_multiplier(0.0);
  const int damage = settle(p);
  EXPECT_FALSE(p.airborne());
  EXPECT_TRUE(p.wade());
  // The bed cell spans 239 to 240 and the feet end at its bottom, not on its top.
  EXPECT_DOUBLE_EQ(feet(p), MAP_HEIGHT);
  EXPECT_DOUBLE_EQ(p.position().z, MAP_HEIGHT - STANDING);
  EXPECT_GT(p.position().z, 237.0);
  EXPECT_EQ(damage, 0);
  // Crouching is refused while the body wades.
  p.set_crouch(true);
  EXPECT_FALSE(p.crouch());
  // Wading is slower than walking on land.
  p.set_orientation({1.0, 0.0, 0.0});
  p.set_walk(true, false, false, false);
  for (int i = 0; i < 240; ++i) p.update(DT);
  EXPECT_GT(p.velocity().x, 0.0);
  // 0.625 / 4 = 0.15625 is the land speed at multiplier 1, which this body still has.
  EXPECT_LT(p.velocity().x, 0.625 / 4.0);
  EXPECT_TRUE(p.wade());

  // Out of the water onto a shore at the water plane, but not up a cliff.
  for (int y = 250; y < 263; ++y)
    for (int x = 180; x < LAND_LO; ++x) scene.map->fill_column(x, y, WATER_Z, BED_Z);
  // Starts in open water 3.5 blocks before the strip at x 180..191. It climbs out, crosses the
  // strip and stops against the island's side at 192 - 0.45 = 191.55, because the island's top at
  // 62 is far out of reach.
  Player swimmer = scene.body(176.5, 256.5, 230.0);
  settle(swimmer);
  EXPECT_TRUE(swimmer.wade());
  swimmer.set_orientation({1.0, 0.0, 0.0});
  swimmer.set_walk(true, false, false, false);
  for (int i = 0; i < 600; ++i) swimmer.update(DT);
  EXPECT_FALSE(swimmer.wade());
  EXPECT_DOUBLE_EQ(feet(swimmer), WATER_Z);
  EXPECT_DOUBLE_EQ(swimmer.position().x, LAND_LO - RADIUS);
}

TEST(PlayerMover, CanopyFollowsTheCanopyStep) {
  for (bool floor : {false, true}) {
    Scene scene;
    Player p = scene.body(256.5, 256.5, 0.0);
    p.input.parachute = 72;
    p.input.parachute_active = true;
    p.parachute_free_fall_floor = floor;
    p.set_parachute_gravity_scale(floor ? 0.15625 : 0.05);
    const double s = p.parachute_gravity_scale();
    double vz = 0.0;
    for (int i = 0; i < 30; ++i) {
      // The free-fall law with s in place of gravity. With the floor the body falls as fast as at
      // gravity 1 until it reaches s: the first step gives 0.0164 where the plain canopy gives
      // 0.0026, and from the eleventh step on the speed stays at 0.15625.
      double next = (vz + DT * s) / (1.0 + DT);
      if (floor) next = std::max(next, std::min((vz + DT) / (1.0 + DT), s));
      vz = next;
      p.update(DT);
      ASSERT_DOUBLE_EQ(p.velocity().z, vz) << floor << " " << i;
    }
  }
}

TEST(PlayerMover, JetpackThrustLiftsAndHoverHolds) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  settle(p);
  p.input.jetpack = JETPACK_NORMAL;
  p.input.jetpack_active = true;
  // One second of thrust has to lift the body by more than a block.
  for (int i = 0; i < 60; ++i) p.update(DT);
  EXPECT_TRUE(p.airborne());
  EXPECT_LT(p.position().z, GROUND - STANDING - 1.0);
  // An unknown pack id is no pack.
  p.input.jetpack = NO_JETPACK;
  // jetpack_active is still set here, so a speed that grows downwards shows that the flag alone
  // gives no thrust.
  const double vz_before = p.velocity().z;
  p.update(DT);
  EXPECT_GT(p.velocity().z, vz_before);
  // Hovering cancels gravity and damps the vertical speed.
  p.input.jetpack = JETPACK_UGCBUILDER;
  p.input.jetpack_active = false;
  p.input.hover = true;
  for (int i = 0; i < 600; ++i) p.update(DT);
  EXPECT_NEAR(p.velocity().z, 0.0, 1e-6);
  EXPECT_TRUE(p.hover());
}

TEST(PlayerMover, NonFiniteInputNeverReachesTheState) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  settle(p);
  const Vec3 rest = p.position();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A setter given a bad value keeps the old one, which the expectations below read back.
  p.set_position(nan, 1.0, 1.0);
  p.set_velocity(0.0, inf, 0.0);
  p.set_orientation({nan, 0.0, 0.0});
  p.set_orientation({0.0, 0.0, 0.0});
  p.set_class_accel_multiplier(nan);
  p.set_class_sprint_multiplier(inf);
  p.set_engineer_flight_accel(nan);
  // A time step that is NaN, negative or infinite is ignored.
  EXPECT_EQ(p.update(nan), 0);
  EXPECT_EQ(p.update(-1.0), 0);
  EXPECT_EQ(p.update(inf), 0);
  // A row with non-finite numbers must not move the body.
  const CollisionBody bad{nan, 256.5, 40.0, inf};
  p.update(DT, std::span(&bad, 1));
  EXPECT_DOUBLE_EQ(p.position().x, rest.x);
  EXPECT_DOUBLE_EQ(p.position().z, rest.z);
  EXPECT_EQ(p.velocity().y, 0.0);
  EXPECT_DOUBLE_EQ(p.orientation().x, 1.0);
  EXPECT_DOUBLE_EQ(p.class_tuning().accel_multiplier, 1.0);
  EXPECT_DOUBLE_EQ(p.engineer_flight_accel(), 0.1);
  // A huge velocity is bounded and does not tunnel through the ground, nor
  // through a floor one cell thick.
  p.set_velocity(0.0, 0.0, 1e9);
  p.update(DT);
  EXPECT_DOUBLE_EQ(p.position().z, rest.z);
  scene.map->set_point(220, 220, 20, 0x80FFFFFF);
  // The feet start at 2 + 2.25 = 4.25. Even at the capped speed the body has to stop on the single
  // block at 20 and not on the ground at 62.
  Player fast = scene.body(220.5, 220.5, 2.0);
  fast.set_velocity(0.0, 0.0, 1e9);
  EXPECT_DOUBLE_EQ(fast.velocity().z, MOVER_TUNING.max_speed);
  EXPECT_GT(settle(fast), 0);
  EXPECT_DOUBLE_EQ(feet(fast), 20.0);
  EXPECT_THROW(Player(nullptr), std::invalid_argument);
}

TEST(PlayerMover, AimSetsTheSideVectorAndAVerticalAimKeepsIt) {
  Scene scene;
  Player p = scene.body(256.5, 256.5, 40.0);
  // Length 3 is normalised to 1. Facing +y, the right-hand side is -x.
  p.set_orientation({0.0, 3.0, 0.0});
  EXPECT_DOUBLE_EQ(p.orientation().y, 1.0);
  EXPECT_DOUBLE_EQ(p.s().x, -1.0);
  EXPECT_DOUBLE_EQ(p.s().y, 0.0);
  // A vertical aim has no horizontal part to derive a side from, so the previous one stays.
  p.set_orientation({0.0, 0.0, 1.0});
  EXPECT_DOUBLE_EQ(p.s().x, -1.0);
  // Walking right follows the side vector.
  settle(p);
  const double x = p.position().x;
  // The fourth flag walks right; x falls although the aim still points straight down.
  p.set_walk(false, false, false, true);
  for (int i = 0; i < 30; ++i) p.update(DT);
  EXPECT_LT(p.position().x, x - 0.5);
}

TEST(PlayerMover, SizeOverridesReachEveryBody) {
  Scene scene;
  set_debug_movement_override("standing_pos_above_ground", 2.0);
  Player p = scene.body(256.5, 256.5, 40.0);
  settle(p);
  // Both values are read while the override is active. It is shared with later tests, so it is
  // removed before the expectations run.
  const double z = p.position().z;
  const double height = p.height();
  reset_debug_movement_overrides();
  EXPECT_DOUBLE_EQ(z, GROUND - 2.0);
  EXPECT_DOUBLE_EQ(height, 2.0 + RADIUS);
}

TEST(PlayerMover, SameInputsGiveTheSameTrajectory) {
  Scene scene;
  auto run = [&] {
    // A new body for each run on an unchanged map. The inputs switch with periods of 50, 70, 90,
    // 120 and 200 steps, so walking, jumping, sprinting and crouching overlap in changing
    // combinations.
    Player p = scene.body(240.3, 250.7, 50.0);
    p.set_orientation({0.6, 0.8, 0.1});
    std::vector<double> trace;
    for (int i = 0; i < 400; ++i) {
      p.set_walk(i % 50 < 30, false, i % 70 < 20, false);
      p.input.jump = i % 90 == 0;
      p.input.sprint = i % 120 < 60;
      p.set_crouch(i % 200 > 170);
      p.update(DT);
      trace.push_back(p.position().x);
      trace.push_back(p.position().y);
      trace.push_back(p.position().z);
    }
    return trace;
  };
  // Compares 1200 coordinates with no tolerance.
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace tf::voxel
