#pragma once

// The process's logging runtime: every record goes through one bounded queue
// without waiting; one listener thread formats the lines and writes them to
// a rotating log file, and hands them to the console (stderr), which writes
// them at its own pace on a thread of its own. A record that finds the
// queue full is dropped and counted; so is a line the console has no room
// for. A console that falls behind or is lost costs its own lines only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace tf {

struct ServerConfig;

inline constexpr size_t MIN_LOG_QUEUE_CAPACITY = 256;
inline constexpr long long MIN_LOG_ROTATE_BYTES = 1048576;

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message" in local time; the lines of a
// multi-line message follow the first one without the prefix.
std::string format_log_line(const LogRecord& record);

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
  // A note for the other outputs, taken once: what they should say of this
  // one (its file cannot be made again at its path). Empty when none.
  virtual std::string take_note() { return {}; }
};

// How long the stop lets a console that fell behind write what it has yet
// to show before the process ends without it.
inline constexpr std::chrono::milliseconds CONSOLE_STOP_DRAIN{2000};
// The most bytes of lines a console's queue holds, whatever their count.
inline constexpr std::size_t CONSOLE_QUEUE_BYTES = 8u << 20;

// Writes lines to the console's descriptor (standard error), on a thread of
// its own. A console that takes nothing (a reader that paused, a terminal
// stopped with Ctrl-S) is waited for however long: its queue drops what
// finds no room meanwhile. Only a console that is gone (its pipe has no
// reader, its terminal hung up) is given up for good: its lines stop, the
// log file's go on. A line refused for room on a full disk is dropped alone.
class ConsoleLogOutput final : public LogOutput {
 public:
  explicit ConsoleLogOutput(int fd);
  ~ConsoleLogOutput() override;
  ConsoleLogOutput(const ConsoleLogOutput&) = delete;
  ConsoleLogOutput& operator=(const ConsoleLogOutput&) = delete;
  void write(std::string_view line) override;
  std::string_view lost() const override { return lost_; }
  bool paced_apart() const override { return true; }
  void limit_waits(double deadline) override { hard_deadline_.store(deadline); }

 private:
  bool wait_for_room(int out) const;

  int fd_;
  // A non-blocking description of its own of the same pipe or terminal, so
  // that no write waits in the kernel past the bounds when another process
  // sharing the console (a fleet's instance) took the room first; -1 when
  // there is none, and the console's own descriptor is written. Opened
  // where the output is made: a thread the stop lets go never looks at a
  // descriptor its owner may close.
  int own_fd_ = -1;
  std::atomic<double> hard_deadline_{std::numeric_limits<double>::infinity()};
  std::string pending_;
  std::string lost_;
};

// Appends UTF-8 lines to a file and rotates it before a line would make it
// reach max_bytes: file -> file.1 -> ... -> file.<backup_count>, the oldest
// deleted. Lines are written in blocks; a block the file refuses (a full
// disk) loses its lines, counted, and so does every line until a flush can
// write again, which first writes how many were lost. The size that decides
// the rotation counts only what was written. A file removed or moved from
// its path (its folder removed, an operator's own rotation) is followed:
// about once a second, and before a rotation and at the close, the path is
// looked at, and a new file opened there says first why it is new.
class RotatingFileLogOutput final : public LogOutput {
 public:
  // Opens (creating its folder) for appending; throws std::runtime_error.
  // `clock` paces the looks at the path.
  RotatingFileLogOutput(std::filesystem::path path, long long max_bytes, int backup_count,
                        const Clock& clock = system_clock());
  ~RotatingFileLogOutput() override;
  void write(std::string_view line) override;
  void flush() override;
  void close() override;
  std::string_view failing() const override { return failure_; }
  std::string take_note() override { return std::exchange(note_, {}); }

  const std::filesystem::path& path() const { return path_; }

 private:
  bool open();
  bool names_open_file() const;
  void follow_path(bool now);
  bool time_to_look();
  void rotate();
  bool write_buffer();
  bool write_whole_lines(std::string_view bytes, std::size_t& written);
  void fail(int error, std::uint64_t lines);
  bool write_again();

  std::filesystem::path path_;
  long long max_bytes_;
  int backup_count_;
  const Clock& clock_;
  int fd_ = -1;
  long long size_ = 0;  // bytes in the file, as far as this output wrote them
  std::string buffer_;
  std::string failure_;
  std::uint64_t lost_lines_ = 0;
  // The file ends inside a line a failed write could not take back.
  bool torn_ = false;
  bool closed_ = false;
  double next_look_ = 0.0;  // on the clock's monotonic seconds
  // The path names another file, or none, and a new one could not be made
  // there: said once until one can.
  bool astray_told_ = false;
  std::string note_;
};

struct LogQueue;
struct PacedOutput;

class LoggingRuntime final : public LogSink {
 public:
  LoggingRuntime(std::vector<std::unique_ptr<LogOutput>> outputs, size_t queue_capacity);
  ~LoggingRuntime() override;
  LoggingRuntime(const LoggingRuntime&) = delete;
  LoggingRuntime& operator=(const LoggingRuntime&) = delete;

  // The queue handler: never waits; a record that finds the queue full is dropped and counted.
  void emit(LogRecord&& record) override;

  std::uint64_t dropped_records() const;
  size_t queue_capacity() const;
  // Lines an output paced apart (the console) dropped for want of room.
  std::uint64_t console_dropped_lines() const;

  // Lines each output paced apart shows before any record's: what the
  // console could not take yet before the log was set up. Before start().
  void show_first(const std::vector<std::string>& lines);

  // Records the outputs not paced apart (the file) write before any queued
  // one, with a note of how many more were dropped: what was logged before
  // the log was set up, which the console has shown already. Before start().
  void write_first(EarlyLogRecords early);

  // Starts the listener and a thread per output paced apart; throws
  // std::system_error naming the thread that could not start.
  void start();
  // Writes every record queued so far, ends the listener, gives each output
  // paced apart up to CONSOLE_STOP_DRAIN to show what it still holds,
  // flushes and closes the outputs, and uninstalls this runtime if it is
  // the process's sink. Later calls do nothing.
  void stop();

 private:
  void listen();
  void write_batch(size_t first, size_t taken, std::vector<LogRecord>& notes);
  void write_line(const std::string& line);
  void write_direct(const std::string& line);
  void write_early();
  void write_note(const std::string& message, const LogOutput* about);
  void look_at(std::size_t output);
  void offer(PacedOutput& paced, const std::string& line);
  void drain_paced_outputs();

  std::shared_ptr<LogQueue> queue_;
  // Written on the listener thread.
  std::vector<std::unique_ptr<LogOutput>> direct_;
  std::vector<bool> lost_told_;
  std::vector<bool> failing_told_;
  EarlyLogRecords early_;
  std::vector<std::shared_ptr<PacedOutput>> paced_;
  std::vector<std::thread> paced_threads_;
  std::thread listener_;
  std::mutex stop_mutex_;
};

// Creates the log folder, builds the sinks from the [logging] settings, sets
// the root level, installs the runtime as the process's only sink and starts
// its listener. A relative log_file is taken below log_dir.
std::unique_ptr<LoggingRuntime> configure_logging(const ServerConfig& config,
                                                  const std::filesystem::path& log_dir);

// The log file that configure_logging writes for this configuration.
std::filesystem::path log_file_path(const ServerConfig& config, const std::filesystem::path& log_dir);

}  // namespace tf
