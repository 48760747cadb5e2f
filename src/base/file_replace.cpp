#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_append.h"
#include "base/file_kind.h"
#include "base/operator_link.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// The rename lives in the folder: flushed too, so that a crash keeps the new file.
void flush_folder_of(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

fs::path own_temporary(const fs::path& path, const fs::path& temporary) {
  return temporary.empty() ? fs::path(path.string() + ".tmp") : temporary;
}

// The writer's temporary name beside `target`, the file a link at `path`
// leads to: the path's name in it (or its stem, at its start) becomes the
// target's, so that the temporary still tells whose it is.
fs::path temporary_beside(const fs::path& path, const fs::path& target, const fs::path& temporary) {
  std::string name = own_temporary(path, temporary).filename().string();
  const std::string ours = path.filename().string();
  const std::string stem = path.stem().string();
  if (const std::size_t at = name.find(ours); !ours.empty() && at != std::string::npos) {
    name.replace(at, ours.size(), target.filename().string());
  } else if (!stem.empty() && name.starts_with(stem)) {
    name.replace(0, stem.size(), target.stem().string());
  }
  return target.parent_path() / name;
}

// What stands at `target` refuses the write, unless it is a regular file or
// nothing (nothing only where no link led there); `existing` is then set
// for a regular file.
std::error_code refusal_at(const fs::path& target, bool through_link, std::optional<struct stat>& existing) {
  existing.reset();
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno != ENOENT) return last_error();
    // A link that leads nowhere is left as it is: the file at its end is the operator's to make.
    return through_link ? link_to_non_regular(0) : std::error_code();
  }
  if (!S_ISREG(info.st_mode))
    return through_link ? link_to_non_regular(info.st_mode) : not_a_regular_file(info.st_mode);
  existing = info;
  return {};
}

// The replaced file's owner, group and mode, given to the temporary before
// any byte is in it.
std::error_code take_owner_and_mode(int fd, const struct stat& existing) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) return last_error();
  if ((made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    // Only root gives a file away; another user may still keep a group of theirs.
    if (made.st_gid != existing.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  // After the chown, which clears the set-id bits.
  if (::fchmod(fd, existing.st_mode & 07777) != 0) return last_error();
  return {};
}

}  // namespace

std::optional<fs::path> replaced_file(const fs::path& path, std::error_code& error) {
  bool through_link = false;
  std::optional<fs::path> target = follow_operators_links(path, error, &through_link);
  if (!target) return std::nullopt;
  std::optional<struct stat> existing;
  error = refusal_at(*target, through_link, existing);
  if (error) return std::nullopt;
  return target;
}

fs::path replace_temporary(const fs::path& path, const fs::path& temporary) {
  std::error_code error;
  bool through_link = false;
  const std::optional<fs::path> target = follow_operators_links(path, error, &through_link);
  if (!target || !through_link) return own_temporary(path, temporary);
  return temporary_beside(path, *target, temporary);
}

bool replace_file(const fs::path& path, std::string_view text, std::error_code& error,
                  const ReplaceOptions& options) {
  error.clear();
  if (options.make_folder && path.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
  }
  bool through_link = false;
  const std::optional<fs::path> target = follow_operators_links(path, error, &through_link);
  if (!target) return false;
  std::optional<struct stat> existing;
  error = refusal_at(*target, through_link, existing);
  if (error) return false;
  const bool keep = options.keep_mode && existing.has_value();
  const fs::path temporary = through_link ? temporary_beside(path, *target, options.temporary)
                                          : own_temporary(path, options.temporary);
  const int cleared = ::unlink(temporary.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  // A file that keeps another mode is its owner's alone until it has that mode, so no
  // one opens it on the way who could not open the file it replaces.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        keep ? 0600 : options.mode);
  if (fd < 0) {
    error = errno == EEXIST && cleared != 0 ? temporary_stuck(cleared) : last_error();
    return false;
  }
  if (keep) error = take_owner_and_mode(fd, *existing);
  if (!error) write_all(fd, text, error);
  if (!error && options.durable && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  // Looked at again: what was put at the file meanwhile is not replaced either.
  std::optional<struct stat> now;
  if (!error) error = refusal_at(*target, through_link, now);
  if (!error && ::rename(temporary.c_str(), target->c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (options.durable) flush_folder_of(*target);
  return true;
}

}  // namespace tf
