/*
 * Edits TOML text in place: each change is turned into a byte range and a replacement, so bytes
 * outside that range stay as they were. The parsed tree tells where things stand, and its line and
 * column positions are converted to byte offsets in the stored text. Assigning picks between
 * overwriting a value, adding a key and adding a table, and all edits end in one splice that
 * parses the result again before accepting it. That splice replaces the tree, so nodes and offsets
 * taken before an edit must not be used after it. The free functions at the end convert nodes,
 * keys and section names for callers.
 */
#include "host/config_toml_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "host/config_document.h"

namespace tf::host {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Strict order by line, then column, so it can serve both as a sort predicate and to find the
// value that ends last.
bool toml_edit_before(const toml::source_position& a, const toml::source_position& b) {
  if (a.line != b.line) return a.line < b.line;
  return a.column < b.column;
}

bool bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Encodes one code point as one to four bytes. U+00E9 takes the second branch: 0xC0 | 3 gives
// 0xC3, and 0x80 | 0x29 gives 0xA9.
void append_key_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads one quoted or bare key part at `pos`; false when there is none.
bool read_header_key_part(std::string_view text, size_t& pos, std::string& part) {
  // On success `pos` is moved just past the part, closing quote included. On failure `pos` stays
  // put, but `part` may hold a half-read key, so callers must look at the result first.
  part.clear();
  if (pos >= text.size()) return false;
  const char quote = text[pos];
  // Literal strings have no escapes, so the next single quote is the end.
  if (quote == '\'') {
    const size_t close = text.find('\'', pos + 1);
    if (close == std::string_view::npos) return false;
    part.assign(text.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    return true;
  }
  if (quote == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        pos = i + 1;
        return true;
      }
      if (c != '\\') {
        part += c;
        continue;
      }
      if (++i >= text.size()) return false;
      const char e = text[i];
      switch (e) {
        case 'b':
          part += '\b';
          break;
        case 't':
          part += '\t';
          break;
        case 'n':
          part += '\n';
          break;
        case 'f':
          part += '\f';
          break;
        case 'r':
          part += '\r';
          break;
        case '"':
          part += '"';
          break;
        case '\\':
          part += '\\';
          break;
        case 'u':
        case 'U': {
          const size_t digits = e == 'u' ? 4 : 8;
          // The digits occupy i + 1 to i + digits, so the last of them must still be inside the
          // text.
          if (i + digits >= text.size()) return false;
          std::uint32_t code = 0;
          for (size_t d = 1; d <= digits; ++d) {
            const char h = text[i + d];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
              return false;
          }
          append_key_utf8(part, code);
          // Leaves `i` on the last hex digit; the loop's own increment then steps past it.
          i += digits;
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  const size_t start = pos;
  while (pos < text.size() && bare_key_char(text[pos])) ++pos;
  part.assign(text.substr(start, pos - start));
  // A bare part needs at least one character, whereas a quoted part may be empty and still count
  // as present.
  return pos > start;
}

// The dotted name of the [header] or [[header]] that starts at `pos`.
std::vector<std::string> header_name_at(std::string_view text, size_t pos) {
  // Empty when no header starts here or a part cannot be read. Quotes are resolved, so [a . "b.c"]
  // yields the two parts a and b.c, which compare directly with a section path.
  std::vector<std::string> parts;
  if (pos >= text.size() || text[pos] != '[') return parts;
  ++pos;
  if (pos < text.size() && text[pos] == '[') ++pos;
  std::string part;
  while (true) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (!read_header_key_part(text, pos, part)) return {};
    parts.push_back(part);
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    return parts;
  }
}

// Gathers the lines on which headers stand by walking the tree. Tables made by dotted keys begin
// on a line that does not start with a bracket and are passed over, though their children are
// still visited. A line can be listed more than once, because a table implied by a sub-table's
// header shares its position; the caller only takes a minimum, so this does no harm.
void collect_header_lines(const toml::node& node, const std::string& text,
                          const std::vector<size_t>& line_starts, std::vector<std::uint32_t>& lines) {
  if (const toml::table* table = node.as_table()) {
    if (table->is_inline()) return;
    const std::uint32_t line = table->source().begin.line;
    if (line >= 1 && line <= line_starts.size()) {
      // Columns count characters; a header starts its line after blanks only.
      const size_t start = line_starts[line - 1];
      const size_t first = text.find_first_not_of(" \t", start);
      if (first != std::string::npos && text[first] == '[') lines.push_back(line);
    }
    for (auto&& [key, value] : *table) collect_header_lines(value, text, line_starts, lines);
  } else if (const toml::array* array = node.as_array()) {
    // Arrays written as plain values cannot contain headers.
    if (!is_table_array(node)) return;
    for (const toml::node& item : *array) collect_header_lines(item, text, line_starts, lines);
  }
}

// The values (not header tables) written between two header lines, with the
// one that ends last.
void last_value_between(const toml::node& node, std::uint32_t after_line, std::uint32_t before_line,
                        const toml::node*& last) {
  // Header tables, dotted-key tables and arrays of tables are only walked through; anything else,
  // inline tables and plain arrays included, counts as one value. Both line bounds are exclusive,
  // and a value is placed by the line it begins on.
  const bool container = is_ordinary_table(node) || is_table_array(node);
  if (!container) {
    const std::uint32_t line = node.source().begin.line;
    if (line > after_line && line < before_line &&
        (last == nullptr || toml_edit_before(last->source().end, node.source().end))) {
      last = &node;
    }
    return;
  }
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) last_value_between(value, after_line, before_line, last);
  } else if (const toml::array* array = node.as_array()) {
    for (const toml::node& item : *array) last_value_between(item, after_line, before_line, last);
  }
}

// Quotes the parts that need it, so that a dot inside a name is not read as a separator.
std::string table_header_text(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += toml_key_text(parts[i]);
  }
  return out + "]";
}

