#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/file_append.h"

namespace tf::host {
namespace fs = std::filesystem;

SingleInstance::SingleInstance(fs::path path) : path_(std::move(path)) {}

SingleInstance::~SingleInstance() {
  release();
}

bool SingleInstance::acquire() {
  if (fd_ >= 0) return true;
  // Appending, never truncating on open: the holder's id stays until the
  // lock is ours. A pipe, a device or a folder at the path is refused
  // without waiting in its open.
  std::error_code error;
  const int fd = open_for_appending(path_, error, {.make_folder = true});
  if (fd < 0) throw std::system_error(error, "cannot open " + path_.string());
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // The id is for people reading the file; a failure to write it keeps the
  // lock. It goes only into our own file: through a link the lock is taken
  // just the same, and the file the link names is left as it was.
  struct stat named {};
  struct stat opened {};
  const bool own = ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
                   ::fstat(fd_, &opened) == 0 && named.st_dev == opened.st_dev &&
                   named.st_ino == opened.st_ino;
  if (own && ::ftruncate(fd_, 0) == 0) write_all(fd_, std::to_string(::getpid()), error);
  return true;
}

void SingleInstance::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tf::host
