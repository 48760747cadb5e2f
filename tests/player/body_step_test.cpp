/*
 * Drives a player body through fixed time steps on a flat test map and checks the state each step
 * leaves behind: position, velocity, landing flags, hitbox, collision rows and debug capture. Most
 * tests place bodies with FlatWorld::live, set aim and input, call Player::update with DT, then
 * read the player's fields. Height runs downward: gravity adds to z, and a smaller z is higher up.
 * Movement authority and debug size overrides are set through free functions rather than on a
 * player, so the tests that change them put them back before checking results.
 */
#include "player/body_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/server_world.h"
#include "player/player.h"
#include "player/player_services.h"
#include "voxel/movement_overrides.h"
#include "voxel/player_mover.h"

#include "player/flat_world.h"

namespace tf {
namespace {

using test::DT;
using test::FlatWorld;
using test::STANDING_EYE_Z;

TEST(BodyStep, DroppedBodySettlesStandingOnTheFlatMapAndStaysGrounded) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, 40.0);
  ASSERT_TRUE(p.airborne);
  int steps_to_land = 0;
  // The 600-step cap, about ten seconds at DT, turns a body that never lands into a failed
  // assertion instead of an endless loop.
  while (p.airborne && steps_to_land < 600) {
    p.update(DT);
    ++steps_to_land;
  }
  ASSERT_FALSE(p.airborne) << "never landed";
  // The landing flag belongs to the step that touched down. The loop below requires it to be false
  // again from the very next step.
  EXPECT_TRUE(p.last_landed);
  EXPECT_NEAR(p.z, STANDING_EYE_Z, 1e-9);
  EXPECT_EQ(p.eye(), p.position());
  for (int i = 0; i < 600; ++i) {
    p.update(DT);
    ASSERT_FALSE(p.airborne) << "step " << i;
    ASSERT_TRUE(p.grounded);
    ASSERT_FALSE(p.last_landed);
    // Exact equality is intended: a resting body must show no leftover gravity, not merely a small
    // velocity.
    ASSERT_EQ(p.velocity(), (Vec3d{0.0, 0.0, 0.0}));
  }
  EXPECT_NEAR(p.z, STANDING_EYE_Z, 1e-9);
}

TEST(BodyStep, FreeFallFollowsTheDampedGravityLawStepByStep) {
  FlatWorld w;
  Player& p = w.live(0, 200.5, 200.5, 0.0);
  const double g = w.server->world_manager->world->get_gravity();
  ASSERT_GT(g, 0.0);
  double v = 0.0;
  double z = p.z;
  for (int i = 0; i < 40; ++i) {
    p.update(DT);
    // Dividing by 1 + DT damps the speed after gravity is added, so v approaches g and never
    // passes it. With DT about 1/60, the first step from rest gives v = (g/60) / (61/60) = g/61.
    v = (v + DT * g) / (1.0 + DT);
    // Position uses the speed already updated in this step, so swapping these two lines would
    // shift every expected z.
    z += v * DT * voxel::MOVER_TUNING.position_scale;
    ASSERT_TRUE(p.airborne) << "step " << i;
    ASSERT_NEAR(p.vz, v, 1e-12) << "step " << i;
    ASSERT_NEAR(p.z, z, 1e-9) << "step " << i;
    ASSERT_EQ(p.last_fall_result, 0);
  }
}

TEST(BodyStep, LongFallReportsOneLandingWithItsImpact) {
  // Without fall damage, so that the landing does not end the life it reports on.
  ServerConfig config;
  config.fall_damage = false;
  FlatWorld w(config);
  Player& p = w.live(0, 50.5, 50.5, 0.0);
  int landings = 0;
  int impact = 0;
  for (int i = 0; i < 900; ++i) {
    p.update(DT);
    if (p.last_landed) {
      ++landings;
      // The impact has to be copied on the landing step, because the result reads 0 again on steps
      // that do not land.
      impact = p.last_fall_result;
    } else {
      ASSERT_EQ(p.last_fall_result, 0) << "step " << i;
    }
  }
  // 900 steps leave plenty of time on the ground after the fall, so a landing reported twice would
  // be counted here.
  EXPECT_EQ(landings, 1);
  EXPECT_GT(impact, 0);
  EXPECT_NEAR(p.z, STANDING_EYE_Z, 1e-9);
}

