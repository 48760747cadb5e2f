#include "base/log_console.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/non_blocking_writer.h"

namespace tf {
namespace {

// One console descriptor and what is held for it.
struct ConsoleStream {
  explicit ConsoleStream(int number) : fd(number) {}

  int fd;
  // Looked at before each use: another descriptor on the number starts afresh.
  NonBlockingWriter out;
  std::deque<std::string> held;  // each with its line break
  std::size_t held_bytes = 0;
  std::size_t front_written = 0;  // of held.front()
  std::uint64_t gap = 0;          // lines dropped since the last one held
  bool gone = false;              // a reader gone, a terminal hung up
};

struct ConsoleLines {
  std::mutex mutex;
  std::deque<ConsoleStream> streams;  // deque: references stay valid as it grows
};

// Never destroyed: a thread that outlives the stop may still write a line
// while the process ends.
ConsoleLines& console_lines() {
  static ConsoleLines* const instance = new ConsoleLines;
  return *instance;
}

void clear_held(ConsoleStream& stream) {
  stream.held.clear();
  stream.held_bytes = 0;
  stream.front_written = 0;
}

void look_at(ConsoleStream& stream) {
  switch (stream.out.look(stream.fd)) {
    case NonBlockingWriter::Look::same:
      return;
    case NonBlockingWriter::Look::missing:
      stream.gone = true;
      clear_held(stream);
      return;
    case NonBlockingWriter::Look::changed:
      stream.gone = false;
      stream.gap = 0;
      clear_held(stream);
      return;
  }
}

// Writes what is held as far as the console takes it without waiting.
void flush_stream(ConsoleStream& stream) {
  while (!stream.held.empty()) {
    if (stream.gone) {
      clear_held(stream);
      return;
    }
    const std::string& front = stream.held.front();
    const long wrote =
        stream.out.try_write(front.data() + stream.front_written, front.size() - stream.front_written);
    if (wrote == 0) return;
    if (wrote > 0) {
      stream.front_written += static_cast<std::size_t>(wrote);
      if (stream.front_written < front.size()) continue;
    } else if (const int error = static_cast<int>(-wrote);
               error != ENOSPC && error != EDQUOT && error != EFBIG) {
      // Its reader has gone or its terminal hung up: it takes no line again.
      stream.gone = true;
      continue;
    }
    // Written, or refused for room on a full disk: that line alone is lost.
    stream.held_bytes -= front.size();
    stream.held.pop_front();
    stream.front_written = 0;
  }
}

ConsoleStream& stream_for(ConsoleLines& lines, int fd) {
  for (ConsoleStream& stream : lines.streams) {
    if (stream.fd == fd) return stream;
  }
  return lines.streams.emplace_back(fd);
}

}  // namespace

void write_console_line(int fd, std::string_view text) {
  ConsoleLines& lines = console_lines();
  std::lock_guard lock(lines.mutex);
  ConsoleStream& stream = stream_for(lines, fd);
  look_at(stream);
  if (stream.gone) return;
  flush_stream(stream);
  if (stream.held.size() >= CONSOLE_HELD_LINES || stream.held_bytes + text.size() + 1 > CONSOLE_HELD_BYTES) {
    ++stream.gap;
    return;
  }
  std::string entry;
  if (stream.gap > 0) {
    entry = fmt::format("Console output dropped {} line(s) while it fell behind\n", stream.gap);
    stream.gap = 0;
  }
  entry.append(text).push_back('\n');
  stream.held_bytes += entry.size();
  stream.held.push_back(std::move(entry));
  flush_stream(stream);
}

void flush_console_lines() {
  ConsoleLines& lines = console_lines();
  std::lock_guard lock(lines.mutex);
  for (ConsoleStream& stream : lines.streams) {
    if (stream.held.empty()) continue;
    look_at(stream);
    flush_stream(stream);
  }
}

bool drain_console_lines(double deadline) {
  ConsoleLines& lines = console_lines();
  std::unique_lock lock(lines.mutex);
  std::vector<pollfd> waiting;
  while (true) {
    waiting.clear();
    for (ConsoleStream& stream : lines.streams) {
      if (stream.held.empty()) continue;
      look_at(stream);
      flush_stream(stream);
      if (!stream.held.empty()) {
        waiting.push_back(pollfd{stream.out.poll_fd(), POLLOUT, 0});
      }
    }
    if (waiting.empty()) return true;
    const double left_ms = std::ceil((deadline - system_clock().monotonic()) * 1000.0);
    if (!(left_ms > 0.0)) return false;
    // In short steps: a line written meanwhile, or a console that changed, is looked at again.
    const int wait_ms = static_cast<int>(std::min(left_ms, 50.0));
    lock.unlock();
    ::poll(waiting.data(), waiting.size(), wait_ms);
    lock.lock();
  }
}

std::vector<std::string> take_held_console_lines(int fd) {
  ConsoleLines& lines = console_lines();
  std::lock_guard lock(lines.mutex);
  ConsoleStream& stream = stream_for(lines, fd);
  look_at(stream);
  flush_stream(stream);
  std::vector<std::string> taken;
  taken.reserve(stream.held.size() + 1);
  for (std::string& entry : stream.held) {
    std::string text = taken.empty() ? entry.substr(stream.front_written) : std::move(entry);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    taken.push_back(std::move(text));
  }
  if (stream.gap > 0) {
    taken.push_back(fmt::format("Console output dropped {} line(s) while it fell behind", stream.gap));
    stream.gap = 0;
  }
  clear_held(stream);
  return taken;
}

}  // namespace tf