// For error messages only: the parts are joined without quoting, so the result is not always valid
// TOML.
std::string dotted_key_name(const std::vector<std::string>& parts, std::string_view key = {}) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  if (!key.empty()) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

}  // namespace

// Records where each line starts, then parses. For "a=1\nb=2" the starts are 0 and 4. Text that
// does not parse throws, so no object ever exists with a tree that disagrees with its text.
TomlEditText::TomlEditText(std::string text) : text_(std::move(text)) {
  line_starts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') line_starts_.push_back(i + 1);
  }
  try {
    root_ = toml::parse(text_);
  } catch (const toml::parse_error& error) {
    throw std::invalid_argument("TOML syntax error: " + toml_error_text(error));
  }
}

// Byte offset of a parser position. Columns count code points, so each step skips the UTF-8
// continuation bytes (10xxxxxx). In `"é" = 1` the digit is at column 7 and also at offset 7, since
// six characters taking seven bytes come before it. An unknown line (0) or one past the end gives
// the end of the text.
size_t TomlEditText::offset_of(const toml::source_position& position) const {
  if (position.line == 0 || position.line > line_starts_.size()) return text_.size();
  size_t pos = line_starts_[position.line - 1];
  // The reader does not count a byte-order mark as a column.
  if (position.line == 1 && text_.starts_with(BYTE_ORDER_MARK)) pos = BYTE_ORDER_MARK.size();
  for (std::uint32_t column = 1; column < position.column && pos < text_.size(); ++column) {
    ++pos;
    while (pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// The offset just before the line's break, whether \n or \r\n, or the end of the text on an
// unterminated last line. Inserting here lands after a trailing comment instead of splitting it
// off.
size_t TomlEditText::line_end(size_t offset) const {
  size_t end = text_.find('\n', offset);
  if (end == std::string::npos) return text_.size();
  if (end > offset && text_[end - 1] == '\r') --end;
  return end;
}

// The first line break decides for the whole file, so added lines match a file written with \r\n.
// Text without a break gets \n.
std::string_view TomlEditText::line_break() const {
  const size_t first = text_.find('\n');
  if (first != std::string::npos && first > 0 && text_[first - 1] == '\r') return "\r\n";
  return "\n";
}

// The search starts one byte before `offset`, so a line break standing at `offset` itself is not
// taken for the start of the line. Offset 0 has no earlier byte and is handled apart.
std::string TomlEditText::indent_of_line(size_t offset) const {
  const size_t start = text_.rfind('\n', offset == 0 ? 0 : offset - 1);
  const size_t begin = (start == std::string::npos || offset == 0) ? 0 : start + 1;
  size_t end = begin;
  while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
  return text_.substr(begin, end - begin);
}

// The edit is made on a copy, and this object is replaced only once the copy has parsed; a refused
// edit therefore throws and leaves text and tree untouched. Success rebuilds the tree, which ends
// the life of every node pointer obtained earlier.
void TomlEditText::splice(size_t begin, size_t end, std::string_view with) {
  std::string edited = text_;
  edited.replace(begin, end - begin, with);
  try {
    *this = TomlEditText(std::move(edited));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(fmt::format("the change cannot be written: {}", error.what()));
  }
}

// An empty path gives the root. Inline tables are found as well, so callers that write must tell
// them apart. Null means a part is missing or is not a table.
const toml::table* TomlEditText::find_table(const std::vector<std::string>& parts) const {
  const toml::table* table = &root_;
  for (const std::string& part : parts) {
    const toml::node* node = table->get(part);
    if (node == nullptr || !node->is_table()) return nullptr;
    table = node->as_table();
  }
  return table;
}

// A table that exists only because of [modes.tdm] is positioned at that header too, so the name
// written there is compared: modes.tdm is not modes, and the answer is false. The root has no
// header.
bool TomlEditText::has_own_header(const toml::table& table, const std::vector<std::string>& parts) const {
  if (table.is_inline() || parts.empty()) return false;
  return header_name_at(text_, offset_of(table.source().begin)) == parts;
}

// The furthest end among the node and all its descendants. A table's own span is not enough, since
// its sub-tables have headers and values further down. A node without a recorded end counts as 0.
size_t TomlEditText::extent_end(const toml::node& node) const {
  size_t end = node.source().end.line != 0 ? offset_of(node.source().end) : 0;
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, value] : *table) end = std::max(end, extent_end(value));
  } else if (const toml::array* array = node.as_array()) {
    for (const toml::node& item : *array) end = std::max(end, extent_end(item));
  }
  return end;
}

