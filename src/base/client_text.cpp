/*
 * Cuts, counts and decodes UTF-8 text that may be malformed, and renders it for log lines. The log
 * functions cut the raw bytes first and escape afterwards, so the limit and the marker count input
 * bytes, not the longer escaped form. Counting and prefixing by characters both step through
 * next_code_point, so they agree on invalid input.
 */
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
  // For the three bytes of "aé" and a limit of 2, byte 2 is a continuation byte, so the end moves
  // back to 1 and only "a" is kept.
  std::size_t end = limit;
  // Step back over continuation bytes to the lead byte of the cut character.
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view cut_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Testing before counting puts the cut at the next lead byte, which keeps all bytes of the
    // last wanted character.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) next_code_point(text, at);
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) next_code_point(text, at);
  return std::string(text.substr(0, at));
}

std::string clipped_marker(std::string_view text, std::size_t limit) {
  const std::size_t kept = cut_utf8_bytes(text, limit).size();
  if (kept == text.size()) return {};
  return fmt::format("[+{} bytes]", text.size() - kept);
}

std::string log_text(std::string_view text) {
  return log_text_of_prefix(text, text.size());
}

std::string log_text_of_prefix(std::string_view prefix, std::size_t whole_size) {
  const std::string_view kept = cut_utf8_bytes(prefix, LOG_TEXT_LIMIT);
  std::string out = escape_control(kept);
  // A prefix of 65 ASCII bytes from a text of 1000 keeps 64 and reports [+936 bytes].
  if (kept.size() < whole_size) out += fmt::format("[+{} bytes]", whole_size - kept.size());
  return out;
}

std::string log_repr(std::string_view text, EscapeAlso also) {
  return py_repr(cut_utf8_bytes(text, LOG_TEXT_LIMIT), also) + clipped_marker(text);
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++at;
    return 0xFFFD;
  }
  // This must come before the continuation bytes are read, as indexing a string_view is unchecked.
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the following bytes are read again: E2 41 gives U+FFFD,
      // then A.
      ++at;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return value;
}

}  // namespace tf
