#pragma once

// The one way our files and work folders are removed: only what is ours by
// its kind goes. A regular file at one of our names is ours; a link, a pipe,
// a device or a folder an operator put at that name is not, and stays where
// it is (a name is removed, never followed, so a link's target is never
// touched either way). Nor is another filesystem mounted at or inside one of
// our folders: a removal stays on the folder's own.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tf {

// Removes the regular file at `path`. True when nothing is there now (it was
// removed, or there was none); false with `error` set otherwise
// (not_a_regular_file for what stands there, or the system's error).
bool remove_regular_file(const std::filesystem::path& path, std::error_code& error);

// What remove_own_folder() leaves of another filesystem: a mount point at
// the path, which it refuses, or one inside the folder, which stays with all
// it holds while everything of ours around it goes.
const std::error_category& folder_removal_category();
enum class FolderRemovalKept { mount_point = 1, holds_a_mount = 2 };
std::error_code folder_removal_error(FolderRemovalKept kept);

// Removes the folder at `path` with all it holds (links in it are removed,
// not followed), for a work folder of our own making. True when nothing is
// there now; false with `error` set for anything but a folder at the path
// (not_a_regular_file names what it is), for a mount point at the path
// (FolderRemovalKept::mount_point) or inside it (holds_a_mount, with `kept`
// naming the first one met), or a failure (the first one met; the removal
// goes on past it).
bool remove_own_folder(const std::filesystem::path& path, std::error_code& error,
                       std::filesystem::path* kept = nullptr);

// The mount points /proc/self/mountinfo lists, its escapes undone: where the
// kernel marks no mount's root itself, what a removal looks them up in.
std::vector<std::string> listed_mount_points(std::string_view mountinfo);

}  // namespace tf
