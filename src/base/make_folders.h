#pragma once

// Making the folder a file of ours goes into, and saying what stands in the
// way when something that is no folder holds one of its names: a file, a
// pipe, a link that leads nowhere or to something else.

#include <filesystem>
#include <string>
#include <system_error>

namespace tf {

// Makes `folder` and its parents, as create_directories does (a link to a
// folder is a folder). Empty on success; else the system's error, and
// not_a_directory when something that is no folder is in the way.
std::error_code make_folders(const std::filesystem::path& folder);

// One sentence naming the first name on the way to `folder` that stands
// where a folder should be and what it is: "<name> is a regular file, not a
// folder", "<name> is a symbolic link that leads nowhere, not a folder".
// Empty when nothing is in the way.
std::string folder_in_the_way(const std::filesystem::path& folder);

// The words for a failure of make_folders: folder_in_the_way, or the
// system's own.
std::string folder_failure_text(const std::filesystem::path& folder, const std::error_code& error);

}  // namespace tf