// Walks +x from x 100.5 towards a structure whose near face is at x 103.
struct Obstacle {
  const char* name;
  int height;          // cells stacked on the ground at x 103
  bool passes;         // ends beyond the obstacle's near face
  double final_eye_z;  // when it passes
};

class WalkInto : public ::testing::TestWithParam<Obstacle> {};

TEST_P(WalkInto, ClimbsOneCellAndStopsAtTwo) {
  const Obstacle& c = GetParam();
  FlatWorld w;
  // The structure covers y 98 to 103, wide enough that a walker at y 100.5 cannot slip round it,
  // and runs to x 140 so that a walker who climbs it is still on top after 240 steps. Height h
  // goes to cell FLAT_MAP_Z - h, since up is a smaller z.
  for (int y = 98; y <= 103; ++y)
    for (int x = 103; x <= 140; ++x)
      for (int h = 1; h <= c.height; ++h) w.set(x, y, WorldManager::FLAT_MAP_Z - h, true);
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  p.set_orientation_vector(1.0, 0.0, 0.0);
  // The first flag walks forward along the aim; further down, the fifth flag is used for jump and
  // the sixth for crouch.
  p.update_input(true, false, false, false, false, false, false, false);
  FlatWorld::steps(p, 240);
  if (c.passes) {
    EXPECT_GT(p.x, 104.0) << c.name;
    EXPECT_NEAR(p.z, c.final_eye_z, 1e-9) << c.name;
    EXPECT_FALSE(p.airborne) << c.name;
  } else {
    // The body reaches 0.45 to each side of its centre, so contact with the face at x 103 leaves
    // the centre at 102.55.
    EXPECT_NEAR(p.x, 103.0 - 0.45, 1e-6) << c.name;
    EXPECT_NEAR(p.z, STANDING_EYE_Z, 1e-9) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Obstacles, WalkInto,
                         ::testing::Values(Obstacle{"one-cell step", 1, true, STANDING_EYE_Z - 1.0},
                                           Obstacle{"two-cell wall", 2, false, 0.0}),
                         [](const auto& param_info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // readable case names with spaces and hyphens cannot be used here.
                           return std::string(param_info.param.height == 1 ? "Step" : "Wall");
                         });

TEST(BodyStep, AnEnemyInTheWayStopsTheWalkerATeammateDoesNotUnlessConfigured) {
  struct Case {
    const char* name;
    int blocker_team;
    bool same_team_collision;
    bool blocked;
  };
  for (const Case& c : {Case{"enemy", TEAM2, false, true}, Case{"teammate", TEAM1, false, false},
                        Case{"teammate, same-team collision", TEAM1, true, true}}) {
    ServerConfig config;
    config.same_team_collision = c.same_team_collision;
    FlatWorld w(config);
    Player& walker = w.live(0, 100.5, 100.5, STANDING_EYE_Z, TEAM1);
    Player& blocker = w.live(1, 104.5, 100.5, STANDING_EYE_Z, c.blocker_team);
    walker.set_orientation_vector(1.0, 0.0, 0.0);
    walker.update_input(true, false, false, false, false, false, false, false);
    // The furthest x is tracked on each step because the final position alone would hide a brief
    // overlap followed by a push back.
    double furthest = walker.x;
    for (int i = 0; i < 240; ++i) {
      walker.update(DT);
      blocker.update(DT);
      furthest = std::max(furthest, walker.x);
    }
    if (c.blocked) {
      // The boxes (0.45 + 0.45 apart at contact) never overlap; the walker
      // comes to rest within one sweep piece of the other body.
      EXPECT_LE(furthest, blocker.x - 0.9 + 1e-9) << c.name;
      EXPECT_GT(walker.x, blocker.x - 0.9 - voxel::MOVER_TUNING.max_sweep_piece) << c.name;
    } else {
      EXPECT_GT(walker.x, blocker.x + 1.0) << c.name;
    }
    // The blocker is stepped as well, so this also shows that contact does not push it, whether or
    // not the walker passes through.
    EXPECT_NEAR(blocker.x, 104.5, 1e-9) << c.name;
  }
}

TEST(BodyStep, CollisionRowsTakeTheOthersHeightAndSkipTheDeadAndTeammates) {
  FlatWorld w;
  Player& self = w.live(0, 10.5, 10.5, STANDING_EYE_Z, TEAM1);
  Player& standing = w.live(1, 20.5, 10.5, STANDING_EYE_Z, TEAM2);
  Player& crouched = w.live(2, 30.5, 10.5, STANDING_EYE_Z, TEAM2);
  Player& crouched_wading = w.live(3, 40.5, 10.5, STANDING_EYE_Z, TEAM2);
  Player& dead = w.live(4, 50.5, 10.5, STANDING_EYE_Z, TEAM2);
  w.live(5, 60.5, 10.5, STANDING_EYE_Z, TEAM1);  // teammate
  crouched.input.crouch = true;
  crouched_wading.input.crouch = true;
  crouched_wading.wade = true;
  dead.alive = false;

  std::vector<voxel::CollisionBody> rows;
  self._build_player_collision_positions(rows);
  // Five other bodies exist; dropping the dead one and the teammate leaves three, in the order
  // they were added.
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0].x, standing.x);
  // A row's height is the eye's height above the ground plus 0.45 for the part above the eye: 2.7
  // standing, 1.35 + 0.45 = 1.8 crouched.
  EXPECT_DOUBLE_EQ(rows[0].height, 2.25 + 0.45);
  EXPECT_DOUBLE_EQ(rows[1].height, 1.35 + 0.45);
  EXPECT_DOUBLE_EQ(rows[2].height, 2.25 + 0.45);  // a body in water always stands

  // The debug body-size overrides reach the rows.
  voxel::set_debug_movement_override("standing_pos_above_ground", 2.0);
  // The same vector is passed again, and rows[0] must show the new height, so the call replaces
  // earlier rows instead of appending to them.
  self._build_player_collision_positions(rows);
  voxel::reset_debug_movement_overrides();
  EXPECT_DOUBLE_EQ(rows[0].height, 2.0 + 0.45);
}

