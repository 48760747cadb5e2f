/*
 * Holds posted calls in a mutex-guarded queue and runs them later, oldest first, on whichever
 * thread drains it, turning exceptions into reports.
 */
#include "host/ui/call_queue.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

namespace tf::host::ui {

namespace {

std::string call_queue_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void CallQueue::post(Call call) {
  if (!call) return;
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::size_t CallQueue::drain(std::size_t limit, const FailureHandler& on_failure) {
  std::size_t ran = 0;
  while (ran < limit) {
    Call call;
    {
      // The lock covers only the removal, so a running call may itself post without deadlocking on
      // the non-recursive mutex.
      std::lock_guard lock(mutex_);
      if (calls_.empty()) break;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Counted before it runs, so a call that throws still uses up the limit: with a limit of 2,
    // one failure and one success return 2.
    ++ran;
    try {
      call();
    } catch (const std::exception& error) {
      if (on_failure) on_failure(call_queue_type_name(typeid(error)), error.what());
    } catch (...) {
      if (on_failure) on_failure("unknown", "a call failed without a message");
    }
  }
  return ran;
}

std::size_t CallQueue::pending() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace tf::host::ui
