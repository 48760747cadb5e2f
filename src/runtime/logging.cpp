#include "runtime/logging.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/latest_file_writer.h"
#include "base/log_console.h"
#include "base/make_folders.h"
#include "base/outliving_threads.h"
#include "runtime/config.h"
#include "runtime/console_log_output.h"
#include "runtime/rotating_file_log_output.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds LISTENER_LINGER{2};
// A file with nothing to write is still flushed this often, so that its
// looks at its path keep their pace when nothing is logged; the listener
// hands on what a full console held as often.
constexpr std::chrono::milliseconds IDLE_FLUSH{1000};
// The least a stop gives a file to write what was queued, however little
// of its deadline is left (a healthy file takes far less), and how long
// past the deadline one that wrote every line in time may take for the
// last notes and the close.
constexpr double FILE_WRITE_FLOOR_SECONDS = 0.5;
constexpr double FILE_CLOSE_GRACE_SECONDS = 1.0;
constexpr double NEVER = std::numeric_limits<double>::infinity();

}  // namespace

// A note of the runtime's own, in its time order among the records, for
// every output but the one it is about.
struct LogNote {
  LogRecord record;
  const LogOutput* about = nullptr;
};

// What the producers, the listener and the outputs' threads share. A
// thread the stop had to let go keeps it alive.
struct LogQueue {
  explicit LogQueue(size_t capacity) : ring(std::max(capacity, size_t{1})) {}

  // A note from an output's thread; after the close it is dropped.
  void post_note(LogRecord note, const LogOutput* about) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      notes.push_back({std::move(note), about});
      wake = listener_waiting;
      listener_waiting = false;
    }
    if (wake) ready.notify_one();
  }

  std::vector<LogNote> take_notes() {
    std::lock_guard lock(mutex);
    return std::exchange(notes, {});
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<LogRecord> ring;
  size_t head = 0;       // next record to take
  size_t count = 0;      // records waiting
  size_t in_flight = 0;  // records taken by the listener and not yet handed on
  std::vector<LogNote> notes;
  bool listener_waiting = false;
  bool stopping = false;
  bool stopped = false;
  bool closed = false;
  std::atomic<std::uint64_t> dropped{0};
};

// The files held open beside the log (the crash-dump log), looked at by
// the log file's thread.
struct FilesBeside {
  void add(std::shared_ptr<FollowsItsPath> file) {
    std::lock_guard lock(mutex);
    files.push_back(std::move(file));
  }

  // Each keeps its own pace: most calls only read its clock. Not under the
  // lock, so that a look its device holds never holds follow_also().
  void look() {
    std::vector<std::shared_ptr<FollowsItsPath>> now;
    {
      std::lock_guard lock(mutex);
      now = files;
    }
    for (const auto& file : now) {
      try {
        file->look_at_path();
      } catch (...) {
        // A file that cannot follow its path must not end the thread.
      }
    }
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<FollowsItsPath>> files;
};

// An output with a pace of its own: the bounded queue of lines the
// listener hands it, which a thread of its own writes, so that no output
// ever waits for another. A console's lines go out as they come, and its
// waits end at the stop's deadline. A file is flushed whenever it has
// nothing left to write, looks at its path (the first file at those of
// the files beside it too), and is closed at the end. Shared with its
// thread, which the stop may let go.
struct PacedOutput {
  struct Entry {
    std::string line;
    std::uint64_t dropped_before = 0;  // lines dropped just before this one
    bool note = false;                 // the runtime's own, which a file that cannot write skips
  };

  PacedOutput(std::unique_ptr<LogOutput> out, size_t capacity_lines, std::shared_ptr<LogQueue> shared)
      : output(std::move(out)),
        console(output->paced_apart()),
        capacity(std::max(capacity_lines, size_t{1})),
        queue(std::move(shared)) {}

  // From the listener: queued when there is room, else dropped and
  // counted. True for the first line dropped since the output caught up.
  bool offer(std::string&& line, bool note) {
    bool first_drop = false;
    {
      std::lock_guard lock(mutex);
      if (gone) return false;
      if (lines.size() >= capacity || bytes + line.size() > OUTPUT_QUEUE_BYTES) {
        ++gap;
        dropped.fetch_add(1, std::memory_order_relaxed);
        first_drop = uncounted++ == 0;
      } else {
        bytes += line.size();
        lines.push_back({std::move(line), gap, note});
        gap = 0;
      }
    }
    return first_drop;
  }