size_t TomlEditText::block_insert_point(const toml::table* header_table, std::string* indent) const {
  std::vector<std::uint32_t> headers;
  collect_header_lines(root_, text_, line_starts_, headers);
  const std::uint32_t own = header_table == nullptr ? 0 : header_table->source().begin.line;
  std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t line : headers) {
    if (line > own) next = std::min(next, line);
  }
  const toml::node* last = nullptr;
  last_value_between(root_, own, next, last);
  if (last != nullptr) {
    *indent = indent_of_line(offset_of(last->source().begin));
    return line_end(offset_of(last->source().end));
  }
  // No top-level value exists to follow. The caller must then insert at the top, and `indent` has
  // not been set.
  if (header_table == nullptr) return std::string::npos;
  const size_t header = offset_of(header_table->source().begin);
  *indent = indent_of_line(header);
  return line_end(header);
}

void TomlEditText::insert_key(const std::vector<std::string>& parts, std::string_view key,
                              const ConfigValue& value) {
  // The table must exist and must not hold the key yet; assign() checks both, and the lookup below
  // is not tested for null. How the table was written decides the form of the new key.
  const std::string assignment = toml_key_text(key) + " = " + format_toml_value(value);
  const toml::table* table = find_table(parts);
  if (table->is_inline()) {
    const size_t open = offset_of(table->source().begin);
    // The end position lies one past the closing brace. The check that follows refuses a table
    // whose span is not a pair of braces, because the text would land in the wrong place.
    const size_t close = offset_of(table->source().end) - 1;
    if (close >= text_.size() || text_[close] != '}' || text_[open] != '{') {
      throw std::invalid_argument(fmt::format("{} cannot take a new key", dotted_key_name(parts)));
    }
    // With `{ a = 1 }` this finds the 1, and the new key follows it as `{ a = 1, b = 2 }`, keeping
    // the blank before the brace. When only the opening brace is found the table is empty, and it
    // is rewritten without a comma.
    const size_t last = text_.find_last_not_of(" \t", close - 1);
    if (last == open) {
      splice(open, close + 1, "{" + assignment + "}");
    } else {
      splice(last + 1, last + 1, ", " + assignment);
    }
    return;
  }
  if (parts.empty() || has_own_header(*table, parts)) {
    std::string indent;
    const size_t at = block_insert_point(parts.empty() ? nullptr : table, &indent);
    if (at == std::string::npos) {
      // A root key must come before the first header, or it would belong to that header's table. A
      // byte-order mark has to stay the first bytes of the file.
      const size_t top = text_.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
      splice(top, top, assignment + std::string(line_break()));
    } else {
      splice(at, at, std::string(line_break()) + indent + assignment);
    }
    return;
  }
  const size_t begin = offset_of(table->source().begin);
  if (begin < text_.size() && text_[begin] == '[') {
    // Implied by the header of a sub-table only: give it a header of its own.
    const size_t at = line_end(extent_end(*table));
    // With only [modes.tdm] present, a key for modes goes into a new [modes] block after the last
    // of its sub-tables. TOML allows a parent's header to follow its children's.
    const std::string lb(line_break());
    splice(at, at, lb + lb + table_header_text(parts) + lb + assignment);
    return;
  }
  // Made by dotted keys: add one more dotted key beside them.
  size_t owner = parts.size() - 1;
  // Looks for the longest shorter path that has its own header; 0 means the keys hang from the
  // root. If [server] contains limits.a, then for server.limits the owner is 1 and the line
  // written in the [server] block starts with `limits.`.
  while (owner > 0) {
    const std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(owner));
    if (has_own_header(*find_table(prefix), prefix)) break;
    --owner;
  }
  std::string dotted;
  for (size_t i = owner; i < parts.size(); ++i) dotted += toml_key_text(parts[i]) + ".";
  const std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(owner));
  std::string indent;
  const size_t at = block_insert_point(owner == 0 ? nullptr : find_table(prefix), &indent);
  const std::string line = dotted + assignment;
  if (at == std::string::npos) {
    const size_t top = text_.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
    splice(top, top, line + std::string(line_break()));
  } else {
    splice(at, at, std::string(line_break()) + indent + line);
  }
}

