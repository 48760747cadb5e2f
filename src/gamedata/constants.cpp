/*
 * Holds the catalogue of named values behind one process-wide registry. A registry keeps its
 * values in a vector in order of first definition, with a hash index from name to position, so
 * assigning a name again changes the value without moving it. A build runs the first block, then
 * the optional override file, then the two later blocks, all writing into the same registry. An
 * override line is split into name and value, converted to the kind of the value it replaces, and
 * stored by the same define() call. The shared copy is built once under a once-flag and handed out
 * by const reference.
 */
#include "gamedata/constants.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "base/file_streams.h"
#include "base/pyfmt.h"
#include "gamedata/constants_blocks.h"
#include "gamedata/text_forms.h"

namespace tf {

// ---------------------------------------------------------------- ConstantValue

ConstantValue ConstantValue::list(std::vector<ConstantValue> items) {
  ConstantValue value;
  value.kind_ = Kind::list;
  value.items_ = std::move(items);
  return value;
}

// A tuple is a list with a flag: kind() stays list, so items() and is_sequence() accept both,
// while repr() and operator== tell them apart.
ConstantValue ConstantValue::tuple(std::vector<ConstantValue> items) {
  ConstantValue value = list(std::move(items));
  value.tuple_ = true;
  return value;
}

ConstantValue ConstantValue::table(std::vector<Entry> entries) {
  ConstantValue value;
  value.kind_ = Kind::table;
  value.entries_ = std::move(entries);
  return value;
}

bool ConstantValue::as_bool() const {
  if (kind_ != Kind::boolean) throw std::logic_error("constant is not a boolean: " + repr());
  return bool_;
}

std::int64_t ConstantValue::as_int() const {
  if (kind_ == Kind::boolean) return bool_ ? 1 : 0;
  if (kind_ != Kind::integer) throw std::logic_error("constant is not an integer: " + repr());
  return int_;
}

// Booleans are not accepted here, although as_int() reads them as 1 or 0.
double ConstantValue::as_float() const {
  if (kind_ == Kind::integer) return static_cast<double>(int_);
  if (kind_ != Kind::floating) throw std::logic_error("constant is not a number: " + repr());
  return float_;
}

const std::string& ConstantValue::as_text() const {
  if (kind_ != Kind::text) throw std::logic_error("constant is not a text: " + repr());
  return text_;
}

const std::vector<ConstantValue>& ConstantValue::items() const {
  if (kind_ != Kind::list) throw std::logic_error("constant is not a sequence: " + repr());
  return items_;
}

const std::vector<ConstantValue::Entry>& ConstantValue::entries() const {
  if (kind_ != Kind::table) throw std::logic_error("constant is not a table: " + repr());
  return entries_;
}

// Throws on the first item that as_int() refuses, such as a float; values are narrowed to int, so
// they must fit its range.
std::vector<int> ConstantValue::int_items() const {
  std::vector<int> result;
  for (const ConstantValue& item : items()) result.push_back(static_cast<int>(item.as_int()));
  return result;
}

// Linear search in entry order, so the first of two equal keys wins. A key matches by kind as
// well: a table keyed by the float 2.0 or the text "2" yields nullptr for find(2). The pointer
// refers into this value and dies with it.
const ConstantValue* ConstantValue::find(std::int64_t key) const {
  if (kind_ != Kind::table) return nullptr;
  for (const Entry& entry : entries_) {
    if (entry.first.kind_ == Kind::integer && entry.first.int_ == key) return &entry.second;
  }
  return nullptr;
}

const ConstantValue* ConstantValue::find(std::string_view key) const {
  if (kind_ != Kind::table) return nullptr;
  for (const Entry& entry : entries_) {
    if (entry.first.kind_ == Kind::text && entry.first.text_ == key) return &entry.second;
  }
  return nullptr;
}

// Quotes are left off for a top-level text alone; texts nested in a list or table still print
// quoted, because those go through repr().
std::string ConstantValue::str() const {
  return kind_ == Kind::text ? text_ : repr();
}

std::string ConstantValue::repr() const {
  switch (kind_) {
    case Kind::none:
      return "None";
    case Kind::boolean:
      return bool_ ? "True" : "False";
    case Kind::integer:
      return std::to_string(int_);
    case Kind::floating:
      return py_float_repr(float_);
    case Kind::text:
      return py_repr(text_);
    case Kind::list: {
      std::string out = tuple_ ? "(" : "[";
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ", ";
        out += items_[i].repr();
      }
      // One-item tuples need the trailing comma, (5,) rather than (5), which would read as a
      // bracketed number.
      if (tuple_ && items_.size() == 1) out += ",";
      out += tuple_ ? ")" : "]";
      return out;
    }
    case Kind::table: {
      std::string out = "{";
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i > 0) out += ", ";
        out += entries_[i].first.repr() + ": " + entries_[i].second.repr();
      }
      return out + "}";
    }
  }
  return {};
}

