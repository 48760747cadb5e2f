// The map-creator launcher: command line, [map_creator] defaults, project
// locations, the configuration transform and the release-check item.

#include <gtest/gtest.h>

#include "creator/env_guard.h"
#include "creator/retail_tree.h"
#include "creator/ugc_launcher.h"
#include "runtime/config.h"
#include "runtime/config_file.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// What one launcher run left behind. The transform and banner are filled in only when the launcher
// gets as far as starting the server, so an empty transform means that it stopped earlier.
struct LauncherRun {
  int status = 0;
  std::string out;
  std::string err;
  std::optional<ConfigTransform> transform;
  std::string banner;
};

LauncherRun run_launcher(const RuntimePaths& paths, const std::vector<std::string>& args) {
  LauncherRun run;
  // GoogleTest keeps one capture per stream, so each run has to collect both streams before
  // another run begins.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The callback takes the place of the server start. It records what it was handed and returns 0,
  // so a launch that succeeds ends at once and no server runs.
  run.status = run_map_creator(args, paths,
                               [&run](const RuntimePaths&, const ConfigTransform& transform,
                                      std::string_view banner, bool) {
                                 // The transform is copied because the tests apply it to
                                 // configurations of their own after run_map_creator has returned.
                                 run.transform = transform;
                                 run.banner = std::string(banner);
                                 return 0;
                               });
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  return run;
}

// Each test gets its own root with a small retail tree. The two guards clear the variables from
// the developer's environment, which would otherwise change the asset lookup or the owner.
class MapCreatorLauncher : public testing::Test {
 protected:
  // The tree holds 4 models, which is where the 4 prefabs expected in the transformed
  // configuration come from.
  void SetUp() override { test::write_retail_tree(root_, "retail", 4); }
  RuntimePaths paths() const { return RuntimePaths::from_root(root_.path()); }
  void write_config(const std::string& text) const { root_.write("config.toml", text); }

  test::TempRoot root_;
  test::EnvGuard retail_env_{"JOP_RETAIL_ROOT", nullptr};
  test::EnvGuard owner_env_{"JOP_UGC_OWNER_ID", nullptr};
};

TEST_F(MapCreatorLauncher, NoArgumentsCreatesTheDefaultProject) {
  const LauncherRun run = run_launcher(paths(), {});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path folder = root_ / "ugc-projects";
  for (const char* suffix : {".vxl", ".txt", ".ugc"}) EXPECT_TRUE(fs::exists(folder / (std::string("MyUGCMap") + suffix)));
  const std::vector<std::string> lines = test::lines_of(run.out);
  // The output is exactly four lines, so an extra message on standard output fails the test as
  // surely as a missing path does.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Project sidecar: " + (folder / "MyUGCMap.ugc").string());
  EXPECT_EQ(lines[1], "Editable VXL:    " + (folder / "MyUGCMap.vxl").string());
  EXPECT_EQ(lines[2], "Map metadata:   " + (folder / "MyUGCMap.txt").string());
  EXPECT_EQ(lines[3], "Reopen command: TumbleforgeMapCreator --project \"" + (folder / "MyUGCMap.ugc").string() + "\"");
  EXPECT_EQ(run.banner, "Tumbleforge Map Creator - reconstructed retail UGC host");

  const UGCProject project = UGCProject::load(folder / "MyUGCMap.ugc");
  EXPECT_EQ(project.title, "MyUGCMap");
  EXPECT_EQ(project.skybox_name, "clear_day.txt");
  EXPECT_EQ(project.ground_colors.size(), 2u);

  // The transform locks the editor's configuration.
  ASSERT_TRUE(run.transform);
  // The transform starts from a default configuration here, so each value checked below is either
  // set by it or already the default.
  ServerConfig config;
  (*run.transform)(config);
  EXPECT_TRUE(config.ugc_runtime);
  EXPECT_EQ(config.default_mode, "ugc");
  EXPECT_EQ(config.default_map, "MyUGCMap");
  EXPECT_EQ(config.name, "Map Creator - MyUGCMap");
  EXPECT_EQ(config.ugc_preview_path, (folder / "MyUGCMap.png").string());
  EXPECT_EQ(config.ugc_prefabs.size(), 4u);
  EXPECT_FALSE(config.plugins_enabled);
  EXPECT_FALSE(config.renewal.enabled);
  EXPECT_EQ(config.ugc_owner_legacy_id, "");
  EXPECT_EQ(config.game_rules.get_number("RULE_RESPAWN_TIMES"), 0.0);
  EXPECT_FALSE(config.game_rules.enabled("RULE_ENABLE_DEATH_CAM"));

  // Reopening loads the same project and saves its sidecar again.
  EXPECT_EQ(run_launcher(paths(), {"--title", "Renamed"}).status, 0);
  EXPECT_EQ(UGCProject::load(folder / "MyUGCMap.ugc").title, "Renamed");
}

