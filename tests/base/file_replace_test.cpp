#include "base/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_append.h"
#include "base/file_kind.h"
#include "support/bound_file.h"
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
      SCOPED_TRACE(std::string(test::plant_name(plant)) +
                   (at_temporary ? " at the temporary" : " at the path"));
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
        EXPECT_EQ(error.message(),
                  std::string(test::plant_kind(plant)) +
                      (plant == test::Plant::link_to_canary ? ", not followed" : ", not a regular file"));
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

// An operator's link to a regular file is written through, as an editor
// does: the file it leads to is replaced in its own folder, through a
// temporary beside it, and the link stays. So is a chain of them, and a
// relative link, taken from its own folder.
TEST(FileReplace, AnOperatorsLinkToARegularFileIsWrittenThroughAndStays) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& link, const fs::path& shared)> make;
    fs::path temporary;  // the writer's own, relative to the link's folder
    fs::path used;       // where it then stands, relative to the shared folder
  };
  const std::vector<Case> cases = {
      {"an absolute link",
       [](const fs::path& link, const fs::path& shared) { fs::create_symlink(shared / "bans.json", link); },
       {},
       "bans.json.tmp"},
      {"a relative link",
       [](const fs::path& link, const fs::path&) { fs::create_symlink("../shared/bans.json", link); },
       {},
       "bans.json.tmp"},
      {"a chain of two",
       [](const fs::path& link, const fs::path& shared) {
         fs::create_symlink(shared / "bans.json", link.parent_path() / "middle");
         fs::create_symlink("middle", link);
       },
       {},
       "bans.json.tmp"},
      {"a temporary of the writer's own naming",
       [](const fs::path& link, const fs::path& shared) { fs::create_symlink(shared / "bans.json", link); },
       "list.instance.tmp", "bans.instance.tmp"},
      {"a hidden temporary that names the file",
       [](const fs::path& link, const fs::path& shared) { fs::create_symlink(shared / "bans.json", link); },
       ".list.json.4242-0.tmp", ".bans.json.4242-0.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    const fs::path shared = root / "shared";
    const fs::path link = root / "srv" / "list.json";
    root.write("shared/bans.json", "old\n");
    fs::create_directories(link.parent_path());
    c.make(link, shared);
    const fs::path before = fs::read_symlink(link);
    ReplaceOptions options{.durable = true};
    if (!c.temporary.empty()) options.temporary = link.parent_path() / c.temporary;
    EXPECT_EQ(replace_temporary(link, options.temporary).filename(), c.used);
    std::error_code error;
    ASSERT_TRUE(replace_file(link, "new\n", error, options)) << error.message();
    EXPECT_EQ(test::read_file(shared / "bans.json"), "new\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / c.used)));
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator()),
              c.what == std::string("a chain of two") ? 2 : 1);
  }
}

// An operator's link to anything but a regular file, or to nothing, is left
// as it is, and so is what it leads to: nothing is written, nothing waits,
// and the refusal says what the link leads to.
TEST(FileReplace, AnOperatorsLinkToAnythingElseIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a pipe", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; },
       "a symbolic link to a pipe, not a regular file"},
      {"a folder", [](const fs::path& at) { return fs::create_directory(at); },
       "a symbolic link to a folder, not a regular file"},
      {"a device", [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "a symbolic link to a device, not a regular file"},
      {"nothing", [](const fs::path&) { return true; }, "a symbolic link to nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    const fs::path end = root / "shared" / "end";
    fs::create_directories(end.parent_path());
    if (!c.make(end)) {
      ASSERT_EQ(c.what, std::string("a device")) << "only a device node may be out of reach";
      continue;
    }
    const fs::path link = root / "srv" / "status.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink(end, link);
    bool replaced = true;
    std::error_code error;
    ASSERT_TRUE(test::ends_within(5.0, [&] { replaced = replace_file(link, "new\n", error); }, {end}));
    EXPECT_FALSE(replaced);
    EXPECT_EQ(error.message(), c.said);
    EXPECT_EQ(write_failure_text(link, {}, error), link.string() + " is " + c.said);
    EXPECT_EQ(fs::read_symlink(link), end);
    EXPECT_EQ(fs::exists(fs::symlink_status(end)), c.what != std::string("nothing"));
    if (fs::is_directory(end)) EXPECT_TRUE(fs::is_empty(end));
    EXPECT_EQ(std::distance(fs::directory_iterator(end.parent_path()), fs::directory_iterator()),
              c.what == std::string("nothing") ? 0 : 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link.string() + ".tmp")));
  }
}

// A file replaced keeps its owner, group and exact mode, at its path and
// through a link: as root, a file of another user's stays theirs, so that
// a server running as that user can still write it.
TEST(FileReplace, AReplacedFileKeepsItsOwnerGroupAndMode) {
  const bool root_user = ::geteuid() == 0;
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a link" : "at its path");
    test::TempRoot root;
    const fs::path file = root.write("shared/status.json", "old\n");
    ASSERT_NO_FATAL_FAILURE(test::give_to_another_user(file, root_user));
    fs::path path = file;
    if (through_link) {
      path = root / "srv" / "status.json";
      fs::create_directories(path.parent_path());
      fs::create_symlink(file, path);
    }
    std::error_code error;
    ASSERT_TRUE(replace_file(path, "new\n", error, {.mode = 0600})) << error.message();
    EXPECT_EQ(test::read_file(file), "new\n");
    ASSERT_NO_FATAL_FAILURE(test::expect_still_another_users(file, root_user));
  }
  if (!root_user) GTEST_SKIP() << "the owner is kept only as root; the mode was";
}

// A temporary that cannot be removed (a file an operator mounted there)
// keeps the write from being made, and the refusal names it.
TEST(FileReplace, ATemporaryThatCannotBeRemovedIsNamed) {
  test::TempRoot root;
  const fs::path file = root.write("data/bans.json", "old\n");
  const fs::path temporary = root / "data" / "bans.json.tmp";
  const test::BoundFile bound(temporary);
  if (!bound.mounted()) GTEST_SKIP() << "nothing can be mounted here";
  std::error_code error;
  EXPECT_FALSE(replace_file(file, "new\n", error));
  EXPECT_EQ(write_failure_text(file, {}, error),
            temporary.string() + " is a regular file that cannot be removed (Device or resource busy)");
  EXPECT_EQ(test::read_file(file), "old\n");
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
