/*
 * Remembers only the latest cause, under a mutex, so causes alternating A, B, A are each reported
 * again.
 */
#include "base/once_per_cause.h"

namespace tf {

bool OncePerCause::failed(std::string_view cause) {
  const std::lock_guard lock(mutex_);
  if (said_ && *said_ == cause) return false;
  said_ = std::string(cause);
  return true;
}

bool OncePerCause::went_through() {
  const std::lock_guard lock(mutex_);
  const bool said = said_.has_value();
  said_.reset();
  return said;
}

}  // namespace tf
