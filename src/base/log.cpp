#include "base/log.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/abandonment.h"
#include "base/log_console.h"
#include "base/pyfmt.h"

namespace tf {
namespace {

std::atomic<LogSink*> g_sink{nullptr};
// Calls into the installed sink that have not returned yet; set_log_sink
// waits for them, so that a sink it has replaced can be destroyed at once.
std::atomic<int> g_emitting{0};
std::atomic<int> g_level{static_cast<int>(LogLevel::info)};

struct LoggerTable {
  std::mutex mutex;
  std::deque<Logger> loggers;  // deque: references stay valid as it grows
};

// Never destroyed: a thread that outlives the server's stop (a snapshot build
// or a worker that would not end in time) may still log while the process
// exits, through a Logger reference it took long before.
LoggerTable& table() {
  static LoggerTable* const instance = new LoggerTable;
  return *instance;
}

struct EarlyRecords {
  std::mutex mutex;
  EarlyLogRecords kept;
  std::size_t bytes = 0;
};

// Never destroyed, as the loggers.
EarlyRecords& early_records() {
  static EarlyRecords* const instance = new EarlyRecords;
  return *instance;
}

void keep_early(LogRecord&& record) {
  EarlyRecords& early = early_records();
  std::lock_guard lock(early.mutex);
  if (early.kept.records.size() >= EARLY_LOG_RECORDS ||
      early.bytes + record.message.size() > EARLY_LOG_BYTES) {
    ++early.kept.dropped;
    return;
  }
  early.bytes += record.message.size();
  early.kept.records.push_back(std::move(record));
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void emit(const std::string& logger, LogLevel level, std::string message) {
  struct Emitting {
    Emitting() { g_emitting.fetch_add(1); }
    ~Emitting() { g_emitting.fetch_sub(1); }
    Emitting(const Emitting&) = delete;
    Emitting& operator=(const Emitting&) = delete;
  };
  const Emitting emitting;
  if (LogSink* sink = g_sink.load()) {
    sink->emit(LogRecord{wall_seconds(), level, logger, std::move(message)});
    return;
  }
  if (level < LogLevel::warning) return;
  // Never waits on the console: a full one holds the line, or drops it.
  write_console_line(STDERR_FILENO, escape_control(message, LineBreaks::kept));
  // Kept while counted as emitting, so that a sink installed meanwhile finds it kept.
  keep_early(LogRecord{wall_seconds(), level, logger, std::move(message)});
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::critical:
      return "CRITICAL";
  }
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  static constexpr std::array<LogLevel, 5> levels{LogLevel::debug, LogLevel::info, LogLevel::warning,
                                                  LogLevel::error, LogLevel::critical};
  for (LogLevel level : levels) {
    std::string_view wanted = log_level_name(level);
    if (wanted.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      char c = name[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == wanted[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Both sides use sequentially consistent order: either a caller counted
// itself in before the sink was replaced, and this waits for it, or it
// loads the new sink. A sink never blocks, so the wait is short.
void set_log_sink(LogSink* sink) {
  g_sink.store(sink);
  while (g_emitting.load() != 0) std::this_thread::yield();
}

EarlyLogRecords take_early_log_records() {
  EarlyRecords& early = early_records();
  std::lock_guard lock(early.mutex);
  early.bytes = 0;
  return std::exchange(early.kept, {});
}

LogSink* log_sink() {
  return g_sink.load();
}

void set_log_level(LogLevel level) {
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& logger : t.loggers) logger.set_level(level);
}

LogLevel log_level() {
  return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed));
}

void Logger::log(LogLevel level, std::string message) const {
  // A line of a job its owner has given up is dropped (see Abandonment).
  if (Abandonment* job = Abandonment::on_this_thread()) {
    job->unless_abandoned([&] { emit(name_, level, std::move(message)); });
    return;
  }
  emit(name_, level, std::move(message));
}

void log_relayed(std::string logger, LogLevel level, std::string message) {
  if (static_cast<int>(level) < g_level.load(std::memory_order_relaxed)) return;
  if (Abandonment* job = Abandonment::on_this_thread()) {
    job->unless_abandoned([&] { emit(logger, level, std::move(message)); });
    return;
  }
  emit(logger, level, std::move(message));
}

Logger& get_logger(std::string_view name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  for (auto& logger : t.loggers) {
    if (logger.name() == name) return logger;
  }
  Logger& made = t.loggers.emplace_back(std::string(name));
  made.set_level(log_level());
  return made;
}

}  // namespace tf
