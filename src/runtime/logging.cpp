#include "runtime/logging.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <stdexcept>
#include <system_error>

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
// A listener with nothing to write still flushes its outputs this often, so
// that the file's looks at its path keep their pace when nothing is logged.
constexpr std::chrono::milliseconds LISTENER_IDLE_FLUSH{1000};
// The least a stop gives the listener to write what was queued, however
// little of its deadline is left (a healthy file takes far less), and how
// long past the deadline one that wrote every record in time may take for
// the last notes and the close.
constexpr double LISTENER_WRITE_FLOOR_SECONDS = 0.5;
constexpr double LISTENER_CLOSE_GRACE_SECONDS = 1.0;

}  // namespace

// What the producers, the listener and the threads of the outputs paced
// apart share. A paced thread the stop had to let go keeps it alive.
struct LogQueue {
  explicit LogQueue(size_t capacity) : ring(std::max(capacity, size_t{1})) {}

  // A note from a paced thread for the outputs on the listener, written in
  // its time order among the records; after the close it is dropped.
  void post_note(LogRecord note) {
    bool wake = false;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      notes.push_back(std::move(note));
      wake = listener_waiting;
      listener_waiting = false;
    }
    if (wake) ready.notify_one();
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::vector<LogRecord> ring;
  size_t head = 0;       // next record to take
  size_t count = 0;      // records waiting
  size_t in_flight = 0;  // records taken by the listener and not yet written
  std::vector<LogRecord> notes;
  bool listener_waiting = false;
  bool stopping = false;
  bool stopped = false;
  bool closed = false;
  std::atomic<std::uint64_t> dropped{0};
};

// An output with a pace of its own and the bounded queue of lines the
// listener hands it; shared with its thread.
struct PacedOutput {
  struct Entry {
    std::string line;
    std::uint64_t dropped_before = 0;  // lines dropped just before this one
  };

  PacedOutput(std::unique_ptr<LogOutput> out, size_t capacity_lines)
      : output(std::move(out)), capacity(std::max(capacity_lines, size_t{1})) {}

  // The thread's body: lines until the output is lost, or, once the stop
  // asks, until its queue is empty or the stop's deadline has passed.
  void run(LogQueue& queue) {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [this] { return !lines.empty() || draining; });
      if (lines.empty() || past_deadline()) break;
      std::deque<Entry> taken;
      taken.swap(lines);
      bytes = 0;
      in_hand = taken.size();
      lock.unlock();
      const bool went = write_lines(taken, queue);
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

  bool past_deadline() const { return system_clock().monotonic() >= deadline.load(); }

  // A line of the stop's own, from its thread: queued when there is room,
  // never noted as dropped (which is the listener's to say).
  void show(const std::string& line) {
    {
      std::lock_guard lock(mutex);
      if (gone || lines.size() >= capacity || bytes + line.size() > CONSOLE_QUEUE_BYTES) return;
      lines.push_back({line, gap});
      bytes += line.size();
      gap = 0;
    }
    changed.notify_all();
  }

  // True when the output was lost on the way. A write the stop's deadline
  // overtook counts as not shown.
  bool write_lines(const std::deque<Entry>& taken, LogQueue& queue) {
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
        queue.post_note(
            log_runtime_note(fmt::format("Console output lost ({}); the log file goes on", output->lost())));
        return true;
      }
      if (!past_deadline()) {
        std::lock_guard lock(mutex);
        --in_hand;
      }
    }
    return false;
  }

  // The output has shown how many lines it dropped before a line.
  void counted(std::uint64_t lines_dropped) {
    std::lock_guard lock(mutex);
    uncounted -= std::min(uncounted, lines_dropped);
  }

  // Lines the output never showed nor counted: those it held at the stop
  // and those it dropped since it last showed a count.
  std::uint64_t unshown() {
    std::lock_guard lock(mutex);
    return gone ? 0 : in_hand + lines.size() + uncounted;
  }

  std::unique_ptr<LogOutput> output;
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> lines;
  std::size_t bytes = 0;
  std::uint64_t gap = 0;  // lines dropped since the last one queued
  std::atomic<std::uint64_t> dropped{0};
  // Lines dropped whose count the output has not shown yet: it fell behind
  // with the first of them, and caught up when it showed the last count.
  std::uint64_t uncounted = 0;
  std::uint64_t in_hand = 0;  // lines the thread took and has not shown yet
  bool gone = false;          // lost for good: nothing more is queued
  bool draining = false;      // the stop: what is queued, then the end
  std::atomic<double> deadline{std::numeric_limits<double>::infinity()};
  bool done = false;
};

