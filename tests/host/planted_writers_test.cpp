// What an operator may leave at the paths the host window writes: a pipe
// with no reader, a link of another user's to a file outside, a folder, a
// device node. At each path each writer touches (the file and its
// temporary) nothing waits, the file outside never changes, and what was
// planted at a file's own path stays where it is. An operator's own link to
// a regular file at a file rewritten whole is written through, and stays.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "host/config_document.h"
#include "host/gui_state.h"
#include "host/host_paths.h"
#include "host/single_instance.h"
#include "host/workshop_import.h"
#include "support/harness.h"
#include "support/jop_container.h"
#include "support/planted_paths.h"
#include "voxel/map_generator.h"

namespace tf::host {
namespace {

namespace fs = std::filesystem;

// One writer at one path. `temporary` marks the writer's own temporary,
// which is made anew whatever was left there (a folder there fails the
// write); a file's own path keeps what was planted. `through` marks a file
// rewritten whole, which an operator's link to a regular file is written
// through. `prepare` runs before the plant.
struct HostPlantedCase {
  std::string what;
  fs::path planted;
  std::function<void(test::Plant)> write;
  bool temporary = false;
  std::function<void()> prepare = {};
  bool through = true;
};

// Plants each kind in turn at each case's path and runs its writer.
void run_host_planted_cases(const fs::path& canary, const std::vector<HostPlantedCase>& cases) {
  for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                  test::Plant::device, test::Plant::operator_link}) {
    for (const HostPlantedCase& c : cases) {
      SCOPED_TRACE(c.what + ": " + test::plant_name(plant) + " at " + c.planted.string());
      if (c.prepare) c.prepare();
      std::ofstream(canary, std::ios::binary | std::ios::trunc) << test::CANARY_TEXT;
      if (!test::plant_at(c.planted, plant, canary)) continue;
      EXPECT_TRUE(test::ends_within(5.0, [&] { c.write(plant); }, {c.planted})) << "the writer waited";
      const bool written_through = plant == test::Plant::operator_link && !c.temporary && c.through;
      EXPECT_EQ(test::read_file(canary) != test::CANARY_TEXT, written_through)
          << (written_through ? "the link was not written through" : "the file outside changed");
      std::string why;
      if (!c.temporary || plant == test::Plant::folder) {
        EXPECT_TRUE(test::plant_untouched(c.planted, plant, canary, &why)) << why;
      }
      std::error_code ignored;
      fs::remove_all(c.planted, ignored);
    }
  }
}

// Whether a writer at this path may succeed: at its own temporary, not past
// a folder there; at its file, through an operator's link when it is a file
// rewritten whole.
bool may_write(bool temporary, test::Plant plant, bool through = true) {
  return temporary ? plant != test::Plant::folder : plant == test::Plant::operator_link && through;
}

// The caller's failure, or none.
std::string failure_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class HostPlantedTest : public ::testing::Test {
 protected:
  // As the window does: a writer let go into a pipe without a reader gets
  // an error, not the signal.
  void SetUp() override { previous_sigpipe_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_sigpipe_); }

  void (*previous_sigpipe_)(int) = SIG_DFL;
  test::TempRoot root_;
  fs::path canary_ = root_.write("outside/canary.txt", test::CANARY_TEXT);
};

TEST_F(HostPlantedTest, WindowStateLockAndConfigurationLeaveWhatIsPlanted) {
  const fs::path state = root_ / "state";
  const fs::path config = root_ / "config.toml";
  std::vector<HostPlantedCase> cases;
  for (const bool temporary : {false, true}) {
    const std::string suffix = temporary ? ".tmp" : "";
    cases.push_back({"the window's state", state / ("server-gui.json" + suffix),
                     [&, temporary](test::Plant plant) {
                       GuiState saved;
                       saved.tab = "Console";
                       EXPECT_EQ(saved.save(state / "server-gui.json"), may_write(temporary, plant));
                     },
                     temporary});
    cases.push_back({"the configuration", fs::path(config.string() + suffix),
                     [&, temporary](test::Plant plant) {
                       ConfigDocument document("[server]\nport = 27015\n", config);
                       const std::string failure = failure_of([&] { (void)document.save(); });
                       if (may_write(temporary, plant)) {
                         EXPECT_EQ(failure, "");
                       } else {
                         EXPECT_EQ(failure.rfind("cannot replace " + config.string() + ": ", 0), 0u)
                             << failure;
                       }
                     },
                     temporary});
  }
  // Through a link the lock is taken just the same; the file it names is
  // never truncated.
  cases.push_back({"the one-window lock",
                   state / "server-gui.lock",
                   [&](test::Plant) {
                     SingleInstance lock(state / "server-gui.lock");
                     (void)failure_of([&] { (void)lock.acquire(); });
                   },
                   false,
                   {},
                   false});
  run_host_planted_cases(canary_, cases);
}

