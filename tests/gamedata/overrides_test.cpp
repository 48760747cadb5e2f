/*
 * Checks how a constants.txt file changes the registry while it is being built. Each run writes
 * the file to a temporary folder, calls build_constants with a list of program arguments and an
 * output stream, then compares the report text and the final values. The override step sits in the
 * middle of loading: names defined before it can be changed, values assigned after it win, and
 * tables built after it pick up the changed numbers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "gamedata/constants.h"
#include "support/harness.h"

namespace tf {
namespace {

// The two words that switch overrides on are mixed with unrelated arguments here, to show that
// they are found among others.
const std::vector<std::string> DEVELOPER_WORDS = {"Tumbleforge", "coralspike", "--port", "27015", "tornquay"};

// Keeps the text beside the registry, because the stream that collected it ends with run_with.
struct OverrideRun {
  ConstantRegistry constants;
  std::string output;
};

OverrideRun run_with(const std::string& file, const std::vector<std::string>& arguments = DEVELOPER_WORDS) {
  test::TempRoot root;
  // The file has to exist before build_constants runs. The folder belongs to root and lasts until
  // run_with returns, so the registry must hold its values itself and not go back to the file.
  root.write("constants.txt", file);
  std::ostringstream out;
  ConstantRegistry built = build_constants({arguments, root.path(), &out});
  return {std::move(built), out.str()};
}

TEST(ConstantOverrides, NeedBothDeveloperWords) {
  // One word alone is not enough, and neither is a single argument containing both. In each case
  // not even the heading line is printed.
  for (const auto& arguments : {std::vector<std::string>{"tornquay"}, std::vector<std::string>{"coralspike"},
                                std::vector<std::string>{"tornquay-coralspike"}, std::vector<std::string>{}}) {
    const OverrideRun run = run_with("MAX_CHAT_MESSAGE_LENGTH = 150\n", arguments);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.constants.get_int("MAX_CHAT_MESSAGE_LENGTH"), 200);
  }
}

TEST(ConstantOverrides, MissingFileIsSilent) {
  test::TempRoot root;
  std::ostringstream out;
  const ConstantRegistry c = build_constants({DEVELOPER_WORDS, root.path(), &out});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(c.get_int("MAX_CHAT_MESSAGE_LENGTH"), 200);
}

TEST(ConstantOverrides, ReportLinesFollowTheFile) {
  // A trailing # note is dropped, and blank lines and the lone "x" pass without a report. 2.5 is
  // skipped because the name size is an integer. The throw speed is not defined yet at this step,
  // so it gets two report lines and keeps its later value of 50.
  const OverrideRun run = run_with(
      "MAX_CHAT_MESSAGE_LENGTH = 150  # shorter chat\n"
      "\n"
      "LOADING_MENU_TAB_LOOP = yes\n"
      "MAX_SERVER_NAME_SIZE = 2.5\n"
      "GRENADE_THROW_SPEED = 10\n"
      "no equals sign here\n"
      "x\n"
      "PREFAB_LADDER = \"prefab_stairs\"\n"
      "PLAYER_RADIUS = 0.5\n");
  EXPECT_EQ(run.output,
            "Loading overrides from constants.txt\n"
            "Override applied: MAX_CHAT_MESSAGE_LENGTH = 150 (default 200)\n"
            "Override applied: LOADING_MENU_TAB_LOOP = yes (default True)\n"
            "Skipped line: MAX_SERVER_NAME_SIZE = 2.5\n\n"
            "Constant GRENADE_THROW_SPEED does not exist\n"
            "Skipped line: GRENADE_THROW_SPEED = 10\n\n"
            "Skipped line: no equals sign here\n\n"
            "Override applied: PREFAB_LADDER = \"prefab_stairs\" (default prefab_ladder)\n"
            "Override applied: PLAYER_RADIUS = 0.5 (default 0.45)\n");
  const ConstantRegistry& c = run.constants;
  EXPECT_EQ(c.at("MAX_CHAT_MESSAGE_LENGTH"), ConstantValue(150));
  EXPECT_TRUE(c.at("MAX_CHAT_MESSAGE_LENGTH").is_int());
  // "yes" is reported as applied, yet the stored boolean is false. The report repeats the text
  // from the file, not the value that came out of it.
  EXPECT_FALSE(c.get_bool("LOADING_MENU_TAB_LOOP"));
  EXPECT_EQ(c.get_int("MAX_SERVER_NAME_SIZE"), 31);
  EXPECT_EQ(c.get_float("GRENADE_THROW_SPEED"), 50.0);
  EXPECT_EQ(c.get_text("PREFAB_LADDER"), "prefab_stairs");
  // Derived before the override step: keeps its stock value.
  EXPECT_EQ(c.at("PLAYER_STANDING_HEIGHT").repr(), "2.7");
}

TEST(ConstantOverrides, LaterAssignmentsAndTablesFollowTheLoadOrder) {
  const OverrideRun run = run_with(
      "MELEE_RANGE = 2\n"
      "MELEE_WORLD_RANGE = 9\n"
      "SCOUT_SPRINT_MULTIPLIER = 2.0\n"
      "CLASS_SPRINT_MULTIPLIER = {}\n"
      "SOLDIER_MAX_BLOCKS = 4000\n"
      "GRAVE_EXPLOSION_DAMAGE = 30\n"
      "UPDATE_FRAMERATE = 30.0\n"
      "UPDATE_INTERVAL = 0.05\n");
  const ConstantRegistry& c = run.constants;
  EXPECT_NE(run.output.find("Override applied: MELEE_RANGE = 2 (default 3)\n"), std::string::npos);
  // The report says the override was applied, but a later assignment sets the range back to 3. An
  // applied line is therefore no proof of the final value.
  EXPECT_EQ(c.get_int("MELEE_RANGE"), 3);
  EXPECT_EQ(c.get_int("MELEE_WORLD_RANGE"), 4);
  // The multiplier table is built after the override step. It cannot be replaced itself, but it
  // picks up the scout's new 2.0.
  EXPECT_EQ(c.at("CLASS_SPRINT_MULTIPLIER").find(1)->as_float(), 2.0);
  EXPECT_NE(run.output.find("Constant CLASS_SPRINT_MULTIPLIER does not exist\n"), std::string::npos);
  // The soldier's pair is likewise put together from the overridden maximum of 4000.
  EXPECT_EQ(c.at("CLASS_BLOCKS").find(0)->repr(), "(200, 4000)");
  EXPECT_EQ(c.get_int("GRAVE_EXPLOSION_DAMAGE"), 30);
  // UPDATE_INTERVAL was derived before the override step; the fall-damage
  // air times are derived after it, from the overridden interval.
  EXPECT_EQ(c.get_float("UPDATE_FRAMERATE"), 30.0);
  // Comes from the file's own UPDATE_INTERVAL line; the new frame rate of 30 would have given
  // 1/30.
  EXPECT_EQ(c.get_float("UPDATE_INTERVAL"), 0.05);
  EXPECT_EQ(c.get_float("ZERO_FALL_DAMAGE_AIR_TIME"), 0.05);
  // Four intervals of 0.05, where the stock value is 4/60.
  EXPECT_EQ(c.get_float("MAX_FALL_DAMAGE_AIR_TIME"), 0.2);
}

TEST(ConstantOverrides, StructuredValuesAreReadAsJson) {
  const OverrideRun run = run_with(
      "DEFAULT_TEAM_CLASSES = [0, 1]\n"
      "MAFIA_VIPS = {'2': 10, '3': +11}\n"
      "TC_CAPTURE_RATE = [[0, 0.0], [5, 4.5]\n");
  const ConstantRegistry& c = run.constants;
  EXPECT_EQ(c.at("DEFAULT_TEAM_CLASSES").repr(), "[0, 1]");
  // JSON object keys are text, so the overridden table answers to "2" and no longer to the integer
  // 2. The report shows the same change: quoted keys in the new value, bare ones in the default.
  EXPECT_NE(c.at("MAFIA_VIPS").find("2"), nullptr);
  EXPECT_EQ(c.at("MAFIA_VIPS").find(2), nullptr);
  EXPECT_EQ(c.at("MAFIA_VIPS").find("3")->as_int(), 11);
  EXPECT_NE(run.output.find("Override applied: MAFIA_VIPS = {\"2\": 10, \"3\": 11} (default {2: 10, 3: 11})\n"),
            std::string::npos);
  // Malformed JSON leaves the stock value.
  EXPECT_NE(run.output.find("Skipped line: TC_CAPTURE_RATE"), std::string::npos);
  // The line lacks its closing bracket, so the five stock entries stay; there is no partial
  // result.
  EXPECT_EQ(c.at("TC_CAPTURE_RATE").items().size(), 5u);
}

TEST(ConstantOverrides, WindowsLineEndsAndFloatForms) {
  // The carriage return must be removed before parsing, and it must not appear in the skipped
  // line's report either.
  const OverrideRun run = run_with("PLAYER_RADIUS = 1e-1\r\nINITIAL_HEALTH = 150\r\nUPDATE_FPS = abc\r\n");
  EXPECT_EQ(run.constants.get_float("PLAYER_RADIUS"), 0.1);
  EXPECT_EQ(run.constants.at("INITIAL_HEALTH"), ConstantValue(150.0));
  // 150 has no decimal point, but the constant is a float and has to stay one. Equality with 150.0
  // would hold for an integer as well.
  EXPECT_TRUE(run.constants.at("INITIAL_HEALTH").is_float());
  EXPECT_NE(run.output.find("Skipped line: UPDATE_FPS = abc\n\n"), std::string::npos);
}

}  // namespace
}  // namespace tf