TEST_F(MapCreatorLauncher, PopulationIsClampedAndTheOwnerMustBeDigits) {
  const LauncherRun run = run_launcher(paths(), {});
  ASSERT_TRUE(run.transform);
  struct Case {
    int configured;
    int expected;
  };
  // The population is kept within 2 to 24: 40 becomes 24, 1 becomes 2 and 10 stays.
  // max_connections gets the same number.
  for (const Case c : {Case{40, 24}, Case{1, 2}, Case{10, 10}}) {
    ServerConfig config;
    config.max_players = c.configured;
    (*run.transform)(config);
    EXPECT_EQ(config.max_players, c.expected);
    EXPECT_EQ(config.max_connections, c.expected);
  }
  // The launcher ran once, before these variables were set, so the transform must read the
  // environment each time it is applied. An id that is not made of plain ASCII digits counts as no
  // owner and leaves the renewal off; it is not an error.
  for (const char* owner : {"12a", "\xD9\xA1\xD9\xA2", ""}) {
    test::EnvGuard env("JOP_UGC_OWNER_ID", owner);
    ServerConfig config;
    (*run.transform)(config);
    EXPECT_EQ(config.ugc_owner_legacy_id, "") << owner;
    EXPECT_FALSE(config.renewal.enabled);
  }
  test::EnvGuard env("JOP_UGC_OWNER_ID", "76561");
  // The token has to be set together with a valid owner id. Without it the transform throws, as
  // the next test shows.
  test::EnvGuard token("JOP_MASTER_WRITE_TOKEN", "secret");
  ServerConfig config;
  (*run.transform)(config);
  EXPECT_EQ(config.ugc_owner_legacy_id, "76561");
  EXPECT_TRUE(config.renewal.enabled);
  EXPECT_TRUE(config.renewal.require_identity);
}

