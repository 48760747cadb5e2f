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

// How long before a look a file's change time must lie for its identity to
// stand for the file at a later look. Filesystems that keep whole seconds
// (ext4 with 128-byte inodes, ext3, some network filesystems) give an edit
// in the second of the look, at the same size, the same times; a network
// server's clock may also be a little off ours.
inline constexpr std::int64_t FILE_IDENTITY_SETTLED_NS = 2'000'000'000;

// Now on the wall clock that file times keep, in nanoseconds: taken before a
// look at a file whose identity a cache keeps.
std::int64_t file_clock_now_ns();

// Whether an identity looked at `looked_at_ns` (file_clock_now_ns() before
// the look) may stand for the file later: its change time at least
// FILE_IDENTITY_SETTLED_NS before. One changed later than that may hide an
// edit, and a cache reads the file again at its next look.
bool identity_trusted_later(const FileIdentity& identity, std::int64_t looked_at_ns);

// The identity in a stat record.
FileIdentity file_identity_of(const struct stat& info);
// The identity of what the path names now (links followed), or nothing when
// it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tf