// What the listener uses: the outputs it writes, what it has said of them,
// the files it looks at beside them. Its thread owns it, so that a listener
// the stop lets go never reaches into a runtime that is gone.
struct LogListener {
  explicit LogListener(std::shared_ptr<LogQueue> shared_queue) : queue(std::move(shared_queue)) {}

  void run();
  void listen();
  void write_batch(size_t first, size_t taken, std::vector<LogRecord>& notes);
  void write_line(const std::string& line);
  void write_direct(const std::string& line);
  void write_early();
  void write_note(const std::string& message, const LogOutput* about);
  void write_last_notes();
  void close_outputs();
  void look_at(std::size_t output);
  void look_at_paths();
  void offer(PacedOutput& paced, const std::string& line);
  void busy(bool now) {
    busy_since.store(now ? system_clock().monotonic() : std::numeric_limits<double>::infinity());
  }
  // False when the deadline came first.
  template <typename Done>
  bool wait_until(double deadline, Done done) {
    std::unique_lock lock(mutex);
    const auto left = std::chrono::duration<double>(std::max(0.0, deadline - system_clock().monotonic()));
    return changed.wait_for(lock, left, done);
  }
  void tell(bool LogListener::*stage) {
    {
      std::lock_guard lock(mutex);
      this->*stage = true;
    }
    changed.notify_all();
  }

  const std::shared_ptr<LogQueue> queue;
  std::vector<std::unique_ptr<LogOutput>> direct;
  std::vector<bool> lost_told;
  std::vector<bool> failing_told;
  EarlyLogRecords early;
  std::vector<std::shared_ptr<PacedOutput>> paced;
  // Added to from other threads; a look holds it.
  std::mutex followers_mutex;
  std::vector<std::shared_ptr<FollowsItsPath>> followers;
  // When the step under way (a batch, a flush, a look) began; infinity while it waits for records.
  std::atomic<double> busy_since{std::numeric_limits<double>::infinity()};

  // The end, step by step, between the thread and the stop.
  std::mutex mutex;
  std::condition_variable changed;
  bool listened = false;   // every queued record written
  bool finishing = false;  // the consoles drained: the last notes, then the close
  bool let_go = false;     // the stop went on without it: it closes when it can
  bool closed = false;
};

LoggingRuntime::LoggingRuntime(std::vector<std::unique_ptr<LogOutput>> outputs, size_t queue_capacity)
    : queue_(std::make_shared<LogQueue>(queue_capacity)), listening_(std::make_shared<LogListener>(queue_)) {
  LogListener& listener = *listening_;
  for (auto& output : outputs) {
    if (output->paced_apart()) {
      listener.paced.push_back(std::make_shared<PacedOutput>(std::move(output), queue_->ring.size()));
    } else {
      listener.direct.push_back(std::move(output));
    }
  }
  listener.lost_told.assign(listener.direct.size(), false);
  listener.failing_told.assign(listener.direct.size(), false);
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

std::uint64_t LoggingRuntime::console_dropped_lines() const {
  std::uint64_t total = 0;
  for (const auto& paced : listening_->paced) total += paced->dropped.load(std::memory_order_relaxed);
  return total;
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
  for (const auto& paced : listening_->paced) {
    std::lock_guard lock(paced->mutex);
    for (const std::string& line : lines) {
      paced->lines.push_back({line, 0});
      paced->bytes += line.size();
    }
  }
}

void LoggingRuntime::start() {
  std::lock_guard stop_lock(stop_mutex_);
  if (listener_.joinable()) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return;
  }
  // Each console thread may be let go at the stop, so it owns what it uses; so does the listener.
  for (const auto& paced : listening_->paced) {
    paced_threads_.push_back(start_outliving_thread("console output", [paced, queue = queue_] {
      block_broken_pipes_here();
      paced->run(*queue);
    }));
  }
  listener_ = start_outliving_thread("log listener", [listener = listening_] {
    block_broken_pipes_here();
    listener->run();
  });
}

void LogListener::offer(PacedOutput& paced, const std::string& line) {
  bool first_drop = false;
  {
    std::lock_guard lock(paced.mutex);
    if (paced.gone) return;
    if (paced.lines.size() >= paced.capacity || paced.bytes + line.size() > CONSOLE_QUEUE_BYTES) {
      ++paced.gap;
      paced.dropped.fetch_add(1, std::memory_order_relaxed);
      first_drop = paced.uncounted++ == 0;
    } else {
      paced.lines.push_back({line, paced.gap});
      paced.bytes += line.size();
      paced.gap = 0;
    }
  }
  paced.changed.notify_all();
  if (first_drop) {
    write_note(
        "Console output falls behind; the lines it has no room for are dropped from it, and the log "
        "file keeps them",
        paced.output.get());
  }
}

