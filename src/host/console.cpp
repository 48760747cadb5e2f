/*
 * Labels child output, keeps the newest lines in a bounded ring and works out which of them the
 * view shows. classify remembers a level between calls, so lines must reach it in arrival order.
 * The filter acts only on reading, so changing it drops no stored line.
 */
#include "host/console.h"

#include "host/host_text.h"

namespace tf::host {

int console_rank(std::string_view level) {
  if (level == "COMMAND") return level_rank("WARNING");
  if (level == "OUTPUT") return level_rank("INFO");
  return level_rank(level);
}

LogLine ConsoleRing::classify(std::string_view raw) {
  LogLine line = parse(raw, last_level_);
  // Set before the COMMAND relabel, so lines after an echo inherit its parsed level.
  if (line.level != "OUTPUT") last_level_ = line.level;
  if (line.logger == CONSOLE_LOGGER && line.message.starts_with(">")) line.level = "COMMAND";
  return line;
}

ConsoleRing::Change ConsoleRing::add(LogLine line) {
  Change change;
  if (capacity_ == 0) return change;
  if (lines_.size() >= capacity_) {
    // Tested before the pop and against the current filter, so Change matches the view only if the
    // view was rebuilt after the last set_filter.
    change.dropped_shown = visible(lines_.front());
    lines_.pop_front();
  }
  change.shown = visible(line);
  lines_.push_back(std::move(line));
  return change;
}

void ConsoleRing::set_filter(std::string_view level, std::string_view search) {
  level_ = std::string(level);
  search_ = std::string(trim_blanks(search));
}

bool ConsoleRing::visible(const LogLine& line) const {
  if (console_rank(line.level) < level_rank(level_)) return false;
  return search_.empty() || matches(line, "DEBUG", search_);
}

std::vector<std::string> ConsoleRing::shown() const {
  std::vector<std::string> out;
  for (const LogLine& line : lines_)
    if (visible(line)) out.push_back(line.text);
  return out;
}

std::string ConsoleRing::visible_text() const {
  std::string out;
  bool first = true;
  for (const LogLine& line : lines_) {
    if (!visible(line)) continue;
    if (!first) out += '\n';
    out += line.text;
    first = false;
  }
  return out;
}

std::string ConsoleRing::saved_text() const {
  std::string out;
  for (const LogLine& line : lines_) out += line.text + '\n';
  return out;
}

}  // namespace tf::host
