/*
 * Splits, trims, counts, lower-cases and folds UTF-8 text with the character data of utf8proc. The
 * decoding functions turn the text into a list of code points with their byte positions, then walk
 * that list, so results can be cut from the original bytes. split_words, lower_text and fold_case
 * first repair invalid input into a copy of their own, while trim_blanks and the has_ functions
 * read the caller's bytes as they are.
 */
#include "host/host_text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/utf8_check.h"

namespace tf::host {
namespace {

// One decoded character and the bytes it took.
struct HostTextChar {
  char32_t code = 0;
  std::size_t begin = 0;
  std::size_t size = 0;
};

// The characters of valid UTF-8 text.
std::vector<HostTextChar> host_text_chars(std::string_view valid) {
  std::vector<HostTextChar> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  std::size_t at = 0;
  while (at < valid.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(valid.size() - at), &cp);
    if (used <= 0) {  // only for invalid input, which callers repair first
      // One bad byte yields one U+FFFD of size 1, so the loop still advances; it is no white
      // space, so trim_blanks keeps such a byte.
      out.push_back({0xFFFD, at, 1});
      ++at;
      continue;
    }
    out.push_back({static_cast<char32_t>(cp), at, static_cast<std::size_t>(used)});
    at += static_cast<std::size_t>(used);
  }
  return out;
}

// White space as the operator's text is split: the ASCII blanks and line
// breaks, the information separators and every Unicode space or line separator.
bool host_is_space(char32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  // U+0085 is tested above because its category is Cc, not a separator. The first separator beyond
  // ASCII is U+00A0, so lower values need no table lookup.
  if (cp < 0xA0) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

void host_append_char(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::vector<std::string> words;
  std::string current;
  bool in_word = false;
  for (const HostTextChar& c : host_text_chars(valid)) {
    if (host_is_space(c.code)) {
      if (in_word) words.push_back(std::move(current));
      // A moved-from string has no set content, so it is cleared before the next word.
      current.clear();
      in_word = false;
      continue;
    }
    current.append(valid, c.begin, c.size);
    in_word = true;
  }
  if (in_word) words.push_back(std::move(current));
  return words;
}

std::string collapse_blanks(std::string_view text) {
  std::string out;
  for (const std::string& word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// The result points into the caller's bytes and lives no longer than they do.
std::string_view trim_blanks(std::string_view text) {
  const std::vector<HostTextChar> chars = host_text_chars(text);
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && host_is_space(chars[first].code)) ++first;
  while (last > first && host_is_space(chars[last - 1].code)) --last;
  if (first == last) return {};
  const std::size_t begin = chars[first].begin;
  // For a blank, a two-byte letter and a blank, the letter begins at 1 with size 2, so 1 + 2 - 1 =
  // 2 bytes are kept.
  return text.substr(begin, chars[last - 1].begin + chars[last - 1].size - begin);
}

// Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 counts once.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool has_white_space(std::string_view text) {
  for (const HostTextChar& c : host_text_chars(text))
    if (host_is_space(c.code)) return true;
  return false;
}

bool has_control_chars(std::string_view text) {
  for (const HostTextChar& c : host_text_chars(text)) {
    // Tab and line breaks are category Cc as well, so they must be passed over first.
    if (host_is_space(c.code)) continue;
    if (utf8proc_category(static_cast<utf8proc_int32_t>(c.code)) == UTF8PROC_CATEGORY_CC) return true;
  }
  return false;
}

std::string lower_text(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (const HostTextChar& c : host_text_chars(valid))
    host_append_char(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.code))));
  return out;
}

std::string fold_case(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  utf8proc_uint8_t* raw = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                   static_cast<utf8proc_ssize_t>(valid.size()), &raw, UTF8PROC_CASEFOLD);
  // utf8proc_map allocates the result with malloc; owning it before the error check frees it on
  // both returns.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
  // On failure the repaired text comes back unfolded.
  if (n < 0) return valid;
  return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

}  // namespace tf::host