// A configuration saved keeps its mode exactly: the umask a new file gets
// is not applied to one replaced.
TEST_F(HostPlantedTest, ASavedConfigurationKeepsAGroupsMode) {
  const fs::path config = root_.write("config.toml", "[server]\nport = 27015\n");
  ::chmod(config.c_str(), 0660);
  const mode_t previous = ::umask(022);
  ConfigDocument document = ConfigDocument::load(config);
  document.set("server", "port", ConfigValue::make_integer(27016));
  const ValidationResult result = document.save();
  ::umask(previous);
  ASSERT_TRUE(result.ok) << result.error;
  struct stat info {};
  ASSERT_EQ(::stat(config.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
}

// A `config.toml` that is the operator's link into a shared folder: Save
// writes the shared file through the link, its comments, owner, group and
// mode kept, and the link stays.
TEST_F(HostPlantedTest, SaveWritesThroughTheOperatorsLinkToASharedConfiguration) {
  const fs::path shared =
      root_.write("shared/config.toml", "# kept for every server\n[server]\nport = 27015 # the game port\n");
  const bool root_user = ::geteuid() == 0;
  ASSERT_NO_FATAL_FAILURE(test::give_to_another_user(shared, root_user));
  const fs::path config = root_ / "srv" / "config.toml";
  fs::create_directories(config.parent_path());
  fs::create_symlink("../shared/config.toml", config);
  ConfigDocument document = ConfigDocument::load(config);
  document.set("server", "port", ConfigValue::make_integer(27016));
  const ValidationResult result = document.save();
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(test::read_file(shared), "# kept for every server\n[server]\nport = 27016 # the game port\n");
  EXPECT_EQ(fs::read_symlink(config), "../shared/config.toml");
  ASSERT_NO_FATAL_FAILURE(test::expect_still_another_users(shared, root_user));
  EXPECT_EQ(std::distance(fs::directory_iterator(shared.parent_path()), fs::directory_iterator()), 1);
}

// The state folder's probe: a folder is writable when a probe file of our
// own can be written and removed there; what else is at the probe's name
// stays, and the folder then counts as not writable.
TEST_F(HostPlantedTest, TheStateFolderProbeLeavesWhatIsPlanted) {
  const fs::path user = root_ / "user";
  const char* previous = std::getenv("XDG_STATE_HOME");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_STATE_HOME", user.c_str(), 1);
  const fs::path app = root_ / "app";
  fs::create_directories(app / "state");
  std::vector<HostPlantedCase> cases;
  for (const bool temporary : {false, true}) {
    const fs::path probe = app / "state" / (temporary ? ".write-test.tmp" : ".write-test");
    // The probe is the window's own file: never written through a link, an operator's too.
    cases.push_back({"the state folder's probe",
                     probe,
                     [&, temporary](test::Plant plant) {
                       const HostPaths paths = HostPaths::discover(app);
                       EXPECT_EQ(paths.state_dir, may_write(temporary, plant, false)
                                                      ? fs::canonical(app) / "state"
                                                      : user / "tumbleforge");
                     },
                     temporary,
                     {},
                     false});
  }
  run_host_planted_cases(canary_, cases);
  if (saved) {
    ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

// A workshop import writes the map, its two sidecars and the index into the
// maps folder: a planted name refuses the import of that map (the index is
// only left unsaved), and nothing is written through it.
TEST_F(HostPlantedTest, AWorkshopImportLeavesWhatIsPlanted) {
  using namespace workshop;
  const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
  const std::string sidecar = R"({"title": "Quarry Run", "author": "Mira", "tags": ["tdm"]})";
  const std::string container =
      test::JopContainerWriter().ugc(sidecar).vxl(std::string(map.begin(), map.end())).bytes();
  WorkshopItem item;
  item.published_id = "4242";
  item.source = root_.write("items/4242/4242_legacy.bin", container);
  const fs::path maps = root_ / "maps";
  const auto nothing_checked = [](const fs::path&, std::string_view) {};
  // Imported once before each plant, so that the index names the map's files.
  const auto imported = [&] {
    std::error_code ignored;
    fs::remove_all(maps, ignored);
    ASSERT_TRUE(import_item(item, maps, nothing_checked).ok);
  };
  std::vector<HostPlantedCase> cases;
  for (const char* name : {"Quarry_Run.vxl", "Quarry_Run.txt", "Quarry_Run.ugc"}) {
    cases.push_back({"the imported map", maps / name,
                     [&](test::Plant plant) {
                       EXPECT_EQ(import_item(item, maps, nothing_checked).ok, may_write(false, plant));
                     },
                     false, imported});
  }
  cases.push_back({"the import index", maps / std::string(INDEX_NAME),
                   [&](test::Plant) {
                     const ImportResult result = import_item(item, maps, nothing_checked);
                     EXPECT_TRUE(result.ok) << result.message;
                   },
                   false, imported});
  run_host_planted_cases(canary_, cases);
}

}  // namespace
}  // namespace tf::host