void TomlEditText::insert_table(const std::vector<std::string>& parts, size_t existing, std::string_view key,
                                const ConfigValue& value) {
  const std::string lb(line_break());
  const std::string block =
      table_header_text(parts) + lb + toml_key_text(key) + " = " + format_toml_value(value);
  // `existing` is how many leading parts are already tables. With none, the block goes to the end
  // of the file after a blank line: "a = 1" without a final break gets one break to end its line
  // and another for the blank line, while an empty file gets neither.
  if (existing == 0) {
    std::string tail;
    if (!text_.empty() && text_.back() != '\n') tail += lb;
    if (!text_.empty()) tail += lb;
    tail += block + lb;
    splice(text_.size(), text_.size(), tail);
    return;
  }
  const std::vector<std::string> prefix(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(existing));
  const toml::table* parent = find_table(prefix);
  // TOML closes an inline table at its brace, so no header may extend it later.
  if (parent->is_inline()) {
    throw std::invalid_argument(
        fmt::format("{} is an inline table and cannot take a table", dotted_key_name(prefix)));
  }
  // Measured over all descendants, so the new table follows the sub-tables its parent already has.
  const size_t at = line_end(extent_end(*parent));
  splice(at, at, lb + lb + block);
}

// Walks down the path as far as tables exist, then chooses: a missing table goes to
// insert_table(), a missing key to insert_key(), and a present value is overwritten. A path that
// runs into a value throws, naming the path up to that part.
void TomlEditText::assign(const std::vector<std::string>& parts, std::string_view key,
                          const ConfigValue& value) {
  const toml::table* table = &root_;
  size_t existing = 0;
  for (; existing < parts.size(); ++existing) {
    const toml::node* node = table->get(parts[existing]);
    if (node == nullptr) break;
    if (!node->is_table()) {
      throw std::invalid_argument(fmt::format(
          "{} is not a table",
          dotted_key_name({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(existing + 1)})));
    }
    table = node->as_table();
  }
  if (existing < parts.size()) {
    insert_table(parts, existing, key, value);
    return;
  }
  const toml::node* current = table->get(key);
  if (current == nullptr) {
    insert_key(parts, key, value);
    return;
  }
  if (is_ordinary_table(*current) || is_table_array(*current)) {
    throw std::invalid_argument(fmt::format("{} is a table, not a value", dotted_key_name(parts, key)));
  }
  // Only the value's own span is replaced, so the spacing around it and a comment after it
  // survive. Inline tables and plain arrays are replaced whole.
  splice(offset_of(current->source().begin), offset_of(current->source().end), format_toml_value(value));
}

