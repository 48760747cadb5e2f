#include "runtime/console_log_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/log_console.h"

namespace tf {

namespace {

// How often a console that takes nothing looks again whether the stop has
// bounded its wait.
constexpr std::chrono::milliseconds CONSOLE_WAIT_STEP{100};

}  // namespace

// Whether the console can take bytes before the stop's bound, however long
// it takes none. The bound is set from another thread, so a wait looks at
// it again every step. An error of the poll (a pipe without reader) is left
// to the write to tell.
bool ConsoleLogOutput::wait_for_room(int out) const {
  while (true) {
    const double left_ms = std::ceil((hard_deadline_.load() - system_clock().monotonic()) * 1000.0);
    const int wait_ms =
        static_cast<int>(std::clamp(left_ms, 0.0, static_cast<double>(CONSOLE_WAIT_STEP.count())));
    pollfd console{out, POLLOUT, 0};
    const int ready = ::poll(&console, 1, wait_ms);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (ready == 0 && wait_ms == 0) return false;
  }
}

ConsoleLogOutput::ConsoleLogOutput(int fd) : fd_(fd), own_fd_(open_console_without_waiting(fd)) {}

ConsoleLogOutput::~ConsoleLogOutput() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

// Returns once the whole line is written, the console is gone, or the
// stop's bound has passed; a line the console stopped taking halfway is
// finished first when it takes bytes again.
void ConsoleLogOutput::write(std::string_view line) {
  if (!lost_.empty()) return;
  const int out = own_fd_ >= 0 ? own_fd_ : fd_;
  pending_.assign(line).push_back('\n');
  std::size_t done = 0;
  while (done < pending_.size()) {
    // Cut by the stop's bound: the console is left as it is, not lost.
    if (!wait_for_room(out)) return;
    // At most PIPE_BUF at a time: a pipe with room for it takes it without waiting.
    const std::size_t chunk = std::min<std::size_t>(pending_.size() - done, PIPE_BUF);
    const ssize_t wrote = ::write(out, pending_.data() + done, chunk);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      continue;
    }
    const int error = wrote < 0 ? errno : EIO;
    if (error == EINTR) continue;
    // A console whose poll and write disagree (another process sharing it
    // took the room) is not looked at in a spin.
    if (error == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) return;
    lost_ = std::strerror(error);
    return;
  }
}

}  // namespace tf
