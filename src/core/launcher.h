#pragma once

// The entry of the server executable: parse the command line, find the
// application root, dispatch to the version query (and the commands that
// run instead of a server), or run one server until it stops.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"

namespace tf {

struct ServerConfig;
struct CliOptions;

inline constexpr std::string_view DEFAULT_BANNER = "Tumbleforge Server - Protocol 1.0 Ridge Raiders";

// A refusal of the selected configuration file.
class ConfigSelectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change to the loaded, anchored configuration before logging and
// networking start (the command-line overrides, a variant's locked fields).
using ConfigTransform = std::function<void(ServerConfig&)>;

// The whole command-line program: parse, set up, run, and the exit status.
int launcher_main(int argc, char** argv);

// What every program's main does first: the arguments without the program
// name, the shared constants loaded (with the developer overrides the two
// developer words switch on, those words then dropped) and the mode registry
// installed for the configuration model.
std::vector<std::string> prepare_program_arguments(int argc, char** argv);

// args excludes the program name; paths defaults to the discovered layout.
int run(const std::vector<std::string>& args, std::optional<RuntimePaths> paths = std::nullopt);

// Without a path, the layout unchanged, its config.toml a regular file, a
// character device or none; with one, the layout using that file, which must
// exist, be a regular file, a pipe or a character device, and parse as TOML.
// A pipe or a device is read here, once (the start waits for a pipe's writer,
// saying so; a pipe that ended without a byte is refused), and its text kept
// for every later reader. Throws ConfigSelectionError, naming what stands at
// the path when it is none of these.
RuntimePaths select_config(const RuntimePaths& paths, const std::optional<std::filesystem::path>& path);

// The --port override, then the Steam relay hosting fields.
void apply_network_options(ServerConfig& config, const CliOptions& options);

// Output streams carry UTF-8 as it is; kept as the one place to change that.
void configure_console_encoding();

// The four lines of the warning logged when in-game admin login is disabled.
std::string admin_login_warning(std::string_view problem);

// Loads and anchors the configuration, applies the transform, starts
// logging, logs the banner, serves until the server stops, and closes
// logging. Returns the exit status.
int run_server(const RuntimePaths& paths, const ConfigTransform& transform,
               std::string_view banner = DEFAULT_BANNER, bool control_stdin = false,
               const std::optional<std::filesystem::path>& status_file = std::nullopt);

}  // namespace tf
