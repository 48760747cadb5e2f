// The tutorial host in process: the command line, the training map's
// identity, the configuration lock and the order of the start-up steps.

#include <gtest/gtest.h>

#include "creator/tutorial_launcher.h"
#include "modes/mode_registry.h"
#include "runtime/config.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf {
namespace {

namespace fs = std::filesystem;

// Runs the tutorial host without a real server and checks what it decides before serving.
// run_launcher hands run_tutorial a callback that records the configuration transform, banner and
// flags instead of listening, and LauncherRun brings them back with the exit status and the
// captured output. The fixture roots the runtime paths in a temporary directory, so a test chooses
// between a missing and a present map by calling write_training_map before the launch. The mode
// registry outlives a launch, so the tutorial mode is unregistered after each run. The parser and
// the configuration lock are also called directly, to pin their limits and results.
struct LauncherRun {
  int status = 0;
  std::string out;
  std::string err;
  // Stays empty when the host stops before it reaches the server callback.
  std::optional<ConfigTransform> transform;
  std::string banner;
  bool control_stdin = false;
  // Read inside the callback, because run_launcher unregisters the mode before it returns.
  bool mode_registered = false;
};

LauncherRun run_launcher(const RuntimePaths& paths, const std::vector<std::string>& args) {
  LauncherRun run;
  // Each capture has to be closed by its GetCaptured call below, since googletest allows one
  // capture per stream at a time.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run.status = run_tutorial(args, paths,
                            [&run](const RuntimePaths&, const ConfigTransform& transform,
                                   std::string_view banner, bool control_stdin) {
                              run.transform = transform;
                              run.banner = std::string(banner);
                              run.control_stdin = control_stdin;
                              run.mode_registered = get_mode_class("tut").has_value();
                              return 0;
                            });
  run.out = testing::internal::GetCapturedStdout();
  run.err = testing::internal::GetCapturedStderr();
  unregister_mode("tut");
  return run;
}

class TutorialLauncher : public testing::Test {
 protected:
  RuntimePaths paths() const { return RuntimePaths::from_root(root_.path()); }
  // Writes the generated course under the name and directory the host looks in; the missing-map
  // message below names the same path.
  void write_training_map() const {
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::training);
    root_.write("maps/" + std::string(TRAINING_MAP_NAME), std::string(map.begin(), map.end()));
  }

  test::TempRoot root_;
};

TEST_F(TutorialLauncher, TheBuildsDigestIsTheGeneratedTrainingCourse) {
  ASSERT_EQ(TRAINING_MAP_SHA256.size(), 64u);
  // The build may name a map the generator does not produce, and then its digest cannot be
  // compared with generated bytes.
  if (!TRAINING_MAP_IS_GENERATED) GTEST_SKIP() << "the build names another training map";
  write_training_map();
  const fs::path map = root_ / ("maps/" + std::string(TRAINING_MAP_NAME));
  // Hashes the bytes on disk, so a change in the generator's output fails here until the constant
  // is brought in line.
  EXPECT_EQ(file_sha256(map), TRAINING_MAP_SHA256);
  EXPECT_EQ(inspect_training_map(paths()),
            std::string(TRAINING_MAP_NAME) + " sha256=" + std::string(TRAINING_MAP_SHA256));
}

