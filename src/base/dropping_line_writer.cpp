#include "base/dropping_line_writer.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>

namespace tf {
namespace {

// Lines begun in the piece: one per line break, and a last one without.
std::uint64_t lines_in(std::string_view piece) {
  auto lines = static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
  if (!piece.empty() && piece.back() != '\n') ++lines;
  return lines;
}

// What goes out in one go: as many whole lines as a pipe takes whole, else
// the first line alone, or all that is left when it has no end yet.
std::string_view next_piece(std::string_view rest) {
  std::size_t end = 0;
  while (end < rest.size()) {
    const std::size_t newline = rest.find('\n', end);
    if (newline == std::string_view::npos || newline + 1 > PIPE_BUF) break;
    end = newline + 1;
  }
  if (end > 0) return rest.substr(0, end);
  const std::size_t newline = rest.find('\n');
  return rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
}

}  // namespace

void DroppingLineWriter::aim(int fd) {
  // A line left open on another descriptor is no concern of this one.
  if (out_.look(fd) != NonBlockingWriter::Look::same) line_open_ = false;
}

// Writes at most PIPE_BUF at a time, which a pipe with room takes whole;
// answers the bytes written before the first that found no room, or minus
// the errno of a failure (after none written).
long DroppingLineWriter::put(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
    const long wrote = out_.try_write(bytes.data() + done, chunk);
    if (wrote < 0) return done > 0 ? static_cast<long>(done) : wrote;
    if (wrote == 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  return static_cast<long>(done);
}

// 1 once the note is out, 0 when there is no room for it, minus the errno.
long DroppingLineWriter::tell() {
  // A line cut short is ended before the note.
  std::string note = line_open_ ? "\n" : "";
  note += note_(untold_);
  const long wrote = put(note);
  if (wrote <= 0) return wrote;
  // A note a terminal took only part of is not told again.
  untold_ = 0;
  line_open_ = note[static_cast<std::size_t>(wrote) - 1] != '\n';
  return 1;
}

// What was written of the piece stays; the lines of the rest are dropped,
// and a line whose end is yet to come is dropped to its end.
void DroppingLineWriter::settle(std::string_view piece, std::size_t written) {
  const std::string_view kept = piece.substr(0, written);
  const std::string_view lost = piece.substr(written);
  if (!kept.empty()) line_open_ = kept.back() != '\n';
  if (lost.empty()) return;
  const std::uint64_t lines = lines_in(lost);
  untold_ += lines;
  dropped_total_ += lines;
  cutting_ = lost.back() != '\n';
}

std::size_t DroppingLineWriter::write(int fd, std::string_view bytes) {
  aim(fd);
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const std::string_view rest = bytes.substr(taken);
    if (cutting_) {
      const std::size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) break;
      cutting_ = false;
      taken += newline + 1;
      continue;
    }
    if (untold_ > 0) {
      const long told = tell();
      if (told < 0) {
        errno = static_cast<int>(-told);
        return taken;
      }
      // No room for the note: none for what follows it either.
      if (told == 0) {
        settle(rest, 0);
        break;
      }
    }
    const std::string_view piece = next_piece(rest);
    const long wrote = put(piece);
    if (wrote < 0) {
      errno = static_cast<int>(-wrote);
      return taken;
    }
    settle(piece, static_cast<std::size_t>(wrote));
    taken += piece.size();
  }
  return bytes.size();
}

void DroppingLineWriter::tell_dropped(int fd) {
  aim(fd);
  if (untold_ > 0) tell();
}

}  // namespace tf