bool operator==(const ConstantValue& a, const ConstantValue& b) {
  // Numbers compare by value across integers and floats.
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers because a double cannot hold every value beyond 2^53;
    // a mixed pair such as 2 and 2.0 compares equal as doubles.
    if (a.is_int() && b.is_int()) return a.int_ == b.int_;
    return a.as_float() == b.as_float();
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ConstantValue::Kind::none:
      return true;
    case ConstantValue::Kind::boolean:
      return a.bool_ == b.bool_;
    case ConstantValue::Kind::text:
      return a.text_ == b.text_;
    case ConstantValue::Kind::list:
      return a.tuple_ == b.tuple_ && a.items_ == b.items_;
    case ConstantValue::Kind::table:
      return a.entries_ == b.entries_;
    default:
      return false;
  }
}

ConstantValue int_tuple(std::initializer_list<std::int64_t> values) {
  std::vector<ConstantValue> items;
  for (std::int64_t value : values) items.emplace_back(static_cast<long long>(value));
  return ConstantValue::tuple(std::move(items));
}

ConstantValue float_tuple(std::initializer_list<double> values) {
  std::vector<ConstantValue> items;
  for (double value : values) items.emplace_back(value);
  return ConstantValue::tuple(std::move(items));
}

// ---------------------------------------------------------------- ConstantRegistry

void ConstantRegistry::define(std::string_view name, ConstantValue value) {
  auto found = index_.find(name);
  if (found != index_.end()) {
    // Overwriting in place leaves pointers from find() aimed at the same slot, now holding the new
    // value.
    entries_[found->second].second = std::move(value);
    return;
  }
  // The position is taken before the append, so size() is exactly the slot the new entry will
  // occupy. The append may move the vector's storage, which ends the life of pointers from find()
  // and views from names().
  index_.emplace(std::string(name), entries_.size());
  entries_.emplace_back(std::string(name), std::move(value));
}

