#pragma once

// A parsed configuration value, independent of the TOML reader: tables keep
// their keys in file order, and every value remembers where it was written.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tf {

class ConfigValue {
 public:
  enum class Type { boolean, integer, floating, text, array, table, other };

  ConfigValue() = default;
  static ConfigValue make_boolean(bool value);
  static ConfigValue make_integer(std::int64_t value);
  static ConfigValue make_floating(double value);
  static ConfigValue make_text(std::string value);
  static ConfigValue make_array(std::vector<ConfigValue> items = {});
  static ConfigValue make_table();
  // Dates and times: kept only so that their presence can be reported.
  static ConfigValue make_other(std::string display);

  Type type() const { return type_; }
  bool is_boolean() const { return type_ == Type::boolean; }
  bool is_integer() const { return type_ == Type::integer; }
  bool is_floating() const { return type_ == Type::floating; }
  bool is_number() const { return is_integer() || is_floating(); }
  bool is_text() const { return type_ == Type::text; }
  bool is_array() const { return type_ == Type::array; }
  bool is_table() const { return type_ == Type::table; }

  bool as_boolean() const { return boolean_; }
  std::int64_t as_integer() const { return integer_; }
  double as_floating() const { return floating_; }
  // The number of an integer or floating value.
  double as_number() const { return is_integer() ? static_cast<double>(integer_) : floating_; }
  const std::string& as_text() const { return text_; }

  // Array items, or table values in key order.
  const std::vector<ConfigValue>& items() const { return items_; }
  std::vector<ConfigValue>& items() { return items_; }
  // Table keys, parallel to items().
  const std::vector<std::string>& keys() const { return keys_; }

  // Table access; find() gives nullptr for a missing key or a non-table.
  const ConfigValue* find(std::string_view key) const;
  // Replaces the value of an existing key or appends a new key.
  void set(std::string key, ConfigValue value);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

  // 1-based source position; 0 when the value was not read from a file.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // A short literal form for messages: integers and floats as written in
  // TOML, texts quoted, arrays and tables by kind only.
  std::string describe() const;

  bool operator==(const ConfigValue& other) const;

 private:
  Type type_ = Type::other;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double floating_ = 0.0;
  std::string text_;
  std::vector<ConfigValue> items_;
  std::vector<std::string> keys_;

  // Where each key of a larger table sits, so that reading a table of many
  // keys costs what its file does; a small table is searched in order.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
  static constexpr std::size_t INDEXED_FROM = 16;

  std::size_t position(std::string_view key) const;
};

}  // namespace tf