  // After the listener's batch: a thread that sleeps is woken for its lines.
  void wake() {
    {
      std::lock_guard lock(mutex);
      if (!sleeping) return;
    }
    changed.notify_all();
  }

  // Lingers before sleeping: lines that come meanwhile are picked up by the
  // timeout, so a steady stream never makes the listener pay for a wake-up;
  // only a thread that sleeps is woken. Up to `longest` in all, or until
  // `ready` holds without one. True when it holds.
  template <typename Ready>
  bool wait_for_lines(std::unique_lock<std::mutex>& lock, std::optional<std::chrono::milliseconds> longest,
                      Ready ready) {
    if (changed.wait_for(lock, LISTENER_LINGER, ready)) return true;
    sleeping = true;
    if (longest) {
      changed.wait_for(lock, *longest, ready);
    } else {
      changed.wait(lock, ready);
    }
    sleeping = false;
    return ready();
  }

  // A line from before the log, or of the stop's own: queued whatever the
  // room (each source has its own bound), never noted as dropped.
  void put(const std::string& line, bool note) {
    {
      std::lock_guard lock(mutex);
      if (gone) return;
      lines.push_back({line, gap, note});
      bytes += line.size();
      gap = 0;
    }
    changed.notify_all();
  }

  template <typename Done>
  bool wait_until(double deadline, Done done) {
    std::unique_lock lock(mutex);
    const auto left = std::chrono::duration<double>(std::max(0.0, deadline - system_clock().monotonic()));
    return changed.wait_for(lock, left, done);
  }

  void tell(bool PacedOutput::*stage) {
    {
      std::lock_guard lock(mutex);
      this->*stage = true;
    }
    changed.notify_all();
  }

  bool past_deadline() const { return system_clock().monotonic() >= deadline.load(); }

  // The output has shown how many lines it dropped before a line.
  void counted(std::uint64_t lines_dropped) {
    std::lock_guard lock(mutex);
    uncounted -= std::min(uncounted, lines_dropped);
  }

  // A console's lines never shown nor counted: those it held at the stop
  // and those it dropped since it last showed a count.
  std::uint64_t unshown() {
    std::lock_guard lock(mutex);
    return gone ? 0 : in_hand + lines.size() + uncounted;
  }

  void run_console();
  bool write_console_lines(const std::deque<Entry>& taken);
  void run_file();
  void write_until_drained();
  void write_file_lines(const std::deque<Entry>& taken);
  void write_count(std::uint64_t lines_dropped);
  void look_at();
  void flush_file();
  void finish();
  template <typename Step>
  void step(Step body) {
    busy_since.store(system_clock().monotonic());
    body();
    busy_since.store(NEVER);
  }

