// The window program's start: the modes that open no window, run as real
// processes, the second-window refusal, and the display scaling table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/single_instance.h"
#include "host/ui/startup.h"
#include "ui_fixture.h"

namespace tf::host::ui {
namespace {

using namespace test_ui;

// Checks how the window program starts, both by running the built executable as a child process
// and by calling main_entry inside the test process. The process tests lay out an installation in
// a temporary root, run it through the shell, and compare the exit status with both captured
// streams. The refusal test takes the instance lock first, so main_entry has to find it held. A
// ProgramRun keeps -1 as its status until a child has exited normally.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the window program from `root` with the display removed, so that a
// mode that opened a window would fail instead of showing one.
ProgramRun run_program(const UiRoot& root, const std::string& arguments) {
  const fs::path out = root.path() / "run.out";
  const fs::path err = root.path() / "run.err";
  // `arguments` is left unquoted so that the shell splits "--self-check --version" into two
  // options, while the paths are quoted because a root may contain blanks.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=minimal '" +
                              (root.path() / "TumbleforgeServer").string() + "' " + arguments + " >'" +
                              out.string() + "' 2>'" + err.string() + "'";
  ProgramRun run;
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not an exit code, so an exit with 1 reads as 1 only after
  // WEXITSTATUS. A child ended by a signal becomes -1, which no exit code equals.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = test::read_file(out);
  run.err = test::read_file(err);
  return run;
}

// A complete installation: the program, its bundled files, the server and VERSION.
void install_window_program(UiRoot& root) {
  root.link_built("apps/tumbleforge-server/TumbleforgeServer", "TumbleforgeServer");
  const fs::path bundle = test::binary_dir() / "apps" / "tumbleforge-server";
  for (const char* relative : BUNDLED_FILES) {
    fs::create_directories((root.path() / relative).parent_path());
    fs::copy_file(bundle / relative, root.path() / relative, fs::copy_options::overwrite_existing);
  }
  root.install_stub_server("exit 0");
}

TEST(WindowProgram, VersionAndSelfCheckAsProcesses) {
  UiRoot root;
  install_window_program(root);

  // No VERSION file: "dev".
  ProgramRun run = run_program(root, "--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "TumbleforgeServer dev\n");

  // --version wins over --self-check, and reads the file with its blanks trimmed.
  root.write("VERSION", "  1.4.2\n");
  run = run_program(root, "--self-check --version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "TumbleforgeServer 1.4.2\n");

  run = run_program(root, "--self-check");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // Two things are removed at once to show that the check goes on after its first finding and
  // reports both, the bundled file before the server. The message puts server_gui/ in front of the
  // bundled file, although its path in the root has no such folder.
  fs::remove(root.path() / "fonts" / "OFL.txt");
  fs::remove(root.path() / "Tumbleforge");
  run = run_program(root, "--self-check");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "missing bundled file server_gui/fonts/OFL.txt\nmissing server executable " +
                         (root.path() / "Tumbleforge").string() + "\n");
}

TEST(WindowProgram, TheBundledFilesAreTheIconAndAnOpenFontWithItsLicence) {
  const fs::path bundle = test::binary_dir() / "apps" / "tumbleforge-server";
  const QImage icon(QString::fromStdString((bundle / "assets" / "tumbleforge-server.png").string()));
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.width(), 256);
  EXPECT_EQ(icon.pixelColor(0, 0).alpha(), 0);                       // transparent around the mark
  EXPECT_EQ(icon.pixelColor(128, 40).name().toStdString(), "#a7bd62");  // the top face
  const std::string licence = test::read_file(bundle / "fonts" / "OFL.txt");
  EXPECT_NE(licence.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_TRUE(fs::file_size(bundle / "fonts" / "BarlowCondensed-Bold.ttf") > 10000);
}

TEST(WindowProgram, ASecondWindowIsRefusedWithABox) {
  UiRoot root;
  root.install_stub_server("exit 0");
  const HostPaths paths = HostPaths::discover(root.path());
  SingleInstance first(paths.lock_file());
  ASSERT_TRUE(first.acquire());

  StartupHooks hooks;
  // The same root leads main_entry to the same lock file, and the recorder takes the place of a
  // message box that would wait for a click.
  hooks.root = root.path();
  auto dialogs = std::make_shared<ScriptedDialogs>();
  hooks.dialogs = dialogs;
  char program[] = "TumbleforgeServer";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(main_entry(1, argv, hooks), 1);
  ASSERT_EQ(dialogs->boxes().size(), 1u);
  EXPECT_EQ(dialogs->boxes()[0].kind, "info");
  EXPECT_EQ(dialogs->boxes()[0].text, "Tumbleforge Server is already open. Look for its window on the taskbar.");
  // The refused start must leave the lock with the instance that took it first.
  EXPECT_TRUE(first.held());
}

TEST(WindowProgram, ScalingFollowsTheDisplayDensityUpToThreeTimes) {
  struct Case {
    std::optional<double> dpi;
    std::optional<double> factor;
  };
  // 144 / 96 = 1.5 and 192 / 96 = 2, while 384 / 96 = 4 is held at 3. A density of 110, about 1.15
  // times 96, still gives no factor, as do 96 itself, zero and an absent value.
  const Case cases[] = {
      {144.0, 1.5}, {110.0, std::nullopt}, {384.0, 3.0}, {96.0, std::nullopt}, {std::nullopt, std::nullopt},
      {0.0, std::nullopt}, {192.0, 2.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> factor = scaling_factor(c.dpi);
    // Presence has to agree before the values are compared, or *c.factor could be read while
    // empty.
    ASSERT_EQ(factor.has_value(), c.factor.has_value()) << c.dpi.value_or(-1);
    if (factor) {
      EXPECT_DOUBLE_EQ(*factor, *c.factor);
    }
  }
}

}  // namespace
}  // namespace tf::host::ui
