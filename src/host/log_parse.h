#pragma once

// The server child's output as the host reads it: each line classified by the
// server's log line ("2026-01-02 03:04:05 [INFO] Tumbleforge: message"), given
// a level for filtering, and a few facts about the session learned from it.

#include <array>
#include <string>
#include <string_view>

namespace tf::host {

// Levels in rank order; lines that are no log record are "OUTPUT".
inline constexpr std::array<std::string_view, 5> LEVELS = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

struct LogLine {
  std::string text;     // the whole line as received
  std::string level;    // one of LEVELS, or "OUTPUT"
  std::string logger;   // empty for lines that are no record
  std::string message;  // the part after the logger, or the whole line
  std::string time;     // the timestamp, or empty
};

// One line; `previous_level` is the level of the last line that had one, so
// the lines of a traceback take the level of the record that printed it.
LogLine parse(std::string_view text, std::string_view previous_level = "INFO");

// The rank in LEVELS; any other level ranks as "INFO".
int level_rank(std::string_view level);

// Whether the line is at least `min_level` and holds `search` (full case folding).
bool matches(const LogLine& line, std::string_view min_level = "DEBUG", std::string_view search = "");

// Facts about one server session, learned from its output. Only the server's
// own records count, and only when their message starts with the event's
// text: a chat line or a plain output line that quotes one changes nothing.
class SessionEvents {
 public:
  bool started = false;
  std::string steam_lobby;
  int steam_virtual_port = 0;
  bool port_in_use = false;

  void feed(const LogLine& line);

 private:
  // True from the start-up failure record until the next record: the lines
  // between are that failure's own text.
  bool in_start_failure_ = false;
};

}  // namespace tf::host