struct AimCase {
  const char* name;
  std::array<double, 3> aim;
  double side_x, side_y;
  voxel::Vec3 expected;
};

TEST(BodyStep, MoverSafeAimLeansOnlyVerticalAims) {
  // A lean of 0.001 sideways needs this vertical part to keep unit length: 0.001 squared is 1e-6.
  // The lean points along (side_y, -side_x) scaled to length one, so side (-2, 0) gives +y and
  // side (1, 0) gives -y. An aim whose horizontal part is exactly 0.001 still counts as vertical,
  // while 0.0011 passes through unchanged.
  const double lean = std::sqrt(1.0 - 1e-6);
  const AimCase cases[] = {
      {"straight down", {0.0, 0.0, 1.0}, 0.0, 1.0, {0.001, 0.0, lean}},
      {"straight up", {0.0, 0.0, -1.0}, 0.0, 1.0, {0.001, 0.0, -lean}},
      {"side not unit", {0.0, 0.0, 1.0}, -2.0, 0.0, {0.0, 0.001, lean}},
      {"horizontal part just above epsilon", {0.0011, 0.0, 0.9999994}, 0.0, 1.0, {0.0011, 0.0, 0.9999994}},
      {"horizontal part at epsilon", {0.001, 0.0, 0.9999995}, 1.0, 0.0, {0.0, -0.001, lean}},
      {"no side vector", {0.0, 0.0, 1.0}, 0.0, 0.0, {0.0, 0.0, 1.0}},
      {"zero aim", {0.0, 0.0, 0.0}, 0.0, 1.0, {1.0, 0.0, 0.0}},
      {"ordinary", {0.6, 0.0, 0.8}, 0.0, 1.0, {0.6, 0.0, 0.8}},
  };
  for (const AimCase& c : cases) {
    const voxel::Vec3 got = mover_safe_aim(c.aim, c.side_x, c.side_y);
    EXPECT_NEAR(got.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(got.y, c.expected.y, 1e-12) << c.name;
    EXPECT_NEAR(got.z, c.expected.z, 1e-12) << c.name;
  }
}

TEST(BodyStep, VelocityComponentsBelowTheThresholdAreStoredAsZero) {
  // The limit itself is kept: 0.00009999 becomes zero but 0.0001 survives, with either sign.
  const struct {
    double in, out;
  } cases[] = {{0.00005, 0.0},     {-0.00009999, 0.0}, {0.0001, 0.0001},
               {-0.0001, -0.0001}, {-0.2, -0.2},       {0.0, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(zero_small_velocity(c.in), c.out) << c.in;

  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, 20.0);
  p.set_velocity(0.00005, -0.00002, -0.2);
  EXPECT_EQ(p.velocity(), (Vec3d{0.0, 0.0, -0.2}));
  // The mover keeps the tiny component; only the cached field reads zero.
  EXPECT_EQ(p._world_object->velocity().x, 0.00005);
}

TEST(BodyStep, VerticalAimSteersThroughTheStepWithoutLosingTheHeading) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  // This horizontal aim must come first. The vertical aim that follows has no heading of its own,
  // so the walk direction comes from here.
  p.set_orientation_vector(0.0, 1.0, 0.0);
  p.set_orientation_vector(0.0, 0.0, 1.0);  // looking straight down
  p.update_input(true, false, false, false, false, false, false, false);
  FlatWorld::steps(p, 60);
  // The lean given to the mover must not leak into the stored aim, which stays exactly vertical.
  EXPECT_EQ(p.orientation(), (Vec3d{0.0, 0.0, 1.0}));
  EXPECT_GT(p.y, 101.5);  // still walks the way it faced
  EXPECT_NEAR(p.x, 100.5, 1e-6);
}

TEST(BodyStep, NothingHappensToADeadOrUnspawnedBody) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, 20.0);
  p.alive = false;
  p.update(DT);
  EXPECT_EQ(p.position(), (Vec3d{100.5, 100.5, 20.0}));
  // Reviving the body first leaves the missing spawn as the only reason for the step to do
  // nothing.
  p.alive = true;
  p.spawned = false;
  p.update(DT);
  EXPECT_EQ(p.position(), (Vec3d{100.5, 100.5, 20.0}));
  // A step of no length or a broken length leaves the fall state alone.
  p.spawned = true;
  for (const double bad : {0.0, -DT, std::nan(""), std::numeric_limits<double>::infinity()}) {
    p.update(bad);
    EXPECT_EQ(p._fall_air_time, 0.0) << bad;
    EXPECT_EQ(p.position(), (Vec3d{100.5, 100.5, 20.0})) << bad;
  }
  p.update(DT);
  p.update(DT);
  EXPECT_DOUBLE_EQ(p._fall_air_time, 2 * DT);  // spawned in the air: airborne before both steps
  Player detached(9, "d", TEAM1);
  detached.alive = detached.spawned = true;
  detached.update(DT);  // no world: nothing to step
  EXPECT_EQ(detached._world_object, nullptr);
}

