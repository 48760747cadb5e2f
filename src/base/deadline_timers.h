#pragma once

// One-shot callbacks due at a time of the server's monotonic clock. The
// gameplay thread runs the due ones once per tick, so a timer follows the
// injected clock and tests step it by hand like every other timed rule.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace tf {

class DeadlineTimers {
 public:
  using Handle = std::uint64_t;

  // Schedules `callback` for `due` (monotonic seconds); the handle is never 0.
  Handle call_at(double due, std::function<void()> callback);
  // False when the timer already ran or was cancelled.
  bool cancel(Handle handle);
  bool pending(Handle handle) const { return due_.contains(handle); }
  // Runs every callback due at or before `now`, earliest first and in the
  // order of scheduling among equal times. Callbacks scheduled while it runs
  // wait for the next call. A callback that throws is logged and the rest go on.
  std::size_t run_due(double now);
  std::size_t size() const { return due_.size(); }
  void clear();

 private:
  std::map<std::pair<double, Handle>, std::function<void()>> queue_;
  std::map<Handle, double> due_;
  Handle next_ = 0;
};

}  // namespace tf
