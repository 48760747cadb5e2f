#pragma once

// The worker threads of the outside services (community master requests,
// the result outbox) and the queue that carries their results back to the
// gameplay thread. Nothing here touches game state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tf {

// A fixed number of threads, started on the first job. Going away lets the
// running jobs end, drops the queued ones and joins every thread.
class ServiceWorkerPool {
 public:
  explicit ServiceWorkerPool(std::size_t threads) : limit_(threads == 0 ? 1 : threads) {}
  ~ServiceWorkerPool();
  ServiceWorkerPool(const ServiceWorkerPool&) = delete;
  ServiceWorkerPool& operator=(const ServiceWorkerPool&) = delete;

  void submit(std::function<void()> job);
  // Jobs queued or running.
  std::size_t busy() const;
  // Waits until no job is queued or running; false when the time ran out.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  void run();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t running_ = 0;
  bool stopping_ = false;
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
