// The editor terrains and the search for the retail installation's assets.

#include <gtest/gtest.h>

#include "creator/env_guard.h"
#include "creator/retail_tree.h"
#include "creator/ugc_assets.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Checks how terrain names are resolved, which installation the asset search settles on, and which
// models are offered for a terrain. The tests build small retail trees in a temporary root, damage
// or rename parts of them, and run discover_ugc_assets on the result. An explicit root comes
// before the one in the environment, and a retail directory below the search base is tried as
// well. The layout that comes back then answers for terrain files and prefab palettes.
TEST(UgcTerrains, SpecAcceptsKeysStemsAndFileNames) {
  EXPECT_EQ(terrain_spec("Desert ").key, "desert");
  EXPECT_EQ(terrain_spec(ugc_terrains()[1].stem).key, "lunar");
  EXPECT_EQ(terrain_spec("maps/" + std::string(ugc_terrains()[2].stem) + ".vxl").key, "mountain");
  EXPECT_EQ(terrain_spec("marsh").prefab_tag, 2);
  EXPECT_EQ(terrain_spec("snowy").prefab_tag, 3);
  EXPECT_EQ(terrain_spec("water").prefab_tag, 2);
  try {
    terrain_spec("volcano");
    FAIL() << "accepted an unknown terrain";
  } catch (const UGCValueError& error) {
    EXPECT_STREQ(error.what(),
                 "unknown UGC terrain 'volcano'; choose one of: desert, lunar, mountain, grassland, temple, urban, "
                 "marsh, snowy, water");
  }
}

TEST(UgcAssets, CommandLineRootWinsEvenWhenIncomplete) {
  test::TempRoot root;
  const fs::path good = test::write_retail_tree(root, "good");
  test::write_retail_tree(root, "broken");
  const std::string stem(ugc_terrains()[0].stem);
  // Only the metadata goes and the map file stays, so the terrain is half there.
  fs::remove(root / ("broken/ugc/maps/" + stem + ".txt"));
  test::EnvGuard env("JOP_RETAIL_ROOT", good.c_str());

  // With no explicit root the environment's tree is used.
  EXPECT_EQ(discover_ugc_assets(std::nullopt, root.path()).root, good);
  try {
    // The explicit root fails outright instead of falling back to the complete tree in the
    // environment.
    discover_ugc_assets(root / "broken", root.path());
    FAIL() << "an incomplete installation was accepted";
  } catch (const UGCFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "retail terrain " + stem + " is incomplete in " + (root / "broken/ugc/maps").string());
  }
}

TEST(UgcAssets, NothingFoundNamesEveryCandidate) {
  test::TempRoot root;
  test::EnvGuard env("JOP_RETAIL_ROOT", nullptr);
  try {
    discover_ugc_assets(root / "nowhere", root.path());
    FAIL();
  } catch (const UGCFileError& error) {
    EXPECT_EQ(std::string(error.what()), "could not locate retail UGC assets; checked: " +
                                             (root / "nowhere").string() + ", " + (root / "retail").string());
  }
}

TEST(UgcAssets, UpperCaseBaseplateFilesAreFound) {
  test::TempRoot root;
  const fs::path tree = test::write_retail_tree(root, "retail", 1);
  const std::string stem(ugc_terrains()[3].stem);
  fs::rename(tree / "ugc/maps" / (stem + ".vxl"), tree / "ugc/maps" / (stem + ".VXL"));
  fs::rename(tree / "ugc/maps" / (stem + ".txt"), tree / "ugc/maps" / (stem + ".TXT"));
  const UGCAssetLayout assets = discover_ugc_assets(std::nullopt, root.path());
  const auto [map, metadata] = assets.terrain_files(terrain_spec("grassland"));
  // The returned paths keep the spelling found on disk.
  EXPECT_EQ(map.filename(), stem + ".VXL");
  EXPECT_EQ(metadata.filename(), stem + ".TXT");
}

TEST(UgcAssets, PalettesFollowTheTerrainTagAndTheInstalledNames) {
  test::TempRoot root;
  // Zero generated models, so the palettes hold only the files written below.
  const fs::path tree = test::write_retail_tree(root, "retail", 0);
  for (const char* name : {"Hut.kv6", "ROCK.kv6", "crane.KV6", "Tower.kv6", "notes.txt"}) {
    root.write(std::string("retail/ugc/kv6/") + name, "x");
  }
  // Keys match installed names without regard to case. The missing entry has no file and is never
  // offered, and the tags decide the rest: snowy has tag 3, which the rock entry lists and the hut
  // entry does not.
  const std::map<std::string, std::vector<int>> table = {
      {"hut", {7, 2}}, {"rock", {8, 3, 2}}, {"Rock", {2}}, {"Crane", {10, 5}}, {"tower", {7, 1}},
      {"missing", {7, 2, 3}}};
  const UGCAssetLayout assets = discover_ugc_assets(std::nullopt, root.path());
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("marsh"), table), (std::vector<std::string>{"Hut", "ROCK"}));
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("water"), table), (std::vector<std::string>{"Hut", "ROCK"}));
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("snowy"), table), (std::vector<std::string>{"ROCK"}));
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("urban"), table), (std::vector<std::string>{"crane"}));
  // No installed model carries this terrain's tag, so the palette is empty; an empty table, in
  // contrast, turns the filter off.
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("lunar"), table), (std::vector<std::string>{}));
  // Without a catalogue every installed model is offered.
  EXPECT_EQ(assets.compatible_prefabs(terrain_spec("lunar"), {}),
            (std::vector<std::string>{"crane", "Hut", "ROCK", "Tower"}));
  // notes.txt is not counted, while crane.KV6 is despite its upper-case extension.
  EXPECT_EQ(assets.model_count(), 4u);
}

}  // namespace
}  // namespace tf
