/*
 * Reduces stat records to comparable identities and decides when a cache may keep using one
 * without reading the file again. A cache takes file_look_now() first, then the identity, then
 * reads, and passes these to file_version_after_read; file_version_stands checks the resulting
 * version at later looks. The clock and the read observer are process-wide atomic pointers, which
 * callers may leave null.
 */
#include "base/file_identity.h"

#include <atomic>

#include "base/clock.h"

namespace tf {

namespace {

std::atomic<const Clock*> file_clock_in_use{nullptr};
std::atomic<VersionedReadObserver> versioned_read_observer{nullptr};

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

}  // namespace

const Clock& file_clock() {
  const Clock* clock = file_clock_in_use.load();
  return clock != nullptr ? *clock : system_clock();
}

void use_file_clock(const Clock* clock) {
  file_clock_in_use.store(clock);
}

std::int64_t file_clock_now_ns() {
  return static_cast<std::int64_t>(file_clock().wall() * 1e9);
}

bool identity_trusted_later(const FileIdentity& identity, std::int64_t looked_at_ns) {
  return identity.changed_ns <= looked_at_ns - FILE_IDENTITY_SETTLED_NS;
}

std::int64_t file_clock_steady_ns() {
  return static_cast<std::int64_t>(file_clock().monotonic() * 1e9);
}

FileLook file_look_now() {
  return FileLook{file_clock_now_ns(), file_clock_steady_ns()};
}

FileVersion file_version_after_read(const FileVersion* kept, const FileIdentity& identity,
                                    const FileDigest& digest, const FileLook& look,
                                    std::int64_t read_ended_ns) {
  const bool same = kept != nullptr && kept->identity == identity && kept->digest == digest;
  // New bytes or a new identity restart the wait from the end of this read; an unchanged pair
  // keeps its first time.
  FileVersion version{identity, digest, same ? kept->first_read_ns : read_ended_ns, false};
  // With a change time an hour ahead, a first read ending at steady second 100 is untrusted; the
  // same bytes at a look at 101 stay so, and at 102 they become trusted.
  version.trusted =
      identity_trusted_later(identity, look.wall_ns) ||
      (same && (kept->trusted || look.steady_ns - kept->first_read_ns >= FILE_IDENTITY_SETTLED_NS));
  return version;
}

void observe_versioned_reads(VersionedReadObserver observer) {
  versioned_read_observer.store(observer);
}

void note_versioned_read(const std::filesystem::path& path) {
  // Loaded once, so the pointer tested is the pointer called even if another thread resets it in
  // between.
  if (const VersionedReadObserver observer = versioned_read_observer.load()) observer(path);
}

bool file_version_stands(const FileVersion& kept, const FileIdentity& current) {
  return kept.trusted && kept.identity == current;
}

FileIdentity file_identity_of(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
                      nanoseconds(info.st_ctim)};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return file_identity_of(info);
}

}  // namespace tf
