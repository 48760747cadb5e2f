#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/dropping_line_writer.h"
#include "runtime/log_output.h"

namespace tf {

// Appends UTF-8 lines to a file and rotates it before a line would make it
// reach max_bytes: file -> file.1 -> ... -> file.<backup_count>, the oldest
// deleted. Lines are written in blocks; a block the file refuses (a full
// disk) loses its lines, counted, and so does every line until a flush can
// write again, which first writes how many were lost. The size that decides
// the rotation counts only what was written. A file removed or moved from
// its path (its folder removed, an operator's own rotation) is followed:
// about once a second, and before a rotation, at the close and whenever
// the file has no name left, the path is looked at, and a new file opened
// there says first why it is new; a failing file looks too, and its new
// file says first what was lost. Where no new one can be made, a file that
// still has a name (moved) takes the lines meanwhile, which is said once;
// one that has none is let go, and the lines are lost, counted, until a
// file begins again at the path. A rotation renames only this output's own
// files: a path or backup that names something else (an operator's folder)
// is left where it is, and the file grows past its limit meanwhile, which
// it says once for each cause. The path is written through whatever the
// operator's path names: a regular file, an operator's link (never renamed,
// so never rotated), a pipe with a reader or a character device (a
// terminal, /dev/null), which is never rotated, renamed nor cut back. A
// pipe or device keeps its own pace: a write waits for its room a short
// while at most, never past the stop's bound, and the lines it has no room
// for are dropped, counted, their count written to it once it takes lines
// again. The open never waits: a pipe with no reader yet is looked at again
// at the pace of the looks, its lines counted meanwhile; a folder, a socket
// or a link of another user's put at the path is refused by what it is,
// said once, and the lines go on into the file open meanwhile; at the start
// it is an error.
class RotatingFileLogOutput final : public LogOutput {
 public:
  // Opens (creating its folder) for appending; throws std::runtime_error
  // naming the path and why, what stands there when it is not taken, but
  // for a pipe with no reader yet. `clock` paces the looks at the path.
  RotatingFileLogOutput(std::filesystem::path path, long long max_bytes, int backup_count,
                        const Clock& clock = system_clock());
  ~RotatingFileLogOutput() override;
  RotatingFileLogOutput(const RotatingFileLogOutput&) = delete;
  RotatingFileLogOutput& operator=(const RotatingFileLogOutput&) = delete;
  void write(std::string_view line) override;
  void flush() override;
  void close() override;
  std::string_view failing() const override { return failure_; }
  std::string take_note() override;
  void limit_waits(double deadline) override { wait_deadline_.store(deadline); }

  const std::filesystem::path& path() const { return path_; }

 private:
  bool open();
  void let_go();
  void lose_the_lines();
  void follow_path(bool now);
  bool time_to_look();
  void say(std::string note);
  void rotate();
  void hold_rotation(std::string why);
  bool write_buffer();
  bool write_whole_lines(std::string_view bytes, std::size_t& written, std::error_code& error,
                         bool whole_or_none = false);
  void fail(const std::error_code& error, std::uint64_t lines);
  bool write_again(bool now);
  void write_out(bool now);
  void write_stream(std::string_view bytes);
  bool write_note_to_stream(std::string_view note);
  void wait_for_room() const;
  void say_stream_trouble(int error);

  std::filesystem::path path_;
  long long max_bytes_;
  int backup_count_;
  const Clock& clock_;
  int fd_ = -1;
  // Why the last open failed: the system's error, or what is at the path.
  std::error_code open_error_;
  // fd_ is a pipe or a character device, written through `stream_writer_`,
  // whose dropped lines are counted in it; what it has not told yet when
  // the path comes to name another file is carried to that one.
  bool stream_ = false;
  const char* stream_kind_ = "";
  std::optional<DroppingLineWriter> stream_writer_;
  std::uint64_t carried_drops_ = 0;
  // The last write to the pipe or device dropped lines: the next does not
  // wait for room.
  bool stream_dropping_ = false;
  // Why it drops lines, as said last (its errno); 0 once it takes them.
  int stream_trouble_ = 0;
  std::atomic<double> wait_deadline_{std::numeric_limits<double>::infinity()};
  // The file's end when this output last wrote, and what it wrote since.
  long long size_ = 0;
  std::string buffer_;
  std::string failure_;
  std::uint64_t lost_lines_ = 0;
  // The file ends inside a line a failed write could not take back.
  bool torn_ = false;
  bool closed_ = false;
  double next_look_ = 0.0;  // on the clock's monotonic seconds
  // The path names another file, or none, and a new one could not be made
  // there: said once until one can, and no rotation renames what is there.
  bool astray_ = false;
  // A rotation fell due and its files were not all this output's: tried
  // again at the next look at the path, not at every line.
  bool rotation_held_ = false;
  // Why the last held rotation was held, as it was said; empty once a
  // rotation went through or a new file began at the path.
  std::string held_because_;
  // The file at the path was opened anew while failing: its note of what
  // was lost says so too.
  bool begun_again_ = false;
  std::deque<std::string> notes_;
};

}  // namespace tf
