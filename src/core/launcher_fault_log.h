#pragma once

// The crash-dump log: while it is open, a fatal signal writes the failing
// thread's stack to it before the process dies.

#include <filesystem>

namespace tf {

class FaultLog {
 public:
  FaultLog() = default;
  ~FaultLog();
  FaultLog(const FaultLog&) = delete;
  FaultLog& operator=(const FaultLog&) = delete;

  // Opens the file for appending and installs the fatal-signal handlers;
  // false (and nothing installed) when the file cannot be opened.
  bool open(const std::filesystem::path& path);
  // Removes the handlers and closes the file; safe to call twice.
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tf