TEST_F(TutorialLauncher, ParsesItsOwnCommandLine) {
  const TutorialCommandLine parsed =
      parse_tutorial_command_line({"--config", "other.toml", "--port=27000", "--control-stdin"});
  // No exit status means the launch goes on; the help and error cases below set one.
  ASSERT_FALSE(parsed.exit_status) << parsed.err_text;
  EXPECT_EQ(parsed.arguments.config, fs::path("other.toml"));
  EXPECT_EQ(parsed.arguments.port, 27000);
  EXPECT_TRUE(parsed.arguments.control_stdin);
  EXPECT_FALSE(parsed.arguments.version);

  const TutorialCommandLine help = parse_tutorial_command_line({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // help text has this prefix and the rest is free to change.
  EXPECT_EQ(help.out_text.rfind(
                "usage: TumbleforgeTutorial [-h] [--version | --check] [--config CONFIG] [--port PORT] "
                "[--control-stdin]\n\nReconstructed Jack of Picks training-level server\n",
                0),
            0u)
      << help.out_text;
  // 65536 is one past the largest port number, 65535.
  EXPECT_EQ(parse_tutorial_command_line({"--port", "65536"}).exit_status, 2);
  EXPECT_EQ(parse_tutorial_command_line({"--port"}).exit_status, 2);
  // A repeated flag is accepted rather than refused.
  EXPECT_EQ(parse_tutorial_command_line({"--check", "--check"}).exit_status, std::nullopt);
}

TEST_F(TutorialLauncher, ALockedConfigurationKeepsOnlyTheLessons) {
  ServerConfig config;
  // These values differ from the locked ones expected below, so a field the lock misses shows up.
  config.name = "Operator Room";
  config.default_mode = "ctf";
  config.default_map = "other";
  config.maps_path = "/somewhere/else";
  config.max_players = 32;
  config.max_connections = 40;
  config.map_rotation = {"other", "hills"};
  config.mode_settings.emplace("ctf", ConfigValue::make_table());
  config.bot_count = 6;
  config.bots.enabled = true;
  config.bots.fill_target = 6;
  config.bots.max_bots = 8;
  config.plugins_enabled = true;
  config.steam.enabled = true;
  config.steam.is_public = true;
  config.renewal.enabled = true;
  config.friendly_fire = true;
  config.respawn_time = 7.0;
  config.port = 32887;
  const int tick_rate = config.tick_rate;

  EXPECT_THROW(configure_tutorial_runtime(config, paths(), 0), TutorialStartupError);
  EXPECT_FALSE(config.tutorial_runtime);  // refused before anything changed

  ServerConfig& locked = configure_tutorial_runtime(config, paths(), 27015);
  EXPECT_EQ(&locked, &config);
  EXPECT_TRUE(config.tutorial_runtime);
  EXPECT_EQ(config.name, "Tumbleforge Tutorial");
  EXPECT_EQ(config.default_mode, "tut");
  EXPECT_EQ(config.default_map, fs::path(std::string(TRAINING_MAP_NAME)).stem().string());
  EXPECT_EQ(fs::path(config.maps_path), root_.path() / "maps");
  EXPECT_EQ(config.port, 27015);
  EXPECT_EQ(config.max_players, 12);
  EXPECT_EQ(config.max_connections, 12);
  EXPECT_TRUE(config.map_rotation.empty());
  // One entry is left, so the operator's ctf table is gone and not merely joined by tut.
  ASSERT_EQ(config.mode_settings.size(), 1u);
  EXPECT_EQ(config.mode_settings.count("tut"), 1u);
  EXPECT_EQ(config.bot_count, 0);
  EXPECT_FALSE(config.bots.enabled);
  EXPECT_TRUE(config.bots.configured);
  EXPECT_EQ(config.bots.fill_target, 0);
  EXPECT_EQ(config.bots.max_bots, 0);
  EXPECT_FALSE(config.plugins_enabled);
  EXPECT_FALSE(config.steam.enabled);
  EXPECT_FALSE(config.steam.is_public);
  EXPECT_FALSE(config.renewal.enabled);
  EXPECT_FALSE(config.friendly_fire);
  EXPECT_EQ(config.respawn_time, 0.0);
  EXPECT_EQ(config.map_sync_mode, "full");
  EXPECT_FALSE(config.entities_wire_ready);
  EXPECT_EQ(config.tick_rate, tick_rate);  // what the lessons do not need stays the operator's
  EXPECT_TRUE(config.game_rules.enabled("RULE_ENABLE_BLOCKS"));
  EXPECT_FALSE(config.game_rules.enabled("RULE_ENABLE_PREFABS"));
  EXPECT_FALSE(config.game_rules.enabled("RULE_ENABLE_COLOUR_PICKER"));
  EXPECT_TRUE(config.game_rules.is_tool_enabled(17));  // the pistol
  EXPECT_TRUE(config.game_rules.is_tool_enabled(2));   // the spade

  configure_tutorial_runtime(config, paths());
  EXPECT_EQ(config.port, 27015);  // no port given: unchanged
}

TEST_F(TutorialLauncher, StartsOnlyWithTheVerifiedMapAndLeavesTheConfigFileAlone) {
  const std::string operator_config = "[bots]\nenabled = true\n[plugins]\nenabled = true\n";
  root_.write("config.toml", operator_config);
  const LauncherRun missing = run_launcher(paths(), {});
  EXPECT_EQ(missing.status, 1);
  // The map is checked before the server callback runs, so nothing was handed over.
  EXPECT_FALSE(missing.transform);
  EXPECT_FALSE(missing.mode_registered);
  EXPECT_EQ(missing.err, "Tutorial startup failed: missing tutorial map: " +
                             (root_.path() / "maps" / std::string(TRAINING_MAP_NAME)).string() + "\n");

  if (!TRAINING_MAP_IS_GENERATED) GTEST_SKIP() << "the build names another training map";
  write_training_map();
  const LauncherRun run = run_launcher(paths(), {"--port", "27100", "--control-stdin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.banner, "Tumbleforge Tutorial - reconstructed retail training level");
  EXPECT_TRUE(run.control_stdin);
  EXPECT_TRUE(run.mode_registered);
  ASSERT_TRUE(run.transform);
  // The transform is applied to a fresh configuration, which shows that the port from the command
  // line travels inside it.
  ServerConfig config;
  (*run.transform)(config);
  EXPECT_TRUE(config.tutorial_runtime);
  EXPECT_EQ(config.port, 27100);
  // The lock works on the configuration in memory, so the file still has bots and plugins enabled.
  EXPECT_EQ(test::read_file(root_ / "config.toml"), operator_config);
}

}  // namespace
}  // namespace tf
