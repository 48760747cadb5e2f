#pragma once

// The one way our files and work folders are removed: only what is ours by
// its kind goes. A regular file at one of our names is ours; a link, a pipe,
// a device or a folder an operator put at that name is not, and stays where
// it is (a name is removed, never followed, so a link's target is never
// touched either way).

#include <filesystem>
#include <system_error>

namespace tf {

// Removes the regular file at `path`. True when nothing is there now (it was
// removed, or there was none); false with `error` set otherwise
// (not_a_regular_file for what stands there, or the system's error).
bool remove_regular_file(const std::filesystem::path& path, std::error_code& error);

// Removes the folder at `path` with all it holds (links in it are removed,
// not followed), for a work folder of our own making. True when nothing is
// there now; false with `error` set for anything but a folder at the path
// (not_a_regular_file names what it is) or a failure.
bool remove_own_folder(const std::filesystem::path& path, std::error_code& error);

}  // namespace tf
