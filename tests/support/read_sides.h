#pragma once

// What an operator may point a log at besides a file, with the test as the
// reader: a pipe (a FIFO, as a log shipper reads one) and a terminal (the
// slave side of a pseudo-terminal of the test's own, read at its master).
// Reads never wait past their bound.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/planted_paths.h"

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

// What stands by accident at the path of a stream the server appends to
// (the log, the crash-dump log) and is never written through: a folder, a
// socket, a link of another user's; `what` is the end of its refusal.
struct InTheWayOfAStream {
  const char* name;
  std::optional<Plant> planted;  // else a socket
  const char* what;
};
inline const InTheWayOfAStream IN_THE_WAY_OF_A_STREAM[] = {
    {"a folder", Plant::folder, "a folder, not a regular file"},
    {"a socket", std::nullopt, "a socket, not a regular file"},
    {"a link of another user's", Plant::link_to_canary, "a symbolic link of another user's, not followed"},
};
// Puts it at `path` (a link's canary at `canary`); false when it cannot be made here.
bool plant_in_the_way(const std::filesystem::path& path, const InTheWayOfAStream& thing,
                      const std::filesystem::path& canary);
// True while `path` still holds it as it was planted, and a link's canary its text.
bool in_the_way_untouched(const std::filesystem::path& path, const InTheWayOfAStream& thing,
                          const std::filesystem::path& canary);

}  // namespace tf::test
