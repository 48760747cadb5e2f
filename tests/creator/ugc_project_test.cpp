// The project model: vocabulary, placements, validation, tags and the
// sidecar file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "creator/retail_tree.h"
#include "creator/ugc_project.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// An empty project on the grassland baseplate. Tests pass another target mode where the objectives
// or the mode given to placements matter; fields not set here keep the defaults of
// UGCProjectFields.
UGCProject fresh_project(std::string_view target = "tdm") {
  UGCProjectFields fields;
  fields.title = "Test";
  fields.description = "";
  fields.author = "";
  fields.baseplate = "grassland";
  fields.target_mode = std::string(target);
  return UGCProject(std::move(fields));
}

TEST(UgcProject, ConstructionNormalisesFields) {
  UGCProjectFields fields;
  // The explicit length of 10 keeps the text after the embedded zero byte, where a plain literal
  // would end at "  T". Normalising drops the zero and the outer blanks, which leaves "Title".
  fields.title = std::string("  T\0itle  ", 10);
  fields.description = " ";
  fields.author = std::string(100, 'a');
  fields.baseplate = "desert";
  // The mode is trimmed, case-folded and mapped from a long name to its short id, so " Zombie "
  // becomes "zom".
  fields.target_mode = " Zombie ";
  // " TDM " folds to "tdm", the empty tag is dropped, the later "tdm" is a duplicate, and "map"
  // goes in front although the caller did not give it.
  fields.tags = {" TDM ", "", "tdm", "ctf"};
  UGCProject project(std::move(fields));
  EXPECT_EQ(project.title, "Title");
  EXPECT_EQ(project.description, "Undescribed UGC");
  EXPECT_EQ(project.author.size(), 80u);
  EXPECT_EQ(project.baseplate, terrain_spec("desert").stem);
  EXPECT_EQ(project.target_mode, "zom");
  EXPECT_EQ(project.tags, (std::vector<std::string>{"map", "tdm", "ctf"}));

  // A prefab_set of 6 is one past the accepted 0 to 5. It makes the constructor throw, whereas an
  // overlong author is merely cut to 80 characters.
  UGCProjectFields bad;
  bad.baseplate = "grassland";
  bad.prefab_set = 6;
  EXPECT_THROW(UGCProject{bad}, UGCValueError);
}

TEST(UgcProject, TagsFollowPublishableModes) {
  UGCProject project = fresh_project();
  EXPECT_EQ(project.refresh_tags(), (std::vector<std::string>{"map"}));
  ASSERT_TRUE(project.place_placement(10, 10, 100, 4));  // green spawn, authored for tdm
  ASSERT_TRUE(project.place_placement(12, 10, 100, 7));  // blue spawn
  // Two each of items 0, 1 and 2 join the two spawns, at x 20 and x 30. The asserts matter because
  // a refused placement would otherwise show only as a missing tag further down.
  for (int item : {0, 1, 2}) {
    ASSERT_TRUE(project.place_placement(20, 20 + item, 100, item));
    ASSERT_TRUE(project.place_placement(30, 20 + item, 100, item));
  }
  EXPECT_EQ(project.refresh_tags(), (std::vector<std::string>{"map", "tdm"}));

  // A second blue base zone breaks ctf's maximum of one.
  project.set_target_mode("ctf");
  // Placements made without a mode take the project's current target mode, so these four count for
  // ctf while the eight above stay authored for tdm.
  project.place_placement(40, 40, 100, 4);
  project.place_placement(41, 40, 100, 7);
  project.place_placement(42, 40, 100, 10);
  project.place_placement(43, 40, 100, 13);
  EXPECT_TRUE(project.validation().complete());
  // Items 13 and 14 count towards the same objective, so this raises it from one to two and turns
  // a complete project incomplete.
  project.place_placement(44, 40, 100, 14);
  EXPECT_FALSE(project.validation().complete());
}

