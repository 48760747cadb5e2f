/*
 * Writes small voxel models into a temporary folder, loads them as bot prefab geometry, and checks
 * which names are accepted and how the cells are turned. The search folders are a process-wide
 * setting, so each test holds a ModelFolder for as long as it loads.
 */
#include "bots/runtime/bot_prefab_geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "constructs/prefab_models.h"
#include "constructs/prefab_registry.h"
#include "support/harness.h"

namespace tf::test {
namespace {

// A model folder installed as the registry's for one test.
struct ModelFolder {
  ModelFolder() { configure_prefab_search_dirs({root / "models"}); }
  // Points the search at a folder that is never created, so that later tests cannot pick up these
  // models. `root` is still alive here, because members are destroyed after this body.
  ~ModelFolder() { configure_prefab_search_dirs({root / "none"}); }
  TempRoot root;
};

std::vector<std::string> names_of(const std::vector<bots::PrefabGeometry>& loaded) {
  std::vector<std::string> out;
  for (const auto& g : loaded) out.push_back(g.name);
  return out;
}

TEST(BotPrefabGeometry, TheFirstTwentyNamesAreExaminedRepeatsIncluded) {
  ModelFolder folder;
  write_box(folder.root, "models/prefab_ladder.kv6", 1, 2, 3);
  write_box(folder.root, "models/late.kv6", 1, 1, 1);
  // The second spelling differs only in case and counts as a repeat: it gives no second result but
  // still uses up one of the twenty places.
  std::vector<std::string> names{"prefab_ladder", "PREFAB_LADDER"};
  for (int i = 2; i < 20; ++i) names.push_back("absent_" + std::to_string(i));
  names.push_back("late");  // the 21st name, the 20th distinct one
  EXPECT_EQ(names_of(bots::load_bot_prefab_geometry(names)), std::vector<std::string>{"prefab_ladder"});
  // Without the repeat, "late" moves from 21st to 20th place and is examined.
  names.erase(names.begin() + 1);
  EXPECT_EQ(names_of(bots::load_bot_prefab_geometry(names)), (std::vector<std::string>{"prefab_ladder", "late"}));
}

TEST(BotPrefabGeometry, AtMost256CellsAndAHalfTurnNegatesXAndY) {
  ModelFolder folder;
  write_box(folder.root, "models/full.kv6", 8, 8, 4);  // 256
  std::vector<voxel::Kv6Point> over = box_points(8, 8, 4);
  // One extra cell at x 8 makes 257 and widens the model to 9.
  over.push_back({8, 0, 0, 1, 2, 3});
  write_model(folder.root, "models/over.kv6", 9, 8, 4, over);  // 257
  // The oversized model is asked for first, to show that it is dropped whole, not trimmed, and
  // does not stop the next name from loading.
  const std::vector<std::string> names{"over", "Full"};
  const std::vector<bots::PrefabGeometry> loaded = bots::load_bot_prefab_geometry(names);
  ASSERT_EQ(names_of(loaded), std::vector<std::string>{"full"});
  const bots::PrefabGeometry& full = loaded.front();
  EXPECT_EQ(full.block_count, 256);
  ASSERT_EQ(full.cells_by_yaw[2].size(), full.cells_by_yaw[0].size());
  // Cells are compared index by index, so each turn must keep them in the same order.
  for (std::size_t i = 0; i < full.cells_by_yaw[0].size(); ++i) {
    const bots::VoxelCoordinate c = full.cells_by_yaw[0][i];
    EXPECT_EQ(full.cells_by_yaw[2][i], (bots::VoxelCoordinate{-c.x, -c.y, c.z}));
  }
  const auto [low, high] = full.bounds_by_yaw[0];
  // Negating swaps the ends of a range: x from 0 to 7 would become -7 to 0. The new low corner
  // therefore comes from the old high one, while z stays as it is.
  EXPECT_EQ(full.bounds_by_yaw[2],
            (std::pair{bots::VoxelCoordinate{-high.x, -high.y, low.z}, bots::VoxelCoordinate{-low.x, -low.y, high.z}}));
}

}  // namespace
}  // namespace tf::test
