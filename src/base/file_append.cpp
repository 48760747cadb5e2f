#include "base/file_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/file_kind.h"
#include "base/make_folders.h"
#include "base/operator_link.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

constexpr int NO_READER_YET = 1;

class AppendCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "append"; }
  std::string message(int) const override { return "a pipe with no reader yet"; }
};

const std::error_category& append_category() {
  static const AppendCategory category;
  return category;
}

// Every open is non-blocking, so that none waits (a pipe with no reader, a
// device slow to open); a regular file's writes are made blocking after.
constexpr int FILE_FLAGS = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int STREAM_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_stream(mode_t mode) {
  return S_ISFIFO(mode) || S_ISCHR(mode);
}

void set_error(std::error_code& error, int number) {
  error.assign(number, std::generic_category());
}

// What was opened, when it is what the caller takes: a regular file made
// blocking, or a pipe or character device kept as it is. -1 otherwise,
// closed.
int keep_if_taken(int fd, const AppendOptions& options, std::error_code& error) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    set_error(error, errno);
  } else if (S_ISREG(info.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  } else if (options.streams && is_stream(info.st_mode)) {
    return fd;
  } else {
    error = not_a_regular_file(info.st_mode);
  }
  ::close(fd);
  return -1;
}

// Opens `name`, which was seen as `seen`; `again` when it changed in
// between (removed, or replaced by another file or a link): the caller
// looks once more.
int open_seen(const fs::path& name, int flags, const struct stat& seen, const AppendOptions& options,
              std::error_code& error, bool& again) {
  const int fd = ::open(name.c_str(), flags);
  if (fd < 0) {
    const int failed = errno;
    // A pipe with no reader refuses a non-blocking open for writing.
    if (failed == ENXIO && S_ISFIFO(seen.st_mode)) {
      error = no_reader_yet();
      return -1;
    }
    again = failed == ENOENT || failed == ELOOP;
    set_error(error, failed);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)) {
    ::close(fd);
    again = true;
    set_error(error, EAGAIN);
    return -1;
  }
  return keep_if_taken(fd, options, error);
}

// Opens `name`, seen as `seen`, when it is what the caller takes; looked at
// first, so that a device is never opened at all.
int open_as_seen(const fs::path& name, int extra_flags, const struct stat& seen, const AppendOptions& options,
                 std::error_code& error, bool& again) {
  if (S_ISREG(seen.st_mode)) return open_seen(name, FILE_FLAGS | extra_flags, seen, options, error, again);
  if (options.streams && is_stream(seen.st_mode))
    return open_seen(name, STREAM_FLAGS | extra_flags, seen, options, error, again);
  error = not_a_regular_file(seen.st_mode);
  return -1;
}

int open_once(const fs::path& path, std::error_code& error, const AppendOptions& options, bool& again) {
  bool through_link = false;
  const std::optional<fs::path> end = follow_operators_links(path, error, &through_link);
  if (!end) return -1;
  struct stat seen {};
  if (::lstat(end->c_str(), &seen) == 0) return open_as_seen(*end, O_NOFOLLOW, seen, options, error, again);
  if (errno != ENOENT) {
    set_error(error, errno);
    return -1;
  }
  // A link whose text names nothing may still lead somewhere: the kernel's
  // own links to what a process has open (/dev/stdout through
  // /proc/self/fd/1, a pipe's "pipe:[N]") are opened through it.
  if (through_link && ::stat(path.c_str(), &seen) == 0)
    return open_as_seen(path, 0, seen, options, error, again);
  // Nothing there: a regular file is made, never through a link that
  // appears meanwhile; at the end of a dangling link only where nothing is.
  const int fd =
      ::open(end->c_str(), FILE_FLAGS | O_CREAT | O_NOFOLLOW | (through_link ? O_EXCL : 0), options.mode);
  if (fd < 0) {
    const int failed = errno;
    again = failed == EEXIST || failed == ELOOP;
    set_error(error, failed);
    return -1;
  }
  return keep_if_taken(fd, options, error);
}

}  // namespace

std::error_code no_reader_yet() {
  return {NO_READER_YET, append_category()};
}

bool is_no_reader_yet(const std::error_code& error) {
  return error == no_reader_yet();
}

int open_for_appending(const fs::path& path, std::error_code& error, const AppendOptions& options) {
  error.clear();
  if (options.make_folder && path.has_parent_path()) {
    error = make_folders(path.parent_path());
    if (error) return -1;
  }
  // A name that changes between the look and the open is looked at again, a few times at most.
  for (int look = 0; look < 3; ++look) {
    bool again = false;
    error.clear();
    const int fd = open_once(path, error, options, again);
    if (fd >= 0 || !again) return fd;
  }
  return -1;
}

std::string append_failure_text(const fs::path& path, const std::error_code& error) {
  if (error == std::errc::not_a_directory || error == std::errc::no_such_file_or_directory)
    return folder_failure_text(path.parent_path(), error);
  return error.message();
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
