#pragma once

// What tells one version of a file from another without reading it, for the
// caches that keep what a file held until it changes. A copy that keeps its
// times (`cp -p`, `rsync -t`, an unpacked archive) renamed over the old file
// has a new inode, and one rewritten in place with its time set back has a new
// change time, which no one can set by hand: so neither passes for the file it
// replaced, whatever its size and modification time.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tf {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity in a stat record.
FileIdentity file_identity_of(const struct stat& info);
// The identity of what the path names now (links followed), or nothing when
// it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tf
