#pragma once

// Text for a descriptor whose reader may stop (a console relay a debugger
// holds, a console nobody reads), written from a thread that must never
// wait for it. Lines go out whole as far as the descriptor has room now;
// those that find none are dropped and counted, and once it takes bytes
// again their count comes first, on a line of its own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/non_blocking_writer.h"

namespace tf {

class DroppingLineWriter {
 public:
  // The line (with its break) that tells how many lines were dropped.
  using Note = std::function<std::string(std::uint64_t lines)>;

  explicit DroppingLineWriter(Note note) : note_(std::move(note)) {}

  // Bytes of text in any pieces, for `fd` (looked at each time: a line left
  // open on another descriptor is not ended on this one). Lines of up to
  // PIPE_BUF bytes are written whole or not at all; a longer one may be cut,
  // and is then ended before the note. Answers how many bytes were taken,
  // written or dropped: all of them, but for a descriptor that is gone or
  // failed, where it answers fewer with errno set.
  std::size_t write(int fd, std::string_view bytes);

  // Writes the note of the lines dropped so far, where there is room now:
  // a console need not wait for another line to hear of them.
  void tell_dropped(int fd);

  // Lines lost after they were written (a reader that went with them in its
  // pipe): counted and told as dropped ones.
  void count_lost(std::uint64_t lines) {
    untold_ += lines;
    dropped_total_ += lines;
  }

  // Every line dropped so far.
  std::uint64_t dropped_lines() const { return dropped_total_; }

  // The count of the lines dropped and not yet told, for a caller that
  // tells it elsewhere (what it writes to next): this writer tells it no more.
  std::uint64_t take_untold() { return std::exchange(untold_, 0); }

 private:
  void aim(int fd);
  long put(std::string_view bytes);
  long tell();
  void settle(std::string_view piece, std::size_t written);

  Note note_;
  NonBlockingWriter out_;
  std::uint64_t untold_ = 0;         // lines dropped since the last note
  std::uint64_t dropped_total_ = 0;  // lines dropped in all
  bool cutting_ = false;             // dropping the rest of a line already counted
  bool line_open_ = false;           // the last byte written does not end a line
};

}  // namespace tf
