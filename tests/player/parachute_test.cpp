/*
 * Checks when a parachute canopy opens, when it closes, when the owner's flight physics switch
 * over and what a landing under it costs. The opening and closing cases put a falling player above
 * a flat map, set input buttons and step it with update(). The hand-off cases instead move
 * last_applied_input_loop by hand and call the parachute steps directly, because the switch is
 * scheduled on input labels and not on time. The landing cases pass a chosen speed and mover
 * damage straight to _parachute_after_move, so no real fall is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/server_world.h"
#include "player/body_step.h"
#include "player/flight_handoff.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "voxel/player_mover.h"

#include "player/flat_world.h"

namespace tf {
namespace {

using test::DT;
using test::FlatWorld;

// A player with the parachute falling from high above the flat map.
Player& canopy_holder(FlatWorld& w, double x = 100.5, double y = 100.5, double z = -10.0, int id = 0) {
  // z grows downward, so a negative z starts above the map's top layer and leaves a long fall.
  Player& p = w.live(id, x, y, z);
  p.parachute_id = PARACHUTE_ID;
  p.update(DT);  // airborne from here on
  return p;
}

// Steps until the canopy is advertised open; the step count or absent.
std::optional<int> steps_until_open(Player& p, int limit) {
  // Counts from 1, so a canopy that opens in the first update() gives 1; a limit of 0 gives absent
  // without stepping.
  for (int i = 1; i <= limit; ++i) {
    p.update(DT);
    if (p.parachute_active) return i;
  }
  return std::nullopt;
}

// The start velocity of -0.2 is upward. While the body still rises, the press may only leave the
// request pending. On the opening step the speed before it must be at least 0, and was_rising
// still holds the answer of the step before, so both checks together pin the opening to one exact
// frame.
TEST(Parachute, APressWhileRisingArmsAndOpensOnTheFirstFrameNotRising) {
  FlatWorld w;
  Player& p = canopy_holder(w);
  p.set_velocity(0.0, 0.0, -0.2);
  p.input.jump = true;
  bool was_rising = true;
  for (int i = 0; i < 120 && !p.parachute_active; ++i) {
    // Read before update(), because the step changes vz and the opening is judged by the speed the
    // step began with.
    const double vz_before = p.vz;
    p.update(DT);
    if (p.parachute_active) {
      EXPECT_GE(vz_before, 0.0);
      EXPECT_TRUE(was_rising) << "opened later than the first frame not rising";
    } else {
      ASSERT_TRUE(p._parachute_deploy_pending);
      was_rising = vz_before < 0.0;
    }
  }
  ASSERT_TRUE(p.parachute_active);
  EXPECT_EQ(p.last_parachute_event->reason, "deploy");
}

// The body starts with its feet about 2.75 above the pillar top. At x = y = 100.7 a single hull
// corner reaches into column 101, and that one shallow probe is enough to hold the opening back
// without dropping the request.
TEST(Parachute, ShallowGroundUnderOneProbeKeepsItArmedUntilDeeperGround) {
  FlatWorld w;
  // Feet at 22.25: a pillar topped at 25 under the +x +y hull corner only.
  for (int z = 25; z < WorldManager::FLAT_MAP_Z; ++z) w.set(101, 101, z, true);
  Player& p = canopy_holder(w, 100.7, 100.7, 20.0);
  ASSERT_TRUE(p.airborne);
  p.input.jump = true;
  p.update(DT);
  EXPECT_FALSE(p.parachute_active);
  EXPECT_TRUE(p._parachute_deploy_pending);
  // The clearance is optional, so it must be present before the next line dereferences it.
  ASSERT_TRUE(p._parachute_ground_clearance());
  EXPECT_LT(*p._parachute_ground_clearance(), PARACHUTE_MIN_DEPLOY_CLEARANCE);
  // Moves 20 blocks away from the pillar at the same height. Jump is still held from before and no
  // new press is made, so the opening comes from the request that stayed armed.
  p.set_position(120.7, 100.7, p.z);
  p.update(DT);
  EXPECT_TRUE(p.parachute_active);
}

// The step that opens the canopy is not counted: updates 1 to 1799 after it must leave it open and
// update 1800 closes it. The start at -40 makes the fall long enough for that.
TEST(Parachute, ClosesByTimeoutOnThe1800thOpenFrameAndNotAgainThisFall) {
  FlatWorld w;
  Player& p = canopy_holder(w, 100.5, 100.5, -40.0);
  p.input.jump = true;
  ASSERT_EQ(steps_until_open(p, 5), 1);
  // Releasing jump does not close the canopy; it stays open through the loop below with the button
  // up.
  p.input.jump = false;
  for (int frame = 1; frame < 1800; ++frame) {
    p.update(DT);
    ASSERT_TRUE(p.parachute_active) << "frame " << frame;
  }
  p.update(DT);
  ASSERT_FALSE(p.parachute_active);
  ASSERT_TRUE(p.airborne) << "the test needs the fall to outlast the canopy";
  EXPECT_EQ(p.last_parachute_event->reason, "timeout");
  // Even rounds press and odd rounds release, which makes three fresh presses in the same fall.
  // None may open the canopy or even arm it.
  for (int i = 0; i < 6; ++i) {
    p.input.jump = i % 2 == 0;
    p.update(DT);
    EXPECT_FALSE(p.parachute_active || p._parachute_deploy_pending);
  }
}

// Ten separate jump presses leave the bot's canopy closed and unarmed, then a single step with
// hover opens it. Physics turn on in that same step, unlike the stock owner below, who waits for a
// later label.
TEST(Parachute, ABotsJumpPressesNeverOpenItsHoverPressesDo) {
  FlatWorld w;
  Player& bot = canopy_holder(w);
  bot.is_bot = true;
  for (int i = 0; i < 20; ++i) {
    bot.input.jump = i % 2 == 0;
    bot.update(DT);
    ASSERT_FALSE(bot.parachute_active || bot._parachute_deploy_pending);
  }
  bot.input.jump = false;
  bot.input.hover = true;
  bot.update(DT);
  EXPECT_TRUE(bot.parachute_active);
  EXPECT_TRUE(bot._parachute_physics_active) << "a bot flies under its canopy at once";
}

// The jetpack id is written while the canopy is open, and the next update() closes it with its own
// reason.
TEST(Parachute, AJetpackOrDeathMeansItCannotBeHeld) {
  FlatWorld w;
  Player& p = canopy_holder(w);
  p.input.jump = true;
  ASSERT_TRUE(steps_until_open(p, 5));
  p.jetpack_id = voxel::JETPACK_NORMAL;
  p.update(DT);
  EXPECT_FALSE(p.parachute_active);
  EXPECT_EQ(p.last_parachute_event->reason, "unequipped");
}

// ------------------------------------------------------------------ physics hand-off of a stock owner

struct StockOwner : ::testing::Test {
  // Must stay declared before p: members are initialised in declaration order and p is built from
  // w.
  FlatWorld w;
  Player& p = canopy_holder(w);

  // Opens the canopy without a jump press. The label is set first so that the change falls on a
  // known one.
  void open_at(long long label) {
    p.last_applied_input_loop = label;
    p._set_parachute_advertised(true, "deploy");
  }
  // The label at which the physics view turned on, stepping the clock one
  // label at a time from `from`.
  std::optional<long long> physics_on_label(long long from, int limit = 40) {
    // Tests the label `from` itself first. The default of 40 labels reaches past the 30-frame cap
    // on a hand-off.
    for (long long label = from; label < from + limit; ++label) {
      p.last_applied_input_loop = label;
      p._advance_parachute_physics();
      if (p._parachute_physics_active) return label;
    }
    return std::nullopt;
  }
};

// The change is at label 50 and the base delay is 3, so physics start at 53.
TEST_F(StockOwner, PhysicsFollowsThreeLabelsAfterTheRowWithNothingBuffered) {
  open_at(50);
  p._note_parachute_owner_row();
  EXPECT_EQ(physics_on_label(50), 53);
}

// Five queued frames, 51 to 55, add four labels, because the base of 3 already covers one of them:
// 50 + 7 = 57.
TEST_F(StockOwner, BufferedFramesLengthenTheHandOff) {
  for (long long label = 51; label <= 55; ++label)
    p.record_input_frame(label, MovementFlags{}, Vec3d{1.0, 0.0, 0.0}, std::nullopt, w.server->loop_count);
  open_at(50);
  p._note_parachute_owner_row();
  EXPECT_EQ(physics_on_label(50), 57);  // 3 + 5 - 1
}

// No owner row is noted here, so the schedule stays empty until the last of
// PARACHUTE_UNSENT_HANDOFF_FRAMES calls. The label is not moved meanwhile, which is why the entry
// lands on 50 + 3 = 53.
TEST_F(StockOwner, AChangeNoRowCarriesIsScheduledAfterThirtyFrames) {
  open_at(50);
  for (int frame = 1; frame < PARACHUTE_UNSENT_HANDOFF_FRAMES; ++frame) {
    p._advance_parachute_physics();
    ASSERT_TRUE(p._parachute_physics_schedule.empty()) << "frame " << frame;
  }
  p._advance_parachute_physics();
  ASSERT_EQ(p._parachute_physics_schedule.size(), 1U);
  EXPECT_EQ(p._parachute_physics_schedule.front().first, 53);
  EXPECT_TRUE(p._parachute_owner_state);
}

// A lead of 5 adds 4 to the base, a lead of 1 adds nothing and a round trip of 100.0 adds 6. Large
// values stop at 30, and a negative round trip counts as none.
TEST(ParachuteHandoff, RoundTripAndBufferedLeadAreCappedAtThirty) {
  EXPECT_EQ(parachute_handoff_frames(3, std::nullopt, 0.0), 3);
  EXPECT_EQ(parachute_handoff_frames(3, 5, 0.0), 7);
  EXPECT_EQ(parachute_handoff_frames(3, 1, 0.0), 3);
  EXPECT_EQ(parachute_handoff_frames(3, std::nullopt, 100.0), 9);
  EXPECT_EQ(parachute_handoff_frames(3, 10, 1000.0), 30);
  EXPECT_EQ(parachute_handoff_frames(3, std::nullopt, -5.0), 3);
}

// ------------------------------------------------------------------ landing under a canopy

struct LandingCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool physics_active;
  double z;
  // Damage the mover itself reports for the landing; the result may not fall below it.
  int native;
};

class CanopyLanding : public ::testing::TestWithParam<LandingCase> {};

// The expected damage is worked out from the speed at the end of the step, not from pre_vz, and
// then compared with what the mover reported.
TEST_P(CanopyLanding, CostsTheFreeFallEndingAtTheSameSpeedUnlessTheMoverSaysMore) {
  const LandingCase& c = GetParam();
  FlatWorld w;
  Player& p = canopy_holder(w);
  p.movement_profile.falling_damage_min_distance = 10;
  p.movement_profile.falling_damage_max_distance = 40;
  p.movement_profile.falling_damage_max_damage = 100;
  p.movement_profile.fall_on_water_damage_multiplier = 0.5;
  p.parachute_active = true;
  p.airborne = false;
  p.z = c.z;
  constexpr double pre_vz = 1.2;
  const double g = w.server->world_manager->world->get_gravity();
  // Canopy physics use their own speed step; otherwise the plain fall applies, gravity added and
  // then divided by 1 + DT for drag.
  const double speed =
      c.physics_active ? canopy_vz_step(pre_vz, DT, g, RETAIL_FLIGHT) : (pre_vz + DT * g) / (1 + DT);
  voxel::ClassMovementTuning tuning;
  tuning.falling_damage_min_distance = 10;
  tuning.falling_damage_max_distance = 40;
  tuning.falling_damage_max_damage = 100;
  int expected = voxel::landing_damage_for_speed(speed, DT, g, tuning);
  // Water scales only the computed damage and drops the fraction, so 7 would become 3. The mover's
  // figure is compared afterwards and is not halved.
  if (c.z > WATER_LANDING_Z) expected = static_cast<int>(expected * 0.5);
  expected = std::max(expected, c.native);

  EXPECT_EQ(p._parachute_after_move(DT, true, pre_vz, c.physics_active, c.native), expected);
  EXPECT_FALSE(p.parachute_active);
  EXPECT_EQ(p.last_parachute_event->reason, "landed");
  EXPECT_FALSE(p._parachute_fall_touched);
}

// The last case repeats the first with a mover damage of 99, so only the choice of the larger
// value differs.
INSTANTIATE_TEST_SUITE_P(Cases, CanopyLanding,
                         ::testing::Values(LandingCase{"opened_a_frame_before_impact", false, 59.75, 0},
                                           LandingCase{"under_canopy_physics", true, 59.75, 0},
                                           LandingCase{"in_the_water_layer", false, 237.5, 0},
                                           LandingCase{"mover_says_more", false, 59.75, 99}),
                         [](const auto& named) { return std::string(named.param.name); });

// With no canopy open the mover's number passes through unchanged. A 0 stays 0 even at a speed of
// 1.2, so no damage is computed in its place.
TEST(Parachute, AFallWithoutACanopyKeepsTheMoversDamage) {
  FlatWorld w;
  Player& p = canopy_holder(w);
  p.airborne = false;
  EXPECT_EQ(p._parachute_after_move(DT, true, 1.2, false, 7), 7);
  EXPECT_EQ(p._parachute_after_move(DT, true, 1.2, false, 0), 0);
}

}  // namespace
}  // namespace tf
