#pragma once

// The one way our files rewritten whole are written (the status and
// lifecycle files, the ban list, the map creator's project, the host
// window's state, ...): the new text goes to a temporary sibling that is
// renamed over the file, so a reader sees the old text or the new, never a
// torn one. Only a regular file, or nothing, is replaced: a link, a folder,
// a pipe or a device an operator put at the path stays where it is, and the
// write is refused by what it is.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tf {

struct ReplaceOptions {
  // The temporary sibling; "<path>.tmp" when empty.
  std::filesystem::path temporary{};
  // The mode of a new file (the umask applies, as to any new file).
  mode_t mode = 0644;
  // A file replaced keeps its own mode exactly, the umask not taken again:
  // an operator's chmod of a shared file outlives the next write.
  bool keep_mode = false;
  // Flushed to disk, the file and then its folder's entry, so that a crash
  // keeps the old file or the new one: for what must outlive a crash.
  bool durable = false;
  // Makes the path's folder (and its parents) first.
  bool make_folder = false;
};

// Writes `text` to the temporary, made anew (whatever was left there goes
// first: a pipe would hold the writer until something reads it, a link
// would take the bytes elsewhere), then renames it over `path`. False with
// `error` set on a failure (not_a_regular_file for what stands at `path`),
// the temporary removed and the file as it was.
bool replace_file(const std::filesystem::path& path, std::string_view text, std::error_code& error,
                  const ReplaceOptions& options = {});

}  // namespace tf