// False means the table or key was not there and the text is unchanged. The table is scanned
// instead of looked up because the key object is needed for its position.
bool TomlEditText::erase(const std::vector<std::string>& parts, std::string_view key) {
  const toml::table* table = find_table(parts);
  if (table == nullptr) return false;
  const toml::key* found_key = nullptr;
  const toml::node* found_value = nullptr;
  for (auto&& [k, v] : *table) {
    if (k.str() == key) {
      found_key = &k;
      found_value = &v;
    }
  }
  if (found_value == nullptr) return false;
  if (is_ordinary_table(*found_value) || is_table_array(*found_value)) {
    throw std::invalid_argument(fmt::format("{} is a table, not a value", dotted_key_name(parts, key)));
  }
  const toml::source_position key_at =
      found_key->source().begin.line != 0 ? found_key->source().begin : found_value->source().begin;
  size_t begin = offset_of(key_at);
  size_t end = offset_of(found_value->source().end);
  // One comma has to go with the entry. From `{ a = 1, b = 2 }`, removing a takes the comma and
  // blank after it and leaves `{ b = 2 }`; removing b, which has no comma after it, takes the one
  // before and leaves `{ a = 1 }`.
  if (table->is_inline()) {
    size_t after = end;
    while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\t')) ++after;
    if (after < text_.size() && text_[after] == ',') {
      end = after + 1;
      while (end < text_.size() && (text_[end] == ' ' || text_[end] == '\t')) ++end;
    } else {
      size_t before = begin;
      while (before > 0 && (text_[before - 1] == ' ' || text_[before - 1] == '\t')) --before;
      if (before > 0 && text_[before - 1] == ',') begin = before - 1;
    }
    splice(begin, end, "");
    return true;
  }
  // Outside inline tables whole lines go, from the start of the key's line through the break after
  // the value's last line. A multi-line array disappears completely, along with a comment at its
  // end; comment lines above the key stay.
  const size_t line_start = text_.rfind('\n', begin == 0 ? 0 : begin - 1);
  begin = (line_start == std::string::npos || begin == 0) ? 0 : line_start + 1;
  end = text_.find('\n', end);
  end = end == std::string::npos ? text_.size() : end + 1;
  splice(begin, end, "");
  return true;
}

// `value` must belong to the current tree and is gone when this returns, so a caller with several
// replacements must search again from the root each time.
void TomlEditText::replace_value(const toml::node& value, std::string_view literal) {
  splice(offset_of(value.source().begin), offset_of(value.source().end), literal);
}

