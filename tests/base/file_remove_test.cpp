#include "base/file_remove.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_kind.h"
#include "base/file_replace.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Only a regular file at our name goes, or a folder for a work folder of
// ours; whatever else is there stays, refused by what it is, and a link's
// target is never touched.
TEST(FileRemove, TakesOnlyWhatIsOursByItsKind) {
  test::TempRoot root;
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  const fs::path name = root / "state" / "ours";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a work folder" : "a file");
    const auto remove = [&](std::error_code& error) {
      return folder ? remove_own_folder(name, error) : remove_regular_file(name, error);
    };
    std::error_code error;
    EXPECT_TRUE(remove(error)) << "nothing there is nothing to remove";
    EXPECT_FALSE(error);
    if (folder) {
      root.write("state/ours/inner/file", "x");
      ASSERT_TRUE(fs::create_directories(root / "elsewhere"));
      fs::create_directory_symlink(root / "elsewhere", name / "inner" / "link");
    } else {
      root.write("state/ours", "x");
    }
    EXPECT_TRUE(remove(error)) << error.message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    EXPECT_TRUE(fs::is_directory(root / "elsewhere") || !folder) << "a link inside was followed";
    for (const test::Plant plant : test::PLANTS) {
      if (folder && plant == test::Plant::folder) continue;
      SCOPED_TRACE(test::plant_name(plant));
      if (!test::plant_at(name, plant, canary)) continue;
      EXPECT_FALSE(remove(error));
      EXPECT_EQ(error.category(), file_kind_category()) << error.message();
      std::string why;
      EXPECT_TRUE(test::plant_untouched(name, plant, canary, &why)) << why;
    }
    fs::remove_all(name);
  }
}

// A file replaced keeps its mode exactly, the umask not taken again; a new
// one gets the mode asked for, less the umask.
TEST(FileReplace, KeepsTheModeOfTheFileItReplaces) {
  test::TempRoot root;
  const mode_t previous = ::umask(022);
  const fs::path file = root / "shared.toml";
  std::error_code error;
  ASSERT_TRUE(replace_file(file, "first\n", error, {.mode = 0660, .keep_mode = true})) << error.message();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ::chmod(file.c_str(), 0660);
  ASSERT_TRUE(replace_file(file, "second\n", error, {.keep_mode = true})) << error.message();
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(test::read_file(file), "second\n");
  ::umask(previous);
}

}  // namespace
}  // namespace tf
