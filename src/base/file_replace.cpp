#include "base/file_replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tf {

bool replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                  std::string_view text, std::error_code& error) {
  error.clear();
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error.assign(wrote < 0 ? errno : EIO, std::generic_category());
      break;
    }
    written += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0 && !error) error.assign(errno, std::generic_category());
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error.assign(errno, std::generic_category());
  if (!error) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace tf
