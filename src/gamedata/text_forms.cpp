/*
 * Trims, changes case and parses numbers for text values. Both parsers share one template that
 * accepts a value just when the entire text was consumed, so "12x" and " 12" give nullopt. strip
 * returns a view into its argument, which must outlive the result.
 */
#include "gamedata/text_forms.h"

#include <cctype>
#include <charconv>

namespace tf::text_forms {
namespace {

// from_chars refuses a leading "+", which configured numbers may carry.
std::string_view drop_plus_sign(std::string_view text) {
  // "+5" becomes "5", but "+-5" keeps its plus so that from_chars rejects it instead of reading
  // -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  text = drop_plus_sign(text);
  T value{};
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number sets ec, so it is refused, not clamped.
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view strip(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, which a signed char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view text) { return parse_whole<std::int64_t>(text); }
std::optional<double> parse_float(std::string_view text) { return parse_whole<double>(text); }

}  // namespace tf::text_forms
