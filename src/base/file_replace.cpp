#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_append.h"
#include "base/file_kind.h"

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

}  // namespace

bool replace_file(const fs::path& path, std::string_view text, std::error_code& error,
                  const ReplaceOptions& options) {
  error.clear();
  if (options.make_folder && path.has_parent_path()) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
  }
  error = check_regular_or_none(path);
  if (error) return false;
  struct stat existing {};
  const bool keep_mode =
      options.keep_mode && ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  fs::path temporary = options.temporary;
  if (temporary.empty()) temporary = fs::path(path.string() + ".tmp");
  ::unlink(temporary.c_str());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, options.mode);
  if (fd < 0) {
    error = last_error();
    return false;
  }
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) error = last_error();
  if (!error) write_all(fd, text, error);
  if (!error && options.durable && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (options.durable) flush_folder_of(path);
  return true;
}

}  // namespace tf
