/*
 * Runs queued jobs on a few lazily started threads and carries callbacks over to whichever thread
 * drains them. Submitting a job queues it and may add a thread; each thread loops in State::run
 * until the pool closes. Pool and threads share one State through a shared_ptr, and its mutex
 * guards the queue and the counters.
 */
#include "discovery/service_workers.h"

#include <algorithm>
#include <exception>

#include "base/abandonment.h"
#include "base/latest_file_writer.h"
#include "base/log.h"
#include "base/outliving_threads.h"

namespace tf {

struct ServiceWorkerPool::State {
  explicit State(std::size_t threads) : limit(threads == 0 ? 1 : threads) {}

  void run();

  const std::size_t limit;
  // Given up by a pool that could wait no longer: its threads' lines go nowhere then.
  Abandonment job;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t running = 0;
  std::size_t alive = 0;
  bool stopping = false;
};

ServiceWorkerPool::ServiceWorkerPool(std::size_t threads) : state_(std::make_shared<State>(threads)) {}

ServiceWorkerPool::~ServiceWorkerPool() {
  close(FILE_WRITE_STOP_SECONDS);
}

void ServiceWorkerPool::close(double seconds) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    // Moved out so that the dropped jobs, with all they captured, are destroyed after the lock is
    // released.
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    ended = state_->ended.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                   [this] { return state_->alive == 0; });
  }
  if (!ended) state_->job.abandon();
  // The vector needs no lock here: stopping was set under the mutex, so submit returns before
  // touching it.
  for (std::thread& thread : threads_) {
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  threads_.clear();
}

void ServiceWorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.push_back(std::move(job));
    // Starts a thread only when work exceeds threads: with one thread busy, a new job makes 1
    // queued + 1 running > 1 and a second starts; with that thread idle, 1 + 0 > 1 fails and it
    // takes the job.
    if (state_->threads < state_->limit && state_->threads < state_->queue.size() + state_->running) {
      // The thread holds its own reference to the state, so a detached one can outlive the pool.
      threads_.push_back(start_outliving_thread("service worker", [state = state_] { state->run(); }));
      ++state_->threads;
      ++state_->alive;
    }
  }
  state_->wake.notify_one();
}

std::size_t ServiceWorkerPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size() + state_->running;
}

bool ServiceWorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout,
                               [this] { return state_->queue.empty() && state_->running == 0; });
}

void ServiceWorkerPool::State::run() {
  const Abandonment::Scope scope(job);
  std::unique_lock lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) break;  // stopping
    std::function<void()> next = std::move(queue.front());
    queue.pop_front();
    ++running;
    lock.unlock();
    try {
      next();
    } catch (const std::exception& error) {
      get_logger("discovery.workers").error("Service worker job failed: {}", error.what());
    } catch (...) {
      get_logger("discovery.workers").error("Service worker job failed");
    }
    // Frees the job's captures outside the lock and before running drops, so they are gone once
    // wait_idle succeeds.
    next = nullptr;
    lock.lock();
    --running;
    if (queue.empty() && running == 0) idle.notify_all();
  }
  --alive;
  ended.notify_all();
}

void GameplayHandoff::post(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(callback));
}

std::size_t GameplayHandoff::drain() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    // Callbacks run without the lock and may post again; what they post waits for the next drain.
    ready.swap(queue_);
  }
  for (auto& callback : ready) callback();
  return ready.size();
}

void GameplayHandoff::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

}  // namespace tf