// Looks only at the line on which the value ends. `x = 1  ## note` gives "note"; anything other
// than blanks before the # gives an empty text, such as the comma after an entry of an inline
// table.
std::string TomlEditText::trailing_comment(const toml::node& value) const {
  const size_t from = offset_of(value.source().end);
  const size_t to = line_end(from);
  size_t pos = from;
  while (pos < to && (text_[pos] == ' ' || text_[pos] == '\t')) ++pos;
  if (pos >= to || text_[pos] != '#') return {};
  while (pos < to && text_[pos] == '#') ++pos;
  while (pos < to && (text_[pos] == ' ' || text_[pos] == '\t')) ++pos;
  size_t last = to;
  while (last > pos && (text_[last - 1] == ' ' || text_[last - 1] == '\t')) --last;
  return text_.substr(pos, last - pos);
}

// toml::table iterates in key order, so the entries are sorted by position to recover the order of
// the file. An entry whose key has no recorded position uses its value's. The pointers refer into
// `table` and last only as long as it does.
std::vector<TomlItem> ordered_items(const toml::table& table) {
  std::vector<TomlItem> items;
  for (auto&& [key, value] : table) items.push_back({&key, &value});
  std::stable_sort(items.begin(), items.end(), [](const TomlItem& a, const TomlItem& b) {
    const toml::source_position& pa =
        a.key->source().begin.line != 0 ? a.key->source().begin : a.value->source().begin;
    const toml::source_position& pb =
        b.key->source().begin.line != 0 ? b.key->source().begin : b.value->source().begin;
    return toml_edit_before(pa, pb);
  });
  return items;
}

// True for tables made by a header or by dotted keys, which have no single span of text that could
// be replaced as a value.
bool is_ordinary_table(const toml::node& node) {
  return node.is_table() && !node.as_table()->is_inline();
}

bool is_table_array(const toml::node& node) {
  const toml::array* array = node.as_array();
  // The test for emptiness is needed because all_of() is true for no items; `x = []` is a plain
  // value and must remain assignable and erasable.
  if (array == nullptr || array->empty()) return false;
  return std::all_of(array->begin(), array->end(),
                     [](const toml::node& item) { return is_ordinary_table(item); });
}

// Converts a node and everything below it, visiting table entries in file order.
ConfigValue plain_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      ConfigValue out = ConfigValue::make_table();
      for (const TomlItem& item : ordered_items(*node.as_table())) {
        out.set(std::string(item.key->str()), plain_value(*item.value));
      }
      return out;
    }
    case toml::node_type::array: {
      std::vector<ConfigValue> items;
      for (const toml::node& item : *node.as_array()) items.push_back(plain_value(item));
      return ConfigValue::make_array(std::move(items));
    }
    case toml::node_type::string:
      return ConfigValue::make_text(std::string(node.as_string()->get()));
    case toml::node_type::integer:
      return ConfigValue::make_integer(node.as_integer()->get());
    case toml::node_type::floating_point:
      return ConfigValue::make_floating(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return ConfigValue::make_boolean(node.as_boolean()->get());
    // What remains are dates, times and date-times, which are kept as the text the library prints
    // for them.
    default: {
      std::ostringstream text;
      node.visit([&text](const auto& n) { text << n; });
      return ConfigValue::make_other(text.str());
    }
  }
}

// Names such as query_port stay bare. An empty name, or one holding a dot or a blank, is written
// as a string, since a bare a.b would mean key b inside table a.
std::string toml_key_text(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), bare_key_char)) return std::string(key);
  return format_toml_value(ConfigValue::make_text(std::string(key)));
}

// Used by both the constructor and validate_text(), so a syntax error reads the same from either.
std::string toml_error_text(const toml::parse_error& error) {
  return fmt::format("{} (line {}, column {})", error.description(), error.source().begin.line,
                     error.source().begin.column);
}

// "modes.tdm" gives two parts, and an empty name gives none, which stands for the root table.
// Quotes are not understood here, so a table whose name contains a dot cannot be reached this way,
// and doubled dots give an empty part.
std::vector<std::string> split_section(std::string_view section) {
  std::vector<std::string> parts;
  if (section.empty()) return parts;
  size_t start = 0;
  while (true) {
    const size_t dot = section.find('.', start);
    parts.emplace_back(
        section.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace tf::host
