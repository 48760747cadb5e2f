#include "runtime/config_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/file_kind.h"
#include "base/file_streams.h"
#include "runtime/paths.h"

namespace tf {
namespace {

std::error_code last_system_error() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

// How often a wait for a pipe's writer looks whether it is to go on.
constexpr int PIPE_WAIT_LOOK_MS = 100;

// Waits until the pipe has bytes or its writer has gone; false when the
// wait was ended, with `error` set.
bool wait_for_pipe(int fd, const PipeWait& wait, std::error_code& error) {
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, PIPE_WAIT_LOOK_MS);
    if (got > 0) return true;
    if (got < 0 && errno != EINTR) {
      error = last_system_error();
      return false;
    }
    if (wait.go_on && !wait.go_on()) {
      error = std::make_error_code(std::errc::operation_canceled);
      return false;
    }
  }
}

class ConfigReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "configuration read"; }
  std::string message(int) const override { return "the pipe ended without a configuration"; }
};

// A pipe or a character device, opened without waiting (a FIFO's open would
// wait for a writer, a terminal's for its line) and read to its end, or one
// byte past the bound. A pipe's read waits for its writer: a FIFO nobody
// has opened for writing yet reads as empty, so each read first waits until
// it holds bytes or a writer has come and gone, which poll tells apart. A
// device's read never waits: what it would wait for is not there.
std::optional<std::string> read_stream(const std::filesystem::path& path, mode_t kind, const PipeWait& wait,
                                       std::error_code& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = last_system_error();
    return std::nullopt;
  }
  const bool pipe = kind == S_IFIFO;
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = last_system_error();
  } else if ((info.st_mode & S_IFMT) != kind) {
    // Swapped for something else since the look.
    error = not_a_regular_file(info.st_mode);
  } else {
    pollfd ready{fd, POLLIN, 0};
    if (pipe && ::poll(&ready, 1, 0) == 0 && wait.told) wait.told();
    text.emplace();
    std::array<char, 65536> chunk;
    while (!error) {
      if (pipe && !wait_for_pipe(fd, wait, error)) break;
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EAGAIN && !pipe) break;
        if (errno != EINTR && errno != EAGAIN) error = last_system_error();
        continue;
      }
      if (text->size() + static_cast<std::size_t>(got) > CONFIG_FILE_MAX_BYTES) {
        error = std::make_error_code(std::errc::file_too_large);
        break;
      }
      text->append(chunk.data(), static_cast<std::size_t>(got));
    }
    // A renderer that failed before it wrote ends its pipe so: not the defaults.
    if (!error && pipe && text->empty()) error = empty_pipe_error();
    if (error) text.reset();
  }
  ::close(fd);
  return text;
}

}  // namespace

std::error_code empty_pipe_error() {
  static const ConfigReadCategory category;
  return {1, category};
}

std::optional<std::string> read_config_file(const std::filesystem::path& path, std::error_code& error,
                                            ConfigFrom from, const PipeWait& wait) {
  error.clear();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = last_system_error();
    return std::nullopt;
  }
  if (S_ISFIFO(info.st_mode) && from == ConfigFrom::file_or_pipe)
    return read_stream(path, S_IFIFO, wait, error);
  if (S_ISCHR(info.st_mode)) return read_stream(path, S_IFCHR, wait, error);
  if (!S_ISREG(info.st_mode)) {
    error = not_a_regular_file(info.st_mode);
    return std::nullopt;
  }
  // Never waits: a pipe put in the file's place since the look is refused.
  return read_file_at_most(path, CONFIG_FILE_MAX_BYTES, error, FileKinds::regular_only);
}

std::optional<std::string> read_selected_config(const RuntimePaths& paths, std::error_code& error) {
  error.clear();
  if (paths.config_text) return *paths.config_text;
  return read_config_file(paths.config, error);
}

std::string why_no_config_is_not_nothing(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return std::error_code(errno, std::generic_category()).message();
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {};
  std::error_code ignored;
  return fmt::format("it is a symbolic link to {}, which names nothing",
                     std::filesystem::read_symlink(path, ignored).string());
}

std::string config_read_failure(const std::error_code& error) {
  if (error == std::errc::file_too_large)
    return fmt::format("larger than {} MiB ({} bytes), the most a configuration file may hold",
                       CONFIG_FILE_MAX_BYTES / (1024 * 1024), CONFIG_FILE_MAX_BYTES);
  return error.message();
}

}  // namespace tf
