#pragma once

// The crash-dump log: while it is open, a fatal signal writes the failing
// thread's stack to it before the process dies. Like the log file it
// follows its path: a file removed or moved (its folder removed with it) is
// opened again there, so that a later crash is not written to a file no one
// can find.

#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "runtime/followed_path.h"

namespace tf {

class FaultLog final : public FollowsItsPath {
 public:
  // `clock` paces the looks at the path.
  explicit FaultLog(const Clock& clock = system_clock());
  ~FaultLog() override;
  FaultLog(const FaultLog&) = delete;
  FaultLog& operator=(const FaultLog&) = delete;

  // Opens the file for appending and installs the fatal-signal handlers;
  // false (and nothing installed) when the file cannot be opened.
  bool open(const std::filesystem::path& path);
  // Removes the handlers and closes the file; safe to call twice.
  void close();
  bool is_open() const;

  // At most once a PATH_LOOK_SECONDS: when the path names another file or
  // none, the path is opened again (its folder made) and becomes what the
  // handlers write to; when it cannot be, they keep the old file, said once
  // in the log, and the path is tried again at the next look.
  void look_at_path() override;

 private:
  const Clock& clock_;
  // Never taken by the handlers: a crash inside a look still writes.
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  int fd_ = -1;
  double next_look_ = 0.0;  // on the clock's monotonic seconds
  // The path could not be opened again: said once until it can.
  bool astray_ = false;
};

}  // namespace tf
