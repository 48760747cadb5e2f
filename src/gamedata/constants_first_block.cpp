// The first block of the shared constants: everything defined before the
// developer override step, in load order. Values derived here (for example
// UPDATE_FREQUENCY) are computed from the values at this point.

#include <ostream>

#include "gamedata/constants_blocks.h"
#include "gamedata/enums.h"

namespace tf {
namespace {

using V = ConstantValue;

V tup(std::initializer_list<V> items) { return V::tuple(items); }
V lst(std::initializer_list<V> items) { return V::list(items); }
V tbl(std::initializer_list<V::Entry> entries) { return V::table(entries); }

// Registers whatever enum_members<E>() lists, under each member's own name, so a member added to
// that list reaches the catalogue without a change here. A name that is already defined takes the
// new value and keeps its place.
template <class E>
void define_members(ConstantRegistry& r) {
  for (const EnumMember& member : enum_members<E>()) r.define(member.name, member.value);
}

// Turns one identifier into both the look-up name and the value, so the two cannot drift apart.
// The macro is undefined again before define_first_block(), which is why that function spells its
// names out.
#define FLAT(name) r.define(#name, name)

// The two reciprocals read their source back through get_float(), which throws if the source has
// not been defined, so the order of these lines counts. 1.0 / 60.0 gives about 0.0167 for both.
// They are computed once: a later override of UPDATE_FPS changes UPDATE_FPS and leaves
// UPDATE_FREQUENCY as it is.
void define_protocol(ConstantRegistry& r) {
  // Holds until define_first_block() assigns NETWORK_FPS again, as 30.0, after the audio and mode
  // groups. Code that runs between the two would read 10.0; the override step comes after both.
  r.define("NETWORK_FPS", 10.0);
  r.define("UPDATE_FPS", 60.0);
  r.define("UPDATE_FREQUENCY", 1.0 / r.get_float("UPDATE_FPS"));
  r.define("UPDATE_FRAMERATE", 60.0);
  r.define("UPDATE_INTERVAL", 1.0 / r.get_float("UPDATE_FRAMERATE"));
  r.define("PROTOCOL_VERSION", 168);
}

void define_audio(ConstantRegistry& r) {
  // Sound ids are positions in this array, counted from 0: SNOWCAN_IMPACT_SOUND_ID is 0,
  // SNOWCAN_BUILD_SOUND_ID 1, EVENT_POSITIVE_SOUND_ID 2. Inserting or removing a row in the middle
  // renumbers everything after it, which breaks agreement with a client that keeps the old
  // numbers, so a new sound belongs at the end.
  static constexpr std::pair<std::string_view, std::string_view> SOUND_IDS[] = {
      {"SNOWCAN_IMPACT_SOUND_ID", "snowcan_impact"},
      {"SNOWCAN_BUILD_SOUND_ID", "snowcan_build"},
      {"EVENT_POSITIVE_SOUND_ID", "event_positive"},
      {"EVENT_NEGATIVE_SOUND_ID", "event_negative"},
      {"DIAMOND_APPEAR_SOUND_ID", "diamond_appear"},
      {"DIAMOND_DISAPPEAR_SOUND_ID", "diamond_disappear"},
      {"DIAMOND_DROPINBASE_SOUND_ID", "diamond_dropinbase"},
      {"VIP_YOURSISDEAD_SOUND_ID", "VIP_yoursisdead"},
      {"VIP_KILLEDTHEIRS_SOUND_ID", "VIP_killedtheirs"},
      {"AIRSTRIKE_SIREN_ONESHOT_SOUND_ID", "airstrike_siren_oneshot"},
      {"AIRSTRIKE_FLYBY_SOUND_ID", "airstrike_flyby"},
      {"AIRSTRIKE_FLYBY_SPACE_SOUND_ID", "airstrike_flyby_space"},
      {"CLASSIC_PICKUP_SOUND_ID", "classic_pickup"},
      {"CRATE_SOUND_ID", "crate"},
      {"HEALTHCRATE_SOUND_ID", "healthcrate"},
      {"CRATE_BLOCKS_SOUND_ID", "crate_blocks"},
      {"BOMB_PICKUP_SOUND_ID", "bomb_pickup"},
      {"BOMB_EXPLODE_WATER_SOUND_ID", "bomb_explode_water"},
      {"BOMB_EXPLODE_SOUND_ID", "bomb_explode"},
      {"DIAMOND_PICKUP_SOUND_ID", "diamond_pickup"},
      {"FLAG_RETURNED_SOUND_ID", "flag_returned"},
      {"BUILD_DYNAMITE_SOUND_ID", "dynamite_place"},
      {"BOMB_DROP_SOUND_ID", "bomb_drop"},
      {"DIAMOND_DROP_SOUND_ID", "diamond_drop"},
      {"CRATEDROP_FLYBY_POS_WW_SOUND_ID", "cratedrop_flyby_pos_ww"},
      {"CRATEDROP_FLYBY_POS_SOUND_ID", "cratedrop_flyby_pos"},
      {"CRATEDROP_FLYBY_SPACE_POS_SOUND_ID", "cratedrop_flyby_space_pos"},
      {"TUTORIAL_COMPLETE_SOUND_ID", "tutorial_complete"},
      {"ZOMBIE_BECOME_SOUND_ID", "zombie_become"},
      {"ZOMBIE_TIMER_COUNTDOWN_SOUND_ID", "zombie_timer_countdown"},
      {"TURRET_PLACE_SOUND_ID", "turret_place"},
      {"BUILD_LANDMINE_SOUND_ID", "landmine_place"},
      {"PREFABBUILD_SOUND_ID", "prefabbuild"},
      {"DIG_HIT_BLOCK_SOUND_ID", "hitground"},
      {"CROWBAR_HIT_BLOCK_SOUND_ID", "hitground_crowbar_damage"},
      {"KNIFE_HIT_BLOCK_SOUND_ID", "hitground_knife_damage"},
      {"PICKAXE_HIT_BLOCK_SOUND_ID", "hitground_pickaxe"},
      {"SUPER_SPADE_HIT_BLOCK_SOUND_ID", "hitground_super"},
      {"ZOMBIE_HAND_HIT_BLOCK_SOUND_ID", "hitground_zombie"},
      {"DIG_HIT_WATER_SOUND_ID", "hitwater"},
      {"SUPER_SPADE_HIT_WATER_SOUND_ID", "hitwater_super"},
      {"CROWBAR_HIT_WATER_SOUND_ID", "hitwater_crowbar"},
      {"KNIFE_HIT_WATER_SOUND_ID", "hitwater_knife"},
      {"PICKAXE_HIT_WATER_SOUND_ID", "hitwater_pickaxe"},
      {"ZOMBIE_HAND_HIT_WATER_SOUND_ID", "hitwater_zomb"},
      {"BUILD_UGC_SOUND_ID", "ugc_place"},
      {"BUILD_SOUND_ID", "build"},
      {"PAINT_PRIMARY_SOUND_ID", "ugc_colour_singleblock_001-003"},
  };
  std::vector<V::Entry> sound_map;
  int id = 0;
  // Names and the id-to-asset table are filled in one pass, so they cannot disagree. The asset
  // text does not follow from the constant's name; BUILD_DYNAMITE_SOUND_ID, for one, goes with
  // dynamite_place.
  for (const auto& [name, asset] : SOUND_IDS) {
    r.define(name, id);
    // Volume and pitch are the client's business; the server only names ids.
    sound_map.emplace_back(id, lst({asset, -1, 100, 0.0, 0.0}));
    ++id;
  }
  r.define("SOUND_MAP", V::table(std::move(sound_map)));

  // These three numbers are repeated as literal keys in INGAME_MUSIC below; renumbering one means
  // changing the other by hand.
  r.define("INGAME_MUSIC_LAST_MAN", 0);
  r.define("INGAME_MUSIC_ENDING", 1);
  r.define("INGAME_MUSIC_TUTORIAL", 2);
  r.define("INGAME_MUSIC", tbl({{0, lst({"last_man_standing_001-004", -1})},
                                {1, lst({"game_ending_001-004", -1})},
                                {2, lst({"tutorial_music_001-001", -1})}}));
  r.define("DEFAULT_MUSIC_FADE_TIME", 6.5);
  r.define("SECONDARY_MUSIC_BED_FADE_TIME", 1.5);

  static constexpr std::string_view SOUND_SLOTS[] = {
      "JUMP_SOUND", "WATER_JUMP_SOUND", "JETPACK_LAND_SOUND", "LAND_SOUND", "WATER_LAND_SOUND", "FALL_HURT_SOUND",
      "FOOTSTEP_SOUND", "WADE_SOUND", "DEATH_SOUND", "PERIODIC_SOUND", "SPAWN_VO", "JUMP_VO", "WATER_JUMP_VO",
      "LAND_VO", "WATER_LAND_VO", "FALL_HURT_VO"};
  // Slots take their value from their position: JUMP_SOUND is 0, PERIODIC_SOUND 9, and the _VO
  // names take 10 to 15.
  int slot = 0;
  for (std::string_view name : SOUND_SLOTS) r.define(name, slot++);
  r.define("SPAWN_VO_CHANCE", 25);
  r.define("JUMP_VO_CHANCE", -33);
  r.define("WATER_JUMP_VO_CHANCE", -66);
  r.define("LAND_VO_CHANCE", -33);
  r.define("WATER_LAND_VO_CHANCE", -66);
  r.define("FULLHURT_VO_CHANCE", 100);

  r.define("HEARING_DISTANCE", 50);
  r.define("FALLING_BLOCK_SOUND_LARGE", 80);
  r.define("FALLING_BLOCK_SOUND_MED", 15);
  r.define("REVERB_FADE_AMOUNT", 0.03);
  r.define("REVERB_MIN_WALLS", 6);
  r.define("REVERB_MAX_GAIN", 0.1);
  r.define("REVERB_MAX_DECAY_TIME", 2.2);
  r.define("REVERB_DECAY_TIME_SCALE", 0.1);
  r.define("REVERB_MAX_WALL_DISTANCE", 40);
  r.define("REVERB_GAINHF", 0.89);
  r.define("REVERB_AMBIENCE_DUCKING_RANGE", 0.8);
  r.define("AMBIENCE_FADE_AMOUNT", 0.03);
  r.define("JUMP_SOUND_REPEAT_DELAY", 0.1);
  r.define("PAINT_SECONDARY_FADE_IN_DURATION", 0.3);
  r.define("PAINT_SECONDARY_FADE_OUT_DURATION", 0.5);
  r.define("FADE_IN", 0);
  r.define("FADE_OUT", 1);
  r.define("BLANK_SOUND", "");
}

// Registers the mode ids, then the tables that translate between id, short code, title and
// description, then the numeric settings of the single modes. Tables keyed by short code answer
// find("ctf"); those keyed by id answer find(MODE_CTF). The wrong key kind gives nullptr and no
// error.
void define_mode_catalogue(ConstantRegistry& r) {
  FLAT(MODE_NORMAL);
  FLAT(MODE_DEMOLITION);
  FLAT(MODE_ZOMBIE);
  FLAT(MODE_MULTIHILL);
  FLAT(MODE_OCCUPATION);
  FLAT(MODE_DIAMONDMINE);
  FLAT(MODE_TDM);
  FLAT(MODE_VIP);
  FLAT(MODE_CTF);
  FLAT(MODE_TERRITORY);
  FLAT(MODE_TUTORIAL);
  FLAT(MODE_CCTF);
  FLAT(MODE_UGC);

  // The classic variant plays in the CTF scene; the client has no scene for
  // MODE_CCTF and tells the variant by the classic flag instead.
  r.define("MODE_MODE_IDS", tbl({{"nor", MODE_NORMAL},
                                 {"zom", MODE_ZOMBIE},
                                 {"tdm", MODE_TDM},
                                 {"dia", MODE_DIAMONDMINE},
                                 {"oc", MODE_OCCUPATION},
                                 {"dem", MODE_DEMOLITION},
                                 {"mh", MODE_MULTIHILL},
                                 {"vip", MODE_VIP},
                                 {"ctf", MODE_CTF},
                                 {"tc", MODE_TERRITORY},
                                 {"cctf", MODE_CTF},
                                 {"tut", MODE_TUTORIAL},
                                 {"ugc", MODE_UGC}}));
  // The reverse of MODE_MODE_IDS, except that the round trip is not exact: "cctf" leads to
  // MODE_CTF, and MODE_CTF leads back to "ctf". There is no row for MODE_CCTF, so find(MODE_CCTF)
  // returns nullptr.
  r.define("MODE_IDS_MODE", tbl({{MODE_NORMAL, "nor"},
                                 {MODE_DEMOLITION, "dem"},
                                 {MODE_ZOMBIE, "zom"},
                                 {MODE_MULTIHILL, "mh"},
                                 {MODE_OCCUPATION, "oc"},
                                 {MODE_DIAMONDMINE, "dia"},
                                 {MODE_TDM, "tdm"},
                                 {MODE_VIP, "vip"},
                                 {MODE_CTF, "ctf"},
                                 {MODE_TERRITORY, "tc"},
                                 {MODE_TUTORIAL, "tut"},
                                 {MODE_UGC, "ugc"}}));
  // Keyed by short code, so the classic variant can have a title of its own here. "nor" has no
  // row, and a look-up for it returns nullptr.
  r.define("MODE_MAP_TITLES", tbl({{"zom", "ZOMBIE_MODE_TITLE"},
                                   {"tdm", "TDM_TITLE"},
                                   {"dia", "DIAMOND_MINE_TITLE"},
                                   {"oc", "OCCUPATION_MODE_TITLE"},
                                   {"dem", "DEMOLITION_TITLE"},
                                   {"mh", "MULTIHILL_TITLE"},
                                   {"vip", "VIP_MODE_TITLE"},
                                   {"ctf", "CTF_TITLE"},
                                   {"tc", "TC_TITLE"},
                                   {"cctf", "CLASSIC_CTF_TITLE"},
                                   {"tut", "TUTORIAL_MODE_TITLE"},
                                   {"ugc", "MAP_CREATOR"}}));
  r.define("MODE_DESCRIPTIONS", tbl({{"dem", "DEMOLITION_DESCRIPTION"},
                                     {"zom", "ZOMBIE_MODE_DESCRIPTION"},
                                     {"mh", "MULTIHILL_DESCRIPTION"},
                                     {"oc", "OCCUPATION_MODE_DESCRIPTION"},
                                     {"dia", "DIAMOND_MINE_DESCRIPTION"},
                                     {"tdm", "TDM_DESCRIPTION"},
                                     {"vip", "VIP_MODE_DESCRIPTION"},
                                     {"ctf", "CTF_DESCRIPTION"},
                                     {"tc", "TC_DESCRIPTION"},
                                     {"tut", "TUTORIAL_DESCRIPTION"},
                                     {"cctf", "CTF_DESCRIPTION"},
                                     {"ugc", "UGC_DESCRIPTION"}}));
  // Keyed by mode id, unlike MODE_MAP_TITLES. MODE_NORMAL has a row whose value is none, so find()
  // returns a valid pointer to a none value, and as_text() on it throws; MODE_CCTF has no row and
  // gives nullptr. A reader has to handle both.
  r.define("MODE_TITLE", tbl({{MODE_NORMAL, V()},
                              {MODE_DEMOLITION, "DEMOLITION_TITLE"},
                              {MODE_ZOMBIE, "ZOMBIE_MODE_TITLE"},
                              {MODE_MULTIHILL, "MULTIHILL_TITLE"},
                              {MODE_OCCUPATION, "OCCUPATION_MODE_TITLE"},
                              {MODE_DIAMONDMINE, "DIAMOND_MINE_TITLE"},
                              {MODE_TDM, "TDM_TITLE"},
                              {MODE_VIP, "VIP_MODE_TITLE"},
                              {MODE_CTF, "CTF_TITLE"},
                              {MODE_TERRITORY, "TC_TITLE"},
                              {MODE_TUTORIAL, "TUTORIAL_MODE_TITLE"},
                              {MODE_UGC, "MAP_CREATOR"}}));

  // The icon's position is its id, and MODE_ZONE_ICONS below repeats those ids as plain numbers.
  // The territory letters run A to J over 7 to 16, and ZONE_ICON_SPAWN closes the list at 17.
  static constexpr std::string_view ZONE_ICONS[] = {
      "ZONE_ICON_NONE",        "ZONE_ICON_DEMOLITION",  "ZONE_ICON_MULTIHILL",   "ZONE_ICON_OCCUPATION",
      "ZONE_ICON_DIAMONDMINE", "ZONE_ICON_VIP",         "ZONE_ICON_CTF",         "ZONE_ICON_TERRITORY_A",
      "ZONE_ICON_TERRITORY_B", "ZONE_ICON_TERRITORY_C", "ZONE_ICON_TERRITORY_D", "ZONE_ICON_TERRITORY_E",
      "ZONE_ICON_TERRITORY_F", "ZONE_ICON_TERRITORY_G", "ZONE_ICON_TERRITORY_H", "ZONE_ICON_TERRITORY_I",
      "ZONE_ICON_TERRITORY_J", "ZONE_ICON_SPAWN"};
  int icon = 0;
  for (std::string_view name : ZONE_ICONS) r.define(name, icon++);
  // Each row but the first is a pair of image names. Ids 13 to 16, the letters G to J, all use the
  // g images, and id 0 holds none instead of a pair, so items() throws on it.
  r.define("MODE_ZONE_ICONS", tbl({{0, V()},
                                   {1, tup({"minimap_base", "base_icon"})},
                                   {2, tup({"minimap_multihill", "MultiHill"})},
                                   {3, tup({"minimap_occupation_target", "OccupationTarget"})},
                                   {4, tup({"minimap_diamond_dropoff", "diamond_dropoff"})},
                                   {5, tup({"vip_icon_256x256", "vip_icon_256x256"})},
                                   {6, tup({"minimap_base", "base_icon"})},
                                   {7, tup({"tc_minimap_a", "tc_billboard_a"})},
                                   {8, tup({"tc_minimap_b", "tc_billboard_b"})},
                                   {9, tup({"tc_minimap_c", "tc_billboard_c"})},
                                   {10, tup({"tc_minimap_d", "tc_billboard_d"})},
                                   {11, tup({"tc_minimap_e", "tc_billboard_e"})},
                                   {12, tup({"tc_minimap_f", "tc_billboard_f"})},
                                   {13, tup({"tc_minimap_g", "tc_billboard_g"})},
                                   {14, tup({"tc_minimap_g", "tc_billboard_g"})},
                                   {15, tup({"tc_minimap_g", "tc_billboard_g"})},
                                   {16, tup({"tc_minimap_g", "tc_billboard_g"})},
                                   {17, tup({"minimap_spawn", "spawn_icon"})}}));

  static constexpr std::string_view CALLBACKS[] = {
      "EMPTY_SERVER_TIMEOUT", "BUILDING_MODE",         "WATCH_EXPLOSION", "TIMER",          "TIMER_MUSIC",
      "GAME_ENDED_SCORES",    "TIMEOUT",               "TIMEOUT_MUSIC",   "ADVANCE_DELAY",  "SPAWNING_BOMB",
      "VIP_SUDDEN_DEATH_DELAY", "ZOMBIE_PICK",         "ZOMBIE_PICK_SOUND", "ZOMBIE_WIN_END", "SURVIVOR_WIN",
      "SURVIVOR_WIN_MUSIC",   "SURVIVOR_WIN_END",      "WIN_START",       "BASE_PICK",      "MAP_VOTE_CLOSE"};
  int callback = 0;
  // The prefix is joined on here, so a text search for GAME_MODE_CALLBACK_TIMER, which gets 3,
  // does not lead to this array. The joined string is a temporary; define() copies the name, so it
  // need not outlive the call.
  for (std::string_view name : CALLBACKS) r.define("GAME_MODE_CALLBACK_" + std::string(name), callback++);

  r.define("PROGRESSBAR_ICON_BASE", 0);
  r.define("PROGRESSBAR_ICON_DIAMOND", 1);
  r.define("LOADING_MENU_TAB_INTERVAL", 3.0);
  r.define("LOADING_MENU_TAB_LOOP", true);
  r.define("SCREENSHOT_CAMERA_SWITCH_INTERVAL", 5.0);
  r.define("SCREENSHOT_CAMERA_GAME_LENGTH", 60);
  r.define("SCREENSHOT_CAMERA_PAN_DISTANCE", -5.0);
  r.define("SCREENSHOT_CAMERA_PAN_TIME", 5.0);

  r.define("TIME_AFTER_MAP_VOTE_START_BEFORE_END", 10.0);
  r.define("TIMEOUT_MUSIC_LENGTH", 61.0);
  r.define("TIME_AFTER_WIN_BEFORE_SCORES", 5.0);
  r.define("DEFAULT_GAME_LENGTH", 900);
  r.define("CLASSIC_GAME_LENGTH", 2700);
  // Lengths mix integers and floats, so read them with as_float(), which accepts both; as_int()
  // throws on the 600.0 of "zom". The figures are literals and are not linked to ZOM_ROUND_TIME,
  // MH_GAME_LENGTH and the like below, which have to be changed alongside. "nor" and "ugc" have no
  // row.
  r.define("DEFAULT_MODE_GAME_LENGTH", tbl({{"zom", 600.0},
                                            {"tdm", 900},
                                            {"dia", 900},
                                            {"oc", 900},
                                            {"dem", 900},
                                            {"mh", 1500},
                                            {"vip", 900},
                                            {"ctf", 1800.0},
                                            {"tc", 1500},
                                            {"cctf", 5400.0},
                                            {"tut", 900}}));

  // Generic kill scoring of every mode.
  r.define("GENERIC_SCORE_KILL", 100);
  r.define("GENERIC_SCORE_HEADSHOT", 150);
  r.define("GENERIC_SCORE_MELEE", 150);
  r.define("GENERIC_SCORE_ASSIST", 50);
  r.define("GENERIC_SCORE_REVENGE", 50);
  r.define("GENERIC_SCORE_PAYBACK", 50);
  r.define("GENERIC_SCORE_RELOAD", 50);
  r.define("GENERIC_SCORE_DEFEND", 50);
  // Penalties carry their sign: -100 is the exact opposite of one GENERIC_SCORE_KILL. A reader
  // that subtracted it would award points instead.
  r.define("GENERIC_SCORE_SUICIDE", -100);
  r.define("GENERIC_SCORE_TEAMKILL", -100);
  r.define("GENERIC_ASSIST_PERCENTAGE", 50.0);
  r.define("NORMAL_SCORE_TEABAG", 2);
  r.define("CLASSIC_SCORE_TEABAG", 2);

  r.define("TDM_TEAM_SCORE_FOR_KILL", 1);
  r.define("TDM_SCORE_DISTRACT", 50);
  r.define("TDM_GAME_LENGTH", 900);

  r.define("ZOM_ROUND_TIME", 600.0);
  r.define("ZOM_NOOF_ROUNDS_BEFORE_NEXT_MAP", 3);
  r.define("ZOM_EXTRA_INDIVIDUAL_SCORE_FOR_SURVIVAL", 200);
  r.define("ZOM_TIME_BEFORE_FIRST_INFECTION", 60);
  r.define("ZOM_TIME_AFTER_ZOMBIE_WIN_BEFORE_SCORES", 5.0);
  r.define("ZOM_RESPAWN_AS_ZOMBIE_TIME", 0.0);
  r.define("ZOM_SCORE_SURVIVE", 50);
  r.define("ZOM_SCORE_SURVIVE_INTERVAL", 10.0);
  r.define("ZOM_SCORE_LASTMAN", 150);
  r.define("ZOM_SCORE_LASTMAN_INTERVAL", 5.0);
  r.define("ZOM_SCORE_KILL_SURVIVOR", 100);
  r.define("ZOM_SCORE_LASTMAN_ZOMBIEKILL", 50);
  r.define("ZOM_NOOF_FIRST_INFECTION_ZOMBIES", 2);
  r.define("ZOM_TIME_AFTER_SURVIVOR_WIN_BEFORE_SCORES", 5.0);
  r.define("ZOM_GAMEMODE_TIMEOUT", 600.0);

  r.define("MH_TEAM_SCORE_PER_TICK", 1);
  r.define("MH_TEAM_SCORE_TICK_RATE", 1.0);
  r.define("MH_DEFAULT_BASE_AUTO_TIMEOUT", 240);
  r.define("MH_TIME_BETWEEN_BASE_ACTIVATIONS", 10.0);
  r.define("MH_DEFAULT_NUMBER_OF_BASE_TO_ACTIVATE_AT_ONCE", 1);
  r.define("MH_SCORE_OCCUPY", 150);
  r.define("MH_SCORE_OCCUPY_INTERVAL", 5.0);
  r.define("MH_SCORE_DEFEND", 100);
  r.define("MH_SCORE_ASSAULT", 50);
  r.define("MH_SCORE_FIRST", 250);
  r.define("MH_SCORE_CLAIM", 150);
  r.define("MH_SCORE_CONTROL", 100);
  r.define("MH_SCORE_CONTEST", 50);
  r.define("MH_GAME_LENGTH", 1500);

  r.define("TC_CAPTURE_TICK_RATE", 0.5);
  // A list of (integer, float) tuples in ascending order of the integer. The float grows more
  // slowly: 5 goes with 4.0 and 15 with 9.0 rather than 15.0. As this is a list and not a table,
  // find() does not work on it and a reader walks items().
  r.define("TC_CAPTURE_RATE", lst({tup({0, 0.0}), tup({1, 1.0}), tup({5, 4.0}), tup({10, 7.0}), tup({15, 9.0})}));
  r.define("TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN", 5.0);
  r.define("TC_DEFAULT_BASE_COUNT_TO_USE", 5);
  r.define("TC_SCORE_OCCUPY_PERHILL", 35);
  r.define("TC_SCORE_OCCUPY_INTERVAL", 5.0);
  r.define("TC_SCORE_CLAIM", 150);
  r.define("TC_SCORE_CONTROL", 100);
  r.define("TC_SCORE_KILL_KILLERINHILL", 100);
  r.define("TC_SCORE_KILL_VICTIMINHILL", 50);
  r.define("TC_SCORE_CONTEND_HILL", 25);
  // The ten letters match ZONE_ICON_TERRITORY_A to ZONE_ICON_TERRITORY_J in number and order, so
  // the name at index i belongs with icon id 7 + i: "C" at index 2 goes with 9.
  r.define("TC_BASENAMES", lst({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
  r.define("TC_GAME_LENGTH", 1500);
  r.define("TC_SCORE_CONTEND_INTERVAL", 5.0);

  r.define("OC_TEAM_SCORE_FOR_KILLING_CARRIER", 1);
  r.define("OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE", 3);
  r.define("OC_BOMB_RESPAWN_TIME_ON_EXPLOSION", 10.0);
  r.define("OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE", 50);
  r.define("OC_SCORE_CARRY_SCORE", 50);
  r.define("OC_SCORE_CARRY_INTERVAL", 5.0);
  r.define("OC_SCORE_DISTRACT", 100);
  r.define("OC_SCORE_CARRIER_DEFEND", 100);
  r.define("OC_CARRIER_THREAT_RADIUS", 10.0);
  r.define("OC_SCORE_DEFEND", 50);
  r.define("OC_THREAT_RADIUS", 20.0);
  r.define("OC_SCORE_ASSAULT", 100);
  r.define("OC_SCORE_INTERCEPT", 50);
  r.define("OC_SCORE_SURVIVE", 50);
  r.define("OC_SCORE_OCCUPY_SCORE", 50);
  r.define("OC_SCORE_FOR_DISPOSAL", 25);
  r.define("OC_SCORE_FOR_DISPOSAL_INTERCEPT", 25);
  r.define("OC_GAME_LENGTH", 900);
  // Works out to 1 - 1 = 0 with the stock numbers. It is fixed at this point, so an override of
  // OC_TEAM_SCORE_FOR_KILLING_CARRIER to 5 does not raise it to 4.
  r.define("OC_EXTRA_INDIVIDUAL_SCORE_FOR_KILL_CARRIER",
           r.get_int("OC_TEAM_SCORE_FOR_KILLING_CARRIER") - 1);
  r.define("OC_SCORE_OCCUPY_INTERVAL", 5.0);

  r.define("VIP_NOOF_ROUNDS_BEFORE_NEXT_MAP", 3);
  r.define("VIP_SCORE_VIP_KILL_CONSTANT", 0);
  r.define("VIP_SCORE_VIP_KILL_PERCENT", 10);
  r.define("VIP_SCORE_OWN_VIP_KILL", 0);
  r.define("VIP_SCORE_KILL_AS_VIP", 100);
  r.define("VIP_MINIMUM_TEAM_SIZE_TO_START", 1);
  r.define("VIP_SELECTION_DELAY", 3.0);
  r.define("VIP_SCORE_LIVEVIP_SCORE", 50);
  r.define("VIP_SCORE_LIVEVIP_INTERVAL", 10.0);
  r.define("VIP_SCORE_ESCORT_SCORE", 10);
  r.define("VIP_SCORE_ESCORT_INTERVAL", 5.0);
  r.define("VIP_ESCORT_RADIUS", 15.0);
  r.define("VIP_THREAT_RADIUS", 20.0);
  r.define("VIP_SCORE_DISTRACT", 50);
  r.define("VIP_SCORE_DEFEND", 150);
  r.define("VIP_SUDDEN_DEATH_DAMAGE", 1);
  r.define("VIP_SUDDEN_DEATH_DAMAGE_FREQUENCY", 1);
  r.define("VIP_SUDDEN_DEATH_TIME", 60);
  r.define("VIP_SUDDEN_DEATH_DELAY_AFTER_VIP_KILL", 5);
  r.define("VIP_GAME_LENGTH", 900);
  r.define("VIP_TEAM_SCORE_FOR_KILL", 10);
  r.define("VIP_ESCORT_HYSTERESIS", 10.0);
  // Replaces the 3.0 given earlier in this group; 10.0 is what the override step finds.
  r.define("VIP_SELECTION_DELAY", 10.0);

  r.define("DIA_DEFAULT_MAX_ACTIVE_DIAMONDS", 2);
  r.define("DIA_HIGHEST_DIAMOND_CHANCE", 0.01);
  r.define("DIA_LOWEST_DIAMOND_CHANCE", 0.002);
  r.define("DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND", 10);
  r.define("DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND", 100);
  r.define("DIA_DEFAULT_ACTIVE_BASES_AT_ONCE", 1);
  r.define("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION", 15);
  // Computed as 15 - 3 = 12. The source must be defined before this line, or get_int() throws; a
  // later override of the 15 leaves the 12 in place.
  r.define("DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE", r.get_int("DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION") - 3);
  r.define("DIA_TIME_BETWEEN_DIAMOND_SPAWN", 15);
  r.define("DIA_SCORE_CARRY_SCORE", 50);
  r.define("DIA_SCORE_CARRY_INTERVAL", 5.0);
  r.define("DIA_SCORE_ESCORT_SCORE", 10);
  r.define("DIA_ESCORT_RADIUS", 15.0);
  r.define("DIA_ESCORT_HYSTERESIS", 10.0);
  r.define("DIA_SCORE_DISTRACT", 100);
  r.define("DIA_SCORE_CARRIER_DEFEND", 100);
  r.define("DIA_CARRIER_THREAT_RADIUS", 10.0);
  r.define("DIA_SCORE_DEFEND", 50);
  r.define("DIA_THREAT_RADIUS", 20.0);
  r.define("DIA_SCORE_ASSAULT", 50);
  r.define("DIA_SCORE_INTERCEPT", 50);
  r.define("DIA_GAME_LENGTH", 900);
  r.define("DIA_SCORE_ESCORT_INTERVAL", 5.0);

  r.define("DEM_DEFAULT_BUILD_TIME", 30);
  r.define("DEM_REPAIR_WARNING_PERCENT", 75);
  r.define("DEM_TIME_TO_WAIT_FOR_AIRSTRIKE", 5.0);
  r.define("DEM_SCORE_DESTROY_SCORE", 25);
  r.define("DEM_SCORE_DESTROY_INTERVAL", 50);
  r.define("DEM_SCORE_REPAIR_SCORE", 50);
  r.define("DEM_SCORE_REPAIR_INTERVAL", 50);
  r.define("DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE", false);
  r.define("DEM_SCORE_DEFEND", 100);
  r.define("DEM_SCORE_ASSAULT", 50);
  r.define("DEM_GAME_LENGTH", 900);
  r.define("DEM_BUILD_SPACE_PERCENT", 0);

  r.define("CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL", 10);
  r.define("CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL", 1);
  r.define("CTF_INTEL_RETURN_TIME", 60);
  r.define("CLASSIC_CTF_BASE_CAPTURE_DISTANCE", 5);
  r.define("CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE", 3);
  r.define("CTF_SCORE_CARRY_SCORE", 50);
  r.define("CTF_SCORE_CARRY_INTERVAL", 5.0);
  r.define("CTF_SCORE_ESCORT_SCORE", 10);
  r.define("CTF_ESCORT_RADIUS", 20.0);
  r.define("CTF_ESCORT_HYSTERESIS", 1.0);
  r.define("CTF_SCORE_DISTRACT", 100);
  r.define("CTF_SCORE_CARRIER_DEFEND", 100);
  r.define("CTF_CARRIER_THREAT_RADIUS", 10.0);
  r.define("CTF_SCORE_DEFEND", 50);
  r.define("CTF_THREAT_RADIUS", 20.0);
  r.define("CTF_SCORE_ASSAULT", 50);
  r.define("CTF_SCORE_ASSAULT_ENEMY", 50);
  r.define("CTF_SCORE_INTERCEPT", 50);
  r.define("CTF_SCORE_CLAIM", 100);
  // The factor 2.0 makes these two floats although their sources are integers: 900 becomes 1800.0
  // and 2700 becomes 5400.0. get_int() on them throws, and an override of them is parsed as a
  // float.
  r.define("CTF_GAME_LENGTH", r.get_int("DEFAULT_GAME_LENGTH") * 2.0);
  r.define("CTF_CLASSIC_GAME_LENGTH", r.get_int("CLASSIC_GAME_LENGTH") * 2.0);
  r.define("CTF_TEAM_SCORE_FOR_CAPTURED_INTEL", 1);
  r.define("CTF_SCORE_ESCORT_INTERVAL", 5.0);
}

// The stock numbers of the per-class scalars, by class prefix. The four later
// classes have no scalars; their rows are written into the tables directly.
struct ClassScalars {
  std::string_view prefix;
  // Held as ConstantValue, not double, so that a row can state the kind along with the number:
  // water_friction is the integer 8 for the soldier and the float 12.0 for the rocketeer. With
  // plain doubles the integers would turn into floats, change their printed form and be overridden
  // through parse_float() instead of parse_int().
  V headshot, damage, accel, sprint, crouch, jump, water_friction, water_fall;
  int fall_min, fall_max, fall_damage;
};

// Registers the class ids, then the scalars of nine class prefixes, then the tuples that say which
// classes make up a kind of team. The scalars land before the override step, and the second block
// builds its per-class tables from them, so a number changed here reaches both.
void define_classes(ConstantRegistry& r) {
  FLAT(CLASS_SOLDIER);
  FLAT(CLASS_SCOUT);
  FLAT(CLASS_ROCKETEER);
  FLAT(CLASS_MINER);
  FLAT(CLASS_ZOMBIE);
  FLAT(CLASS_CLASSIC_SOLDIER);
  FLAT(CLASS_GANGSTER_1);
  FLAT(CLASS_GANGSTER_2);
  FLAT(CLASS_GANGSTER_3);
  FLAT(CLASS_GANGSTER_4);
  FLAT(CLASS_GANGSTER_VIP_1);
  FLAT(CLASS_GANGSTER_VIP_2);
  FLAT(CLASS_ENGINEER);
  FLAT(CLASS_UGCBUILDER);
  FLAT(CLASS_FAST_ZOMBIE);
  FLAT(CLASS_JUMP_ZOMBIE);
  FLAT(CLASS_SPECIALIST);
  FLAT(CLASS_MEDIC);
  FLAT(CLASS_NOOF);

  // Columns follow the member order of ClassScalars and nothing names them, so a swapped pair of
  // numbers still compiles. For SOLDIER, 1.4 is sprint, 0.5 crouch and 1.2 jump; the last three
  // columns are the fall distances 10 and 40 and the fall damage 100.
  const ClassScalars rows[] = {
      {"SOLDIER", 1.0, 1.0, 0.7, 1.4, 0.5, 1.2, 8, 0.5, 10, 40, 100},
      {"SCOUT", 1.5, 1.43, 0.7, 1.45, 0.5, 1.5, 8, 0.5, 10, 30, 100},
      {"ROCKETEER", 1.5, 1.43, 0.7, 1.1, 0.5, 1.0, 12.0, 0.5, 10, 10, 10},
      {"MINER", 0.5, 1.1765, 0.7, 1.4, 0.5, 1.2, 8, 0.5, 10, 40, 100},
      {"ZOMBIE", 1.0, 0.6, 0.5, 1.65, 0.5, 1.5, 4.0, 0.25, 10, 60, 100},
      {"CLASSIC_SOLDIER", 1.0, 1.0, 1.0, 1.33, 0.5, 1.0, 8, 1.0, 6, 26, 100},
      {"GANGSTER", 1.2, 1.0, 0.7, 1.5, 0.5, 1.2, 8, 0.5, 10, 40, 100},
      {"ENGINEER", 1.5, 1.1765, 0.7, 1.25, 0.5, 1.0, 8, 0.5, 10, 40, 100},
      {"UGCBUILDER", 0, 0, 1.0, 3.0, 0.5, 1.0, 1.0, 1.0, 255, 255, 0},
  };
  // Nine rows of eleven values give 99 constants. The GANGSTER row stands under one shared prefix
  // although there are six gangster class ids, so this loop makes no GANGSTER_1_SPRINT_MULTIPLIER.
  for (const ClassScalars& row : rows) {
    const std::string p(row.prefix);
    r.define(p + "_HEADSHOT_DAMAGE_MULTIPLIER", row.headshot);
    r.define(p + "_DAMAGE_MULTIPLIER", row.damage);
    r.define(p + "_ACCEL_MULTIPLIER", row.accel);
    r.define(p + "_SPRINT_MULTIPLIER", row.sprint);
    r.define(p + "_CROUCH_SNEAK_MULTIPLIER", row.crouch);
    r.define(p + "_JUMP_MULTIPLIER", row.jump);
    r.define(p + "_WATER_FRICTION", row.water_friction);
    r.define(p + "_FALL_ON_WATER_DAMAGE_MULTIPLIER", row.water_fall);
    // The two distances are equal for ROCKETEER (10 and 10) and UGCBUILDER (255 and 255). Code
    // that scales damage between minimum and maximum has to deal with that zero span before
    // dividing by it.
    r.define(p + "_FALLING_DAMAGE_MIN_DISTANCE", row.fall_min);
    r.define(p + "_FALLING_DAMAGE_MAX_DISTANCE", row.fall_max);
    r.define(p + "_FALLING_DAMAGE_MAX_DAMAGE", row.fall_damage);
  }

  // The rocketeer leaves the default team classes on the second assignment.
  r.define("DEFAULT_TEAM_CLASSES", tup({CLASS_SOLDIER, CLASS_SCOUT, CLASS_ROCKETEER, CLASS_ENGINEER, CLASS_MINER,
                                        CLASS_SPECIALIST, CLASS_MEDIC}));
  // A tuple even with one member, so that readers can treat each of the team class constants as a
  // sequence; a bare id would make items() throw.
  r.define("CLASSIC_TEAM_CLASSES", tup({CLASS_CLASSIC_SOLDIER}));
  r.define("MAFIA_TEAM_CLASSES", tup({CLASS_GANGSTER_1, CLASS_GANGSTER_2, CLASS_GANGSTER_3, CLASS_GANGSTER_4}));
  r.define("UGC_TEAM_CLASSES", tup({CLASS_UGCBUILDER}));
  r.define("ZOMBIE_TEAM_CLASSES", tup({CLASS_ZOMBIE, CLASS_FAST_ZOMBIE, CLASS_JUMP_ZOMBIE}));
  r.define("MAFIA_VIPS", tbl({{TEAM1, CLASS_GANGSTER_VIP_1}, {TEAM2, CLASS_GANGSTER_VIP_2}}));
  r.define("DEFAULT_CLASS", CLASS_CLASSIC_SOLDIER);
  // define() keeps the place of the first assignment, so the order of names() is unaffected and
  // six classes remain.
  r.define("DEFAULT_TEAM_CLASSES",
           tup({CLASS_SOLDIER, CLASS_SCOUT, CLASS_ENGINEER, CLASS_MINER, CLASS_SPECIALIST, CLASS_MEDIC}));
}

// The two heights are position above ground plus radius: 2.25 + 0.45 = 2.7 standing and 1.35 +
// 0.45 = 1.8 crouching. They read back the constants defined just before and are not recomputed,
// so an override of PLAYER_RADIUS has to be matched by overrides of both heights. The three
// line-of-sight modifiers add up to 1.0.
void define_body(ConstantRegistry& r) {
  r.define("PLAYER_RADIUS", 0.45);
  r.define("PLAYER_STANDING_POS_ABOVE_GROUND", 2.25);
  r.define("PLAYER_CROUCHING_POS_ABOVE_GROUND", 1.35);
  r.define("PLAYER_STANDING_HEIGHT", r.get_float("PLAYER_STANDING_POS_ABOVE_GROUND") + r.get_float("PLAYER_RADIUS"));
  r.define("PLAYER_CROUCHING_HEIGHT",
           r.get_float("PLAYER_CROUCHING_POS_ABOVE_GROUND") + r.get_float("PLAYER_RADIUS"));
  r.define("BODY_PART_LEG_CROUCH_Y", -0.3);
  r.define("BODY_PART_ARMS_CROUCH_Z", 0.4);
  r.define("PLAYER_CENTER_VERTICAL_OFFSET", 0.75);
  r.define("CROUCHING_PLAYER_CENTER_VERTICAL_OFFSET", 1.25);
  // Head, torso and legs.
  r.define("LINE_OF_SIGHT_EXPLOSION_MODIFIERS", tup({0.5, 0.3, 0.2}));
  define_members<HIT>(r);
}

void define_tools(ConstantRegistry& r) {
  define_members<WEAPON>(r);
  FLAT(NUMBER_OF_WEAPONS);
  // The equipment lists in define_class_items() place jetpack and parachute ids next to tool ids,
  // so a reader of such a list meets both families in one sequence.
  FLAT(NO_JETPACK);
  FLAT(JETPACK_NORMAL);
  FLAT(JETPACK2);
  FLAT(JETPACK_ENGINEER);
  FLAT(JETPACK_UGCBUILDER);
  FLAT(PARACHUTE_NORMAL);
  FLAT(NUM_JETPACK);

  // A tool belongs to a group by being listed, so a newly added melee weapon has to be entered by
  // hand. RIOTSHIELD_TOOL counts as melee here although the medic carries it in the secondary slot
  // of CLASS_ITEMS.
  r.define("ALL_MELEE_WEAPONS", tup({PICKAXE_TOOL, KNIFE_TOOL, SPADE_TOOL, SUPERSPADE_TOOL, CLASSIC_SPADE_TOOL,
                                     ZOMBIEHAND_TOOL, CROWBAR_TOOL, UGC_PICKAXE_TOOL, UGC_SUPERSPADE_TOOL,
                                     RIOTSTICK_TOOL, MACHETE_TOOL, RIOTSHIELD_TOOL}));
  r.define("THROWABLE_EXPLOSIVE_TOOLS", tup({ANTIPERSONNEL_GRENADE_TOOL, GRENADE_TOOL, MOLOTOV_TOOL,
                                             CHEMICALBOMB_TOOL, LANDMINE_TOOL, DYNAMITE_TOOL, RPG_TOOL, RPG2_TOOL}));
  // Lists here, tuples above: operator== treats the two as different even with equal items, and
  // they print with different brackets.
  r.define("PREFAB_TOOLS", lst({PREFAB_TOOL, ZOMBIE_PREFAB_TOOL, FLAREBLOCK_TOOL, UGC_TOOL, UGC_PREFAB_TOOL}));
  r.define("CLASS_PICKUP_TOOLS", lst({BOMB_TOOL, DIAMOND_TOOL, INTEL_TOOL}));

  // The position of a name is its damage type number, from PICKAXE_DAMAGE at 0 to UNKNOWN_DAMAGE
  // at the end. Reordering the rows changes the numbers, and the length check below does not
  // notice it.
  static constexpr std::string_view DAMAGE_TYPES[] = {
      "PICKAXE_DAMAGE", "KNIFE_DAMAGE", "SPADE_DAMAGE", "SUPERSPADE_DAMAGE", "CLASSIC_SPADE_DAMAGE",
      "CLASSIC_SPADE_SECONDARY_DAMAGE", "WEAPON_DAMAGE", "GRENADE_DAMAGE", "ROCKET_DAMAGE", "ROCKET2_DAMAGE",
      "DRILL_DAMAGE", "DRILL_DESTROYED_DAMAGE", "ROCKET_TURRET_DAMAGE", "CORPSE_DAMAGE", "GRAVE_DAMAGE",
      "LANDMINE_DAMAGE", "DYNAMITE_DAMAGE", "ZOMBIE_DAMAGE", "AIRSTRIKE_DAMAGE", "BOMB_DAMAGE", "SNOWBALL_DAMAGE",
      "ROCKET_TURRET_ROCKET_DAMAGE", "CLASSIC_GRENADE_DAMAGE", "ANTIPERSONNEL_GRENADE_DAMAGE", "MOLOTOV_DAMAGE",
      "BLOCKFIRE_DAMAGE", "CROWBAR_DAMAGE", "MG_DAMAGE", "UGC_PICKAXE_DAMAGE", "UGC_SUPERSPADE_DAMAGE",
      "UGC_ROCKET2_DAMAGE", "UGC_SUPERSPADE_SECONDARY_DAMAGE", "UGC_SNOWBALL_DAMAGE", "UGC_DRILL_DAMAGE",
      "RIOTSTICK_DAMAGE", "MACHETE_DAMAGE", "RIOTSHIELD_DAMAGE", "GRENADE_LAUNCHER_DAMAGE", "SOME_DAMAGE",
      "STICKY_GRENADE_DAMAGE", "MINE_LAUNCHER_DAMAGE", "C4_DAMAGE", "BLOCK_SUCKER_DAMAGE", "UNKNOWN_DAMAGE"};
  // Stops the build when a name is added or removed without changing BLOCK_DAMAGE_TYPE_COUNT, so
  // the last number handed out is exactly that count minus one.
  static_assert(std::size(DAMAGE_TYPES) == BLOCK_DAMAGE_TYPE_COUNT);
  int damage_type = 0;
  for (std::string_view name : DAMAGE_TYPES) r.define(name, damage_type++);
  define_members<KILL>(r);
}

// Registers the construct list ids and construct names, then ties them together in PREFAB_LISTS.
// The ids come up again in define_class_items(), where a class's construct slot names lists by id
// instead of naming constructs.
void define_constructs(ConstantRegistry& r) {
  FLAT(CLASS_PREFABS_SOLDIER);
  FLAT(CLASS_PREFABS_SCOUT);
  FLAT(CLASS_PREFABS_ROCKETEER);
  FLAT(CLASS_PREFABS_MINER);
  FLAT(CLASS_PREFABS_ZOMBIE);
  FLAT(CLASS_PREFABS_CLASSIC_SOLDIER);
  FLAT(CLASS_PREFABS_GANGSTER);
  FLAT(DEFAULT_PREFABS);
  FLAT(MAP_PREFABS);
  FLAT(CLASS_PREFABS_ENGINEER);
  FLAT(CLASS_PREFABS_UGCBUILDER);
  FLAT(CLASS_PREFABS_FAST_ZOMBIE);
  FLAT(CLASS_PREFABS_JUMP_ZOMBIE);
  FLAT(CLASS_PREFABS_SPECIALIST);
  FLAT(CLASS_PREFABS_MEDIC);

  using namespace PREFAB;
  // UTLRABARRIER is the spelling that look-ups have to use; at() with another one throws.
  r.define("PREFAB_UTLRABARRIER", PREFAB_UTLRABARRIER);
  r.define("PREFAB_SUPERBARRIER", PREFAB_SUPERBARRIER);
  r.define("PREFAB_SUPERSMALLWALL", PREFAB_SUPERSMALLWALL);
  r.define("PREFAB_FORT_WALL", PREFAB_FORT_WALL);
  r.define("PREFAB_SUPERTOWER", PREFAB_SUPERTOWER);
  r.define("PREFAB_SUPERBRIDGE", PREFAB_SUPERBRIDGE);
  r.define("PREFAB_SUPERMINIBUNKER", PREFAB_SUPERMINIBUNKER);
  r.define("PREFAB_CALTRAP", PREFAB_CALTRAP);
  r.define("PREFAB_ZOMBIEHAND", PREFAB_ZOMBIEHAND);
  r.define("PREFAB_ZOMBIEBONE", PREFAB_ZOMBIEBONE);
  r.define("PREFAB_ZOMBIEHEAD", PREFAB_ZOMBIEHEAD);
  r.define("PREFAB_SAFETY_CORRIDOR", PREFAB_SAFETY_CORRIDOR);
  r.define("PREFAB_SMALL_PLATFORM", PREFAB_SMALL_PLATFORM);
  r.define("PREFAB_LADDER", PREFAB_LADDER);
  r.define("PREFAB_SQUARE_BUNKER", PREFAB_SQUARE_BUNKER);
  r.define("PREFAB_SUPERDOOM", PREFAB_SUPERDOOM);
  r.define("PREFAB_SUPERPOLE", PREFAB_SUPERPOLE);
  r.define("PREFAB_PLATFORM", PREFAB_PLATFORM);

  // One value copied into three rows, for the plain, fast and jump zombie, so a construct added
  // here reaches all three.
  const V zombie = lst({PREFAB_ZOMBIEHAND, PREFAB_ZOMBIEBONE, PREFAB_ZOMBIEHEAD});
  // Maps a list id to its constructs. Ids without constructs still get a row with an empty list,
  // such as DEFAULT_PREFABS and MAP_PREFABS, so look-ups for them succeed and yield nothing to
  // build; leaving such a row out would return nullptr instead.
  r.define("PREFAB_LISTS",
           tbl({{CLASS_PREFABS_SOLDIER,
                 lst({PREFAB_UTLRABARRIER, PREFAB_SUPERBARRIER, PREFAB_SUPERSMALLWALL, PREFAB_FORT_WALL})},
                {CLASS_PREFABS_SCOUT, lst({PREFAB_SUPERTOWER, PREFAB_SUPERBRIDGE, PREFAB_SUPERMINIBUNKER, PREFAB_CALTRAP})},
                {CLASS_PREFABS_ROCKETEER, lst({PREFAB_CALTRAP, PREFAB_SUPERMINIBUNKER, "prefab_safety_tube"})},
                {CLASS_PREFABS_MINER, lst({PREFAB_SUPERDOOM, PREFAB_SUPERPOLE, PREFAB_SAFETY_CORRIDOR})},
                {CLASS_PREFABS_ZOMBIE, zombie},
                {CLASS_PREFABS_CLASSIC_SOLDIER, lst({})},
                {CLASS_PREFABS_GANGSTER, lst({PREFAB_SMALL_PLATFORM, PREFAB_LADDER, PREFAB_SQUARE_BUNKER})},
                {DEFAULT_PREFABS, lst({})},
                {MAP_PREFABS, lst({})},
                {CLASS_PREFABS_ENGINEER, lst({PREFAB_CALTRAP, PREFAB_SUPERTOWER, PREFAB_UTLRABARRIER, PREFAB_PLATFORM,
                                              PREFAB_SUPERMINIBUNKER, PREFAB_SUPERDOOM, PREFAB_FORT_WALL})},
                {CLASS_PREFABS_UGCBUILDER, lst({})},
                {CLASS_PREFABS_FAST_ZOMBIE, zombie},
                {CLASS_PREFABS_JUMP_ZOMBIE, zombie},
                {CLASS_PREFABS_SPECIALIST,
                 lst({PREFAB_CALTRAP, PREFAB_SUPERPOLE, PREFAB_FORT_WALL, PREFAB_SAFETY_CORRIDOR})},
                {CLASS_PREFABS_MEDIC,
                 lst({PREFAB_SUPERSMALLWALL, PREFAB_UTLRABARRIER, PREFAB_FORT_WALL, PREFAB_SUPERBRIDGE})}}));
}

// Numbers the placeable items and derives three tables from the same loop: image by id, team by
// id, and the list of all ids. Ids 0 to 3 are single points and 4 to 18 are zones. define_zones()
// and define_objectives() repeat these numbers as literals, so a change of order here has to be
// carried over to both.
void define_map_creator_items(ConstantRegistry& r) {
  static constexpr std::string_view ITEMS[] = {
      "UGC_ITEM_HEALTH_DROP_POINT",        "UGC_ITEM_AMMO_DROP_POINT",         "UGC_ITEM_BLOCK_DROP_POINT",
      "UGC_ITEM_OCC_BOMB_POINT",           "UGC_ITEM_GREEN_SPAWN_ZONE_SMALL",  "UGC_ITEM_GREEN_SPAWN_ZONE_MEDIUM",
      "UGC_ITEM_GREEN_SPAWN_ZONE_LARGE",   "UGC_ITEM_BLUE_SPAWN_ZONE_SMALL",   "UGC_ITEM_BLUE_SPAWN_ZONE_MEDIUM",
      "UGC_ITEM_BLUE_SPAWN_ZONE_LARGE",    "UGC_ITEM_GREEN_BASE_ZONE_SMALL",   "UGC_ITEM_GREEN_BASE_ZONE_MEDIUM",
      "UGC_ITEM_GREEN_BASE_ZONE_LARGE",    "UGC_ITEM_BLUE_BASE_ZONE_SMALL",    "UGC_ITEM_BLUE_BASE_ZONE_MEDIUM",
      "UGC_ITEM_BLUE_BASE_ZONE_LARGE",     "UGC_ITEM_NEUTRAL_BASE_ZONE_SMALL", "UGC_ITEM_NEUTRAL_BASE_ZONE_MEDIUM",
      "UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE"};
  // Runs parallel to ITEMS and is read with the same index, so both arrays need their 19 entries
  // in the same order. Entry 10, ugc_basegreen_small, belongs to UGC_ITEM_GREEN_BASE_ZONE_SMALL.
  static constexpr std::string_view IMAGES[] = {
      "ugc_health_drop",     "ugc_ammo_drop",       "ugc_block_drop",      "ugc_bomb_drop",
      "ugc_spawngreen_small", "ugc_spawngreen_med", "ugc_spawngreen_large", "ugc_spawnblue_small",
      "ugc_spawnblue_med",   "ugc_spawnblue_large", "ugc_basegreen_small", "ugc_basegreen_med",
      "ugc_basegreen_large", "ugc_baseblue_small",  "ugc_baseblue_med",    "ugc_baseblue_large",
      "ugc_base_small",      "ugc_base_med",        "ugc_base_large"};
  std::vector<V::Entry> images;
  std::vector<V::Entry> teams;
  std::vector<V> all_items;
  for (int id = 0; id < static_cast<int>(std::size(ITEMS)); ++id) {
    r.define(ITEMS[id], id);
    images.emplace_back(id, IMAGES[id]);
    all_items.emplace_back(id);
    // The first four items are drop points without a side; they get no row, so find() on
    // UGC_ENTITY_TEAMS returns nullptr for 0 to 3.
    if (id >= 4) {
      // Zones come in threes: green spawn, blue spawn, green base, blue base, neutral base.
      const int group = (id - 4) / 3;
      // Even groups are green and go to TEAM2, odd ones blue and go to TEAM1: id 5 is group 0,
      // TEAM2; id 14 is group 3, TEAM1. Group 4, ids 16 to 18, has to be tested first, because 4
      // is even and would otherwise fall to TEAM2.
      const int team = group == 4 ? TEAM_NEUTRAL : group % 2 == 0 ? TEAM2 : TEAM1;
      teams.emplace_back(id, team);
    }
  }
  r.define("UGC_TOOL_IMAGES", V::table(std::move(images)));
  r.define("UGC_ENTITY_TEAMS", V::table(std::move(teams)));
  // This 0 is the key of the single row in UGCTOOL_LISTS, and CLASS_ITEMS refers to it through the
  // registry. The key below is written as a literal, so both have to change together.
  r.define("CLASS_UGCTOOLS_UGCBUILDER", 0);
  r.define("UGCTOOL_LISTS", tbl({{0, V::list(std::move(all_items))}}));

  // Two separate number series follow that both start at 0, so a value such as 1 means nothing
  // without knowing which series it is from.
  r.define("UGC_CONVERT_TO_GAME", 0);
  r.define("UGC_REQUEST_MAP_VALIDATION", 1);
  r.define("UGC_REQUEST_VXL", 2);
  r.define("UGC_NO_VXL_USE_BASEPLATE", 3);
  r.define("UGC_REQUEST_MAPINFO", 4);
  r.define("MAP_IS_NOT_UGC", 0);
  r.define("MAP_IS_UGC_HOST", 1);
  r.define("MAP_IS_UGC_CLIENT", 2);
}

// Builds CLASS_ITEMS, the table of what a class may carry, slot by slot, and the block wallets. It
// reads CLASS_UGCTOOLS_UGCBUILDER back from the registry, so define_map_creator_items() has to run
// earlier, or get_int() throws std::out_of_range.
void define_class_items(ConstantRegistry& r) {
  FLAT(CLASS_MELEE);
  FLAT(CLASS_PRIMARY_WEAPONS);
  FLAT(CLASS_SECONDARY_WEAPONS);
  FLAT(CLASS_EQUIPMENT);
  FLAT(CLASS_PREFABS);
  FLAT(CLASS_COMMON);
  FLAT(CLASS_UGC_TOOLS);
  FLAT(CLASS_NOOF_ITEMS);
  FLAT(CLASS_NOOF_SELECTABLE_ITEMS);

  // INTEL appears twice: four tools followed by the pickup tools.
  r.define("CLASS_COMMON_TOOLS",
           lst({BLOCK_TOOL, PREFAB_TOOL, FLAREBLOCK_TOOL, INTEL_TOOL, BOMB_TOOL, DIAMOND_TOOL, INTEL_TOOL}));
  r.define("CLASS_CLASSIC_COMMON_TOOLS", lst({BLOCK_TOOL, BOMB_TOOL, DIAMOND_TOOL, INTEL_TOOL}));
  // A copy rather than a reference: registry storage can move when a new name is added, and the
  // copy stays good for the whole function.
  const V common = r.at("CLASS_COMMON_TOOLS");

  // Makes the slot table of one class. All seven slot keys are present in the result, with an
  // empty list where the class has nothing, so readers find a list under each slot. The last
  // argument is passed by the UGCBUILDER row alone; other classes get an empty list.
  const auto slots = [](V melee, V primary, V secondary, V equipment, V prefabs, V common_tools,
                        V ugc_tools = lst({})) {
    return tbl({{CLASS_MELEE, std::move(melee)},
                {CLASS_PRIMARY_WEAPONS, std::move(primary)},
                {CLASS_SECONDARY_WEAPONS, std::move(secondary)},
                {CLASS_EQUIPMENT, std::move(equipment)},
                {CLASS_PREFABS, std::move(prefabs)},
                {CLASS_COMMON, std::move(common_tools)},
                {CLASS_UGC_TOOLS, std::move(ugc_tools)}});
  };
  // These are keys into PREFAB_LISTS, not constructs. A class gets its own list and then the map
  // and default ones, which are empty in the stock tables.
  const auto prefabs = [](int own) { return lst({own, MAP_PREFABS, DEFAULT_PREFABS}); };
  // The hand sits in the primary slot and the melee slot stays empty, so code that looks for a
  // zombie's weapon under CLASS_MELEE finds nothing. Zombies also skip the map and default
  // construct lists and have ZOMBIE_PREFAB_TOOL as their one common tool.
  const V zombie = slots(lst({}), lst({ZOMBIEHAND_TOOL}), lst({}), lst({}), lst({CLASS_PREFABS_ZOMBIE}),
                         lst({ZOMBIE_PREFAB_TOOL}));
  // Shared by the four gangster classes and the two VIP classes; a class that needs different gear
  // needs a slots() call of its own.
  const V gangster = slots(lst({CROWBAR_TOOL}), lst({TOMMYGUN_TOOL}), lst({SNUB_PISTOL_TOOL}), lst({MOLOTOV_TOOL}),
                           prefabs(CLASS_PREFABS_GANGSTER), common);

  // Two look-ups lead to a list: find(class id), then find(slot id). CLASS_SCOUT and
  // CLASS_EQUIPMENT, for example, give [LANDMINE_TOOL, RADAR_STATION_TOOL]. There is a row for
  // each class id registered in define_classes(), apart from the count CLASS_NOOF, so a new class
  // needs one too.
  r.define(
      "CLASS_ITEMS",
      tbl({{CLASS_SOLDIER, slots(lst({SPADE_TOOL, KNIFE_TOOL}), lst({MINIGUN_TOOL, ASSAULT_RIFLE_TOOL}),
                                 lst({RPG_TOOL, RPG2_TOOL}),
                                 lst({GRENADE_TOOL, ANTIPERSONNEL_GRENADE_TOOL, PARACHUTE_NORMAL}),
                                 prefabs(CLASS_PREFABS_SOLDIER), common)},
           {CLASS_SCOUT, slots(lst({PICKAXE_TOOL, KNIFE_TOOL}), lst({SNIPER_TOOL, SNIPER2_TOOL}),
                               lst({PISTOL_TOOL, AUTOMATIC_PISTOL_TOOL}), lst({LANDMINE_TOOL, RADAR_STATION_TOOL}),
                               prefabs(CLASS_PREFABS_SCOUT), common)},
           {CLASS_ROCKETEER, slots(lst({SPADE_TOOL, PICKAXE_TOOL}), lst({SMG_TOOL}),
                                   lst({ROCKET_TURRET_TOOL, GRENADE_TOOL}), lst({JETPACK2, JETPACK_NORMAL}),
                                   prefabs(CLASS_PREFABS_ROCKETEER), common)},
           {CLASS_ENGINEER, slots(lst({PICKAXE_TOOL}), lst({SMG_TOOL}),
                                  lst({ROCKET_TURRET_TOOL, SNOWBLOWER_TOOL, MINE_LAUNCHER_TOOL}),
                                  lst({JETPACK_ENGINEER, DISGUISE_TOOL}), prefabs(CLASS_PREFABS_ENGINEER), common)},
           {CLASS_MINER, slots(lst({SUPERSPADE_TOOL}), lst({SHOTGUN_TOOL, SHOTGUN2_TOOL}),
                               lst({DRILLGUN_TOOL, BLOCK_SUCKER_TOOL}), lst({DYNAMITE_TOOL, C4_TOOL}),
                               prefabs(CLASS_PREFABS_MINER), common)},
           {CLASS_ZOMBIE, zombie},
           {CLASS_CLASSIC_SOLDIER,
            slots(lst({CLASSIC_SPADE_TOOL}), lst({RIFLE_TOOL, CLASSIC_SMG_TOOL, CLASSIC_SHOTGUN_TOOL}), lst({}),
                  lst({CLASSIC_GRENADE_TOOL}), lst({}), r.at("CLASS_CLASSIC_COMMON_TOOLS"))},
           {CLASS_GANGSTER_1, gangster},
           {CLASS_GANGSTER_2, gangster},
           {CLASS_GANGSTER_3, gangster},
           {CLASS_GANGSTER_4, gangster},
           {CLASS_GANGSTER_VIP_1, gangster},
           {CLASS_GANGSTER_VIP_2, gangster},
           {CLASS_UGCBUILDER,
            slots(lst({UGC_SUPERSPADE_TOOL}), lst({UGC_DRILLGUN_TOOL}), lst({UGC_SNOWBLOWER_TOOL}),
                  lst({JETPACK_UGCBUILDER}), prefabs(CLASS_PREFABS_UGCBUILDER),
                  lst({BLOCK_TOOL, PAINTBRUSH_TOOL, FLAREBLOCK_TOOL, INTEL_TOOL, UGC_PREFAB_TOOL, UGC_TOOL, BOMB_TOOL,
                       DIAMOND_TOOL, INTEL_TOOL}),
                  lst({r.get_int("CLASS_UGCTOOLS_UGCBUILDER")}))},
           {CLASS_FAST_ZOMBIE, zombie},
           {CLASS_JUMP_ZOMBIE, zombie},
           {CLASS_SPECIALIST, slots(lst({SPADE_TOOL, MACHETE_TOOL}), lst({AUTO_SHOTGUN_TOOL, SMG_TOOL}),
                                    lst({AUTOMATIC_PISTOL_TOOL, GRENADE_LAUNCHER_WEAPON_TOOL}),
                                    lst({CHEMICALBOMB_TOOL, STICKY_GRENADE_TOOL}), prefabs(CLASS_PREFABS_SPECIALIST),
                                    common)},
           {CLASS_MEDIC, slots(lst({PICKAXE_TOOL, RIOTSTICK_TOOL}), lst({LIGHT_MACHINE_GUN_TOOL, SHOTGUN2_TOOL}),
                               lst({RIOTSHIELD_TOOL}), lst({MEDPACK_TOOL}), prefabs(CLASS_PREFABS_MEDIC), common)}}));

  // Block wallets (starting, maximum) by class prefix.
  static constexpr struct {
    std::string_view prefix;
    // In each row starting stays at or below maximum; MINER starts with 0, and UGCBUILDER has 1
    // for both.
    int starting, maximum;
  } WALLETS[] = {{"SOLDIER", 200, 1000},    {"SCOUT", 400, 1000},      {"ROCKETEER", 500, 1500},
                 {"ENGINEER", 2000, 3000},  {"MINER", 0, 1000},        {"ZOMBIE", 1000, 2000},
                 {"CLASSIC_SOLDIER", 25, 100}, {"GANGSTER", 500, 1200}, {"UGCBUILDER", 1, 1},
                 {"FAST_ZOMBIE", 500, 1000}, {"JUMP_ZOMBIE", 500, 1000}, {"SPECIALIST", 400, 1000},
                 {"MEDIC", 900, 2000}};
  // Thirteen prefixes give 26 constants, SOLDIER_STARTING_BLOCKS = 200 and SOLDIER_MAX_BLOCKS =
  // 1000 among them. Unlike the class scalars, the fast and jump zombies, the specialist and the
  // medic have prefixes of their own here.
  for (const auto& wallet : WALLETS) {
    r.define(std::string(wallet.prefix) + "_STARTING_BLOCKS", wallet.starting);
    r.define(std::string(wallet.prefix) + "_MAX_BLOCKS", wallet.maximum);
  }
}

void define_statistics(ConstantRegistry& r) {
  // Rows pair a constant name with a stat text, and the row number is the award id, starting at
  // MOST_DISTANCE_RAN = 0. The stat text is written out since it does not follow from the name:
  // LONGEST_RANGED_KILL goes with BIGGEST_RangedKill.
  static constexpr std::pair<std::string_view, std::string_view> AWARDS[] = {
      {"MOST_DISTANCE_RAN", "MOST_DistanceTravelled"},
      {"MOST_TIME_IN_AIR", "MOST_TimeInAir"},
      {"MOST_HEALTH_CRATES_COLLECTED", "MOST_HealthCratesCollected"},
      {"MOST_AMMO_CRATES_COLLECTED", "MOST_AmmoCratesCollected"},
      {"MOST_BLOCK_CRATES_COLLECTED", "MOST_BlockCratesCollected"},
      {"MOST_KILLS", "MOST_Kills"},
      {"MOST_KILLS_AT_LOW_HEALTH", "MOST_KillsAtLowHealth"},
      {"MOST_TEABAGS", "MOST_Teabags"},
      {"MOST_HEADSHOTS", "MOST_Headshots"},
      {"MOST_BLOCKS_PLACED", "MOST_BlocksPlaced"},
      {"MOST_BLOCKS_DESTROYED", "MOST_BlocksDestroyed"},
      {"BIGGEST_KILL_STREAK", "BIGGEST_KillStreak"},
      {"BIGGEST_COLLAPSING_OBJECT", "BIGGEST_CollapsingObject"},
      {"LONGEST_RANGED_KILL", "BIGGEST_RangedKill"},
      {"MOST_MELEE_KILLS", "MOST_MeleeKills"},
      {"MOST_BRAINS_EATEN", "MOST_BrainsEaten"},
      {"MOST_DISTRACTIONS", "MOST_Distractions"},
      {"MOST_DEFENDS", "MOST_Defends"},
      {"MOST_ASSISTS", "MOST_Assists"},
      {"MOST_AIRSTRIKES_SURVIVED", "MOST_AirStrikesSurvived"},
      {"MOST_DAMAGE_TAKEN", "MOST_DamageTaken"},
      {"HIGHEST_BLOCK", "HIGHEST_Block"},
      {"MOST_HEADSHOTS_RECEIVED", "MOST_HeadshotsReceived"},
      {"MOST_SNIPERS_KILLED", "MOST_SnipersKilled"},
      {"FEWEST_SHOTS_FIRED", "FEWEST_ShotsFired"},
      {"MOST_SUICIDES", "MOST_Suicides"},
      {"MOST_KILL_STEALS", "MOST_KillSteals"},
      {"MOST_TIME_ON_FIRE", "MOST_TimeOnFire"},
      {"MOST_DOMINATED", "MOST_Dominated"},
      {"MOST_DOMINATIONS", "MOST_Dominations"},
  };
  std::vector<V::Entry> stat_types;
  int award = 0;
  for (const auto& [name, stat] : AWARDS) {
    r.define(name, award);
    stat_types.emplace_back(award, stat);
    ++award;
  }
  r.define("GAME_STAT_TYPES", V::table(std::move(stat_types)));
  r.define("NOOF_GAME_STATS_TO_SHOW", 3);

  for (const EnumMember& member : enum_members<SCORE_REASON>()) {
    // This one enum member stays out of the registry; C++ code can still use it, but the loop
    // gives it no entry to look up.
    if (member.name != "SPECIALIST_ASSAULTRIFLE__KILLS") r.define(member.name, member.value);
  }
  // The client's own table binds this name to 250 a second time.
  r.define("SPECIALIST_AUTOPISTOL_KILLS", 250);

  // Leads from a total's id to the ids of the reasons grouped under it. Rows from TDM_TOTAL_SCORE
  // on write the reasons as plain numbers, so renumbering SCORE_REASON updates the named rows and
  // leaves those behind; they have to be changed by hand.
  r.define("SCORE_REASONS_FOR_TOTALS",
           tbl({{COM_TDM_ASSIST, lst({KILL_SCORE_ASSIST_REASON, KILL_SCORE_DISTRACT_REASON, KILL_SCORE_RELOAD_REASON})},
                {COM_TDM_RETRIBUTION, lst({KILL_SCORE_REVENGE_REASON, KILL_SCORE_PAYBACK_REASON})},
                {COM_VIP_SURVIVE, lst({VIP_SURVIVE_SCORE_REASON, VIP_KILL_SCORE_REASON})},
                {COM_VIP_ASSAULT,
                 lst({VIP_KILLENEMYVIP_SCORE_REASON, VIP_ASSAULT_SCORE_REASON, VIP_ASSAULT_ENEMY_SCORE_REASON})},
                {COM_VIP_DEFEND, lst({VIP_DEFEND_SCORE_REASON, VIP_DISTRACT_SCORE_REASON})},
                {COM_TC_CONTEND, lst({TC_ASSAULT_SCORE_REASON, TC_CONTEND_SCORE_REASON})},
                {COM_OCC_CARRY, lst({OCC_CARRY_SCORE_REASON, OCC_DISTRACT_SCORE_REASON})},
                {COM_OCC_ASSIST,
                 lst({OCC_DEFEND_SCORE_REASON, OCC_CARRIER_DEFEND_SCORE_REASON, OCC_ASSAULT_SCORE_REASON})},
                {COM_OCC_DEFEND, lst({OCC_INTERCEPT_SCORE_REASON, OCC_DISPOSAL_SCORE_REASON,
                                      OCC_INTERCEPT_DISPOSAL_SCORE_REASON})},
                {COM_OCC_SURVIVAL, lst({OCC_LASTMAN_TOTAL, OCC_SURVIVE_SCORE_REASON})},
                {COM_DIA_ASSIST,
                 lst({DIA_ESCORT_SCORE_REASON, DIA_DISTRACT_SCORE_REASON, DIA_CARRIER_DEFEND_SCORE_REASON})},
                {COM_DIA_ASSAULT, lst({DIA_DEFEND_SCORE_REASON, DIA_ASSAULT_SCORE_REASON, DIA_INTERCEPT_SCORE_REASON})},
                {COM_DIA_STEAL, lst({DIA_STEAL_TOTAL, DIA_FINDANDCASHIN_TOTAL})},
                {COM_CTF_ASSIST, lst({CTF_ESCORT_SCORE_REASON, CTF_DISTRACT_SCORE_REASON})},
                {COM_CTF_DEFEND, lst({CTF_DEFEND_SCORE_REASON, CTF_CARRIER_DEFEND_SCORE_REASON})},
                {COM_CTF_ASSAULT,
                 lst({CTF_ASSAULT_SCORE_REASON, CTF_ASSAULT_ENEMY_SCORE_REASON, CTF_INTERCEPT_SCORE_REASON})},
                {COM_MH_CONTROL, lst({MH_CLAIM_SCORE_REASON, MH_CONTROL_SCORE_REASON})},
                {TDM_TOTAL_SCORE, lst({3, 4, 1, 202, 203, 11})},
                {VIP_TOTAL_SCORE, lst({13, 204, 205, 206})},
                {TC_TOTAL_SCORE, lst({20, 21, 22, 23, 208})},
                {OCC_TOTAL_SCORE, lst({26, 28, 209, 210, 211, 212})},
                {DIA_TOTAL_SCORE, lst({38, 39, 40, 213, 214, 215})},
                {CTF_TOTAL_SCORE, lst({49, 50, 52, 216, 217, 218})},
                {ZOM_TOTAL_SCORE, lst({59, 60, 61, 62})},
                {DEM_TOTAL_SCORE, lst({69, 70, 71, 72})},
                {MH_TOTAL_SCORE, lst({76, 77, 219, 80, 81, 82})}}));

  r.define("STATS_MAX_WEAPONS", 66);
  // Gives one id for each weapon number: base 1000 yields 1000 to 1065, base 2000 yields 2000 to
  // 2065. The bases lie 1000 apart, so the three lists stay disjoint as long as STATS_MAX_WEAPONS
  // does not exceed 1000. The limit is read back from the registry, so it has to be defined first,
  // and a later override of it does not resize the lists.
  const auto stat_range = [&r](int base) {
    std::vector<V> ids;
    for (std::int64_t tool = 0; tool < r.get_int("STATS_MAX_WEAPONS"); ++tool) ids.emplace_back(base + tool);
    return V::list(std::move(ids));
  };
  r.define("WEAPON_SHOOT_STATS", stat_range(1000));
  r.define("WEAPON_HIT_STATS", stat_range(2000));
  r.define("WEAPON_ACCUMULATED_POINTS_STATS", stat_range(3000));
}

void define_vocabularies(ConstantRegistry& r) {
  define_members<CHAT>(r);

  FLAT(FLAG);
  FLAT(BASE);
  FLAT(HELICOPTER);
  FLAT(AMMO_CRATE);
  FLAT(HEALTH_CRATE);
  FLAT(BLOCK_CRATE);
  FLAT(JETPACK_CRATE);
  FLAT(MACHINE_GUN);
  FLAT(ROCKET_TURRET_ENTITY);
  FLAT(LANDMINE_ENTITY);
  FLAT(DYNAMITE_ENTITY);
  FLAT(GRAVE_ENTITY);
  FLAT(CORPSE_ENTITY);
  FLAT(FLARE_BLOCK);
  FLAT(BOMB_PICKUP);
  FLAT(DIAMOND_PICKUP);
  FLAT(INTEL_PICKUP);
  FLAT(AIRSTRIKE_ENTITY);
  FLAT(AMMO_DROP_POINT_ENTITY);
  FLAT(HEALTH_DROP_POINT_ENTITY);
  FLAT(BLOCK_CRATE_DROP_POINT_ENTITY);
  FLAT(ROCKET_ENTITY);
  FLAT(ROCKET2_ENTITY);
  FLAT(DRILL_ENTITY);
  FLAT(SNOWBALL_ENTITY);
  FLAT(CAPTURE_POINT_ENTITY);
  FLAT(TANK_ENTITY);
  FLAT(MOLOTOV_ENTITY);
  FLAT(BLOCKFIRE);
  FLAT(UGC_ENTITY);
  FLAT(UNKNOWN_ENTITY1);
  FLAT(UNKNOWN_ENTITY2);
  FLAT(UNKNOWN_ENTITY3);
  FLAT(UNKNOWN_ENTITY4);
  FLAT(UNKNOWN_ENTITY5);
  FLAT(UNKNOWN_ENTITY6);
  FLAT(UNKNOWN_ENTITY7);
  FLAT(UNKNOWN_ENTITY8);
  FLAT(UNKNOWN_ENTITY9);
  FLAT(UNKNOWN_ENTITY10);
  FLAT(MEDPACK_ENTITY);
  FLAT(BLOCK_GOO_ENTITY);
  // Similar names, like CHEMICAL_BOMB_ENTITY and CHEMICALBOMB_ENTITY, are separate entries; both
  // spellings can be looked up, and dropping one breaks readers that use it.
  FLAT(CHEMICAL_BOMB_ENTITY);
  FLAT(CHEMICALBOMB_ENTITY);
  FLAT(GL_GRENADE_ENTITY);
  FLAT(GRENADE_LAUNCHER_ENTITY);
  FLAT(STICKY_GRENADE_ENTITY);
  FLAT(ATTACHED_STICKY_GRENADE_ENTITY);
  FLAT(RADAR_STATION_ENTITY);
  FLAT(PROJECTILE_MINE_ENTITY);
  FLAT(MINE_PROJECTILE_ENTITY);
  FLAT(C4_ENTITY);
  FLAT(RIOT_SHIELD_ENTITY);
  // Holds 0 up to ENTITY_COUNT - 1 without looking at the names above, so raising ENTITY_COUNT is
  // what lengthens it; a new FLAT line alone is not enough.
  std::vector<V> entity_list;
  for (int type = 0; type < ENTITY_COUNT; ++type) entity_list.emplace_back(type);
  r.define("ENTITY_LIST", V::list(std::move(entity_list)));

  define_members<DISCONNECT>(r);

  FLAT(SET_STATE);
  FLAT(SET_POSITION);
  FLAT(SET_VELOCITY);
  FLAT(SET_PLAYER);
  FLAT(SET_FORWARD_VECTOR);
  FLAT(SET_TARGET);
  FLAT(SET_FUSE);
  FLAT(SET_AMMO);
  FLAT(SET_HIGH_MINIMAP_VISIBILITY);
  FLAT(SET_CHASE_CAM);

  FLAT(ACTION_BUILD);
  FLAT(ACTION_DESTROY);
  FLAT(ACTION_SPADE);
  FLAT(ACTION_GRENADE);
  FLAT(DAMAGE_SELF);
  FLAT(DAMAGE_OTHER);
  FLAT(DAMAGE_HEAL);
  FLAT(SCORE_TEAM);
  FLAT(SCORE_PLAYER);
}

// Settings for building, crates, melee reach and player interaction. They are plain numbers apart
// from the block stats table and the inverse damage interval, which are derived from constants
// defined a few lines earlier and have to stay below them.
void define_gameplay_tuning(ConstantRegistry& r) {
  r.define("MAX_BLOCK_DISTANCE", 10);
  r.define("CLASSIC_MAX_BLOCK_DISTANCE", 5);
  r.define("MIN_BLOCK_INTERVAL", 0.1);
  r.define("FLAREBLOCK_COST", 10);
  r.define("CRATE_SPAWN_DELAY", 25);
  r.define("CRATE_PARACHUTE_DEPLOYMENT_HEIGHT", 10);
  r.define("CRATE_PARACHUTE_REMOVAL_HEIGHT", 2);
  r.define("CRATE_PARACHUTE_SLOWDOWN", 0.75);
  r.define("PICKUP_DISTANCE", 3.0);
  r.define("DEFAULT_BLOCK_HEALTH", 5);
  r.define("DEFAULT_PREFAB_HEALTH", 9);
  r.define("DEFAULT_SNOW_HEALTH", 3);
  r.define("BLOCK_TYPE_PREFAB", 0);
  r.define("BLOCK_TYPE_SNOW", 1);
  // Comes out as {0: 9, 1: 3}. The numbers are copied in, so overriding DEFAULT_SNOW_HEALTH
  // changes that constant and leaves the 3 in this table.
  r.define("BLOCK_BUILD_TYPE_STATS", tbl({{r.get_int("BLOCK_TYPE_PREFAB"), r.get_int("DEFAULT_PREFAB_HEALTH")},
                                          {r.get_int("BLOCK_TYPE_SNOW"), r.get_int("DEFAULT_SNOW_HEALTH")}}));
  r.define("RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA", 2);
  r.define("ZOMBIE_BLOCK_DAMAGE_RANDOM_EXTRA", 8);
  r.define("SUPER_SPADE_BLOCK_DAMAGE_RANDOM_EXTRA", 5);
  r.define("QUANTIZED_INTERVAL_BLOCK_DAMAGE", 0.25);
  // One over the interval: 1.0 / 0.25 = 4.0 steps to a unit of damage. Both stay in step here, but
  // an override of the interval alone leaves the 4.0 standing.
  r.define("QUANTIZED_INVERSE_BLOCK_DAMAGE", 1.0 / r.get_float("QUANTIZED_INTERVAL_BLOCK_DAMAGE"));
  r.define("PLAYER_SAFE_BUILD_RADIUS", 5);

  r.define("MELEE_RANGE", 3);
  r.define("MELEE_WORLD_RANGE", 4);
  r.define("WEAPON_WORLD_RANGE", 10000);
  r.define("SELF_EXPLOSION_DAMAGE_REDUCTION", 0.5);
  r.define("TEAM_EXPLOSION_DAMAGE_REDUCTION", 0.5);

  r.define("PLAYER_INTERACTION_EXPIRY_SECONDS", 5.0);
  r.define("MULTIKILLMAXTIMEGAP", 6.0);
  r.define("TEABAG_CROUCH_COUNT", 3);
  r.define("TEABAG_TIME_THRESHOLD", 0.5);
  r.define("TEABAG_MAX_DISTANCE", 1.75);
}

// The first melee block; the closing block of the load assigns several of
// these once more.
void define_first_melee_block(ConstantRegistry& r) {
  static constexpr struct {
    std::string_view prefix;
    double interval, block_damage_value;
    // Tells which kind block_damage_value becomes in the registry. A double alone cannot say
    // whether 9 was meant as 9 or as 9.0, and the kind shows in the override report and in how an
    // override is parsed.
    bool block_damage_is_float;
    int player_damage;
  } MELEE[] = {
      {"SPADE", 0.4, 5, false, 35},          {"SUPERSPADE", 0.6, 7.5, true, 50}, {"UGC_SUPERSPADE", 0.2, 7.5, true, 0},
      {"PICKAXE", 0.4, 9, false, 50},        {"UGC_PICKAXE", 0.2, 9, false, 0},  {"KNIFE", 0.25, 1.0, true, 20},
      {"CROWBAR", 0.6, 5, false, 80},        {"ZOMBIEHAND", 0.4, 2, false, 70},  {"CLASSIC_SPADE", 0.3, 3, false, 50},
  };
  // Three names come from each row: SPADE_SHOOT_INTERVAL = 0.4, SPADE_DAMAGE_AMOUNT = 5 and
  // SPADE_HITPLAYER_DAMAGE_AMOUNT = 35. The middle one takes the block damage although its name
  // does not say so.
  for (const auto& melee : MELEE) {
    const std::string p(melee.prefix);
    r.define(p + "_SHOOT_INTERVAL", melee.interval);
    // The cast drops a fraction, so a row flagged false needs a whole number: 7.5 with false would
    // be stored as 7. KNIFE is flagged true and keeps 1.0 as a float.
    r.define(p + "_DAMAGE_AMOUNT", melee.block_damage_is_float ? V(melee.block_damage_value)
                                                               : V(static_cast<int>(melee.block_damage_value)));
    r.define(p + "_HITPLAYER_DAMAGE_AMOUNT", melee.player_damage);
  }
  r.define("UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT", 7.5);
  r.define("CLASSIC_SPADE_SECONDARY_DAMAGE_AMOUNT", 5);
}

// Every extent along an axis must be even; an odd one is shortened by one at
// its upper bound, and the change is reported.
V validated_zone(std::array<int, 6> bounds, std::ostream& out) {
  // bounds is the function's own copy and is changed below; the untouched original is needed for
  // the comparison and the report.
  const std::array<int, 6> old = bounds;
  for (int axis = 0; axis < 3; ++axis) {
    // Bounds come as lower and upper in turn, so axis 1 uses elements 2 and 3. An axis from -5 to
    // 4 spans 9 and becomes -5 to 3, which spans 8. The test is against 0 and not 1, because %
    // gives -1 for an odd negative difference.
    if ((bounds[axis * 2 + 1] - bounds[axis * 2]) % 2 != 0) bounds[axis * 2 + 1] -= 1;
  }
  if (bounds != old) {
    const auto text = [](const std::array<int, 6>& b) {
      std::string s = "(";
      for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
      return s + ")";
    };
    out << "zone size " << text(old) << " adjusted to be of even dimensions " << text(bounds) << "\n";
  }
  return tup({bounds[0], bounds[1], bounds[2], bounds[3], bounds[4], bounds[5]});
}

// Gives the fifteen zone ids, 4 to 18, their box of six bounds. The stock boxes span 10, 24 and 40
// along each axis, all even, so validated_zone() returns them unchanged and prints nothing; the
// check matters when the numbers are edited.
void define_zones(ConstantRegistry& r, std::ostream& out) {
  // The third axis is not centred: it runs from -8 to 2, where the first two run evenly from -5 to
  // 5.
  const std::array<int, 6> small{-5, 5, -5, 5, -8, 2};
  const std::array<int, 6> medium{-12, 12, -12, 12, -21, 3};
  const std::array<int, 6> large{-20, 20, -20, 20, -36, 4};
  std::vector<V::Entry> sizes;
  for (int id = 4; id <= 18; ++id) {
    // Sizes repeat small, medium, large in the item order of define_map_creator_items(): id 4
    // gives 0, small; id 9 gives 5 % 3 = 2, large; id 16 gives 12 % 3 = 0, small.
    const int size = (id - 4) % 3;
    sizes.emplace_back(id, validated_zone(size == 0 ? small : size == 1 ? medium : large, out));
  }
  r.define("UGC_ZONE_SIZES", V::table(std::move(sizes)));
}

// Kinds differ from group to group, 25 for the grave's damage and 75.0 for the VIP corpse's, so
// read these through get_float(), which takes both.
void define_first_blasts(ConstantRegistry& r) {
  r.define("CORPSE_EXPLOSION_FUSE", 0);
  r.define("CORPSE_EXPLOSION_JETPACK_FUSE", 1.0);
  r.define("CORPSE_EXPLOSION_RADIUS", 3);
  r.define("CORPSE_EXPLOSION_DAMAGE", 0);
  r.define("CORPSE_EXPLOSION_BLOCK_DAMAGE", 1);
  r.define("CORPSE_EXPLOSION_KNOCKBACK_MAX", 0.1);
  r.define("CORPSE_EXPLOSION_KNOCKBACK_MIN", 0.05);

  r.define("VIP_CORPSE_EXPLOSION_RADIUS", 10);
  r.define("VIP_CORPSE_EXPLOSION_DAMAGE", 75.0);
  r.define("VIP_CORPSE_EXPLOSION_BLOCK_DAMAGE", 20);
  r.define("VIP_CORPSE_EXPLOSION_KNOCKBACK_MAX", 3);
  r.define("VIP_CORPSE_EXPLOSION_KNOCKBACK_MIN", 2);

  r.define("GRAVE_EXPLOSION_FUSE", 7);
  r.define("GRAVE_EXPLOSION_RADIUS", 3);
  r.define("GRAVE_EXPLOSION_DAMAGE", 25);
  r.define("GRAVE_EXPLOSION_BLOCK_DAMAGE", 3);
  r.define("GRAVE_EXPLOSION_KNOCKBACK_MAX", 1.0);
  r.define("GRAVE_EXPLOSION_KNOCKBACK_MIN", 0.5);

  r.define("BOMB_EXPLOSION_FUSE", 7.0);
  r.define("BOMB_EXPLOSION_RADIUS", 8.0);
  r.define("BOMB_EXPLOSION_DAMAGE", 500);
  r.define("BOMB_EXPLOSION_BLOCK_DAMAGE", 20);
  r.define("BOMB_EXPLOSION_KNOCKBACK_MAX", 3.0);
  r.define("BOMB_EXPLOSION_KNOCKBACK_MIN", 2.0);
  // Fuse and radius replace the 7.0 and 8.0 set a few lines above. The kind changes as well, from
  // float to integer, so an override of either is parsed as an integer, and a text that
  // parse_int() refuses is skipped.
  r.define("BOMB_EXPLOSION_FUSE", 10);
  r.define("BOMB_EXPLOSION_RADIUS", 7);

  r.define("AIRSTRIKE_EXPLOSION_RADIUS", 6);
  r.define("AIRSTRIKE_EXPLOSION_DAMAGE", 400.0);
  r.define("AIRSTRIKE_EXPLOSION_BLOCK_DAMAGE", 15);
  r.define("AIRSTRIKE_EXPLOSION_KNOCKBACK_MAX", 2.0);
  r.define("AIRSTRIKE_EXPLOSION_KNOCKBACK_MIN", 1.0);
}

// Registers the property ids and then a table of tables: find(jetpack id), then find(property id).
// NO_JETPACK and PARACHUTE_NORMAL have no row, so the first look-up returns nullptr for them and
// has to be checked before the second.
void define_jetpacks(ConstantRegistry& r) {
  FLAT(JETPACK_START_DELAY);
  FLAT(JETPACK_MAX_FUEL);
  FLAT(JETPACK_FUEL_ACTIVATION_COST);
  FLAT(JETPACK_FUEL_REFILL_RATE);
  FLAT(JETPACK_FUEL_FLYING_CONSUMPTION);
  FLAT(JETPACK_BURDENED_SLOW_DOWN);
  FLAT(JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE);
  FLAT(JETPACK_DAMAGE_MULTIPLIER);
  FLAT(JETPACK_DEATH_ACCELERATION);
  // Nine values of one type are told apart by position alone, so the compiler does not catch a
  // swap. In the JETPACK2 row, 9 is the refill rate and 17 the flying consumption.
  const auto row = [](V start, V fuel, V cost, V refill, V flying, V burdened, V delay, V damage, V death) {
    return tbl({{JETPACK_START_DELAY, start},
                {JETPACK_MAX_FUEL, fuel},
                {JETPACK_FUEL_ACTIVATION_COST, cost},
                {JETPACK_FUEL_REFILL_RATE, refill},
                {JETPACK_FUEL_FLYING_CONSUMPTION, flying},
                {JETPACK_BURDENED_SLOW_DOWN, burdened},
                {JETPACK_FUEL_REFILL_DELAY_DUE_DAMAGE, delay},
                {JETPACK_DAMAGE_MULTIPLIER, damage},
                {JETPACK_DEATH_ACCELERATION, death}});
  };
  r.define("JETPACK_PROPERTIES", tbl({{JETPACK_NORMAL, row(0.25, 100, 10, 10, 75, 0.5, 2.0, 2.0, 3)},
                                      {JETPACK2, row(0.25, 100, 10, 9, 17, 0.5, 2.0, 2.0, 0.25)},
                                      {JETPACK_ENGINEER, row(0.25, 100, 10, 3, 18, 0.5, 0.5, 1.0, 0.25)},
                                      {JETPACK_UGCBUILDER, row(0.1, 100, 0, 100, 0, 0.5, 0.1, 1.0, 0.25)}}));
}

void define_world(ConstantRegistry& r) {
  r.define("INITIAL_HEALTH", 100.0);

  r.define("MAP_X", 512);
  r.define("MAP_Y", 512);
  r.define("MAP_Z", 240);
  // 240 - 2 = 238; fixed here, so overriding MAP_Z does not move it.
  r.define("Z_ABOVE_WATERPLANE", r.get_int("MAP_Z") - 2);
  // Shifts and masks fit a position packed into one integer, x in bits 0 to 8, y in 9 to 17, z in
  // 18 to 26. X needs no shift constant. For x 3, y 2, z 1 that is 3 + 1024 + 262144 = 263171.
  r.define("MAP_SHIFT_Y", 9);
  r.define("MAP_SHIFT_Z", 18);
  // 511 is nine one-bits, enough for 0 to 511, the last index below MAP_X. It is a literal, so a
  // different map size needs new masks and shifts as well.
  r.define("MAP_MASK_X", 511);
  // 511 shifted by 9 is 261632, and shifted by 18 it is 133955584, so the three masks do not
  // overlap. Z gets nine bits too, although 0 to 239 would fit in eight. The LL suffix makes the
  // shifted value at least 64 bits wide.
  r.define("MAP_MASK_Y", 511LL << r.get_int("MAP_SHIFT_Y"));
  r.define("MAP_MASK_Z", 511LL << r.get_int("MAP_SHIFT_Z"));
  r.define("UNMODIFIABLE_BEACH_COLOR", tup({59, 58, 55, 238}));
  r.define("MAP_COMPRESSION_LEVEL", 9);

  FLAT(FACE_RIGHT);
  FLAT(FACE_LEFT);
  FLAT(FACE_BACK);
  FLAT(FACE_FRONT);
  FLAT(FACE_TOP);
  FLAT(FACE_BOTTOM);

  FLAT(NEXT_MAP_MESSAGE);
  FLAT(TEAM_SCORES_MESSAGE);
  FLAT(DEMOLITION_END_MESSAGE);
  FLAT(ZOMBIE_WIN_MESSAGE);
  FLAT(SURVIVOR_WIN_MESSAGE);
  FLAT(OCCUPATION_WIN_MESSAGE);
  FLAT(VIP_TEAM1_WIN_MESSAGE);
  FLAT(VIP_TEAM2_WIN_MESSAGE);
  FLAT(TEAM_SCORES_DRAW);

  r.define("MAX_SERVER_NAME_SIZE", 31);

  // Kill types are picked by hand, so a new member of KILL stays out of this list until it is
  // added.
  r.define("ONE_HIT_KILL_WEAPONS",
           lst({WEAPON_KILL, HEADSHOT_KILL, MELEE_KILL, GRENADE_KILL, ROCKET_KILL, ROCKET2_KILL, DRILL_KILL,
                SNOWBALL_KILL, CLASSIC_GRENADE_KILL, ANTIPERSONNEL_GRENADE_KILL, MOLOTOV_KILL, ROCKET_TURRET_KILL,
                GRAVE_KILL, LANDMINE_KILL, DYNAMITE_KILL, AIRSTRIKE_KILL, BOMB_KILL, SHRAPNEL_KILL}));

  FLAT(SERVERMODE_PUBLIC);
  FLAT(SERVERMODE_RANKED);
  FLAT(SERVERMODE_TUTORIAL);
  FLAT(SERVERMODE_CUSTOM);
  FLAT(SERVERMODE_MONITOR);
  FLAT(SERVERMODE_NOOF);
  FLAT(SERVERMODE_ANY);

  FLAT(TEAM_PLAYERS_COUNT_VALUE);
  FLAT(TEAM_SCORE_VALUE);
  FLAT(TEAM_4DIGIT_SCORE_VALUE);
  FLAT(TEAM_SCORE_INACTIVE);

  r.define("VIP_DAMAGE_MULTIPLIER", 0.5);
  r.define("NEVER_RESPAWN_TIME", 255);
  r.define("FIRST_ZOMBIE_SPAWN_PROTECTION_TIME", 0.5);
  r.define("CAPTURE_POINT_REFILL_TIME", 10.0);
  r.define("NO_PICKUP_AFTER_DROP_TIME", 2.5);
  r.define("INTEL_MINIMAP_EXPOSURE_TIME", 30);
  r.define("BASE_ZONE_DISTANCE_TOLERANCE", 0.5);
}

// Numbers the construct tags and gives the tables that name and group them. The tables use the tag
// numbers as literals: 0 to 5 are base plates, 6 to 11 categories, 12 to 16 sizes. A name added in
// the middle of the array shifts the tags and leaves the tables pointing at the wrong ones.
void define_construct_palette(ConstantRegistry& r) {
  static constexpr std::string_view TAGS[] = {
      "LUNAR_BASE_PLATE",  "DESERT_BASE_PLATE",     "GRASSLAND_BASE_PLATE",   "MOUNTAIN_BASE_PLATE",
      "TEMPLE_BASE_PLATE", "URBAN_BASE_PLATE",      "CAT_LANDSCAPE",          "CAT_BUILDINGSANDWALLS",
      "CAT_NATURE",        "CAT_PROPS",             "CAT_ROADRAILANDBRIDGES", "CAT_SIGNSANDBANNERS",
      "CAT_SMALLEST",      "CAT_SMALL",             "CAT_MEDIUM",             "CAT_LARGE",
      "CAT_LARGEST"};
  int tag = 0;
  for (std::string_view name : TAGS) r.define(name, tag++);
  // Covers the category and size tags, 6 to 16. The base plates 0 to 5 are not in it; their names
  // are in PREFABS_SET_NAMES below.
  r.define("PREFAB_TAG_TO_STRING", tbl({{7, "UGC_CAT_BUILDINGSANDWALLS"},
                                        {6, "UGC_CAT_LANDSCAPE"},
                                        {8, "UGC_CAT_NATURE"},
                                        {9, "UGC_CAT_PROPS"},
                                        {10, "UGC_CAT_ROADRAILANDBRIDGES"},
                                        {11, "UGC_CAT_SIGNSANDBANNERS"},
                                        {12, "UGC_PREFAB_SIZE_SMALLEST"},
                                        {13, "UGC_PREFAB_SIZE_SMALL"},
                                        {14, "UGC_PREFAB_SIZE_MEDIUM"},
                                        {15, "UGC_PREFAB_SIZE_LARGE"},
                                        {16, "UGC_PREFAB_SIZE_LARGEST"}}));
  // The order of the list is its own: buildings (7) come before landscape (6), so sorting it would
  // change the sequence a reader gets.
  r.define("PREFAB_TAB_TAGS", lst({7, 6, 8, 9, 10, 11}));
  r.define("PREFABS_SET_NAMES", tbl({{0, "UGC_PREFAB_SET_LUNAR"},
                                     {1, "UGC_PREFAB_SET_DESERT"},
                                     {2, "UGC_PREFAB_SET_GRASSLAND"},
                                     {3, "UGC_PREFAB_SET_MOUNTAIN"},
                                     {4, "UGC_PREFAB_SET_TEMPLE"},
                                     {5, "UGC_PREFAB_SET_URBAN"}}));
  // Keys rise from 200 to 1000000 along with the size tags 12 to 16. find() matches a key exactly,
  // so find(500) returns nullptr; to place a number between two keys a reader has to walk
  // entries(), which keeps the written order, so the rows should stay sorted.
  r.define("PREFAB_SIZE_CATEGORIES", tbl({{200, 12}, {1000, 13}, {10000, 14}, {50000, 15}, {1000000, 16}}));
  // The stock construct catalogue and the stock baseplate maps are retail
  // content that we do not ship; an operator's installation supplies them.
  r.define("DEFAULT_PREFAB_TAGS_BY_MAP", tbl({}));
  // An empty table still counts as defined, so at() does not throw and find() on it returns
  // nullptr for each key.
  r.define("PREFABS_NAMES_WITH_TAGS", tbl({}));
}

// Describes the objectives of maps made in the creator: first each objective with its limits, then
// which of them apply to which mode. The second table refers to the first by name, so a misspelled
// name compiles and shows up as a failed look-up.
void define_objectives(ConstantRegistry& r) {
  // Builds one objective as a table with text keys, so a reader uses find("min") and so on.
  // entity_ids are item ids from define_map_creator_items().
  const auto objective = [](int min, int max, int priority, V entity_ids) {
    return tbl({{"min", min}, {"max", max}, {"priority", priority}, {"entity_ids", std::move(entity_ids)}});
  };
  // The id lists agree with UGC_ENTITY_TEAMS: 7 to 9 and 13 to 15 are blue, TEAM1, and 4 to 6 and
  // 10 to 12 are green, TEAM2. The three neutral objectives share 16 to 18.
  // UGC_OBJECTIVE_BLOCKCOUNT has no item ids, so its list is empty.
  r.define("UGC_OBJECTIVES_TYPES",
           tbl({{"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", objective(1, 10, 1, lst({7, 8, 9}))},
                {"UGC_OBJECTIVE_TEAM2_SPAWN_POINTS", objective(1, 10, 1, lst({4, 5, 6}))},
                {"UGC_OBJECTIVE_TEAM1_ZONE", objective(1, 1, 2, lst({13, 14, 15}))},
                {"UGC_OBJECTIVE_TEAM2_ZONE", objective(1, 1, 2, lst({10, 11, 12}))},
                {"UGC_OBJECTIVE_TC_NEUTRAL_ZONES", objective(2, 10, 3, lst({16, 17, 18}))},
                {"UGC_OBJECTIVE_MH_NEUTRAL_ZONES", objective(2, 10, 3, lst({16, 17, 18}))},
                {"UGC_OBJECTIVE_DIA_NEUTRAL_ZONES", objective(2, 5, 3, lst({16, 17, 18}))},
                {"UGC_OBJECTIVE_AMMOCRATE_SPAWNS", objective(2, 25, 4, lst({1}))},
                {"UGC_OBJECTIVE_HEALTHCRATE_SPAWNS", objective(2, 25, 4, lst({0}))},
                {"UGC_OBJECTIVE_BLOCKCRATE_SPAWNS", objective(2, 25, 4, lst({2}))},
                {"UGC_OBJECTIVE_BLOCKCOUNT", objective(0, 100000, 5, lst({}))},
                {"UGC_OBJECTIVE_BOMB_SPAWNS", objective(1, 5, 3, lst({3}))}}));
  const V spawns = lst({"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS"});
  const V team_zones = lst({"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
                            "UGC_OBJECTIVE_TEAM1_ZONE", "UGC_OBJECTIVE_TEAM2_ZONE"});
  // Starts from the two spawn objectives and appends the rest in the order given. The vector is
  // built inside the call, so nothing is shared between modes.
  const auto with_spawns = [](std::initializer_list<V> more) {
    std::vector<V> items{V("UGC_OBJECTIVE_TEAM1_SPAWN_POINTS"), V("UGC_OBJECTIVE_TEAM2_SPAWN_POINTS")};
    items.insert(items.end(), more);
    return V::list(std::move(items));
  };
  // Keys are short mode codes plus "COMMON", which a reader has to fetch separately because its
  // three crate objectives are not repeated in the mode rows. "cctf", "tut", "ugc" and "nor" have
  // no row and give nullptr. "oc" lists a zone for TEAM2 alone, next to the bomb spawns.
  r.define("UGC_OBJECTIVES",
           tbl({{"COMMON", lst({"UGC_OBJECTIVE_AMMOCRATE_SPAWNS", "UGC_OBJECTIVE_HEALTHCRATE_SPAWNS",
                                "UGC_OBJECTIVE_BLOCKCRATE_SPAWNS"})},
                {"ctf", team_zones},
                {"dem", team_zones},
                {"mh", with_spawns({"UGC_OBJECTIVE_MH_NEUTRAL_ZONES"})},
                {"oc", with_spawns({"UGC_OBJECTIVE_TEAM2_ZONE", "UGC_OBJECTIVE_BOMB_SPAWNS"})},
                {"tdm", spawns},
                {"tc", with_spawns({"UGC_OBJECTIVE_TC_NEUTRAL_ZONES"})},
                {"vip", spawns},
                {"zom", spawns},
                {"dia", with_spawns({"UGC_OBJECTIVE_DIA_NEUTRAL_ZONES"})}}));
}

#undef FLAT

}  // namespace

// Runs the groups in load order, all into one registry. Groups take ids from C++ constants, so the
// one registry read that crosses groups is CLASS_UGCTOOLS_UGCBUILDER: define_map_creator_items()
// has to come before define_class_items(). A name defined twice keeps the later value, so moving a
// call can also change which number wins.
void define_first_block(ConstantRegistry& r, std::ostream& out) {
  define_protocol(r);
  define_audio(r);
  define_mode_catalogue(r);
  r.define("MAX_CHAT_MESSAGE_LENGTH", 200);
  r.define("MAX_CHAT_SIZE", 90);
  // Second assignment, replacing the 10.0 from define_protocol(); it has to stay after that call.
  r.define("NETWORK_FPS", 30.0);
  r.define("TEAM_SPECTATOR", TEAM_SPECTATOR);
  r.define("TEAM_NEUTRAL", TEAM_NEUTRAL);
  r.define("TEAM1", TEAM1);
  r.define("TEAM2", TEAM2);
  r.define("TC_INITIAL_INFO", TC_INITIAL_INFO);
  r.define("TC_BASE_ACTIVATE", TC_BASE_ACTIVATE);
  r.define("TC_BASE_DEACTIVATE", TC_BASE_DEACTIVATE);
  r.define("TC_BASE_ENTERING", TC_BASE_ENTERING);
  r.define("TC_BASE_LEAVING", TC_BASE_LEAVING);
  r.define("TC_BASE_CAPTURE_UPDATE", TC_BASE_CAPTURE_UPDATE);
  r.define("TC_BASE_CONTENDED", TC_BASE_CONTENDED);
  r.define("TC_BASE_UNCONTENDED", TC_BASE_UNCONTENDED);
  define_classes(r);
  define_body(r);
  define_tools(r);
  define_constructs(r);
  define_map_creator_items(r);
  define_class_items(r);
  define_statistics(r);
  define_vocabularies(r);
  define_gameplay_tuning(r);
  define_first_melee_block(r);
  // The one group that is handed the stream, because it reports adjusted zones.
  define_zones(r, out);
  define_first_blasts(r);
  define_jetpacks(r);
  define_world(r);
  define_construct_palette(r);
  define_objectives(r);
}

}  // namespace tf
