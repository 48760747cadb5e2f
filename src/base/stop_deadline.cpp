/*
 * Fixes the deadline under the mutex, so threads racing on the first call share one value.
 */
#include "base/stop_deadline.h"

#include <algorithm>

#include "base/clock.h"

namespace tf {

double StopDeadline::at() {
  std::lock_guard lock(mutex_);
  if (!at_) at_ = system_clock().monotonic() + seconds_;
  return *at_;
}

double StopDeadline::left() {
  return std::max(0.0, at() - system_clock().monotonic());
}

}  // namespace tf
