#pragma once

// The shared constants catalogue: every named tuning value the client and the
// server agree on, looked up by name (including names built at run time, such
// as a deployable's name followed by "_INITIAL_STOCK").
//
// The catalogue is built once per process, in stages: the first block of
// constants, then the developer overrides from constants.txt (only when both
// developer words are among the process arguments), then the second block
// (per-class tables and the complete tool block) and a closing block. Later
// stages see the values of earlier ones, so an override of a per-class scalar
// reaches its per-class table, a value derived before the override keeps its
// stock value, and a name first defined after the override step cannot be
// overridden. After loading nothing changes; any thread may read it.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <utility>
#include <vector>

namespace tf {

// One constant: a boolean, integer, float, text, list or tuple of values, or a
// table keyed by integers or texts. Integers and floats stay distinct, as the
// override file picks its value form by the current value's kind.
class ConstantValue {
 public:
  enum class Kind { none, boolean, integer, floating, text, list, table };
  using Entry = std::pair<ConstantValue, ConstantValue>;

  ConstantValue() = default;  // none
  ConstantValue(bool value) : kind_(Kind::boolean), bool_(value) {}
  ConstantValue(int value) : kind_(Kind::integer), int_(value) {}
  ConstantValue(long value) : kind_(Kind::integer), int_(value) {}
  ConstantValue(long long value) : kind_(Kind::integer), int_(value) {}
  ConstantValue(double value) : kind_(Kind::floating), float_(value) {}
  ConstantValue(const char* value) : kind_(Kind::text), text_(value) {}
  ConstantValue(std::string value) : kind_(Kind::text), text_(std::move(value)) {}
  ConstantValue(std::string_view value) : kind_(Kind::text), text_(value) {}

  static ConstantValue list(std::vector<ConstantValue> items);
  static ConstantValue tuple(std::vector<ConstantValue> items);
  static ConstantValue table(std::vector<Entry> entries);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::none; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_int() const { return kind_ == Kind::integer; }
  bool is_float() const { return kind_ == Kind::floating; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_text() const { return kind_ == Kind::text; }
  bool is_sequence() const { return kind_ == Kind::list; }
  bool is_tuple() const { return kind_ == Kind::list && tuple_; }
  bool is_table() const { return kind_ == Kind::table; }

  // Typed reads; each throws std::logic_error on a value of another kind
  // (as_float also accepts an integer, as_int also a boolean).
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;
  const std::string& as_text() const;
  const std::vector<ConstantValue>& items() const;
  const std::vector<Entry>& entries() const;
  // The items of a sequence as integers.
  std::vector<int> int_items() const;

  // Table look-up by key; nullptr when the key is absent or this is no table.
  const ConstantValue* find(std::int64_t key) const;
  const ConstantValue* find(std::string_view key) const;

  // The plain and the quoted text form of the value ("True", "0.5", "abc" and
  // "'abc'", "(1, 2)", "{2: 10}"), as the override report prints them.
  std::string str() const;
  std::string repr() const;

  friend bool operator==(const ConstantValue& a, const ConstantValue& b);

 private:
  Kind kind_ = Kind::none;
  bool bool_ = false;
  bool tuple_ = false;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
  std::vector<ConstantValue> items_;
  std::vector<Entry> entries_;
};

// Shorthands for building catalogue values.
ConstantValue int_tuple(std::initializer_list<std::int64_t> values);
ConstantValue float_tuple(std::initializer_list<double> values);

class ConstantRegistry {
 public:
  // Assigns a constant; a name assigned again keeps its place and takes the
  // new value.
  void define(std::string_view name, ConstantValue value);

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const ConstantValue* find(std::string_view name) const;
  // Throws std::out_of_range naming the constant when it does not exist.
  const ConstantValue& at(std::string_view name) const;

  std::int64_t get_int(std::string_view name) const { return at(name).as_int(); }
  double get_float(std::string_view name) const { return at(name).as_float(); }
  bool get_bool(std::string_view name) const { return at(name).as_bool(); }
  const std::string& get_text(std::string_view name) const { return at(name).as_text(); }
  std::vector<int> get_int_list(std::string_view name) const { return at(name).int_items(); }

  // The catalogue's value when the name exists, else the reader's fallback.
  std::int64_t get_int_or(std::string_view name, std::int64_t fallback) const;
  double get_float_or(std::string_view name, double fallback) const;

  // Every name, in the order of first definition.
  std::vector<std::string_view> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::vector<std::pair<std::string, ConstantValue>> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

struct ConstantsLoadOptions {
  // The process arguments; constants.txt is read only when "tornquay" and
  // "coralspike" are both among them.
  std::vector<std::string> arguments;
  // Where constants.txt is looked for; empty means the current directory.
  std::filesystem::path working_directory;
  // Where the override report goes; nullptr means standard output.
  std::ostream* output = nullptr;
};

// A freshly built catalogue (tests and tools; the server uses constants()).
ConstantRegistry build_constants(const ConstantsLoadOptions& options = {});

// The process-wide catalogue. The first of these calls builds it; later
// calls, whatever their options, return the same catalogue. The launcher
// calls load_constants() with the process arguments before anything else.
const ConstantRegistry& load_constants(const ConstantsLoadOptions& options);
const ConstantRegistry& constants();

// The override step: reads the file and replaces constants in place, writing
// its report lines to `out`. Used by the load; exposed for tests.
void parse_constant_overrides(ConstantRegistry& registry, const std::filesystem::path& file, std::ostream& out);

// True when both developer words are among the arguments.
bool developer_overrides_enabled(const std::vector<std::string>& arguments);

}  // namespace tf
