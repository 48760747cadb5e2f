#include "runtime/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace tf {

namespace {

std::error_code system_error_code() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

}  // namespace

std::optional<std::string> read_config_file(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = system_error_code();
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = system_error_code();
  } else if (S_ISDIR(info.st_mode)) {
    error = std::make_error_code(std::errc::is_a_directory);
  } else if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > CONFIG_FILE_MAX_BYTES) {
    error = std::make_error_code(std::errc::file_too_large);
  } else {
    text.emplace();
    if (S_ISREG(info.st_mode)) text->reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> chunk;
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got == 0) break;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = system_error_code();
        break;
      }
      // A file that grew past the bound while it was read, or a pipe that
      // goes on, is refused once it passes it.
      if (text->size() + static_cast<std::size_t>(got) > CONFIG_FILE_MAX_BYTES) {
        error = std::make_error_code(std::errc::file_too_large);
        break;
      }
      text->append(chunk.data(), static_cast<std::size_t>(got));
    }
    if (error) text.reset();
  }
  ::close(fd);
  return text;
}

std::string config_read_failure(const std::error_code& error) {
  if (error == std::errc::file_too_large)
    return fmt::format("larger than {} MiB ({} bytes), the most a configuration file may hold",
                       CONFIG_FILE_MAX_BYTES / (1024 * 1024), CONFIG_FILE_MAX_BYTES);
  return error.message();
}

}  // namespace tf
