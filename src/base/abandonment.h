#pragma once

// A job on a worker thread that its owner may give up without waiting for
// it (a map parse caught by the stop). The job looks at it as it goes and
// ends at the next look; while a job's Scope is open on its thread, its log
// lines pass only while it is still wanted, and `abandon` waits out a line
// being written, so none of them follows the owner's own lines once it has
// given the job up.

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace tf {

// Thrown by a job's look once it has been given up: its way out from deep inside.
class JobAbandoned : public std::runtime_error {
 public:
  JobAbandoned() : std::runtime_error("the job was abandoned") {}
};

class Abandonment {
 public:
  Abandonment() = default;
  virtual ~Abandonment() = default;
  Abandonment(const Abandonment&) = delete;
  Abandonment& operator=(const Abandonment&) = delete;

  // From its return on, the job logs nothing and its next look ends it.
  void abandon();
  // The job's look as it goes; a test may count the looks.
  virtual bool abandoned();
  // A look that throws JobAbandoned.
  void check();

  // Runs a short step of the job (a log line, the hand-over of its result)
  // unless it has been given up; false then. `abandon` waits for a step
  // under way.
  template <class Step>
  bool unless_abandoned(Step&& step) {
    std::lock_guard lock(mutex_);
    if (abandoned_.load()) return false;
    step();
    return true;
  }

  // Binds the log lines of the calling thread to the job until it closes.
  class Scope {
   public:
    explicit Scope(Abandonment& job);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Abandonment* outer_;
  };

  // The job whose Scope is open on the calling thread, or null.
  static Abandonment* on_this_thread();

 private:
  std::mutex mutex_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace tf
