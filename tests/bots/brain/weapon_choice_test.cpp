/*
 * Checks what a bot picks from its own body snapshot: the firearm for a distance, the melee tool
 * and its pace, and the moves its equipment allows. body() builds a living snapshot, a test
 * changes a few fields of it, and the free functions are called on it directly, so no world, brain
 * or clock takes part. The answers can depend on what the body already holds, which is why
 * weapon_tool and tool are set separately before a call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bots/brain/weapon_choice.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

// Leaves weapon_tool at its default, so a test whose answer depends on the weapon in use has to
// set it. The first loadout entry becomes the tool in hand.
PlayerSnapshot body(std::vector<int> loadout, std::vector<WeaponAmmo> ammo = {}) {
  PlayerSnapshot p;
  p.player_id = 3;
  p.alive = p.spawned = true;
  p.loadout = std::move(loadout);
  p.weapon_ammo = std::move(ammo);
  // Reads p.loadout because the parameter has been moved from by now; the empty check matters
  // since front() on an empty vector is undefined.
  p.tool = p.loadout.empty() ? 0 : p.loadout.front();
  return p;
}

TEST(WeaponChoice, ALoadedWeaponFirstAndTheSidearmUpClose) {
  // Rifle with an empty clip but full reserve, pistol loaded.
  const PlayerSnapshot p =
      body({SPADE_TOOL, RIFLE_TOOL, PISTOL_TOOL}, {{RIFLE_TOOL, 0, 30}, {PISTOL_TOOL, 8, 16}});
  // The loaded pistol stands in for the unloaded rifle at 20 and 27.9 but no longer at 30, where
  // the rifle's reserve is enough to keep it. With no distance given the rifle is kept too.
  EXPECT_EQ(_weapon_tool(p, 20.0), PISTOL_TOOL);
  EXPECT_EQ(_weapon_tool(p, 27.9), PISTOL_TOOL);
  EXPECT_EQ(_weapon_tool(p, 30.0), RIFLE_TOOL);
  EXPECT_EQ(_weapon_tool(p), RIFLE_TOOL);
  // A primary with nothing left gives way to the first live firearm.
  const PlayerSnapshot dry = body({RIFLE_TOOL, PISTOL_TOOL}, {{RIFLE_TOOL, 0, 0}, {PISTOL_TOOL, 8, 0}});
  EXPECT_EQ(_weapon_tool(dry, 100.0), PISTOL_TOOL);
  // A firearm without an ammunition entry counts as empty.
  EXPECT_EQ(_weapon_tool(body({RIFLE_TOOL, PISTOL_TOOL}, {{PISTOL_TOOL, 1, 0}}), 50.0), PISTOL_TOOL);
}

TEST(WeaponChoice, ASniperSwitchesUnderThirteenAndBackBeyondTwentyTwo) {
  PlayerSnapshot p = body({SNIPER_TOOL, PISTOL_TOOL}, {{SNIPER_TOOL, 5, 20}, {PISTOL_TOOL, 8, 16}});
  p.weapon_tool = SNIPER_TOOL;
  // Between the two thresholds the weapon in use decides: at 18 a held sniper stays and a held
  // pistol stays, so a target drifting around one distance causes no flipping. Exactly 13.0 still
  // keeps the sniper.
  const struct {
    double distance;
    int holding;
    int expected;
  } cases[] = {
      {12.0, SNIPER_TOOL, PISTOL_TOOL}, {13.0, SNIPER_TOOL, SNIPER_TOOL}, {18.0, SNIPER_TOOL, SNIPER_TOOL},
      {18.0, PISTOL_TOOL, PISTOL_TOOL}, {21.9, PISTOL_TOOL, PISTOL_TOOL}, {23.0, PISTOL_TOOL, SNIPER_TOOL},
  };
  for (const auto& c : cases) {
    // Only weapon_tool changes; tool remains the sniper from body(), so the pistol rows show which
    // of the two fields is consulted.
    p.weapon_tool = c.holding;
    EXPECT_EQ(_weapon_tool(p, c.distance), c.expected) << c.distance << " holding " << c.holding;
  }
  // A rifle primary never takes the sidearm for range alone.
  PlayerSnapshot rifle = body({RIFLE_TOOL, PISTOL_TOOL}, {{RIFLE_TOOL, 5, 20}, {PISTOL_TOOL, 8, 16}});
  EXPECT_EQ(_weapon_tool(rifle, 2.0), RIFLE_TOOL);
}

TEST(WeaponChoice, WithoutAmmunitionTheBodyKeepsWhatItCan) {
  PlayerSnapshot p = body({SPADE_TOOL, RIFLE_TOOL, PISTOL_TOOL}, {{RIFLE_TOOL, 0, 0}, {PISTOL_TOOL, 0, 0}});
  p.weapon_tool = PISTOL_TOOL;
  p.tool = SPADE_TOOL;
  // With all clips and reserves at zero the order is: an owned weapon_tool, then a firearm in
  // hand, then the first firearm in the loadout. The next two calls step down that order.
  EXPECT_EQ(_weapon_tool(p, 10.0), PISTOL_TOOL);
  p.weapon_tool = SMG_TOOL;  // not owned
  p.tool = PISTOL_TOOL;
  EXPECT_EQ(_weapon_tool(p), PISTOL_TOOL);
  p.tool = SPADE_TOOL;
  EXPECT_EQ(_weapon_tool(p), RIFLE_TOOL);
  EXPECT_EQ(_weapon_tool(body({SPADE_TOOL, BLOCK_TOOL})), SPADE_TOOL);
  PlayerSnapshot bare = body({});
  bare.tool = BLOCK_TOOL;
  // Nothing is owned, so the tool in hand is returned as it is.
  EXPECT_EQ(_weapon_tool(bare), BLOCK_TOOL);
}

TEST(WeaponChoice, WalletsComeFromTheEntryOrTheHand) {
  PlayerSnapshot p = body({RIFLE_TOOL, PISTOL_TOOL}, {{PISTOL_TOOL, 4, 12}});
  p.ammo_clip = 9;
  p.ammo_reserve = 40;
  EXPECT_EQ(_weapon_wallet(p, PISTOL_TOOL), (std::pair{4, 12}));
  // The rifle has no entry of its own, so the counters of the tool in hand, 9 and 40, answer for
  // it.
  EXPECT_EQ(_weapon_wallet(p, RIFLE_TOOL), (std::pair{9, 40}));
}

TEST(WeaponChoice, MeleeToolsSwingNoFasterThanTheServerAllows) {
  PlayerSnapshot p = body({RIFLE_TOOL, KNIFE_TOOL, SPADE_TOOL});
  EXPECT_EQ(_melee_tool(p), KNIFE_TOOL);
  EXPECT_FALSE(_melee_tool(body({RIFLE_TOOL, BLOCK_TOOL})));
  for (int tool : {SPADE_TOOL, PICKAXE_TOOL, KNIFE_TOOL}) {
    EXPECT_DOUBLE_EQ(_melee_swing_interval(tool), std::max(0.35, get_weapon_profile(tool).fire_interval))
        << tool;
  }
  EXPECT_DOUBLE_EQ(_melee_swing_interval(SPADE_TOOL), 0.8);
  EXPECT_DOUBLE_EQ(_melee_swing_interval(CLASSIC_SPADE_TOOL), 0.35);
  // No tool and an unknown id both fall back to the 0.35 floor instead of failing.
  EXPECT_DOUBLE_EQ(_melee_swing_interval(std::nullopt), 0.35);
  EXPECT_DOUBLE_EQ(_melee_swing_interval(-4), 0.35);

  // A body that may not use weapons neither swings nor digs.
  p.can_shoot = false;
  EXPECT_FALSE(_melee_tool(p));
  EXPECT_FALSE(_dig_profile(p));
  EXPECT_FALSE(_movement_abilities(p).has(MovementAffordance::BREACH));
  // The loadout is unchanged, so the flag alone closed the answers above.
  p.can_shoot = true;
  ASSERT_TRUE(_dig_profile(p));
  EXPECT_TRUE(_movement_abilities(p).has(MovementAffordance::BREACH));
  EXPECT_FALSE(_dig_profile(body({RIFLE_TOOL, BLOCK_TOOL})));
}

TEST(WeaponChoice, JetpackAbilitiesNeedTheFuelReserveOnDryGround) {
  EXPECT_DOUBLE_EQ(*_jetpack_fuel_reserve(JETPACK_NORMAL), 60.0);
  EXPECT_NEAR(*_jetpack_fuel_reserve(JETPACK2), 54.1, 1e-9);
  EXPECT_NEAR(*_jetpack_fuel_reserve(JETPACK_ENGINEER), 56.4, 1e-9);
  EXPECT_FALSE(_jetpack_fuel_reserve(JETPACK_UGCBUILDER));
  EXPECT_FALSE(_jetpack_fuel_reserve(0));

  const auto abilities = [](std::int64_t pack, double fuel, bool grounded = true, bool wade = false) {
    PlayerSnapshot p = body({RIFLE_TOOL});
    p.jetpack_id = pack;
    p.jetpack_fuel = fuel;
    p.grounded = grounded;
    p.wade = wade;
    return _movement_abilities(p);
  };
  // Fuel equal to the reserve is enough: 60.0 passes for JETPACK_NORMAL and 59.0 does not.
  // JETPACK2 may fly but not climb even at 100, and full fuel is no help in the air, in water or
  // with a pack that has no reserve.
  const struct {
    std::int64_t pack;
    double fuel;
    bool grounded, wade, jetpack, climb;
  } cases[] = {
      {JETPACK_NORMAL, 59.0, true, false, false, false},
      {JETPACK_NORMAL, 60.0, true, false, true, true},
      {JETPACK2, 100.0, true, false, true, false},
      {JETPACK2, 54.0, true, false, false, false},
      {JETPACK_ENGINEER, 56.4, true, false, true, true},
      {JETPACK_NORMAL, 100.0, false, false, false, false},
      {JETPACK_NORMAL, 100.0, true, true, false, false},
      {JETPACK_UGCBUILDER, 100.0, true, false, false, false},
      {0, 100.0, true, false, false, false},
  };
  for (const auto& c : cases) {
    const AffordanceSet a = abilities(c.pack, c.fuel, c.grounded, c.wade);
    EXPECT_TRUE(a.has(MovementAffordance::JUMP));
    EXPECT_EQ(a.has(MovementAffordance::JETPACK), c.jetpack) << c.pack << " " << c.fuel;
    EXPECT_EQ(a.has(MovementAffordance::JETPACK_CLIMB), c.climb) << c.pack << " " << c.fuel;
    // The body owns only a rifle, so it has nothing to dig with whatever the pack.
    EXPECT_FALSE(a.has(MovementAffordance::BREACH));
    EXPECT_FALSE(a.has(MovementAffordance::DROP));
  }
}

TEST(WeaponChoice, DirectionHelpers) {
  // The length is 5, giving 0.6 and -0.8; a vector as short as 1e-7 becomes zero instead of being
  // scaled up to a full direction.
  EXPECT_EQ(_normalized_xy(3.0, -4.0), (Vector3{0.6, -0.8, 0.0}));
  EXPECT_EQ(_normalized_xy(1e-7, 0.0), (Vector3{}));

  // Swapping the ids reverses the axis, so two bots that each put their own id first get opposite
  // directions without exchanging anything.
  const auto [ax, ay] = _deterministic_pair_axis(3, 7);
  const auto [bx, by] = _deterministic_pair_axis(7, 3);
  EXPECT_EQ(ax, -bx);
  EXPECT_EQ(ay, -by);
  EXPECT_NEAR(std::hypot(ax, ay), 1.0, 1e-12);
  // (3 * 73856093) ^ (7 * 19349663) ^ 2654435769 = 2601607415, which is 95 degrees modulo 360.
  EXPECT_NEAR(ax, std::cos(95.0 * std::numbers::pi / 180.0), 1e-12);
  EXPECT_NEAR(ay, std::sin(95.0 * std::numbers::pi / 180.0), 1e-12);
  EXPECT_EQ(_deterministic_pair_axis(3, 7), _deterministic_pair_axis(3, 7));
  EXPECT_NE(_deterministic_pair_axis(3, 7), _deterministic_pair_axis(3, 8));
}

}  // namespace
}  // namespace tf::bots
