#pragma once

// The bot worker's standard output and error as the bridge reads them: a
// pipe that never blocks either side. Each record line goes into this
// process's log under the worker's mark ("TumbleforgeAI[<pid>].<logger>"),
// through the same queue as every other record, so a slow or full console
// costs it its console line only; any other line (what the C library or a
// sanitizer printed) goes in as a warning under the bare mark.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tf::bots {

class WorkerLogRelay {
 public:
  // What one bridge pass reads at most, and what the end of a worker reads.
  static constexpr std::size_t PASS_BYTES = 64 * 1024;
  static constexpr std::size_t END_BYTES = 1024 * 1024;

  // Takes the pipe's reading end, which must not block.
  WorkerLogRelay(int fd, std::int64_t pid);
  ~WorkerLogRelay();
  WorkerLogRelay(const WorkerLogRelay&) = delete;
  WorkerLogRelay& operator=(const WorkerLogRelay&) = delete;

  // Relays the whole lines among what the pipe holds, reading at most
  // `budget` bytes; false once the pipe has ended.
  bool pump(std::size_t budget = PASS_BYTES);
  // The worker has ended: what it left in the pipe, then its last line
  // even without a line break; the pipe is closed.
  void finish(std::size_t budget = END_BYTES);

 private:
  void relay(std::string_view line);

  int fd_;
  std::string mark_;
  std::string pending_;
  bool skipping_ = false;  // the rest of a line over the limit
};

}  // namespace tf::bots
