#pragma once

// Which symbolic links the server follows when it writes. A link at one of
// our file names is followed only when it is the operator's: owned by the
// server's own user or by root, as the kernel's rule for links in shared
// folders has it, so that someone who may write in a shared folder cannot
// make a server that runs as root write where they could not. A link of
// another owner is left as it is.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace tf {

// The most links followed one after another at one name.
inline constexpr int LINK_FOLLOW_LIMIT = 40;

// True for a link (as lstat gave it) owned by this process's user or by root.
bool link_is_operators(const struct stat& link_info);

// "a symbolic link of another user's, not followed": the error of a name
// whose link is not the operator's (in file_kind_category()).
std::error_code foreign_link();
bool is_foreign_link(const std::error_code& error);

// Follows the links at the last name of `path`, each of which must be the
// operator's, to the first name that is no link, which may name nothing
// (a dangling link) or anything but a link. A relative link is taken from
// the folder it stands in. `path` itself when it is no link or names
// nothing. Empty with `error` set otherwise: foreign_link() for a link of
// another owner, ELOOP past LINK_FOLLOW_LIMIT links, or the system's error.
// `through_link`, when given, says whether a link was followed.
std::optional<std::filesystem::path> follow_operators_links(const std::filesystem::path& path,
                                                             std::error_code& error,
                                                             bool* through_link = nullptr);

}  // namespace tf
