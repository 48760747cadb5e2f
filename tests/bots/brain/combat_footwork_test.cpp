/*
 * Drives the fighter's footwork step by step and checks the range band it picks and the strides it
 * commits to. One CombatFootwork object remembers its band, phase, target, origin and end time, so
 * the calls within a scene form a sequence and their order and times matter. A stride runs until
 * its time or length is used up, a settle without movement follows, and then the next stride
 * starts with a higher sequence number. Hits, stalls, reloads and a change of enemy cut this cycle
 * short.
 */
#include "bots/brain/brain_combat_footwork.h"

#include <gtest/gtest.h>

#include <cmath>

#include "combat_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_player;
using test::field_point;
using test::fighter_profile;

// A healthy fighter of team 2, or its enemy of team 1.
PlayerSnapshot fighter(std::int64_t id, const Vector3& position, int team = 2) {
  PlayerSnapshot player = brain_player(id, team, position);
  player.health = 100;
  return player;
}

// A band is entered at one distance and left at another, so a bot at the edge does not flicker.
// For an ideal of 25 to 70 it retreats below 16.25 (0.65 x 25) until 23.75 (0.95 x 25), and
// approaches above 70 until 61.6 (0.88 x 70).
TEST(CombatFootwork, SpacingBandsHaveSeparateEntryAndExitDistances) {
  const struct {
    double ideal_min, ideal_max;
    std::vector<std::pair<double, std::string>> steps;
  } cases[] = {
      {25.0,
       70.0,
       {{30.0, "hold"},
        {16.25, "hold"},
        {16.24, "retreat"},
        {23.7, "retreat"},
        {23.75, "hold"},
        {70.0, "hold"},
        {70.01, "approach"},
        {61.61, "approach"},
        {61.6, "hold"},
        {10.0, "retreat"},
        {80.0, "approach"}}},
      {4.0, 14.0, {{2.61, "hold"}, {2.59, "retreat"}, {3.79, "retreat"}, {3.8, "hold"}, {1.0, "retreat"}}},
      // A band of almost nothing still retreats below 2 and holds it up to 3.
      {0.5, 14.0, {{1.9, "retreat"}, {2.9, "retreat"}, {3.0, "hold"}}},
  };
  for (const auto& c : cases) {
    // One object per case: the steps depend on the band left by the one before. At 23.7 the answer
    // is "retreat" only because 16.24 came first.
    CombatFootwork footwork;
    for (const auto& [distance, band] : c.steps)
      EXPECT_EQ(footwork.spacing(distance, c.ideal_min, c.ideal_max), band) << c.ideal_min << " at " << distance;
  }
}

TEST(CombatFootwork, TheFirstStrideSidesByIdAndAHashVariesTheRest) {
  const PlayerSnapshot enemy = fighter(5, field_point(20, 0), 1);
  BotProfile profile = fighter_profile();
  // Odd ids start on side -1 and even ids on 1, so neighbours in the id order split up.
  for (const auto& [id, side] : {std::pair{3, -1.0}, std::pair{4, 1.0}}) {
    CombatFootwork footwork;
    const Vector3 heading = footwork.direction(fighter(id, field_point(0, 0)), enemy, profile, 100.0);
    EXPECT_EQ(footwork.side, side) << id;
    EXPECT_EQ(footwork.sequence, 1);
    EXPECT_EQ(footwork.phase, "stride");
    EXPECT_GT(heading.y * side, 0.9) << id;  // sideways to an enemy due east, bent by the range
    EXPECT_NEAR(std::hypot(heading.x, heading.y), 1.0, 1e-12);
  }

  CombatFootwork footwork;
  // Target and sequence are set by hand, as a first stride would leave them, so the variation can
  // be pinned without walking.
  footwork.target = combat_target_key(enemy);
  footwork.sequence = 1;
  EXPECT_DOUBLE_EQ(footwork._variation(fighter(3, field_point(0, 0)), profile), 20168 / 65535.0);
  // Creativity enters the hash as a whole number: 0.5 x 65535 is cut to 32767, so even this tiny
  // change reaches the next value.
  profile.creativity = 0.50001;  // the whole part of 0.50001 x 65535 is 32768
  EXPECT_NE(footwork._variation(fighter(3, field_point(0, 0)), profile), 20168 / 65535.0);
}

