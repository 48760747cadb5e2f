/*
 * Pins the per-class lookups for movement, damage, items, block wallets and jetpacks, each keyed
 * by an integer id. Expected values are either literals or entries read from the registry that
 * constants() returns, so a changed row shows up as a mismatch here. Unknown ids are part of the
 * contract: some lookups fall back to the soldier row, while others report absence with a null
 * pointer, an empty optional or an empty list.
 */
#include "gamedata/classes.h"

#include <gtest/gtest.h>

#include "gamedata/constants.h"

namespace tf {
namespace {

// Indexed by class id, 0 to 17. Each entry is a whole number of 64ths (1.40625 is 90/64), which a
// double holds exactly, so EXPECT_EQ can compare without a tolerance.
const double STOCK_SPEED_SCALES[18] = {1.40625, 1.453125, 1.09375, 1.40625, 1.65625, 1.328125, 1.5, 1.5, 1.5,
                                       1.5,     1.5,      1.5,     1.25,    3.0,     3.0,      1.0, 1.546875, 1.34375};

TEST(ClassTables, SpeedScalesAtDefaultRules) {
  for (int id : CLASS_IDS) EXPECT_EQ(speed_scale(id), STOCK_SPEED_SCALES[id]) << "class " << id;
}

TEST(ClassTables, SpeedScalesUnderRuleMultipliers) {
  struct Case {
    int class_id;
    double multiplier;
    double scale;
  };
  // The rounding applies to the product. Half of the scout's stock 93/64 would be 46.5/64, yet the
  // expected 0.71875 is 46/64. The ids 99 and -1 give the soldier's scale instead of failing.
  const Case cases[] = {{CLASS_SOLDIER, 0.5, 0.703125}, {CLASS_SCOUT, 0.5, 0.71875}, {CLASS_UGCBUILDER, 2.0, 6.0},
                        {CLASS_FAST_ZOMBIE, 2.0, 6.0},  {CLASS_ENGINEER, 2.0, 2.5},  {99, 1.0, 1.40625},
                        {-1, 1.0, 1.40625}};
  for (const Case& c : cases) EXPECT_EQ(speed_scale(c.class_id, c.multiplier), c.scale) << c.class_id;
  // 1.4 * 64 is 89.6, which rounds to 90, and 90/64 is 1.40625.
  EXPECT_EQ(wire_round(1.4), 1.40625);
  EXPECT_EQ(wire_round(1.0 / 128.0), 0.0);  // a tie goes to the even step
  // 3/128 is 1.5 steps and goes up to 2, while the 0.5 step above goes down to 0. Together they
  // rule out both truncation and rounding halves up.
  EXPECT_EQ(wire_round(3.0 / 128.0), 2.0 / 64.0);
}

TEST(ClassTables, UnknownClassFallsBackToSoldier) {
  EXPECT_EQ(get_movement(99).class_id, CLASS_SOLDIER);
  EXPECT_EQ(get_movement(99).sprint_multiplier, 1.4);
  EXPECT_EQ(get_damage(99).class_id, CLASS_SOLDIER);
  EXPECT_EQ(get_damage(-5).damage_multiplier, 1.0);
  // Items and blocks have no soldier fallback, so a caller must test the pointer or the optional
  // before using it. Id 18 is the first one past the stock range.
  EXPECT_EQ(class_items(99), nullptr);
  EXPECT_FALSE(class_blocks(18).has_value());
}

TEST(ClassTables, MovementRowsComeFromTheSharedTables) {
  EXPECT_FALSE(get_movement(CLASS_CLASSIC_SOLDIER).can_sprint_uphill);
  EXPECT_FALSE(get_movement(CLASS_JUMP_ZOMBIE).can_sprint_uphill);
  EXPECT_TRUE(get_movement(CLASS_FAST_ZOMBIE).can_sprint_uphill);
  const ClassMovement& rocketeer = get_movement(CLASS_ROCKETEER);
  EXPECT_EQ(rocketeer.water_friction, 12.0);
  EXPECT_EQ(rocketeer.falling_damage_max_distance, 10);
  EXPECT_EQ(rocketeer.falling_damage_max_damage, 10);
  const ClassMovement& specialist = get_movement(CLASS_SPECIALIST);
  EXPECT_EQ(specialist.accel_multiplier, 0.85);
  EXPECT_EQ(specialist.jump_multiplier, 1.5);
  EXPECT_EQ(get_movement(CLASS_UGCBUILDER).falling_damage_min_distance, 255);
}

TEST(ClassTables, DamagePairsMatchTheSharedTables) {
  const ConstantRegistry& c = constants();
  for (int id : CLASS_IDS) {
    EXPECT_EQ(get_damage(id).class_id, id);
    // find returns a pointer that is null for a missing key, so both tables need an entry for each
    // id in CLASS_IDS before it can be dereferenced here.
    EXPECT_EQ(get_damage(id).damage_multiplier, c.at("CLASS_DAMAGE_MULTIPLIER").find(id)->as_float()) << id;
    EXPECT_EQ(get_damage(id).headshot_multiplier, c.at("CLASS_HEADSHOT_DAMAGE_MULTIPLIER").find(id)->as_float())
        << id;
  }
  EXPECT_EQ(get_damage(CLASS_GANGSTER_VIP_2).headshot_multiplier, 1.2);
  EXPECT_EQ(get_damage(CLASS_UGCBUILDER).damage_multiplier, 0.0);
}

TEST(ClassTables, InitialInfoListIsIndexedByClassId) {
  const std::vector<double> list = initial_info_movement_multipliers();
  // ASSERT stops the test before the subscripts below could run past a shorter list. The values
  // are the plain multipliers: 1.4 here, not the 1.40625 that speed_scale yields.
  ASSERT_EQ(list.size(), 18u);
  EXPECT_EQ(list[CLASS_ENGINEER], 1.25);
  EXPECT_EQ(list[CLASS_MINER], 1.4);
  EXPECT_EQ(list[CLASS_MEDIC], 1.35);
}

TEST(ClassTables, ItemsWalletsAndJetpacks) {
  const ClassItems& soldier = *class_items(CLASS_SOLDIER);
  EXPECT_EQ(soldier.slot(CLASS_EQUIPMENT), (std::vector<int>{GRENADE_TOOL, ANTIPERSONNEL_GRENADE_TOOL, PARACHUTE_NORMAL}));
  EXPECT_EQ(soldier.slot(CLASS_PREFABS), (std::vector<int>{CLASS_PREFABS_SOLDIER, MAP_PREFABS, DEFAULT_PREFABS}));
  // Order and repeats count: 30 is listed twice and must stay so.
  EXPECT_EQ(soldier.slot(CLASS_COMMON), (std::vector<int>{5, 23, 22, 30, 25, 26, 30}));
  EXPECT_TRUE(soldier.slot(CLASS_UGC_TOOLS).empty());
  EXPECT_EQ(class_items(CLASS_FAST_ZOMBIE)->slot(CLASS_PREFABS), (std::vector<int>{CLASS_PREFABS_ZOMBIE}));
  EXPECT_TRUE(class_items(CLASS_CLASSIC_SOLDIER)->slot(CLASS_PREFABS).empty());
  EXPECT_EQ(class_items(CLASS_UGCBUILDER)->slot(CLASS_COMMON), (std::vector<int>{5, 43, 22, 30, 42, 41, 25, 26, 30}));
  EXPECT_EQ(class_items(CLASS_UGCBUILDER)->slot(CLASS_UGC_TOOLS), (std::vector<int>{0}));

  EXPECT_EQ(class_blocks(CLASS_ENGINEER)->maximum, 3000);
  EXPECT_EQ(class_blocks(CLASS_MINER)->starting, 0);
  EXPECT_EQ(jetpack_properties(JETPACK2)->fuel_flying_consumption, 17.0);
  EXPECT_EQ(jetpack_properties(JETPACK_UGCBUILDER)->fuel_activation_cost, 0.0);
  EXPECT_EQ(jetpack_properties(NO_JETPACK), nullptr);
  EXPECT_EQ(prefab_list(CLASS_PREFABS_ROCKETEER).back(), "prefab_safety_tube");
  // A known group with no prefabs and an unknown id both give an empty list, so emptiness alone
  // does not tell them apart.
  EXPECT_TRUE(prefab_list(MAP_PREFABS).empty());
  EXPECT_TRUE(prefab_list(99).empty());
}

}  // namespace
}  // namespace tf
