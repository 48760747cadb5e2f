// Finding and loading construct models by name.

#include "constructs/prefab_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "prefab_models.h"

namespace tf {
namespace {

// Each folder's model has a different size, so the block count tells which file was loaded: 1 for
// first/Wall.KV6, 2 for second/wall.kv6. Neither the extension's case nor a folder that does not
// exist may get in the way, and a file without the model extension is no model even when its stem
// is asked for.
TEST(PrefabRegistry, NamesIgnoreCaseAndTheFirstFolderWins) {
  test::TempRoot root;
  test::write_box(root, "first/Wall.KV6", 1, 1, 1);
  test::write_box(root, "second/wall.kv6", 2, 1, 1);
  test::write_box(root, "second/Tower.kv6", 1, 1, 3);
  root.write("second/notes.txt", "not a model");
  PrefabRegistry registry({root / "first", root / "second", root / "absent"});
  const auto upper = registry.get("WALL");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->block_count(), 1U) << "the first folder's file";
  // Pointers are compared, not contents: a lookup in another case must give back the same object.
  EXPECT_EQ(registry.get("wall"), upper) << "one cached model";
  ASSERT_NE(registry.get("tower"), nullptr);
  EXPECT_EQ(registry.get("tower")->block_count(), 3U);
  EXPECT_EQ(registry.get("notes"), nullptr);
}

// The capture starts before the registry exists, so its counts cover preloading as well as the
// later lookups. A failed name has to be remembered in one spelling, or asking for "Broken" after
// "broken" would log again.
TEST(PrefabRegistry, MissingAndMalformedModelsAreLoggedOnce) {
  test::TempRoot root;
  test::write_box(root, "prefabs/good.kv6", 2, 2, 2);
  root.write("prefabs/broken.kv6", "Kvxl and nothing else");
  test::LogCapture logs;
  PrefabRegistry registry({root / "prefabs"});
  EXPECT_EQ(registry.preload(), 1U) << "the broken file is refused";
  EXPECT_EQ(logs.count("Prefab load FAILED"), 1U);
  EXPECT_EQ(logs.count("Prefab loaded: good (8 blocks)"), 1U);
  EXPECT_EQ(registry.get("broken"), nullptr);
  EXPECT_EQ(registry.get("Broken"), nullptr);
  EXPECT_EQ(logs.count("broken"), 1U) << "a malformed model costs one line in all";

  EXPECT_EQ(registry.get("ghost"), nullptr);
  EXPECT_EQ(registry.get("GHOST"), nullptr);
  EXPECT_EQ(logs.count("Prefab model not found: ghost"), 1U);
  EXPECT_TRUE(logs.contains("(searched ['")) << "the folders are listed";
}

TEST(PrefabRegistry, ConfiguringNeedsAFolderAndReplacesTheRegistry) {
  EXPECT_THROW(
      {
        try {
          // The message is checked in the inner handler, and the rethrow then lets EXPECT_THROW
          // check the type.
          configure_prefab_search_dirs({});
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "at least one prefab search directory is required");
          throw;
        }
      },
      std::invalid_argument);
  test::TempRoot root;
  test::write_box(root, "models/crate.kv6", 1, 1, 1);
  configure_prefab_search_dirs({root / "models"});
  const auto registry = get_registry();
  EXPECT_TRUE(registry->search_dirs().front().is_absolute());
  EXPECT_NE(registry->get("crate"), nullptr);
  // A folder that does not exist is accepted here; its lookups just find nothing.
  configure_prefab_search_dirs({root / "elsewhere"});
  EXPECT_NE(get_registry(), registry);
  EXPECT_EQ(get_registry()->get("crate"), nullptr);
}

}  // namespace
}  // namespace tf
