#include "base/deadline_timers.h"

#include <exception>
#include <vector>

#include "base/log.h"

namespace tf {

DeadlineTimers::Handle DeadlineTimers::call_at(double due, std::function<void()> callback) {
  const Handle handle = ++next_;
  queue_.emplace(std::make_pair(due, handle), std::move(callback));
  due_.emplace(handle, due);
  return handle;
}

bool DeadlineTimers::cancel(Handle handle) {
  auto found = due_.find(handle);
  if (found == due_.end()) return false;
  queue_.erase({found->second, handle});
  due_.erase(found);
  return true;
}

std::size_t DeadlineTimers::run_due(double now) {
  // Only timers that existed when the pass began: a callback that schedules
  // another for "now" cannot keep this pass going.
  const Handle newest = next_;
  std::size_t ran = 0;
  for (auto it = queue_.begin(); it != queue_.end() && it->first.first <= now;) {
    if (it->first.second > newest) {
      ++it;
      continue;
    }
    std::function<void()> callback = std::move(it->second);
    due_.erase(it->first.second);
    queue_.erase(it);
    ++ran;
    try {
      callback();
    } catch (const std::exception& error) {
      get_logger("timers").error("Timer callback failed: {}", error.what());
    } catch (...) {
      get_logger("timers").error("Timer callback failed: unknown error");
    }
    // The callback may have added or cancelled timers: start over from the earliest.
    it = queue_.begin();
  }
  return ran;
}

void DeadlineTimers::clear() {
  queue_.clear();
  due_.clear();
}

}  // namespace tf
