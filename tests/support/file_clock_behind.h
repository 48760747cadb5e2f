#pragma once

// The clock file times are held against (base/file_identity.h), set back
// from the system's for the life of the object: files written now have
// change times that far ahead of it, as when a file server's clock is ahead
// of ours or ours was stepped back after a deploy. Moved by hand; a look on
// another thread may read it meanwhile.

#include <atomic>

#include "base/clock.h"
#include "base/file_identity.h"

namespace tf::test {

class FileClockBehind final : public Clock {
 public:
  explicit FileClockBehind(double seconds) : wall_(system_clock().wall() - seconds) { use_file_clock(this); }
  ~FileClockBehind() override { use_file_clock(nullptr); }
  FileClockBehind(const FileClockBehind&) = delete;
  FileClockBehind& operator=(const FileClockBehind&) = delete;

  double wall() const override { return wall_.load(); }
  double monotonic() const override { return monotonic_.load(); }
  // Both clocks move on.
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    monotonic_.store(monotonic_.load() + seconds);
  }

 private:
  std::atomic<double> wall_;
  std::atomic<double> monotonic_{1000.0};
};

}  // namespace tf::test
