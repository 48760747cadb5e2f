// The smaller catalogues: audio, construct palette, map-creator items and
// objectives, mode tuning and scoring constants.

#include <gtest/gtest.h>

#include "gamedata/audio.h"
#include "gamedata/constants.h"
#include "gamedata/constructs.h"
#include "gamedata/enums.h"
#include "gamedata/map_creator.h"
#include "gamedata/modes.h"
#include "gamedata/world.h"

namespace tf {
namespace {

// Turns rows into names so that a failed comparison prints readable text and covers order as well
// as membership. Each pointer is dereferenced, so none may be null.
std::vector<std::string> names(const std::vector<const UgcObjectiveType*>& rows) {
  std::vector<std::string> result;
  for (const UgcObjectiveType* row : rows) result.push_back(row->name);
  return result;
}

TEST(Audio, SoundIdsAndMusic) {
  EXPECT_EQ(sound_asset(FLAG_RETURNED_SOUND_ID), "flag_returned");
  EXPECT_EQ(sound_asset(BUILD_LANDMINE_SOUND_ID), "landmine_place");
  EXPECT_EQ(sound_asset(PAINT_PRIMARY_SOUND_ID), "ugc_colour_singleblock_001-003");
  // An id without a sound gives an empty optional, not an empty string; the music lookup below
  // keeps the same rule.
  EXPECT_FALSE(sound_asset(49).has_value());
  EXPECT_EQ(ingame_music_track(INGAME_MUSIC_ENDING), "game_ending_001-004");
  EXPECT_FALSE(ingame_music_track(3).has_value());
  // The registry is read by string and the C++ constant by symbol, so changing only one of them
  // fails here.
  EXPECT_EQ(constants().get_int("ZOMBIE_BECOME_SOUND_ID"), ZOMBIE_BECOME_SOUND_ID);
  EXPECT_EQ(constants().get_int("FALL_HURT_VO"), 15);
}

TEST(ConstructPalette, SizeCategories) {
  struct Case {
    long long blocks;
    int tag;
  };
  // 199 and 200 sit on either side of the first boundary, so 199 is still smallest and 200 is
  // already small. The last two rows share a tag: growing from 999999 to 5000000 blocks opens no
  // further category.
  const Case cases[] = {{0, CAT_SMALLEST}, {199, CAT_SMALLEST}, {200, CAT_SMALL},  {9999, CAT_MEDIUM},
                        {49999, CAT_LARGE}, {999999, CAT_LARGEST}, {5000000, CAT_LARGEST}};
  // The name is the same for every row, so only the block count can change the result. The
  // streamed count tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(get_prefab_size_category("anything", c.blocks), c.tag) << c.blocks;
  EXPECT_TRUE(prefab_names_with_tags().empty());
  EXPECT_EQ(constants().get_int_list("PREFAB_TAB_TAGS"), (std::vector<int>{7, 6, 8, 9, 10, 11}));
}

TEST(MapCreator, ItemsZonesAndTeams) {
  EXPECT_EQ(ugc_item_image(UGC_ITEM_OCC_BOMB_POINT), "ugc_bomb_drop");
  EXPECT_FALSE(ugc_zone_size(UGC_ITEM_OCC_BOMB_POINT).has_value());
  EXPECT_EQ(ugc_item_for_image("ugc_spawnblue_med"), UGC_ITEM_BLUE_SPAWN_ZONE_MEDIUM);
  EXPECT_FALSE(ugc_item_for_image("ugc_nothing").has_value());
  // The six offsets are low and high pairs, one pair per axis. The first two span -20 to 20, while
  // the third is lopsided, -36 to 4, so a swapped or mirrored pair would show.
  EXPECT_EQ(ugc_zone_size(UGC_ITEM_GREEN_BASE_ZONE_LARGE), (ZoneExtent{-20, 20, -20, 20, -36, 4}));
  // Neutral is a team value of its own, unlike the ammo drop point below, which has no team at all
  // and gives an empty optional.
  EXPECT_EQ(ugc_entity_team(UGC_ITEM_NEUTRAL_BASE_ZONE_SMALL), TEAM_NEUTRAL);
  EXPECT_EQ(ugc_entity_team(UGC_ITEM_GREEN_SPAWN_ZONE_SMALL), TEAM2);
  EXPECT_EQ(ugc_entity_team(UGC_ITEM_BLUE_BASE_ZONE_MEDIUM), TEAM1);
  EXPECT_FALSE(ugc_entity_team(UGC_ITEM_AMMO_DROP_POINT).has_value());
  int zones = 0;
  // Walks every id below UGC_ITEM_COUNT, so an item that gains or loses a zone size changes the
  // total even if no other check names it.
  for (int item = 0; item < UGC_ITEM_COUNT; ++item) zones += ugc_zone_size(item).has_value() ? 1 : 0;
  EXPECT_EQ(zones, 15);
}

TEST(MapCreator, ObjectiveChecklists) {
  EXPECT_EQ(names(ugc_objective_checklist("tdm")),
            (std::vector<std::string>{"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
                                      "UGC_OBJECTIVE_AMMOCRATE_SPAWNS", "UGC_OBJECTIVE_HEALTHCRATE_SPAWNS",
                                      "UGC_OBJECTIVE_BLOCKCRATE_SPAWNS"}));
  // This is the tdm list with two entries, the team 2 zone and the bomb spawns, placed after the
  // spawn points: 5 + 2 = 7 names. Order counts in the comparison.
  EXPECT_EQ(names(ugc_objective_checklist("oc")),
            (std::vector<std::string>{"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
                                      "UGC_OBJECTIVE_TEAM2_ZONE", "UGC_OBJECTIVE_BOMB_SPAWNS",
                                      "UGC_OBJECTIVE_AMMOCRATE_SPAWNS", "UGC_OBJECTIVE_HEALTHCRATE_SPAWNS",
                                      "UGC_OBJECTIVE_BLOCKCRATE_SPAWNS"}));
  EXPECT_EQ(ugc_objective_checklist("nor").size(), 3u);
  // The lookup returns a pointer that is dereferenced at once, so the name must exist in the
  // table.
  const UgcObjectiveType& dia = *find_ugc_objective_type("UGC_OBJECTIVE_DIA_NEUTRAL_ZONES");
  EXPECT_EQ(dia.max, 5);
  EXPECT_EQ(dia.entity_ids, (std::vector<int>{16, 17, 18}));
  // A known objective may have no entity ids; that is an empty list on a found row, not a failed
  // lookup.
  EXPECT_TRUE(find_ugc_objective_type("UGC_OBJECTIVE_BLOCKCOUNT")->entity_ids.empty());
}

TEST(ModeTuning, Values) {
  const ConstantRegistry& c = constants();
  // Territory icons A to J must span ten consecutive values, so that an offset of 0 to 9 from A
  // stays inside the range.
  EXPECT_EQ(ZONE_ICON_TERRITORY_A + 9, ZONE_ICON_TERRITORY_J);
  // Keys for the neighbouring letters g and f are 16 and 12, four apart, so a key is not simply
  // the letter's position.
  EXPECT_EQ(c.at("MODE_ZONE_ICONS").find(16)->repr(), "('tc_minimap_g', 'tc_billboard_g')");
  EXPECT_EQ(c.at("MODE_ZONE_ICONS").find(12)->repr(), "('tc_minimap_f', 'tc_billboard_f')");
  EXPECT_EQ(c.get_float("VIP_SELECTION_DELAY"), 10.0);
  EXPECT_EQ(c.get_int("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION"), 15);
  EXPECT_EQ(c.get_int("OC_EXTRA_INDIVIDUAL_SCORE_FOR_KILL_CARRIER"), 0);
  EXPECT_EQ(c.get_int("GAME_MODE_CALLBACK_MAP_VOTE_CLOSE"), 19);
  EXPECT_EQ(c.at("CTF_GAME_LENGTH"), ConstantValue(1800.0));
  // Comparing the printed form pins the element types too: 15 prints as an integer and 9.0 as a
  // float.
  EXPECT_EQ(c.at("TC_CAPTURE_RATE").items().back().repr(), "(15, 9.0)");
  // The mode data's default lengths agree with the tuning table.
  for (const auto& [code, seconds] : c.at("DEFAULT_MODE_GAME_LENGTH").entries()) {
    // Only modes listed in the tuning table are visited; a mode absent from it is not compared.
    EXPECT_EQ(mode_data::get(code.as_text()).default_time_limit, seconds.as_float()) << code.as_text();
  }
}

TEST(Scoring, TotalsAndStatisticRanges) {
  const ConstantRegistry& c = constants();
  const ConstantValue& totals = c.at("SCORE_REASONS_FOR_TOTALS");
  // Dereferences the found entry, so call it only for aggregates the table holds. Absent ones give
  // a null pointer and are checked through find directly below.
  const auto members = [&totals](int aggregate) { return totals.find(aggregate)->int_items(); };
  const auto lists = [&members](int aggregate, int reason) {
    // Keeps one copy of the ids, because begin and end must come from the same vector and each
    // call to members returns a new one.
    const std::vector<int> ids = members(aggregate);
    return std::find(ids.begin(), ids.end(), reason) != ids.end();
  };
  // Aggregates nest without being flattened: the reload reason is listed under the assist, and the
  // assist under the TDM total, yet the total does not list the reload reason itself. Code that
  // needs the innermost reasons has to follow the links.
  EXPECT_TRUE(lists(COM_TDM_ASSIST, KILL_SCORE_RELOAD_REASON));
  EXPECT_FALSE(lists(TDM_TOTAL_SCORE, KILL_SCORE_RELOAD_REASON));
  EXPECT_TRUE(lists(TDM_TOTAL_SCORE, COM_TDM_ASSIST));
  EXPECT_EQ(totals.find(COMPLETE_TOTAL_SCORE), nullptr);
  EXPECT_EQ(totals.find(COM_VIP_ESCORT), nullptr);
  // The exact size catches an added or dropped aggregate that the lookups above do not name.
  EXPECT_EQ(totals.entries().size(), 26u);

  // Only the ends of the range are pinned: 1000 to 1065. The accumulated points list ends at 3065,
  // the same offset of 65 from a round thousand.
  const std::vector<int> shots = c.get_int_list("WEAPON_SHOOT_STATS");
  EXPECT_EQ(shots.front(), 1000);
  EXPECT_EQ(shots.back(), 1065);
  EXPECT_EQ(c.get_int_list("WEAPON_ACCUMULATED_POINTS_STATS").back(), 3065);
  EXPECT_EQ(c.at("GAME_STAT_TYPES").find(LONGEST_RANGED_KILL)->as_text(), "BIGGEST_RangedKill");
  EXPECT_EQ(c.at("GAME_STAT_TYPES").entries().size(), 30u);
  EXPECT_EQ(c.get_int("MAX_SERVER_NAME_SIZE"), 31);
  const std::vector<int> one_hit = c.get_int_list("ONE_HIT_KILL_WEAPONS");
  EXPECT_NE(std::find(one_hit.begin(), one_hit.end(), GRAVE_KILL), one_hit.end());
  EXPECT_NE(std::find(one_hit.begin(), one_hit.end(), SHRAPNEL_KILL), one_hit.end());
  // A value that must stay out of the list, so the two searches above cannot pass merely because
  // the list holds everything.
  EXPECT_EQ(std::find(one_hit.begin(), one_hit.end(), HEALTHCRATE_HP), one_hit.end());
}

TEST(World, GeometryAgreesWithTheConstants) {
  const ConstantRegistry& c = constants();
  EXPECT_EQ(c.get_int("MAP_X"), MAP_X);
  EXPECT_EQ(c.get_int("MAP_Y"), MAP_Y);
  EXPECT_EQ(c.get_int("MAP_Z"), MAP_Z);
  EXPECT_EQ(c.get_int("Z_ABOVE_WATERPLANE"), Z_ABOVE_WATERPLANE);
  // The top face points towards negative z, so height grows as z falls; code that steps upwards
  // must subtract from z.
  EXPECT_EQ(FACE_NORMALS[FACE_TOP], (std::array<int, 3>{0, 0, -1}));
  EXPECT_EQ(c.get_int_list("ENTITY_LIST").size(), 40u);
  // The map prefab key must be present with an empty list; a missing key would give a null pointer
  // here.
  EXPECT_EQ(c.at("PREFAB_LISTS").find(MAP_PREFABS)->items().size(), 0u);
}

}  // namespace
}  // namespace tf
