#pragma once

// What an operator may point a log at besides a file, with the test as the
// reader: a pipe (a FIFO, as a log shipper reads one) and a terminal (the
// slave side of a pseudo-terminal of the test's own, read at its master).
// Reads never wait past their bound.

#include <filesystem>
#include <functional>
#include <string>

namespace tf::test {

class ReadSide {
 public:
  // A FIFO made at `path` (its folder made) and opened for reading, or not
  // yet with `open_now` false.
  static ReadSide pipe(const std::filesystem::path& path, bool open_now = true);
  // A pseudo-terminal in raw mode, so that what is written arrives as it was.
  static ReadSide terminal();

  ReadSide(ReadSide&& other) noexcept;
  ReadSide& operator=(ReadSide&&) = delete;
  ReadSide(const ReadSide&) = delete;
  ~ReadSide();

  // False when it could not be made here.
  bool ok() const { return made_; }
  // The FIFO, or the terminal's slave side: where the log is pointed.
  const std::filesystem::path& path() const { return path_; }

  // What has come so far, added to all that came before; never waits.
  const std::string& read_now();
  // Reads until `done` holds for all that came, or for at most `seconds`.
  const std::string& read_until(const std::function<bool(const std::string&)>& done, double seconds = 10.0);
  // Reads until `text` is among what came.
  bool shows(const std::string& text, double seconds = 10.0);
  // Reads until the writers have all closed it (the pipe's end of file).
  bool read_to_the_end(double seconds = 10.0);
  const std::string& text() const { return text_; }

  // The pipe's reader goes away, and comes again (what came is kept).
  void stop_reading();
  bool start_reading();

 private:
  ReadSide() = default;

  std::filesystem::path path_;
  bool made_ = false;
  bool is_pipe_ = false;
  int fd_ = -1;
  // The terminal's slave side, held open so that its master reads on while no one else has it.
  int held_ = -1;
  bool ended_ = false;
  std::string text_;
};

}  // namespace tf::test

namespace tf::test {

// A unix socket bound at `path` and left there, as a daemon that ended
// leaves one; false when it cannot be made here.
bool plant_socket_at(const std::filesystem::path& path);

}  // namespace tf::test
