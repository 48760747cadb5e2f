/*
 * Writes to a descriptor without waiting for its reader. look identifies what stands behind the
 * number and picks a way of writing, which try_write uses until the next look. A pipe or terminal
 * opened anew gets a second descriptor, closed when look finds a change or in the destructor; the
 * caller's own descriptor is never closed here.
 */
#include "base/non_blocking_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace tf {

int open_console_without_waiting(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return -1;
  if (!S_ISFIFO(info.st_mode) && !(S_ISCHR(info.st_mode) && ::isatty(fd) == 1)) return -1;
  // Opening the link opens the pipe or terminal anew; a pipe without reader refuses it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_NOCTTY keeps a terminal opened here from becoming the process's controlling one.
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

NonBlockingWriter::~NonBlockingWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

NonBlockingWriter::Look NonBlockingWriter::look(int fd) {
  struct stat info {};
  const bool there = ::fstat(fd, &info) == 0;
  // The number alone proves nothing, since it can be closed and reused for another file; device
  // and inode tell them apart.
  if (there && seen_ && fd == fd_ && info.st_dev == device_ && info.st_ino == inode_) return Look::same;
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  fd_ = fd;
  if (!there) {
    // Written as it is, a write answers why.
    seen_ = false;
    way_ = Way::direct;
    return Look::missing;
  }
  seen_ = true;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  if (S_ISREG(info.st_mode)) {
    way_ = Way::direct;
  } else if (S_ISSOCK(info.st_mode)) {
    way_ = Way::socket;
  } else {
    // A character device that is no terminal, such as /dev/null, gives -1 here and is polled
    // instead.
    own_fd_ = open_console_without_waiting(fd);
    way_ = own_fd_ >= 0 ? Way::own_description : Way::polled;
  }
  return Look::changed;
}

long NonBlockingWriter::try_write(const char* data, std::size_t size) const {
  while (true) {
    ssize_t wrote = -1;
    switch (way_) {
      case Way::own_description:
        wrote = ::write(own_fd_, data, size);
        break;
      case Way::socket:
        wrote = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Way::polled: {
        pollfd room{fd_, POLLOUT, 0};
        const int ready = ::poll(&room, 1, 0);
        // Any other poll error falls through to the write, whose errno is then returned.
        if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
        // A pipe with room takes this much whole, without waiting.
        wrote = ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
        break;
      }
      case Way::direct:
        wrote = ::write(fd_, data, size);
        break;
    }
    if (wrote > 0) return static_cast<long>(wrote);
    // A write that returns 0 sets no errno, so EIO stands in and the result cannot be mistaken for
    // no room.
    const int error = wrote < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    return -error;
  }
}

}  // namespace tf