  std::unique_ptr<LogOutput> output;
  const bool console;  // else a file
  const size_t capacity;
  const std::shared_ptr<LogQueue> queue;
  // The files beside the log, for the first file to look at.
  std::shared_ptr<FilesBeside> beside;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> lines;
  std::size_t bytes = 0;
  std::uint64_t gap = 0;  // lines dropped since the last one queued
  std::atomic<std::uint64_t> dropped{0};
  // Lines dropped whose count the output has not written yet: it fell
  // behind with the first of them, and caught up when it wrote the last count.
  std::uint64_t uncounted = 0;
  std::uint64_t in_hand = 0;  // lines a console's thread took and has not shown yet
  bool gone = false;          // a console lost for good: nothing more is queued
  bool draining = false;      // the stop: what is queued, then the end
  std::atomic<double> deadline{NEVER};
  // The thread writes nothing more of what was queued: a console's ended, a file's drained.
  bool done = false;
  bool sleeping = false;  // the thread waits for a wake-up, not for its linger's end
  // A file's end, between its thread and the stop.
  bool finishing = false;  // the last notes are queued: them, then the close
  bool let_go = false;     // the stop went on without it: it closes when its device lets it
  bool closed = false;
  // When the step under way (a batch, a flush, a look) began; NEVER while it waits for lines.
  std::atomic<double> busy_since{NEVER};
  // What a file said of itself, once each until it changes.
  bool lost_told = false;
  bool failing_told = false;
};

// A console's thread: lines until the output is lost, or, once the stop
// asks, until its queue is empty or the stop's deadline has passed.
void PacedOutput::run_console() {
  std::unique_lock lock(mutex);
  while (true) {
    wait_for_lines(lock, std::nullopt, [this] { return !lines.empty() || draining; });
    if (lines.empty() || past_deadline()) break;
    std::deque<Entry> taken;
    taken.swap(lines);
    bytes = 0;
    in_hand = taken.size();
    lock.unlock();
    const bool went = write_console_lines(taken);
    lock.lock();
    if (went) {
      gone = true;
      lines.clear();
      bytes = 0;
      break;
    }
  }
  done = true;
  changed.notify_all();
}

// True when the output was lost on the way. A write the stop's deadline
// overtook counts as not shown.
bool PacedOutput::write_console_lines(const std::deque<Entry>& taken) {
  for (const Entry& entry : taken) {
    if (past_deadline()) return false;
    try {
      if (entry.dropped_before > 0) {
        output->write(format_log_line(log_runtime_note(
            fmt::format("Console output dropped {} line(s) while it fell behind; the log file has them",
                        entry.dropped_before))));
        if (!past_deadline()) counted(entry.dropped_before);
      }
      output->write(entry.line);
    } catch (...) {
      // A failing output must not end its thread; it only loses the line.
    }
    if (!output->lost().empty()) {
      queue->post_note(
          log_runtime_note(fmt::format("Console output lost ({}); the log file goes on", output->lost())),
          output.get());
      return true;
    }
    if (!past_deadline()) {
      std::lock_guard lock(mutex);
      --in_hand;
    }
  }
  return false;
}

// A file's thread: what is queued until the stop's drain has emptied it,
// then, once the stop hands them over, the last notes, and the close; a
// file the stop let go closes whenever its device lets it.
void PacedOutput::run_file() {
  write_until_drained();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return finishing || let_go; });
  }
  finish();
}

void PacedOutput::write_until_drained() {
  std::unique_lock lock(mutex);
  while (true) {
    if (lines.empty()) {
      // Nothing left to write: the file is flushed and looks, and at the
      // stop ends with the count of the last lines it had no room for.
      const bool ending = draining;
      const std::uint64_t last_dropped = ending ? std::exchange(gap, 0) : 0;
      lock.unlock();
      step([&] {
        if (last_dropped > 0) write_count(last_dropped);
        flush_file();
        look_at();
        if (beside) beside->look();
      });
      lock.lock();
      if (ending && lines.empty()) break;
      if (!draining) wait_for_lines(lock, IDLE_FLUSH, [this] { return !lines.empty() || draining; });
      continue;
    }
    std::deque<Entry> taken;
    taken.swap(lines);
    bytes = 0;
    lock.unlock();
    step([&] {
      write_file_lines(taken);
      if (beside) beside->look();
    });
    lock.lock();
  }
  done = true;
  changed.notify_all();
}

void PacedOutput::write_file_lines(const std::deque<Entry>& taken) {
  for (const Entry& entry : taken) {
    if (entry.dropped_before > 0) write_count(entry.dropped_before);
    // The runtime's notes are not among what a file that cannot write counts as lost.
    if (entry.note && (!output->lost().empty() || !output->failing().empty())) continue;
    try {
      output->write(entry.line);
    } catch (...) {
      // A failing output must not end its thread; the other outputs go on.
    }
    look_at();
  }
}

void PacedOutput::write_count(std::uint64_t lines_dropped) {
  try {
    output->write(format_log_line(log_runtime_note(fmt::format(
        "Log file output dropped {} line(s) while it fell behind; it writes again", lines_dropped))));
  } catch (...) {
  }
  counted(lines_dropped);
  look_at();
}

// Says once, to the other outputs, why the file took its last line, and
// once when its lines begin to be lost, the latter again after it has
// written again; passes on what it asks the others to say.
void PacedOutput::look_at() {
  for (std::string note = output->take_note(); !note.empty(); note = output->take_note())
    queue->post_note(log_runtime_note(note), output.get());
  if (!lost_told && !output->lost().empty()) {
    lost_told = true;
    queue->post_note(
        log_runtime_note(fmt::format("Log output lost ({}); the other outputs go on", output->lost())),
        output.get());
  }
  const bool failing = !output->failing().empty();
  if (failing && !failing_told) {
    failing_told = true;
    queue->post_note(
        log_runtime_note(fmt::format(
            "Log file output failed ({}); its lines are lost until it can write again", output->failing())),
        output.get());
  }
  if (!failing) failing_told = false;
}

