/*
 * Turns raw output lines of the server into LogLine values, filters them by level and search text,
 * and gathers session facts from them. parse tries the record format first and treats a line that
 * fails it as plain output. SessionEvents::feed needs the parsed lines in the order they arrived,
 * since a plain line is judged by the record before it. An empty logger marks a plain line, and
 * parse never gives a record an empty one.
 */
#include "host/log_parse.h"

#include <algorithm>
#include <optional>

#include "host/host_text.h"

namespace tf::host {
namespace {

constexpr std::string_view MAIN_LOGGER = "Tumbleforge";
// Operator commands and their replies are echoed here; they quote what the operator typed.
constexpr std::string_view CONSOLE_LOGGER = "Tumbleforge.console";
constexpr std::string_view STARTED_TEXT = "Server started: ";
constexpr std::string_view START_FAILED_TEXT = "Server startup/runtime failed";
constexpr std::string_view RELAY_READY_TEXT = "Steam relay hosting ready: lobby=";
constexpr std::string_view RELAY_STOPPED_TEXT = "Steam relay hosting stopped";
constexpr std::string_view RELAY_RETRY_TEXT = "Retrying Steam hosting";
constexpr std::string_view ENET_HOST_FAILED_TEXT = "ENet could not create its UDP host on port ";

bool log_is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "YYYY-MM-DD HH:MM:SS [LEVEL] logger: message", or nothing.
std::optional<LogLine> parse_record(std::string_view text) {
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !log_is_digit(text[i]) : text[i] != shape[i]) return std::nullopt;
  }
  std::size_t at = shape.size();
  // The length check above keeps at within the text, so substr cannot throw.
  if (text.substr(at, 2) != " [") return std::nullopt;
  at += 2;
  const std::size_t level_begin = at;
  while (at < text.size() && text[at] >= 'A' && text[at] <= 'Z') ++at;
  if (at == level_begin || text.substr(at, 2) != "] ") return std::nullopt;
  const std::string_view level = text.substr(level_begin, at - level_begin);
  at += 2;
  const std::size_t colon = text.find(':', at);
  // The first colon after the level must end a nonempty logger and be followed by a blank. In
  // "2026-01-02 03:04:05 [INFO] Tumbleforge: hi" the logger starts at 27, the colon is at 38 and
  // the message starts at 40.
  if (colon == std::string_view::npos || colon == at || colon + 1 >= text.size() || text[colon + 1] != ' ')
    return std::nullopt;
  LogLine line;
  line.text = std::string(text);
  line.time = std::string(text.substr(0, shape.size()));
  // An upper-case word outside LEVELS, such as NOTICE, is stored as INFO, the rank level_rank
  // gives it too.
  line.level = std::find(LEVELS.begin(), LEVELS.end(), level) != LEVELS.end() ? std::string(level) : "INFO";
  line.logger = std::string(text.substr(at, colon - at));
  line.message = std::string(text.substr(colon + 2));
  return line;
}

bool log_starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "lobby=<id> virtual_port=<digits>" right after the ready text.
bool parse_relay_ready(std::string_view rest, std::string& lobby, int& port) {
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
  if (end == 0) return false;
  constexpr std::string_view port_key = " virtual_port=";
  if (rest.substr(end, port_key.size()) != port_key) return false;
  std::size_t digits = end + port_key.size();
  std::size_t digits_end = digits;
  while (digits_end < rest.size() && log_is_digit(rest[digits_end])) ++digits_end;
  // Nine digits at most fit an int, so stoi cannot overflow; lobby and port are written only once
  // the whole pattern has matched.
  if (digits_end == digits || digits_end - digits > 9) return false;
  lobby = std::string(rest.substr(0, end));
  port = std::stoi(std::string(rest.substr(digits, digits_end - digits)));
  return true;
}

// The operating system's address-in-use texts and the server's own bind failures.
bool mentions_port_in_use(std::string_view message) {
  const std::string folded = lower_text(message);
  if (folded.find("address already in use") != std::string::npos) return true;
  if (folded.find("only one usage of each socket address") != std::string::npos) return true;
  // The server's own sentence for a taken or reserved port.
  if (folded.find("udp port") != std::string::npos && folded.find("is already in use") != std::string::npos)
    return true;
  for (std::size_t at = folded.find("could not "); at != std::string::npos;
       at = folded.find("could not ", at + 1)) {
    // "could not " is 10 characters long. Later occurrences are tried too, because an earlier one
    // may be followed by another verb.
    const std::size_t verb = at + 10;
    if (log_starts_with(std::string_view(folded).substr(verb), "bind") ||
        log_starts_with(std::string_view(folded).substr(verb), "create")) {
      if (folded.find("host", verb) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

LogLine parse(std::string_view text, std::string_view previous_level) {
  if (auto record = parse_record(text)) return std::move(*record);
  LogLine line;
  line.text = std::string(text);
  line.message = line.text;
  const bool continuation =
      log_starts_with(text, "Traceback") || log_starts_with(text, " ") || log_starts_with(text, "\t");
  const bool carries =
      previous_level == "ERROR" || previous_level == "CRITICAL" || previous_level == "WARNING";
  // After an INFO record an indented line is OUTPUT; after an ERROR one it is ERROR.
  line.level = continuation && carries ? std::string(previous_level) : "OUTPUT";
  return line;
}

int level_rank(std::string_view level) {
  const auto it = std::find(LEVELS.begin(), LEVELS.end(), level);
  // OUTPUT is not in LEVELS and ranks 1 like INFO, so a minimum of WARNING hides plain output.
  return it == LEVELS.end() ? 1 : static_cast<int>(it - LEVELS.begin());
}

bool matches(const LogLine& line, std::string_view min_level, std::string_view search) {
  if (level_rank(line.level) < level_rank(min_level)) return false;
  if (search.empty()) return true;
  return fold_case(line.text).find(fold_case(search)) != std::string::npos;
}

// started and port_in_use are set here but never reset, so each session needs a fresh object.
void SessionEvents::feed(const LogLine& line) {
  const bool record = !line.logger.empty();
  if (!record) {
    // Only the text of a start-up failure is read from lines outside records.
    if (in_start_failure_ && mentions_port_in_use(line.text)) port_in_use = true;
    return;
  }
  // Cleared before the checks below, so that a new failure record can set it again.
  in_start_failure_ = false;
  const std::string_view message = line.message;
  if (line.logger == MAIN_LOGGER && log_starts_with(message, STARTED_TEXT)) started = true;
  if (line.logger == CONSOLE_LOGGER) return;
  if (log_starts_with(message, RELAY_READY_TEXT)) {
    // A ready message that does not parse leaves the earlier lobby and port as they were.
    parse_relay_ready(message.substr(RELAY_READY_TEXT.size()), steam_lobby, steam_virtual_port);
  } else if (log_starts_with(message, RELAY_STOPPED_TEXT) || log_starts_with(message, RELAY_RETRY_TEXT)) {
    // Only the lobby is cleared; the port keeps its last value.
    steam_lobby.clear();
  }
  if (line.logger == MAIN_LOGGER && log_starts_with(message, START_FAILED_TEXT)) {
    in_start_failure_ = true;
    if (mentions_port_in_use(message)) port_in_use = true;
  }
  if (log_starts_with(message, ENET_HOST_FAILED_TEXT)) port_in_use = true;
}

}  // namespace tf::host