TEST(UgcProject, ValidationRowsComeInPriorityOrder) {
  UGCProject project = fresh_project("oc");
  const UGCValidation validation = project.validation();
  std::vector<std::string> ids;
  // Validation returns a row for an objective even when nothing is placed for it, so an empty
  // project is enough to compare the whole list and its order.
  for (const auto& row : validation.objectives) ids.push_back(row.objective_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"UGC_OBJECTIVE_TEAM1_SPAWN_POINTS", "UGC_OBJECTIVE_TEAM2_SPAWN_POINTS",
                                           "UGC_OBJECTIVE_TEAM2_ZONE", "UGC_OBJECTIVE_BOMB_SPAWNS",
                                           "UGC_OBJECTIVE_AMMOCRATE_SPAWNS", "UGC_OBJECTIVE_HEALTHCRATE_SPAWNS",
                                           "UGC_OBJECTIVE_BLOCKCRATE_SPAWNS"}));
}

TEST(UgcProject, PlacingAndRemoving) {
  UGCProject project = fresh_project();
  // Cleared first, so that the check after placing proves that place_placement itself sets the
  // flag.
  project.modified_since_publish = false;
  const auto placed = project.place_placement(100, 100, 50, 16);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->mode, "tdm");
  EXPECT_TRUE(project.modified_since_publish);
  EXPECT_FALSE(project.place_placement(100, 100, 50, 16));  // the same object twice

  // The stored object is at (100, 100, 50), so this position is off by one in x and in z together,
  // which is too far for a removal to reach.
  EXPECT_FALSE(project.remove(101, 100, 49));  // diagonal
  // A smaller z is higher up, so z 49 is the block over the object at z 50. The result carries the
  // stored position, not the one asked for.
  const auto removed = project.remove(100, 100, 49);  // one block above
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->position(), (std::array<int, 3>{100, 100, 50}));
  EXPECT_TRUE(project.placements.empty());

  // The current mode's object wins over another mode's, even when the other matches the item.
  project.place_placement(5, 5, 5, 4, "ctf");
  // Both objects share one cell. The removal asks for item 4, which is the ctf object, but the
  // target mode is tdm, so item 7 is the one taken.
  project.place_placement(5, 5, 5, 7, "tdm");
  const auto current = project.remove(5, 5, 5, 4);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->mode, "tdm");

  // A removal below the map's levels still finds a stored object.
  project.place_placement(7, 7, 250, 0);
  EXPECT_TRUE(project.remove(7, 7, 250));
}

TEST(UgcProject, PlacementCapIs8192) {
  UGCProject project = fresh_project();
  // The index is spread over rows of 512, so i = 513 lands on (1, 1) and 8192 placements fill y 0
  // to 15. No cell repeats, so the refusal of duplicates cannot end the loop early.
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(project.place_placement(i % 512, i / 512, 10, 0));
  // Row 100 is still free, so the cap is what refuses this one.
  EXPECT_FALSE(project.place_placement(0, 100, 10, 0));
}

TEST(UgcProject, SidecarMatchesTheGoldenText) {
  test::TempRoot root;
  UGCProjectFields fields;
  fields.title = "Café Ünïcode";
  fields.description = "Desc";
  fields.author = "Ana";
  fields.baseplate = "lunar";
  fields.ground_colors = {{1, 2, 3, 4}};
  fields.prefab_set = 5;
  UGCProject project(std::move(fields));
  // Placed by number but saved by name: item 18 appears in the file as "ugc_base_large". This one
  // object does not complete tdm, so the saved tags stay at "map".
  project.place_placement(1, 2, 3, 18);
  const fs::path path = root / "p/MyMap.ugc";
  project.save(path);
  // The text pins the key order, the four-space indent, unescaped UTF-8 letters and the final
  // newline. The jop_ugc_handle value is 2^64 - 1, which does not fit a signed 64-bit integer. The
  // baseplate stem comes from terrain_spec, so a changed stem there needs no edit here.
  const std::string expected = std::string(R"({
    "use_overhead_image": false,
    "description": "Desc",
    "title": "Café Ünïcode",
    "ugc_entities": [
        {
            "position": [
                1,
                2,
                3
            ],
            "mode": "tdm",
            "item": "ugc_base_large"
        }
    ],
    "ground_colors": [
        [
            1,
            2,
            3,
            4
        ]
    ],
    "skybox_name": "",
    "jop_ugc_handle": 18446744073709551615,
    "author": "Ana",
    "baseplate": ")") + std::string(terrain_spec("lunar").stem) + R"(",
    "modified_since_publish": true,
    "tags": [
        "map"
    ],
    "ugc_target_mode": "tdm",
    "prefab_set": 5
}
)";
  EXPECT_EQ(test::read_file(path), expected);
  EXPECT_FALSE(fs::exists(root / "p/MyMap.ugc.tmp"));

  // Round trip.
  const UGCProject loaded = UGCProject::load(path);
  EXPECT_EQ(loaded.title, "Café Ünïcode");
  // For the placements to compare equal, the name written for item 18 must resolve back to the
  // same item on loading.
  EXPECT_EQ(loaded.placements, project.placements);
  EXPECT_EQ(loaded.prefab_set, 5);

  // The write goes through the .tmp sibling: when that cannot be written, the file keeps its text.
  fs::create_directories(root / "p/MyMap.ugc.tmp");
  project.title = "Changed";
  // A folder cannot be opened as a file for writing, so save fails at the temporary, before the
  // finished sidecar would be replaced.
  EXPECT_THROW(project.save(path), UGCFileError);
  EXPECT_EQ(test::read_file(path), expected);
}