// Without the master's credential the master switches itself off, and an
// owner who can only be recognised through it could never join.
TEST_F(MapCreatorLauncher, AnOwnerWithoutTheMasterCredentialRefusesToStart) {
  // The launch itself succeeds with no owner set. The refusal comes later, when the transform is
  // applied and reads both variables.
  const LauncherRun run = run_launcher(paths(), {});
  ASSERT_TRUE(run.transform);
  test::EnvGuard owner("JOP_UGC_OWNER_ID", "76561");
  // A null pointer stands for an unset variable, and a token of blanks counts as missing too. The
  // cast is needed because a braced list must have one element type, and a bare nullptr does not
  // share the literals' type.
  for (const char* missing : {static_cast<const char*>(nullptr), "", "  "}) {
    test::EnvGuard token("JOP_MASTER_WRITE_TOKEN", missing);
    ServerConfig config;
    try {
      (*run.transform)(config);
      ADD_FAILURE() << "started with token " << (missing ? missing : "(unset)");
    } catch (const std::exception& error) {
      const std::string text = error.what();
      // The message has to name both variables, so that whoever starts the editor knows which one
      // was set and which one it lacks.
      EXPECT_NE(text.find("JOP_UGC_OWNER_ID"), std::string::npos) << text;
      EXPECT_NE(text.find("JOP_MASTER_WRITE_TOKEN"), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
    }
  }
  // No owner: the first connection owns the editor and no credential is needed.
  test::EnvGuard no_owner("JOP_UGC_OWNER_ID", nullptr);
  // The guard named owner is still in scope with its id, so no_owner has to clear the variable
  // again before this part can test an editor without an owner.
  test::EnvGuard no_token("JOP_MASTER_WRITE_TOKEN", nullptr);
  ServerConfig config;
  EXPECT_NO_THROW((*run.transform)(config));
  EXPECT_FALSE(config.renewal.require_identity);
}

TEST_F(MapCreatorLauncher, StartupRefusals) {
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string error;
  };
  // A grassland project exists for the terrain case.
  ASSERT_EQ(run_launcher(paths(), {"--project", "Existing"}).status, 0);
  // Each case pairs a config file and arguments with the exact message. The prefab_set values true
  // and 1.0 show that a boolean or a float is not taken as the integer 1. The terrain 'Desert '
  // passes the name check despite its capital and blank, so it is refused only because the project
  // exists. The oversized file is one long TOML comment, so its size is the only thing wrong with
  // it.
  const std::vector<Case> cases = {
      {"[map_creator]\noutput_dir = 'a'\npublish_root = 'b/hosted_ugc'\n", {},
       "map_creator.output_dir and map_creator.publish_root are mutually exclusive"},
      {"[map_creator]\nprefab_set = true\n", {}, "map_creator.prefab_set must be between 0 and 5"},
      {"[map_creator]\nprefab_set = 1.0\n", {}, "map_creator.prefab_set must be between 0 and 5"},
      {"[map_creator]\nterrain = 'Desert '\n", {"--project", "Existing"},
       "--terrain cannot replace an existing project's baseplate; use --overwrite to start a new project"},
      {"[map_creator]\nterrain = 'volcano'\n", {},
       "map_creator.terrain must be one of desert, lunar, mountain, grassland, temple, urban, marsh, snowy, water"},
      {"[map_creator]\ntarget_mode = 'zombie'\n", {},
       "map_creator.target_mode must be one of tdm, ctf, dem, mh, oc, tc, vip, zom, dia"},
      {"map_creator = 3\n", {}, "config.toml [map_creator] must be a TOML table"},
      // The defaults are read no further than any configuration file is.
      {"#" + std::string(CONFIG_FILE_MAX_BYTES, 'x') + "\n", {},
       "cannot read Map Creator defaults from " + (root_ / "config.toml").string() +
           ": larger than 4 MiB (4194304 bytes), the most a configuration file may hold"},
      {"", {"--publish-root", "x/hosted"},
       "--publish-root must name the client's hosted_ugc directory (received " + (root_ / "x/hosted").string() + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The file is rewritten for every case, so no setting carries over from the one before.
    write_config(c.config);
    const LauncherRun run = run_launcher(paths(), c.args);
    // Refusals during startup exit with 1 and a single prefixed line; mistakes on the command line
    // exit with 2, as CommandLineErrors checks.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Map Creator startup failed: " + c.error + "\n");
  }
  // The same terrain spelling is accepted for a new project and stored under the plain key desert.
  // The prefab_set of 5 is the top of its range.
  write_config("[map_creator]\nprefab_set = 5\nterrain = 'Desert '\n");
  EXPECT_EQ(run_launcher(paths(), {"--project", "Fresh"}).status, 0);
  const UGCProject fresh = UGCProject::load(root_ / "ugc-projects/Fresh.ugc");
  EXPECT_EQ(fresh.prefab_set, 5);
  EXPECT_EQ(fresh.terrain().key, "desert");

  // The command line's output folder overrides the table's publish root.
  write_config("[map_creator]\npublish_root = 'nowhere/hosted'\n");
  // The table's publish root does not end in hosted_ugc and would be refused if it were used.
  // Success shows that it is dropped before it is checked once --output-dir is given.
  EXPECT_EQ(run_launcher(paths(), {"--output-dir", "elsewhere"}).status, 0);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere/MyUGCMap.ugc"));
}

TEST_F(MapCreatorLauncher, ProjectLocations) {
  const RuntimePaths p = paths();
  // The blank becomes an underscore and the trailing mark is dropped, which gives a name fit for
  // the three project files.
  EXPECT_EQ(resolve_project_paths(p, "My Map!", std::nullopt, std::nullopt).slug, "My_Map");
  // A project given as a path to a .ugc file decides its own folder, relative to the root, and the
  // output folder "other" is ignored.
  const auto by_path = resolve_project_paths(p, "maps/x.ugc", std::string("other"), std::nullopt);
  EXPECT_EQ(by_path.folder, root_ / "maps");
  EXPECT_EQ(by_path.sidecar, root_ / "maps/x.ugc");
  // The directory name is compared without regard to case but kept as written, and the project
  // goes into its maps subfolder.
  const auto published = resolve_project_paths(p, "Pub", std::nullopt, std::string("client/Hosted_UGC"));
  EXPECT_EQ(published.folder, root_ / "client/Hosted_UGC/maps");
  EXPECT_THROW(resolve_project_paths(p, "Pub", std::nullopt, std::string("client/hosted")), UGCValueError);
  // The name is right, but a regular file sits there, so checking the name alone would not be
  // enough.
  root_.write("file/hosted_ugc", "x");
  EXPECT_THROW(resolve_publish_root(p, "file/hosted_ugc"), UGCValueError);
  // Giving both locations is refused here as well, which covers callers that do not come through
  // the command line parser.
  EXPECT_THROW(resolve_project_paths(p, "A", std::string("o"), std::string("p/hosted_ugc")), UGCValueError);

  // A sidecar without its siblings is refused.
  root_.write("maps/lonely.ugc", "{}");
  MapCreatorArguments arguments;
  arguments.project = "maps/lonely.ugc";
  const UGCAssetLayout assets = discover_ugc_assets(root_ / "retail", root_.path());
  try {
    // This is called directly, not through run_launcher, so the test sees the exception type and
    // the bare message without the startup prefix.
    prepare_ugc_project(p, arguments, assets);
    FAIL();
  } catch (const UGCFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "project sidecar exists but VXL/TXT sibling is missing: " + (root_ / "maps/lonely.ugc").string());
  }
}

