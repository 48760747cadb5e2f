#pragma once

// Where the desktop host finds the console server, its configuration, logs
// and maps, and where it keeps its own small state. The host sits beside
// `Tumbleforge` in the same application root, so both agree on config.toml,
// logs/, maps/ and state/.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tf::host {

// ".exe" on Windows, empty elsewhere.
std::string exe_suffix();

// The per-user state folder used when the root's state folder cannot be written.
std::filesystem::path user_state_dir();

struct HostPaths {
  std::filesystem::path root;
  std::filesystem::path config;
  std::filesystem::path logs;
  std::filesystem::path maps;
  std::filesystem::path state_dir;

  // The paths below `root`, or below the folder that holds the running
  // executable. The state folder is root/state when it can be written, else
  // the per-user folder, created (0700 on POSIX) with its missing parents;
  // a failure to create that one throws std::filesystem::filesystem_error.
  static HostPaths discover(const std::optional<std::filesystem::path>& root = std::nullopt);

  std::filesystem::path gui_state() const { return state_dir / "server-gui.json"; }
  std::filesystem::path lock_file() const { return state_dir / "server-gui.lock"; }
  std::filesystem::path status_file() const { return state_dir / "server-gui-status.json"; }
  std::filesystem::path defaults_snapshot() const { return state_dir / "config.defaults.toml"; }
  std::filesystem::path server_executable() const { return root / ("Tumbleforge" + exe_suffix()); }

  // The command that starts the console server: its executable in the root.
  std::vector<std::string> server_command() const;
  // The executable a firewall rule names: the console server.
  std::filesystem::path firewall_program() const;
  // Candidate pristine copies of the shipped config.toml, in the order they
  // are tried; the last is the host's own snapshot.
  std::vector<std::filesystem::path> bundled_defaults() const;
};

// The Steam relay helper the server starts for Steam peer-to-peer hosting,
// looked up where the server looks for it; never found outside Windows.
std::optional<std::filesystem::path> steam_relay_helper(const std::filesystem::path& root);

}  // namespace tf::host
