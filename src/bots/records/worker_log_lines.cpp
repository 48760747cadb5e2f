/*
 * Turns log records into single text lines and back. The encoder escapes the message while copying
 * it and cuts what exceeds the limit; the decoder takes a line without its break, checks level and
 * logger strictly, then undoes the escapes. Both depend on the same "] " and ": " separators.
 */
#include "bots/records/worker_log_lines.h"

#include "base/client_text.h"

namespace tf::bots {
namespace {

constexpr std::size_t WORKER_LOGGER_LIMIT = 128;

}  // namespace

std::string encode_worker_log_line(const LogRecord& record) {
  std::string line;
  line.reserve(record.logger.size() + record.message.size() + 16);
  line.append("[").append(log_level_name(record.level)).append("] ").append(record.logger).append(": ");
  for (const char c : record.message) {
    // Two bytes are kept back, so the line stays below the limit even with its break. An escape
    // added at the last place can run one byte over, which the cut below removes.
    if (line.size() >= WORKER_LOG_LINE_LIMIT - 2) break;
    if (c == '\\') {
      line.append("\\\\");
    } else if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.push_back(c);
    }
  }
  // A cut never splits a character or an escape.
  if (line.size() >= WORKER_LOG_LINE_LIMIT - 2) {
    line.resize(cut_utf8_bytes(line, WORKER_LOG_LINE_LIMIT - 2).size());
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\') ++slashes;
    // Whole escaped backslashes come in pairs, so an odd run at the end holds half an escape:
    // three become two.
    if (slashes % 2 == 1) line.pop_back();
  }
  line.push_back('\n');
  return line;
}

std::optional<WorkerLogLine> decode_worker_log_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  const std::optional<LogLevel> level = parse_log_level(line.substr(1, close - 1));
  // The name must match exactly, so another spelling the parser might accept is no record.
  if (!level || line.substr(1, close - 1) != log_level_name(*level)) return std::nullopt;
  const std::size_t logger_at = close + 2;
  const std::size_t colon = line.find(": ", logger_at);
  if (colon == std::string_view::npos || colon == logger_at || colon - logger_at > WORKER_LOGGER_LIMIT)
    return std::nullopt;
  WorkerLogLine out;
  out.level = *level;
  out.logger = std::string(line.substr(logger_at, colon - logger_at));
  if (out.logger.find_first_of(" []") != std::string::npos) return std::nullopt;
  const std::string_view escaped = line.substr(colon + 2);
  out.message.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    // A backslash that ends the line has nothing to escape and is kept.
    if (c != '\\' || i + 1 == escaped.size()) {
      out.message.push_back(c);
      continue;
    }
    const char next = escaped[++i];
    out.message.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
  }
  return out;
}

}  // namespace tf::bots
