#pragma once

// Where everything the server owns lives: one application root, found from
// the executable's folder, never from the current directory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tf {

struct ServerConfig;

// A path or release-version problem of the installation.
class RuntimePathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct RuntimePaths {
  std::filesystem::path root;
  std::filesystem::path config;
  std::filesystem::path maps;
  std::filesystem::path prefabs;
  std::filesystem::path plugins;
  std::filesystem::path logs;
  std::filesystem::path bans;
  // The configuration's text, where the selection read it from a pipe or a
  // device, which gives its bytes only once: every later reader takes it in
  // place of the file (read_selected_config, load_selected_config).
  std::shared_ptr<const std::string> config_text;

  // The standard layout below root (made absolute and normalised).
  static RuntimePaths from_root(const std::filesystem::path& root);
  // The standard layout below the folder that holds the running executable.
  static RuntimePaths discover();

  // "~" expands to the home folder; a relative value is taken below root.
  // The folders on the way are resolved through links, the last name is
  // kept: a link there stays the path, never what it points at.
  std::filesystem::path resolve_configured_path(std::string_view value) const;
  // The same layout with only the configuration file replaced; a relative
  // file is taken from the current directory.
  RuntimePaths with_config(const std::filesystem::path& path) const;
};

// The running executable's own path.
std::filesystem::path executable_path();

// A path with a leading "~" or "~/" expanded to the user's home folder.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The most bytes a VERSION file may hold.
inline constexpr std::uintmax_t VERSION_FILE_MAX_BYTES = 4096;

// The release version from root / "VERSION" (the discovered root when none is
// given); throws RuntimePathError when it is missing, larger than
// VERSION_FILE_MAX_BYTES or malformed.
std::string read_version(const std::optional<std::filesystem::path>& root = std::nullopt);
bool is_valid_release_version(std::string_view version);

// The configuration with its folder and file settings anchored below the root.
ServerConfig apply_runtime_paths(ServerConfig config, const RuntimePaths& paths);

}  // namespace tf