TEST(UgcProject, LoadingRules) {
  // With the leading 0 this gives an array of 100,000 zeros, 200,001 bytes with its brackets. The
  // message shows 64 of them, the opening bracket and the 63 of zeros_shown, and counts the other
  // 199,937.
  std::string many_zeros;
  for (int i = 0; i < 99999; ++i) many_zeros += ",0";
  std::string zeros_shown = "0";
  for (int i = 0; i < 31; ++i) zeros_shown += ",0";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The limits are tried from both sides: z 250 loads and 256 does not, and x 512 is one past the
  // last column. The first case also shows that an item name may be in upper case with a trailing
  // blank. For the long string, 64 letters are shown and 100,000 - 64 = 99,936 counted.
  const std::vector<Case> cases = {
      {R"({"ugc_entities": [{"position": [1, 2, 250], "item": "UGC_HEALTH_DROP "}]})", ""},
      {R"({"ugc_entities": [{"position": [1, 2, 256], "item": 0}]})", "UGC entity z is outside 0..255: 256"},
      {R"({"ugc_entities": [{"position": [512, 2, 3], "item": 0}]})",
       "UGC entity is outside the 512x512 world: (512, 2, 3)"},
      {R"({"ugc_entities": [{"position": [1, 2], "item": 0}]})",
       "UGC entity position must contain exactly three values"},
      {R"({"ugc_entities": [{"position": "123", "item": 0}]})",
       "UGC entity position must be a three-number array"},
      {R"({"ugc_entities": [{"position": [1, 2, 3], "item": 19}]})", "unknown UGC item id 19"},
      {R"({"ugc_entities": "none"})", "ugc_entities must be an array"},
      {R"([1, 2])", "UGC sidecar root must be an object: "},
      {R"({"ground_colors": [[1, 2, 3]]})", "ground colors must be four-byte RGBA values"},
      {R"({"prefab_set": true})", "prefab_set must be a retail palette index from 0 to 5"},
      // An item from the file is quoted short.
      {R"({"ugc_entities": [{"position": [1, 2, 3], "item": ")" + std::string(100000, 'x') + "\"}]}",
       "unknown UGC item '" + std::string(64, 'x') + "'[+99936 bytes]"},
      {R"({"ugc_entities": [{"position": [1, 2, 3], "item": [0)" + many_zeros + "]}]}",
       "unknown UGC item [" + zeros_shown + "[+199937 bytes]"},
  };
  for (const Case& c : cases) {
    // Two of the texts are 100,000 bytes or longer, so the trace shows only the start.
    SCOPED_TRACE(c.text.substr(0, 100));
    try {
      UGCProject::from_sidecar_text(c.text, "stem");
      // Reached only when the text loaded, so a case that expects an error fails here. An
      // exception of another type is not caught and fails the test as well.
      EXPECT_TRUE(c.error.empty());
    } catch (const UGCValueError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }

  // The reader's reason quotes the token it stopped on, cut short.
  try {
    // JSON does not allow a raw newline inside a string, so the reader stops with 100,000 letters
    // already in its token. The message must stay under 400 bytes all the same.
    UGCProject::from_sidecar_text("{\"title\": \"" + std::string(100000, 't') + "\n\"}", "stem");
    ADD_FAILURE() << "a broken string must not load";
  } catch (const UGCValueError& error) {
    const std::string message = error.what();
    EXPECT_THAT(message, ::testing::HasSubstr("last read: "));
    EXPECT_THAT(message, ::testing::HasSubstr("[+"));
    EXPECT_LT(message.size(), 400u);
  }

  // The leading byte order mark is skipped, "cctf" is mapped to "ctf", and the missing title falls
  // back to the stem argument. The colour value 257 wraps to 1 (257 - 256) instead of being
  // clamped to 255.
  const UGCProject old = UGCProject::from_sidecar_text(
      "\xEF\xBB\xBF{\"ugc_target_mode\": \"cctf\", \"tags\": [\"map\", \"CTF\"], \"baseplate\": \"desert\", "
      "\"ground_colors\": [[257, 2, 3, 4]]}",
      "stem");
  EXPECT_EQ(old.target_mode, "ctf");
  EXPECT_EQ(old.title, "stem");
  EXPECT_EQ(old.baseplate, terrain_spec("desert").stem);
  EXPECT_EQ(old.ground_colors, (std::vector<UGCColor>{{1, 2, 3, 4}}));
  // The third argument is the target mode for a sidecar that names none, and it goes through the
  // same mapping of long names.
  EXPECT_EQ(UGCProject::from_sidecar_text("{}", "s", "Territory").target_mode, "tc");
}

