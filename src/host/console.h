#pragma once

// The Console tab's memory: a bounded ring of the child's output and the
// window's own lines, the level and search filter over it, and what the view
// must do when a line arrives. No toolkit here, so the rules are testable.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host/log_parse.h"

namespace tf::host {

inline constexpr std::size_t CONSOLE_MAX_LINES = 6000;
// The server's operator-channel logger; its lines starting ">" echo a command.
inline constexpr std::string_view CONSOLE_LOGGER = "Tumbleforge.console";

class ConsoleRing {
 public:
  // What the view does for one stored line: drop its first line when the
  // line that left the ring was shown, append the new one when it passes.
  struct Change {
    bool dropped_shown = false;
    bool shown = false;
  };

  explicit ConsoleRing(std::size_t capacity = CONSOLE_MAX_LINES) : capacity_(capacity) {}

  // Parses one child line: the level carries over traceback lines, and a
  // command echo of the operator channel is a "COMMAND" line.
  LogLine classify(std::string_view raw);
  Change add(LogLine line);
  void clear() { lines_.clear(); }

  // The filter: the lowest level shown (one of LEVELS) and the search text.
  void set_filter(std::string_view level, std::string_view search);
  const std::string& level() const { return level_; }
  bool visible(const LogLine& line) const;

  const std::deque<LogLine>& lines() const { return lines_; }
  // The shown lines' texts, oldest first.
  std::vector<std::string> shown() const;
  // Shown lines joined by line breaks (what Copy takes).
  std::string visible_text() const;
  // Every stored line, shown or not, each followed by a line break (what Save writes).
  std::string saved_text() const;

 private:
  std::size_t capacity_;
  std::deque<LogLine> lines_;
  std::string last_level_ = "INFO";
  std::string level_ = "INFO";
  std::string search_;
};

// The rank a console line filters by: "COMMAND" as "WARNING", "OUTPUT" as "INFO".
int console_rank(std::string_view level);

}  // namespace tf::host
