#pragma once

// The one bound a stop gives everything it still has to write: the map
// creator's project, the outbox, the parity captures, the ban list, the
// anticheat report, the status and lifecycle files and, last, the log. The
// first of them closed fixes it, FILE_WRITE_STOP_SECONDS from then, and each
// later one gets what is left: devices that stopped answering hold a stop
// that long in all, not that long each. One per stop, held by its server, so
// that several servers in one process each have their own.

#include <mutex>
#include <optional>

#include "base/latest_file_writer.h"

namespace tf {

class StopDeadline {
 public:
  explicit StopDeadline(double seconds = FILE_WRITE_STOP_SECONDS) : seconds_(seconds) {}
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // The seconds left, never fewer than none; the first call fixes the deadline.
  double left();
  // When it falls on system_clock().monotonic() (the real time the waits it
  // bounds take, whatever clock a server runs on); the first call fixes it.
  double at();

 private:
  std::mutex mutex_;
  const double seconds_;
  std::optional<double> at_;
};

}  // namespace tf
