#include "base/file_identity.h"

#include "base/clock.h"

namespace tf {

namespace {

std::int64_t nanoseconds(const struct timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

}  // namespace

std::int64_t file_clock_now_ns() {
  return static_cast<std::int64_t>(system_clock().wall() * 1e9);
}

bool identity_trusted_later(const FileIdentity& identity, std::int64_t looked_at_ns) {
  return identity.changed_ns <= looked_at_ns - FILE_IDENTITY_SETTLED_NS;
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
