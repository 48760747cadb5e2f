/*
 * Checks how map settings are read from the sidecar files beside a map, from single-value
 * validators up to a whole load through the world manager. The fixture tests write sidecars named
 * after a map into a temporary root, call load_map_metadata for a mode, then compare the returned
 * record and the captured log. Bad environment values and unreadable files end in defaults plus,
 * in several cases, a warning, while oversized layout numbers and lists raise MapLayoutError.
 * Stock tables are shared state outside the record, so a test that needs them must install them
 * before it validates or loads.
 */
#include "world/map_metadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fuzz/map_metadata_fuzz_entries.h"
#include "sidecar_values.h"
#include "support/harness.h"
#include "world/sidecar_reader.h"
#include "world_fixture.h"

namespace tf {
namespace {

using namespace sidecar_values;

// Installs small stock tables of our own for one test, and puts the shipped
// (empty) ones back afterwards.
struct StockTables {
  explicit StockTables(StockMapTables tables) { install_stock_map_tables(std::move(tables)); }
  // Puts back empty tables, not whatever was installed before, so two of these must not overlap in
  // one test: the inner one would wipe the outer one's tables when it ends.
  ~StockTables() { install_stock_map_tables({}); }
};

// Fills the two ambience fields alone. Skyboxes, gravity and spawn rectangles stay empty, so a
// load that uses these tables still takes its other values from the sidecars or the plain
// defaults.
StockMapTables ambience_tables(std::vector<std::string> names, std::string fallback) {
  StockMapTables tables;
  tables.ambient_sound_assets = std::move(names);
  tables.default_ambience = std::move(fallback);
  return tables;
}

// Gives each test its own root, since the framework builds a new fixture object per test. The
// member order matters, because map is initialised from root. These tests write sidecars but no
// Foo.vxl: the loader is given the path to find its neighbours and does not need the voxel file to
// be there.
struct MapMetadataFiles : ::testing::Test {
  test::TempRoot root;
  std::filesystem::path map = root / "maps/Foo.vxl";
  void put(const std::string& name, const std::string& contents) { root.write("maps/" + name, contents); }
  MapMetadata load(std::string_view mode = "tdm") { return load_map_metadata(map, mode); }
};

TEST(MapMetadataValidators, CanonicalGravity) {
  // Gravity is snapped to a binary fraction rather than passed through. 0.4 is 12.8 steps of 1/32
  // and lands on 13/32, which is 0.40625. The expected values are exact in binary, so plain
  // equality is enough here.
  EXPECT_EQ(canonical_gravity(0.4), 0.40625);
  EXPECT_EQ(canonical_gravity(8.0), 8.0);
  EXPECT_EQ(canonical_gravity(0.5), 0.5);
  // The accepted range is above 0 and up to 8, tested on the raw number: 8.001 would round to 8
  // yet is refused. 0.001 is positive but would snap to zero, so it is refused too. A refusal
  // gives 1.0, not the nearest limit.
  for (double bad : {0.0, 9.0, -1.0, 8.001, std::nan(""), HUGE_VAL, 0.001})
    EXPECT_EQ(canonical_gravity(bad), 1.0) << bad;
  EXPECT_EQ(canonical_gravity(text("abc")), 1.0);
  // Text holding a number is accepted with spaces around it, which matters for hand-written
  // sidecars. Text that is not a number, or an empty list, counts as a bad value.
  EXPECT_EQ(canonical_gravity(text(" 0.25 ")), 0.25);
  EXPECT_EQ(canonical_gravity(list({})), 1.0);
  // The second argument replaces 1.0 as the result for a bad value, so 9.0, above the limit, gives
  // 2.0.
  EXPECT_EQ(canonical_gravity(9.0, 2.0), 2.0);
}

TEST(MapMetadataValidators, Colours) {
  // A single integer is split into bytes with red highest: 0x010203 gives 1, 2, 3. The first
  // integer too large is 16777216, which is 2 to the 24th.
  EXPECT_EQ(normalize_rgb(num(0x010203)), (MetaRgb{1, 2, 3}));
  // Components are converted one by one: 1.9 is cut to 1 rather than rounded to 2, and the text
  // "3" is read as a number.
  EXPECT_EQ(normalize_rgb(list({real(1.9), num(2), text("3")})), (MetaRgb{1, 2, 3}));
  // One bad component refuses the whole colour, and 256 is not clamped to 255. A boolean is
  // refused although it could pass for 0 or 1, and so is a packed colour written as text, even
  // though text is accepted for a single component.
  for (const SidecarValue& bad :
       {num(16777216), num(-1), SidecarValue::of_bool(true), list({num(255), num(255), num(256)}),
        list({num(1), num(2)}), list({num(1), text("x"), num(3)}), list({real(NAN), num(1), num(1)}),
        text("0x010203")})
    EXPECT_FALSE(normalize_rgb(bad));
  // Ground colours need exactly four components. The row of three, the row with 256 and the bare 7
  // are dropped singly, and the good rows keep their order, so the last row of the input ends up
  // at index 1.
  const SidecarValue palette =
      list({list({num(1), num(2), num(3), num(4)}), list({num(1), num(2), num(3)}),
            list({num(1), num(2), num(3), num(256)}), num(7), list({num(5), num(6), num(7), num(8)})});
  const auto colors = normalize_ground_colors(palette);
  ASSERT_EQ(colors.size(), 2U);
  EXPECT_EQ(colors[1], (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
  std::vector<SidecarValue> many(40, list({num(1), num(1), num(1), num(1)}));
  // A palette that is too long is cut to its first 32 colours instead of being refused: 40 rows go
  // in and 32 come out.
  EXPECT_EQ(normalize_ground_colors(list(many)).size(), 32U);
}

TEST(MapMetadataValidators, NamesAndDirections) {
  EXPECT_EQ(normalize_skybox_name("  night sky_2.txt "), "night sky_2.txt");
  // The refused names cover a parent directory, an upper-case extension, an empty stem, a leading
  // underscore, a path separator and a different extension. The name comes from a map's sidecar,
  // so it has to stay a plain file name and not become a path.
  for (const char* bad : {"../x.txt", "x.TXT", ".txt", "_a.txt", "a/b.txt", "a.png"})
    EXPECT_FALSE(normalize_skybox_name(bad)) << bad;
  // The boundary is a stem of 63 characters: with ".txt" that makes 67 in all and passes, while a
  // stem of 64 fails.
  EXPECT_FALSE(normalize_skybox_name(std::string(64, 'a') + ".txt"));
  EXPECT_TRUE(normalize_skybox_name(std::string(63, 'a') + ".txt"));
  // The vector comes back as given, not scaled to unit length. Components still have a bound,
  // which 32768 exceeds, and a short or infinite vector is refused as a whole.
  EXPECT_EQ(normalize_vector3(list({num(233), num(-1), num(2)})), (std::array<double, 3>{233, -1, 2}));
  EXPECT_FALSE(normalize_vector3(list({num(1), num(2)})));
  EXPECT_FALSE(normalize_vector3(list({num(32768), num(0), num(0)})));
  EXPECT_FALSE(normalize_vector3(list({real(INFINITY), num(0), num(0)})));

  // Ambient names are accepted by looking them up in the installed table, so the table has to be
  // in place before the calls below. "rain_loop" is just as well formed as "wind_loop" but is not
  // listed, and is refused.
  StockTables tables(ambience_tables({"wind_loop"}, "wind_loop"));
  EXPECT_EQ(normalize_ambient_name(" wind_loop "), "wind_loop");
  EXPECT_FALSE(normalize_ambient_name("rain_loop"));
  EXPECT_FALSE(normalize_ambient_name(num(1)));
}

TEST_F(MapMetadataFiles, JsonAndTextMergeKeyByKey) {
  put("Foo.json", R"({"fog_color": [1, 2, 3]})");
  // fog_color stands in both files and the JSON value must win, while the two keys found in the
  // text file alone must still be taken. The text form also allows signs and simple arithmetic:
  // 236-3 gives 233.
  put("Foo.txt", "fog_color = (9, 9, 9)\ngravity = 0.5\nlight_direction = (236-3, -1, +2)\n");
  test::LogCapture log;
  const MapMetadata meta = load();
  EXPECT_EQ(meta.fog_color, (MetaRgb{1, 2, 3}));
  EXPECT_EQ(meta.gravity, 0.5);
  EXPECT_EQ(meta.light_direction, (std::array<double, 3>{233.0, -1.0, 2.0}));
  // With two sources merged, the record names the JSON file as its source, and the log line below
  // still counts both.
  EXPECT_EQ(meta.source, root / "maps/Foo.json");
  // Pins the whole summary line, so a change to its wording or to the order of its fields has to
  // be made here too. With no layout keys in either file, the layout part reports the terrain
  // fallback.
  EXPECT_TRUE(log.contains(
      "Loaded map metadata " + (root / "maps/Foo.json").string() +
      " (sources 2, official False, skybox default, fog (1, 2, 3), ambience none, static lights 0, "
      "spawn zones 0/0, bases 0/0, neutral bases 0, occupation fallback/0, diamond bases 0, "
      "entities 0, layout terrain fallback)"));
}

TEST_F(MapMetadataFiles, NoSidecarsGiveDefaults) {
  test::LogCapture log;
  const MapMetadata meta = load();
  // No file was read, so the source stays empty, and the log line shows a placeholder where the
  // path would stand.
  EXPECT_FALSE(meta.source);
  EXPECT_EQ(meta.gravity, 1.0);
  // With no stock rectangle for the map, the fallback region is a built-in one. It is kept apart
  // from the spawn zones, which stay empty, so callers can tell a real zone from a guess.
  EXPECT_EQ(meta.fallback_spawn_regions.at(TEAM1), (SpawnRect{64, 128, 192, 384}));
  EXPECT_TRUE(meta.team_spawn_zones(TEAM1).empty());
  EXPECT_TRUE(meta.retail_modes.empty());
  EXPECT_TRUE(log.contains("Loaded map metadata <stock inference> (sources 0,"));
}

TEST_F(MapMetadataFiles, BadSidecarsStillLoadOnDefaults) {
  put("Foo.json", "{\"gravity\": 2");  // malformed: tried as text, fails
  put("Foo.ugc", "name = " + std::string(20, '[') + "1" + std::string(20, ']') + "\n");  // too deep
  std::string huge = "ground_colors = [";
  for (int i = 0; i < 4097; ++i) huge += "(1, 2, 3, 4),";
  put("Foo.txt", huge + "]\n");  // too long
  test::LogCapture log;
  const MapMetadata meta = load();
  // Each file gives exactly one warning, even the malformed JSON that is tried a second time as
  // text. One unreadable file must not stop the others from being tried.
  for (const char* name : {"Foo.json", "Foo.ugc", "Foo.txt"})
    EXPECT_EQ(log.count("Ignoring invalid map metadata " + (root / "maps" / name).string()), 1U) << name;
  EXPECT_EQ(meta.gravity, 1.0);
  // A list too long for the reader loses the whole file. It is not cut to 32 colours as
  // normalize_ground_colors would do, because the validators never get to see it.
  EXPECT_TRUE(meta.ground_colors.empty());
  EXPECT_TRUE(log.contains("(sources 0,"));
}

TEST_F(MapMetadataFiles, EnvironmentKeys) {
  StockTables tables(ambience_tables({"wind_loop", "surf"}, "wind_loop"));
  // An ambient row is a name, a list of points, a volume and an attenuation. The reader takes NaN
  // inside JSON, so non-finite numbers do reach the validators and have to be dropped there.
  put("Foo.json", R"({
    "skybox_name": "../../etc/passwd", "skybox": "fine.txt",
    "gravity": 0.4, "light_color": 65280, "back_light_direction": [1, 2],
    "ambient_light_intensity": 4, "static_light_color1": [10, 20, 30],
    "ambient_sounds": [["surf", [[1.5, 2.5, 3], [1, NaN, 2], "x"], 2, 3], ["bogus"], ["surf", [], 5],
                       ["surf"], []]})");
  test::LogCapture log;
  const MapMetadata meta = load();
  EXPECT_TRUE(
      log.contains("Ignoring unsafe skybox name '../../etc/passwd' in " + (root / "maps/Foo.json").string()));
  EXPECT_FALSE(meta.skybox_name);  // the keys after the first present one are not consulted
  EXPECT_EQ(meta.gravity, 0.40625);
  // 65280 is 0x00FF00, so only the green byte is set.
  EXPECT_EQ(meta.light_color, (MetaRgb{0, 255, 0}));
  EXPECT_FALSE(meta.back_light_direction);
  EXPECT_EQ(meta.ambient_light_intensity, 4.0);
  EXPECT_EQ(meta.static_light_colors.at(1), (MetaRgb{10, 20, 30}));
  EXPECT_TRUE(log.contains("Ignoring unknown/unsafe ambient resource 'bogus'"));
  // Five rows leave two sounds. The three-element "surf" row is not the second of them, since the
  // next test shows such a row refused when it stands alone.
  ASSERT_EQ(meta.ambient_sounds.size(), 2U);
  // Bad points are dropped from a row without dropping the row: the point with NaN and the "x" go,
  // and 1.5 and 2.5 both become 2.
  EXPECT_EQ(meta.ambient_sounds[0].points, (std::vector<voxel::Cell>{{2, 2, 3}}));  // halves to even
  EXPECT_EQ(meta.ambient_sounds[0].volume, 2.0);
  EXPECT_EQ(meta.ambient_sounds[0].attenuation, 3.0);
  EXPECT_TRUE(meta.ambient_sounds[1].points.empty());
  EXPECT_EQ(meta.ambient_sounds[1].attenuation, 0.0);
}

TEST_F(MapMetadataFiles, RejectedAmbienceFallsBackToTheDefault) {
  // The default name "calm" is not in the list of assets, which shows that the default is used as
  // it stands and not checked against that list.
  StockTables tables(ambience_tables({"surf"}, "calm"));
  put("Foo.json", R"({"ambient_sounds": [["surf", [], 5]]})");
  const MapMetadata meta = load();
  // The single row is one element short, so no sound is left and the default takes its place, with
  // no points.
  ASSERT_EQ(meta.ambient_sounds.size(), 1U);
  EXPECT_EQ(meta.ambient_sounds[0].name, "calm");
  EXPECT_TRUE(meta.ambient_sounds[0].points.empty());
}

TEST_F(MapMetadataFiles, LayoutKeys) {
  // Mixes good rows with rows that must fall out: centres and points with two coordinates, a box
  // with a zero side, one size more than there are points, and a capacity list shorter than the
  // bases.
  put("Foo.txt",
      "team_one_spawn_area = [((100, 100, 200), (10, 10, 4)), ((1, 2), (1, 1, 1)), ((5, 5, 5), (0, 1, 1))]\n"
      "team_two_base_point = (400, 300, 50)\nteam_two_base_w_h_d = (8, 6, 4)\n"
      "team_one_min_destruction = -5\nteam_two_min_destruction = 7\n"
      "ammo_crate_drop_points = [(1, 2, 3), (1, 2)]\nblock_crate_drop_points = [(4, 5, 6)]\n"
      "mh_base_points = [(1, 1, 1), (2, 2), (3, 3, 3)]\nmh_base_w_h_d = [(2, 2, 2), (2, 2, 2), (4, 4, 4), "
      "(9, 9, 9)]\n"
      "diamond_base_points = [(10, 10, 10), (20, 20, 20)]\ndiamond_base_w_h_d = [(2, 2, 2), (2, 2, 2)]\n"
      "diamond_base_teams = [3, 7]\ndiamond_base_capacity = [0]\n"
      "occupation_base_point = (1, 1, 1)\noccupation_base_w_h_d = (2, 2, 2)\noccupation_bomb_points = [(3, "
      "3, 3)]\n");
  const MapMetadata meta = load();
  ASSERT_EQ(meta.team_spawn_zones(TEAM1).size(), 1U);
  const MapZone& spawn = meta.team_spawn_zones(TEAM1)[0];
  // X and y reach half the size each way, 10 / 2 = 5, and z starts at -4 / 2 = -2. The upper z
  // bound is 39 instead of 2, so this spawn zone runs from z 198 to 239 around its centre at 200.
  EXPECT_EQ(spawn.extents, (ZoneExtents{-5, 5, -5, 5, -2, 39}));
  EXPECT_EQ(spawn.item, "team_one_spawn_area");
  // The bounds are absolute and come as a low and high pair per axis: 100 - 5 = 95 and 100 + 5 =
  // 105.
  EXPECT_EQ(spawn.xy_bounds(), (std::array<int, 4>{95, 105, 95, 105}));
  ASSERT_EQ(meta.team_base_zones(TEAM2).size(), 1U);
  // A base is plain half sizes on each axis, z included: 8, 6 and 4 give 4, 3 and 2. It gets none
  // of the extra z reach of the spawn zone above.
  EXPECT_EQ(meta.team_base_zones(TEAM2)[0].extents, (ZoneExtents{-4, 4, -3, 3, -2, 2}));
  // A negative minimum destruction is raised to 0, while 7 is kept as written.
  EXPECT_EQ(meta.base_min_destruction.at(TEAM1), 0);
  EXPECT_EQ(meta.base_min_destruction.at(TEAM2), 7);
  ASSERT_EQ(meta.entities.size(), 2U);
  EXPECT_EQ(meta.entities[0], (MapEntitySpec{AMMO_CRATE, "ammo", 1, 2, 3, "legacy_ammo_drop", std::nullopt}));
  EXPECT_EQ(meta.entities[1].item, "legacy_block_drop");
  ASSERT_EQ(meta.neutral_base_zones.size(), 2U);
  // The name keeps the row's index in the sidecar. Row 1 was dropped, so the second base kept is
  // still called [2], which lets a message point at the right row of the file.
  EXPECT_EQ(meta.neutral_base_zones[1].item, "mh_base_points[2]");
  ASSERT_EQ(meta.diamond_base_zones.size(), 2U);
  // The sidecar gives teams by number: 3 is TEAM2, and the unknown 7 becomes neutral instead of
  // dropping the base.
  EXPECT_EQ(meta.diamond_base_zones[0].team, TEAM2);
  EXPECT_EQ(meta.diamond_base_zones[1].team, TEAM_NEUTRAL);
  // The first capacity, 0, is raised to 1, and the second base has no entry and gets 1 as well, so
  // capacities stay in step with the bases.
  EXPECT_EQ(meta.diamond_base_capacities, (std::vector<int>{1, 1}));
  ASSERT_TRUE(meta.occupation_base_zone);
  EXPECT_EQ(meta.occupation_base_zone->team, TEAM2);
  // Records which key supplied each part of the layout. The digit is the team's number, so
  // "spawn2" belongs to TEAM1 and "base3" to TEAM2. Crates and bomb points leave no entry.
  EXPECT_EQ(meta.layout_sources, (std::map<std::string, std::string>{{"base3", "team_two_base_point"},
                                                                     {"diamond", "diamond_base_points"},
                                                                     {"neutral", "mh_base_points"},
                                                                     {"occupation", "occupation_base_point"},
                                                                     {"spawn2", "team_one_spawn_area"}}));
}

TEST_F(MapMetadataFiles, NonFinitePointsAreRefused) {
  // NaN and Infinity are tried in a centre, a size and plain points. Each costs its own row and
  // nothing else, so the last spawn box and the second crate point survive.
  put("Foo.json",
      R"({"team_one_spawn_area": [[[NaN, 1, 1], [2, 2, 2]], [[1, 1, 1], [Infinity, 2, 2]], [[5, 5, 5], [2, 2, 2]]],
                     "health_crate_drop_points": [[1, Infinity, 1], [1, 1, 1]],
                     "occupation_bomb_points": [[-Infinity, 0, 0]]})");
  // 1e999 is too large for a double and is read as infinity. The base is therefore dropped like
  // other non-finite ones, whereas a finite 1e300 would refuse the map, as the next test shows.
  put("Foo.txt", "team_two_base_point = (1e999, 1, 1)\nteam_two_base_w_h_d = (1, 1, 1)\n");
  const MapMetadata meta = load();
  ASSERT_EQ(meta.team_spawn_zones(TEAM1).size(), 1U);
  EXPECT_EQ(meta.team_spawn_zones(TEAM1)[0].x, 5.0);
  ASSERT_EQ(meta.entities.size(), 1U);
  EXPECT_TRUE(meta.occupation_bomb_points.empty());
  EXPECT_TRUE(meta.team_base_zones(TEAM2).empty());
}

// Layout numbers that the modes and spawn searches later add up, square and
// convert to columns: a finite number beyond the layout range, in any field a
// record would keep, refuses the map and names the field and its file; one a
// real map may hold, however far off the map, loads; a row that is dropped
// anyway, or that the mode does not read, refuses nothing.
TEST_F(MapMetadataFiles, LayoutNumbersBeyondTheRangeRefuseTheMap) {
  struct Case {
    const char* name;
    const char* extension;
    std::string contents;
    const char* mode;
    const char* field;  // named in the refusal; nullptr when the map loads
  };
  // The limit is 1000000000 inclusive: one more is refused, and the edge case below loads. The
  // overflow case has two finite numbers whose sum is not, since 1e308 + 1.6e308 / 2 = 1.8e308
  // passes the largest double. The case with every field bad fixes the reading order, with the
  // ammo crate points first. A row with a NaN centre is dropped before its size is judged, so the
  // 1e300 beside it does no harm.
  const Case cases[] = {
      {"a neutral base's centre and size", ".json",
       R"({"mh_base_points": [[1.7e308, 256, 30]], "mh_base_w_h_d": [[1.7e308, 1.7e308, 1.7e308]]})", "tc",
       "mh_base_points[0]"},
      {"a centre plus half a size that overflows", ".json",
       R"({"mh_base_points": [[1, 1, 1], [1e308, 1, 1]], "mh_base_w_h_d": [[2, 2, 2], [1.6e308, 2, 2]]})",
       "mh", "mh_base_points[1]"},
      {"a size alone", ".json", R"({"mh_base_points": [[1, 1, 1]], "mh_base_w_h_d": [[2, 1.7e308, 2]]})",
       "tdm", "mh_base_w_h_d[0]"},
      {"a negative centre", ".txt",
       "team_one_base_point = (-1.7e308, 1, 1)\nteam_one_base_w_h_d = (2, 2, 2)\n", "tdm",
       "team_one_base_point"},
      {"one past the range", ".txt",
       "team_two_base_point = (1, 1, 1)\nteam_two_base_w_h_d = (2, 1000000001, 2)\n", "dem",
       "team_two_base_w_h_d"},
      {"a spawn box's centre", ".txt",
       "team_one_spawn_area = [((1, 1, 1), (2, 2, 2)), ((1, 1e300, 1), (2, 2, 2))]\n", "tdm",
       "team_one_spawn_area[1] centre"},
      {"a spawn box's size", ".json", R"({"team_two_spawn_area": [[[1, 1, 1], [2, 2, 1e300]]]})", "tdm",
       "team_two_spawn_area[0] size"},
      {"the occupation base", ".json",
       R"({"occupation_base_point": [1, 1, 1], "occupation_base_w_h_d": [1e20, 1, 1]})", "oc",
       "occupation_base_w_h_d"},
      {"a bomb point", ".json", R"({"occupation_bomb_points": [[1, 1, 1], [1, 1, -1e20]]})", "oc",
       "occupation_bomb_points[1]"},
      {"a crate drop point", ".txt", "health_crate_drop_points = [(1e300, 1, 1)]\n", "tdm",
       "health_crate_drop_points[0]"},
      {"a diamond base", ".json",
       R"({"diamond_base_points": [[1, 1, 1e300]], "diamond_base_w_h_d": [[2, 2, 2]]})", "dia",
       "diamond_base_points[0]"},
      {"a flag base of ctf", ".json",
       R"({"ctf_base_points": [[1, 1, 1], [2, 2, 2]], "ctf_base_w_h_d": [[2, 2, 2], [2, 1e300, 2]]})", "ctf",
       "ctf_base_w_h_d[1]"},
      {"a territory of tc", ".json", R"({"tc_base_points": [[1e300, 1, 1]], "tc_base_w_h_d": [[2, 2, 2]]})",
       "tc", "tc_base_points[0]"},
      {"an occupation spawn box", ".json", R"({"oc_team_two_spawn_area": [[[1e300, 1, 1], [2, 2, 2]]]})",
       "oc", "oc_team_two_spawn_area[0] centre"},
      {"a zombie spawn box", ".txt", "zombie_spawn_area = [((1, 1, 1), (2, 2, 1e300))]\n", "zom",
       "zombie_spawn_area[0] size"},
      {"an editor base", ".json",
       R"({"ugc_entities": [{"item": "ugc_base_small", "position": [1, 1, 1]},
                            {"item": "ugc_base_large", "position": [1.7e308, 2, 3]}]})",
       "tdm", "ugc_entities[1] position"},
      {"an editor crate", ".json",
       R"({"ugc_entities": [{"item": "ugc_ammo_drop", "position": [1, 1e300, 1]}]})", "tdm",
       "ugc_entities[0] position"},
      {"every field at once: the first one read is named", ".json",
       R"({"ammo_crate_drop_points": [[1e300, 1e300, 1e300]],
           "team_one_spawn_area": [[[1e300, 1e300, 1e300], [1e300, 1e300, 1e300]]],
           "team_one_base_point": [1e300, 1e300, 1e300], "team_one_base_w_h_d": [1e300, 1e300, 1e300],
           "mh_base_points": [[1e300, 1e300, 1e300]], "mh_base_w_h_d": [[1e300, 1e300, 1e300]],
           "occupation_bomb_points": [[1e300, 1e300, 1e300]],
           "ugc_entities": [{"item": "ugc_spawnblue_small", "position": [1e300, 1e300, 1e300]}]})",
       "tdm", "ammo_crate_drop_points[0]"},
      // Loads: the widest layout a map may hold, far-off coordinates, and rows nothing keeps.
      {"every number at the edge of the range", ".txt",
       "team_one_spawn_area = [((-1000000000, 1000000000, -1000000000), (1000000000, 1000000000, "
       "1000000000))]\n"
       "team_two_base_point = (1000000000, -1000000000, 1000000000)\n"
       "team_two_base_w_h_d = (1000000000, 1000000000, 1000000000)\n"
       "mh_base_points = [(-1e9, -1e9, -1e9)]\nmh_base_w_h_d = [(1e9, 1e9, 1e9)]\n"
       "occupation_bomb_points = [(1e9, 1e9, 1e9)]\nblock_crate_drop_points = [(-1e9, 0, 0)]\n",
       "tdm", nullptr},
      {"coordinates far off the map", ".json",
       R"({"mh_base_points": [[-5000, 100000, 3000]], "mh_base_w_h_d": [[40000, 1, 1]]})", "mh", nullptr},
      {"a ctf row outside ctf", ".json",
       R"({"ctf_base_points": [[1e300, 1, 1], [2, 2, 2]], "ctf_base_w_h_d": [[2, 2, 2], [2, 2, 2]]})", "tdm",
       nullptr},
      {"editor rows that yield nothing", ".json",
       R"({"ugc_entities": [{"item": "mystery", "position": [1e300, 1, 1]},
                            {"item": "ugc_base_small", "position": [1e300, 1, 1], "mode": "ctf"},
                            {"item": "glowblock", "position": [1e300, 1, 1], "color": "red"}]})",
       "tdm", nullptr},
      {"a row dropped for a non-finite centre", ".json",
       R"({"mh_base_points": [[NaN, 1, 1]], "mh_base_w_h_d": [[1e300, 2, 2]]})", "tdm", nullptr},
  };
  // Turns a load into text that can be compared. Only MapLayoutError is caught, so an exception of
  // another type still fails the test instead of passing for a refusal.
  const auto refusal = [](const std::filesystem::path& path, std::string_view mode) -> std::string {
    try {
      (void)load_map_metadata(path, mode);
    } catch (const MapLayoutError& error) {
      return error.what();
    }
    return "loaded";
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own map name, because sidecars that share a stem are merged and an
    // earlier case's file would leak into the next one.
    const std::string stem = "Case" + std::to_string(index++);
    put(stem + c.extension, c.contents);
    const std::filesystem::path path = root / ("maps/" + stem + ".vxl");
    if (c.field != nullptr) {
      const std::string file = (root / ("maps/" + stem + c.extension)).string();
      // Checks the field, the file and the start of the message. The numbers that follow differ
      // per case, and the full text is checked once at the end of the test.
      EXPECT_TRUE(
          refusal(path, c.mode).starts_with(std::string(c.field) + " in " + file + " is out of range: ("))
          << refusal(path, c.mode);
      continue;
    }
    const MapMetadata meta = load_map_metadata(path, c.mode);
    // The bounds are ints, so the widest layout has to fit. A centre at 1e9 with a size of 1e9
    // reaches 1.5e9, which is below 2e9 and within a 32-bit int.
    for (const auto* lists : {&meta.spawn_zones, &meta.base_zones})
      for (const auto& [team, zones] : *lists)
        for (const MapZone& zone : zones)
          for (int bound : zone.xy_bounds()) EXPECT_LT(std::abs(static_cast<double>(bound)), 2e9);
  }
  put("Exact.json",
      R"({"mh_base_points": [[1.7e308, 256, 30]], "mh_base_w_h_d": [[1.7e308, 1.7e308, 1.7e308]]})");
  // The centre and the size are both out of range, and the centre is the one named. The values
  // print as floats, so 256 shows as 256.0.
  EXPECT_EQ(
      refusal(root / "maps/Exact.vxl", "tc"),
      "mh_base_points[0] in " + (root / "maps/Exact.json").string() +
          " is out of range: (1.7e+308, 256.0, 30.0); each coordinate and size must be at most 1000000000 "
          "in magnitude");
}

