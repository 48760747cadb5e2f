/*
 * Reads the installed version, asks a checker for a newer release and turns the answer into a
 * status with a text to show; a std::exception thrown by the checker becomes a message and does
 * not leave check.
 */
#include "host/host_updates.h"

#include <fmt/format.h>

#include <exception>

#include "host/host_settings.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "update/update_client.h"

namespace tf::host::updates {

std::string current_version(const std::filesystem::path& root) {
  try {
    return read_version(root);
  } catch (const std::exception&) {
    return "unknown";
  }
}

UpdateStatus check(const std::filesystem::path& root, const std::optional<std::string>& url,
                   const UpdateChecker& checker) {
  UpdateStatus status;
  status.current = current_version(root);
  // Only a missing url takes the default address; an empty string is passed on as given.
  const std::string address = url.value_or(ServerConfig{}.update_manifest_url);
  std::optional<ServerRelease> release;
  try {
    if (checker) {
      release = checker(status.current, address);
    } else {
      release = check_for_update(status.current, address, UPDATE_MANIFEST_TIMEOUT);
    }
  } catch (const std::exception& error) {
    status.message = fmt::format("Could not check for updates: {}", error.what());
    // ok and newer stay false and latest stays empty, while current is already filled.
    return status;
  }
  status.ok = true;
  if (!release) {
    // No release means the installed version is the latest.
    status.latest = status.current;
    status.message = fmt::format("Tumbleforge server {} is up to date.", status.current);
    return status;
  }
  status.latest = release->version;
  status.newer = true;
  status.message = fmt::format(
      "Version {} is available (you have {}). Stop the server, then run 'Tumbleforge --update' to download "
      "and "
      "stage it, or get it from {}.",
      release->version, status.current, COMMUNITY_SITE);
  return status;
}

}  // namespace tf::host::updates
