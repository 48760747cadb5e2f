/*
 * Checks how the runtime finds its folders and files, reads its release version and dates its
 * build. Paths are resolved from a root folder, and the tests move the current directory and HOME
 * to show which results depend on them. Version and build files are written into temporary roots,
 * good and bad ones alike, and the outcome or the exact refusal is compared. The current directory
 * and the environment belong to the whole process, so two scoped helpers put them back when a test
 * ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "runtime/build_info.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "support/harness.h"

namespace tf {
namespace {
namespace fs = std::filesystem;

// Runs a block from another current directory and comes back.
class ScopedCwd {
 public:
  // The old directory is saved in the initializer list, which runs before the body changes it.
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Points HOME at another folder for the length of a scope. The environment is shared by the whole
// process, so no other thread should be using it meanwhile.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("HOME")) previous_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous_) {
      setenv("HOME", previous_->c_str(), 1);
    } else {
      // A HOME that was not set is removed again; setting it to an empty value would leave a
      // different environment behind.
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// The temporary folder may itself be reached through a link, so expected paths are built from its
// resolved form, as the code under test does with its root.
fs::path canonical_dir(const test::TempRoot& root) {
  return fs::weakly_canonical(root.path());
}

TEST(RuntimePathsTest, StandardLayoutBelowTheRootWhateverTheCurrentDirectory) {
  test::TempRoot root;
  test::TempRoot elsewhere;
  // Declared after the temporary roots and so destroyed before them: the process has left the
  // folder by the time its TempRoot goes.
  ScopedCwd cwd(elsewhere.path());
  fs::path base = canonical_dir(root);
  // The folder "sub" is not made here, and the ".." after it must still lead back to the root.
  RuntimePaths paths = RuntimePaths::from_root(root.path() / "sub" / "..");
  EXPECT_EQ(paths.root, base);
  EXPECT_EQ(paths.config, base / "config.toml");
  EXPECT_EQ(paths.maps, base / "maps");
  EXPECT_EQ(paths.prefabs, base / "prefabs");
  EXPECT_EQ(paths.plugins, base / "plugins");
  EXPECT_EQ(paths.logs, base / "logs");
  EXPECT_EQ(paths.bans, base / "bans.json");

  // A relative path goes below the root, not below the current directory; an absolute one keeps
  // its place and is only normalized.
  EXPECT_EQ(paths.resolve_configured_path("maps2"), base / "maps2");
  EXPECT_EQ(paths.resolve_configured_path("/srv/maps/../maps"), fs::path("/srv/maps"));
}

// A configured path keeps its last name, a link there included: what is
// done at the path (a file moved aside, a write renamed over it) is never
// done to what the link leads to. The folders on its way are resolved.
TEST(RuntimePathsTest, AConfiguredPathKeepsItsLastNameAndResolvesItsFolders) {
  test::TempRoot root;
  test::TempRoot elsewhere;
  const fs::path base = canonical_dir(root);
  // A link whose target is easy to tell apart: if the last name were resolved, the result would be
  // /dev/null instead of a path below the root.
  fs::create_symlink("/dev/null", root.path() / "bans.json");
  fs::create_symlink(elsewhere.path(), root.path() / "linked");
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  EXPECT_EQ(paths.resolve_configured_path("bans.json"), base / "bans.json");
  EXPECT_EQ(paths.resolve_configured_path(root.path().string() + "/bans.json"), base / "bans.json");
  // The same link is treated in two ways. Here it is a folder on the way and is followed; on the
  // next line it is the last name and is kept.
  EXPECT_EQ(paths.resolve_configured_path("linked/bans.json"), canonical_dir(elsewhere) / "bans.json");
  EXPECT_EQ(paths.resolve_configured_path("linked"), base / "linked");
  // A trailing slash leaves std::filesystem with an empty file name, so splitting the path as it
  // stands would take "linked" for a folder on the way and follow it.
  EXPECT_EQ(paths.resolve_configured_path("linked/"), base / "linked");
  // A final ".." is no name to keep. It means the parent of the folder the link leads to, while
  // cancelling it against "linked" in the text alone would give the root.
  EXPECT_EQ(paths.resolve_configured_path("linked/.."), fs::weakly_canonical(elsewhere.path() / ".."));
  EXPECT_EQ(paths.resolve_configured_path("maps/./x/../bans.json"), base / "maps" / "bans.json");
  // The default bans path goes through the same rule, so the link at bans.json is kept in the
  // configuration as well.
  const ServerConfig anchored = apply_runtime_paths(ServerConfig{}, paths);
  EXPECT_EQ(anchored.bans_path, (base / "bans.json").string());
}

TEST(RuntimePathsTest, DiscoverUsesTheExecutableFolder) {
  RuntimePaths paths = RuntimePaths::discover();
  // The root is the folder of the running program, which here is the test binary.
  EXPECT_EQ(paths.root, fs::weakly_canonical(executable_path().parent_path()));
}

TEST(RuntimePathsTest, TildeExpandsToTheHomeFolder) {
  test::TempRoot root;
  test::TempRoot home;
  // HOME has to be changed before the paths are resolved, and it is put back before the temporary
  // home is destroyed.
  ScopedHome scoped(home.path());
  RuntimePaths paths = RuntimePaths::from_root(root.path());
  EXPECT_EQ(paths.resolve_configured_path("~/games/maps"),
            fs::weakly_canonical(home.path() / "games" / "maps"));
  EXPECT_EQ(paths.resolve_configured_path("~"), fs::weakly_canonical(home.path()));
}

TEST(RuntimePathsTest, WithConfigTakesARelativeFileFromTheCurrentDirectoryOnly) {
  test::TempRoot root;
  test::TempRoot elsewhere;
  // The root is fixed before the current directory changes, so the config path below can only have
  // followed the new directory.
  RuntimePaths paths = RuntimePaths::from_root(root.path());
  ScopedCwd cwd(elsewhere.path());
  RuntimePaths changed = paths.with_config("alt.toml");
  EXPECT_EQ(changed.config, canonical_dir(elsewhere) / "alt.toml");
  // Choosing another config file moves nothing else: the root and the folders derived from it
  // stay.
  EXPECT_EQ(changed.root, paths.root);
  EXPECT_EQ(changed.maps, paths.maps);
  EXPECT_EQ(changed.logs, paths.logs);
  EXPECT_EQ(changed.bans, paths.bans);
}

TEST(RuntimePathsTest, ApplyRuntimePathsAnchorsFoldersButNotTheLogFile) {
  test::TempRoot root;
  test::TempRoot elsewhere;
  ScopedCwd cwd(elsewhere.path());
  RuntimePaths paths = RuntimePaths::from_root(root.path());
  fs::path base = paths.root;
  // Fields not set below keep their defaults, which are anchored below the root like configured
  // relative paths, as plugins_path and bans_path show.
  ServerConfig config;
  config.maps_path = "maps2";
  config.prefabs_path = "/opt/prefabs";
  config.log_file = "logs2/my.log";
  config.steam.helper_path = "";
  config.steam.steamclient_dir = "client";
  ServerConfig anchored = apply_runtime_paths(config, paths);
  EXPECT_EQ(anchored.maps_path, (base / "maps2").string());
  EXPECT_EQ(anchored.prefabs_path, "/opt/prefabs");
  EXPECT_EQ(anchored.plugins_path, (base / "plugins").string());
  EXPECT_EQ(anchored.bans_path, (base / "bans.json").string());
  EXPECT_EQ(anchored.renewal.results_path, (base / "state" / "round-results.sqlite3").string());
  EXPECT_EQ(anchored.steam.runtime_dir, (base / "steam-runtime").string());
  EXPECT_EQ(anchored.steam.steamclient_dir, (base / "client").string());
  EXPECT_EQ(anchored.steam.helper_path, "");
  // The log file is the exception: it is passed on exactly as configured, still relative.
  EXPECT_EQ(anchored.log_file, "logs2/my.log");
  // The suspicion report file is anchored like the folders.
  EXPECT_EQ(anchored.anticheat.report_path, (base / "logs" / "anticheat.jsonl").string());
}

TEST(ReadVersionTest, AcceptsReleaseVersionsAndRefusesEverythingElse) {
  struct Case {
    std::string contents;
    std::optional<std::string> version;  // nullopt: refused
    std::string shown;                   // the quoted value in the refusal
  };
  // Accepted are three numbers and an optional suffix after a hyphen, made of letters, digits,
  // hyphens and single dots between parts. Whitespace around the version is trimmed before the
  // check and before it is quoted, but a line break inside stays and is shown escaped.
  const std::vector<Case> cases = {
      {"1.2.3\n", "1.2.3", ""},
      {"  1.4.0-beta.2 \r\n", "1.4.0-beta.2", ""},
      {"2.0.0-rc-1", "2.0.0-rc-1", ""},
      {"10.20.30-a1.b2-c3", "10.20.30-a1.b2-c3", ""},
      {"1.2\n", std::nullopt, "'1.2'"},
      {"v1.2.3\n", std::nullopt, "'v1.2.3'"},
      {"1.2.3.4", std::nullopt, "'1.2.3.4'"},
      {"1.2.3-", std::nullopt, "'1.2.3-'"},
      {"1.2.3-beta..1", std::nullopt, "'1.2.3-beta..1'"},
      {"1.2.3-beta_1", std::nullopt, "'1.2.3-beta_1'"},
      {"1.2.3\n1.2.4\n", std::nullopt, "'1.2.3\\n1.2.4'"},
      {"", std::nullopt, "''"},
  };
  for (const Case& c : cases) {
    test::TempRoot root;
    fs::path file = root.write("VERSION", c.contents);
    if (c.version) {
      EXPECT_EQ(read_version(root.path()), *c.version) << c.contents;
      continue;
    }
    try {
      read_version(root.path());
      // Reached only when read_version returned, so a version wrongly accepted is reported with
      // its contents.
      ADD_FAILURE() << "accepted " << c.contents;
    } catch (const RuntimePathError& error) {
      EXPECT_EQ(std::string(error.what()), "invalid release version in " + file.string() + ": " + c.shown);
    }
  }
}

TEST(ReadVersionTest, MissingOrUnreadableFileIsRefused) {
  test::TempRoot root;
  const std::string missing = "cannot read release version: " + (root.path() / "VERSION").string();
  try {
    read_version(root.path());
    ADD_FAILURE() << "no error";
  } catch (const RuntimePathError& error) {
    EXPECT_EQ(std::string(error.what()), missing);
  }
  // The byte 0xff never occurs in UTF-8, so this content is not valid text.
  root.write("VERSION", "1.2.\xff");
  EXPECT_THROW(read_version(root.path()), RuntimePathError);
  // A VERSION too large to be one, or a device that never ends, is read no further than a few KiB.
  root.write("VERSION", "1.2.3" + std::string(VERSION_FILE_MAX_BYTES, ' '));
  // The content is five bytes over the limit. Cut at the limit and trimmed it would pass as 1.2.3,
  // so the size itself has to cause the refusal.
  EXPECT_THROW(read_version(root.path()), RuntimePathError);
  // The link cannot be created while a file still has that name.
  fs::remove(root.path() / "VERSION");
  fs::create_symlink("/dev/zero", root.path() / "VERSION");
  try {
    read_version(root.path());
    ADD_FAILURE() << "no error";
  } catch (const RuntimePathError& error) {
    // An endless device is refused with the same message as a missing file.
    EXPECT_EQ(std::string(error.what()), missing);
  }
}

// Builds the JSON by hand so that the date, epoch, release and schema can contradict each other.
// Nothing is escaped, so the arguments must hold no quotes or backslashes.
std::string stamp(const std::string& date, long long epoch, const std::string& release, int schema = 1) {
  return "{\"build_date\": \"" + date + "\", \"build_epoch\": " + std::to_string(epoch) +
         ", \"release\": \"" + release + "\", \"schema\": " + std::to_string(schema) + "}";
}

TEST(BuildInfoTest, WriteThenLoadRoundTripsWithTheExactLayout) {
  test::TempRoot root;
  write_build_info(root.path() / "build_info.json", 1767225600);  // 2026-01-01T00:00:00Z
  // The whole text is compared, so the key order, the indentation and the final line break are
  // part of the format.
  EXPECT_EQ(test::read_file(root.path() / "build_info.json"),
            "{\n  \"build_date\": \"2026-01-01\",\n  \"build_epoch\": 1767225600,\n"
            "  \"release\": \"Tumbleforge Beta 0.2\",\n  \"schema\": 1\n}\n");
  BuildInfo info = load_build_info(root.path(), root.path() / "Tumbleforge");
  EXPECT_EQ(info.release, "Tumbleforge Beta 0.2");
  EXPECT_EQ(info.date, "2026-01-01");
  EXPECT_EQ(info.source, "build");
  EXPECT_EQ(info.date_label(), "2026-01-01");
  EXPECT_THROW(write_build_info(root.path() / "x.json", -1), std::invalid_argument);
  try {
    // Called a second time because EXPECT_THROW checks only the type, not the message.
    write_build_info(root.path() / "x.json", -1);
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "build epoch must be nonnegative");
  }
}

TEST(BuildInfoTest, BadCandidatesAreSkippedInOrder) {
  const std::string good = stamp("2026-01-01", 1767225600, "Tumbleforge Beta 0.2");
  // Each entry breaks one rule while the rest fits where it can. The date 1969-12-31 is the right
  // day for epoch -1, so only the sign is wrong; true and 0.0 would both convert to a moment on
  // 1970-01-01, so only their type gives them away.
  const std::vector<std::string> bad = {
      stamp("2026-01-01", 1767225600, "Tumbleforge Beta 0.1"),
      stamp("2026-01-02", 1767225600, "Tumbleforge Beta 0.2"),
      stamp("2026-01-01", 1767225600, "Tumbleforge Beta 0.2", 2),
      stamp("1969-12-31", -1, "Tumbleforge Beta 0.2"),
      "{\"build_date\": \"1970-01-01\", \"build_epoch\": true, \"release\": \"Tumbleforge Beta 0.2\", "
      "\"schema\": 1}",
      "{\"build_date\": \"1970-01-01\", \"build_epoch\": 0.0, \"release\": \"Tumbleforge Beta 0.2\", "
      "\"schema\": 1}",
      "not json",
      "[1, 2]",
  };
  for (const std::string& text : bad) {
    test::TempRoot root;
    root.write("build_info.json", text);
    fs::path binary = root.write("Tumbleforge", "binary");
    BuildInfo info = load_build_info(root.path(), binary);
    // With the only candidate refused, the date comes from the binary file, and the label says so.
    EXPECT_EQ(info.source, "binary") << text;
    EXPECT_EQ(info.date_label(), "binary " + info.date) << text;
    // A bad first candidate still lets the second one count.
    root.write("_internal/build_info.json", good);
    EXPECT_EQ(load_build_info(root.path(), binary).date_label(), "2026-01-01") << text;
  }
}

TEST(BuildInfoTest, FallsBackToTheBinaryDayThenToUnknown) {
  test::TempRoot root;
  fs::path binary = root.write("Tumbleforge", "binary");
  std::error_code ec;
  // Sets the file's time explicitly, so the day expected below is the current one in UTC.
  fs::last_write_time(binary, fs::file_time_type::clock::now(), ec);
  BuildInfo info = load_build_info(root.path(), binary);
  EXPECT_EQ(info.source, "binary");
  EXPECT_EQ(info.date, utc_day(static_cast<std::int64_t>(std::time(nullptr))).value());

  // With neither a build file nor a binary there is no date to take, and the result is a marked
  // unknown instead of an error.
  BuildInfo none = load_build_info(root.path(), root.path() / "missing");
  EXPECT_EQ(none.date, "unknown");
  EXPECT_EQ(none.source, "date");
  EXPECT_EQ(none.date_label(), "date unknown");
}

}  // namespace
}  // namespace tf
