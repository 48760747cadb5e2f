/*
 * Checks the finished constant registry: which assignment survives, how derived numbers come out,
 * whether a number is stored as an integer or a float, and how values print. Most tests read the
 * registry from constants(); the zone test builds its own through build_constants to capture what
 * loading prints. Lookups by name either throw, return a fallback or answer contains, and table
 * entries are reached through find, which gives null for an absent key.
 */
#include "gamedata/constants.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tf {
namespace {

TEST(Constants, LastAssignmentWins) {
  const ConstantRegistry& c = constants();
  EXPECT_EQ(c.at("NETWORK_FPS"), ConstantValue(30.0));
  // Needed beside the equality check, because an integer 30 would compare equal to 30.0.
  EXPECT_TRUE(c.at("NETWORK_FPS").is_float());
  EXPECT_EQ(c.get_int_list("DEFAULT_TEAM_CLASSES"), (std::vector<int>{0, 1, 12, 3, 16, 17}));
  EXPECT_EQ(c.get_int("BOMB_EXPLOSION_FUSE"), 10);
  EXPECT_EQ(c.get_int("BOMB_EXPLOSION_RADIUS"), 7);
  EXPECT_EQ(c.get_float("VIP_SELECTION_DELAY"), 10.0);
  EXPECT_EQ(c.get_int("ROCKET2_EXPLOSION_DAMAGE"), 40);
  EXPECT_EQ(c.get_int("DYNAMITE_STOCK"), 1);
  EXPECT_EQ(c.get_int("DYNAMITE_RESTOCK_AMOUNT"), 1);
  EXPECT_EQ(c.get_float("SPADE_SHOOT_INTERVAL"), 0.8);
  EXPECT_EQ(c.get_int("PICKAXE_HITPLAYER_DAMAGE_AMOUNT"), 40);
  EXPECT_EQ(c.get_float("KNIFE_SHOOT_INTERVAL"), 0.5);
  EXPECT_EQ(c.get_int("MELEE_RANGE"), 3);
  EXPECT_EQ(c.get_int("SPECIALIST_AUTOPISTOL_KILLS"), 250);
  // This spelling, with two underscores, exists as a SCORE_REASON member with the value 250, but
  // the registry keeps 250 under the autopistol name above.
  EXPECT_FALSE(c.contains("SPECIALIST_ASSAULTRIFLE__KILLS"));
}

TEST(Constants, DerivedValuesAndKinds) {
  const ConstantRegistry& c = constants();
  EXPECT_DOUBLE_EQ(c.get_float("UPDATE_FREQUENCY"), 1.0 / 60.0);
  // Comparing the text also catches stray digits that the derivation could leave at the end of
  // 2.7.
  EXPECT_EQ(c.at("PLAYER_STANDING_HEIGHT").repr(), "2.7");
  EXPECT_EQ(c.at("PLAYER_CROUCHING_HEIGHT").repr(), "1.8");
  EXPECT_EQ(c.get_float("QUANTIZED_INVERSE_BLOCK_DAMAGE"), 4.0);
  EXPECT_EQ(c.get_int("Z_ABOVE_WATERPLANE"), 238);
  // 261632 is 511 << 9 and 133955584 is 511 << 18, so the two nine-bit masks share no bits.
  EXPECT_EQ(c.get_int("MAP_MASK_Y"), 261632);
  EXPECT_EQ(c.get_int("MAP_MASK_Z"), 133955584);
  EXPECT_DOUBLE_EQ(c.get_float("ROCKET_TURRET_GUN_MODEL_OFFSET_Z"), -0.66);
  // Four update intervals of 1/60 second each.
  EXPECT_DOUBLE_EQ(c.get_float("MAX_FALL_DAMAGE_AIR_TIME"), 4.0 / 60.0);
  EXPECT_EQ(c.get_int("DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE"), 12);
  // Integers stay integers and floats floats, as the override forms depend on it.
  EXPECT_TRUE(c.at("CLASS_WATER_FRICTION").find(0)->is_int());
  // Kinds can differ inside one table: class 0 holds an integer and class 2 a float, so a table
  // must not be converted to a single kind.
  EXPECT_TRUE(c.at("CLASS_WATER_FRICTION").find(2)->is_float());
  EXPECT_TRUE(c.at("CLASS_DAMAGE_MULTIPLIER").find(13)->is_int());
}

TEST(Constants, PerClassTables) {
  const ConstantRegistry& c = constants();
  const ConstantValue& uphill = c.at("CLASS_CAN_SPRINT_UPHILL");
  // Compares in both directions: ids 5 and 15 must be false and the other sixteen true.
  for (int id = 0; id < 18; ++id) EXPECT_EQ(uphill.find(id)->as_bool(), id != 5 && id != 15) << id;
  EXPECT_EQ(c.at("CLASS_FALLING_DAMAGE_MAX_DAMAGE").find(2)->as_int(), 10);
  EXPECT_EQ(c.at("CLASS_FALLING_DAMAGE_MAX_DISTANCE").find(2)->as_int(), 10);
  EXPECT_EQ(c.at("CLASS_FALLING_DAMAGE_MAX_DAMAGE").find(14)->as_int(), 500);
  // The second number is the maximum that class_blocks reports, 3000 for this class.
  EXPECT_EQ(c.at("CLASS_BLOCKS").find(12)->repr(), "(2000, 3000)");
  EXPECT_EQ(c.at("CLASS_BLOCKS").find(9)->repr(), "(500, 1200)");
}

TEST(Constants, NamesListInDefinitionOrderAndFindTimeScores) {
  const ConstantRegistry& c = constants();
  int time_scores = 0;
  for (std::string_view name : c.names()) time_scores += name.ends_with("_TIME_SCORE") ? 1 : 0;
  EXPECT_EQ(time_scores, 20);
  EXPECT_EQ(c.names().front(), "NETWORK_FPS");
}

TEST(Constants, RunTimeNamesAndFallbacks) {
  const ConstantRegistry& c = constants();
  // These names are joined from two parts at run time, so the compiler cannot notice a missing
  // one. The loops try all 25 combinations.
  for (std::string_view deployable : {"MEDPACK", "DYNAMITE", "LANDMINE", "C4", "RADAR_STATION"}) {
    for (std::string_view property : {"_TOOL", "_INITIAL_STOCK", "_STOCK", "_RESTOCK_AMOUNT", "_SHOOT_INTERVAL"}) {
      EXPECT_TRUE(c.contains(std::string(deployable) + std::string(property))) << deployable << property;
    }
  }
  EXPECT_EQ(c.get_int("SOLDIER_RPG_KILLS"), 91);
  EXPECT_EQ(c.get_int_or("SOLDIER_NO_SUCH_KILLS", -1), -1);
  // The fallback is for absent names; a name that exists returns its stored 200 and ignores the
  // -1.
  EXPECT_EQ(c.get_int_or("MAX_CHAT_MESSAGE_LENGTH", -1), 200);
  EXPECT_EQ(c.get_float_or("GRENADE_THROW_SPEED", 1.0), 50.0);
  EXPECT_THROW((void)c.at("NO_SUCH_CONSTANT"), std::out_of_range);
  // The stock radius is 0.45, and get_int refuses a float rather than cutting it to 0.
  EXPECT_THROW((void)c.get_int("PLAYER_RADIUS"), std::logic_error);
}

TEST(Constants, StockZonesAreEvenSoLoadingPrintsNothing) {
  std::ostringstream out;
  // No arguments and no root folder are given, so the output can come from nothing but the stock
  // load.
  const ConstantRegistry c = build_constants({{}, {}, &out});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(c.at("UGC_ZONE_SIZES").find(16)->repr(), "(-5, 5, -5, 5, -8, 2)");
  EXPECT_EQ(c.at("UGC_ZONE_SIZES").find(3), nullptr);
}

TEST(Constants, TextForms) {
  using V = ConstantValue;
  EXPECT_EQ(V(true).str(), "True");
  EXPECT_EQ(V(0.5).str(), "0.5");
  EXPECT_EQ(V(1.0).str(), "1.0");
  EXPECT_EQ(V("abc").str(), "abc");
  EXPECT_EQ(V("abc").repr(), "'abc'");
  EXPECT_EQ(V().repr(), "None");
  // A tuple of one keeps its trailing comma, as in Python, and an empty one prints as ().
  EXPECT_EQ(V::tuple({1}).repr(), "(1,)");
  EXPECT_EQ(V::list({1, "a", 2.0}).repr(), "[1, 'a', 2.0]");
  EXPECT_EQ(V::table({{2, 10}, {"x", V::tuple({})}}).repr(), "{2: 10, 'x': ()}");
  // Numbers compare by value across kinds, but a list never equals a tuple, even with the same
  // items.
  EXPECT_EQ(V(1), V(1.0));
  EXPECT_NE(V::list({1}), V::tuple({1}));
}

}  // namespace
}  // namespace tf
