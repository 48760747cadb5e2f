#pragma once

// The line-preserving TOML editor under ConfigDocument. toml++ parses the
// text and says where every key and value was written; edits splice the text
// itself, so comments, blank lines, line endings and the written form of every
// untouched value stay as the operator left them. Every edit re-parses the
// text and is undone when the result would not parse.
//
// Internal to the host library: only its .cpp files include this header,
// which brings in toml++.

#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/config_value.h"

namespace tf::host {

// One key of a table with its value, in the order the file wrote them.
struct TomlItem {
  const toml::key* key = nullptr;
  const toml::node* value = nullptr;
};

class TomlEditText {
 public:
  // Throws std::invalid_argument with "TOML syntax error: ..." for bad text.
  explicit TomlEditText(std::string text);

  const std::string& text() const { return text_; }
  const toml::table& root() const { return root_; }

  // The table at a dotted path ("" is the root), or nullptr when a part is
  // missing or not a table.
  const toml::table* find_table(const std::vector<std::string>& parts) const;

  // Assigns a value to a key, creating the key and the missing tables of the
  // path. Throws std::invalid_argument when the path crosses a value or the
  // key names a table written with its own header.
  void assign(const std::vector<std::string>& parts, std::string_view key, const ConfigValue& value);
  // Deletes a present key with its line; false when there is nothing to delete.
  bool erase(const std::vector<std::string>& parts, std::string_view key);

  // Writes `literal` in place of one value of root().
  void replace_value(const toml::node& value, std::string_view literal);

  // The comment after a value on its last line, without its "#" characters.
  std::string trailing_comment(const toml::node& value) const;

 private:
  size_t offset_of(const toml::source_position& position) const;
  size_t line_end(size_t offset) const;
  std::string_view line_break() const;
  std::string indent_of_line(size_t offset) const;
  void splice(size_t begin, size_t end, std::string_view with);
  bool has_own_header(const toml::table& table, const std::vector<std::string>& parts) const;
  size_t extent_end(const toml::node& node) const;
  size_t block_insert_point(const toml::table* header_table, std::string* indent) const;
  void insert_key(const std::vector<std::string>& parts, std::string_view key, const ConfigValue& value);
  void insert_table(const std::vector<std::string>& parts, size_t existing, std::string_view key,
                    const ConfigValue& value);

  std::string text_;
  std::vector<size_t> line_starts_;
  toml::table root_;
};

// The items of a table in file order.
std::vector<TomlItem> ordered_items(const toml::table& table);
// A table written with a [header] (or implied by one), not an inline table.
bool is_ordinary_table(const toml::node& node);
// An array of tables written with [[headers]].
bool is_table_array(const toml::node& node);
// The plain value of a node: tables keep file order; dates become their text.
ConfigValue plain_value(const toml::node& node);
// A key as TOML writes it: bare when it can be, else a quoted text.
std::string toml_key_text(std::string_view key);
// The message of a parse failure with where it happened.
std::string toml_error_text(const toml::parse_error& error);
// "a.b" -> {"a", "b"}; "" -> {}.
std::vector<std::string> split_section(std::string_view section);

}  // namespace tf::host
