#pragma once

// File streams whose descriptor closes on exec. std::ifstream and
// std::ofstream open theirs without O_CLOEXEC, and a child another thread
// starts meanwhile would hold the file open as long as it runs.

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

namespace tf {

// The buffer of one file stream, open or not.
class FileStreamBuffer {
 public:
  FileStreamBuffer();
  // A moved-from buffer is closed and takes no file.
  FileStreamBuffer(FileStreamBuffer&&) noexcept = default;
  FileStreamBuffer& operator=(FileStreamBuffer&&) noexcept = default;
  ~FileStreamBuffer();

  // Opens as std::filebuf does for `mode` (in; out or out|trunc; app or
  // out|app; the same with in added), close on exec. False on failure.
  bool open(const std::filesystem::path& path, std::ios::openmode mode);
  bool is_open() const;
  // False when the last bytes could not be written.
  bool close();
  std::streambuf* get() { return buffer_.get(); }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
};

// As std::ifstream, for reading.
class InputFile : public std::istream {
 public:
  InputFile() : std::istream(nullptr) { rdbuf(buffer_.get()); }
  explicit InputFile(const std::filesystem::path& path, std::ios::openmode mode = std::ios::in)
      : InputFile() {
    open(path, mode);
  }
  void open(const std::filesystem::path& path, std::ios::openmode mode = std::ios::in);
  bool is_open() const { return buffer_.is_open(); }
  void close();

 private:
  FileStreamBuffer buffer_;
};

// As std::ofstream, for writing.
class OutputFile : public std::ostream {
 public:
  OutputFile() : std::ostream(nullptr) { rdbuf(buffer_.get()); }
  explicit OutputFile(const std::filesystem::path& path, std::ios::openmode mode = std::ios::out)
      : OutputFile() {
    open(path, mode);
  }
  OutputFile(OutputFile&& other) noexcept;
  void open(const std::filesystem::path& path, std::ios::openmode mode = std::ios::out);
  bool is_open() const { return buffer_.is_open(); }
  void close();

 private:
  FileStreamBuffer buffer_;
};

// What a read takes: any file, or a regular file only. Opening a pipe for
// any file waits for its writer, as any open does; a caller that must never
// wait takes regular files only, whose open never waits.
enum class FileKinds { any, regular_only };

// The whole text of a file that holds at most `max_bytes`, or nothing with
// `error` set: the system's error when it cannot be opened or read,
// std::errc::is_a_directory for a folder, std::errc::operation_not_supported
// for anything else that is not a regular file when only those are taken,
// std::errc::file_too_large when it holds more (a regular file is refused by
// its size before any read; a file that grows meanwhile, a pipe or a device
// is read only as far as the bound).
std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                             std::error_code& error, FileKinds kinds = FileKinds::any);

}  // namespace tf
