#pragma once

// The map-creator host: a launch variant of the server that hosts the retail
// client's map editor for one project. It has its own command line, reads
// defaults from a launcher-only [map_creator] table, opens or creates the
// project's files before anything else starts, registers the editor mode in
// its own process only, and runs the ordinary server life cycle with a
// configuration transform that locks the loaded configuration to the
// editor's needs in memory. config.toml is never rewritten.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher.h"
#include "core/release_check.h"
#include "creator/ugc_assets.h"
#include "creator/ugc_project.h"
#include "runtime/paths.h"
#include "runtime/variant_cli.h"

namespace tf {

struct ServerConfig;

inline constexpr std::string_view MAP_CREATOR_PROGRAM = "TumbleforgeMapCreator";
inline constexpr std::string_view MAP_CREATOR_DESCRIPTION =
    "Retail-compatible Jack of Picks hosted UGC Map Creator";
inline constexpr std::string_view MAP_CREATOR_BANNER =
    "Tumbleforge Map Creator - reconstructed retail UGC host";
inline constexpr std::string_view MAP_CREATOR_FAILURE = "Map Creator startup failed: ";

struct MapCreatorArguments {
  bool version = false;
  bool check = false;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> project;
  std::optional<std::string> output_dir;
  std::optional<std::string> publish_root;  // absolute after the overlay
  std::optional<std::string> terrain;       // a trimmed, case-folded key
  std::optional<std::string> target_mode;   // a trimmed, case-folded code
  std::optional<std::string> title;
  std::optional<int> prefab_set;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> retail_root;  // absolute after the overlay
  bool overwrite = false;
  std::optional<int> port;
  bool control_stdin = false;
};

// The parse of a command line: arguments, or a finished answer (help or an
// argument error) with its texts and exit status.
struct MapCreatorCommandLine {
  MapCreatorArguments arguments;
  std::optional<int> exit_status;
  std::string out_text;
  std::string err_text;
};
const VariantCommandLine& map_creator_parser();
MapCreatorCommandLine parse_map_creator_command_line(const std::vector<std::string>& args);
std::string map_creator_help_text();

// Overlays [map_creator] of the selected configuration beneath the command
// line; throws UGCValueError.
MapCreatorArguments apply_map_creator_config(MapCreatorArguments arguments, const RuntimePaths& paths);

struct UGCProjectLocation {
  std::string slug;
  std::filesystem::path folder;
  std::filesystem::path map;
  std::filesystem::path sidecar;
};
UGCProjectLocation resolve_project_paths(const RuntimePaths& paths, std::string_view project_value,
                                         const std::optional<std::string>& output_dir,
                                         const std::optional<std::string>& publish_root);
std::filesystem::path resolve_publish_root(const RuntimePaths& paths, std::string_view value);

struct PreparedUGCProject {
  std::shared_ptr<UGCProject> project;
  std::filesystem::path map;
  std::filesystem::path metadata;
  std::filesystem::path sidecar;
};
// Opens or creates the project; throws UGCFileError or UGCValueError.
PreparedUGCProject prepare_ugc_project(const RuntimePaths& paths, const MapCreatorArguments& arguments,
                                       const UGCAssetLayout& assets);

// The configuration transform; throws UGCValueError.
void configure_ugc_runtime(ServerConfig& config, const RuntimePaths& paths, const UGCAssetLayout& assets,
                           const PreparedUGCProject& project, std::optional<int> port);

// The item the release check gains: the baseplates and the model count.
CheckItem ugc_assets_check_item(const RuntimePaths& paths, const std::optional<std::string>& retail_root);
CheckReport ugc_check(const RuntimePaths& paths, const std::optional<std::string>& retail_root);

// Runs the server once the project is ready (run_server in the program).
using MapCreatorServerRunner = std::function<int(const RuntimePaths&, const ConfigTransform&,
                                                 std::string_view banner, bool control_stdin)>;

// The whole program; returns the exit status. `paths` defaults to the
// discovered layout and `runner` to the shared server life cycle.
int run_map_creator(const std::vector<std::string>& args, std::optional<RuntimePaths> paths = std::nullopt,
                    MapCreatorServerRunner runner = nullptr);
int map_creator_main(int argc, char** argv);

}  // namespace tf