const ConstantValue* ConstantRegistry::find(std::string_view name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

const ConstantValue& ConstantRegistry::at(std::string_view name) const {
  const ConstantValue* value = find(name);
  if (value == nullptr) throw std::out_of_range("Unknown shared constant: " + std::string(name));
  return *value;
}

std::int64_t ConstantRegistry::get_int_or(std::string_view name, std::int64_t fallback) const {
  const ConstantValue* value = find(name);
  // A value of the wrong kind also gives the fallback: a float 60.0 is not truncated to 60.
  return value != nullptr && (value->is_int() || value->is_bool()) ? value->as_int() : fallback;
}

double ConstantRegistry::get_float_or(std::string_view name, double fallback) const {
  const ConstantValue* value = find(name);
  return value != nullptr && value->is_number() ? value->as_float() : fallback;
}

std::vector<std::string_view> ConstantRegistry::names() const {
  std::vector<std::string_view> result;
  result.reserve(entries_.size());
  for (const auto& entry : entries_) result.emplace_back(entry.first);
  return result;
}

// ---------------------------------------------------------------- overrides

namespace {

using text_forms::strip;

// Converts recursively. Arrays become lists, never tuples, and object keys become texts, so a
// table that comes from JSON is searched by text key.
ConstantValue from_json(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
      return {};
    case nlohmann::ordered_json::value_t::boolean:
      return ConstantValue(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
      return ConstantValue(static_cast<long long>(json.get<std::int64_t>()));
    case nlohmann::ordered_json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      // The parser stores non-negative literals as unsigned; 9223372036854775808 would wrap to a
      // negative number in the cast below, so it is refused.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::invalid_argument("integer out of range");
      }
      return ConstantValue(static_cast<long long>(value));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return ConstantValue(json.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return ConstantValue(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<ConstantValue> items;
      for (const auto& item : json) items.push_back(from_json(item));
      return ConstantValue::list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      std::vector<ConstantValue::Entry> entries;
      for (const auto& [key, item] : json.items()) entries.emplace_back(ConstantValue(key), from_json(item));
      return ConstantValue::table(std::move(entries));
    }
    default:
      throw std::invalid_argument("unsupported JSON value");
  }
}

// The new value in the form the current value's kind asks for, together with
// the value text the report shows; nullopt when the text does not convert.
std::optional<std::pair<ConstantValue, std::string>> convert_override(const ConstantValue& current,
                                                                      std::string_view text) {
  const std::string shown(text);
  switch (current.kind()) {
    case ConstantValue::Kind::boolean:
      // Any other spelling counts as false, so a boolean line is never refused.
      return std::pair{ConstantValue(text == "True" || text == "true" || text == "1"), shown};
    case ConstantValue::Kind::floating: {
      const auto value = text_forms::parse_float(text);
      if (!value) return std::nullopt;
      return std::pair{ConstantValue(*value), shown};
    }
    case ConstantValue::Kind::integer: {
      const auto value = text_forms::parse_int(text);
      if (!value) return std::nullopt;
      return std::pair{ConstantValue(static_cast<long long>(*value)), shown};
    }
    case ConstantValue::Kind::text:
      return std::pair{ConstantValue(strip(text, "\"")), shown};
    default: {
      // The remaining kinds are read as JSON after two changes: plus signs are dropped and single
      // quotes become double ones. ['a', +1] turns into ["a", 1]. A tuple in round brackets is not
      // JSON and fails.
      std::string json_text;
      for (char c : text) {
        if (c == '+') continue;
        json_text += c == '\'' ? '"' : c;
      }
      const auto json = nlohmann::ordered_json::parse(json_text, nullptr, false);
      if (json.is_discarded()) return std::nullopt;
      // from_json() may throw on an integer above the signed 64-bit range; catching it here turns
      // that into one refused line instead of a failed load.
      try {
        return std::pair{from_json(json), json_text};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
}

// Universal line ends, each line keeping its "\n" as a text-mode read does.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  InputFile in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string raw = buffer.str();
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      c = '\n';
    }
    line += c;
    if (c == '\n') {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is emptied before the next line is
      // collected.
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

bool apply_override_line(ConstantRegistry& registry, const std::string& line, std::ostream& out) {
  const auto equals = line.find('=');
  if (equals == std::string::npos) return false;
  // The first '=' splits the line, and the value ends at the first '#': "A = 5 # note" hands "A "
  // and " 5 " to strip().
  const std::string name(strip(std::string_view(line).substr(0, equals)));
  std::string_view value_part = std::string_view(line).substr(equals + 1);
  value_part = strip(value_part.substr(0, value_part.find('#')));

  const ConstantValue* current = registry.find(name);
  if (current == nullptr) {
    out << "Constant " << name << " does not exist\n";
    return false;
  }
  auto converted = convert_override(*current, value_part);
  if (!converted) return false;
  // Must be copied before define(), since current points at the very slot that define()
  // overwrites.
  const std::string previous = current->str();
  registry.define(name, std::move(converted->first));
  out << "Override applied: " << name << " = " << converted->second << " (default " << previous << ")\n";
  return true;
}

}  // namespace

// Each word has to be a whole argument on its own; their order does not matter.
bool developer_overrides_enabled(const std::vector<std::string>& arguments) {
  bool first = false;
  bool second = false;
  for (const std::string& argument : arguments) {
    first = first || argument == "tornquay";
    second = second || argument == "coralspike";
  }
  return first && second;
}

void parse_constant_overrides(ConstantRegistry& registry, const std::filesystem::path& file, std::ostream& out) {
  std::error_code error;
  // The error_code overload keeps a missing or unreadable path from throwing; the step then ends
  // without a report.
  if (!std::filesystem::is_regular_file(file, error)) return;
  out << "Loading overrides from " << file.filename().string() << "\n";
  for (const std::string& line : read_lines(file)) {
    // False covers an unknown name too, so such a line is normally reported twice: once as not
    // existing, once as skipped. The length tested below counts the kept line end.
    if (apply_override_line(registry, line, out)) continue;
    // Blank lines and stray single characters are passed over silently.
    if (line.size() > 2) out << "Skipped line: " << line << "\n";
  }
  out.flush();
}

// ---------------------------------------------------------------- loading

ConstantRegistry build_constants(const ConstantsLoadOptions& options) {
  std::ostream& out = options.output != nullptr ? *options.output : std::cout;
  ConstantRegistry registry;
  define_first_block(registry, out);
  if (developer_overrides_enabled(options.arguments)) {
    const std::filesystem::path directory =
        options.working_directory.empty() ? std::filesystem::current_path() : options.working_directory;
    parse_constant_overrides(registry, directory / "constants.txt", out);
  }
  // These run after the overrides, and define() replaces, so a name they assign again loses its
  // overridden value.
  define_second_block(registry);
  define_closing_block(registry);
  return registry;
}

namespace {
std::once_flag g_load_once;
std::optional<ConstantRegistry> g_constants;
}  // namespace

const ConstantRegistry& load_constants(const ConstantsLoadOptions& options) {
  // Concurrent first callers wait here until one has finished building. Should the build throw,
  // the flag stays unset and the next call tries again.
  std::call_once(g_load_once, [&options] { g_constants.emplace(build_constants(options)); });
  return *g_constants;
}

// Passes no arguments, so if this is the call that builds the catalogue, the override file is not
// read.
const ConstantRegistry& constants() {
  return load_constants({});
}

}  // namespace tf
