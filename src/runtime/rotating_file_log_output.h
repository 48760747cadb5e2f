#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "runtime/log_output.h"

namespace tf {

// Appends UTF-8 lines to a file and rotates it before a line would make it
// reach max_bytes: file -> file.1 -> ... -> file.<backup_count>, the oldest
// deleted. Lines are written in blocks; a block the file refuses (a full
// disk) loses its lines, counted, and so does every line until a flush can
// write again, which first writes how many were lost. The size that decides
// the rotation counts only what was written. A file removed or moved from
// its path (its folder removed, an operator's own rotation) is followed:
// about once a second, and before a rotation and at the close, the path is
// looked at, and a new file opened there says first why it is new; a
// failing file looks too, and its new file says first what was lost. A
// rotation renames only this output's own files: a path or backup that
// names something else (an operator's folder) is left where it is, and the
// file grows past its limit meanwhile, which it says once for each cause.
// An operator's link at the path is written through and never renamed, so
// never rotated. The open never waits: a pipe, a device or a folder put at
// the path is refused by what it is, said once, and the lines go on into
// the file open meanwhile; at the start it is an error.
class RotatingFileLogOutput final : public LogOutput {
 public:
  // Opens (creating its folder) for appending; throws std::runtime_error
  // naming the path and why, what stands there when it is not a regular file.
  // `clock` paces the looks at the path.
  RotatingFileLogOutput(std::filesystem::path path, long long max_bytes, int backup_count,
                        const Clock& clock = system_clock());
  ~RotatingFileLogOutput() override;
  void write(std::string_view line) override;
  void flush() override;
  void close() override;
  std::string_view failing() const override { return failure_; }
  std::string take_note() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  bool open();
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

  std::filesystem::path path_;
  long long max_bytes_;
  int backup_count_;
  const Clock& clock_;
  int fd_ = -1;
  // Why the last open failed: the system's error, or what is at the path.
  std::error_code open_error_;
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
