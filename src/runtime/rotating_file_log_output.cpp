#include "runtime/rotating_file_log_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/file_append.h"
#include "base/file_kind.h"
#include "runtime/followed_path.h"
#include "runtime/log_line.h"
#include "runtime/numbered_backups.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// Lines are handed to the file in blocks of about this size.
constexpr std::size_t FILE_BLOCK_BYTES = 64 * 1024;
// How long a write to a pipe or device that took the lines before waits for
// room before it drops what finds none: a reader a moment behind (a log
// shipper between two reads) loses nothing, and one that stopped reading
// costs the log this wait once, not at every block.
constexpr double STREAM_ROOM_WAIT_SECONDS = 0.1;

std::uint64_t count_lines(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

std::string begun_again_line(const fs::path& path) {
  return format_log_line(log_runtime_note(
             fmt::format("Log file {} was removed or moved; a new one begins here", path.string()))) +
         '\n';
}

// The line that says how many lines a pipe or device dropped.
std::string dropped_line(std::uint64_t lines) {
  return format_log_line(log_runtime_note(fmt::format(
             "Log file output dropped {} line(s) it could not take; it takes lines again", lines))) +
         '\n';
}

// Where the piece of `bytes` from `at` ends: as many whole lines as a pipe
// takes whole, else one line.
std::size_t piece_end(std::string_view bytes, std::size_t at) {
  std::size_t end = at;
  while (end < bytes.size()) {
    const std::size_t newline = bytes.find('\n', end);
    const std::size_t line_end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (end > at && line_end - at > PIPE_BUF) break;
    end = line_end;
  }
  return end;
}

bool has_a_name(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) != 0 || info.st_nlink > 0;
}

// Takes back what a failed write left past `end`. The file may have been cut
// shorter from outside meanwhile: it is never lengthened back (which would
// fill it with NUL bytes), and false then says its end is unknown.
bool cut_back_to(int fd, long long end) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (info.st_size < end) return false;
  return info.st_size == end || ::ftruncate(fd, end) == 0;
}

}  // namespace

RotatingFileLogOutput::RotatingFileLogOutput(fs::path path, long long max_bytes, int backup_count,
                                             const Clock& clock)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), clock_(clock) {
  if (!open()) {
    if (!is_no_reader_yet(open_error_))
      throw std::runtime_error("cannot open log file " + path_.string() + ": " +
                               append_failure_text(path_, open_error_));
    // A pipe no one reads yet: looked at again at the pace of the looks, its lines counted meanwhile.
    failure_ = path_.string() + " " + why_the_old_file_stays(path_, open_error_);
  }
  next_look_ = clock_.monotonic() + PATH_LOOK_SECONDS;
}

RotatingFileLogOutput::~RotatingFileLogOutput() {
  if (!closed_) close();
}

// Opens the path for appending, making its folder as the start does, and
// writes to what it opened from then on, the file open before let go. On a
// failure nothing changes and open_error_ tells why. Nothing at the path is
// waited on.
bool RotatingFileLogOutput::open() {
  const int fd = open_for_appending(path_, open_error_, {.mode = 0666, .make_folder = true, .streams = true});
  if (fd < 0) return false;
  let_go();
  fd_ = fd;
  astray_ = false;
  struct stat info {};
  const bool known = ::fstat(fd_, &info) == 0;
  stream_ = known && !S_ISREG(info.st_mode);
  size_ = known && !stream_ ? static_cast<long long>(info.st_size) : 0;
  stream_trouble_ = 0;
  const std::uint64_t carried = std::exchange(carried_drops_, 0);
  if (stream_) {
    stream_kind_ = file_kind_name(info.st_mode);
    stream_writer_.emplace(dropped_line);
    stream_writer_->count_lost(carried);
  } else if (carried > 0) {
    buffer_.insert(0, dropped_line(carried));
  }
  return true;
}