// `count` items made by `item(i)`, as the body of a JSON list.
template <class Item>
std::string json_rows(std::size_t count, Item item) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += item(i);
  }
  return out;
}
// The remainder keeps x between 0 and 499 even for 70000 rows, so the list tests below cannot trip
// the range check by accident.
std::string point_row(std::size_t i) {
  return "[" + std::to_string(i % 500) + ", 10, 10]";
}
std::string size_row(std::size_t) {
  return "[4, 4, 4]";
}
std::string spawn_row(std::size_t i) {
  return "[" + point_row(i) + ", [4, 4, 4]]";
}
// Editor rows of one item, for every mode or for the one given.
auto editor_row(std::string item, std::string mode = "") {
  // The returned function owns both strings, since the parameters are gone once editor_row
  // returns. With an empty mode the key is left out of the row altogether.
  return [item = std::move(item), mode = std::move(mode)](std::size_t i) {
    return R"({"item": ")" + item + R"(", "position": )" + point_row(i) +
           (mode.empty() ? "" : R"(, "mode": ")" + mode + R"(")") + "}";
  };
}

// Every list the reader keeps has a limit; a kept row past it refuses the
// map with the row, the file and the limit named. Rows that are dropped, or
// that the mode does not read, do not count.
TEST_F(MapMetadataFiles, ListsPastTheirLimitRefuseTheMap) {
  struct Case {
    const char* name;
    std::string contents;
    const char* mode;
    const char* field;  // named in the refusal; nullptr when the map loads
    const char* limit;  // "at most ..." in the refusal
  };
  // The row counts follow the constants, but the messages in the table spell out 256, 32 and 64,
  // so changing a limit means editing those texts as well.
  const std::size_t crates = MAP_MAX_CRATE_POINTS;
  const std::size_t team = MAP_MAX_TEAM_ZONES;
  const std::size_t rows = MAP_MAX_LAYOUT_ROWS;
  // Rows count from 0, so the first row past a limit of 256 is [256]. Some limits are shared
  // between keys: 200 health points and 57 editor rows make 257, and editor row 56 is blamed.
  // Zombie areas joined to the team's own are named without an index. The editor list has its own
  // limit of 8192 on raw rows, so even empty objects count there. In mode ugc, 300 crates and 40
  // spawn areas of one team load.
  const Case cases[] = {
      {"crate points", R"({"ammo_crate_drop_points": [)" + json_rows(70000, point_row) + "]}", "tdm",
       "ammo_crate_drop_points[256]", "256 ammo crate points"},
      {"a kind's points and its editor rows together",
       R"({"health_crate_drop_points": [)" + json_rows(200, point_row) + R"(], "ugc_entities": [)" +
           json_rows(57, editor_row("ugc_health_drop")) + "]}",
       "tdm", "ugc_entities[56]", "256 health crate points"},
      {"editor rows of every mode",
       R"({"ugc_entities": [)" + json_rows(8193, [](std::size_t) { return std::string("{}"); }) + "]}", "tdm",
       "ugc_entities[8192]", "8192 editor rows"},
      {"a team's spawn areas", R"({"team_two_spawn_area": [)" + json_rows(team + 1, spawn_row) + "]}", "tdm",
       "team_two_spawn_area[32]", "32 spawn areas of a team"},
      {"zombie areas put in front of the team's own",
       R"({"team_one_spawn_area": [)" + json_rows(20, spawn_row) + R"(], "zombie_spawn_area": [)" +
           json_rows(13, spawn_row) + "]}",
       "zom", "zombie_spawn_area", "32 spawn areas of a team"},
      {"editor spawn areas after the team's own",
       R"({"team_one_spawn_area": [)" + json_rows(30, spawn_row) + R"(], "ugc_entities": [)" +
           json_rows(3, editor_row("ugc_spawnblue_small")) + "]}",
       "tdm", "ugc_entities[2]", "32 spawn areas of a team"},
      {"a team's editor bases",
       R"({"ugc_entities": [)" + json_rows(team + 1, editor_row("ugc_basegreen_med")) + "]}", "oc",
       "ugc_entities[32]", "32 bases of a team"},
      {"neutral bases",
       R"({"mh_base_points": [)" + json_rows(rows + 1, point_row) + R"(], "mh_base_w_h_d": [)" +
           json_rows(rows + 1, size_row) + "]}",
       "mh", "mh_base_points[64]", "64 neutral bases"},
      {"territories",
       R"({"tc_base_points": [)" + json_rows(rows + 1, point_row) + R"(], "tc_base_w_h_d": [)" +
           json_rows(rows + 1, size_row) + "]}",
       "tc", "tc_base_points[64]", "64 neutral bases"},
      {"editor neutral bases",
       R"({"ugc_entities": [)" + json_rows(rows + 1, editor_row("ugc_base_small")) + "]}", "dia",
       "ugc_entities[64]", "64 neutral bases"},
      {"diamond bases",
       R"({"diamond_base_points": [)" + json_rows(rows + 1, point_row) + R"(], "diamond_base_w_h_d": [)" +
           json_rows(rows + 1, size_row) + "]}",
       "dia", "diamond_base_points[64]", "64 diamond bases"},
      {"bomb points and editor bomb rows together",
       R"({"occupation_bomb_points": [)" + json_rows(60, point_row) + R"(], "ugc_entities": [)" +
           json_rows(5, editor_row("ugc_bomb_drop")) + "]}",
       "oc", "ugc_entities[4]", "64 bomb points"},
      // Loads: every list at its limit, and rows that do not count.
      {"every list at its limit",
       R"({"ammo_crate_drop_points": [)" + json_rows(crates, point_row) +
           R"(], "block_crate_drop_points": [)" + json_rows(crates, point_row) +
           R"(], "team_one_spawn_area": [)" + json_rows(team, spawn_row) + R"(], "team_two_spawn_area": [)" +
           json_rows(team, spawn_row) + R"(], "mh_base_points": [)" + json_rows(rows, point_row) +
           R"(], "mh_base_w_h_d": [)" + json_rows(rows, size_row) + R"(], "occupation_bomb_points": [)" +
           json_rows(rows, point_row) + R"(], "ugc_entities": [)" +
           json_rows(crates, editor_row("ugc_health_drop")) + ", " +
           json_rows(team, editor_row("ugc_basegreen_small")) + "]}",
       "tdm", nullptr, nullptr},
      {"dropped rows", R"({"ammo_crate_drop_points": [[1, 2], "x", )" + json_rows(crates, point_row) + "]}",
       "tdm", nullptr, nullptr},
      {"a map creator's project: the editor's own limit alone",
       R"({"ugc_entities": [)" + json_rows(300, editor_row("ugc_ammo_drop")) + ", " +
           json_rows(40, editor_row("ugc_spawngreen_large")) + "]}",
       "ugc", nullptr, nullptr},
      {"editor rows of another mode",
       R"({"ugc_entities": [)" + json_rows(300, editor_row("ugc_ammo_drop", "ctf")) + ", " +
           json_rows(40, editor_row("ugc_spawngreen_small", "ctf")) + "]}",
       "tdm", nullptr, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is the case's place in the table, and the checks after the loop open Count12,
    // Count13 and Count14 by name. A case added before those shifts the numbers.
    const std::string stem = "Count" + std::to_string(index++);
    put(stem + ".json", c.contents);
    const std::filesystem::path path = root / ("maps/" + stem + ".vxl");
    if (c.field == nullptr) {
      EXPECT_NO_THROW((void)load_map_metadata(path, c.mode));
      continue;
    }
    try {
      (void)load_map_metadata(path, c.mode);
      // Records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const MapLayoutError& error) {
      EXPECT_EQ(std::string(error.what()), std::string(c.field) + " in " +
                                               (root / ("maps/" + stem + ".json")).string() +
                                               " is past the limit: a map may hold at most " + c.limit);
    }
  }
  // What the last cases kept.
  const MapMetadata full = load_map_metadata(root / "maps/Count12.vxl", "tdm");
  // The crate limit holds per kind, not per map: ammo, block and health points each reach 256,
  // which makes 768 entities.
  EXPECT_EQ(full.entities.size(), 3 * crates);
  EXPECT_EQ(full.team_spawn_zones(TEAM1).size(), team);
  EXPECT_EQ(full.team_base_zones(TEAM2).size(), team);
  EXPECT_EQ(full.occupation_bomb_points.size(), rows);
  // Two broken rows stand in front of 256 good ones, so dropped rows neither use up the limit nor
  // push out a good row.
  EXPECT_EQ(load_map_metadata(root / "maps/Count13.vxl", "tdm").entities.size(), crates);
  const MapMetadata project = load_map_metadata(root / "maps/Count14.vxl", "ugc");
  EXPECT_EQ(project.entities.size(), 300U);
  EXPECT_EQ(project.team_spawn_zones(TEAM2).size(), 40U);
}

TEST_F(MapMetadataFiles, ModeLayouts) {
  // One file holds the keys of several modes, so the differences below come from the mode passed
  // to load and not from the data.
  put("Foo.txt",
      "team_one_spawn_area = [((1, 1, 1), (2, 2, 2))]\nteam_two_spawn_area = [((2, 2, 2), (2, 2, 2))]\n"
      "team_one_base_point = (9, 9, 9)\nteam_one_base_w_h_d = (2, 2, 2)\n"
      "ctf_base_points = [(1, 1), (10, 10, 10), (20, 20, 20)]\nctf_base_w_h_d = [(2, 2, 2), (2, 2, 2), (2, "
      "2, 2)]\n"
      "tc_base_points = [(5, 5, 5)]\ntc_base_w_h_d = [(2, 2, 2)]\n"
      "oc_team_two_spawn_area = [((7, 7, 7), (2, 2, 2))]\n"
      "zombie_spawn_area = [((3, 3, 3), (2, 2, 2))]\nsurvivor_spawn_area = [((4, 4, 4), (2, 2, 2))]\n");
  // The row (1, 1) is dropped first. The two rows left are then dealt out in order, x 10 to TEAM1
  // and x 20 to TEAM2, and they take the place of team_one_base_point at x 9.
  const MapMetadata ctf = load("ctf");
  ASSERT_EQ(ctf.team_base_zones(TEAM1).size(), 1U);
  EXPECT_EQ(ctf.team_base_zones(TEAM1)[0].x, 10.0);
  EXPECT_EQ(ctf.team_base_zones(TEAM1)[0].team, TEAM1);
  EXPECT_EQ(ctf.team_base_zones(TEAM2)[0].x, 20.0);
  EXPECT_EQ(ctf.layout_sources.at("base2"), "ctf_base_points");

  // The long mode name selects the same keys as the short "tc". Under tdm the same file yields no
  // neutral base.
  const MapMetadata tc = load("territory_control");
  ASSERT_EQ(tc.neutral_base_zones.size(), 1U);
  EXPECT_EQ(tc.layout_sources.at("neutral"), "tc_base_points");
  EXPECT_EQ(load("tdm").neutral_base_zones.size(), 0U);

  // The mode is trimmed and compared without regard to case. TEAM2 takes the spawn area meant for
  // this mode, while TEAM1 has none in the file and keeps its general one.
  const MapMetadata oc = load(" Occupation ");
  EXPECT_EQ(oc.team_spawn_zones(TEAM1)[0].item, "team_one_spawn_area");
  EXPECT_EQ(oc.team_spawn_zones(TEAM2)[0].item, "oc_team_two_spawn_area");
  EXPECT_EQ(oc.layout_sources.at("spawn3"), "oc_team_two_spawn_area");

  const MapMetadata zom = load("zombie");
  // The zombie area goes in front of TEAM1's own area instead of replacing it, so both remain, and
  // the recorded source joins the two keys in that order.
  ASSERT_EQ(zom.team_spawn_zones(TEAM1).size(), 2U);
  EXPECT_EQ(zom.team_spawn_zones(TEAM1)[0].item, "zombie_spawn_area");
  EXPECT_EQ(zom.team_spawn_zones(TEAM2)[0].item, "survivor_spawn_area");
  EXPECT_EQ(zom.layout_sources.at("spawn2"), "zombie_spawn_area+team_one_spawn_area");
}

TEST_F(MapMetadataFiles, SingleCtfRowChangesNothing) {
  put("Foo.txt",
      "team_one_base_point = (9, 9, 9)\nteam_one_base_w_h_d = (2, 2, 2)\n"
      "ctf_base_points = [(10, 10, 10)]\nctf_base_w_h_d = [(2, 2, 2)]\n");
  const MapMetadata meta = load("ctf");
  // The ctf key needs a valid row for each team. One row is not enough, so TEAM1 keeps its general
  // base at x 9 and TEAM2 gets nothing.
  EXPECT_EQ(meta.team_base_zones(TEAM1)[0].x, 9.0);
  EXPECT_TRUE(meta.team_base_zones(TEAM2).empty());
}

TEST_F(MapMetadataFiles, EditorRows) {
  // Rows without a mode, or with "ALL" in whatever case and spacing, apply to the mode loaded
  // here. The bomb row for ctf, the block with a colour that cannot be read, the row without a
  // position, the unknown item and the bare string must each yield nothing.
  put("Foo.json", R"({"ugc_entities": [
    {"item": "UGC_Ammo_Drop", "position": [1, 2, 3]},
    {"item": "ugc_bomb_drop", "position": [4, 5, 6], "mode": "occupation"},
    {"item": "ugc_bomb_drop", "position": [4, 5, 7], "mode": "ctf"},
    {"item": "glowblock", "position": [1, 1, 1], "color": [1, 2, 3]},
    {"item": "flare_block", "position": [1, 1, 1], "color": "red"},
    {"item": "ugc_spawnblue_small", "position": [100, 100, 50], "mode": " ALL "},
    {"item": "ugc_basegreen_med", "position": [200, 200, 60]},
    {"item": "ugc_base_large", "position": [300, 300, 70]},
    {"item": "ugc_health_drop"},
    {"item": "mystery", "position": [1, 1, 1]},
    "not a row"]})");
  const MapMetadata meta = load("oc");
  // Just the ammo crate and the glowblock become entities. The bomb row is stored among the bomb
  // points instead, and item names come out in lower case.
  ASSERT_EQ(meta.entities.size(), 2U);
  EXPECT_EQ(meta.entities[0].item, "ugc_ammo_drop");
  EXPECT_EQ(meta.entities[1].entity_type, FLARE_BLOCK);
  EXPECT_EQ(meta.entities[1].color, (MetaRgb{1, 2, 3}));
  EXPECT_EQ(meta.occupation_bomb_points, (std::vector<MetaPoint>{{4, 5, 6}}));
  ASSERT_EQ(meta.team_spawn_zones(TEAM1).size(), 1U);
  // An editor spawn takes its box from the item name, as the row carries no size. The z range is
  // uneven, -8 to 2, so around a centre at 50 it runs from 42 to 52.
  EXPECT_EQ(meta.team_spawn_zones(TEAM1)[0].extents, (ZoneExtents{-5, 5, -5, 5, -8, 2}));
  EXPECT_EQ(meta.team_spawn_zones(TEAM1)[0].kind, "spawn");
  ASSERT_EQ(meta.team_base_zones(TEAM2).size(), 1U);
  ASSERT_TRUE(meta.occupation_base_zone);
  // No occupation_base_point key is present, so TEAM2's editor base serves as the occupation base
  // as well and is listed in both places.
  EXPECT_EQ(meta.occupation_base_zone->item, "ugc_basegreen_med");
  ASSERT_EQ(meta.neutral_base_zones.size(), 1U);
  // The same rows give no diamond base in this mode, but loading them as "dia" gives one, with a
  // capacity of 1.
  EXPECT_TRUE(meta.diamond_base_zones.empty());
  EXPECT_EQ(load("dia").diamond_base_capacities, (std::vector<int>{1}));
}