// A note of the runtime's own to every output but the one it is about.
void LogListener::write_note(const std::string& message, const LogOutput* about) {
  const std::string line = format_log_line(log_runtime_note(message));
  for (std::size_t i = 0; i < direct.size(); ++i) {
    if (direct[i].get() == about || !direct[i]->lost().empty() || !direct[i]->failing().empty()) continue;
    try {
      direct[i]->write(line);
    } catch (...) {
    }
  }
  for (const auto& output : paced) {
    if (output->output.get() != about) offer(*output, line);
  }
}

// Says once why an output took its last line, and once when its lines
// begin to be lost; the latter again after it has written again. Passes on
// what an output asks the others to say.
void LogListener::look_at(std::size_t output) {
  LogOutput& out = *direct[output];
  for (std::string note = out.take_note(); !note.empty(); note = out.take_note()) write_note(note, &out);
  if (!lost_told[output] && !out.lost().empty()) {
    lost_told[output] = true;
    write_note(fmt::format("Log output lost ({}); the other outputs go on", out.lost()), &out);
  }
  const bool failing = !out.failing().empty();
  if (failing && !failing_told[output]) {
    failing_told[output] = true;
    write_note(fmt::format("Log file output failed ({}); its lines are lost until it can write again",
                           out.failing()),
               &out);
  }
  if (!failing) failing_told[output] = false;
}

void LogListener::write_direct(const std::string& line) {
  for (std::size_t i = 0; i < direct.size(); ++i) {
    try {
      direct[i]->write(line);
    } catch (...) {
      // A failing output must not end the listener; the other outputs go on.
    }
    look_at(i);
  }
}

void LogListener::write_line(const std::string& line) {
  write_direct(line);
  for (const auto& output : paced) offer(*output, line);
}

void LoggingRuntime::write_first(EarlyLogRecords early) {
  listening_->early = std::move(early);
}

// The console showed these before the log was set up: the file alone takes them.
void LogListener::write_early() {
  for (const LogRecord& record : early.records) write_direct(format_log_line(record));
  if (early.dropped > 0) {
    write_direct(format_log_line(log_runtime_note(
        fmt::format("{} more line(s) written before the log was set up are not in this file (too many)",
                    early.dropped))));
  }
  early = {};
}

// The records in order, each note from a paced thread before the first
// record stamped after it.
void LogListener::write_batch(size_t first, size_t taken, std::vector<LogRecord>& notes) {
  const std::vector<LogRecord>& ring = queue->ring;
  std::size_t next_note = 0;
  for (size_t i = 0; i < taken; ++i) {
    const LogRecord& record = ring[(first + i) % ring.size()];
    for (; next_note < notes.size() && notes[next_note].created <= record.created; ++next_note)
      write_line(format_log_line(notes[next_note]));
    write_line(format_log_line(record));
  }
  for (; next_note < notes.size(); ++next_note) write_line(format_log_line(notes[next_note]));
  notes.clear();
}

// The thread's body: the records until the stop, then the last notes once
// the stop hands them over, and the close; a listener the stop let go
// closes its outputs whenever it gets there.
void LogListener::run() {
  listen();
  tell(&LogListener::listened);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return finishing || let_go; });
    if (finishing) {
      lock.unlock();
      write_last_notes();
    }
  }
  close_outputs();
  tell(&LogListener::closed);
}

void LogListener::listen() {
  busy(true);
  write_early();
  LogQueue& q = *queue;
  std::vector<LogRecord> notes;
  std::unique_lock lock(q.mutex);
  while (true) {
    if (q.count == 0 && q.notes.empty()) {
      if (q.stopping) break;
      lock.unlock();
      busy(true);
      for (std::size_t i = 0; i < direct.size(); ++i) {
        direct[i]->flush();
        look_at(i);
      }
      look_at_paths();
      // The program's own lines a full console held for its other stream
      // (the map creator's project lines on standard output) come as it reads.
      flush_console_lines();
      busy(false);
      lock.lock();
      auto has_work = [&q] { return q.count > 0 || !q.notes.empty() || q.stopping; };
      // Linger before sleeping: records that arrive meanwhile are picked up
      // by the timeout, so a steady stream never makes the producers pay for
      // a wake-up. Only a listener that sleeps is woken by them.
      if (!q.ready.wait_for(lock, LISTENER_LINGER, has_work)) {
        q.listener_waiting = true;
        q.ready.wait_for(lock, LISTENER_IDLE_FLUSH, has_work);
        q.listener_waiting = false;
      }
      continue;
    }
    // Take everything queued in one go and read it in place: the slots stay
    // reserved until written, so the queue never holds more than its
    // capacity, and the producers, not this thread, free the old messages
    // when they reuse the slots (which keeps their allocations cheap).
    const size_t first = q.head;
    const size_t taken = q.count;
    q.head = (q.head + taken) % q.ring.size();
    q.count = 0;
    q.in_flight = taken;
    notes.swap(q.notes);
    lock.unlock();
    busy(true);
    write_batch(first, taken, notes);
    look_at_paths();
    lock.lock();
    q.in_flight = 0;
  }
}

