#pragma once

// Threads the server lets go on past its stop instead of waiting for them: a
// map snapshot build or a refuge load still running, a worker or bridge that
// would not end in time, a helper that frees replaced maps, the update check.
// Each holds a token for as long as it runs. While one is alive the process
// must not end by destroying its statics, which such a thread may still read;
// `end_process` ends it without them then.

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace tf {

// Starts a thread running `body`. One the system refuses (no thread left to
// the user, no memory) is a std::system_error that names what it was to
// run: "cannot start the <what> thread: <reason>".
template <typename Body>
std::thread start_thread(std::string_view what, Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot start the " + std::string(what) + " thread");
  }
}

// Counts the calling thread as one that may outlive the stop until the last
// copy is dropped. Threads take it through start_outliving_thread.
std::shared_ptr<const void> hold_outliving_thread();

// Starts a thread that may outlive the stop and runs `body` on it. The token
// is dropped only after the body and everything it owns have been destroyed:
// a lambda's captures are destroyed in an order of the compiler's choosing, so
// a token captured beside them could go first and let the process end while
// the thread is still freeing. Throws what start_thread throws.
template <typename Body>
std::thread start_outliving_thread(std::string_view what, Body&& body) {
  using Owned = std::decay_t<Body>;
  return start_thread(what, [token = hold_outliving_thread(),
                             owned = std::make_unique<Owned>(std::forward<Body>(body))]() mutable {
    // Locals go in reverse order: the body before the token.
    const std::shared_ptr<const void> held = std::move(token);
    std::unique_ptr<Owned> running = std::move(owned);
    (*running)();
  });
}

// Runs `body` on a thread that may outlive the stop, and hands its result
// (or what it threw) over through the future it returns. Unlike std::async's,
// that future may be dropped, or waited for a bounded time, without waiting
// for the thread: the body must own all it needs. Throws what start_thread
// throws.
template <typename Body>
auto start_detached_job(std::string_view what, Body&& body) {
  using Owned = std::decay_t<Body>;
  using Result = std::invoke_result_t<Owned&>;
  std::promise<Result> promise;
  std::future<Result> result = promise.get_future();
  start_outliving_thread(what, [promise = std::move(promise),
                                job = Owned(std::forward<Body>(body))]() mutable {
    try {
      if constexpr (std::is_void_v<Result>) {
        job();
        promise.set_value();
      } else {
        promise.set_value(job());
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return result;
}

// Threads holding a token now.
int outliving_threads();

// The process's last step: the console gets a bounded time to take the
// program's own lines it still holds; then `status` as its exit status, by a
// normal return from main when no token is held, or else, with the standard
// streams flushed, at once, without running the destructors of statics.
int end_process(int status);

}  // namespace tf