TEST(CombatFootwork, StridesSettleAndStrideAgain) {
  const PlayerSnapshot enemy = fighter(5, field_point(20, 0), 1);
  PlayerSnapshot self = fighter(4, field_point(0, 0));
  const BotProfile profile = fighter_profile();
  CombatFootwork footwork;
  const Vector3 first = footwork.direction(self, enemy, profile, 100.0);
  const double until = footwork.until;
  // With this profile a stride lasts 1.1 s plus a varying part of up to 0.5 s.
  EXPECT_GE(until, 100.0 + 0.8 + 0.3);
  EXPECT_LE(until, 100.0 + 0.8 + 0.3 + 0.5);
  EXPECT_EQ(footwork.direction(self, enemy, profile, until - 0.01), first);  // committed

  // The stride ends on time (or on length): a settle with no movement.
  EXPECT_EQ(footwork.direction(self, enemy, profile, until), Vector3{});
  EXPECT_EQ(footwork.phase, "settle");
  const double settle = footwork.until - until;
  // The pause is 0.47 to 0.72 s; the small tolerance absorbs rounding from subtracting times near
  // 100.
  EXPECT_GE(settle, 0.22 + 0.25 - 1e-9);
  EXPECT_LE(settle, 0.22 + 0.25 + 0.25 + 1e-9);
  EXPECT_EQ(footwork.direction(self, enemy, profile, footwork.until - 0.01), Vector3{});
  footwork.direction(self, enemy, profile, footwork.until);
  EXPECT_EQ(footwork.phase, "stride");
  EXPECT_EQ(footwork.sequence, 2);

  // Walking the stride's length ends it as well.
  self.position = footwork.origin;
  // Placed one percent past the stride's length, only 0.1 s after its start, so distance and not
  // time must end it.
  self.position.x += footwork.heading.x * footwork.stride_length * 1.01;
  self.position.y += footwork.heading.y * footwork.stride_length * 1.01;
  EXPECT_EQ(footwork.direction(self, enemy, profile, footwork.started_at + 0.1), Vector3{});
}

TEST(CombatFootwork, AHitMidStrideBacksOffAndAStallStrafesSideways) {
  const PlayerSnapshot enemy = fighter(5, field_point(20, 0), 1);
  PlayerSnapshot self = fighter(4, field_point(0, 0));
  BotProfile profile = fighter_profile();
  profile.caution = 0.25;
  CombatFootwork footwork;
  footwork.direction(self, enemy, profile, 100.0);
  self.last_damage_at = 100.25;
  // The hit is fresh, but a stride 0.5 s old is still kept. At 0.625 s the next hit may replace
  // it, so the minimum age lies between the two.
  footwork.direction(self, enemy, profile, 100.5);  // the stride is only 0.5 s old
  EXPECT_EQ(footwork.sequence, 1);
  self.last_damage_at = 100.5;
  const Vector3 back = footwork.direction(self, enemy, profile, 100.625);
  EXPECT_EQ(footwork.sequence, 2);
  EXPECT_DOUBLE_EQ(footwork.started_at, 100.625);
  EXPECT_DOUBLE_EQ(footwork.last_pressure_at, 100.5);
  // With a caution of 0.25 this is -0.45 - 0.05 = -0.5 against a sideways part of 1, so x comes to
  // about -0.447, away from the enemy in the east.
  const double radial = -0.45 - 0.2 * profile.caution;
  EXPECT_NEAR(back.x, radial / std::hypot(1.0, radial), 1e-12);

  // A stall answers the pure sideways vector and parks the stride.
  const Vector3 sideways = footwork.direction(self, enemy, profile, 100.7, 2);
  EXPECT_EQ(footwork.phase, "recovery");
  EXPECT_NEAR(sideways.x, 0.0, 1e-12);
  EXPECT_NEAR(sideways.y, footwork.side, 1e-12);
  // Recovery lasts only as long as the stall is reported; the next normal call starts a new
  // stride.
  footwork.direction(self, enemy, profile, 100.8);
  EXPECT_EQ(footwork.phase, "stride");
  EXPECT_EQ(footwork.sequence, 3);

  // Starting a reload drops the stride; a new enemy starts the count again.
  self.reloading = true;
  footwork.direction(self, enemy, profile, 100.9);
  EXPECT_EQ(footwork.sequence, 4);
  footwork.direction(self, fighter(6, field_point(20, 5), 1), profile, 101.0);
  EXPECT_EQ(footwork.sequence, 1);
  // With the enemy on the same spot there is no direction to work from, so the answer is no
  // movement.
  EXPECT_EQ(footwork.direction(self, fighter(6, field_point(0, 0), 1), profile, 101.1), Vector3{});
}

}  // namespace
}  // namespace tf::bots
