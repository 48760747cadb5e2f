/*
 * Builds, searches, compares and describes parsed values. A value is a type tag beside storage for
 * the different kinds; a factory sets the tag and what belongs to it and leaves the rest at its
 * defaults. A table is two parallel vectors, keys_ and items_, with a hash index added once it
 * grows; set() and find() both go through position().
 */
#include "runtime/config_value.h"

#include <fmt/format.h>

#include "base/client_text.h"
#include "base/pyfmt.h"

namespace tf {

ConfigValue ConfigValue::make_boolean(bool value) {
  ConfigValue v;
  v.type_ = Type::boolean;
  v.boolean_ = value;
  return v;
}

ConfigValue ConfigValue::make_integer(std::int64_t value) {
  ConfigValue v;
  v.type_ = Type::integer;
  v.integer_ = value;
  return v;
}

ConfigValue ConfigValue::make_floating(double value) {
  ConfigValue v;
  v.type_ = Type::floating;
  v.floating_ = value;
  return v;
}

ConfigValue ConfigValue::make_text(std::string value) {
  ConfigValue v;
  v.type_ = Type::text;
  v.text_ = std::move(value);
  return v;
}

ConfigValue ConfigValue::make_array(std::vector<ConfigValue> items) {
  ConfigValue v;
  v.type_ = Type::array;
  v.items_ = std::move(items);
  return v;
}

ConfigValue ConfigValue::make_table() {
  ConfigValue v;
  v.type_ = Type::table;
  return v;
}

ConfigValue ConfigValue::make_other(std::string display) {
  ConfigValue v;
  v.type_ = Type::other;
  v.text_ = std::move(display);
  return v;
}

// Gives keys_.size() for a missing key, which callers must test for. An empty index_ means the
// table is still small enough to scan.
std::size_t ConfigValue::position(std::string_view key) const {
  if (!index_.empty()) {
    const auto found = index_.find(key);
    return found == index_.end() ? keys_.size() : found->second;
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i;
  }
  return keys_.size();
}

// The pointer leads into items_, so a later set() that appends a key can leave it dangling.
const ConfigValue* ConfigValue::find(std::string_view key) const {
  if (type_ != Type::table) return nullptr;
  const std::size_t at = position(key);
  return at < keys_.size() ? &items_[at] : nullptr;
}

// A replaced key keeps its place in the order.
void ConfigValue::set(std::string key, ConfigValue value) {
  if (const std::size_t at = position(key); at < keys_.size()) {
    items_[at] = std::move(value);
    return;
  }
  keys_.push_back(std::move(key));
  items_.push_back(std::move(value));
  if (!index_.empty()) {
    // The name is copied from keys_ because key has already been moved from.
    index_.emplace(keys_.back(), keys_.size() - 1);
  } else if (keys_.size() >= INDEXED_FROM) {
    // Reached with the sixteenth key: all keys so far must go in, since position() stops scanning
    // once the index has entries.
    for (std::size_t i = 0; i < keys_.size(); ++i) index_.emplace(keys_[i], i);
  }
}

std::string ConfigValue::describe() const {
  switch (type_) {
    case Type::boolean:
      return boolean_ ? "true" : "false";
    case Type::integer:
      return fmt::format("{}", integer_);
    case Type::floating:
      return py_float_repr(floating_);
    case Type::text:
      return log_repr(text_);
    case Type::array:
      return "an array";
    case Type::table:
      return "a table";
    case Type::other:
      return text_.empty() ? "a date or time" : text_;
  }
  return {};
}

// Types must match, so integer 1 differs from floating 1.0. Tables with the same entries in
// another order are unequal; line and column do not count.
bool ConfigValue::operator==(const ConfigValue& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::boolean:
      return boolean_ == other.boolean_;
    case Type::integer:
      return integer_ == other.integer_;
    case Type::floating:
      return floating_ == other.floating_;
    case Type::text:
    case Type::other:
      return text_ == other.text_;
    case Type::array:
      return items_ == other.items_;
    case Type::table:
      return keys_ == other.keys_ && items_ == other.items_;
  }
  return false;
}

}  // namespace tf