TEST(UgcProject, SlugRules) {
  EXPECT_EQ(project_slug("My Map!"), "My_Map");
  // A run of separators becomes one underscore and those at the ends are dropped. A name with
  // nothing left after that, such as "!!!", is an error and not an empty slug.
  EXPECT_EQ(project_slug("  --ab..c__ "), "ab_c");
  EXPECT_EQ(project_slug(std::string(70, 'x')).size(), 64u);
  EXPECT_THROW(project_slug("!!!"), UGCValueError);
}

TEST(UgcProject, BaseplatePresentationReadsLiteralsOnly) {
  test::TempRoot root;
  const fs::path marker = root / "ran";
  // The second line of this text would create the marker file if anything ran it. The three-value
  // colour is skipped here, whereas the same colour in a sidecar is an error.
  const fs::path path = root.write(
      "meta.txt", "import os\nos.system('touch " + marker.string() +
                      "')\nground_colors = [(1,2,3,4),(1,2,3)]\nskybox_texture = 'sky.txt'\n");
  const BaseplatePresentation presentation = read_baseplate_presentation(path);
  EXPECT_EQ(presentation.ground_colors, (std::vector<UGCColor>{{1, 2, 3, 4}}));
  EXPECT_EQ(presentation.skybox_name, "sky.txt");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(UgcProject, CreatingFilesRefusesAnExistingProject) {
  test::TempRoot root;
  test::write_retail_tree(root, "retail", 1);
  const UGCAssetLayout assets = discover_ugc_assets(root / "retail", root.path());
  UGCProject project = fresh_project();
  const auto files = create_project_files(project, root / "out", "New Map", assets, false);
  EXPECT_EQ(files.map, root / "out/New_Map.vxl");
  EXPECT_EQ(test::read_file(files.metadata), test::SYNTHETIC_BASEPLATE_METADATA);
  try {
    // "New Map" and "New_Map" share one slug, so this call meets the files of the first. The error
    // names their common path without an extension, since a project is several files.
    create_project_files(project, root / "out", "New_Map", assets, false);
    FAIL();
  } catch (const UGCFileError& error) {
    EXPECT_EQ(std::string(error.what()), "UGC project already exists: " + (root / "out/New_Map").string());
  }
  EXPECT_NO_THROW(create_project_files(project, root / "out", "New_Map", assets, true));
}

// What an operator may put at one of a new project's files or at its
// temporary: the write never waits on it nor writes through it, replaces only
// a regular file, and says what is in the way; only an operator's link to a
// regular file is written through, and stays. At a temporary, the writer's
// own name, what is there is made anew, or (a folder) named.
TEST(UgcProject, ProjectFilesAreWrittenOnlyOverWhatIsTheirsAndNeverWait) {
  test::TempRoot root;
  test::write_retail_tree(root, "retail", 1);
  const UGCAssetLayout assets = discover_ugc_assets(root / "retail", root.path());
  const test::TempRoot outside;
  const fs::path canary = outside.write("canary.txt", test::CANARY_TEXT);
  for (const char* extension : {".vxl", ".txt", ".ugc"}) {
    for (const bool at_temporary : {false, true}) {
      for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                      test::Plant::device, test::Plant::operator_link}) {
        SCOPED_TRACE(std::string(extension) + ", " + test::plant_name(plant) +
                     (at_temporary ? " at the temporary" : " at the file"));
        const fs::path folder = root / "out";
        // Each round starts without an output folder and with the canary's text restored, because
        // the operator_link round at the file itself rewrites the canary.
        fs::remove_all(folder);
        std::ofstream(canary, std::ios::binary | std::ios::trunc) << test::CANARY_TEXT;
        const fs::path file = folder / (std::string("Map") + extension);
        // The suffix is added to the full name, as in "Map.vxl.tmp", so the three files have
        // separate temporaries.
        const fs::path planted = at_temporary ? fs::path(file.string() + ".tmp") : file;
        if (!test::plant_at(planted, plant, canary)) continue;
        std::string failure;
        // Opening a pipe can block until its other end is opened, so the call runs under a limit
        // of ten seconds. Overwriting is switched on, so an existing file alone is no ground for
        // refusal and the message comes from what was planted.
        ASSERT_TRUE(test::ends_within(10.0,
                                      [&] {
                                        UGCProject project = fresh_project();
                                        try {
                                          create_project_files(project, folder, "Map", assets, true);
                                        } catch (const UGCFileError& error) {
                                          failure = error.what();
                                        }
                                      },
                                      {planted}));
        if (plant == test::Plant::operator_link && !at_temporary) {
          EXPECT_EQ(failure, "");
          EXPECT_NE(test::read_file(canary), test::CANARY_TEXT)
              << "the file the link leads to was not written";
          std::string why;
          EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
          // symlink_status looks at the entry itself, so even a dangling link would count as a
          // leftover beside the link's target.
          EXPECT_FALSE(fs::exists(fs::symlink_status(canary.string() + ".tmp")));
          continue;
        }
        EXPECT_EQ(test::read_file(canary), test::CANARY_TEXT);
        if (!at_temporary) {
          EXPECT_EQ(failure,
                    "cannot write " + file.string() + ": " + file.string() + " is " +
                        test::plant_kind(plant) +
                        (plant == test::Plant::link_to_canary ? ", not followed" : ", not a regular file"));
          std::string why;
          EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
        } else if (plant == test::Plant::folder) {
          EXPECT_EQ(failure, "cannot write " + file.string() + ": " + planted.string() +
                                 " is a folder, not a regular file");
          EXPECT_TRUE(fs::is_directory(planted));
        } else {
          // A pipe, device or link at the temporary is replaced, not opened, so creation succeeds.
          // The finished file must be a regular one, with no temporary left.
          EXPECT_EQ(failure, "");
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
          EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
        }
      }
    }
  }
}

