#include "discovery/service_workers.h"

#include <exception>

#include "base/log.h"
#include "base/outliving_threads.h"

namespace tf {

ServiceWorkerPool::~ServiceWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ServiceWorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    if (threads_.size() < limit_ && threads_.size() < queue_.size() + running_)
      threads_.push_back(start_thread("service worker", [this] { run(); }));
  }
  wake_.notify_one();
}

std::size_t ServiceWorkerPool::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

bool ServiceWorkerPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && running_ == 0; });
}

void ServiceWorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& error) {
      get_logger("discovery.workers").error("Service worker job failed: {}", error.what());
    } catch (...) {
      get_logger("discovery.workers").error("Service worker job failed");
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void GameplayHandoff::post(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(callback));
}

std::size_t GameplayHandoff::drain() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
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
