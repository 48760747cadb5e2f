#include "base/operator_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_kind.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// A chain of the operator's links leads to its last name, relative links
// taken from their own folder; a name that is no link, or names nothing,
// is itself.
TEST(OperatorLink, FollowsTheOperatorsLinksToTheirEnd) {
  test::TempRoot root;
  const fs::path target = root.write("shared/bans.json", "{}");
  fs::create_directories(root / "srv");
  fs::create_symlink("../shared/bans.json", root / "srv" / "middle.json");
  fs::create_symlink(root / "srv" / "middle.json", root / "srv" / "bans.json");
  fs::create_symlink(root / "nowhere" / "file", root / "srv" / "dangling");
  struct Case {
    fs::path path;
    fs::path leads_to;
    bool through_link;
  };
  const Case cases[] = {
      {root / "srv" / "bans.json", root / "srv" / ".." / "shared" / "bans.json", true},
      {target, target, false},
      {root / "srv" / "missing", root / "srv" / "missing", false},
      {root / "srv" / "dangling", root / "nowhere" / "file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::error_code error;
    bool through = false;
    const std::optional<fs::path> found = follow_operators_links(c.path, error, &through);
    ASSERT_TRUE(found.has_value()) << error.message();
    EXPECT_EQ(*found, c.leads_to);
    EXPECT_EQ(through, c.through_link);
  }
}

// A link of another owner anywhere in the chain is not followed, and a
// loop ends at the limit.
TEST(OperatorLink, RefusesALinkOfAnotherOwnerAndALoop) {
  test::TempRoot root;
  const fs::path canary = root / "outside" / "canary.txt";
  if (!test::plant_at(root / "srv" / "foreign", test::Plant::link_to_canary, canary))
    GTEST_SKIP() << "a link of another user's is made only as root";
  fs::create_symlink(root / "srv" / "foreign", root / "srv" / "mine");
  for (const char* name : {"foreign", "mine"}) {
    SCOPED_TRACE(name);
    std::error_code error;
    EXPECT_FALSE(follow_operators_links(root / "srv" / name, error).has_value());
    EXPECT_TRUE(is_foreign_link(error));
    EXPECT_EQ(error.message(), "a symbolic link of another user's, not followed");
  }
  fs::create_symlink(root / "srv" / "loop_b", root / "srv" / "loop_a");
  fs::create_symlink(root / "srv" / "loop_a", root / "srv" / "loop_b");
  std::error_code error;
  EXPECT_FALSE(follow_operators_links(root / "srv" / "loop_a", error).has_value());
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace tf