TEST(BodyStep, CrouchedHitboxFollowsTheMoverNotTheButtonUnderALowCeiling) {
  FlatWorld w;
  Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  p.update_input(false, false, false, false, false, true, false, false);
  p.update(DT);
  EXPECT_TRUE(p.hitbox_crouched());
  EXPECT_NEAR(p.z, WorldManager::FLAT_MAP_Z - 1.35, 1e-9);
  // A ceiling right above the crouched head keeps the body down when the button lifts.
  w.set(100, 100, WorldManager::FLAT_MAP_Z - 3, true);
  // The ceiling cell fills the space from 2 to 3 above the ground. The crouched body tops out at
  // 1.8 and fits beneath it; a standing one needs 2.7 and does not.
  p.update_input(false, false, false, false, false, false, false, false);
  p.update(DT);
  EXPECT_FALSE(p.input.crouch);
  EXPECT_TRUE(p.hitbox_crouched());
  w.set(100, 100, WorldManager::FLAT_MAP_Z - 3, false);
  p.update(DT);
  EXPECT_FALSE(p.hitbox_crouched());

  Player detached(9, "d", TEAM1);
  detached.input.crouch = true;
  // Without a mover to ask, the crouch button decides.
  EXPECT_TRUE(detached.hitbox_crouched());
}

