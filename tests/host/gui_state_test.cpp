// The remembered window state and the one-window lock.

#include "host/gui_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "host/single_instance.h"
#include "support/harness.h"

namespace tf::host {
namespace {
namespace fs = std::filesystem;

// Covers the window state's trip through JSON and the lock file that admits one holder. Loading is
// judged against a default-constructed state, with the tab passed separately because one case
// loads a valid one. The lock is contested by forked children, which report through their exit
// status or a byte on a pipe. The parent reaps each child before relying on the lock being free
// again.
void expect_defaults_except_tab(const GuiState& state, const std::string& tab) {
  const GuiState defaults;
  EXPECT_EQ(state.geometry, defaults.geometry);
  EXPECT_EQ(state.zoomed, defaults.zoomed);
  EXPECT_EQ(state.tab, tab);
  EXPECT_EQ(state.first_run, defaults.first_run);
  EXPECT_EQ(state.steam_p2p, defaults.steam_p2p);
  EXPECT_EQ(state.auto_forward, defaults.auto_forward);
  EXPECT_EQ(state.console_level, defaults.console_level);
  EXPECT_EQ(state.console_autoscroll, defaults.console_autoscroll);
  EXPECT_EQ(state.appearance, defaults.appearance);
  EXPECT_EQ(state.port_default_applied, defaults.port_default_applied);
  EXPECT_EQ(state.extra, "{}");
}

TEST(GuiState, LoadTakesOnlyKnownMembersOfTheirKind) {
  test::TempRoot root;
  // Members are judged one by one: the string tab is taken, while a number for zoomed or geometry
  // leaves the default, and the unknown foo does not end up in extra.
  expect_defaults_except_tab(
      GuiState::load(root.write("a.json", R"({"tab": "Console", "zoomed": 1, "foo": true, "geometry": 5})")),
      "Console");
  // Valid JSON that is not an object, broken text, an empty file and a truncated object all give
  // the full defaults, with Host as the tab.
  for (const char* contents : {"[1, 2]", "not json", "", "\"Host\"", "{\"tab\": "}) {
    expect_defaults_except_tab(GuiState::load(root.write("b.json", contents)), "Host");
  }
  expect_defaults_except_tab(GuiState::load(root.path() / "missing.json"), "Host");
}

TEST(GuiState, SaveWritesAllMembersAtomicallyAndReadsBack) {
  test::TempRoot root;
  const fs::path path = root.path() / "state" / "server-gui.json";
  GuiState state;
  state.geometry = "1180x780+10+20";
  state.tab = "Network";
  state.first_run = false;
  state.console_level = "WARNING";
  state.appearance = "caf\xC3\xA9";
  state.extra = R"({"window": {"x": 1}})";
  ASSERT_TRUE(state.save(path));
  EXPECT_FALSE(fs::exists(root.path() / "state" / "server-gui.json.tmp"));

  const std::string text = test::read_file(path);
  size_t last = 0;
  for (const char* member :
       {"geometry", "zoomed", "tab", "first_run", "steam_p2p", "auto_forward", "console_level",
        "console_autoscroll", "appearance", "port_default_applied", "extra"}) {
    // The newline and two-space indent match only top-level members. The first one follows the
    // opening brace at offset 1, which is why last can start at 0.
    const size_t at = text.find(std::string("\n  \"") + member + "\": ");
    ASSERT_NE(at, std::string::npos) << member;
    EXPECT_GT(at, last) << member << " out of order";
    last = at;
  }
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos);  // ASCII only on disk

  const GuiState loaded = GuiState::load(path);
  EXPECT_EQ(loaded.geometry, state.geometry);
  EXPECT_EQ(loaded.tab, "Network");
  EXPECT_FALSE(loaded.first_run);
  EXPECT_EQ(loaded.console_level, "WARNING");
  EXPECT_EQ(loaded.appearance, state.appearance);
  // The extra member returns as compact JSON, without the spaces it was given, so it cannot be
  // compared with state.extra.
  EXPECT_EQ(loaded.extra, R"({"window":{"x":1}})");

  // A folder where the file should go: false, and nothing else changes.
  fs::create_directories(root.path() / "blocked.json");
  EXPECT_FALSE(state.save(root.path() / "blocked.json"));
  EXPECT_TRUE(fs::is_directory(root.path() / "blocked.json"));
  EXPECT_FALSE(fs::exists(root.path() / "blocked.json.tmp"));
}

// A second process that tries the lock: exit 0 when it got it, 1 when not.
pid_t lock_in_child(const fs::path& path, int ready_fd, bool hold) {
  const pid_t child = ::fork();
  // The child must leave through _exit; returning would run the rest of the test and the parent's
  // destructors a second time.
  if (child == 0) {
    SingleInstance lock(path);
    const bool got = lock.acquire();
    const char ready = got ? 'y' : 'n';
    // The byte is sent only after the attempt, so a reader knows the lock has been decided. A
    // descriptor of -1 means no report, and exit status 2 means the report failed.
    if (ready_fd >= 0 && ::write(ready_fd, &ready, 1) != 1) ::_exit(2);
    if (hold && got) ::pause();
    ::_exit(got ? 0 : 1);
  }
  return child;
}

int exit_status_of(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal has no exit status and gives -1, which matches neither expected
  // result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, OneHolderAtATime) {
  test::TempRoot root;
  const fs::path path = root.path() / "state" / "server-gui.lock";
  {
    SingleInstance first(path);
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(test::read_file(path), std::to_string(::getpid()));
    EXPECT_EQ(exit_status_of(lock_in_child(path, -1, false)), 1);
    // The refused child must not have overwritten the holder's process id.
    EXPECT_EQ(test::read_file(path), std::to_string(::getpid()));
    first.release();
    // A second release has to be harmless.
    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_EQ(exit_status_of(lock_in_child(path, -1, false)), 0);
  }

  // A holder that dies leaves the file behind but not the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = lock_in_child(path, ready[1], true);
  char got = 0;
  // This read blocks until the child has tried the lock, so the parent cannot get there first.
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  ::close(ready[0]);
  ::close(ready[1]);
  SingleInstance second(path);
  EXPECT_FALSE(second.acquire());
  EXPECT_EQ(test::read_file(path), std::to_string(holder));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The same object may try again after a refusal. The kernel drops a dead process's lock, and
  // waitpid has already confirmed that the holder is gone.
  EXPECT_TRUE(second.acquire());
  EXPECT_EQ(test::read_file(path), std::to_string(::getpid()));
}

}  // namespace
}  // namespace tf::host
