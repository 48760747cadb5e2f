#pragma once

#include <string>
#include <string_view>

namespace tf {

// One destination of formatted lines, written on a thread of its own.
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
  // A console: an output whose writes may wait on a reader outside the
  // process, whose lines the file keeps, given CONSOLE_STOP_DRAIN at the
  // stop. Any other output is a file: flushed when it has nothing to write,
  // closed at the end, given what the stop's bound leaves. Each output has a
  // thread and a bounded queue of its own, so that none waits for another,
  // and drops what finds no room there.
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
