#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/launcher.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::TempRoot;

std::string refusal_of(auto&& attempt) {
  try {
    attempt();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(accepted)";
}

// A --config file the reader cannot parse is refused with the loader's own
// sentence for the root config.toml: the reason and position, nothing quoted
// from the file, whose lines may hold passwords.
TEST(SelectConfigTest, UnparsableFileGivesTheLoadersSanitizedReason) {
  TempRoot root;
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  const char* const breakers[] = {"password = Zecret\n", "password = \"Se\\qret\"\n",
                                  "password = \"a\" Zecret\n", "name = 'Z\n"};
  for (const char* line : breakers) {
    const auto file = root.write("other.toml", std::string("[server]\n") + line);
    const std::string selected = refusal_of([&] { select_config(paths, file); });
    EXPECT_EQ(selected, refusal_of([&] { load_config(file); })) << line;
    EXPECT_THAT(selected, ::testing::StartsWith("cannot parse configuration file " + file.string() + ": "));
    EXPECT_THAT(selected, ::testing::HasSubstr("(line 2, column "));
    EXPECT_EQ(selected.find('Z'), std::string::npos) << selected;
    EXPECT_EQ(selected.find("\\q"), std::string::npos) << selected;
  }
  EXPECT_THROW(select_config(paths, root.path()), ConfigSelectionError);
  const auto good = root.write("good.toml", "[server]\nname = \"x\"\n");
  EXPECT_EQ(select_config(paths, good).config, good);
}

}  // namespace
}  // namespace tf