TEST(BodyStep, StockClientGroundJumpRecordsItsLabelUnlessFlightIsActive) {
  for (const bool jetpack_burning : {false, true}) {
    FlatWorld w;
    Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
    // A recognisable loop number, so the check below can tell that the jump's label was taken from
    // the last applied input.
    p.last_applied_input_loop = 500;
    if (jetpack_burning) {
      p.jetpack_id = voxel::JETPACK_NORMAL;
      p.jetpack_active = true;
    }
    p.update_input(false, false, false, false, true, false, false, false);
    p.update(DT);
    EXPECT_TRUE(p.airborne);
    // The jump itself triggers in both cases; only the recording of its label depends on the
    // jetpack.
    EXPECT_TRUE(p.last_trigger_jump);
    if (jetpack_burning) {
      EXPECT_EQ(p.last_retail_jump_loop, std::nullopt);
    } else {
      EXPECT_EQ(p.last_retail_jump_loop, 500);
    }
  }
}

TEST(BodyStep, ClientAuthorityPinsToAFreshReportOnly) {
  struct Case {
    const char* authority;
    double report_age;
    bool pinned;
  };
  // The freshness limit lies between 0.5 and 1.5 seconds. The server case uses an age of zero, so
  // that authority alone explains why the report is ignored.
  for (const Case& c : {Case{"client", 0.5, true}, Case{"client", 1.5, false}, Case{"server", 0.0, false}}) {
    FlatWorld w;  // the server sets the authority from its configuration
    set_movement_authority(c.authority);
    Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
    p.last_reported_position = Vec3d{110.5, 100.5, STANDING_EYE_Z};
    p.last_position_update = w.clock.wall() - c.report_age;
    p.update(DT);
    // Restored before the checks, so that later tests do not run under client authority.
    set_movement_authority("server");
    if (c.pinned) {
      EXPECT_EQ(p.position(), (Vec3d{110.5, 100.5, STANDING_EYE_Z})) << c.report_age;
      EXPECT_EQ(p.last_position_drift, 0.0);
    } else {
      EXPECT_EQ(p.x, 100.5) << c.authority << " " << c.report_age;
    }
  }
}

TEST(BodyStep, MovementCaptureRecordsTheMoverAroundTheStepOnlyWhenSwitchedOn) {
  for (const bool capture : {false, true}) {
    ServerConfig config;
    config.movement_debug_capture = capture;
    FlatWorld w(config);
    test::LogCapture logs;
    Player& p = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
    // One enemy close by supplies the single collision row that the count and the preview below
    // expect.
    w.live(1, 103.5, 100.5, STANDING_EYE_Z, TEAM2);
    p.update_input(false, false, false, false, true, false, false, false);
    p.update(DT);
    const auto state = p.get_debug_movement_state();
    // The collision count and jump trigger are available with capture off; the snapshots around
    // the step and the log line are not.
    EXPECT_EQ(state.at("collision_count"), "1");
    EXPECT_EQ(state.at("trigger_jump"), "True");
    EXPECT_EQ(logs.contains("movement jump p0 airborne=False trigger=True"), capture);
    if (!capture) {
      EXPECT_EQ(state.at("pre_update"), "{}");
      continue;
    }
    EXPECT_EQ(p.last_native_pre_update.at("phase"), "pre_update");
    // The two snapshots straddle the jump: grounded before the step, airborne after it.
    EXPECT_EQ(p.last_native_pre_update.at("airborne"), "False");
    EXPECT_EQ(p.last_native_pre_update.at("height"), "2.7");
    EXPECT_EQ(p.last_native_post_update.at("airborne"), "True");
    EXPECT_EQ(p.last_native_post_update.at("collision_preview"), "[(103.5, 100.5, 59.75, 2.7)]");
    EXPECT_NE(state.at("post_update").find("phase=post_update"), std::string::npos);
    EXPECT_EQ(state.at("dt"), "0.016667");
  }
}

}  // namespace
}  // namespace tf
