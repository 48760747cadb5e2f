#pragma once

// The host's update check: it asks the server's own manifest reader whether a
// newer server release exists. The host never downloads anything itself;
// staging is the server's `--update` command.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_manifest.h"

namespace tf::host::updates {

struct UpdateStatus {
  bool ok = false;      // the check itself worked
  std::string current;  // the installed version
  std::string latest;   // empty when not learned
  std::string message;  // the text shown
  bool newer = false;   // a newer release exists
};

// The newer release, or none when `current` is up to date; throws on any failure.
using UpdateChecker =
    std::function<std::optional<ServerRelease>(std::string_view current, const std::string& url)>;

// The release version in root/VERSION; "unknown" on any failure.
std::string current_version(const std::filesystem::path& root);

// Runs the checker (the server's check_for_update when none is given) against
// `url`, or the server's default manifest address when none is given.
UpdateStatus check(const std::filesystem::path& root, const std::optional<std::string>& url = std::nullopt,
                   const UpdateChecker& checker = {});

}  // namespace tf::host::updates
