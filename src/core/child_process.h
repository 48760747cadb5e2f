#pragma once

// A child program started without a shell, with a pipe of ours as its
// standard input and our standard output and error shared with it. The fleet
// launcher starts the server executable this way.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tf {

class ChildProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, never searched) in `cwd`, in a process group of
  // its own so a terminal's interrupt reaches only the parent, which then
  // stops its children in order. Throws ChildProcessError.
  static ChildProcess start(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped: none outlives its owner unseen.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reaps the child when it has ended; the exit code, or minus the signal
  // number that ended it.
  std::optional<int> poll();
  bool running() { return !poll().has_value(); }
  // Writes the whole text to the child's standard input without waiting;
  // false when the pipe is closed, the child stopped reading or it is full.
  bool write_stdin(std::string_view text);
  bool stdin_open() const { return stdin_fd_ >= 0; }
  void close_stdin();
  // Waits until the child ends or `deadline` (seconds on the clock's
  // monotonic scale) passes; the exit status if it ended.
  std::optional<int> wait_until(double deadline, const Clock& clock);
  void terminate();
  void kill();

 private:
  ChildProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace tf
