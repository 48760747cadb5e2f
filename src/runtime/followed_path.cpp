#include "runtime/followed_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tf {
namespace fs = std::filesystem;

AtPath what_path_names(const fs::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0) return AtPath::unknown;
  if (::stat(path.c_str(), &named) != 0)
    return errno == ENOENT || errno == ENOTDIR ? AtPath::other : AtPath::unknown;
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino ? AtPath::open_file
                                                                              : AtPath::other;
}

int open_for_appending(const fs::path& path, mode_t mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
}

}  // namespace tf
