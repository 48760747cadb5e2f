#pragma once

// The crash-dump log: while it is open, a fatal signal writes the failing
// thread's stack to standard error and then to it before the process dies
// of that signal, within CRASH_WRITE_SECONDS (below). Like the log file it
// follows its path: a file removed or moved (its folder removed with it) is
// opened again there, so that a later crash is not written to a file no one
// can find. Its opens never wait and take what the operator's path names, as
// the log's do: a regular file, an operator's link, a pipe with a reader (one
// with none yet is looked at again, a crash meanwhile going to standard error
// only) or a character device, written without waiting; a folder, a socket
// or a link of another user's put at the path is left as it is.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/clock.h"
#include "runtime/followed_path.h"

namespace tf {

// How long a crash's writes to standard error and to the crash-dump log may
// take: a write its device holds (a frozen network mount) ends then with the
// process, by the crash's signal, wherever the kernel lets it.
inline constexpr unsigned CRASH_WRITE_SECONDS = 2;

class FaultLog final : public FollowsItsPath {
 public:
  // `clock` paces the looks at the path.
  explicit FaultLog(const Clock& clock = system_clock());
  ~FaultLog() override;
  FaultLog(const FaultLog&) = delete;
  FaultLog& operator=(const FaultLog&) = delete;

  // Opens the file for appending and installs the fatal-signal handlers;
  // false (and nothing installed) when the file cannot be opened, `error`
  // then saying why: the system's error, or what is at the path. A pipe
  // with no reader yet is said in the log and waited for at the looks.
  bool open(const std::filesystem::path& path, std::error_code* error = nullptr);
  // Removes the handlers and closes the file, on a thread of its own that
  // the process may end without; safe to call twice.
  void close();
  bool is_open() const;

  // At most once a PATH_LOOK_SECONDS: when the path names another file or
  // none, the path is opened again (its folder made) and becomes what the
  // handlers write to; when it cannot be, they keep the old file, said once
  // in the log, and the path is tried again at the next look. A pipe that
  // had no reader at the open is tried at each look until it has one.
  void look_at_path() override;

 private:
  const Clock& clock_;
  // Never taken by the handlers: a crash inside a look still writes. Not
  // held while the path is looked at or opened, which wait on its device.
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  // -1 while a pipe at the path has no reader yet.
  int fd_ = -1;
  // The handlers are installed: from the open to the close.
  bool installed_ = false;
  std::uint64_t opened_ = 0;  // opens and closes so far: a look they overtake lets its file go
  double next_look_ = 0.0;    // on the clock's monotonic seconds
  // The path could not be opened (again): said once until it can.
  bool astray_ = false;
};

}  // namespace tf
