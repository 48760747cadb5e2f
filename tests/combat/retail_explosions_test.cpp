// Retail explosion rows and blast arithmetic.

#include "combat/retail_explosions.h"

#include <gtest/gtest.h>

#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {
namespace {

// Pins the explosion table lookup and the arithmetic that turns a blast into damage and knockback.
// Distance from the blast to the victim's body gives a falloff, which is multiplied by the base
// damage, by the share of the body in sight and by reductions for the player's own or neutral
// blasts; class and jetpack multipliers are checked separately. Here z grows downwards, so legs
// have a larger z than the head.
TEST(RetailExplosions, WarheadDamageSelectsTheVariant) {
  ASSERT_EQ(retail_explosions().size(), 23U);
  const struct {
    double kill_type;
    double damage;
    // An empty name means that no row may match. A damage of 60 lies between the rows for 50 and
    // 95 and must not snap to either, while 50.0000005 is close enough to count as 50.
    std::string_view name;
  } cases[] = {{6, 95, "drill_destroyed"},
               {6, 50, "drill"},
               {6, 60, ""},
               {13, 100, ""},
               {18, 50.0000005, "rocket_turret_rocket"},
               {std::nan(""), 230, ""},
               {3, 230, "grenade"}};
  for (const auto& c : cases) {
    const auto row = retail_explosion_for(c.kill_type, c.damage);
    EXPECT_EQ(row ? row->name : std::string_view{}, c.name) << c.kill_type << " " << c.damage;
  }
  ASSERT_NE(retail_explosion_by_name("sticky_grenade"), nullptr);
  // This row's minimum is larger than its maximum, so code using the pair must not assume they are
  // in order.
  EXPECT_GT(retail_explosion_by_name("sticky_grenade")->knockback_min,
            retail_explosion_by_name("sticky_grenade")->knockback_max);
}

TEST(RetailExplosions, GrenadeFalloffMeasuresToTheBody) {
  const BlastVec blast{100, 100, 50};
  const BlastVec target{101, 100, 49.25};
  // Standing, the body offset of 0.75 brings z to 50, so the distance is 1 and the falloff is 1 -
  // (1/4)^2 = 0.9375. Crouching gives a squared distance of 1.25, hence 1 - 1.25/16 = 0.921875.
  EXPECT_DOUBLE_EQ(explosion_falloff(blast, target, 4.0, BODY_OFFSET_STANDING), 0.9375);
  EXPECT_DOUBLE_EQ(explosion_falloff(blast, target, 4.0, BODY_OFFSET_CROUCHING), 0.921875);
  EXPECT_DOUBLE_EQ(explosion_player_damage(blast, target, 4.0, 230.0), 215.625);
  // Exactly at the radius, measured with the body offset: nothing.
  EXPECT_EQ(explosion_player_damage(blast, {104, 100, 49.25}, 4.0, 230.0), 0.0);
  // A zero radius must give 0 and not a division by zero.
  EXPECT_EQ(explosion_falloff(blast, target, 0.0, 0.0), 0.0);
  // Entities get no body offset: z 50 is used as it is, which again makes the distance 1.
  EXPECT_DOUBLE_EQ(explosion_entity_damage(blast, {101, 100, 50}, 4.0, 230.0), 215.625);
}

TEST(RetailExplosions, SightFractionWeighsHeadTorsoAndLegs) {
  const BlastVec blast{100, 100, 50};
  const BlastVec target{103, 100, 48.0};  // head at z 48, torso 48.9, legs 49.8
  const struct {
    bool head;
    bool torso;
    bool legs;
    // The rows fix the weights: legs 0.2, head 0.5 and torso 0.3.
    double fraction;
  } cases[] = {{true, true, true, 1.0},
               {false, false, true, 0.2},
               {true, false, true, 0.7},
               {false, false, false, 0.0},
               {true, true, false, 0.8}};
  for (const auto& c : cases) {
    // Each ray ends one tenth beyond its sight point; its end z tells which it is.
    const SegmentBlocked blocked = [&](const BlastVec&, const BlastVec& end) {
      // Undoes the overshoot: the head ray ends at 50 - 2 * 1.1 = 47.8, which maps back to 48.
      const double point_z = 50.0 + (end[2] - 50.0) / 1.1;
      if (std::fabs(point_z - 48.0) < 1e-6) return !c.head;
      if (std::fabs(point_z - 48.9) < 1e-6) return !c.torso;
      return !c.legs;
    };
    EXPECT_NEAR(explosion_los_fraction(blocked, blast, target, false), c.fraction, 1e-12);
  }
  // Without a blocker function the whole body counts as visible.
  EXPECT_EQ(explosion_los_fraction(nullptr, blast, target, false), 1.0);
}

TEST(RetailExplosions, RayBlockerCastsOverTheSegment) {
  std::vector<std::array<double, 7>> casts;
  const SegmentBlocked blocked = raycast_segment_blocker(
      [&](double x, double y, double z, double dx, double dy, double dz, double length) {
        casts.push_back({x, y, z, dx, dy, dz, length});
        return true;
      });
  EXPECT_TRUE(los_ray_blocked(blocked, {0, 0, 0}, {10, 0, 0}));
  ASSERT_EQ(casts.size(), 1U);
  // The cast starts one block out from the blast, yet its length stays the full 10.
  EXPECT_DOUBLE_EQ(casts[0][0], 1.0);
  EXPECT_DOUBLE_EQ(casts[0][3], 1.0);
  EXPECT_DOUBLE_EQ(casts[0][6], 10.0);
  EXPECT_FALSE(los_ray_blocked(blocked, {1, 2, 3}, {1, 2, 3}));  // no ray at the blast itself
  EXPECT_EQ(casts.size(), 1U);
}

TEST(RetailExplosions, ReductionsNeverCombineAndSkipClassicBlasts) {
  const BlastVec blast{0, 0, 0};
  const BlastVec target{0, 0, -0.75};  // body at the blast: falloff 1
  const struct {
    // A neutral blast of one's own gives 50 and not 25, so the halving is applied once.
    bool is_self;
    std::optional<int> team;
    bool classic;
    double damage;
  } cases[] = {{false, TEAM1, false, 100.0},
               {true, TEAM1, false, 50.0},
               {false, TEAM_NEUTRAL, false, 50.0},
               {true, TEAM_NEUTRAL, false, 50.0},
               {true, TEAM_NEUTRAL, true, 100.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(
        explosion_player_damage(blast, target, 4.0, 100.0, false, 1.0, c.is_self, c.team, c.classic),
        c.damage);
  EXPECT_EQ(explosion_player_damage(blast, target, 4.0, 100.0, false, 0.0), 0.0);
}

TEST(RetailExplosions, VictimMultipliersFollowClassAndThrustingJetpack) {
  Player player(0, "p", TEAM1);
  player.set_class_id(CLASS_SCOUT);
  player.jetpack_id = JETPACK_NORMAL;
  EXPECT_DOUBLE_EQ(victim_damage_multiplier(player), 1.43);
  EXPECT_DOUBLE_EQ(victim_damage_multiplier(player, true), 1.43 * 1.5);
  player.jetpack_active = true;
  // Thrust doubles the class figure: 1.43 * 2.0 = 2.86.
  EXPECT_DOUBLE_EQ(victim_damage_multiplier(player), 1.43 * 2.0);
  player.jetpack_id = 68;
  EXPECT_DOUBLE_EQ(jetpack_damage_multiplier(player), 1.0);
  const auto [low, high] = scale_knockback(0.5, 1.0, 0.3);
  EXPECT_DOUBLE_EQ(low, 0.15);
  EXPECT_DOUBLE_EQ(high, 0.3);
  // A negative scale is held at zero, so it cannot turn a push into a pull.
  EXPECT_EQ(scale_knockback(0.5, 1.0, -1.0), (std::pair{0.0, 0.0}));
}

}  // namespace
}  // namespace tf
