// Where the host finds the server and keeps its state: the root's state
// folder when it can be written, else a private per-user folder.

#include "host/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/harness.h"

namespace tf::host {
namespace {
namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime.
class ScopedHostEnv {
 public:
  ScopedHostEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset is removed again rather than left empty, because the two can mean
  // different things to code that reads it.
  ~ScopedHostEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> previous_;
};

// Returns just the permission bits, or 0 when stat fails, which matches none of the modes expected
// below.
unsigned folder_mode(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(HostPaths, WritableRootKeepsStateBelowItAndLeavesNoProbe) {
  test::TempRoot root;
  const HostPaths paths = HostPaths::discover(root.path());
  // The root is resolved through symbolic links, so it is compared with the canonical form of the
  // temporary folder.
  EXPECT_EQ(paths.root, fs::canonical(root.path()));
  EXPECT_EQ(paths.state_dir, paths.root / "state");
  EXPECT_TRUE(fs::is_directory(paths.state_dir));
  EXPECT_FALSE(fs::exists(paths.state_dir / ".write-test"));
  EXPECT_EQ(paths.config, paths.root / "config.toml");
  EXPECT_EQ(paths.logs, paths.root / "logs");
  EXPECT_EQ(paths.maps, paths.root / "maps");

  EXPECT_EQ(paths.gui_state(), paths.state_dir / "server-gui.json");
  EXPECT_EQ(paths.lock_file(), paths.state_dir / "server-gui.lock");
  EXPECT_EQ(paths.status_file(), paths.state_dir / "server-gui-status.json");
  EXPECT_EQ(paths.defaults_snapshot(), paths.state_dir / "config.defaults.toml");

  // The host and the console server sit side by side in the root.
  EXPECT_EQ(paths.server_executable(), paths.root / "Tumbleforge");
  EXPECT_EQ(paths.server_command(), std::vector<std::string>{(paths.root / "Tumbleforge").string()});
  EXPECT_EQ(paths.firewall_program(), paths.server_executable());
  const std::vector<fs::path> defaults = paths.bundled_defaults();
  ASSERT_FALSE(defaults.empty());
  // Only the last place is pinned: the snapshot in the state folder comes after any other
  // candidates.
  EXPECT_EQ(defaults.back(), paths.defaults_snapshot());
}

TEST(HostPaths, UnwritableStateFallsBackToPrivateUserFolder) {
  test::TempRoot root;
  // A plain file in the folder's place blocks it even for root, whom permission bits would not
  // stop.
  root.write("state", "a plain file where the folder should be");
  test::TempRoot user;

  {
    ScopedHostEnv xdg("XDG_STATE_HOME", (user.path() / "xdg").string());
    const HostPaths paths = HostPaths::discover(root.path());
    EXPECT_EQ(paths.state_dir, user.path() / "xdg" / "tumbleforge");
    EXPECT_TRUE(fs::is_directory(paths.state_dir));
    EXPECT_EQ(folder_mode(paths.state_dir), 0700u);
    // Falling back must leave the blocking file as it was.
    EXPECT_TRUE(fs::is_regular_file(root.path() / "state"));
  }
  {
    // An existing folder keeps the mode it has.
    fs::create_directories(user.path() / "kept" / "tumbleforge");
    // Setting the mode explicitly avoids the umask, so 0755 is certain before discover runs.
    fs::permissions(user.path() / "kept" / "tumbleforge", fs::perms(0755));
    ScopedHostEnv xdg("XDG_STATE_HOME", (user.path() / "kept").string());
    const HostPaths paths = HostPaths::discover(root.path());
    EXPECT_EQ(folder_mode(paths.state_dir), 0755u);
  }
  {
    // An empty XDG_STATE_HOME counts as unset, so the folder is built from HOME as
    // .local/state/tumbleforge, again with mode 0700.
    ScopedHostEnv xdg("XDG_STATE_HOME", "");
    ScopedHostEnv home("HOME", (user.path() / "home").string());
    const HostPaths paths = HostPaths::discover(root.path());
    EXPECT_EQ(paths.state_dir, user.path() / "home" / ".local" / "state" / "tumbleforge");
    EXPECT_EQ(folder_mode(paths.state_dir), 0700u);
  }
}

TEST(HostPaths, FallbackThatCannotBeCreatedIsAnError) {
  test::TempRoot root;
  root.write("state", "file");
  const fs::path blocker = root.write("blocker", "file");
  // With a plain file as the base, no folder can be made below it. Both choices are then exhausted
  // and the filesystem error reaches the caller.
  ScopedHostEnv xdg("XDG_STATE_HOME", blocker.string());
  EXPECT_THROW(HostPaths::discover(root.path()), fs::filesystem_error);
}

TEST(HostPaths, RelayHelperIsNeverFoundOutsideWindows) {
  test::TempRoot root;
  // The helper file is present, so the empty result comes from the platform and not from a missing
  // file.
  root.write("relay/jop-retail-relay.exe", "MZ");
  EXPECT_EQ(steam_relay_helper(root.path()), std::nullopt);
  EXPECT_EQ(exe_suffix(), "");
}

}  // namespace
}  // namespace tf::host
