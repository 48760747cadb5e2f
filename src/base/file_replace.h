#pragma once

// The one way our files rewritten whole are written (the status and
// lifecycle files, the ban list, the map creator's project, the host
// window's state, ...): the new text goes to a temporary sibling that is
// renamed over the file, so a reader sees the old text or the new, never a
// torn one. Only a regular file, or nothing, is replaced. An operator's
// link (operator_link.h) to a regular file is written through, as an editor
// does: the file it leads to is replaced in its own folder and the link
// stays. A link to anything else, a link of another owner, a folder, a pipe
// or a device at the path stays where it is, and the write is refused by
// what it is.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace tf {

struct ReplaceOptions {
  // The temporary sibling; "<path>.tmp" when empty. Through a link it
  // stands beside the file the link leads to (replace_temporary).
  std::filesystem::path temporary{};
  // The mode of a new file (the umask applies, as to any new file).
  mode_t mode = 0644;
  // A file replaced keeps its owner, group and exact mode, the umask not
  // taken again: an operator's chmod or chown of a shared file outlives the
  // next write, and a file of another user's that a server running as root
  // replaces stays theirs. False: the new file is ours, in `mode`.
  bool keep_mode = true;
  // Flushed to disk, the file and then its folder's entry, so that a crash
  // keeps the old file or the new one: for what must outlive a crash.
  bool durable = false;
  // Makes the path's folder (and its parents) first.
  bool make_folder = false;
};

// Writes `text` to the temporary, made anew (whatever was left there goes
// first: a pipe would hold the writer until something reads it, a link
// would take the bytes elsewhere), then renames it over the file. False
// with `error` set on a failure (file_kind.h's errors for what stands in
// the way), the temporary removed and the file as it was.
bool replace_file(const std::filesystem::path& path, std::string_view text, std::error_code& error,
                  const ReplaceOptions& options = {});

// The file a whole write of `path` replaces, which may not exist yet:
// `path` itself, or the regular file the operator's links at it lead to.
// Empty with `error` set for what replace_file refuses.
std::optional<std::filesystem::path> replaced_file(const std::filesystem::path& path, std::error_code& error);

// Where replace_file puts the temporary of a write of `path` that names
// `temporary` (empty: "<path>.tmp"): `temporary` itself, or, through an
// operator's link, the same name beside the file the link leads to, with
// the path's name in it (or its stem, at its start) taken for that file's.
std::filesystem::path replace_temporary(const std::filesystem::path& path,
                                        const std::filesystem::path& temporary = {});

}  // namespace tf