TEST_F(MapCreatorLauncher, CommandLineErrors) {
  const LauncherRun both = run_launcher(paths(), {"--version", "--check"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("TumbleforgeMapCreator: error: argument --check: not allowed with argument --version"),
            std::string::npos);
  // On the command line this conflict is a usage error with status 2. The same conflict in the
  // config table exits with 1.
  EXPECT_EQ(run_launcher(paths(), {"--output-dir", "a", "--publish-root", "b"}).status, 2);
  EXPECT_EQ(run_launcher(paths(), {"--prefab-set", "6"}).status, 2);
  EXPECT_EQ(run_launcher(paths(), {"--bogus"}).status, 2);
  const LauncherRun help = run_launcher(paths(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Retail-compatible Jack of Picks hosted UGC Map Creator"), std::string::npos);
}

TEST_F(MapCreatorLauncher, CheckItemCountsModels) {
  // A second root keeps the full tree of 400 models apart from the fixture's tree of 4, and its
  // path is passed to the check explicitly.
  test::TempRoot other;
  const fs::path full = test::write_retail_tree(other, "full", 400);
  const CheckItem good = ugc_assets_check_item(paths(), full.string());
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.name, "UGC retail assets");
  EXPECT_EQ(good.detail, "9 terrain triplets, 400 KV6 models at " + full.string());
  // Removing one model leaves 399, just under the minimum of 400, so the check is tested on both
  // sides of its limit.
  fs::remove(full / "ugc/kv6/model_0.kv6");
  const CheckItem short_item = ugc_assets_check_item(paths(), full.string());
  EXPECT_FALSE(short_item.ok);
  EXPECT_EQ(short_item.detail, "retail UGC prefab catalog is incomplete (399; expected 400+)");
}

}  // namespace
}  // namespace tf
