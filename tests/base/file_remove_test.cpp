#include "base/file_remove.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_kind.h"
#include "base/file_replace.h"
#include "support/harness.h"
#include "support/mounted_folder.h"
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

// Another filesystem at or inside a work folder of ours is not ours: at the
// folder it is refused and nothing goes; inside, everything of ours around
// it goes, the mount stays with all it holds, and the removal says which.
TEST(FileRemove, StaysOnTheFoldersOwnFilesystem) {
  struct Case {
    test::MountKind kind;
    const char* at;  // below the folder; empty: the folder itself
    bool file;       // a file mounted over a file of ours
  };
  const Case cases[] = {
      {test::MountKind::bind, "", false},
      {test::MountKind::tmpfs, "", false},
      {test::MountKind::bind, "inner/theirs", false},
      {test::MountKind::tmpfs, "inner/theirs", false},
      {test::MountKind::bind, "inner/theirs.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(test::mount_kind_name(c.kind)) + " at " + (*c.at ? c.at : "the folder"));
    test::TempRoot root;
    const fs::path folder = root / "work";
    root.write("work/ours.txt", "ours");
    root.write("work/inner/deeper/ours.txt", "ours");
    const fs::path at = folder / c.at;
    const fs::path source = c.file ? root.write("elsewhere.txt", "the mount's own") : root / "elsewhere";
    if (c.file) {
      root.write(fs::relative(at, root.path()).string(), "ours");
    } else {
      fs::create_directories(at);
      fs::create_directories(source);
    }
    const test::MountedFolder mount(source, at, c.kind);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
    const fs::path theirs = c.file ? at : at / "theirs.txt";
    if (!c.file) std::ofstream(theirs) << "the mount's own";
    std::error_code error;
    fs::path kept;
    EXPECT_FALSE(remove_own_folder(folder, error, &kept));
    EXPECT_EQ(test::read_file(theirs), "the mount's own");
    if (*c.at == '\0') {
      EXPECT_EQ(error, folder_removal_error(FolderRemovalKept::mount_point)) << error.message();
      EXPECT_EQ(error.message(), "a mount point, left as it is");
      EXPECT_TRUE(kept.empty()) << kept;
      continue;
    }
    EXPECT_EQ(error, folder_removal_error(FolderRemovalKept::holds_a_mount)) << error.message();
    EXPECT_EQ(kept, at);
    EXPECT_FALSE(fs::exists(folder / "ours.txt"));
    EXPECT_FALSE(fs::exists(folder / "inner/deeper"));
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      left.push_back(entry.path().lexically_relative(folder).string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        c.file ? std::vector<std::string>{"inner", "inner/theirs.txt"}
               : std::vector<std::string>{"inner", "inner/theirs", "inner/theirs/theirs.txt"};
    EXPECT_EQ(left, expected);
  }
}

// The list of mounts names each mount point in its fifth field, with a
// space, a tab, a line break and a backslash written as octal escapes.
TEST(FileRemove, ReadsTheMountPointsTheSystemLists) {
  const std::string listed =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "35 22 0:30 / /srv/game\\040data rw - tmpfs tmpfs rw\n"
      "36 22 0:31 /sub /srv/a\\011b\\012c\\134d rw - xfs /dev/sdb1 rw\n"
      "37 22 0:32 / /srv/odd\\9x\\04 rw - tmpfs tmpfs rw\n"
      "\n"
      "38 22\n";
  EXPECT_EQ(listed_mount_points(listed),
            (std::vector<std::string>{"/", "/srv/game data", "/srv/a\tb\nc\\d", "/srv/odd\\9x\\04"}));
  EXPECT_TRUE(listed_mount_points("").empty());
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
