#include "host/host_paths.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/file_remove.h"
#include "base/file_replace.h"
#include "runtime/paths.h"

namespace tf::host {
namespace fs = std::filesystem;

namespace {

fs::path host_home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
#ifndef _WIN32
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return fs::path(entry->pw_dir);
#else
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0')
    return fs::path(profile);
#endif
  return fs::current_path();
}

std::string host_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Creates the folder and its missing parents. On POSIX every folder this
// makes is private to the user: the state folder may hold the defaults
// snapshot, passwords included. Folders that exist keep their modes.
void host_make_private_dirs(const fs::path& folder) {
#ifdef _WIN32
  fs::create_directories(folder);
#else
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at, ec)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("cannot create folder", *it,
                                 std::error_code(errno, std::generic_category()));
  }
  if (!fs::is_directory(folder))
    throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
#endif
}

// Whether the folder can be created and written: a probe file is written and removed.
bool host_folder_writable(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec)) return false;
  // Only a regular file of the probe's name is written and removed: what
  // else is there (a link to another file, an operator's too, a pipe) is
  // left as it is, and the folder then counts as not writable.
  const fs::path probe = folder / ".write-test";
#ifndef _WIN32
  struct stat at {};
  if (::lstat(probe.c_str(), &at) == 0 && S_ISLNK(at.st_mode)) return false;
#endif
  if (!replace_file(probe, "ok", ec)) return false;
  return remove_regular_file(probe, ec);
}

}  // namespace

std::string exe_suffix() {
#ifdef _WIN32
  return ".exe";
#else
  return "";
#endif
}

fs::path user_state_dir() {
#if defined(_WIN32)
  const std::string local = host_env("LOCALAPPDATA");
  const fs::path base = local.empty() ? host_home_dir() / "AppData" / "Local" : fs::path(local);
  return base / "Tumbleforge";
#elif defined(__APPLE__)
  return host_home_dir() / "Library" / "Application Support" / "Tumbleforge";
#else
  const std::string state = host_env("XDG_STATE_HOME");
  const fs::path base = state.empty() ? host_home_dir() / ".local" / "state" : fs::path(state);
  return base / "tumbleforge";
#endif
}

HostPaths HostPaths::discover(const std::optional<fs::path>& root) {
  const RuntimePaths runtime = root ? RuntimePaths::from_root(*root) : RuntimePaths::discover();
  HostPaths paths;
  paths.root = runtime.root;
  paths.config = runtime.config;
  paths.logs = runtime.logs;
  paths.maps = runtime.maps;
  const fs::path shared_state = paths.root / "state";
  if (host_folder_writable(shared_state)) {
    paths.state_dir = shared_state;
  } else {
    paths.state_dir = user_state_dir();
    host_make_private_dirs(paths.state_dir);
  }
  return paths;
}

std::vector<std::string> HostPaths::server_command() const {
  return {server_executable().string()};
}

fs::path HostPaths::firewall_program() const {
  return server_executable();
}

std::vector<fs::path> HostPaths::bundled_defaults() const {
  const fs::path name = "config.defaults.toml";
  return {
      root / "share" / "server_gui" / name,
      root / "_internal" / "server_gui" / name,
      executable_path().parent_path() / name,
      defaults_snapshot(),
  };
}

std::optional<fs::path> steam_relay_helper([[maybe_unused]] const fs::path& root) {
#ifdef _WIN32
  const fs::path helper = fs::path("relay") / "jop-retail-relay.exe";
  const fs::path resources = root / "share";
  const fs::path candidates[] = {
      root / helper,
      resources / helper,
      root / "_internal" / helper,
      root / "_internal" / "share" / helper,
      root / "out" / helper,
      root / "retail-mousefix" / helper,
  };
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
#else
  return std::nullopt;
#endif
}

}  // namespace tf::host