TEST_F(MapMetadataFiles, MalformedEditorRowsStopTheLoad) {
  // An object stands where a list of rows is expected. Gravity is read before the editor rows, so
  // it is already in the record when the load stops, and the record comes back without the closing
  // summary line.
  put("Foo.json", R"({"ugc_entities": {"item": "x"}, "gravity": 2})");
  test::LogCapture log;
  const MapMetadata meta = load();
  EXPECT_TRUE(log.contains("Ignoring malformed ugc_entities in " + (root / "maps/Foo.json").string()));
  EXPECT_FALSE(log.contains("Loaded map metadata"));
  EXPECT_EQ(meta.gravity, 2.0);
}

// A value a warning quotes from a sidecar or the catalogue is cut to a short
// prefix with the bytes left out counted, however long or deep it is.
TEST_F(MapMetadataFiles, WarningsQuoteLongValuesShort) {
  StockTables tables(ambience_tables({"wind_loop"}, "wind_loop"));
  const auto repeat = [](std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  const std::string long_name(100000, 'x');
  std::string ambient_rows;
  // Makes 32 rows with the same unknown name, and the test expects 32 warnings: each row is
  // reported, and each quote has to be cut on its own.
  for (int i = 0; i < 32; ++i) ambient_rows += (i ? ", [\"" : "[\"") + long_name + "\"]";
  struct Case {
    const char* file;
    std::string contents;
    std::string line;
    std::size_t times;
  };
  const std::string json = (root / "maps/Foo.json").string();
  // A quote keeps 64 bytes and counts the rest. The million zeros print as 3000000 bytes, leaving
  // 2999936. The nested text prints as 500 + 1000002 + 500 = 1001002, leaving 1000938. The sound
  // name has 100002 bytes with its quotes, so the opening quote and 63 letters show. Catalogue
  // modes are joined without quotes, so 64 letters show.
  const Case cases[] = {
      {"Foo.json", "{\"skybox_name\": [0" + repeat(",0", 999999) + "]}",
       "Ignoring unsafe skybox name [" + repeat("0, ", 21) + "[+2999936 bytes] in " + json, 1},
      {"Foo.json",
       "{\"skybox_name\": " + repeat("[", 500) + "\"" + std::string(1000000, 'y') + "\"" + repeat("]", 500) +
           "}",
       "Ignoring unsafe skybox name " + repeat("[", 64) + "[+1000938 bytes] in " + json, 1},
      {"Foo.json", "{\"ambient_sounds\": [" + ambient_rows + "]}",
       "Ignoring unknown/unsafe ambient resource '" + std::string(63, 'x') + "[+99938 bytes]", 32},
      {"retail_map_info.json",
       "{\"maps\": {\"Foo\": {\"valid_modes\": [\"" + long_name + "\"], \"invalid_modes\": [\"ctf\"]}}}",
       "Retail catalogue lists Foo as invalid for mode ctf (valid: " + std::string(64, 'x') +
           "[+99936 bytes])",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    // The cases share one map name, so the previous sidecars have to go first. Otherwise an old
    // Foo.json would still be read next to the catalogue file.
    std::filesystem::remove_all(root / "maps");
    put(c.file, c.contents);
    test::LogCapture log;
    (void)load("ctf");
    EXPECT_EQ(log.count(c.line), c.times);
    // Bounds every message of the load, not just the expected one, so a long value cannot slip out
    // through the summary line either.
    for (const std::string& message : log.messages())
      EXPECT_LT(message.size(), 600u) << message.substr(0, 80);
  }
}

TEST_F(MapMetadataFiles, StockTablesAndCatalogue) {
  StockMapTables stock;
  // The table keys are lower case while the map is Foo and the catalogue below says FOO, so both
  // lookups have to ignore case.
  stock.map_skyboxes = {{"foo", "stock.txt"}};
  stock.map_gravity = {{"foo", 0.4}};
  stock.spawn_rects = {{"foo", {SpawnRect{1, 2, 3, 4}, SpawnRect{5, 6, 7, 8}}}};
  StockTables tables(std::move(stock));
  put("retail_map_info.json", R"({"maps": {"FOO": {"valid_modes": ["tdm"], "invalid_modes": ["ctf"]}}})");
  test::LogCapture log;
  // The catalogue knows "ctf" alone, yet cctf draws the warning, so the mode is matched by its
  // family and quoted as it was asked for. The warning does not stop the load.
  const MapMetadata meta = load("cctf");
  EXPECT_TRUE(meta.official_map);
  EXPECT_EQ(meta.skybox_name, "stock.txt");
  // A stock gravity is snapped like one from a sidecar: 0.4 again becomes 0.40625.
  EXPECT_EQ(meta.gravity, 0.40625);
  // Stock rectangles are listed in team order, so the second one belongs to TEAM2.
  EXPECT_EQ(meta.fallback_spawn_regions.at(TEAM2), (SpawnRect{5, 6, 7, 8}));
  EXPECT_EQ(meta.retail_modes, (std::vector<std::string>{"tdm"}));
  EXPECT_TRUE(log.contains("Retail catalogue lists Foo as invalid for mode cctf (valid: tdm)"));

  put("Foo.json", R"({"gravity": "heavy"})");  // an invalid key does not fall back to the stock value
  EXPECT_EQ(load().gravity, 1.0);
}

TEST(MapMetadataLoad, WorldManagerReadsTheSidecarsWithTheMap) {
  test::WorldFixture fixture;
  fixture.put_map("hills.vxl", test::map_file(voxel::MapKind::flat));
  fixture.root.write("maps/hills.txt", "gravity = 0.5\nfog_color = (1, 2, 3)\n");
  // JSON has precedence over text for a shared key, but a JSON file that cannot be read must not
  // hide the text file beside it.
  fixture.root.write("maps/hills.json", "{\"gravity\": ");  // malformed: skipped, the rest stands
  test::LogCapture log;
  WorldManager world(fixture.config);
  // A damaged sidecar must not fail the map load itself. The checks below read the metadata the
  // manager kept, so they make sense only after a successful load.
  ASSERT_TRUE(world.load_map("hills"));
  EXPECT_EQ(world.map_metadata.gravity, 0.5);
  EXPECT_EQ(world.map_metadata.fog_color, (MetaRgb{1, 2, 3}));
  EXPECT_TRUE(log.contains("Ignoring invalid map metadata"));
  EXPECT_TRUE(log.contains("Loaded map: hills"));
}

TEST(MapMetadataFuzzCorpus, EveryInputIsSurvived) {
  const auto dir = test::source_dir() / "tests" / "fuzz" / "corpus" / "map_metadata";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = test::read_file(entry.path());
    fuzz::fuzz_map_metadata(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Runs cut-off versions of each input too, in steps of 7 bytes starting from the empty one.
    // The bytes past n are still in memory, so the reader has to go by the length it is given. No
    // result is checked: getting through without a crash is the test.
    for (std::size_t n = 0; n < bytes.size(); n += 7)
      fuzz::fuzz_map_metadata(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
    ++count;
  }
  // An empty corpus directory would otherwise pass without having run a single input.
  EXPECT_GT(count, 0U);
}

}  // namespace
}  // namespace tf
