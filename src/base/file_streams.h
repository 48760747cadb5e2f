#pragma once

// File streams whose descriptor closes on exec. std::ifstream and
// std::ofstream open theirs without O_CLOEXEC, and a child another thread
// starts meanwhile would hold the file open as long as it runs.

#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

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

}  // namespace tf
