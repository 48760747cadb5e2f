#include "base/client_text.h"

#include <fmt/format.h>

#include "base/pyfmt.h"

namespace tf {
namespace {

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

}  // namespace

std::string_view cut_utf8_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the cut character.
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view cut_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string clipped_marker(std::string_view text, std::size_t limit) {
  const std::size_t kept = cut_utf8_bytes(text, limit).size();
  if (kept == text.size()) return {};
  return fmt::format("[+{} bytes]", text.size() - kept);
}

std::string log_text(std::string_view text) {
  return escape_control(cut_utf8_bytes(text, LOG_TEXT_LIMIT)) + clipped_marker(text);
}

}  // namespace tf
