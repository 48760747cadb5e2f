/*
 * Pins the table of digging tools and what is worked out from it: swings needed for a given
 * health, the tool a navigator should prefer, and the cells one swing covers. Primary, melee and
 * navigation lookups are separate and may answer differently for the same tool; a tool without a
 * profile gives an empty optional.
 */
#include "terrain/dig_profiles.h"

#include <gtest/gtest.h>

#include <vector>

namespace tf {
namespace {

TEST(DigProfiles, SwingsPerRow) {
  struct Row {
    int tool;
    double block_damage;
    double fire_interval;
    int swings5;
    int swings9;
  };
  // Swings are health over damage, rounded up: 1.75 needs 3 for 5 and 6 for 9. Half of a random
  // extra counts as damage, so tool 24 hits for 2 + 4 = 6, which takes 1 and 2 swings.
  const std::vector<Row> rows = {{2, 5, 0.8, 1, 2},  {4, 3, 0.3, 2, 3},  {3, 7.5, 0.6, 1, 1},
                                 {24, 2, 0.4, 1, 2}, {0, 7, 0.6, 1, 2},  {1, 1, 0.5, 5, 9},
                                 {34, 5, 0.5, 1, 2}, {50, 2, 0.7, 3, 5}, {49, 1.75, 0.5, 3, 6},
                                 {52, 2, 1.0, 3, 5}, {44, 9, 0.2, 1, 1}, {45, 7.5, 0.2, 1, 2}};
  // Equal sizes, with each row looked up below, mean that a tool added to the table needs a row
  // here too.
  ASSERT_EQ(primary_dig_profiles().size(), rows.size());
  for (const Row& r : rows) {
    auto p = primary_dig_profile(r.tool);
    ASSERT_TRUE(p.has_value()) << r.tool;
    EXPECT_EQ(p->block_damage, r.block_damage) << r.tool;
    EXPECT_EQ(p->fire_interval, r.fire_interval) << r.tool;
    EXPECT_EQ(p->swings_for_health(MAP_BLOCK_HEALTH), r.swings5) << r.tool;
    EXPECT_EQ(p->swings_for_health(BUILT_BLOCK_HEALTH), r.swings9) << r.tool;
  }
  EXPECT_EQ(primary_dig_profile(3)->random_extra(), 5.0);
  EXPECT_EQ(primary_dig_profile(24)->random_extra(), 8.0);
  EXPECT_EQ(primary_dig_profile(2)->random_extra(), 0.0);
  // The classic spade swings with the ordinary spade's column.
  EXPECT_EQ(melee_dig_profile(4)->damage_type, 2);
  EXPECT_FALSE(melee_dig_profile(6).has_value());
  EXPECT_EQ(DEFAULT_MELEE_PROFILE.damage_type, 2);
}

TEST(DigProfiles, ZeroDamageNeedsNoSwingsAndIsNoDigger) {
  DigProfile none{99, 0, 0.0, DIG_SINGLE, 0.5};
  // Zero damage must give 0 swings and not a division by zero.
  EXPECT_EQ(none.swings_for_health(5.0), 0);
  EXPECT_FALSE(navigation_dig_profile(6).has_value());
  EXPECT_FALSE(navigation_dig_profile(5).has_value());
}

TEST(DigProfiles, SecondarySuperSpadeForNavigation) {
  auto p = navigation_dig_profile(45);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->damage_type, 31);
  // Damage equals that of tool 45's primary profile; the navigation lookup differs by choosing the
  // secondary swing.
  EXPECT_EQ(p->block_damage, 7.5);
  EXPECT_EQ(p->pattern, DIG_CUBE);
  EXPECT_TRUE(p->secondary);
  EXPECT_FALSE(primary_dig_profile(45)->secondary);
}

TEST(DigProfiles, BestNavigationProfile) {
  struct Case {
    std::vector<int> tools;
    int expected;  // -1: none
  };
  // Tools 49 and 52 appear in both orders, so the winner must not depend on the order of the list.
  // Tools without a profile are passed over, and a list of nothing else gives no winner.
  const std::vector<Case> cases = {
      {{2, 4}, 4},     // 3.33 beats 2.5
      {{3, 45}, 45},   // the secondary cube scores 10
      {{4, 3}, 3},     // equal ratio, area bonus
      {{24, 44}, 24},  // equal ratio, area bonus
      {{49, 52}, 52},  // equal ratio and bonus, more block damage
      {{52, 49}, 52}, {{45, 2, 3, 4, 24, 0, 1, 34, 50, 49, 52, 44}, 45}, {{}, -1}, {{6, 5}, -1},
  };
  for (const Case& c : cases) {
    auto best = best_navigation_dig_profile(c.tools);
    if (c.expected < 0) {
      EXPECT_FALSE(best.has_value());
    } else {
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(best->tool_id, c.expected);
    }
  }
}

TEST(DigProfiles, SwingCells) {
  const Cell c{10, 20, 30};
  auto cube = melee_dig_positions(c, DIG_CUBE);
  ASSERT_EQ(cube.size(), 27U);
  EXPECT_EQ(cube[0], (Cell{9, 19, 29}));
  // The z offset runs fastest, so the first two cells differ only in z.
  EXPECT_EQ(cube[1], (Cell{9, 19, 30}));
  EXPECT_EQ(cube[26], (Cell{11, 21, 31}));
  EXPECT_EQ(melee_dig_positions(c, DIG_COLUMN),
            (std::vector<Cell>{{10, 20, 29}, {10, 20, 30}, {10, 20, 31}}));
  EXPECT_EQ(melee_dig_positions(c, "machete_vertical_pair"), (std::vector<Cell>{{10, 20, 30}, {10, 20, 31}}));
  // The pattern's real name is "machete_vertical_pair"; a name that is not known, such as
  // "machete", falls back to the struck cell alone.
  EXPECT_EQ(melee_dig_positions(c, "machete"), (std::vector<Cell>{c}));
  EXPECT_EQ(dig_pattern_name(DIG_MACHETE), "machete_vertical_pair");
}

}  // namespace
}  // namespace tf
