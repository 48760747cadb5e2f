#pragma once

// The logging facade every layer writes through. It never formats on behalf
// of a sink and never blocks: records are handed to the installed sink (the
// queued runtime in core once logging is configured). Before a sink is
// installed, WARNING and above go to stderr as the bare message, without
// waiting on it (see log_console.h), and are kept for the log that is set
// up next, so that its file has them too.

#include <fmt/core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf {

enum class LogLevel : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view log_level_name(LogLevel level);
// Case-insensitive level name; unknown names give nullopt.
std::optional<LogLevel> parse_log_level(std::string_view name);

struct LogRecord {
  double created = 0.0;  // seconds since the epoch (wall clock)
  LogLevel level = LogLevel::info;
  std::string logger;
  std::string message;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called on the logging thread; must not block.
  virtual void emit(LogRecord&& record) = 0;
};

// What is kept of the records written while no sink is installed: at most
// this many, of at most this many bytes of messages; the rest are counted.
inline constexpr std::size_t EARLY_LOG_RECORDS = 1024;
inline constexpr std::size_t EARLY_LOG_BYTES = 1u << 20;

struct EarlyLogRecords {
  std::vector<LogRecord> records;  // in the order they were written
  std::uint64_t dropped = 0;
};

// Takes away the records kept since the last call (or the start). A record
// written before a sink was installed is kept by the time set_log_sink returns.
EarlyLogRecords take_early_log_records();

// Returns once no call is left inside the sink it replaced, which may then be destroyed;
// nullptr goes back to the start-up behaviour (bare WARNING+ lines on stderr).
void set_log_sink(LogSink* sink);
LogSink* log_sink();

// The root threshold: records below it are discarded before formatting.
void set_log_level(LogLevel level);
LogLevel log_level();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
  }
  void log(LogLevel level, std::string message) const;
  // Per-logger threshold; set_log_level() resets every logger to the root level.
  void set_level(LogLevel level) { threshold_.store(static_cast<int>(level), std::memory_order_relaxed); }

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... args) const {
    write(LogLevel::debug, f, std::forward<A>(args)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... args) const {
    write(LogLevel::info, f, std::forward<A>(args)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... args) const {
    write(LogLevel::warning, f, std::forward<A>(args)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... args) const {
    write(LogLevel::error, f, std::forward<A>(args)...);
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... args) const {
    write(LogLevel::critical, f, std::forward<A>(args)...);
  }

 private:
  template <class... A>
  void write(LogLevel level, fmt::format_string<A...> f, A&&... args) const {
    if (enabled_for(level)) log(level, fmt::format(f, std::forward<A>(args)...));
  }

  std::string name_;
  std::atomic<int> threshold_{static_cast<int>(LogLevel::info)};
};

// One logger per name, never destroyed; the reference stays valid until the process ends.
Logger& get_logger(std::string_view name);

// A record under a name that has no Logger of its own, such as another
// process's line relayed into this log; the root level applies.
void log_relayed(std::string logger, LogLevel level, std::string message);

}  // namespace tf
