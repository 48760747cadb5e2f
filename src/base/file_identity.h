#pragma once

// What tells one version of a file from another without reading it, for the
// caches that keep what a file held until it changes. A copy that keeps its
// times (`cp -p`, `rsync -t`, an unpacked archive) renamed over the old file
// has a new inode, and one rewritten in place with its time set back has a new
// change time, which no one can set by hand: so neither passes for the file it
// replaced, whatever its size and modification time.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tf {

class Clock;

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

// The clock file times are held against: the system's, unless a test put
// another in its place (one set back an hour stands for files whose change
// times lie ahead of ours: a file server's clock ahead, a clock stepped back
// after a deploy).
const Clock& file_clock();
// Puts `clock` in the file clock's place (null: the system's again). It
// must outlive its use; nothing may read it while a test moves it.
void use_file_clock(const Clock* clock);

// Now on the wall clock that file times keep, in nanoseconds: taken before a
// look at a file whose identity a cache keeps.
std::int64_t file_clock_now_ns();

// Whether an identity looked at `looked_at_ns` (file_clock_now_ns() before
// the look) may stand for the file later: its change time at least
// FILE_IDENTITY_SETTLED_NS before. One changed later than that may hide an
// edit, and a cache reads the file again at its next look.
bool identity_trusted_later(const FileIdentity& identity, std::int64_t looked_at_ns);

// The file clock before a look at a file: its wall time, held against file
// times, and its monotonic time, which tells how far apart two reads lay.
struct FileLook {
  std::int64_t wall_ns = 0;
  std::int64_t steady_ns = 0;
};
FileLook file_look_now();
// The file clock's monotonic time, in nanoseconds.
std::int64_t file_clock_steady_ns();

// A digest of the bytes a cache read, computed by the cache (this library
// links no digest); all zero for a file that gave none.
using FileDigest = std::array<std::uint8_t, 16>;

// What a cache keeps of the version of a file it read.
struct FileVersion {
  FileIdentity identity;
  FileDigest digest{};
  // The file clock's monotonic time once the first read that found these
  // bytes under this identity had ended.
  std::int64_t first_read_ns = 0;
  // Whether the identity alone stands for the file at later looks.
  bool trusted = false;
};

// The version that a read under `identity`, looked at `look` and ended at
// `read_ended_ns` (file_clock_steady_ns()), found after `kept` (null: the
// cache had none). It is trusted when its change time had settled at the
// look (identity_trusted_later), or when an earlier read under the same
// identity found the same bytes FILE_IDENTITY_SETTLED_NS or more before this
// look. The edits that leave an identity as it was share one tick of its
// change time, so they lie within that long of the first of them; the
// earlier read came after that first one, and so this read came after the
// last. A change time ahead of the clock, which never settles, thus costs
// one read more rather than a read at every look.
FileVersion file_version_after_read(const FileVersion* kept, const FileIdentity& identity,
                                    const FileDigest& digest, const FileLook& look,
                                    std::int64_t read_ended_ns);

// Whether `kept` stands for a file whose identity is `current` now, so that
// the file need not be read.
bool file_version_stands(const FileVersion& kept, const FileIdentity& current);

// Told of each read of a file whose version a cache keeps, on the reading
// thread, before the read (tests count the reads); none by default.
using VersionedReadObserver = void (*)(const std::filesystem::path&);
void observe_versioned_reads(VersionedReadObserver observer);
// What such a cache calls before it reads `path`.
void note_versioned_read(const std::filesystem::path& path);

// The identity in a stat record.
FileIdentity file_identity_of(const struct stat& info);
// The identity of what the path names now (links followed), or nothing when
// it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tf
