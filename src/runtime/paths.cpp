#include "runtime/paths.h"

#include <cstdlib>

#include "base/file_streams.h"
#include "base/pyfmt.h"
#include "base/utf8_check.h"
#include "runtime/config.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Absolute and without "." or ".." in it, its folder resolved through links
// but its last name kept as given: a link an operator put there (bans.json
// to /dev/null) is a link at our path, never its target, so nothing done at
// the path is done to what the link points at.
fs::path normalised(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // "a/b/" names the folder "a/b".
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  const fs::path name = absolute.filename();
  // A path that ends in "." or ".." names a folder by its place, not by a name of its own.
  if (name.empty() || name == "." || name == ".." || !absolute.has_relative_path()) {
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (ec) resolved = absolute.lexically_normal();
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return resolved;
  }
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) folder = absolute.parent_path().lexically_normal();
  return folder / name;
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_alnum_run(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

std::string_view strip(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

RuntimePaths RuntimePaths::from_root(const fs::path& root) {
  RuntimePaths paths;
  paths.root = normalised(root);
  paths.config = paths.root / "config.toml";
  paths.maps = paths.root / "maps";
  paths.prefabs = paths.root / "prefabs";
  paths.plugins = paths.root / "plugins";
  paths.logs = paths.root / "logs";
  paths.bans = paths.root / "bans.json";
  return paths;
}

RuntimePaths RuntimePaths::discover() {
  return from_root(executable_path().parent_path());
}

fs::path RuntimePaths::resolve_configured_path(std::string_view value) const {
  fs::path path = expand_user(fs::path(std::string(value)));
  if (path.is_absolute()) return normalised(path);
  return normalised(root / path);
}

RuntimePaths RuntimePaths::with_config(const fs::path& path) const {
  RuntimePaths changed = *this;
  changed.config = normalised(expand_user(path));
  return changed;
}

fs::path executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
  return fs::current_path() / "Tumbleforge";
}

fs::path expand_user(const fs::path& path) {
  const std::string text = path.string();
  if (text.empty() || text[0] != '~') return path;
  if (text.size() > 1 && text[1] != '/') return path;  // "~user" forms stay as written
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  if (text.size() <= 2) return fs::path(home);
  return fs::path(home) / text.substr(2);
}

bool is_valid_release_version(std::string_view version) {
  size_t dash = version.find('-');
  std::string_view core = version.substr(0, dash);
  int numbers = 0;
  while (true) {
    size_t dot = core.find('.');
    if (!is_digits(core.substr(0, dot))) return false;
    ++numbers;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (numbers != 3) return false;
  if (dash == std::string_view::npos) return true;
  // Pre-release label: alphanumeric runs separated by "." or "-".
  std::string_view label = version.substr(dash + 1);
  size_t start = 0;
  for (size_t i = 0; i <= label.size(); ++i) {
    if (i == label.size() || label[i] == '.' || label[i] == '-') {
      if (!is_alnum_run(label.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

std::string read_version(const std::optional<fs::path>& root) {
  fs::path base = root ? *root : RuntimePaths::discover().root;
  fs::path file = base / "VERSION";
  std::error_code error;
  // A regular file only (a pipe would hold the start); a release number is a
  // line, so a file of more than a few KiB is no VERSION file.
  const std::optional<std::string> raw =
      read_file_at_most(file, VERSION_FILE_MAX_BYTES, error, FileKinds::regular_only);
  if (!raw || !is_valid_utf8(*raw)) {
    throw RuntimePathError("cannot read release version: " + file.string());
  }
  std::string value(strip(*raw));
  if (!is_valid_release_version(value)) {
    throw RuntimePathError("invalid release version in " + file.string() + ": " + py_repr(value));
  }
  return value;
}

ServerConfig apply_runtime_paths(ServerConfig config, const RuntimePaths& paths) {
  auto anchor = [&](std::string& value) { value = paths.resolve_configured_path(value).string(); };
  anchor(config.maps_path);
  anchor(config.prefabs_path);
  anchor(config.plugins_path);
  anchor(config.bans_path);
  anchor(config.anticheat.report_path);
  anchor(config.renewal.results_path);
  if (config.steam.runtime_dir.empty()) config.steam.runtime_dir = "steam-runtime";
  anchor(config.steam.runtime_dir);
  if (!config.steam.steamclient_dir.empty()) anchor(config.steam.steamclient_dir);
  if (!config.steam.helper_path.empty()) anchor(config.steam.helper_path);
  return config;
}

}  // namespace tf
