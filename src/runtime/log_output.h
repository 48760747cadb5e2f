#pragma once

#include <string>
#include <string_view>

namespace tf {

// One destination of formatted lines. An output that is paced apart runs on
// a thread of its own; any other one only on the listener thread.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // One formatted line, without its line break.
  virtual void write(std::string_view line) = 0;
  virtual void flush() {}
  virtual void close() {}
  // Why the output was given up for good; empty while it takes lines.
  virtual std::string_view lost() const { return {}; }
  // Why its lines cannot be written now (a full disk); it goes on trying,
  // and says in itself how many were lost once it writes again. Empty
  // while it writes.
  virtual std::string_view failing() const { return {}; }
  // An output whose writes may wait on a reader outside the process (a
  // console) gets a thread and a bounded queue of its own: the listener,
  // and so every other output, never waits for it, and it drops what finds
  // no room in its queue.
  virtual bool paced_apart() const { return false; }
  // No wait of this or a later write lasts past `deadline` (the system
  // clock's monotonic seconds): the stop's bound. Called from another thread.
  virtual void limit_waits(double deadline) { (void)deadline; }
  // A note for the other outputs, each taken once, oldest first: what they
  // should say of this one (its file cannot be made again at its path, or
  // cannot rotate). Empty when none is left.
  virtual std::string take_note() { return {}; }
};

}  // namespace tf
