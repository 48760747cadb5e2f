#pragma once

// The tutorial host: a launch variant of the server that hosts the retail
// client's training level. One process, one map (the training map, checked
// byte for byte by its SHA-256 before anything opens), one mode (TutorialMode,
// registered in this process only) and a configuration locked in memory to
// what the lessons need: not advertised, no plugins, bots, votes, rotation or
// competitive damage. config.toml is never rewritten.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher.h"
#include "core/release_check.h"
#include "runtime/paths.h"
#include "runtime/variant_cli.h"

namespace tf {

struct ServerConfig;

// The training map's file name and the digest the host demands of it, fixed
// by the build (TRAINING_MAP_NAME and TRAINING_MAP_SHA256 in CMake); whether
// that digest is the one of our generated training course.
extern const std::string_view TRAINING_MAP_NAME;
extern const std::string_view TRAINING_MAP_SHA256;
extern const bool TRAINING_MAP_IS_GENERATED;

inline constexpr std::string_view TUTORIAL_PROGRAM = "TumbleforgeTutorial";
inline constexpr std::string_view TUTORIAL_DESCRIPTION = "Reconstructed Jack of Picks training-level server";
inline constexpr std::string_view TUTORIAL_BANNER =
    "Tumbleforge Tutorial - reconstructed retail training level";
inline constexpr std::string_view TUTORIAL_FAILURE = "Tutorial startup failed: ";
inline constexpr int TUTORIAL_LANE_PLAYERS = 12;

// A training map that is missing or not the expected file; a refused port.
class TutorialStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TutorialArguments {
  bool version = false;
  bool check = false;
  std::optional<std::filesystem::path> config;
  std::optional<int> port;
  bool control_stdin = false;
};

struct TutorialCommandLine {
  TutorialArguments arguments;
  std::optional<int> exit_status;
  std::string out_text;
  std::string err_text;
};

// The parser; it starts nothing.
const VariantCommandLine& build_parser();
TutorialCommandLine parse_tutorial_command_line(const std::vector<std::string>& args);

// The training map below the root's maps folder; a short success detail, or
// throws TutorialStartupError.
std::filesystem::path training_map_path(const RuntimePaths& paths);
std::string inspect_training_map(const RuntimePaths& paths);
// The whole file's SHA-256 as 64 lowercase hex digits; throws std::runtime_error when unreadable.
std::string file_sha256(const std::filesystem::path& path);

// Locks a loaded configuration to the tutorial in memory and returns it;
// throws TutorialStartupError for a port outside 1..65535 before changing anything.
ServerConfig& configure_tutorial_runtime(ServerConfig& config, const RuntimePaths& paths,
                                         std::optional<int> port = std::nullopt);

// The release check of the operator's configuration plus the "tutorial map" item.
CheckReport _tutorial_check(const RuntimePaths& paths);

// Runs the server once the map is verified (run_server in the program).
using TutorialServerRunner = std::function<int(const RuntimePaths&, const ConfigTransform&,
                                               std::string_view banner, bool control_stdin)>;

// The whole program (run_tutorial); returns the exit status. `paths`
// defaults to the discovered layout and `runner` to the shared server life cycle.
int run_tutorial(const std::vector<std::string>& args, std::optional<RuntimePaths> paths = std::nullopt,
                 TutorialServerRunner runner = nullptr);
int tutorial_main(int argc, char** argv);

}  // namespace tf
