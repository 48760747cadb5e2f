#pragma once

// Map names that come from outside (a command, a vote, a sidecar, the
// configuration) name a file directly inside the maps folder, nothing else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tf {

// Why the name cannot name a map file, or nothing when it can: it must be
// non-empty, hold no path separator, drive colon or control character, and
// not be "." or "..".
std::optional<std::string> map_name_problem(std::string_view name);

// The map file for a name below `maps_path` (".vxl" appended unless the name
// ends so), or nothing when the name is refused or the path would resolve
// outside the folder (a link pointing elsewhere).
std::optional<std::filesystem::path> resolve_map_path(const std::filesystem::path& maps_path, std::string_view name);

}  // namespace tf
