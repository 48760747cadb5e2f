#pragma once

// The rate-limited failure log of the fire and goo ticks: one record whose
// update throws is logged (at most once per interval, with a count of the
// ones held back) and the tick goes on with the others.

#include <exception>
#include <functional>
#include <optional>

#include "base/log.h"

namespace tf {

class LingeringFailureLog {
 public:
  static constexpr double LOG_INTERVAL_SECONDS = 10.0;

  explicit LingeringFailureLog(const char* what) : what_(what) {}

  // Runs one record's step; true when it finished without throwing.
  bool guard(double monotonic_now, long long record_id, const std::function<void()>& step) {
    try {
      step();
      return true;
    } catch (const std::exception& error) {
      note(monotonic_now, record_id, error.what());
    } catch (...) {
      note(monotonic_now, record_id, "unknown error");
    }
    return false;
  }

  long long failures() const { return failures_; }

 private:
  void note(double now, long long record_id, const char* message) {
    ++failures_;
    if (last_logged_ && now - *last_logged_ < LOG_INTERVAL_SECONDS) {
      ++suppressed_;
      return;
    }
    get_logger("Tumbleforge")
        .error("{} update failed for {} (continuing; {} similar failure(s) suppressed): {}", what_, record_id,
               suppressed_, message);
    last_logged_ = now;
    suppressed_ = 0;
  }

  const char* what_;
  std::optional<double> last_logged_;
  long long suppressed_ = 0;
  long long failures_ = 0;
};

}  // namespace tf
