#pragma once

// The shape of a log line, shared by the logging runtime and its outputs.

#include <string>

#include "base/log.h"

namespace tf {

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message" in local time; the lines of a
// multi-line message follow the first one without the prefix.
std::string format_log_line(const LogRecord& record);

// A warning of the log's own, stamped now: what the runtime or an output
// says of the log itself.
LogRecord log_runtime_note(std::string message);

}  // namespace tf
