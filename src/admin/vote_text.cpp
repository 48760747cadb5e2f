/*
 * Builds trees of integers, texts and tuples for the vote overlay and writes them out as literals.
 * The entry points that take an id or operator text check their input and throw RetailTextError
 * before they build anything. What they return is still a tree, so one result can be nested as an
 * argument of another. Turning it into characters is a separate, recursive step that escapes each
 * text on the way.
 */
#include "admin/vote_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/client_text.h"

namespace tf {

RetailLiteral RetailLiteral::of(std::int64_t value) {
  RetailLiteral literal;
  literal.kind = Kind::integer;
  literal.number = value;
  return literal;
}

RetailLiteral RetailLiteral::of(std::string_view value) {
  RetailLiteral literal;
  literal.kind = Kind::text;
  literal.text = std::string(value);
  return literal;
}

RetailLiteral RetailLiteral::tuple(std::vector<RetailLiteral> elements) {
  RetailLiteral literal;
  literal.kind = Kind::tuple;
  literal.items = std::move(elements);
  return literal;
}

namespace {

void write_retail_text_literal(std::string_view text, std::string& out) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) points.push_back(next_code_point(text, at));
  // Single quotes are the default; double quotes are used only when the text holds ' and no ", so
  // it's becomes "it's" with nothing escaped. With both present, single quotes stay and each '
  // gets a backslash.
  const bool has_single = std::find(points.begin(), points.end(), U'\'') != points.end();
  const bool has_double = std::find(points.begin(), points.end(), U'"') != points.end();
  const char quote = has_single && !has_double ? '"' : '\'';
  if (std::any_of(points.begin(), points.end(), [](char32_t c) { return c > 127; })) out += 'u';
  out += quote;
  for (const char32_t c : points) {
    if (c == U'\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      // Tab, newline and carriage return must be tested before the range below, which would
      // otherwise write them as \x09, \x0a and \x0d.
      out += "\\r";
    } else if (c < 32 || c == 127 || (c > 127 && c < 256)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c >= 256 && c < 65536) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else if (c >= 65536) {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

void write_retail_literal(const RetailLiteral& value, std::string& out) {
  switch (value.kind) {
    case RetailLiteral::Kind::integer:
      out += std::to_string(value.number);
      return;
    case RetailLiteral::Kind::text:
      write_retail_text_literal(value.text, out);
      return;
    case RetailLiteral::Kind::tuple:
      out += '(';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ", ";
        write_retail_literal(value.items[i], out);
      }
      // A single element needs the trailing comma, as in (5,), because (5) would read as a plain
      // integer in parentheses. An empty tuple is written ().
      if (value.items.size() == 1) out += ',';
      out += ')';
      return;
  }
}

// Accepts only A-Z, 0-9 and underscore, with at least one letter or digit: MAP_2 passes, while an
// empty id, a lone _ and map_2 throw.
void check_retail_localization_id(std::string_view id) {
  bool has_alnum = false;
  bool valid = !id.empty();
  for (const char c : id) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (upper || digit) has_alnum = true;
    if (!upper && !digit && c != '_') valid = false;
  }
  if (!valid || !has_alnum) throw RetailTextError("invalid retail localization identifier");
}

}  // namespace

std::string retail_literal(const RetailLiteral& value) {
  std::string out;
  write_retail_literal(value, out);
  return out;
}

RetailLiteral retail_localised_text(std::string_view id, std::vector<RetailLiteral> arguments) {
  check_retail_localization_id(id);
  return RetailLiteral::tuple({RetailLiteral::of(id), RetailLiteral::tuple(std::move(arguments))});
}

RetailLiteral retail_vote_text(std::string_view id, std::vector<RetailLiteral> arguments,
                               const std::vector<int>& localised) {
  check_retail_localization_id(id);
  for (const int index : localised) {
    // With two arguments, 0 and 1 pass and 2 throws; with no arguments every index throws.
    if (index < 0 || static_cast<std::size_t>(index) >= arguments.size()) {
      throw RetailTextError("localised argument index out of range");
    }
  }
  for (const RetailLiteral& argument : arguments) {
    if (argument.kind != RetailLiteral::Kind::text) continue;
    if (argument.text.find('\0') != std::string::npos ||
        utf8_length(argument.text) > MAX_VOTE_ARGUMENT_CHARACTERS) {
      throw RetailTextError("invalid retail vote argument");
    }
  }
  RetailLiteral head = RetailLiteral::of(id);
  // With id VOTE and localised {0}, the head becomes ('VOTE', (0,)); with no indexes it stays the
  // bare id.
  if (!localised.empty()) {
    std::vector<RetailLiteral> indexes;
    for (const int index : localised) indexes.push_back(RetailLiteral::of(static_cast<std::int64_t>(index)));
    head = RetailLiteral::tuple({std::move(head), RetailLiteral::tuple(std::move(indexes))});
  }
  return RetailLiteral::tuple({std::move(head), RetailLiteral::tuple(std::move(arguments))});
}

RetailLiteral retail_dynamic_text(std::string_view text) {
  // The explicit length 3 is needed because the set starts with NUL: built from the pointer alone,
  // the view would be empty and match nothing.
  if (text.empty() || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    throw RetailTextError("invalid retail dynamic vote text");
  }
  // Length is measured before the braces are doubled, so 128 braces are accepted and grow to 256
  // characters.
  if (utf8_length(text) > MAX_DYNAMIC_VOTE_TEXT_CHARACTERS) {
    throw RetailTextError("retail dynamic vote text is too long");
  }
  std::string doubled;
  // Going byte by byte is enough, since a brace byte never occurs inside a multi-byte UTF-8
  // sequence; a{b} becomes a{{b}}.
  for (const char c : text) {
    doubled += c;
    if (c == '{' || c == '}') doubled += c;
  }
  return RetailLiteral::tuple({RetailLiteral::of(doubled), RetailLiteral::tuple()});
}

}  // namespace tf