// A project's sidecar is read only from a regular file (through a link
// too), and never waits for a pipe's writer.
TEST(UgcProject, LoadingTakesOnlyARegularFileAndNeverWaits) {
  const test::TempRoot root;
  const fs::path canary = root / "outside/canary.txt";
  for (const test::Plant plant : test::PLANTS) {
    SCOPED_TRACE(test::plant_name(plant));
    const fs::path sidecar = root / "p/Map.ugc";
    if (!test::plant_at(sidecar, plant, canary)) continue;
    std::string failure;
    ASSERT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    try {
                                      UGCProject::load(sidecar);
                                    } catch (const std::exception& error) {
                                      failure = error.what();
                                    }
                                  },
                                  {sidecar}));
    // Reading follows the link, so the canary's text reaches the JSON parser and is rejected
    // there. The other plants are refused for their kind, before any parsing.
    if (plant == test::Plant::link_to_canary) {
      EXPECT_THAT(failure, testing::HasSubstr("UGC sidecar is not valid JSON"));
    } else {
      EXPECT_THAT(failure, testing::HasSubstr("cannot read " + sidecar.string() + ": a "));
      EXPECT_THAT(failure, testing::HasSubstr(", not a regular file"));
    }
    std::string why;
    EXPECT_TRUE(test::plant_untouched(sidecar, plant, canary, &why)) << why;
  }
}

}  // namespace
}  // namespace tf
