/*
 * Cuts a worker's output into lines and writes them to this process's log. pump appends each read
 * to pending_, relays the whole lines and keeps the unfinished tail for the next read; finish
 * drains the pipe once more, relays the tail and closes the descriptor. skipping_ remembers
 * between reads and calls that an overlong line was already relayed cut.
 */
#include "bots/runtime/worker_log_relay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/client_text.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/records/worker_log_lines.h"

namespace tf::bots {

WorkerLogRelay::WorkerLogRelay(int fd, std::int64_t pid)
    : fd_(fd), mark_("TumbleforgeAI[" + std::to_string(pid) + "]") {}

WorkerLogRelay::~WorkerLogRelay() {
  if (fd_ >= 0) ::close(fd_);
}

bool WorkerLogRelay::pump(std::size_t budget) {
  if (fd_ < 0) return false;
  char buffer[16 * 1024];
  std::size_t read_so_far = 0;
  bool open = true;
  while (read_so_far < budget) {
    const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, budget - read_so_far));
    if (got < 0 && errno == EINTR) continue;
    // An empty pipe is still open; end of file and other errors count as its end.
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      open = false;
      break;
    }
    read_so_far += static_cast<std::size_t>(got);
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
      // The first line break after a cut line ends its dropped remainder, and relaying resumes
      // with the line that follows.
      if (!skipping_) relay(std::string_view(pending_).substr(start, end - start));
      skipping_ = false;
      start = end + 1;
    }
    pending_.erase(0, start);
    // A line that never ends is relayed cut, and the rest of it dropped.
    if (pending_.size() > WORKER_LOG_LINE_LIMIT) {
      if (!skipping_) relay(cut_utf8_bytes(pending_, WORKER_LOG_LINE_LIMIT));
      skipping_ = true;
      pending_.clear();
    }
  }
  return open;
}

void WorkerLogRelay::finish(std::size_t budget) {
  pump(budget);
  if (!pending_.empty() && !skipping_) relay(pending_);
  pending_.clear();
  if (fd_ >= 0) ::close(fd_);
  // Later pump calls then return false, and the destructor does not close the descriptor twice.
  fd_ = -1;
}

void WorkerLogRelay::relay(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  // Another program's bytes: a record keeps its own line breaks, nothing
  // else of it reaches the log unescaped.
  if (std::optional<WorkerLogLine> record = decode_worker_log_line(line)) {
    log_relayed(mark_ + "." + escape_control(record->logger), record->level,
                escape_control(record->message, LineBreaks::kept));
  } else {
    log_relayed(mark_, LogLevel::warning, escape_control(line));
  }
}

}  // namespace tf::bots
