// Which constructs a map adds to the class menus.

#include "world/map_prefabs.h"

#include <gtest/gtest.h>

#include "constructs/prefab_registry.h"
#include "gamedata/enums.h"
#include "runtime/config.h"
#include "support/harness.h"
#include "voxel/kv6.h"

namespace tf {
namespace {

using Names = std::vector<std::string>;

// Installs a registry over a folder holding a one-voxel model of each name.
void install_models(const test::TempRoot& root, const Names& names) {
  // One set of bytes serves for each name, since the cases turn on which names have a model file,
  // not on its shape.
  const auto bytes = voxel::write_kv6(1, 1, 1, {{0, 0, 0, 1, 2, 3}});
  for (const std::string& name : names)
    root.write("prefabs/" + name + ".kv6", std::string(bytes.begin(), bytes.end()));
  // The search folder is set before preload, which has to find the models written above.
  configure_prefab_search_dirs({root / "prefabs"});
  get_registry()->preload();
}

TEST(MapPrefabs, FirstKeyEqualIgnoringCaseAtMostEightValidModelledNamesInOrder) {
  test::TempRoot root;
  install_models(root, {"crane", "Dock_2", "A", "B", "C", "D", "E", "F", "Never"});
  ServerConfig config;
  EXPECT_TRUE(map_prefabs(config, "Harbour").empty()) << "no table configured";

  // "Harbour" matches the first key, so "Never" is not offered although it has a model. The limit
  // of eight counts listed entries before any are dropped: the first eight end at "C", three of
  // them are invalid, empty or without a model, and five remain. "D" and "E" have models but come
  // ninth and tenth.
  config.map_prefabs = std::vector<std::pair<std::string, Names>>{
      {"harbour", {"Crane", "not valid", "Dock_2", "", "No_Model", "A", "B", "C", "D", "E"}},
      {"HARBOUR", {"Never"}},
      {"Ridge", {}},
  };
  struct Case {
    std::string map;
    Names expected;
  };
  // "ridge" finds a key with an empty list and "Elsewhere" finds no key; both give an empty
  // result.
  for (const Case& c :
       {Case{"Harbour", {"Crane", "Dock_2", "A", "B", "C"}}, Case{"ridge", {}}, Case{"Elsewhere", {}}}) {
    EXPECT_EQ(map_prefabs(config, c.map), c.expected) << c.map;
  }

  config.ugc_runtime = true;
  EXPECT_TRUE(map_prefabs(config, "Harbour").empty()) << "the map-creator runtime adds none";
}

TEST(MapPrefabs, ClassesThatOfferMapConstructsGetTheRequestedOnesOnce) {
  test::TempRoot root;
  install_models(root, {"crane", "dock"});
  ServerConfig config;
  config.map_prefabs = std::vector<std::pair<std::string, Names>>{{"Harbour", {"Crane", "Dock"}}};
  EXPECT_TRUE(class_offers_map_prefabs(0));
  EXPECT_FALSE(class_offers_map_prefabs(4)) << "the zombie";
  EXPECT_FALSE(class_offers_map_prefabs(9999));
  // "CRANE" and "crane" fold into one entry, spelled as the map's table spells it, and "Tower" is
  // dropped because the map does not list it.
  EXPECT_EQ(selected_map_prefabs(config, 0, {"CRANE", "crane", "Tower", "dock"}, "harbour"),
            (Names{"Crane", "Dock"}));
  EXPECT_TRUE(selected_map_prefabs(config, 4, {"Crane"}, "harbour").empty());
}

}  // namespace
}  // namespace tf