void PacedOutput::finish() {
  std::deque<Entry> last;
  {
    std::lock_guard lock(mutex);
    if (finishing) last.swap(lines);
  }
  step([&] {
    write_file_lines(last);
    flush_file();
    try {
      output->close();
    } catch (...) {
    }
  });
  tell(&PacedOutput::closed);
}

void PacedOutput::flush_file() {
  try {
    output->flush();
  } catch (...) {
    // A failing output must not end its thread.
  }
}

// What the listener uses: the outputs it hands lines to. Its thread owns
// it, so that a listener the stop lets go never reaches into a runtime
// that is gone.
struct LogListener {
  explicit LogListener(std::shared_ptr<LogQueue> shared_queue) : queue(std::move(shared_queue)) {}

  void run() {
    listen();
    {
      std::lock_guard lock(mutex);
      listened = true;
    }
    changed.notify_all();
  }
  bool wait_until_listened(double deadline) {
    std::unique_lock lock(mutex);
    const auto left = std::chrono::duration<double>(std::max(0.0, deadline - system_clock().monotonic()));
    return changed.wait_for(lock, left, [this] { return listened; });
  }
  void listen();
  void hand_batch(size_t first, size_t taken, std::vector<LogNote>& notes);
  void hand(std::string line, const LogOutput* about, bool note);
  void says_it_falls_behind(const PacedOutput& output);

  const std::shared_ptr<LogQueue> queue;
  std::vector<std::shared_ptr<PacedOutput>> outputs;
  const std::shared_ptr<FilesBeside> beside = std::make_shared<FilesBeside>();
  bool looks_beside = false;  // no file looks at them: the listener does
  std::mutex mutex;
  std::condition_variable changed;
  bool listened = false;  // every queued record handed on
};

LoggingRuntime::LoggingRuntime(std::vector<std::unique_ptr<LogOutput>> outputs, size_t queue_capacity)
    : queue_(std::make_shared<LogQueue>(queue_capacity)), listening_(std::make_shared<LogListener>(queue_)) {
  LogListener& listener = *listening_;
  for (auto& output : outputs) {
    listener.outputs.push_back(std::make_shared<PacedOutput>(std::move(output), queue_->ring.size(), queue_));
  }
  const auto first_file = std::find_if(listener.outputs.begin(), listener.outputs.end(),
                                       [](const auto& output) { return !output->console; });
  if (first_file != listener.outputs.end()) {
    (*first_file)->beside = listener.beside;
  } else {
    listener.looks_beside = true;
  }
}

LoggingRuntime::~LoggingRuntime() {
  stop();
}

std::uint64_t LoggingRuntime::dropped_records() const {
  return queue_->dropped.load(std::memory_order_relaxed);
}

size_t LoggingRuntime::queue_capacity() const {
  return queue_->ring.size();
}

std::uint64_t LoggingRuntime::dropped_lines(bool console) const {
  std::uint64_t total = 0;
  for (const auto& output : listening_->outputs) {
    if (output->console == console) total += output->dropped.load(std::memory_order_relaxed);
  }
  return total;
}

std::uint64_t LoggingRuntime::console_dropped_lines() const {
  return dropped_lines(true);
}

std::uint64_t LoggingRuntime::file_dropped_lines() const {
  return dropped_lines(false);
}

