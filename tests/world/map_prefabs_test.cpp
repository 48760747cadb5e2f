// Which constructs a map adds to the class menus.

#include "world/map_prefabs.h"

#include <gtest/gtest.h>

#include "runtime/config.h"

namespace tf {
namespace {

using Names = std::vector<std::string>;

TEST(MapPrefabs, FirstKeyEqualIgnoringCaseAtMostEightValidNamesInOrder) {
  ServerConfig config;
  EXPECT_TRUE(map_prefabs(config, "Harbour").empty()) << "no table configured";

  config.map_prefabs = std::vector<std::pair<std::string, Names>>{
      {"harbour", {"Crane", "not valid", "Dock_2", "", "A", "B", "C", "D", "E", "F"}},
      {"HARBOUR", {"Never"}},
      {"Ridge", {}},
  };
  struct Case {
    std::string map;
    Names expected;
  };
  for (const Case& c :
       {Case{"Harbour", {"Crane", "Dock_2", "A", "B", "C", "D"}}, Case{"ridge", {}}, Case{"Elsewhere", {}}}) {
    EXPECT_EQ(map_prefabs(config, c.map), c.expected) << c.map;
  }

  config.ugc_runtime = true;
  EXPECT_TRUE(map_prefabs(config, "Harbour").empty()) << "the map-creator runtime adds none";
}

}  // namespace
}  // namespace tf
