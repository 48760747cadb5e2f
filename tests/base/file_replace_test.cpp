#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_append.h"
#include "base/file_kind.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// A regular file, or none, is replaced whole, in the mode asked for, and
// nothing is left at the temporary.
TEST(FileReplace, ReplacesARegularFileOrNoneWhole) {
  test::TempRoot root;
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over a file" : "where there was none");
    const fs::path file = root / "state" / "file.json";
    if (existed) root.write("state/file.json", "old text that is longer\n");
    std::error_code error;
    ASSERT_TRUE(replace_file(file, "new\n", error, {.mode = 0600, .durable = true, .make_folder = true}))
        << error.message();
    EXPECT_EQ(test::read_file(file), "new\n");
    EXPECT_FALSE(fs::exists(root / "state" / "file.json.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    if (!existed) {
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// What an operator left at the file's path or at its temporary: the write
// never waits, leaves a link's target and the thing itself as they were,
// and says what is in the way. At the temporary, which is the writer's own,
// whatever is there is made anew (a folder there fails the write).
TEST(FileReplace, NeverWaitsOnNorWritesThroughWhatIsPlanted) {
  test::TempRoot root;
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  for (const test::Plant plant : test::PLANTS) {
    for (const bool at_temporary : {false, true}) {
      SCOPED_TRACE(std::string(test::plant_name(plant)) + (at_temporary ? " at the temporary" : " at the path"));
      const fs::path file = root / "data" / "bans.json";
      fs::remove_all(root / "data");
      fs::create_directories(root / "data");
      const fs::path planted = at_temporary ? fs::path(file.string() + ".tmp") : file;
      if (!test::plant_at(planted, plant, canary)) continue;
      bool replaced = false;
      std::error_code error;
      ASSERT_TRUE(test::ends_within(5.0, [&] { replaced = replace_file(file, "new\n", error); }, {planted}));
      if (!at_temporary) {
        EXPECT_FALSE(replaced);
        EXPECT_EQ(error.category(), file_kind_category());
        EXPECT_EQ(error.message(), std::string(test::plant_kind(plant)) + ", not a regular file");
        std::string why;
        EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
      } else if (plant == test::Plant::folder) {
        EXPECT_FALSE(replaced);
        EXPECT_TRUE(fs::is_directory(planted));
      } else {
        EXPECT_TRUE(replaced) << error.message();
        EXPECT_EQ(test::read_file(file), "new\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
      }
      EXPECT_EQ(test::read_file(canary), test::CANARY_TEXT);
    }
  }
}

// Appending takes a regular file only, never through a link of another
// user's, and never waits in its open.
TEST(FileAppend, OpensOnlyARegularFileAndNeverWaits) {
  test::TempRoot root;
  const fs::path canary = root / "outside" / "canary.txt";
  for (const test::Plant plant : test::PLANTS) {
    SCOPED_TRACE(test::plant_name(plant));
    const fs::path file = root / "logs" / "server.log";
    if (!test::plant_at(file, plant, canary)) continue;
    int fd = -1;
    std::error_code error;
    ASSERT_TRUE(test::ends_within(5.0, [&] { fd = open_for_appending(file, error); }, {file}));
    EXPECT_LT(fd, 0);
    EXPECT_EQ(error.category(), file_kind_category()) << error.message();
    std::string why;
    EXPECT_TRUE(test::plant_untouched(file, plant, canary, &why)) << why;
  }
  // A regular file, its folder made, opens for appending and closes on exec.
  const fs::path made = root / "new" / "folder" / "file.log";
  std::error_code error;
  const int fd = open_for_appending(made, error, {.make_folder = true});
  ASSERT_GE(fd, 0) << error.message();
  EXPECT_TRUE((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  EXPECT_TRUE((::fcntl(fd, F_GETFL) & O_APPEND) != 0);
  EXPECT_FALSE((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
  ::close(fd);
}

}  // namespace
}  // namespace tf