void LoggingRuntime::emit(LogRecord&& record) {
  LogQueue& q = *queue_;
  bool wake = false;
  {
    std::lock_guard lock(q.mutex);
    if (q.count + q.in_flight >= q.ring.size() || q.stopped) {
      q.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    q.ring[(q.head + q.count) % q.ring.size()] = std::move(record);
    ++q.count;
    // Only a sleeping listener needs the (costly) wake-up.
    wake = q.listener_waiting;
    q.listener_waiting = false;
  }
  if (wake) q.ready.notify_one();
}

namespace {

// A console without reader answers EPIPE on this thread whatever the process does with the signal.
void block_broken_pipes_here() {
  sigset_t broken_pipe;
  ::sigemptyset(&broken_pipe);
  ::sigaddset(&broken_pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}

}  // namespace

void LoggingRuntime::show_first(const std::vector<std::string>& lines) {
  for (const auto& output : listening_->outputs) {
    if (!output->console) continue;
    for (const std::string& line : lines) output->put(line, false);
  }
}

// The console showed these before the log was set up: the files alone take them.
void LoggingRuntime::write_first(EarlyLogRecords early) {
  std::vector<std::string> lines;
  for (const LogRecord& record : early.records) lines.push_back(format_log_line(record));
  if (early.dropped > 0) {
    lines.push_back(format_log_line(log_runtime_note(
        fmt::format("{} more line(s) written before the log was set up are not in this file (too many)",
                    early.dropped))));
  }
  for (const auto& output : listening_->outputs) {
    if (output->console) continue;
    for (const std::string& line : lines) output->put(line, false);
  }
}

void LoggingRuntime::start() {
  std::lock_guard stop_lock(stop_mutex_);
  if (listener_.joinable()) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return;
  }
  // Each output's thread may be let go at the stop, so it owns what it uses; so does the listener.
  for (const auto& output : listening_->outputs) {
    output_threads_.push_back(
        start_outliving_thread(output->console ? "console output" : "log file output", [output] {
          block_broken_pipes_here();
          if (output->console) {
            output->run_console();
          } else {
            output->run_file();
          }
        }));
  }
  listener_ = start_outliving_thread("log listener", [listener = listening_] {
    block_broken_pipes_here();
    listener->run();
  });
}

// To every output but the one the line is about, the last of them taking
// the line itself; one that begins to drop lines is said to fall behind,
// to the others, once until it catches up.
void LogListener::hand(std::string line, const LogOutput* about, bool note) {
  PacedOutput* last = nullptr;
  for (const auto& output : outputs) {
    if (output->output.get() != about) last = output.get();
  }
  for (const auto& output : outputs) {
    if (output->output.get() == about) continue;
    const bool first_drop =
        output.get() == last ? output->offer(std::move(line), note) : output->offer(std::string(line), note);
    if (first_drop) says_it_falls_behind(*output);
  }
}

void LogListener::says_it_falls_behind(const PacedOutput& output) {
  const std::string_view what =
      output.console
          ? "Console output falls behind; the lines it has no room for are dropped from it, and the log "
            "file keeps them"
          : "Log file output falls behind; the lines it has no room for are dropped from it, and counted in "
            "it once it writes again";
  hand(format_log_line(log_runtime_note(std::string(what))), output.output.get(), true);
}

// The records in order, each note from an output's thread before the
// first record stamped after it.
void LogListener::hand_batch(size_t first, size_t taken, std::vector<LogNote>& notes) {
  const std::vector<LogRecord>& ring = queue->ring;
  std::size_t next_note = 0;
  auto hand_note = [&] {
    const LogNote& note = notes[next_note++];
    hand(format_log_line(note.record), note.about, true);
  };
  for (size_t i = 0; i < taken; ++i) {
    const LogRecord& record = ring[(first + i) % ring.size()];
    while (next_note < notes.size() && notes[next_note].record.created <= record.created) hand_note();
    hand(format_log_line(record), nullptr, false);
  }
  while (next_note < notes.size()) hand_note();
  notes.clear();
  for (const auto& output : outputs) output->wake();
}

void LogListener::listen() {
  LogQueue& q = *queue;
  std::vector<LogNote> notes;
  std::unique_lock lock(q.mutex);
  while (true) {
    if (q.count == 0 && q.notes.empty()) {
      if (q.stopping) break;
      lock.unlock();
      // The program's own lines a full console held for its other stream
      // (the map creator's project lines on standard output) come as it reads.
      flush_console_lines();
      if (looks_beside) beside->look();
      lock.lock();
      auto has_work = [&q] { return q.count > 0 || !q.notes.empty() || q.stopping; };
      // Linger before sleeping: records that arrive meanwhile are picked up
      // by the timeout, so a steady stream never makes the producers pay for
      // a wake-up. Only a listener that sleeps is woken by them.
      if (!q.ready.wait_for(lock, LISTENER_LINGER, has_work)) {
        q.listener_waiting = true;
        q.ready.wait_for(lock, IDLE_FLUSH, has_work);
        q.listener_waiting = false;
      }
      continue;
    }
    // Take everything queued in one go and read it in place: the slots stay
    // reserved until handed on, so the queue never holds more than its
    // capacity, and the producers, not this thread, free the old messages
    // when they reuse the slots (which keeps their allocations cheap).
    const size_t first = q.head;
    const size_t taken = q.count;
    q.head = (q.head + taken) % q.ring.size();
    q.count = 0;
    q.in_flight = taken;
    notes.swap(q.notes);
    lock.unlock();
    hand_batch(first, taken, notes);
    lock.lock();
    q.in_flight = 0;
  }
}

void LoggingRuntime::follow_also(std::shared_ptr<FollowsItsPath> file) {
  listening_->beside->add(std::move(file));
}

// Hands the notes the outputs' threads left to the outputs of one kind,
// each but the one it is about.
void LoggingRuntime::put_notes(const std::vector<LogNote>& notes, bool to_consoles) {
  for (const LogNote& note : notes) {
    const std::string line = format_log_line(note.record);
    for (const auto& output : listening_->outputs) {
      if (output->console == to_consoles && output->output.get() != note.about) output->put(line, true);
    }
  }
}

// Each file writes what was queued until `write_by`; one still held then
// (a device that takes nothing) is said on the consoles and let go, its
// thread with it. True for each output let go.
std::vector<bool> LoggingRuntime::drain_files(double write_by) {
  const std::vector<std::shared_ptr<PacedOutput>>& outputs = listening_->outputs;
  std::vector<bool> held(outputs.size(), false);
  for (const auto& output : outputs) {
    if (output->console) continue;
    output->output->limit_waits(write_by);
    output->tell(&PacedOutput::draining);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    PacedOutput& file = *outputs[i];
    if (file.console) continue;
    if (i >= output_threads_.size()) {
      file.write_until_drained();  // never started: written from this thread
      continue;
    }
    if (file.wait_until(write_by, [&file] { return file.done; })) continue;
    held[i] = true;
    const double held_for = system_clock().monotonic() - std::min(file.busy_since.load(), write_by);
    file.tell(&PacedOutput::let_go);
    output_threads_[i].detach();
    const std::string line = format_log_line(log_runtime_note(fmt::format(
        "Stopping with the log file unwritten: its device has taken nothing for {:.1f} s", held_for)));
    for (const auto& console : outputs) {
      if (console->console) console->put(line, true);
    }
  }
  return held;
}

// Each console shows what it still holds until the common deadline; one
// that cannot is let go, its thread with it.
void LoggingRuntime::drain_consoles() {
  const std::vector<std::shared_ptr<PacedOutput>>& outputs = listening_->outputs;
  const double deadline =
      system_clock().monotonic() + std::chrono::duration<double>(CONSOLE_STOP_DRAIN).count();
  for (const auto& output : outputs) {
    if (!output->console) continue;
    output->deadline.store(deadline);
    output->output->limit_waits(deadline);
    output->tell(&PacedOutput::draining);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    PacedOutput& console = *outputs[i];
    if (!console.console) continue;
    if (i >= output_threads_.size()) {
      console.run_console();  // never started: shown from this thread, within the same bound
      continue;
    }
    // A write the kernel holds (a stopped terminal) may outlast the deadline a little.
    if (console.wait_until(deadline + 0.25, [&console] { return console.done; })) {
      output_threads_[i].join();
    } else {
      output_threads_[i].detach();
    }
  }
}

// Each file not let go ends with the notes left and how many lines each
// console did not show, and closes, given a little past the deadline for
// it, which a device answers too; one held longer is let go.
void LoggingRuntime::finish_files(const std::vector<bool>& held, std::vector<LogNote> notes,
                                  double deadline) {
  const std::vector<std::shared_ptr<PacedOutput>>& outputs = listening_->outputs;
  for (const auto& output : outputs) {
    if (!output->console) continue;
    if (const std::uint64_t unshown = output->unshown(); unshown > 0) {
      notes.push_back(
          {log_runtime_note(fmt::format(
               "Console output did not show the last {} line(s) at the stop; the log file has them",
               unshown)),
           output->output.get()});
    }
  }
  put_notes(notes, false);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    PacedOutput& file = *outputs[i];
    if (file.console || held[i]) continue;
    file.tell(&PacedOutput::finishing);
    if (i >= output_threads_.size()) file.finish();
  }
  const double close_by = std::max(deadline, system_clock().monotonic() + FILE_CLOSE_GRACE_SECONDS);
  for (std::size_t i = 0; i < outputs.size() && i < output_threads_.size(); ++i) {
    PacedOutput& file = *outputs[i];
    if (file.console || held[i]) continue;
    if (file.wait_until(close_by, [&file] { return file.closed; })) {
      output_threads_[i].join();
    } else {
      file.tell(&PacedOutput::let_go);
      output_threads_[i].detach();
    }
  }
}

