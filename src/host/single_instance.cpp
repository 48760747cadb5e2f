#include "host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tf::host {
namespace fs = std::filesystem;

SingleInstance::SingleInstance(fs::path path) : path_(std::move(path)) {}

SingleInstance::~SingleInstance() {
  release();
}

bool SingleInstance::acquire() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  // Appending, never truncating on open: the holder's id stays until the lock is ours.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  // The id is for people reading the file; a failure to write it keeps the lock.
  const std::string id = std::to_string(::getpid());
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd_, id.data(), id.size());
  }
  return true;
}

void SingleInstance::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace tf::host
