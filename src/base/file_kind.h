#pragma once

// What stands at a path that is not a regular file, in words and as an
// error: the writers and readers of our files take regular files only, and
// leave whatever else an operator put at the path where it is.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tf {

// "a regular file", "a folder", "a symbolic link", "a pipe", "a socket",
// "a device" or "something else" for the type bits of `mode`.
const char* file_kind_name(mode_t mode);

// The errors below: their value is the type bits of what is there, or
// FOREIGN_LINK_KIND for a link that is not the operator's (operator_link.h),
// or LINK_TO_KIND with the type bits of what an operator's link leads to
// (none when it leads nowhere), or TEMPORARY_STUCK_KIND with the system's
// error of a temporary that could not be cleared away.
const std::error_category& file_kind_category();
inline constexpr int FOREIGN_LINK_KIND = 1;
inline constexpr int LINK_TO_KIND = 1 << 16;
inline constexpr int TEMPORARY_STUCK_KIND = 1 << 20;

// "a pipe, not a regular file", and the like: what a writer or reader of
// regular files only refuses.
std::error_code not_a_regular_file(mode_t mode);
// "a symbolic link to a pipe, not a regular file", "a symbolic link to
// nothing": an operator's link whose end is no regular file (`mode` 0 for a
// link that leads nowhere).
std::error_code link_to_non_regular(mode_t mode);
// "its temporary cannot be cleared away (Operation not permitted)": what
// stood at a writer's temporary stayed there, `cause` the system's error.
std::error_code temporary_stuck(int cause);

// Empty when the path names nothing (links not followed) or a regular file;
// else not_a_regular_file for what is there, or the system's error when it
// cannot be looked at.
std::error_code check_regular_or_none(const std::filesystem::path& path);

// The words for a whole write of `path` through `temporary` (as the writer
// named it: beside the file an operator's link leads to when there is one)
// that failed with `error`: "<path> is a pipe, not a regular file" for what
// stands at the path, "<temporary> is a folder, not a regular file" or
// "<temporary> is a regular file that cannot be removed (...)" for what
// stayed at the temporary and kept it from being made, else the system's
// words.
std::string write_failure_text(const std::filesystem::path& path, const std::filesystem::path& temporary,
                               const std::error_code& error);

}  // namespace tf