void LoggingRuntime::stop() {
  stop(system_clock().monotonic() + FILE_WRITE_STOP_SECONDS);
}

void LoggingRuntime::stop(double deadline) {
  std::lock_guard stop_lock(stop_mutex_);
  LogQueue& q = *queue_;
  {
    std::lock_guard lock(q.mutex);
    if (q.closed) return;
  }
  if (log_sink() == this) set_log_sink(nullptr);
  {
    std::lock_guard lock(q.mutex);
    q.stopping = true;
  }
  q.ready.notify_one();
  LogListener& listener = *listening_;
  const double write_by = std::max(deadline, system_clock().monotonic() + FILE_WRITE_FLOOR_SECONDS);
  if (!listener_.joinable()) {
    listener.listen();  // never started: hands on what was queued from this thread
  } else if (listener.wait_until_listened(write_by)) {
    listener_.join();
  } else {
    listener_.detach();  // it waits on no output: never so far
  }
  {
    std::lock_guard lock(q.mutex);
    q.stopped = true;
  }
  const std::vector<bool> held = drain_files(write_by);
  // What the files said while they drained, the consoles show too.
  std::vector<LogNote> notes = q.take_notes();
  put_notes(notes, true);
  drain_consoles();
  {
    std::lock_guard lock(q.mutex);
    q.closed = true;
  }
  for (LogNote& note : q.take_notes()) notes.push_back(std::move(note));
  finish_files(held, std::move(notes), deadline);
  output_threads_.clear();
}

