/*
 * Pins the flight behavior, blast radius, damage and gravity that explosive_facts reports for
 * launchable tools, and checks that other tools yield an empty optional.
 */
#include <gtest/gtest.h>

#include "bots/strategy/explosive_table.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

// The sixteen launchable tools as the stock constants make them: the worker's
// launch choice, its drop compensation and both brains' blast guards read these.
TEST(ExplosiveTable, EveryLaunchableToolWithItsFlightAndBlast) {
  // Behavior is compared as exact text, so renaming one of these strings breaks the lookup's
  // contract even if the numbers stay. The two UGC rows repeat the figures of their plain
  // counterparts and must be changed along with them if the pairs are to stay equal.
  const struct {
    int tool;
    std::string_view behavior;
    double radius, damage, gravity;
  } rows[] = {
      {GRENADE_TOOL, "bounce", 4, 230, 1.0},
      {RPG_TOOL, "contact", 6, 140, 0.05},
      {RPG2_TOOL, "contact", 6, 40, 0.025},
      {DRILLGUN_TOOL, "contact", 3, 50, 1.5},
      {SNOWBLOWER_TOOL, "contact", 5, 10, 0.5},
      {CLASSIC_GRENADE_TOOL, "bounce", 9, 130, 1.0},
      {ANTIPERSONNEL_GRENADE_TOOL, "bounce", 6, 500, 1.0},
      {MOLOTOV_TOOL, "contact", 4, 50, 1.0},
      {UGC_DRILLGUN_TOOL, "contact", 3, 50, 1.5},
      {UGC_SNOWBLOWER_TOOL, "contact", 5, 10, 0.5},
      {CHEMICALBOMB_TOOL, "contact", 3, 50, 1.0},
      {GRENADE_LAUNCHER_WEAPON_TOOL, "contact", 4, 100, 1.0},
      {STICKY_GRENADE_TOOL, "stick", 5, 200, 1.0},
      {MINE_LAUNCHER_TOOL, "deploy", 6, 100, 1.0},
      {DYNAMITE_TOOL, "bounce", 8, 300, 1.0},
      {LANDMINE_TOOL, "bounce", 6, 100, 1.0},
  };
  for (const auto& row : rows) {
    const std::optional<ExplosiveFacts> facts = explosive_facts(row.tool);
    // Stops the test before an empty optional is dereferenced below; the remaining rows are then
    // not checked.
    ASSERT_TRUE(facts.has_value()) << row.tool;
    EXPECT_EQ(facts->behavior, row.behavior) << row.tool;
    EXPECT_DOUBLE_EQ(facts->blast_radius, row.radius) << row.tool;
    EXPECT_DOUBLE_EQ(facts->damage, row.damage) << row.tool;
    EXPECT_DOUBLE_EQ(facts->gravity, row.gravity) << row.tool;
  }
}

TEST(ExplosiveTable, ToolsThatLaunchNothingHaveNoFacts) {
  // C4_TOOL is among the tools without facts, and ids outside the known range behave the same way,
  // so callers have to test the optional before reading it.
  for (const int tool : {RIFLE_TOOL, SPADE_TOOL, BLOCK_TOOL, C4_TOOL, PREFAB_TOOL, -1, 9999})
    EXPECT_FALSE(explosive_facts(tool).has_value()) << tool;
}

}  // namespace
}  // namespace tf::bots
