#pragma once

#include <atomic>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/log_output.h"

namespace tf {

// Writes lines to the console's descriptor (standard error), on a thread of
// its own. A console that takes nothing (a reader that paused, a terminal
// stopped with Ctrl-S) is waited for however long: its queue drops what
// finds no room meanwhile. Only a console that is gone (its pipe has no
// reader, its terminal hung up) is given up for good: its lines stop, the
// log file's go on. A line refused for room on a full disk is dropped alone.
class ConsoleLogOutput final : public LogOutput {
 public:
  explicit ConsoleLogOutput(int fd);
  ~ConsoleLogOutput() override;
  ConsoleLogOutput(const ConsoleLogOutput&) = delete;
  ConsoleLogOutput& operator=(const ConsoleLogOutput&) = delete;
  void write(std::string_view line) override;
  std::string_view lost() const override { return lost_; }
  bool paced_apart() const override { return true; }
  void limit_waits(double deadline) override { hard_deadline_.store(deadline); }

 private:
  bool wait_for_room(int out) const;

  int fd_;
  // A non-blocking description of its own of the same pipe or terminal, so
  // that no write waits in the kernel past the bounds when another process
  // sharing the console (a fleet's instance) took the room first; -1 when
  // there is none, and the console's own descriptor is written. Opened
  // where the output is made: a thread the stop lets go never looks at a
  // descriptor its owner may close.
  int own_fd_ = -1;
  std::atomic<double> hard_deadline_{std::numeric_limits<double>::infinity()};
  std::string pending_;
  std::string lost_;
};

}  // namespace tf
