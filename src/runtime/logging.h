#pragma once

// The process's logging runtime: every record goes through one bounded queue
// without waiting; one listener thread formats the lines and writes them to
// the console (stderr) and to a rotating log file. A record that finds the
// queue full is dropped and counted. A console that is lost costs its own
// lines only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tf {

struct ServerConfig;

inline constexpr size_t MIN_LOG_QUEUE_CAPACITY = 256;
inline constexpr long long MIN_LOG_ROTATE_BYTES = 1048576;

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message" in local time; the lines of a
// multi-line message follow the first one without the prefix.
std::string format_log_line(const LogRecord& record);

// One destination of formatted lines; used only by the listener thread.
class LogOutput {
 public:
  virtual ~LogOutput() = default;
  // One formatted line, without its line break.
  virtual void write(std::string_view line) = 0;
  virtual void flush() {}
  virtual void close() {}
  // Why the output was given up for good; empty while it takes lines.
  virtual std::string_view lost() const { return {}; }
};

// How long the console may take no line before it is given up.
inline constexpr std::chrono::milliseconds CONSOLE_STALL_LIMIT{10000};

// Writes lines to the console's descriptor (standard error). A console that
// is gone (its pipe has no reader, its terminal hung up) or takes no line for
// the stall limit is given up for good: its lines stop, the log file's go
// on, and neither the listener nor the stop ever waits on it longer. A line
// refused for room on a full disk is dropped alone.
class ConsoleLogOutput final : public LogOutput {
 public:
  explicit ConsoleLogOutput(int fd, std::chrono::milliseconds stall_limit = CONSOLE_STALL_LIMIT)
      : fd_(fd), stall_limit_(stall_limit) {}
  void write(std::string_view line) override;
  std::string_view lost() const override { return lost_; }

 private:
  bool wait_for_room(double deadline) const;

  int fd_;
  std::chrono::milliseconds stall_limit_;
  std::string pending_;
  std::string lost_;
};

// Appends UTF-8 lines to a file and rotates it before a line would make it
// reach max_bytes: file -> file.1 -> ... -> file.<backup_count>, the oldest
// deleted.
class RotatingFileLogOutput final : public LogOutput {
 public:
  // Opens (creating its folder) for appending; throws std::runtime_error.
  RotatingFileLogOutput(std::filesystem::path path, long long max_bytes, int backup_count);
  ~RotatingFileLogOutput() override;
  void write(std::string_view line) override;
  void flush() override;
  void close() override;

  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  long long max_bytes_;
  int backup_count_;
  std::FILE* file_ = nullptr;
  long long size_ = 0;
};

class LoggingRuntime final : public LogSink {
 public:
  LoggingRuntime(std::vector<std::unique_ptr<LogOutput>> outputs, size_t queue_capacity);
  ~LoggingRuntime() override;
  LoggingRuntime(const LoggingRuntime&) = delete;
  LoggingRuntime& operator=(const LoggingRuntime&) = delete;

  // The queue handler: never waits; a record that finds the queue full is dropped and counted.
  void emit(LogRecord&& record) override;

  std::uint64_t dropped_records() const { return dropped_.load(std::memory_order_relaxed); }
  size_t queue_capacity() const { return ring_.size(); }

  void start();
  // Writes every record queued so far, ends the listener, flushes and closes
  // the outputs, and uninstalls this runtime if it is the process's sink.
  // Later calls do nothing.
  void stop();

 private:
  void listen();
  void write_line(const std::string& line);
  void tell_lost(std::size_t output);

  std::vector<std::unique_ptr<LogOutput>> outputs_;
  std::vector<bool> lost_told_;
  std::vector<LogRecord> ring_;
  size_t head_ = 0;       // next record to take
  size_t count_ = 0;      // records waiting
  size_t in_flight_ = 0;  // records taken by the listener and not yet written
  bool listener_waiting_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<std::uint64_t> dropped_{0};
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
