#pragma once

// Work posted to the window thread. Any thread may post; the window thread
// drains the queue on a timer, a bounded number of calls per pass, so that a
// flood of posts (a chatty server child) never freezes the window.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tf::host::ui {

class CallQueue {
 public:
  using Call = std::function<void()>;
  // Told about a call that threw: the exception's type and text.
  using FailureHandler = std::function<void(const std::string& type, const std::string& what)>;

  void post(Call call);
  // Runs at most `limit` calls in the order they were posted and returns how
  // many ran. A call that throws is reported and the drain goes on.
  std::size_t drain(std::size_t limit, const FailureHandler& on_failure = {});
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Call> calls_;
};

}  // namespace tf::host::ui
