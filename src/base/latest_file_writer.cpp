/*
 * Passes write callbacks to one background thread through a single slot guarded by a mutex. submit
 * fills the slot and wakes the thread; run empties it, calls the content with the mutex released,
 * then records the outcome and wakes whoever waits in settle or close. The state both sides use
 * sits behind a shared_ptr that the thread holds too, so close can detach a stuck thread. closed_
 * and thread_ are outside the mutex, so calls to submit and close must not overlap.
 */
#include "base/latest_file_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/abandonment.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/outliving_threads.h"

namespace tf {
namespace {

std::chrono::duration<double> wait_seconds(double seconds) {
  return std::chrono::duration<double>(std::max(0.0, seconds));
}

}  // namespace

// Everything the thread reads: it may outlive the writer.
struct LatestFileWriter::Shared {
  Shared(std::string what_text, Options settings)
      : what(std::move(what_text)), options(std::move(settings)) {}

  struct Job {
    Write write;
    std::uint64_t generation = 0;
  };

  const std::string what;
  const Options options;
  // Given up by a close that could wait no longer: the thread's lines go nowhere then.
  Abandonment job;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable changed;
  std::optional<Job> pending;
  std::uint64_t submitted = 0;
  // Highest generation tried so far, failed tries included; a replaced content counts as settled
  // once a newer one has been tried.
  std::uint64_t settled = 0;
  bool writing = false;
  double write_began = 0.0;  // system monotonic seconds
  bool stopping = false;
  bool finished = false;

  void run();
  bool write(Job& job, int failures);
};

void LatestFileWriter::Shared::run() {
  const Abandonment::Scope scope(job);
  std::unique_lock lock(mutex);
  std::optional<Job> retry;
  double pause = FIRST_RETRY_SECONDS;
  int failures = 0;
  for (;;) {
    if (!pending) {
      // A failed content waits out its pause here unless a newer one or the stop cuts it short;
      // once stopping, it falls through to an immediate last try.
      if (retry && !stopping) {
        wake.wait_for(lock, wait_seconds(pause), [&] { return pending || stopping; });
      } else if (!retry) {
        wake.wait(lock, [&] { return pending || stopping; });
        if (!pending) break;
      }
    }
    Job current = pending ? std::move(*pending) : std::move(*retry);
    pending.reset();
    retry.reset();
    // Read before the lock is released: a stop that arrives during the write leaves this false, so
    // a failure kept for retry still gets one more try.
    const bool last_chance = stopping;
    writing = true;
    write_began = system_clock().monotonic();
    lock.unlock();
    const bool written = write(current, failures);
    lock.lock();
    writing = false;
    if (written) {
      failures = 0;
      pause = FIRST_RETRY_SECONDS;
    } else {
      ++failures;
      if (options.retry && !pending) retry = std::move(current);
      // Failures in a row wait 0.5, 1, 2, 4, 8, 16 and then 30 s, as doubling 16 would pass the
      // cap.
      pause = failures == 1 ? FIRST_RETRY_SECONDS : std::min(pause * 2, LAST_RETRY_SECONDS);
    }
    settled = std::max(settled, current.generation);
    changed.notify_all();
    if (last_chance && retry && !pending) {
      get_logger(options.logger).error("Stopping with {} unwritten: its last write failed", what);
      break;
    }
    // What a content held is let go outside the lock, which the caller takes.
    Write done = std::move(current.write);
    lock.unlock();
    done = nullptr;
    lock.lock();
  }
  finished = true;
  changed.notify_all();
}

// Called without the lock.
bool LatestFileWriter::Shared::write(Job& current, int failures) {
  try {
    // An exception counts as a failed write; if it left run, finished would never be set and close
    // would wait out its whole bound.
    return current.write(failures);
  } catch (const std::exception& error) {
    get_logger(options.logger).error("Could not write {}: {}", what, error.what());
  } catch (...) {
    get_logger(options.logger).error("Could not write {}", what);
  }
  return false;
}

LatestFileWriter::LatestFileWriter(std::string what) : LatestFileWriter(std::move(what), Options{}) {}

LatestFileWriter::LatestFileWriter(std::string what, Options options)
    : shared_(std::make_shared<Shared>(std::move(what), std::move(options))) {}

LatestFileWriter::~LatestFileWriter() {
  close(FILE_WRITE_STOP_SECONDS);
}

void LatestFileWriter::submit(Write write) {
  if (closed_) return;
  std::optional<Shared::Job> replaced;
  {
    std::lock_guard lock(shared_->mutex);
    replaced = std::exchange(shared_->pending, Shared::Job{std::move(write), ++shared_->submitted});
  }
  // Started with the first content: most writers of a run never write.
  if (!thread_.joinable()) {
    // If starting throws, the content stays in the slot and thread_ stays unjoinable, so the next
    // submit tries to start it again.
    thread_ = start_outliving_thread("file writer", [shared = shared_] { shared->run(); });
  }
  shared_->wake.notify_one();
  // A content that never got written is let go outside the lock.
}

// False while a failed content sits out its pause, since run keeps that one outside the slot.
bool LatestFileWriter::busy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->pending.has_value() || shared_->writing;
}

bool LatestFileWriter::settle(double seconds) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t target = shared_->submitted;
  return shared_->changed.wait_for(lock, wait_seconds(seconds),
                                   [&] { return shared_->settled >= target || shared_->finished; });
}

bool LatestFileWriter::close(double seconds) {
  if (closed_) return closed_in_time_;
  closed_ = true;
  if (!thread_.joinable()) return true;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  double held_for = 0.0;
  {
    std::unique_lock lock(shared_->mutex);
    const double writing_for = shared_->writing ? system_clock().monotonic() - shared_->write_began : 0.0;
    // With `seconds` 0, an idle thread gets 0.25 s, a write under way for 0.1 s gets 0.15 s, and
    // one under way for 1 s gives a negative value that wait_seconds turns into no wait.
    seconds = std::max(seconds, LAST_WRITE_GRACE_SECONDS - writing_for);
    held_for = seconds;
    if (shared_->changed.wait_for(lock, wait_seconds(seconds), [&] { return shared_->finished; })) {
      lock.unlock();
      thread_.join();
      return true;
    }
    if (shared_->writing) held_for = system_clock().monotonic() - shared_->write_began;
  }
  // First: no line of the thread's may follow this one.
  shared_->job.abandon();
  get_logger(shared_->options.logger)
      .error("Stopping with {} unwritten: its device has taken nothing for {:.1f} s", shared_->what,
             std::max(0.0, held_for));
  thread_.detach();
  closed_in_time_ = false;
  return false;
}

}  // namespace tf