fs::path log_file_path(const ServerConfig& config, const fs::path& log_dir) {
  fs::path file(config.log_file);
  return file.is_absolute() ? file : log_dir / file;
}

std::unique_ptr<LoggingRuntime> configure_logging(const ServerConfig& config, const fs::path& log_dir) {
  if (const std::error_code error = make_folders(log_dir))
    throw std::runtime_error("cannot make the log folder " + log_dir.string() + ": " +
                             folder_failure_text(log_dir, error));
  std::vector<std::unique_ptr<LogOutput>> outputs;
  if (config.log_console) outputs.push_back(std::make_unique<ConsoleLogOutput>(STDERR_FILENO));
  long long max_bytes = std::max<long long>(MIN_LOG_ROTATE_BYTES, config.log_max_bytes);
  int backups = std::max(1, static_cast<int>(config.log_backup_count));
  outputs.push_back(
      std::make_unique<RotatingFileLogOutput>(log_file_path(config, log_dir), max_bytes, backups));
  size_t capacity = std::max<size_t>(
      MIN_LOG_QUEUE_CAPACITY,
      static_cast<size_t>(std::clamp(config.log_queue_capacity, 0, ServerConfig::MAX_QUEUE_ENTRIES)));
  auto runtime = std::make_unique<LoggingRuntime>(std::move(outputs), capacity);
  // The lines a full console held before now come first, at its pace.
  if (config.log_console) runtime->show_first(take_held_console_lines(STDERR_FILENO));
  const LogLevel level = parse_log_level(config.log_level).value_or(LogLevel::info);
  set_log_level(level);
  // Installed first, so that every record is either among those kept
  // before it or queued, and the kept ones lead the file.
  set_log_sink(runtime.get());
  EarlyLogRecords early = take_early_log_records();
  std::erase_if(early.records, [level](const LogRecord& record) { return record.level < level; });
  runtime->write_first(std::move(early));
  runtime->start();
  return runtime;
}

}  // namespace tf
