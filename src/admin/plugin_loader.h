#pragma once

// Loads the operator's plugin files from one folder at start: every `.lua`
// file directly in the folder, each under a module name of its own, filtered
// by the configured allow and deny lists. A broken file is logged and skipped;
// it never stops the server.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/plugin_manager.h"

namespace tf {

class TumbleforgeServer;

inline constexpr std::string_view PLUGIN_MODULE_PREFIX = "tumbleforge_user_plugin_";

// "tumbleforge_user_plugin_<stem>_" and the first 12 hexadecimal digits of the
// SHA-256 digest of the file's resolved absolute path.
std::string plugin_module_name(const std::filesystem::path& resolved_file);

// A filter identity: trimmed and case-folded.
std::string plugin_identity(std::string_view text);

// Loads the plugin files of `directory` one at a time in file-name order and
// hands each class they define to `visit`. A file whose stem `admit_file`
// refuses is never run.
void discover_plugin_classes(TumbleforgeServer& server, const std::filesystem::path& directory,
                             const std::function<bool(const std::string& stem)>& admit_file,
                             const std::function<void(const PluginClass&)>& visit);

// Loads the plugins of a folder; answers how many were loaded.
int load_external_plugins(PluginManager& manager, const std::filesystem::path& folder,
                          const std::vector<std::string>& allowlist = {},
                          const std::vector<std::string>& denylist = {});

}  // namespace tf
