/*
 * Checks which prefabs suit a bot's purpose: a prefab's block count from BOT_PREFAB_BLOCK_COUNTS
 * is held against the limit of the purpose, and names match in upper or lower case. The first test
 * pins the limits and some counts, the second walks the whole table in order, and the third covers
 * the prefix check for zombie constructs, which needs no table entry.
 */
#include "bots/skills/bot_prefab_table.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace tf::bots {
namespace {

TEST(PrefabTable, CountsAndPurposeLimits) {
  for (const auto& [purpose, limit] : std::initializer_list<std::pair<const char*, int>>{
           {"cover", 128}, {"climb", 160}, {"traversal", 256}, {"variety", 160}, {"anything", 128}, {"", 128}}) {
    EXPECT_EQ(bot_prefab_purpose_limit(purpose), limit) << purpose;
  }
  EXPECT_EQ(std::size(BOT_PREFAB_BLOCK_COUNTS), 20U);
  EXPECT_EQ(bot_prefab_block_count("PREFAB_LADDER"), 20);
  // -1 marks a name outside the table. It lies below every limit, so comparing counts alone would
  // let unknown names through; the loop at the end of this test holds that they are refused for
  // each purpose.
  EXPECT_EQ(bot_prefab_block_count("prefab_unknown"), -1);
  EXPECT_TRUE(bot_prefab_is_suitable("prefab_superbridge", "traversal"));  // 222
  EXPECT_FALSE(bot_prefab_is_suitable("prefab_superbridge", "cover"));
  EXPECT_FALSE(bot_prefab_is_suitable("prefab_superbridge", "anything"));
  EXPECT_TRUE(bot_prefab_is_suitable("prefab_superbarrier", "anything"));  // 96
  // 138 blocks fit the 160 of climb but not the 128 of cover, and the mixed case must not matter.
  EXPECT_TRUE(bot_prefab_is_suitable("Prefab_SuperTower", "climb"));      // 138
  EXPECT_FALSE(bot_prefab_is_suitable("prefab_supertower", "cover"));
  for (const char* purpose : {"climb", "cover", "traversal", "variety", "anything"})
    EXPECT_FALSE(bot_prefab_is_suitable("prefab_unknown", purpose)) << purpose;
}

// The purposes each row suits: climb, cover, traversal, variety.
TEST(PrefabTable, EveryRowSuitsItsPurposes) {
  struct Row {
    const char* name;
    const char* suits;  // one letter per purpose, '-' for not suited
  };
  const Row rows[] = {
      {"prefab_caltrop", "CcTv"},         {"prefab_fort_wall", "CcTv"},     {"prefab_ladder", "CcTv"},
      {"prefab_platform", "CcTv"},        {"prefab_safety_corridor", "----"}, {"prefab_safety_tube", "CcTv"},
      {"prefab_small_platform", "CcTv"},  {"prefab_small_wall", "CcTv"},    {"prefab_square_bunker", "CcTv"},
      {"prefab_superbarrier", "CcTv"},    {"prefab_superbridge", "--T-"},   {"prefab_superdome", "----"},
      {"prefab_superminibunker", "CcTv"}, {"prefab_superpole", "CcTv"},     {"prefab_supersmallwall", "CcTv"},
      {"prefab_supertower", "C-Tv"},      {"prefab_ultrabarrier", "----"},  {"prefab_zombiebone", "C-Tv"},
      {"prefab_zombiehand", "C-Tv"},      {"prefab_zombiehead", "----"},
  };
  const char* purposes[] = {"climb", "cover", "traversal", "variety"};
  // The loop below indexes both arrays with the same i, so unequal sizes have to end the test
  // here.
  ASSERT_EQ(std::size(rows), std::size(BOT_PREFAB_BLOCK_COUNTS));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(BOT_PREFAB_BLOCK_COUNTS[i].first, rows[i].name) << "table order";
    for (std::size_t p = 0; p < 4; ++p)
      EXPECT_EQ(bot_prefab_is_suitable(rows[i].name, purposes[p]), rows[i].suits[p] != '-')
          << rows[i].name << " for " << purposes[p];
  }
}

TEST(PrefabTable, ZombieConstructsByPrefix) {
  EXPECT_TRUE(is_zombie_prefab("Prefab_ZombieHand"));
  EXPECT_TRUE(is_zombie_prefab("PREFAB_ZOMBIEBONE"));
  EXPECT_TRUE(is_zombie_prefab("prefab_zombie_gate")) << "outside the table";
  EXPECT_FALSE(is_zombie_prefab("prefab_caltrop"));
  EXPECT_FALSE(is_zombie_prefab("zombie_prefab"));
}

}  // namespace
}  // namespace tf::bots
