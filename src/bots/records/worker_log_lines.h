#pragma once

// The bot worker's log records as it writes them to the server: one line
// each on its standard error, "[LEVEL] logger: message", the message's line
// breaks and backslashes escaped, so that a record never spans lines and a
// line that is no record (what the C library printed) stands apart.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tf::bots {

// The longest record line a worker writes; a longer message is cut.
inline constexpr std::size_t WORKER_LOG_LINE_LIMIT = 16 * 1024;

struct WorkerLogLine {
  LogLevel level = LogLevel::info;
  std::string logger;
  std::string message;
};

// The record as one line, with its line break.
std::string encode_worker_log_line(const LogRecord& record);

// A line without its break; nothing for one that is no record.
std::optional<WorkerLogLine> decode_worker_log_line(std::string_view line);

}  // namespace tf::bots