void LoggingRuntime::follow_also(std::shared_ptr<FollowsItsPath> file) {
  std::lock_guard lock(listening_->followers_mutex);
  listening_->followers.push_back(std::move(file));
}

// Each keeps its own pace: most calls only read its clock.
void LogListener::look_at_paths() {
  std::lock_guard lock(followers_mutex);
  for (const auto& file : followers) {
    try {
      file->look_at_path();
    } catch (...) {
      // A file that cannot follow its path must not end the listener.
    }
  }
}

// What the consoles noted while they drained ends the file, and how many
// lines each did not show.
void LogListener::write_last_notes() {
  busy(true);
  std::vector<LogRecord> notes;
  {
    std::lock_guard lock(queue->mutex);
    notes.swap(queue->notes);
  }
  for (const LogRecord& note : notes) write_line(format_log_line(note));
  for (const auto& output : paced) {
    if (const std::uint64_t unshown = output->unshown(); unshown > 0) {
      write_note(
          fmt::format("Console output did not show the last {} line(s) at the stop; the log file has them",
                      unshown),
          output->output.get());
    }
  }
}

void LogListener::close_outputs() {
  busy(true);
  for (auto& output : direct) {
    output->flush();
    output->close();
  }
  busy(false);
}

// Each paced output shows what it still holds until the common deadline;
// one that cannot is let go, its thread with it.
void LoggingRuntime::drain_paced_outputs() {
  const std::vector<std::shared_ptr<PacedOutput>>& paced_outputs = listening_->paced;
  const double deadline =
      system_clock().monotonic() + std::chrono::duration<double>(CONSOLE_STOP_DRAIN).count();
  for (const auto& paced : paced_outputs) {
    {
      std::lock_guard lock(paced->mutex);
      paced->draining = true;
      paced->deadline.store(deadline);
    }
    paced->output->limit_waits(deadline);
    paced->changed.notify_all();
  }
  for (std::size_t i = 0; i < paced_outputs.size(); ++i) {
    PacedOutput& paced = *paced_outputs[i];
    if (i >= paced_threads_.size()) {
      paced.run(*queue_);  // never started: shown from this thread, within the same bound
      continue;
    }
    // A write the kernel holds (a stopped terminal) may outlast the deadline a little.
    const double left = deadline - system_clock().monotonic() + 0.25;
    std::unique_lock lock(paced.mutex);
    const bool ended = paced.changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, left)),
                                              [&paced] { return paced.done; });
    lock.unlock();
    if (ended) {
      paced_threads_[i].join();
    } else {
      paced_threads_[i].detach();
    }
  }
  paced_threads_.clear();
}

// The stop goes on without a listener still held: the consoles are told
// (they still drain), and the listener closes its outputs whenever its
// device lets it.
void LoggingRuntime::let_the_listener_go(double held_for) {
  listening_->tell(&LogListener::let_go);
  const std::string line = format_log_line(log_runtime_note(fmt::format(
      "Stopping with the log file unwritten: its device has taken nothing for {:.1f} s", held_for)));
  for (const auto& paced : listening_->paced) paced->show(line);
  listener_.detach();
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
  const bool threaded = listener_.joinable();
  if (!threaded) listener.listen();  // never started: write what was queued on this thread
  const double write_by = std::max(deadline, system_clock().monotonic() + LISTENER_WRITE_FLOOR_SECONDS);
  const bool held = threaded && !listener.wait_until(write_by, [&listener] { return listener.listened; });
  {
    std::lock_guard lock(q.mutex);
    q.stopped = true;
  }
  if (held) let_the_listener_go(system_clock().monotonic() - std::min(listener.busy_since.load(), write_by));
  drain_paced_outputs();
  {
    std::lock_guard lock(q.mutex);
    q.closed = true;
  }
  if (held) return;
  if (!threaded) {
    listener.write_last_notes();
    listener.close_outputs();
    return;
  }
  listener.tell(&LogListener::finishing);
  // A listener that wrote everything in time is given a little past the
  // deadline for the last notes and the close, which a device answers too.
  const double close_by = std::max(deadline, system_clock().monotonic() + LISTENER_CLOSE_GRACE_SECONDS);
  if (listener.wait_until(close_by, [&listener] { return listener.closed; })) {
    listener_.join();
  } else {
    listening_->tell(&LogListener::let_go);
    listener_.detach();
  }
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
