#pragma once

// The process's logging runtime: every record goes through one bounded queue
// without waiting; one listener thread formats the lines and hands them to
// each output, the rotating log file and the console (stderr), each of
// which writes them at its own pace on a thread of its own, from a bounded
// queue of its own. A record that finds the queue full is dropped and
// counted; so is a line an output has no room for. An output that falls
// behind or is lost costs its own lines only: a console that takes nothing
// never holds the file, and a file whose device takes nothing (a frozen
// network mount) never holds the console; the stop waits for such a file a
// bounded time and then lets it go.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "runtime/followed_path.h"
#include "runtime/log_line.h"
#include "runtime/log_output.h"

namespace tf {

struct ServerConfig;

inline constexpr size_t MIN_LOG_QUEUE_CAPACITY = 256;
inline constexpr long long MIN_LOG_ROTATE_BYTES = 1048576;

// How long the stop lets a console that fell behind write what it has yet
// to show before the process ends without it.
inline constexpr std::chrono::milliseconds CONSOLE_STOP_DRAIN{2000};
// The most bytes of lines an output's queue holds, whatever their count.
inline constexpr std::size_t OUTPUT_QUEUE_BYTES = 8u << 20;

struct LogQueue;
struct LogNote;
struct PacedOutput;
struct LogListener;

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
  // Lines the consoles (the outputs paced apart) dropped for want of room.
  std::uint64_t console_dropped_lines() const;
  // Lines the files (every other output) dropped for want of room.
  std::uint64_t file_dropped_lines() const;

  // Lines each console shows before any record's: what the console could
  // not take yet before the log was set up. Before start().
  void show_first(const std::vector<std::string>& lines);

  // Records the files write before any queued one, with a note of how many
  // more were dropped: what was logged before the log was set up, which the
  // console has shown already. Before start().
  void write_first(EarlyLogRecords early);

  // A file held open beside the log (the crash-dump log) that the log
  // file's thread has look at its path as the log file does, from now
  // until the stop.
  void follow_also(std::shared_ptr<FollowsItsPath> file);

  // Starts the listener and a thread per output; throws std::system_error
  // naming the thread that could not start.
  void start();
  // Hands on every record queued so far, ends the listener, and uninstalls
  // this runtime if it is the process's sink. Each file then gets until
  // `deadline` (the system clock's monotonic seconds; half a second when
  // less is left) to write what was queued: one held longer (a device that
  // takes nothing) is let go, said on the console. Each console then gets
  // up to CONSOLE_STOP_DRAIN to show what it still holds, and each file
  // not let go ends with the notes left, flushed and closed, until the
  // deadline or a second, or is let go too: the stop ends without what
  // was let go. Later calls do nothing.
  void stop(double deadline);
  // With FILE_WRITE_STOP_SECONDS from now, the other files' bound.
  void stop();

 private:
  std::uint64_t dropped_lines(bool console) const;
  void put_notes(const std::vector<LogNote>& notes, bool to_consoles);
  std::vector<bool> drain_files(double write_by);
  void drain_consoles();
  void finish_files(const std::vector<bool>& held, std::vector<LogNote> notes, double deadline);

  std::shared_ptr<LogQueue> queue_;
  // Everything the listener uses: it owns it, and may outlive the stop.
  std::shared_ptr<LogListener> listening_;
  // By output, as far as they started.
  std::vector<std::thread> output_threads_;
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
