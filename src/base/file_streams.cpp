/*
 * Opens files through open(2) and hands the descriptor to a libstdc++ stdio_filebuf, which the
 * streams then read or write. A stream's open adds its own direction to the mode and, once the
 * file is open, points the stream at the new buffer; a failure shows as failbit. The bounded read
 * goes round the streams: it checks the opened descriptor's kind and size, then reads in chunks
 * against the bound.
 */
#include "base/file_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tf {
namespace {

using Buffer = __gnu_cxx::stdio_filebuf<char>;

// The open(2) flags std::filebuf uses for `mode`; -1 for a mode it refuses.
int open_flags(std::ios::openmode mode) {
  const bool in = (mode & std::ios::in) != 0;
  const bool out = (mode & std::ios::out) != 0;
  const bool trunc = (mode & std::ios::trunc) != 0;
  const bool app = (mode & std::ios::app) != 0;
  if (app) return (in ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
  if (in && out) return trunc ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR;
  // out alone empties a file that exists or makes a new one; in|out, above, keeps the contents but
  // fails where there is no file.
  if (out) return O_WRONLY | O_CREAT | O_TRUNC;
  if (in && !trunc) return O_RDONLY;
  return -1;
}

}  // namespace

FileStreamBuffer::FileStreamBuffer() : buffer_(std::make_unique<Buffer>()) {}

FileStreamBuffer::~FileStreamBuffer() = default;

bool FileStreamBuffer::open(const std::filesystem::path& path, std::ios::openmode mode) {
  if (is_open()) return false;
  const int flags = open_flags(mode);
  if (flags < 0) return false;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // ate is no flag of open(2), so the seek is done here; on a pipe it fails, and the open with it.
  if ((mode & std::ios::ate) != 0 && ::lseek(fd, 0, SEEK_END) < 0) {
    ::close(fd);
    return false;
  }
  // The buffer owns the descriptor from here and closes it.
  auto opened = std::make_unique<Buffer>(fd, mode);
  if (!opened->is_open()) {
    ::close(fd);
    return false;
  }
  // Replaced only once all has worked, so a failed open leaves alive the buffer a stream already
  // points at.
  buffer_ = std::move(opened);
  return true;
}

bool FileStreamBuffer::is_open() const {
  return buffer_ != nullptr && buffer_->is_open();
}

bool FileStreamBuffer::close() {
  return buffer_ != nullptr && buffer_->close() != nullptr;
}

void InputFile::open(const std::filesystem::path& path, std::ios::openmode mode) {
  if (buffer_.open(path, mode | std::ios::in)) {
    // The open destroyed the buffer this stream pointed at, so it is set anew; rdbuf() also clears
    // failbit and eofbit left from an earlier file.
    rdbuf(buffer_.get());
  } else {
    setstate(std::ios::failbit);
  }
}

void InputFile::close() {
  if (!buffer_.close()) setstate(std::ios::failbit);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : std::ostream(std::move(other)), buffer_(std::move(other.buffer_)) {
  // The base's move leaves the buffer pointer null. set_rdbuf(), unlike rdbuf(), keeps the error
  // state just moved in.
  set_rdbuf(buffer_.get());
}

void OutputFile::open(const std::filesystem::path& path, std::ios::openmode mode) {
  if (buffer_.open(path, mode | std::ios::out)) {
    rdbuf(buffer_.get());
  } else {
    setstate(std::ios::failbit);
  }
}

void OutputFile::close() {
  if (!buffer_.close()) setstate(std::ios::failbit);
}

namespace {

std::error_code last_system_error() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category());
}

// Reads to the end or one byte past the bound, whichever comes first.
void read_to_bound(int fd, std::uintmax_t max_bytes, std::string& text, std::error_code& error) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) return;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = last_system_error();
      return;
    }
    // Checked before the append, so the text never outgrows the bound: with a bound of 10 and 8
    // bytes held, a read of 2 is taken and one of 3 refused.
    if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
      error = std::make_error_code(std::errc::file_too_large);
      return;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                             std::error_code& error, FileKinds kinds) {
  error.clear();
  const bool regular_only = kinds == FileKinds::regular_only;
  // Without waiting for a pipe's writer; a regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) {
    error = last_system_error();
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = last_system_error();
  } else if (S_ISDIR(info.st_mode)) {
    error = std::make_error_code(std::errc::is_a_directory);
  } else if (regular_only && !S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::operation_not_supported);
  } else if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    error = std::make_error_code(std::errc::file_too_large);
  } else {
    text.emplace();
    // Only a hint: files in /proc can report size 0 yet hold text, so the read goes on to the real
    // end.
    if (S_ISREG(info.st_mode)) text->reserve(static_cast<std::size_t>(info.st_size));
    read_to_bound(fd, max_bytes, *text, error);
    if (error) text.reset();
  }
  ::close(fd);
  return text;
}

}  // namespace tf
