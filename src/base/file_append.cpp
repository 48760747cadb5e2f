#include "base/file_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_kind.h"

namespace tf {

int open_for_appending(const std::filesystem::path& path, std::error_code& error, const AppendOptions& options) {
  error.clear();
  if (options.make_folder && path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  // Looked at first, so that a device is never opened at all; the open
  // itself never waits, and what it opened is looked at again, since the
  // path may have changed in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = not_a_regular_file(info.st_mode);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        options.mode);
  if (fd < 0) {
    // A pipe with no reader refuses a non-blocking open with ENXIO.
    const int opened_errno = errno;
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      error = not_a_regular_file(info.st_mode);
    } else {
      error.assign(opened_errno, std::generic_category());
    }
    return -1;
  }
  if (::fstat(fd, &info) != 0) {
    error.assign(errno, std::generic_category());
  } else if (!S_ISREG(info.st_mode)) {
    error = not_a_regular_file(info.st_mode);
  }
  if (error) {
    ::close(fd);
    return -1;
  }
  // Writes to a regular file block as any write does.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool write_all(int fd, std::string_view bytes, std::error_code& error, std::size_t* written) {
  error.clear();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error.assign(wrote < 0 ? errno : EIO, std::generic_category());
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (written != nullptr) *written = done;
  return !error;
}

}  // namespace tf
