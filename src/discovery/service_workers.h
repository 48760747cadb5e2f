#pragma once

// The worker threads of the outside services (community master requests,
// the result outbox) and the queue that carries their results back to the
// gameplay thread. Nothing here touches game state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tf {

// A fixed number of threads, started on the first job. Its close lets the
// running jobs end, drops the queued ones and waits for the threads a bounded
// time: one still held then (an outbox on a device that stopped answering)
// is let go, logs nothing more and ends on its own. It owns the state it
// reads.
class ServiceWorkerPool {
 public:
  explicit ServiceWorkerPool(std::size_t threads);
  // Closes with FILE_WRITE_STOP_SECONDS unless closed before.
  ~ServiceWorkerPool();
  ServiceWorkerPool(const ServiceWorkerPool&) = delete;
  ServiceWorkerPool& operator=(const ServiceWorkerPool&) = delete;

  // Waits for the threads at most `seconds`; no job is taken from then on.
  // Later calls do nothing.
  void close(double seconds);
  void submit(std::function<void()> job);
  // Jobs queued or running.
  std::size_t busy() const;
  // Waits until no job is queued or running; false when the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Callbacks posted by worker threads and run on the gameplay thread.
class GameplayHandoff {
 public:
  void post(std::function<void()> callback);
  // Runs what was posted so far, in order; returns how many ran.
  std::size_t drain();
  void clear();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace tf
