#pragma once

// What the desktop host remembers between runs (server-gui.json in its state
// folder). Nothing secret lives here: passwords stay in config.toml.

#include <filesystem>
#include <string>

namespace tf::host {

struct GuiState {
  std::string geometry;  // empty: the default window size
  bool zoomed = false;
  std::string tab = "Host";
  bool first_run = true;
  bool steam_p2p = true;
  bool auto_forward = false;
  std::string console_level = "INFO";
  bool console_autoscroll = true;
  std::string appearance = "dark";
  bool port_default_applied = false;
  // Further values, kept unchanged across loads and saves: one JSON object, as text.
  std::string extra = "{}";

  // Never fails: a missing or unreadable file, or one that holds no JSON
  // object, gives the defaults; members of an unknown name or of the wrong
  // kind are dropped and their fields keep the defaults.
  static GuiState load(const std::filesystem::path& path);

  // Writes all eleven members through a sibling ".tmp" file and a rename;
  // false on any failure, leaving the old file as it was.
  bool save(const std::filesystem::path& path) const;
};

}  // namespace tf::host
