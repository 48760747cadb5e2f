/*
 * Pins the weapon catalog, its lookups and the game constants to fixed figures, so that a change
 * in the data shows up as a failed comparison. A tool id can be looked up in two ways, one that
 * falls back to a default row and one that returns null, and the tests check how each treats a
 * miss. The hitscan view is a shorter list of row pointers beside the full table. The tests only
 * read this data, so they don't depend on their order.
 */
#include "gamedata/weapons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tf {
namespace {

TEST(WeaponCatalog, UnknownToolsGiveTheRifleRow) {
  for (int tool : {99, -1, PARACHUTE_NORMAL, NO_JETPACK}) {
    // A miss is visible only through the find call. A caller of the get call receives rifle
    // figures and must compare tool_id to notice that its id was unknown.
    EXPECT_EQ(get_weapon_profile(tool).tool_id, RIFLE_TOOL) << tool;
    EXPECT_EQ(find_weapon_profile(tool), nullptr) << tool;
  }
}

TEST(WeaponCatalog, CoversEveryToolOnce) {
  std::set<int> tools;
  for (const WeaponProfile& row : weapon_catalog()) tools.insert(row.tool_id);
  EXPECT_EQ(weapon_catalog().size(), 65u);
  // 65 rows with 65 distinct ids, the lowest 0 and the highest 64, leave no room for a gap or a
  // duplicate.
  EXPECT_EQ(tools.size(), 65u);
  EXPECT_EQ(*tools.begin(), 0);
  EXPECT_EQ(*tools.rbegin(), 64);
  EXPECT_EQ(weapon_catalog().front().name, "PICKAXE");
  EXPECT_EQ(get_weapon_profile(GRENADE_LAUNCHER_WEAPON_TOOL).name, "GRENADE_LAUNCHER_WEAPON");
}

TEST(WeaponCatalog, HitscanView) {
  const auto profiles = weapon_profiles();
  // The size is asserted because front() and back() on an empty vector are undefined.
  ASSERT_EQ(profiles.size(), 17u);
  EXPECT_EQ(profiles.front()->tool_id, RIFLE_TOOL);
  EXPECT_EQ(profiles.back()->tool_id, AUTO_SHOTGUN_TOOL);
  EXPECT_NE(find_hitscan_profile(MG_TOOL), nullptr);
  EXPECT_EQ(find_hitscan_profile(RPG_TOOL), nullptr);
  EXPECT_EQ(find_hitscan_profile(SPADE_TOOL), nullptr);
}

TEST(WeaponCatalog, DamageForPart) {
  struct Case {
    int tool;
    int part;
    double damage;
  };
  const Case cases[] = {
      {RIFLE_TOOL, PART_HEAD, 150},      {RIFLE_TOOL, PART_TORSO, 70},     {RIFLE_TOOL, PART_ARMS, 35},
      {RIFLE_TOOL, PART_LEFT_LEG, 35},   {RIFLE_TOOL, PART_RIGHT_LEG, 35}, {RIFLE_TOOL, PART_TORSO_CROUCH, 70},
      {RIFLE_TOOL, PART_LEG_CROUCH, 70}, {MG_TOOL, PART_HEAD, 20},         {SHOTGUN2_TOOL, PART_ARMS, 50},
      {SHOTGUN2_TOOL, PART_TORSO, 40},   {KNIFE_TOOL, PART_HEAD, 80},      {GRENADE_TOOL, PART_HEAD, 230},
      {BLOCK_TOOL, PART_TORSO, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_weapon_profile(c.tool).damage_for_part(c.part), c.damage) << c.tool << " part " << c.part;
  }
  // The multiplier is head damage over torso damage, so it can fall below one: the MG row gives 20
  // / 30, and a head hit there hurts less than a body hit.
  EXPECT_DOUBLE_EQ(rifle_profile().headshot_multiplier, 150.0 / 70.0);
  EXPECT_DOUBLE_EQ(get_weapon_profile(MG_TOOL).headshot_multiplier, 20.0 / 30.0);
}

TEST(WeaponCatalog, RowFigures) {
  const WeaponProfile& classic_shotgun = get_weapon_profile(CLASSIC_SHOTGUN_TOOL);
  EXPECT_EQ(classic_shotgun.reserve_ammo, 45);
  EXPECT_EQ(classic_shotgun.initial_reserve, 20);
  EXPECT_EQ(classic_shotgun.restock_amount, 20);
  EXPECT_EQ(classic_shotgun.pellet_count, 12);
  EXPECT_TRUE(classic_shotgun.clip_reload);

  const WeaponProfile& spade = spade_profile();
  EXPECT_TRUE(spade.is_melee);
  EXPECT_EQ(spade.fire_interval, 0.8);
  EXPECT_EQ(spade.secondary_fire_interval, 1.0);
  EXPECT_EQ(spade.max_range, 4.0);
  EXPECT_EQ(spade.kill_type, MELEE_KILL);

  const WeaponProfile& dynamite = get_weapon_profile(DYNAMITE_TOOL);
  EXPECT_TRUE(dynamite.is_projectile);
  EXPECT_EQ(dynamite.blast_radius, 8.0);
  EXPECT_EQ(dynamite.max_range, 8.0);
  EXPECT_EQ(dynamite.kill_type, DYNAMITE_KILL);

  const WeaponProfile& disguise = get_weapon_profile(DISGUISE_TOOL);
  EXPECT_EQ(disguise.category, CAT_SPECIAL);
  EXPECT_EQ(disguise.clip_size, 3);
  EXPECT_EQ(disguise.kill_type, WEAPON_KILL);
  EXPECT_EQ(smg_profile().accuracy_min, 0.02);
  EXPECT_EQ(smg_profile().accuracy_max, 0.04);
  EXPECT_EQ(shotgun_profile().short_ranged_distance, 25);
}

TEST(WeaponCatalog, ServerLocalConstants) {
  const GameConstants& g = game_constants();
  EXPECT_EQ(g.MAX_HEALTH, 100);
  EXPECT_EQ(g.MAX_GRENADES, 2);
  EXPECT_EQ(g.MAX_BLOCKS, 3000);
  EXPECT_EQ(g.MELEE_RANGE, 4.0);
  EXPECT_EQ(g.WEAPON_RANGE, 10000.0);
  EXPECT_EQ(g.PLAYER_HEIGHT, 2.7);
  EXPECT_EQ(g.PLAYER_CROUCH_HEIGHT, 1.8);
  EXPECT_EQ(g.MAX_BUILD_Z, 238);
  // Whole vectors are compared, so the order of the ids counts as well as their presence.
  EXPECT_EQ(g.SPADE_TOOL_IDS, (std::vector<int>{0, 1, 2, 3, 4, 24, 34, 44, 45, 49, 50, 52}));
  EXPECT_EQ(g.GRENADE_TOOL_IDS.front(), ANTIPERSONNEL_GRENADE_TOOL);
  EXPECT_TRUE(GameConstants::contains(g.GRENADE_TOOL_IDS, RPG2_TOOL));
  EXPECT_EQ(g.WEAPON_TOOL_IDS.size(), 20u);
  EXPECT_EQ(g.DEFAULT_TEAM_CLASSES, (std::vector<int>{0, 1, 12, 3, 16, 17}));
  EXPECT_TRUE(is_playable_team(TEAM1));
  EXPECT_FALSE(is_playable_team(TEAM_NEUTRAL));
  EXPECT_EQ(kill_types().size(), 37u);
}

TEST(WeaponCatalog, BuildHeightRange) {
  struct Case {
    double z;
    bool safe;
  };
  // A height passes from 1 up to, but not including, 239. Fractions behave as if cut to the whole
  // block: 238.9 counts as 238 and passes, while 0.5 counts as 0 and fails. NaN, infinity and
  // 1e300 have to be refused without a cast to int, which would be undefined for them.
  const Case cases[] = {{0, false},      {1, true},    {238, true},   {239, false}, {1.9, true},
                        {238.9, true},   {0.5, false}, {-0.5, false}, {-1, false},  {1e300, false},
                        {std::numeric_limits<double>::quiet_NaN(), false},
                        {std::numeric_limits<double>::infinity(), false}};
  for (const Case& c : cases) EXPECT_EQ(build_z_is_safe(c.z), c.safe) << c.z;
  // Integer arguments of two widths must give the same limits as the doubles above.
  EXPECT_TRUE(build_z_is_safe(238));
  EXPECT_FALSE(build_z_is_safe(239LL));
}

}  // namespace
}  // namespace tf
