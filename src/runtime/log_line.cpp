#include "runtime/log_line.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/pyfmt.h"

namespace tf {

std::string format_log_line(const LogRecord& record) {
  // Records come in bursts within one second; the local-time conversion is
  // the costly part, so each thread keeps its last one.
  thread_local std::time_t cached_second = -1;
  thread_local char stamp[32] = "0000-00-00 00:00:00";
  std::time_t seconds = static_cast<std::time_t>(std::floor(record.created));
  if (seconds != cached_second) {
    std::tm parts{};
    if (localtime_r(&seconds, &parts) != nullptr)
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
    cached_second = seconds;
  }
  std::string line;
  std::string_view level = log_level_name(record.level);
  line.reserve(std::strlen(stamp) + level.size() + record.logger.size() + record.message.size() + 8);
  line.append(stamp).append(" [").append(level).append("] ");
  // Whatever a message quotes, it never steers the terminal or breaks the
  // line format: the one quoting applies to what no caller quoted too.
  append_escaped_control(line, record.logger);
  line.append(": ");
  append_escaped_control(line, record.message, LineBreaks::kept);
  return line;
}

LogRecord log_runtime_note(std::string message) {
  LogRecord record;
  record.created = system_clock().wall();
  record.level = LogLevel::warning;
  record.logger = "Tumbleforge";
  record.message = std::move(message);
  return record;
}

}  // namespace tf