// Closes what is open; the count of what a pipe or device dropped and has
// not told yet goes to the next one.
void RotatingFileLogOutput::let_go() {
  if (stream_writer_) {
    carried_drops_ += stream_writer_->take_untold();
    stream_writer_.reset();
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stream_ = false;
  stream_dropping_ = false;
}

// The file open has no name left and none can be made at the path: what
// would go into it is in no file, so it is let go (its space freed), and
// the lines are lost, counted, until a file begins again at the path,
// which then says how many.
void RotatingFileLogOutput::lose_the_lines() {
  failure_ = path_.string() + " " + why_the_old_file_stays(path_, open_error_);
  lost_lines_ += count_lines(buffer_);
  buffer_.clear();
  let_go();
  astray_ = false;
  torn_ = false;
  begun_again_ = true;
  held_because_.clear();
}

bool RotatingFileLogOutput::time_to_look() {
  const double now = clock_.monotonic();
  if (now < next_look_) return false;
  next_look_ = now + PATH_LOOK_SECONDS;
  return true;
}

// In the file and, taken by the runtime, on the other outputs.
void RotatingFileLogOutput::say(std::string note) {
  buffer_.append(format_log_line(log_runtime_note(note))).push_back('\n');
  notes_.push_back(std::move(note));
}

std::string RotatingFileLogOutput::take_note() {
  if (notes_.empty()) return {};
  std::string note = std::move(notes_.front());
  notes_.pop_front();
  return note;
}

// When the path no longer names the open file, a new one is opened there
// and begins with why; the lines not yet written go to it. When none can
// be made, the old one takes the lines meanwhile, and that is said once,
// while it has a name left: lines that go into a removed file are in no
// file, so then they are counted as lost instead. A failing file follows
// its path too, its new file beginning with the count of what was lost;
// meanwhile it keeps the old one only while that has a name left: a
// removed file's descriptor would hold its space on what may be the full
// disk. A pipe or device taken from the path still has its reader, and
// goes on taking the lines until something can be opened there.
void RotatingFileLogOutput::follow_path(bool now) {
  if (fd_ < 0) return;
  if (!time_to_look() && !now) return;
  rotation_held_ = false;
  if (const AtPath found = what_path_names(path_, fd_); found != AtPath::other) {
    if (found == AtPath::open_file) astray_ = false;
    return;
  }
  const bool failing = !failure_.empty();
  const bool nameless = !stream_ && !has_a_name(fd_);
  if (failing && nameless) {
    let_go();
    torn_ = false;
    begun_again_ = true;
    held_because_.clear();
    open();
    return;
  }
  if (!open()) {
    // A failing file's trouble is said already; the old one is tried again as it was.
    if (failing) return;
    if (nameless) {
      lose_the_lines();
      return;
    }
    if (astray_) return;
    astray_ = true;
    say(fmt::format("Log file {} {}; its lines go to the old file until it can", path_.string(),
                    why_the_old_file_stays(path_, open_error_)));
    return;
  }
  // A new file says for itself why it cannot rotate.
  held_because_.clear();
  if (failing) {
    torn_ = false;
    begun_again_ = true;
    return;
  }
  buffer_.insert(0, begun_again_line(path_));
}

// Renames only what is this output's: the path while it names the open
// file, and the backups that are its own. A rotation something else stands
// in the way of is held until the next look at the path, the file growing
// meanwhile.
void RotatingFileLogOutput::rotate() {
  if (const AtPath found = what_path_names(path_, fd_); found != AtPath::open_file) {
    const std::error_code error(errno, std::generic_category());
    hold_rotation(found == AtPath::unknown ? fmt::format("its path cannot be looked at ({})", error.message())
                                           : std::string("its path names another file or none"));
    return;
  }
  // Renamed while open: one that is not renamed (an operator's link) goes on as it is.
  std::string why_not;
  if (!rotate_numbered_backups(path_, backup_count_, &why_not)) {
    hold_rotation(std::move(why_not));
    return;
  }
  if (!open()) {
    let_go();
    fail(open_error_, 0);
  } else {
    held_because_.clear();
  }
}

// Said once, and again only once a rotation has succeeded or for another
// cause: a held rotation is tried again at every look at the path.
void RotatingFileLogOutput::hold_rotation(std::string why) {
  rotation_held_ = true;
  if (why == held_because_) return;
  held_because_ = std::move(why);
  say(fmt::format("Log file {} cannot be rotated: {}; it grows past its limit of {} bytes until it can be",
                  path_.string(), held_because_, max_bytes_));
}

void RotatingFileLogOutput::fail(const std::error_code& error, std::uint64_t lines) {
  if (failure_.empty()) failure_ = error ? error.message() : std::generic_category().message(EIO);
  lost_lines_ += lines;
}

// Writes the bytes (whole lines) at the file's end; false on a failure
// (`error` then set), the file then cut back to its last whole line, or to
// where it ended before them when `whole_or_none`, or torn when it cannot
// be. `written` is what the file kept of them. The end is the file's own,
// looked at first: the appends go there, and an outside cut (`: >
// server.log`, a copy-and-truncate rotation) leaves any count of ours
// stale. size_ becomes that end and what was kept.
bool RotatingFileLogOutput::write_whole_lines(std::string_view bytes, std::size_t& written,
                                              std::error_code& error, bool whole_or_none) {
  written = 0;
  error.clear();
  if (const off_t end = ::lseek(fd_, 0, SEEK_END); end >= 0) size_ = static_cast<long long>(end);
  while (written < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (wrote > 0) {
      written += static_cast<std::size_t>(wrote);
      continue;
    }
    const int failed = wrote < 0 ? errno : EIO;
    if (failed == EINTR) continue;
    error.assign(failed, std::generic_category());
    const std::size_t last_break = written == 0 ? std::string_view::npos : bytes.rfind('\n', written - 1);
    const std::size_t whole = whole_or_none || last_break == std::string_view::npos ? 0 : last_break + 1;
    if (whole < written && !cut_back_to(fd_, size_ + static_cast<long long>(whole))) {
      torn_ = true;
    } else {
      written = whole;
    }
    break;
  }
  size_ += static_cast<long long>(written);
  return !error;
}

bool RotatingFileLogOutput::write_buffer() {
  if (buffer_.empty()) return true;
  // A file removed meanwhile takes no more lines: they go where the path
  // names now, or are counted as lost.
  if (fd_ >= 0 && !stream_ && !has_a_name(fd_)) {
    follow_path(true);
    if (!failure_.empty()) return false;
  }
  if (fd_ < 0 && !open()) {
    fail(open_error_, count_lines(buffer_));
    buffer_.clear();
    return false;
  }
  if (stream_) {
    write_stream(buffer_);
    buffer_.clear();
    return true;
  }
  std::size_t written = 0;
  std::error_code error;
  const bool whole = write_whole_lines(buffer_, written, error);
  if (!whole) fail(error, count_lines(std::string_view(buffer_).substr(written)));
  buffer_.clear();
  return whole;
}

// A failing file takes lines again once the note of what it lost can be
// written; the lines since the failure stay lost. The note goes whole or
// not at all: a count written twice would count its lines twice.
bool RotatingFileLogOutput::write_again(bool now) {
  // A file that could not be opened again is tried at the pace of the looks at its path.
  if (fd_ < 0 && ((!now && !time_to_look()) || !open())) return false;
  // Nothing to tell: a pipe read from before its first line.
  const bool nothing_lost = lost_lines_ == 0 && !torn_ && !begun_again_;
  std::string note = torn_ ? "\n" : "";
  note += format_log_line(log_runtime_note(
      fmt::format("Log file output lost {} line(s) ({}); it writes again", lost_lines_, failure_)));
  note.push_back('\n');
  if (begun_again_) note += begun_again_line(path_);
  std::size_t written = 0;
  std::error_code error;
  if (!nothing_lost) {
    const bool told = stream_ ? write_note_to_stream(note) : write_whole_lines(note, written, error, true);
    if (!told) return false;
  }
  failure_.clear();
  lost_lines_ = 0;
  torn_ = false;
  begun_again_ = false;
  return true;
}

void RotatingFileLogOutput::write(std::string_view line) {
  if (!failure_.empty()) {
    ++lost_lines_;
    return;
  }
  follow_path(false);
  const long long bytes = static_cast<long long>(line.size()) + 1;
  // Not while a rotation is held: that waits for the next look, not every line.
  auto due = [&] {
    // Only a regular file rotates.
    if (rotation_held_ || stream_) return false;
    const long long held = size_ + static_cast<long long>(buffer_.size());
    // An empty file is never rotated, so a line longer than the limit cannot
    // push out every backup in turn.
    return held > 0 && held + bytes >= max_bytes_;
  };
  // A file no longer at its path is not rotated there: the path gets a new one.
  if (due()) follow_path(true);
  // What the path names meanwhile is not the log's to rename.
  if (due() && astray_)
    hold_rotation("its path names another file or none, and no new one can be made there");
  if (due()) {
    if (!write_buffer()) {
      ++lost_lines_;
      return;
    }
    rotate();
    if (!failure_.empty()) {
      ++lost_lines_;
      return;
    }
  }
  buffer_.append(line).push_back('\n');
  if (buffer_.size() >= FILE_BLOCK_BYTES) write_buffer();
}

void RotatingFileLogOutput::flush() {
  write_out(false);
}

void RotatingFileLogOutput::write_out(bool now) {
  follow_path(now);
  if (failure_.empty()) {
    write_buffer();
  } else {
    write_again(now);
  }
}

void RotatingFileLogOutput::close() {
  closed_ = true;
  // The last lines (the stop's) go where the path says, whenever it was last looked at.
  write_out(true);
  let_go();
}

// Waits until the pipe or device has room, for the short while a write may
// wait at most, never past the stop's bound. An error of the poll (a pipe
// without reader) is left to the write to tell.
void RotatingFileLogOutput::wait_for_room() const {
  const double until = std::min(system_clock().monotonic() + STREAM_ROOM_WAIT_SECONDS, wait_deadline_.load());
  while (true) {
    const double left_ms = std::ceil((until - system_clock().monotonic()) * 1000.0);
    pollfd room{fd_, POLLOUT, 0};
    const int ready = ::poll(&room, 1, static_cast<int>(std::max(0.0, left_ms)));
    if (ready >= 0 || errno != EINTR) return;
  }
}

// Whole lines, as many as the pipe or device takes; a piece it has no room
// for, and every line after it in the block, is dropped and counted, the
// count written to it before the next line it takes. It is waited for only
// while it takes its lines: one that stopped costs no wait at every block.
void RotatingFileLogOutput::write_stream(std::string_view bytes) {
  DroppingLineWriter& out = *stream_writer_;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = piece_end(bytes, at);
    const std::string_view piece = bytes.substr(at, end - at);
    if (!stream_dropping_) wait_for_room();
    const std::uint64_t dropped_before = out.dropped_lines();
    errno = 0;
    const std::size_t taken = out.write(fd_, piece);
    const int failed = taken < piece.size() ? (errno != 0 ? errno : EIO) : 0;
    if (failed != 0) out.count_lost(count_lines(piece.substr(taken)));
    stream_dropping_ = out.dropped_lines() > dropped_before;
    if (!stream_dropping_) {
      stream_trouble_ = 0;
      at = end;
      continue;
    }
    out.count_lost(count_lines(bytes.substr(end)));
    say_stream_trouble(failed != 0 ? failed : EAGAIN);
    return;
  }
}

// The note of what was lost, whole or not at all: a count taken twice
// would count its lines twice.
bool RotatingFileLogOutput::write_note_to_stream(std::string_view note) {
  DroppingLineWriter& out = *stream_writer_;
  const std::uint64_t untold = out.take_untold();
  const std::uint64_t dropped_before = out.dropped_lines();
  wait_for_room();
  errno = 0;
  const bool whole = out.write(fd_, note) == note.size() && out.dropped_lines() == dropped_before;
  if (!whole) out.take_untold();
  out.count_lost(untold);
  return whole;
}

// To the other outputs, once for each cause until the lines go again.
void RotatingFileLogOutput::say_stream_trouble(int error) {
  if (error == stream_trouble_) return;
  stream_trouble_ = error;
  const std::string cause = error == EAGAIN  ? std::string("has no room for its lines")
                            : error == EPIPE ? std::string("has no reader")
                                             : "takes no lines (" + std::string(std::strerror(error)) + ")";
  notes_.push_back(fmt::format(
      "Log file {} ({}) {}; the lines it cannot take are dropped, and their count is written to it once it "
      "takes lines again",
      path_.string(), stream_kind_, cause));
}

}  // namespace tf
